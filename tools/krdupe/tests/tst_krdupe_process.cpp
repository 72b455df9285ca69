// krdupe as the daemon runs it: a child of a program named korvaned, on
// image files, loop devices of both sector sizes and the faulty FUSE disk.

#include "tests/support/testbed.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr::test;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Handed to posix_spawn() so that the launcher inherits the test's environment.
extern char **environ;

namespace {

const std::string Tool = std::string(KR_SUPPORT_DIR) + "/krdupe";
const std::string Launcher = KR_KORVANED_LAUNCHER;

// A status of -1 means that the launcher could not be started or did not exit normally, for
// example after a signal. The output is kept as lines without their newlines.
struct ToolOutcome
{
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

std::vector<std::string> lines(const std::string &path)
{
    std::vector<std::string> v;
    // A file that cannot be opened gives no lines, the same result as an empty one.
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Runs krdupe under the launcher with `input` on its standard input.
ToolOutcome krdupe(const TempDir &dir, std::vector<std::string> args, const std::string &input = "")
{
    // The three files sit in the test's own directory under fixed names, so a second run in the
    // same directory replaces them. An earlier ToolOutcome is not affected, because it holds
    // copies of the lines.
    const std::string in = dir.file("stdin"), out = dir.file("stdout"), err = dir.file("stderr");
    // The temporary stream is closed at the end of the statement, so the input is on disk before
    // the child opens it. With the default empty input the child meets end of file at its first
    // read.
    std::ofstream(in) << input;
    std::vector<std::string> argv = {Launcher, Tool};
    argv.insert(argv.end(), args.begin(), args.end());
    // posix_spawn() takes a null-terminated array of char pointers. These point into the strings
    // of argv, which must not be changed or resized from here until the spawn.
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's descriptors 0, 1 and 2 are opened on plain files rather than pipes, so it cannot
    // block on a full pipe while the parent waits for it. O_TRUNC removes the output of an earlier
    // run.
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ToolOutcome r;
    pid_t pid = -1;
    if (::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // WEXITSTATUS has a meaning only after a normal exit, hence the test with WIFEXITED first.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // Read after waitpid() has returned, when the launcher has ended and its output is complete.
    r.out = lines(out);
    r.err = lines(err);
    return r;
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed)
{
    // mt19937 yields the same sequence for the same seed everywhere, so a failing run can be
    // repeated with the same bytes. The lowest eight bits of each number are kept.
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(gen());
    return v;
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // Replaces what the file held before. The temporary stream is closed at the end of the
    // statement, so the bytes can be read or attached right after the call.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> readFile(const std::string &path, size_t size)
{
    // The result has exactly `size` bytes. If the file is shorter or missing, the rest stays zero,
    // which a caller that expects zeros has to keep in mind.
    std::vector<uint8_t> v(size);
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char *>(v.data()), std::streamsize(size));
    return v;
}

bool allZero(const std::vector<uint8_t> &v, size_t from, size_t count)
{
    // Covers the bytes from `from` up to but not including from + count. The index is not checked,
    // so that sum must not exceed v.size().
    for (size_t i = from; i < from + count; ++i)
        if (v[i])
            return false;
    return true;
}

} // namespace

TEST(KrdupeProcess, WithoutTheDaemonAsParentItEndsSilently)
{
    TempDir dir;
    ASSERT_TRUE(makeSparseImage(dir.file("a.img"), 1 << 20).ok());
    // Started without the launcher, so the parent is not a program named korvaned. The status
    // depends on the user: 57 for root, 1 for others.
    auto r = runCommand(Tool + " -I " + dir.file("a.img") + " " + dir.file("b.img"));
    if (::geteuid() == 0)
        EXPECT_EQ(r.status, 57);
    else
        EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
    // The refusal has to come before the target is created.
    EXPECT_FALSE(fs::exists(dir.file("b.img")));
}

TEST(KrdupeProcess, ASparseImageIsCopiedToItsFullSize)
{
    KR_REQUIRE_ROOT();
    TempDir dir;
    const std::string source = dir.file("source.img"), target = dir.file("target.img");
    ASSERT_TRUE(makeSparseImage(source, 8 << 20).ok());
    {
        // 64K of data at 5M, with holes before and behind it. Opening with both in and out keeps
        // the image's size, where out alone would truncate it. The inner scope flushes the data
        // before the copy.
        auto data = randomBytes(65536, 3);
        std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5 << 20);
        f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    }
    // Something was at the target path before: an image target is replaced.
    writeFile(target, randomBytes(12 << 20, 4));
    // The old target is 12M and the source 8M, so the size check below fails if the old file is
    // merely overwritten. With -v given twice the last line is VPROGRESS, where the loop device
    // test with a single -v ends in PROGRESS.
    ToolOutcome r = krdupe(dir, {"-i", "-v", "-v", "-I", source, target});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.err);
    EXPECT_EQ(fs::file_size(target), 8u << 20);
    EXPECT_TRUE(runCommand("cmp " + source + " " + target).ok());
    ASSERT_FALSE(r.out.empty());
    // The last two numbers are the full 8M, so the holes count as copied too.
    EXPECT_EQ(r.out.back(), "VPROGRESS,1048576,8388608,8388608");

