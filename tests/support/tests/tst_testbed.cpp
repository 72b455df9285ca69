#include "platform/fileio.h"
#include "tests/support/mountns.h"
#include "tests/support/testbed.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Every test ends with no loop device and no mount of its own left.
class Testbed : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(testbedLeftovers(), ""); }
};

bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string trimmed(std::string text)
{
    size_t first = text.find_first_not_of(" \n");
    size_t last = text.find_last_not_of(" \n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The expected contents of sector n of a pattern image: its number in every
// 8-byte word, so a read of the wrong sector shows.
std::string patternSector(uint64_t n)
{
    std::string sector(512, '\0');
    for (size_t i = 0; i < sector.size(); i += 8) {
        for (size_t b = 0; b < 8; ++b)
            sector[i + b] = static_cast<char>((n >> (8 * b)) & 0xff);
    }
    return sector;
}

void makePatternImage(const std::string &path, uint64_t sectors)
{
    std::string data;
    for (uint64_t n = 0; n < sectors; ++n)
        data += patternSector(n);
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd) << fd.error().describe();
    ASSERT_TRUE(writeFull(fd->get(), data.data(), data.size()));
}

std::string readSectorOfFile(const std::string &path, uint64_t sector)
{
    auto fd = openFile(path, O_RDONLY);
    if (!fd)
        return {};
    std::string data(512, '\0');
    auto got = preadFull(fd->get(), data.data(), data.size(), sector * 512);
    return got && *got == 512 ? data : std::string();
}

// dd of one 512-byte sector with direct I/O, as a tool reading a disk would.
// Has the process ended (gone, or a zombie waiting for its reaper)?
bool processEnded(const std::string &pid)
{
    auto stat = readFileText("/proc/" + pid + "/stat");
    return !stat || stat->find(") Z") != std::string::npos;
}

// Waits up to five seconds for `done`.
template<class Predicate>
bool waitUntil(Predicate done)
{
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        ::usleep(5000);
    }
    return done();
}

CommandResult ddReadSector(const std::string &device, uint64_t sector, const std::string &out)
{
    return runCommand("dd if=" + shellQuote(device) + " of=" + shellQuote(out)
                      + " iflag=direct bs=512 count=1 status=none skip=" + std::to_string(sector));
}

CommandResult ddWriteSector(const std::string &device, uint64_t sector, const std::string &in)
{
    return runCommand("dd if=" + shellQuote(in) + " of=" + shellQuote(device)
                      + " oflag=direct conv=notrunc bs=512 count=1 status=none seek="
                      + std::to_string(sector));
}

} // namespace

// ---------------------------------------------------------------------------
// Temporary folders, images and commands

TEST_F(Testbed, TempDirRemovesItsWholeTree)
{
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        EXPECT_EQ(path.rfind("/tmp/kr-test-", 0), 0u);
        ASSERT_TRUE(makeDirectories(dir.file("a/b/c")));
        ASSERT_TRUE(writeFileAtomic(dir.file("a/b/c/file"), std::string("x")));
        ASSERT_EQ(::symlink("/etc/hostname", dir.file("a/link").c_str()), 0);
        EXPECT_TRUE(isUnderTestFolder(dir.file("a/b")));
        EXPECT_FALSE(isUnderTestFolder(path + "x/a"));
    }
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(exists("/etc/hostname"));
}

TEST_F(Testbed, TempDirIsKeptWithKrKeepTemp)
{
    std::string path;
    ::setenv("KR_KEEP_TEMP", "1", 1);
    {
        TempDir dir;
        path = dir.path();
    }
    ::unsetenv("KR_KEEP_TEMP");
    EXPECT_TRUE(exists(path));
    ::rmdir(path.c_str());
}

