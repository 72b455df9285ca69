// krse as a process: the writes the faulty FUSE disk receives for each
// method, free space of an ext4 loop volume, trees and links, mounted
// devices and a planted fill folder.

#include "platform/uniquefd.h"
#include "tests/support/testbed.h"
#include "tools/common/testing/toolfixture.h"
#include "tools/krse/shred.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr::test;
using kr::toolcommon::ToolFixture;
namespace fs = std::filesystem;

namespace {

const std::string Tool = std::string(KR_SUPPORT_DIR) + "/krse";

CommandResult krse(const std::string &args)
{
    return runCommand(Tool + " " + args);
}

std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Mounts a device on a folder for the test's life.
class Mounted
{
public:
    Mounted(const std::string &device, const std::string &folder)
        : m_folder(folder)
    {
        fs::create_directories(folder);
        m_ok = runCommand("mount " + device + " " + folder).ok();
    }
    ~Mounted() { unmount(); }
    bool ok() const { return m_ok; }
    void unmount()
    {
        if (m_ok)
            (void) runCommand("umount " + m_folder);
        m_ok = false;
    }

private:
    std::string m_folder;
    bool m_ok = false;
};

} // namespace

TEST(KrseDisk, PassesReachTheDiskAsWholeSweepsAndEndWithTheLastPattern)
{
    KR_REQUIRE_FUSE();
    KR_REQUIRE_LOOP();
    constexpr uint64_t Bytes = 1 << 20;
    struct Case
    {
        std::string args;
        size_t passes;
        std::vector<uint8_t> last; // the final pattern; empty: random
    } cases[] = {
        {"-z", 1, {0x00}},
        {"-u 1A2B", 1, {0x1A, 0x2B}},
        {"-u ABCDEF", 1, {0xAB, 0xCD, 0xEF}},
        {"-m", 7, {}},
        {"-n 3", 3, {}},
        {"-h", 35, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        std::vector<uint8_t> old(Bytes, 0x77);
        std::ofstream(dir.file("disk.img"), std::ios::binary)
            .write(reinterpret_cast<const char *>(old.data()), Bytes);
        auto disk = FaultyDisk::start(dir.file("disk.img"));
        KR_SKIP_IF_FAILED(disk);
        auto loop = disk->attachLoop();
        KR_SKIP_IF_FAILED(loop);
        ASSERT_TRUE(disk->clearWrites().ok());
        auto r = krse("-p -b 131072 " + c.args + " -B /tmp/3BD89698CF824A11BE31C25FDEBF542B "
                      + (*loop)->path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto writes = disk->writes();
        ASSERT_TRUE(writes.ok());
        // Cut the log into sweeps, one a pass: a pass's writes are all done
        // before the next pass starts (several may be in flight at once, so
        // they can arrive in any order), and together they cover the disk
        // once, without a gap or an overlap.
        size_t sweeps = 0;
        std::vector<WriteRecord> sweep;
        uint64_t swept = 0;
        for (const WriteRecord &w : *writes) {
            EXPECT_FALSE(w.failed);
            sweep.push_back(w);
            swept += w.length;
            if (swept < Bytes)
                continue;
            ++sweeps;
            std::sort(
                sweep.begin(), sweep.end(), [](auto &a, auto &b) { return a.offset < b.offset; });
            uint64_t next = 0;
            for (const WriteRecord &part : sweep) {
                ASSERT_EQ(part.offset, next) << "sweep " << sweeps;
                next += part.length;
            }
            EXPECT_EQ(next, Bytes) << "sweep " << sweeps;
            sweep.clear();
            swept = 0;
        }
        EXPECT_TRUE(sweep.empty()) << "a sweep ended early";
        EXPECT_EQ(sweeps, c.passes);
        EXPECT_NE(r.out.find("sync,0," + std::to_string(c.passes) + ","), std::string::npos);

        ASSERT_TRUE(disk->stop().ok());
        auto now = readFile(dir.file("disk.img"));
        ASSERT_EQ(now.size(), Bytes);
        if (c.last.empty()) {
            EXPECT_NE(now, old);
            EXPECT_NE(now, std::vector<uint8_t>(Bytes, now[0])) << "one byte repeated";
        } else {
            for (size_t i = 0; i < Bytes; ++i)
                ASSERT_EQ(now[i], c.last[i % c.last.size()]) << "byte " << i;
        }
    }
}

TEST(KrseDisk, AWriteErrorMakesTheEraseFail)
{
    KR_REQUIRE_FUSE();
    KR_REQUIRE_LOOP();
    TempDir dir;
    ASSERT_TRUE(makeSparseImage(dir.file("disk.img"), 1 << 20).ok());
    auto disk = FaultyDisk::start(dir.file("disk.img"), FaultMap().writeFail(700));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    auto r = krse("-z -b 131072 " + (*loop)->path());
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "WARN,5,shred\nWARN,5,Shred failed.\n");
}

class KrseVolume : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (auto why = whyNoLoopDevices())
            GTEST_SKIP() << *why;
        if (auto why = whyNoProgram("mkfs.ext4"))
            GTEST_SKIP() << *why;
        ASSERT_TRUE(makeSparseImage(m_dir.file("vol.img"), 32 << 20).ok());
        ASSERT_TRUE(
            runCommand("mkfs.ext4 -q -m 5 -E nodiscard,lazy_itable_init=0 " + m_dir.file("vol.img"))
                .ok());
        auto loop = LoopDevice::attach(m_dir.file("vol.img"));
        if (!loop.ok())
            GTEST_SKIP() << loop.error().describe();
        m_loop.emplace(std::move(*loop));
        m_mount.emplace(m_loop->path(), mnt());
        ASSERT_TRUE(m_mount->ok());
    }
    void TearDown() override
    {
        m_mount.reset();
        m_loop.reset();
    }
    std::string mnt() const { return m_dir.file("mnt"); }

    TempDir m_dir;
    std::optional<LoopDevice> m_loop;
    std::optional<Mounted> m_mount;
};