    // A new image is the caller's alone.
    const std::string fresh = dir.file("fresh.img");
    r = krdupe(dir, {"-I", source, fresh});
    EXPECT_EQ(r.status, 0);
    struct stat st
    {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KrdupeProcess, WithAUserTheSourceIsReadAsRootAndTheImageWrittenAsTheUser)
{
    KR_REQUIRE_ROOT();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // A source only root may read; a folder of the user and one of root's.
    const std::string secret = dir.file("secret");
    // Mode 0700 keeps user 65534 from even reaching the image inside. A copy that succeeds under
    // -U therefore shows that the source was opened with root's rights.
    ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
    const std::string source = secret + "/source.img";
    writeFile(source, randomBytes(1 << 20, 5));
    ::chmod(source.c_str(), 0600);
    const std::string mine = dir.file("mine");
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    // Others may enter this folder but not create files in it, so only root could write the copy
    // here.
    const std::string roots = dir.file("roots");
    ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);

    ToolOutcome r = krdupe(dir, {"-U", "65534:65534:", "-I", source, mine + "/copy.img"});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.err);
    EXPECT_TRUE(runCommand("cmp " + source + " " + mine + "/copy.img").ok());
    struct stat st
    {};
    ASSERT_EQ(::stat((mine + "/copy.img").c_str(), &st), 0);
    // The owner shows who created the image: a file made with root's rights would belong to user
    // 0.
    EXPECT_EQ(st.st_uid, 65534u);
    // The mask 07777 takes in the setuid, setgid and sticky bits, which have to be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Where the user may not write, neither may the copy.
    r = krdupe(dir, {"-U", "65534:65534:", "-I", source, roots + "/copy.img"});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fs::exists(roots + "/copy.img"));
    // A user that is not one.
    r = krdupe(dir, {"-U", "nobody", "-I", source, mine + "/other.img"});
    // -U takes numbers as in the calls above; a name is refused with 22, and no image is left
    // behind.
    EXPECT_EQ(r.status, 22);
    EXPECT_FALSE(fs::exists(mine + "/other.img"));
}

namespace {

struct LoopPair
{
    unsigned sourceSector;
    unsigned targetSector;
};

} // namespace

class KrdupeLoops : public ::testing::TestWithParam<LoopPair>
{};

TEST_P(KrdupeLoops, AWholeCopyIsEqualByCmpAndClearsTheTargetsTail)
{
    KR_REQUIRE_LOOP();
    TempDir dir;
    // The target is 4M larger than the source, which leaves room to tell the copy, the untouched
    // middle and the cleared tail apart.
    const uint64_t sourceBytes = 16 << 20, targetBytes = 20 << 20;
    writeFile(dir.file("source.img"), randomBytes(sourceBytes, 1));
    writeFile(dir.file("target.img"), std::vector<uint8_t>(targetBytes, 0xEE));
    auto source
        = LoopDevice::attach(dir.file("source.img"), {.sectorSize = GetParam().sourceSector});
    KR_SKIP_IF_FAILED(source);
    auto target = LoopDevice::attach(dir.file("target.img"),
                                     {.sectorSize = GetParam().targetSector, .directIo = true});
    KR_SKIP_IF_FAILED(target);

    ToolOutcome r = krdupe(dir,
                           {"-i",
                            "-v",
                            "-B",
                            "/tmp/3BD89698CF824A11BE31C25FDEBF542B",
                            source->path(),
                            "/dev/r" + target->name()});
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r.err);
    EXPECT_TRUE(r.err.empty());
    // The last two numbers are the source's 16M, not the target's 20M.
    EXPECT_EQ(r.out.back(), "PROGRESS,1048576,16777216,16777216");
    // The target is longer than the source, so cmp is limited to the source's size; without -n it
    // would report the shorter file's end as a difference.
    EXPECT_TRUE(runCommand("cmp -n " + std::to_string(sourceBytes) + " " + source->path() + " "
                           + target->path())
                    .ok());
    // Between the copy and the cleared tail the target keeps its bytes.
    auto after = readFile(target->path(), targetBytes);
    // The tail is counted in target sectors: 64 * 4096 = 262144 bytes or 64 * 512 = 32768. The
    // byte just before it must still be 0xEE, so clearing more than 64 sectors fails as well.
    const size_t cleared = 64 * GetParam().targetSector;
    EXPECT_TRUE(allZero(after, targetBytes - cleared, cleared));
    EXPECT_EQ(after[targetBytes - cleared - 1], 0xEE);
    EXPECT_EQ(after[sourceBytes], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes,
                         KrdupeLoops,
                         ::testing::Values(LoopPair{512, 4096},
                                           LoopPair{4096, 512},
                                           LoopPair{512, 512}),
                         [](const auto &info) {
                             return std::to_string(info.param.sourceSector) + "to"
                                    + std::to_string(info.param.targetSector);
                         });

