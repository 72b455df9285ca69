// krscan as the daemon runs it: a process on an image file or a loop
// device, read through its records and exit status.

#include "tests/support/testbed.h"
#include "tools/common/testing/toolrun.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr::toolcommon;
using kr::test::runCommand;
using kr::test::shellQuote;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

const std::string Tool = std::string(KR_SUPPORT_DIR) + "/krscan";
constexpr const char *Placeholder = "/tmp/3BD89698CF824A11BE31C25FDEBF542B";

// Gives each test its own 8 MiB image and an untouched copy in a temporary directory, so comparing
// the two shows whether krscan wrote to the image.
class KrscanProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(makeImage(image(), 8 << 20));
        fs::copy_file(image(), copy());
    }
    std::string image() const { return m_dir.file("disk.img"); }
    std::string copy() const { return m_dir.file("copy.img"); }
    kr::test::TempDir m_dir;
};

} // namespace

TEST_F(KrscanProcess, ScansAnImageFileWithTheDaemonsCommandLine)
{
    struct stat st
    {};
    ASSERT_EQ(::stat(image().c_str(), &st), 0);
    // The expected block size is the st_blksize of the image, so nothing here assumes 4096. With
    // 4096 the image has 2048 blocks and a 128 KiB chunk holds 32.
    const uint64_t bs = uint64_t(st.st_blksize);
    ToolRun r = runTool(Tool, {"-B", Placeholder, "-b", "0", "-t", "0", image()});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty());
    // Stops here on short output, because r.out[1] is read below.
    ASSERT_GE(r.out.size(), 3u);
    EXPECT_EQ(r.out.front(),
              "PROGRESS,INFO," + std::to_string(bs) + "," + std::to_string((8 << 20) / bs));
    // Files have no driver maximum: 128 KiB chunks.
    EXPECT_EQ(r.out[1],
              "PROGRESS," + std::to_string(131072 / bs) + "," + std::to_string(131072 / bs) + ",0");
    EXPECT_EQ(r.out.back(), "PROGRESS,FIN," + std::to_string((8 << 20) / bs) + ",0,0");
}

TEST_F(KrscanProcess, AnImageFileIsNeverWritten)
{
    // The modification time catches a write that puts the same bytes back, which comparing
    // contents alone would miss.
    auto before = fs::last_write_time(image());
    ToolRun r = runTool(Tool, {"-s", "-e", image()});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(sameContents(image(), copy()));
    EXPECT_EQ(fs::last_write_time(image()), before);
}

TEST_F(KrscanProcess, RefusesToStartWithoutRootAndSaysNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "dropping root needs root";
    if (!fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "setpriv is not installed";
    // User 65534 must be able to reach the image, so that the refusal comes from the tool's root
    // check and not from the directory's permissions.
    fs::permissions(m_dir.path(), fs::perms::all);
    ToolRun r
        = runTool(Tool, {image()}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
    r = runTool(Tool, {}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.status, 22); // usage comes before the root check
}

TEST_F(KrscanProcess, WriteVerificationLeavesALoopDeviceAsItWas)
{
    KR_REQUIRE_LOOP();
    auto loop = kr::test::LoopDevice::attach(image());
    KR_SKIP_IF_FAILED(loop);
    // The daemon names the raw node /dev/r<name>; here that is the node itself.
    std::string raw = "/dev/r" + loop->name();
    // The last 256 blocks: each costs a pattern write, a cache flush, a read
    // and a restore.
    ToolRun r = runTool(Tool, {"-B", Placeholder, "-b", "16128", "-t", "0", "-s", "-e", raw});
    EXPECT_EQ(r.status, 0);
    // The message is evaluated only when the check fails, and then err has a first element.
    EXPECT_TRUE(r.err.empty()) << r.err[0];
    // 8 MiB in 512-byte blocks is 16384; starting at 16128 leaves the 256 that the final record
    // counts.
    EXPECT_EQ(r.out.front(), "PROGRESS,INFO,512,16384");
    EXPECT_EQ(r.out.back(), "PROGRESS,FIN,256,0,0");
    for (const std::string &l : r.out)
        EXPECT_FALSE(l.starts_with("PROGRESS,WARN") || l.starts_with("PROGRESS,BAD")) << l;
    // Detached first, since cmp reads the image file and not the loop device.
    ASSERT_TRUE(loop->detach());
    auto same = runCommand("cmp " + shellQuote(image()) + " " + shellQuote(copy()));
    EXPECT_TRUE(same.ok()) << "the write test changed the device: " << same.out;
}

TEST_F(KrscanProcess, AReadWriteMountedDeviceIsRefusedUnlessOnlyReadAtLowPriority)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("unshare");
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    auto loop = kr::test::LoopDevice::attach(image());
    KR_SKIP_IF_FAILED(loop);
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -F " + loop->path()).ok());
    std::string mnt = m_dir.file("mnt");
    fs::create_directories(mnt);
    // The mount lives in a private namespace and goes away with it.
    std::string script = "python3 "
                         + shellQuote(KR_SOURCE_DIR "/tests/support/drop_foreign_mounts.py")
                         + "; mount " + loop->path() + " " + mnt + " || exit 99; " + Tool + " "
                         + loop->path() + " >/dev/null 2>&1; echo $?; " + Tool + " -L "
                         + loop->path() + " >/dev/null 2>&1; echo $?; " + Tool + " -L -s "
                         + loop->path() + " 2>&1 >/dev/null; echo $?";
    auto r = runCommand("unshare -m sh -c " + shellQuote(script));
    // Status 99 comes from the script's own "exit 99" after a failed mount, before krscan has run,
    // so it means skip and not failure.
    if (r.status == 99)
        GTEST_SKIP() << "ext4 cannot be mounted here";
    // The runs print 16 (EBUSY) for a plain scan, 0 with -L, and 16 again with -L -s. Only the
    // last keeps its error record: "2>&1 >/dev/null" sends stderr to the pipe and then drops
    // stdout.
    EXPECT_EQ(r.out, "16\n0\nERROR,16,The device is mounted.\n16\n");
}