TEST_F(KrseVolume, FreeSpaceEraseLeavesNoOldContentsOnTheDevice)
{
    const std::string marker = "KRSE-MARKER-5f1c9a2e-old-secret-contents.";
    {
        std::ofstream f(mnt() + "/secret.txt");
        for (int i = 0; i < 4096; ++i)
            f << marker << "\n";
    }
    ASSERT_TRUE(runCommand("sync && rm " + mnt() + "/secret.txt && sync").ok());
    ASSERT_TRUE(runCommand("echo 3 > /proc/sys/vm/drop_caches").ok());
    ASSERT_TRUE(runCommand("grep -c -a " + marker + " " + m_loop->path()).ok())
        << "the marker should still be on the device before the erase";

    auto r = krse("-p -f -b 131072 -z " + mnt());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(mnt() + "/" + kr::krse::FillFolderName));
    EXPECT_TRUE(fs::is_empty(mnt() + "/lost+found"));
    EXPECT_NE(r.out.find("shredf,0,1,1,131072,"), std::string::npos) << r.out;

    m_mount->unmount();
    ASSERT_TRUE(runCommand("echo 3 > /proc/sys/vm/drop_caches").ok());
    auto grep = runCommand("grep -c -a " + marker + " " + m_loop->path());
    EXPECT_EQ(grep.status, 1) << "old contents still readable: " << grep.out;
    EXPECT_TRUE(runCommand("e2fsck -fn " + m_loop->path()).ok());
}