TEST(KrdupeProcess, RefusesOverlapsSmallTargetsAndMountedTargets)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    TempDir dir;
    ASSERT_TRUE(makeSparseImage(dir.file("disk.img"), 32 << 20).ok());
    // Partition 1 gets 8M from sector 2048 on and partition 2 the rest of the 32M disk, so the
    // second is the larger one.
    ASSERT_TRUE(runCommand("sgdisk -n 1:2048:+8M -n 2:0:0 " + dir.file("disk.img")).ok());
    auto disk = LoopDevice::attach(dir.file("disk.img"));
    KR_SKIP_IF_FAILED(disk);
    auto parts = disk->addPartitions();
    KR_SKIP_IF_FAILED(parts);
    ASSERT_EQ(parts->size(), 2u);
    const std::string before = runCommand("sha256sum " + disk->path()).out;

    // A disk onto its own partition, and a partition onto its disk.
    ToolOutcome r = krdupe(dir, {disk->path(), (*parts)[1]});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ElementsAre("ERROR,1,The source and the target are the same device."));
    r = krdupe(dir, {(*parts)[0], disk->path()});
    EXPECT_EQ(r.status, 1);
    // Two partitions of one disk do not overlap, but the target is smaller.
    r = krdupe(dir, {(*parts)[1], (*parts)[0]});
    EXPECT_EQ(r.status, 27);

    // A target with a mounted file system, read-only too.
    ASSERT_TRUE(makeSparseImage(dir.file("small.img"), 4 << 20).ok());
    // At 4M this source fits on either target and overlaps neither, which leaves the mount as the
    // reason for the refusal.
    auto small = LoopDevice::attach(dir.file("small.img"));
    KR_SKIP_IF_FAILED(small);
    ASSERT_TRUE(runCommand("mkfs.ext4 -q " + (*parts)[1]).ok());
    fs::create_directories(dir.file("mnt"));
    // From here to the umount the checks are EXPECT, which does not return on failure. An ASSERT
    // would leave the file system mounted while the loop devices and the directory are torn down.
    ASSERT_TRUE(runCommand("mount -o ro " + (*parts)[1] + " " + dir.file("mnt")).ok());
    r = krdupe(dir, {small->path(), (*parts)[1]});
    EXPECT_EQ(r.status, 16);
    // The line prints the full code in decimal, 67108880, while the exit status is its low byte,
    // 0x10 = 16.
    EXPECT_THAT(
        r.err,
        ElementsAre("ERROR," + std::to_string(0x4000010) + ",The target device is mounted."));
    // The whole disk counts as mounted when one of its partitions is.
    r = krdupe(dir, {small->path(), disk->path()});
    EXPECT_EQ(r.status, 16);
    EXPECT_TRUE(runCommand("umount " + dir.file("mnt")).ok());
}

namespace {

// Puts an image with unreadable sectors behind a loop device, and works out from the same sector
// list which prompts and which copy a run has to give.
class BadBlocks : public ::testing::Test
{
protected:
    // 4M is 8192 sectors of 512 bytes, so the highest bad sector, 7000, lies inside the image.
    static constexpr uint64_t Bytes = 4 << 20;
    // Sectors that fail every read: two lone ones and a run of three.
    static constexpr uint64_t BadSectors[] = {1000, 4100, 4101, 4102, 7000};