TEST_F(Testbed, TempDirNeverDescendsIntoAMountInside)
{
    KR_REQUIRE_ROOT();
    TempDir outer;
    std::string inner;
    {
        TempDir dir;
        inner = dir.file("mnt");
        ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
        if (::mount("kr-test", inner.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        ASSERT_TRUE(writeFileAtomic(inner + "/keep", std::string("data")));
    }
    // The file on the mounted file system survived the removal.
    EXPECT_TRUE(exists(inner + "/keep"));
    ASSERT_EQ(::umount2(inner.c_str(), MNT_DETACH), 0);
    ::rmdir(inner.c_str());
    ::rmdir(inner.substr(0, inner.rfind('/')).c_str());
}

// A mount made in the private namespace is seen by this process and the
// programs it starts afterwards, not by a process that stayed outside.
TEST_F(Testbed, PrivateMountNamespaceKeepsItsMountsToItself)
{
    KR_REQUIRE_ROOT();
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t outside = ::fork();
    ASSERT_GE(outside, 0);
    if (outside == 0) {
        ::close(go[1]);
        char c;
        (void) ::read(go[0], &c, 1); // until the test is done
        ::_exit(0);
    }
    ::close(go[0]);
    struct Release
    {
        int fd;
        pid_t child;
        ~Release()
        {
            ::close(fd);
            ::waitpid(child, nullptr, 0);
        }
    } release{go[1], outside};

    Status entered = usePrivateMountNamespace();
    ASSERT_TRUE(entered) << entered.error().describe();
    EXPECT_TRUE(usePrivateMountNamespace()) << "a second call does nothing";
    TempDir dir;
    const std::string place = dir.file("mnt");
    ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
    if (::mount("kr-nstest", place.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{place};

    auto mine = readFileText("/proc/self/mountinfo");
    auto theirs = readFileText("/proc/" + std::to_string(outside) + "/mountinfo");
    ASSERT_TRUE(mine && theirs);
    EXPECT_NE(mine->find(" " + place + " "), std::string::npos);
    EXPECT_EQ(theirs->find(" " + place + " "), std::string::npos) << "seen outside";
    EXPECT_TRUE(runCommand("findmnt " + shellQuote(place)).ok()) << "a program started here";
}

TEST_F(Testbed, SparseImageHasTheSizeAndNoData)
{
    TempDir dir;
    std::string image = dir.file("disk.img");
    ASSERT_TRUE(makeSparseImage(image, 256 * MiB));
    struct stat st;
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 256 * MiB);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, MiB);
    // Making it again resizes it.
    ASSERT_TRUE(makeSparseImage(image, 4096));
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
}

TEST_F(Testbed, RunCommandReportsStatusAndBothOutputs)
{
    struct Case
    {
        const char *command;
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {"true", 0, "", ""},
        {"exit 3", 3, "", ""},
        {"echo out; echo err >&2", 0, "out\n", "err\n"},
        {"kill -9 $$", 128 + SIGKILL, "", ""},
        {"echo $LC_ALL", 0, "C\n", ""},
        {"cat", 0, "", ""}, // stdin is /dev/null, never the test's own
        {"no-such-program-kr 2>/dev/null", 127, "", ""},
    };
    for (const Case &c : cases) {
        CommandResult r = runCommand(c.command);
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
    }
    // Larger output than a pipe holds, on both streams.
    CommandResult big = runCommand("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2");
    EXPECT_EQ(big.out.size(), 300000u);
    EXPECT_EQ(big.err.size(), 200000u);
}

TEST_F(Testbed, ShellQuoteKeepsTextIntact)
{
    for (std::string text :
         {"plain", "with space", "it's", "$(touch /tmp/kr-x) `x` \"q\" \\n;|&", ""}) {
        CommandResult r = runCommand("printf %s " + shellQuote(text));
        EXPECT_EQ(r.out, text);
    }
}

TEST_F(Testbed, SkipReasonsNameWhatIsMissing)
{
    EXPECT_FALSE(whyNoProgram("sh"));
    auto why = whyNoProgram("no-such-program-kr");
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("no-such-program-kr"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Fault maps

TEST_F(Testbed, FaultMapParsesEntriesAndAnswersByByteRange)
{
    auto map = FaultMap::parse("# bad sectors\n"
                               "read-fail 100\n"
                               "  read-fail\t200 4   # a run\n"
                               "write-fail 300 2\n"
                               "slow 50 10 20\n"
                               "slow 55 1 70\r\n"
                               "\n");
    ASSERT_TRUE(map) << map.error().describe();
    struct Case
    {
        uint64_t offset, length;
        bool read, write;
        unsigned delay;
    } cases[] = {
        {99 * 512, 512, false, false, 0},
        {100 * 512, 512, true, false, 0},
        {100 * 512 + 511, 1, true, false, 0},
        {99 * 512, 513, true, false, 0}, // spills into the bad sector
        {101 * 512, 512, false, false, 0},
        {100 * 512, 0, false, false, 0},
        {199 * 512, 512, false, false, 0},
        {203 * 512, 512, true, false, 0},
        {204 * 512, 512, false, false, 0},
        {0, 1024 * 512, true, true, 70}, // one large request over everything
        {300 * 512, 512, false, true, 0},
        {301 * 512, 4096, false, true, 0},
        {302 * 512, 512, false, false, 0},
        {50 * 512, 512, false, false, 20},
        {54 * 512, 1024, false, false, 70},
        {60 * 512, 512, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
        EXPECT_EQ(map->failsRead(c.offset, c.length), c.read);
        EXPECT_EQ(map->failsWrite(c.offset, c.length), c.write);
        EXPECT_EQ(map->delayMs(c.offset, c.length), c.delay);
    }
    // The text form round-trips.
    auto again = FaultMap::parse(map->toText());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->toText(), map->toText());
}

TEST_F(Testbed, FaultMapCountsFailingReadsAndHealsRewrittenSectors)
{
    auto map = FaultMap::parse("read-fail-times 10 2 2\n"
                               "read-fail-until-write 20 2\n"
                               "hold-read 30 2\n");
    ASSERT_TRUE(map) << map.error().describe();
    auto again = FaultMap::parse(map->toText());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->toText(), map->toText());

    // Two reads touching the range fail, whichever of its sectors they
    // touch; a read elsewhere does not count.
    EXPECT_FALSE(map->takeRead(9 * 512, 512));
    EXPECT_TRUE(map->failsRead(10 * 512, 512));
    EXPECT_TRUE(map->takeRead(0, 64 * 512));
    EXPECT_TRUE(map->takeRead(11 * 512, 512));
    EXPECT_FALSE(map->failsRead(10 * 512, 1024));
    EXPECT_FALSE(map->takeRead(10 * 512, 1024));

    // Until written, reads fail however often they come; a write heals only
    // the whole sectors it covers.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(map->takeRead(20 * 512, 512));
    map->noteWrite(20 * 512 + 1, 511); // part of sector 20 only
    EXPECT_TRUE(map->failsRead(20 * 512, 512));
    map->noteWrite(19 * 512, 1024); // sectors 19 and 20
    EXPECT_FALSE(map->takeRead(20 * 512, 512));
    EXPECT_TRUE(map->takeRead(20 * 512, 1024)); // sector 21 still fails
    map->noteWrite(21 * 512, 512);
    EXPECT_FALSE(map->takeRead(0, 64 * 512));

    // Reads of the held sectors wait; they never fail for it.
    EXPECT_TRUE(map->holdsRead(31 * 512, 4096));
    EXPECT_FALSE(map->holdsRead(32 * 512, 512));
    EXPECT_FALSE(map->failsRead(30 * 512, 512));

    // A map read again starts afresh.
    EXPECT_TRUE(again->failsRead(21 * 512, 512));
    EXPECT_TRUE(again->failsRead(10 * 512, 512));
}

TEST_F(Testbed, FaultMapRefusesBadLinesNamingTheLine)
{
    const char *bad[] = {
        "read-fail",
        "read-fail x",
        "read-fail -1",
        "read-fail 5 0",
        "read-fail 5 1 2",
        "write-fail 0x10",
        "slow 5 1",
        "slow 5 1 fast",
        "slow 5 1 999999999",
        "read-fail 18446744073709551615 2",
        "read-fail 99999999999999999999",
        "bad-sector 5",
        "read-fail-times 5 1",
        "read-fail-times 5 1 0",
        "read-fail-times 5 0 1",
        "read-fail-until-write 5 1 1",
        "read-fail-until-write",
        "hold-read",
        "hold-read 5 1 1",
    };
    for (const char *line : bad) {
        auto map = FaultMap::parse(std::string("read-fail 1\n") + line + "\n");
        ASSERT_FALSE(map) << line;
        EXPECT_NE(map.error().message.find("line 2"), std::string::npos) << map.error().message;
    }
    EXPECT_TRUE(FaultMap::parse("read-fail 18446744073709551615 1"));
}

TEST_F(Testbed, FaultyDiskProgramRefusesBadOptions)
{
    KR_REQUIRE_FUSE();
    TempDir dir;
    CommandResult r = runCommand(shellQuote(faultyDiskProgram()) + " --read-fail 12,x "
                                 + shellQuote(dir.file("img")) + " " + shellQuote(dir.path()));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a number"), std::string::npos) << r.err;
    r = runCommand(shellQuote(faultyDiskProgram()) + " " + shellQuote(dir.file("missing.img")) + " "
                   + shellQuote(dir.path()));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("missing.img"), std::string::npos) << r.err;
}

TEST_F(Testbed, FaultyDiskProgramTakesFaultsOnTheCommandLine)
{
    KR_REQUIRE_ROOT();
    KR_REQUIRE_FUSE();
    TempDir dir;
    std::string image = dir.file("disk.img"), mountPoint = dir.file("mnt");
    makePatternImage(image, 64);
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    // In the background, its output in a file so runCommand does not wait.
    CommandResult started = runCommand(shellQuote(faultyDiskProgram())
                                       + " --read-fail 10 --read-fail 20,2 --write-fail 30 "
                                         " "
                                       + shellQuote(image) + " " + shellQuote(mountPoint) + " >"
                                       + shellQuote(dir.file("output.txt")) + " 2>&1 & echo $!");
    ASSERT_TRUE(started.ok()) << started.describe("kr-faultydisk");
    ASSERT_TRUE(waitUntil([&] { return isMountPoint(mountPoint); }))
        << readFileText(dir.file("output.txt")).valueOr("");
    std::string disk = mountPoint + "/disk", out = dir.file("out");
    EXPECT_EQ(runCommand("ls " + shellQuote(mountPoint)).out, "disk\n");
    EXPECT_TRUE(ddReadSector(disk, 9, out).ok());
    EXPECT_FALSE(ddReadSector(disk, 10, out).ok());
    EXPECT_FALSE(ddReadSector(disk, 21, out).ok());
    EXPECT_TRUE(ddReadSector(disk, 22, out).ok());
    EXPECT_TRUE(ddReadSector(disk, 30, out).ok());
    ASSERT_TRUE(writeFileAtomic(dir.file("ones"), std::string(512, '\1')));
    EXPECT_FALSE(ddWriteSector(disk, 30, dir.file("ones")).ok());
    // A fixed-size disk: no writes past its end, no resizing.
    EXPECT_FALSE(ddWriteSector(disk, 64, dir.file("ones")).ok());
    EXPECT_NE(::truncate(disk.c_str(), 0), 0);
    EXPECT_TRUE(runCommand("fusermount3 -u " + shellQuote(mountPoint)).ok());
    // Its output is complete once it has ended.
    EXPECT_TRUE(waitUntil([&] { return processEnded(trimmed(started.out)); }));
    EXPECT_FALSE(isMountPoint(mountPoint));
    EXPECT_EQ(readFileText(dir.file("output.txt")).valueOr("?"), "");
}

TEST_F(Testbed, FaultyDiskEndsAndUnmountsWhenItsParentEnds)
{
    KR_REQUIRE_ROOT();
    KR_REQUIRE_FUSE();
    TempDir dir;
    std::string image = dir.file("disk.img"), mountPoint = dir.file("mnt");
    ASSERT_TRUE(makeSparseImage(image, 64 * 512));
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    // The shell starts the disk, waits for its mount and ends, as a test
    // program that crashes.
    CommandResult shell
        = runCommand(shellQuote(faultyDiskProgram()) + " --parent-pid $$ " + shellQuote(image) + " "
                     + shellQuote(mountPoint)
                     + " >/dev/null 2>&1 & echo $!; for i in $(seq 400); do mountpoint -q "
                     + shellQuote(mountPoint) + " && exit 0; sleep 0.01; done; exit 1");
    ASSERT_TRUE(shell.ok()) << "the mount did not come up";
    EXPECT_TRUE(waitUntil([&] { return processEnded(trimmed(shell.out)); })) << "still running";
    EXPECT_TRUE(waitUntil([&] { return !isMountPoint(mountPoint); })) << "still mounted";
}

// ---------------------------------------------------------------------------
// Loop devices

// A GPT with a 8 MiB partition at 1 MiB and a 16 MiB one at 9 MiB, on a
// device of 512- or 4096-byte sectors.
class LoopSectors : public Testbed, public ::testing::WithParamInterface<unsigned>
{};

TEST_P(LoopSectors, AddsPartitionDevicesAndRemovesThemBeforeDetaching)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    const unsigned sectorSize = GetParam();
    TempDir dir;
    std::string image = dir.file("gpt.img");
    ASSERT_TRUE(makeSparseImage(image, 32 * MiB));
    std::string layout = " -n 1:" + std::to_string(MiB / sectorSize)
                         + ":+8M -n 2:" + std::to_string(9 * MiB / sectorSize) + ":+16M -t 1:ef00 ";
    // sgdisk sees 512-byte sectors in a plain file; for 4096-byte sectors the
    // table is written through the loop device.
    if (sectorSize == 512) {
        CommandResult made = runCommand("sgdisk" + layout + shellQuote(image));
        ASSERT_TRUE(made.ok()) << made.describe("sgdisk");
    }

    auto loop = LoopDevice::attach(image, {.sectorSize = sectorSize});
    KR_SKIP_IF_FAILED(loop);
    std::string name = loop->name();
    EXPECT_EQ(loop->path(), "/dev/" + name);
    EXPECT_EQ(trimmed(runCommand("blockdev --getss " + loop->path()).out),
              std::to_string(sectorSize));
    if (sectorSize != 512) {
        CommandResult made = runCommand("sgdisk" + layout + loop->path());
        ASSERT_TRUE(made.ok()) << made.describe("sgdisk");
    }

    // No partition devices until partx adds them.
    EXPECT_FALSE(exists("/sys/block/" + name + "/" + name + "p1"));
    auto parts = loop->addPartitions();
    ASSERT_TRUE(parts) << parts.error().describe();
    ASSERT_EQ(*parts, (std::vector<std::string>{loop->partitionPath(1), loop->partitionPath(2)}));
    EXPECT_EQ(loop->partitionPath(2), "/dev/" + name + "p2");
    struct
    {
        uint64_t start, size;
    } expected[] = {{MiB, 8 * MiB}, {9 * MiB, 16 * MiB}};
    for (int i = 0; i < 2; ++i) {
        const std::string &part = (*parts)[static_cast<size_t>(i)];
        struct stat st;
        ASSERT_EQ(::stat(part.c_str(), &st), 0) << part;
        EXPECT_TRUE(S_ISBLK(st.st_mode));
        EXPECT_EQ(trimmed(runCommand("blockdev --getsize64 " + part).out),
                  std::to_string(expected[i].size));
        auto start = readFileText("/sys/block/" + name + "/" + name + "p" + std::to_string(i + 1)
                                  + "/start");
        ASSERT_TRUE(start);
        EXPECT_EQ(trimmed(*start), std::to_string(expected[i].start / 512));
    }

    ASSERT_TRUE(loop->removePartitions());
    EXPECT_FALSE(exists("/sys/block/" + name + "/" + name + "p1"));
    EXPECT_FALSE(exists(loop->partitionPath(1)));
    ASSERT_TRUE(loop->addPartitions()); // they can come back
    ASSERT_TRUE(loop->detach());        // and detach takes them away
    EXPECT_FALSE(exists("/sys/block/" + name + "/" + name + "p2"));
    // A detach while something still holds the device (udev probing it)
    // takes place when that lets go.
    const std::string backing = "/sys/block/" + name + "/loop/backing_file";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (exists(backing) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(exists(backing));
}

INSTANTIATE_TEST_SUITE_P(Sectors, LoopSectors, ::testing::Values(512u, 4096u));

TEST_F(Testbed, LoopDeviceIsDetachedWhenItGoesOutOfScope)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    TempDir dir;
    std::string image = dir.file("gpt.img");
    ASSERT_TRUE(makeSparseImage(image, 16 * MiB));
    ASSERT_TRUE(runCommand("sgdisk -n 1:2048:0 " + shellQuote(image)).ok());
    std::string name;
    {
        auto loop = LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        name = loop->name();
        ASSERT_TRUE(loop->addPartitions());
        EXPECT_NE(testbedLeftovers().find(loop->path()), std::string::npos);
        // A moved-from device owns nothing; the new owner detaches.
        LoopDevice moved = std::move(*loop);
        EXPECT_EQ(moved.name(), name);
    }
    EXPECT_FALSE(exists("/sys/block/" + name + "/" + name + "p1"));
    // Something still holding the device (udev probing it after its
    // partitions went) turns the detach into one done when it lets go.
    const std::string backing = "/sys/block/" + name + "/loop/backing_file";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (exists(backing) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runCommand("losetup --list --noheadings -O BACK-FILE /dev/" + name).out.find(image),
              std::string::npos);
}

// A loop device's node outlives the device where no device manager resets
// it: one an earlier test gave to a user comes back root's, mode 0600, with
// the next attachment, so that user cannot read the next test's disk.
TEST_F(Testbed, AnAttachedLoopDevicesNodeIsRootsWhateverAnEarlierTestMadeOfIt)
{
    KR_REQUIRE_LOOP();
    TempDir dir;
    std::string image = dir.file("plain.img");
    ASSERT_TRUE(makeSparseImage(image, 4 * MiB));
    std::string given;
    {
        auto loop = LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        given = loop->path();
        ASSERT_EQ(::chown(given.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(given.c_str(), 0666), 0);
    }
    // Whatever happens below, the node is root's again afterwards.
    struct Restore
    {
        std::string node;
        ~Restore()
        {
            (void) ::chown(node.c_str(), 0, 0);
            (void) ::chmod(node.c_str(), 0600);
        }
    } restore{given};
    // The lowest free device comes next; another program may take it
    // meanwhile, so a few are held until that node comes back.
    std::vector<LoopDevice> held;
    for (int i = 0; i < 4 && (held.empty() || held.back().path() != given); ++i) {
        const std::string next = dir.file("next" + std::to_string(i) + ".img");
        ASSERT_TRUE(makeSparseImage(next, 4 * MiB));
        auto loop = LoopDevice::attach(next);
        ASSERT_TRUE(loop) << loop.error().describe();
        held.push_back(std::move(*loop));
    }
    if (held.back().path() != given)
        GTEST_SKIP() << "other programs took " << given << " meanwhile";
    struct stat st
    {};
    ASSERT_EQ(::stat(given.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A partition held open (as udev's probe holds one after a change) answers
// busy to partx -d; the removal is tried again and succeeds once it is let go.
TEST_F(Testbed, PartitionsHeldOpenForAMomentAreStillRemoved)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    TempDir dir;
    std::string image = dir.file("gpt.img");
    ASSERT_TRUE(makeSparseImage(image, 16 * MiB));
    ASSERT_TRUE(runCommand("sgdisk -n 1:2048:+4M -n 2:0:0 " + shellQuote(image)).ok());
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    auto parts = loop->addPartitions();
    ASSERT_TRUE(parts) << parts.error().describe();
    ASSERT_EQ(parts->size(), 2u);
    int held = ::open((*parts)[1].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    int busyAnswers = 0;
    Status removed = loop->removePartitions([&] {
        ++busyAnswers;
        if (held >= 0)
            ::close(std::exchange(held, -1));
    });
    if (held >= 0)
        ::close(held);
    EXPECT_TRUE(removed) << removed.error().describe();
    EXPECT_GE(busyAnswers, 1) << "the held partition never answered busy";
    const std::string name = loop->name();
    EXPECT_FALSE(exists("/sys/block/" + name + "/" + name + "p1"));
    EXPECT_FALSE(exists("/sys/block/" + name + "/" + name + "p2"));
}

// What one process wrote through a partition node is seen through the whole
// disk's node once flushed, even while another opener of the partition kept
// the writer's close from flushing it.
TEST_F(Testbed, FlushMakesAPartitionsWritesVisibleThroughTheDisk)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    TempDir dir;
    std::string image = dir.file("gpt.img");
    ASSERT_TRUE(makeSparseImage(image, 16 * MiB));
    ASSERT_TRUE(runCommand("sgdisk -n 1:2048:0 " + shellQuote(image)).ok());
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    auto parts = loop->addPartitions();
    ASSERT_TRUE(parts) << parts.error().describe();
    int holder = ::open((*parts)[0].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    const std::string mark = "written through the partition";
    {
        int fd = ::open((*parts)[0].c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), 0), ssize_t(mark.size()));
        ::close(fd);
    }
    ASSERT_TRUE(loop->flush());
    ::close(holder);
    auto read = runCommand("dd if=" + loop->path()
                           + " bs=512 skip=2048 count=1 iflag=direct "
                             "status=none | head -c "
                           + std::to_string(mark.size()));
    EXPECT_EQ(read.out, mark);
}

TEST_F(Testbed, AddPartitionsFailsWithoutAPartitionTable)
{
    KR_REQUIRE_LOOP();
    TempDir dir;
    std::string image = dir.file("blank.img");
    ASSERT_TRUE(makeSparseImage(image, 8 * MiB));
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    auto parts = loop->addPartitions();
    EXPECT_FALSE(parts);
}

TEST_F(Testbed, ReadOnlyLoopDeviceRefusesWrites)
{
    KR_REQUIRE_LOOP();
    TempDir dir;
    std::string image = dir.file("ro.img");
    makePatternImage(image, 64);
    ASSERT_TRUE(writeFileAtomic(dir.file("ones"), std::string(512, '\1')));
    auto loop = LoopDevice::attach(image, {.readOnly = true});
    KR_SKIP_IF_FAILED(loop);
    EXPECT_EQ(trimmed(runCommand("blockdev --getro " + loop->path()).out), "1");
    CommandResult write = ddWriteSector(loop->path(), 3, dir.file("ones"));
    EXPECT_NE(write.status, 0);
    CommandResult read = ddReadSector(loop->path(), 3, dir.file("out"));
    ASSERT_TRUE(read.ok()) << read.describe("dd");
    EXPECT_EQ(readFileText(dir.file("out")).valueOr(""), patternSector(3));
    EXPECT_EQ(readSectorOfFile(image, 3), patternSector(3));
}

// ---------------------------------------------------------------------------
// The faulty disk

// Each case runs through the FUSE file itself and through a loop device on
// top of it.
class FaultyDiskPath : public Testbed, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        KR_REQUIRE_ROOT();
        KR_REQUIRE_FUSE();
        if (GetParam())
            KR_REQUIRE_LOOP();
        m_image = m_dir.file("disk.img");
        makePatternImage(m_image, 2048);
        ASSERT_TRUE(writeFileAtomic(m_dir.file("ones"), std::string(512, '\1')));
    }

    // Starts the disk and answers the path a tool would open.
    std::string startDisk(const FaultMap &map)
    {
        auto disk = FaultyDisk::start(m_image, map);
        if (!disk) {
            ADD_FAILURE() << disk.error().describe();
            return {};
        }
        m_disk.emplace(std::move(*disk));
        if (!GetParam())
            return m_disk->filePath();
        auto loop = m_disk->attachLoop();
        if (!loop) {
            ADD_FAILURE() << loop.error().describe();
            return {};
        }
        CommandResult dio = runCommand("losetup --list --noheadings -O DIO " + (*loop)->path());
        EXPECT_EQ(trimmed(dio.out), "1") << "the loop device does not use direct I/O";
        return (*loop)->path();
    }

    void TearDown() override
    {
        m_disk.reset();
        Testbed::TearDown();
    }

    TempDir m_dir;
    std::string m_image;
    std::optional<FaultyDisk> m_disk;
};

TEST_P(FaultyDiskPath, ReadOfABadSectorFailsWhileItsNeighboursRead)
{
    std::string device = startDisk(FaultMap().readFail(100).readFail(200, 4));
    ASSERT_FALSE(device.empty());
    struct
    {
        uint64_t sector;
        bool fails;
    } cases[] = {{0, false},
                 {99, false},
                 {100, true},
                 {101, false},
                 {199, false},
                 {200, true},
                 {203, true},
                 {204, false},
                 {2047, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("sector " + std::to_string(c.sector));
        std::string out = m_dir.file("out");
        ::unlink(out.c_str());
        CommandResult r = ddReadSector(device, c.sector, out);
        if (c.fails) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
        } else {
            ASSERT_TRUE(r.ok()) << r.describe("dd");
            EXPECT_EQ(readFileText(out).valueOr(""), patternSector(c.sector));
        }
    }
}

TEST_P(FaultyDiskPath, WriteToAFailingSectorFailsAndEveryWriteIsLogged)
{
    std::string device = startDisk(FaultMap().writeFail(300));
    ASSERT_FALSE(device.empty());
    CommandResult bad = ddWriteSector(device, 300, m_dir.file("ones"));
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("Input/output error"), std::string::npos) << bad.err;
    CommandResult good = ddWriteSector(device, 301, m_dir.file("ones"));
    ASSERT_TRUE(good.ok()) << good.describe("dd");
    // A larger write lands as one request at its offset.
    CommandResult large
        = runCommand("dd if=/dev/zero of=" + shellQuote(device)
                     + " oflag=direct conv=notrunc bs=4096 count=1 seek=1 status=none");
    ASSERT_TRUE(large.ok()) << large.describe("dd");

    auto writes = m_disk->writes();
    ASSERT_TRUE(writes) << writes.error().describe();
    EXPECT_EQ(*writes,
              (std::vector<WriteRecord>{
                  {300 * 512, 512, true}, {301 * 512, 512, false}, {4096, 4096, false}}));
    EXPECT_EQ(readSectorOfFile(m_image, 300), patternSector(300));
    EXPECT_EQ(readSectorOfFile(m_image, 301), std::string(512, '\1'));
    EXPECT_EQ(readSectorOfFile(m_image, 8), std::string(512, '\0'));
    EXPECT_EQ(readSectorOfFile(m_image, 16), patternSector(16));

    ASSERT_TRUE(m_disk->clearWrites());
    EXPECT_TRUE(m_disk->writes()->empty());
}

TEST_P(FaultyDiskPath, MapChangesTakeEffectAtTheNextRequest)
{
    std::string device = startDisk({});
    ASSERT_FALSE(device.empty());
    std::string out = m_dir.file("out");
    EXPECT_TRUE(ddReadSector(device, 400, out).ok());
    ASSERT_TRUE(m_disk->setMap(FaultMap().readFail(400).writeFail(401)));
    EXPECT_NE(ddReadSector(device, 400, out).status, 0);
    EXPECT_NE(ddWriteSector(device, 401, m_dir.file("ones")).status, 0);
    ASSERT_TRUE(m_disk->setMap({}));
    EXPECT_TRUE(ddReadSector(device, 400, out).ok());
    EXPECT_TRUE(ddWriteSector(device, 401, m_dir.file("ones")).ok());
    // SIGHUP re-reads the map; it does not end the disk.
    ASSERT_EQ(::kill(m_disk->pid(), SIGHUP), 0);
    EXPECT_TRUE(ddReadSector(device, 400, out).ok());
    EXPECT_TRUE(isMountPoint(m_disk->mountPoint()));
}

TEST_P(FaultyDiskPath, SlowSectorsAnswerLateButCorrectly)
{
    const unsigned delayMs = 300;
    std::string device = startDisk(FaultMap().slow(50, 2, delayMs));
    ASSERT_FALSE(device.empty());
    auto before = std::chrono::steady_clock::now();
    CommandResult r = ddReadSector(device, 51, m_dir.file("out"));
    auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(r.ok()) << r.describe("dd");
    EXPECT_GE(took, std::chrono::milliseconds(delayMs));
    EXPECT_EQ(readFileText(m_dir.file("out")).valueOr(""), patternSector(51));
}

// A held read waits until a map without the hold is set, while reads
// elsewhere are answered; setting the map wakes it (nothing else reaches the
// disk meanwhile) and it reads the right bytes.
TEST_P(FaultyDiskPath, AHeldReadGoesOnWhenTheMapLetsItGo)
{
    std::string device = startDisk({});
    ASSERT_FALSE(device.empty());
    ASSERT_TRUE(m_disk->setMap(FaultMap().holdRead(1000, 8)));
    std::atomic<bool> done{false};
    CommandResult held;
    std::thread reader([&] {
        held = ddReadSector(device, 1003, m_dir.file("held"));
        done = true;
    });
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; ++i) {
        waiting = m_disk->heldReads().valueOr(0) > 0;
        if (!waiting)
            ::usleep(10000);
    }
    EXPECT_TRUE(waiting) << "the read was not held";
    EXPECT_TRUE(ddReadSector(device, 999, m_dir.file("out")).ok());
    EXPECT_EQ(readFileText(m_dir.file("out")).valueOr(""), patternSector(999));
    EXPECT_FALSE(done);
    const bool released = m_disk->setMap(FaultMap().readFail(5)).ok();
    if (!released)
        m_disk.reset(); // stopping the disk lets the read go too
    reader.join();
    ASSERT_TRUE(released);
    ASSERT_TRUE(held.ok()) << held.describe("dd");
    EXPECT_EQ(readFileText(m_dir.file("held")).valueOr(""), patternSector(1003));
    // The log of writes leaves held reads out.
    auto writes = m_disk->writes();
    ASSERT_TRUE(writes) << writes.error().describe();
    EXPECT_TRUE(writes->empty());
}