// A small file deleted just before the erase, with or without its deletion
// committed: its blocks may be among those the journal has not given back
// yet, or in the pool of blocks ext4 keeps from ordinary writes; the erase
// reaches them all, keeps the other files and gives the pool back.
TEST_F(KrseVolume, FreeSpaceEraseReachesAFileDeletedJustBefore)
{
    const std::string name = fs::path(m_loop->path()).filename().string();
    const std::string pool = "/sys/fs/ext4/" + name + "/reserved_clusters";
    const std::string poolBefore = runCommand("cat " + pool).out;
    for (const char *kept : {"keep1", "keep2"}) {
        std::ofstream f(mnt() + "/" + kept);
        for (int i = 0; i < 400; ++i)
            f << "kept file " << kept << " krse\n";
    }
    const auto digests
        = [&] { return runCommand("cd " + mnt() + " && sha256sum keep1 keep2").out; };
    const std::string keptBefore = digests();
    const std::string marker = "KRSE-SMALL-DELETED-7d04e1b9";
    // Raw bytes past the page cache.
    const auto onDevice = [&] {
        return runCommand("dd if=" + m_loop->path()
                          + " iflag=direct bs=1M status=none | grep -c -a " + marker)
            .out;
    };
    const auto count = [&] { return std::atoi(onDevice().c_str()); };
    struct Case
    {
        const char *what;
        const char *afterRemove;
        const char *args;
    } cases[] = {{"committed", " && sync", "-f -z "},
                 {"just deleted", "", "-f -z "},
                 // Many files, the last of them cut short by the full volume.
                 {"many fill files", "", "-f -c -z "}};
    // Lines of 32 bytes: none straddles two blocks of the volume, whose
    // blocks the file's data need not lie in side by side.
    const std::string line = marker + "-pad";
    ASSERT_EQ(line.size() + 1, 32u);
    // Each round the file lands elsewhere; before the fix most rounds left it.
    for (int round = 0; round < 3; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            ASSERT_TRUE(runCommand("for i in $(seq 400); do echo " + line + "; done > " + mnt()
                                   + "/gone && sync")
                            .ok());
            ASSERT_GE(count(), 400) << "the file's data is on the device before the erase";
            ASSERT_TRUE(runCommand("rm " + mnt() + "/gone" + c.afterRemove).ok());
            auto r = krse(c.args + mnt());
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(count(), 0) << "the deleted file's data outlived the erase";
            EXPECT_EQ(digests(), keptBefore);
            EXPECT_EQ(runCommand("cat " + pool).out, poolBefore) << "the pool is given back";
            EXPECT_FALSE(fs::exists(mnt() + "/" + kr::krse::FillFolderName));
        }
    }
    m_mount->unmount();
    auto checked = runCommand("e2fsck -fn " + m_loop->path());
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
}