    // GTEST_SKIP returns from SetUp() and the test body is then not run, so a test can rely on
    // m_source being set.
    void SetUp() override
    {
        if (auto why = whyNoFuse())
            GTEST_SKIP() << *why;
        if (auto why = whyNoLoopDevices())
            GTEST_SKIP() << *why;
        m_bytes = randomBytes(Bytes, 9);
        writeFile(m_dir.file("source.img"), m_bytes);
        FaultMap map;
        // Has to name the same sectors as BadSectors: 1000, the three from 4100 on, and 7000. The
        // expected prompts and bytes come from that array, not from this map.
        map.readFail(1000).readFail(4100, 3).readFail(7000);
        auto disk = FaultyDisk::start(m_dir.file("source.img"), map);
        if (!disk.ok())
            GTEST_SKIP() << disk.error().describe();
        m_disk.emplace(std::move(*disk));
        auto loop = m_disk->attachLoop();
        if (!loop.ok())
            GTEST_SKIP() << loop.error().describe();
        m_source = (*loop)->path();
    }

    std::vector<std::string> expectedPrompts() const
    {
        std::vector<std::string> v;
        // One prompt per bad sector, in rising order, with the offset in bytes: 1000 * 512 =
        // 512000. The run of three gives three prompts, from 2099200 on.
        for (uint64_t s : BadSectors)
            v.push_back("PROMPT,BADBLK," + std::to_string(s * 512));
        return v;
    }

    // The source's bytes with zeros at the skipped blocks.
    std::vector<uint8_t> expectedCopy() const
    {
        // Works on a copy, as m_bytes has to stay what the source was written with. One bad sector
        // costs its own 512 bytes and no neighbours.
        auto v = m_bytes;
        for (uint64_t s : BadSectors)
            std::fill_n(v.begin() + long(s * 512), 512, 0);
        return v;
    }

    std::vector<std::string> prompts(const ToolOutcome &r) const
    {
        // The output may hold other lines such as progress, so the prompts are picked out in their
        // order.
        std::vector<std::string> v;
        for (const auto &l : r.out)
            if (l.starts_with("PROMPT,"))
                v.push_back(l);
        return v;
    }

    // Members are destroyed in reverse order, so m_disk ends before the directory that holds its
    // image is removed.
    TempDir m_dir;
    std::vector<uint8_t> m_bytes;
    std::optional<FaultyDisk> m_disk;
    std::string m_source;
};

} // namespace

TEST_F(BadBlocks, AnsweredYesTheBlocksBecomeZerosOnTheTarget)
{
    const std::string target = m_dir.file("copy.img");
    // Five answers for the five bad sectors, the last in upper case, which has to count as a yes
    // too.
    ToolOutcome r = krdupe(m_dir, {"-i", "-v", "-I", m_source, target}, "y\ny\ny\ny\nY\n");
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.err);
    EXPECT_TRUE(r.err.empty());
    EXPECT_EQ(prompts(r), expectedPrompts());
    EXPECT_EQ(readFile(target, Bytes), expectedCopy());
}

TEST_F(BadBlocks, WithYesToAllNothingIsRead)
{
    const std::string target = m_dir.file("copy.img");
    // Nothing on the input: -y answers every prompt itself.
    ToolOutcome r = krdupe(m_dir, {"-y", "-I", m_source, target});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.err);
    // The prompts are still printed although -y answers them, so the caller learns which blocks
    // were lost.
    EXPECT_EQ(prompts(r), expectedPrompts());
    EXPECT_EQ(readFile(target, Bytes), expectedCopy());
}

TEST_F(BadBlocks, AnsweredNoTheCopyStopsWithStatus5)
{
    const std::string target = m_dir.file("copy.img");
    // The yes covers sector 1000 and the no sector 4100, so the copy ends at 4100 * 512 = 2099200
    // and the later bad sectors are never asked about.
    ToolOutcome r = krdupe(m_dir, {"-i", "-I", m_source, target}, "y\nn\n");
    EXPECT_EQ(r.status, 5);
    auto p = prompts(r);
    EXPECT_THAT(p, ElementsAre(expectedPrompts()[0], expectedPrompts()[1]));
    EXPECT_THAT(r.err,
                ElementsAre("ERROR," + std::to_string(0x2000005)
                            + ",A source read error occurred at offset 2099200."));
}

TEST_F(BadBlocks, WithoutPromptsTheFirstBadBlockIsFatal)
{
    const std::string target = m_dir.file("copy.img");
    // With neither -i nor -y the copy ends at sector 1000, offset 512000, without asking. The code
    // is the one of the refused prompt, but the message differs: it speaks of a secondary read
    // error.
    ToolOutcome r = krdupe(m_dir, {"-I", m_source, target});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(prompts(r).empty());
    EXPECT_THAT(r.err,
                ElementsAre("ERROR," + std::to_string(0x2000005)
                            + ",A secondary source read error occurred at offset 512000."));
}