TEST_P(FaultyDiskPath, MarginalAndRewritableSectorsReadAgainWhenTheirTimeComes)
{
    // The map is set once the device is up, so the reads of its start-up
    // cannot spend the marginal sector's failures. Another reader of the
    // device (a probe of a new loop device, a retry in the kernel) may still
    // spend one, so the test counts failures up to the first good read.
    std::string device = startDisk({});
    ASSERT_FALSE(device.empty());
    ASSERT_TRUE(m_disk->setMap(FaultMap().readFailTimes(60, 1, 2).readFailUntilWrite(70)));
    std::string out = m_dir.file("out");
    int failures = 0;
    while (failures < 3 && ddReadSector(device, 60, out).status != 0)
        ++failures;
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 2);
    ASSERT_TRUE(ddReadSector(device, 60, out).ok());
    EXPECT_EQ(readFileText(out).valueOr(""), patternSector(60));

    EXPECT_NE(ddReadSector(device, 70, out).status, 0);
    EXPECT_NE(ddReadSector(device, 70, out).status, 0);
    ASSERT_TRUE(ddWriteSector(device, 70, m_dir.file("ones")).ok());
    ASSERT_TRUE(ddReadSector(device, 70, out).ok());
    EXPECT_EQ(readFileText(out).valueOr(""), std::string(512, '\1'));
}