// While an erase of the free space runs, its fill files are its own: a
// clean-up (the daemon runs one each time it starts) and a second erase of
// the same volume leave them alone, and the first erase ends well.
TEST_F(KrseVolume, ARunningFreeSpaceEraseKeepsItsFillFiles)
{
    const std::string mountInfo
        = "36 35 7:0 / " + mnt() + " rw,relatime shared:1 - ext4 " + m_loop->path() + " rw\n";
    struct Case
    {
        const char *what;
        std::vector<std::string> args;
        int status;
        const char *warning; // on the meddling run's records
    } cases[] = {{"clean-up", {"-C"}, 0, nullptr},
                 {"second erase", {"-f", "-z", mnt()}, 16, "WARN,16,createtmpd"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ToolFixture running, meddling;
        for (ToolFixture *f : {&running, &meddling})
            f->setMountInfo(mountInfo);
        running.env().mounts.sysfsRoot = "/sys";
        // The meddling run starts when the running one first asks for
        // random bytes: its first pass over the first fill file it erases,
        // with all the others made and waiting.
        kr::krse::ShredHooks hooks;
        int meddled = 0;
        hooks.random = [&, real = kr::krse::kernelRandom()](void *buf, size_t size) {
            if (meddled++ == 0) {
                EXPECT_TRUE(fs::exists(mnt() + "/" + kr::krse::FillFolderName + "/1"));
                EXPECT_EQ(kr::krse::runKrse(c.args, meddling.env()), c.status);
            }
            return real(buf, size);
        };
        EXPECT_EQ(kr::krse::runKrse({"-f", "-c", "-s", mnt()}, running.env(), hooks), 0)
            << ::testing::PrintToString(running.records().withPrefix("WARN,"));
        EXPECT_GT(meddled, 0);
        if (c.warning) {
            EXPECT_THAT(meddling.records().withPrefix("WARN,"),
                        ::testing::Contains(::testing::StartsWith(c.warning)));
        }
        EXPECT_FALSE(fs::exists(mnt() + "/" + kr::krse::FillFolderName));
    }
    m_mount->unmount();
    auto checked = runCommand("e2fsck -fn " + m_loop->path());
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
}

// The volume open on the descriptor "-F" names is the one whose free space
// is erased, whatever its mount point's name leads to by then: here the
// name given leads to another volume (as when a folder on the way was
// renamed and a link put in its place), which keeps its old contents.
TEST_F(KrseVolume, TheFreeSpaceEraseStaysOnTheVolumeOpenOnItsDescriptor)
{
    ASSERT_TRUE(makeSparseImage(m_dir.file("other.img"), 16 << 20).ok());
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -E nodiscard " + m_dir.file("other.img")).ok());
    auto otherLoop = LoopDevice::attach(m_dir.file("other.img"));
    ASSERT_TRUE(otherLoop.ok()) << otherLoop.error().describe();
    Mounted other(otherLoop->path(), m_dir.file("other"));
    ASSERT_TRUE(other.ok());
    const std::string marker = "KRSE-PINNED-VOLUME-3b9e41d0";
    const auto plant = [&](const std::string &folder) {
        return runCommand("for i in $(seq 400); do echo " + marker + "-pad-xx; done > " + folder
                          + "/gone && sync && rm " + folder + "/gone && sync")
            .ok();
    };
    const auto onDevice = [&](const std::string &device) {
        return std::atoi(
            runCommand("dd if=" + device + " iflag=direct bs=1M status=none | grep -c -a " + marker)
                .out.c_str());
    };
    ASSERT_TRUE(plant(mnt()));
    ASSERT_TRUE(plant(m_dir.file("other")));
    ASSERT_GE(onDevice(m_loop->path()), 400);
    ASSERT_GE(onDevice(otherLoop->path()), 400);

    kr::UniqueFd root(::open(mnt().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    ToolFixture fixture;
    fixture.env().mounts.sysfsRoot = "/sys";
    EXPECT_EQ(kr::krse::runKrse({"-f", "-z", "-F", std::to_string(root.get()), m_dir.file("other")},
                                fixture.env()),
              0)
        << ::testing::PrintToString(fixture.records().withPrefix("WARN,"));
    EXPECT_EQ(onDevice(m_loop->path()), 0) << "the pinned volume's free space was not erased";
    EXPECT_GE(onDevice(otherLoop->path()), 400) << "the named volume was erased";
    EXPECT_FALSE(fs::exists(mnt() + "/" + kr::krse::FillFolderName));
    EXPECT_FALSE(fs::exists(m_dir.file("other") + "/" + kr::krse::FillFolderName));

    // The descriptor goes with one free-space erase, and must be an open
    // folder.
    kr::UniqueFd file(::open((m_dir.file("other.img")).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const std::string fd = std::to_string(root.get());
    const std::vector<std::string> misuses[] = {
        {"-z", "-F", fd, mnt()},
        {"-f", "-z", "-F", fd, mnt(), mnt()},
        {"-f", "-z", "-F", std::to_string(file.get()), mnt()},
        {"-f", "-z", "-F", "1", mnt()},
        {"-f", "-z", "-F", "x", mnt()},
    };
    for (const auto &args : misuses) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ToolFixture misuse;
        EXPECT_EQ(kr::krse::runKrse(args, misuse.env()), 22);
    }
    EXPECT_TRUE(fs::exists(mnt() + "/lost+found"));
    other.unmount();
    m_mount->unmount();
    for (const std::string &device : {otherLoop->path(), m_loop->path()}) {
        auto checked = runCommand("e2fsck -fn " + device);
        EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
    }
}

TEST_F(KrseVolume, APlantedLinkInPlaceOfTheFillFolderIsRefused)
{
    // Someone made the fill folder's name a link to a folder of theirs (or
    // of a victim's) before the erase.
    fs::create_directories(mnt() + "/victim");
    std::ofstream(mnt() + "/victim/precious") << "keep me";
    fs::create_directory_symlink(mnt() + "/victim", mnt() + "/" + kr::krse::FillFolderName);
    auto r = krse("-f -z " + mnt());
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, ::testing::HasSubstr("WARN,1,createtmpd"));
    EXPECT_TRUE(fs::is_symlink(mnt() + "/" + kr::krse::FillFolderName));
    EXPECT_EQ(std::distance(fs::directory_iterator(mnt() + "/victim"), fs::directory_iterator()),
              1);

    // Another user's real folder under that name: left alone as well.
    fs::remove(mnt() + "/" + kr::krse::FillFolderName);
    fs::create_directories(mnt() + "/" + kr::krse::FillFolderName);
    std::ofstream(mnt() + "/" + kr::krse::FillFolderName + "/0") << "theirs";
    ASSERT_EQ(::chown((mnt() + "/" + kr::krse::FillFolderName).c_str(), 65534, 65534), 0);
    r = krse("-f -z " + mnt());
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(fs::exists(mnt() + "/" + kr::krse::FillFolderName + "/0"));
}

TEST_F(KrseVolume, AMountedDeviceAndAMountPointAreRefused)
{
    std::ofstream(mnt() + "/file") << "data";
    // Read-only from here, so the file system itself changes nothing on the
    // device while the bytes are compared; a read-only mount is refused too.
    ASSERT_TRUE(runCommand("mount -o remount,ro " + mnt()).ok());
    const std::string before = runCommand("sha256sum < " + m_loop->path()).out;
    auto r = krse("-z " + m_loop->path());
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(runCommand("sha256sum < " + m_loop->path()).out, before);
    r = krse("-z " + mnt());
    EXPECT_EQ(r.status, 22);
    EXPECT_TRUE(fs::exists(mnt() + "/file"));
}

TEST(KrseTree, FoldersAreErasedAndRemovedWithoutFollowingLinks)
{
    TempDir dir;
    const std::string tree = dir.file("tree"), victim = dir.file("victim");
    fs::create_directories(tree + "/a/b");
    fs::create_directories(victim);
    std::ofstream(victim + "/precious") << "keep me";
    std::ofstream(tree + "/one") << std::string(300000, 'x');
    std::ofstream(tree + "/a/two") << std::string(1000, 'y');
    std::ofstream(tree + "/a/b/empty");
    fs::create_symlink(victim + "/precious", tree + "/a/link-to-file");
    fs::create_directory_symlink(victim, tree + "/a/b/link-to-folder");
    fs::create_symlink(victim + "/precious", dir.file("operand-link"));

    auto r = krse("-z -b 131072 " + tree + " " + dir.file("operand-link"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("operand-link"))));
    std::ifstream in(victim + "/precious");
    std::string s;
    std::getline(in, s);
    EXPECT_EQ(s, "keep me");
    EXPECT_NE(r.out.find("spath," + tree + "/one"), std::string::npos) << r.out;
}

TEST(KrseTree, AFileThatCannotBeWrittenStaysAndFailsTheRun)
{
    if (::geteuid() == 0 && !whyNoProgram("setpriv")) {
        TempDir dir;
        const std::string file = dir.file("locked");
        std::ofstream(file) << "data";
        fs::permissions(dir.path(), fs::perms::all);
        fs::permissions(file, fs::perms::owner_read | fs::perms::others_read);
        auto r = runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups " + Tool + " -z "
                            + file);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(fs::exists(file));
        return;
    }
    GTEST_SKIP() << "needs root and setpriv to run as another user";
}