INSTANTIATE_TEST_SUITE_P(Paths,
                         FaultyDiskPath,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "LoopDevice" : "FuseFile";
                         });

TEST_F(Testbed, FaultyDiskLeavesNothingBehindEvenWhenKilled)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_FUSE();
    TempDir dir;
    std::string image = dir.file("disk.img");
    ASSERT_TRUE(makeSparseImage(image, MiB));
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        std::string mountPoint;
        pid_t pid = -1;
        {
            auto disk = FaultyDisk::start(image);
            ASSERT_TRUE(disk) << disk.error().describe();
            mountPoint = disk->mountPoint();
            pid = disk->pid();
            EXPECT_TRUE(isMountPoint(mountPoint));
            auto loop = disk->attachLoop();
            ASSERT_TRUE(loop) << loop.error().describe();
            EXPECT_FALSE(disk->attachLoop()); // one per disk
            if (kill)
                ::kill(pid, SIGKILL);
        }
        EXPECT_FALSE(isMountPoint(mountPoint));
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_EQ(testbedLeftovers(), "");
    }
}

// A test program's own mount namespace keeps no copy of another program's
// volume: that program unmounts it and opens its device exclusively (as a
// formatter does) while the namespace lives.
TEST_F(Testbed, AnOwnMountNamespaceHoldsNoOtherProgramsVolume)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    TempDir dir;
    const std::string image = dir.file("ext4.img");
    ASSERT_TRUE(makeSparseImage(image, 16 * MiB));
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -F " + shellQuote(image)).ok());
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    // Another program's mount point: not a folder this process made.
    char pattern[] = "/tmp/kr-other-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    const std::string other = pattern;
    if (::mount(loop->path().c_str(), other.c_str(), "ext4", 0, nullptr) != 0) {
        ::rmdir(other.c_str());
        GTEST_SKIP() << "ext4 cannot be mounted here";
    }
    int report[2], release[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool entered = static_cast<bool>(usePrivateMountNamespace());
        const char answer = !entered ? 'e' : isMountPoint(other) ? 'm' : 'n';
        (void) !::write(report[1], &answer, 1);
        char c;
        (void) !::read(release[0], &c, 1);
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(report[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'n') << "e: no namespace, m: the copy is still mounted there";
    const int unmounted = ::umount2(other.c_str(), 0);
    EXPECT_EQ(unmounted, 0) << std::strerror(errno);
    const int fd = ::open(loop->path().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "the device stayed busy: " << std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    (void) !::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (unmounted != 0)
        ::umount2(other.c_str(), MNT_DETACH);
    ::rmdir(other.c_str());
    for (int end : {report[0], report[1], release[0], release[1]})
        ::close(end);
}
