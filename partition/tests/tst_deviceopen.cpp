// Patient device opening (busy retries, ordinary unmounts only) and scheme
// detection from the first sectors.

#include "partition/deviceopen.h"
#include "partition/tests/fakedisk.h"

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr;
using namespace kr::partition;

namespace {

// Runs the open-and-retry code against scripted answers, scheme detection against in-memory disks,
// and the sector view against a temporary image and a disk with injected faults. The script hands
// out a DeviceAccess whose lambdas point back at it, so it must outlive that access and stay at
// the same address. Its counters then show how often the code under test opened and slept, without
// any real waiting. The fake helpers hold the list of mounted volumes, which unmounting empties
// and the scripted open consults.
struct ScriptedOpen
{
    int busyFor = 0;    // EBUSY answers before success (-1: forever)
    int otherError = 0; // answer this errno instead
    // Takes effect only when helpers is set, since the mounted list decides when the device
    // becomes free.
    bool busyUntilUnmount = false;
    FakeDiskHelpers *helpers = nullptr;
    int calls = 0;
    int sleeps = 0;

    DeviceAccess access()
    {
        DeviceAccess a;
        a.open = [this](const std::string &, int) -> Result<UniqueFd> {
            // Counted before an answer is chosen, so refused tries count as well.
            ++calls;
            if (otherError)
                return Error::posix(otherError);
            if (busyUntilUnmount && helpers && !helpers->mounted.empty())
                return Error::posix(EBUSY);
            // The counter already includes this call: with busyFor = 20, calls 1 to 20 are refused
            // and call 21 succeeds.
            if (busyFor < 0 || calls <= busyFor)
                return Error::posix(EBUSY);
            // A real descriptor gives UniqueFd something to own and close; the path and flags
            // asked for are ignored.
            return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        };
        a.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
        a.helpers = helpers;
        return a;
    }
};

} // namespace

TEST(RetryOpen, BusyDeviceOpensOnALaterTryWithoutUnmounting)
{
    FakeDiskHelpers helpers;
    // A volume is mounted so that the zero unmount count below means something: there was one to
    // unmount, and waiting alone was enough.
    helpers.mounted = {"/mnt/a"};
    ScriptedOpen s;
    s.busyFor = 20; // two seconds at 0.1 s
    s.helpers = &helpers;
    auto fd = pt_retry_open("/dev/sdz", O_RDWR, s.access());
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(s.calls, 21);
    EXPECT_EQ(s.sleeps, 20);
    EXPECT_EQ(helpers.unmountCalls, 0);
}

TEST(RetryOpen, StaysBusyGivesUpAsBusyAfterFiftyTries)
{
    ScriptedOpen s;
    s.busyFor = -1;
    auto fd = pt_retry_open("/dev/sdz", O_RDWR, s.access());
    ASSERT_FALSE(fd.ok());
    EXPECT_TRUE(fd.error().isPosix(EBUSY));
    EXPECT_EQ(fd.error().message, "device is busy");
    // No helpers are set, so there is no unmount and no further open after the 50 tries.
    EXPECT_EQ(s.calls, 50);
}

TEST(RetryOpen, MountedVolumesAreUnmountedTheOrdinaryWayThenOpenedOnce)
{
    FakeDiskHelpers helpers;
    helpers.mounted = {"/mnt/a", "/mnt/b"};
    ScriptedOpen s;
    s.busyUntilUnmount = true;
    s.helpers = &helpers;
    auto fd = pt_retry_open("/dev/sdz", O_RDWR, s.access());
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(helpers.unmountCalls, 1);
    // Fifty refused tries, then one unmount call that clears both volumes, then a single open: 51
    // calls.
    EXPECT_EQ(s.calls, 51);
}

TEST(RetryOpen, AVolumeThatWillNotUnmountLeavesTheDeviceBusy)
{
    FakeDiskHelpers helpers;
    helpers.mounted = {"/mnt/a"};
    helpers.unmountSucceeds = false;
    ScriptedOpen s;
    s.busyUntilUnmount = true;
    s.helpers = &helpers;
    auto fd = pt_retry_open("/dev/sdz", O_RDWR, s.access());
    ASSERT_FALSE(fd.ok());
    // The failed unmount is reported as EBUSY, so the caller sees the same errno as for a device
    // that stayed busy.
    EXPECT_TRUE(fd.error().isPosix(EBUSY));
    EXPECT_EQ(helpers.mounted.size(), 1u); // nothing forced off
}

TEST(RetryOpen, UnderTheCallersClaimOpensWithoutExclusiveAfterUnmounting)
{
    // The claim holds the exclusive open: none is asked for, and mounted
    // volumes of the disk are unmounted first (the kernel no longer
    // refuses the open for them); one that stays mounted refuses it.
    for (bool unmounts : {true, false}) {
        SCOPED_TRACE(unmounts ? "unmounts" : "stays mounted");
        FakeDiskHelpers helpers;
        helpers.mounted = {"/mnt/a"};
        helpers.unmountSucceeds = unmounts;
        // Records the flags of each open; an empty list proves that no open was tried.
        std::vector<int> flags;
        DeviceAccess access;
        access.helpers = &helpers;
        access.underClaim = true;
        access.open = [&](const std::string &, int f) -> Result<UniqueFd> {
            flags.push_back(f);
            return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        };
        auto fd = pt_retry_open("/dev/sdz", O_RDWR | O_EXCL | O_CLOEXEC, access);
        EXPECT_EQ(helpers.unmountCalls, 1);
        if (unmounts) {
            ASSERT_TRUE(fd.ok());
            // One element means one open. O_EXCL was passed in and has been taken out, while
            // O_CLOEXEC is kept.
            EXPECT_EQ(flags, (std::vector<int>{O_RDWR | O_CLOEXEC}));
        } else {
            ASSERT_FALSE(fd.ok());
            EXPECT_TRUE(fd.error().isPosix(EBUSY));
            EXPECT_TRUE(flags.empty());
            EXPECT_EQ(helpers.mounted.size(), 1u);
        }
    }
}

TEST(RetryOpen, OtherFailuresAreNeitherRetriedNorUnmounted)
{
    FakeDiskHelpers helpers;
    helpers.mounted = {"/mnt/a"};
    ScriptedOpen s;
    s.otherError = ENOENT;
    s.helpers = &helpers;
    auto fd = pt_retry_open("/dev/sdz", O_RDWR, s.access());
    ASSERT_FALSE(fd.ok());
    EXPECT_TRUE(fd.error().isPosix(ENOENT));
    // Only EBUSY starts the retries; another errno comes back unchanged after the first call.
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(helpers.unmountCalls, 0);
}

TEST(WaitOpen, GivesUpAfterThirtyTries)
{
    ScriptedOpen s;
    s.busyFor = -1;
    EXPECT_FALSE(pt_wait_openable("/dev/sdz", s.access()).ok());
    EXPECT_EQ(s.calls, 30);
    // Sleeps fall between tries and none follows the last one, so 30 tries give 29 sleeps.
    EXPECT_EQ(s.sleeps, 29);

    ScriptedOpen later;
    later.busyFor = 3;
    EXPECT_TRUE(pt_waitopen("/dev/sdz", later.access()).ok());
    EXPECT_EQ(later.calls, 4);
}

TEST(DetectType, RecognisesTheSchemeFromTheFirstSectors)
{
    // Each bit writes one marker onto an otherwise blank disk, so a case can combine them freely.
    enum Fill { ER = 1, PM = 2, EFI = 4, EE = 8, NTFS = 16, SIG = 32, ER2K = 64 };
    struct Case
    {
        const char *what;
        int fill;
        uint32_t sectorSize;
        uint64_t size;
        // None is also the expected answer for shapes that detection declines: 8192-byte sectors
        // despite a full set of GPT markers, and a 4096-byte disk despite its signature.
        TableType want;
    } cases[] = {
        {"blank", 0, 512, 1 << 20, TableType::None},
        {"apple map", ER | PM, 512, 1 << 20, TableType::AppleMap},
        {"apple map wins over a GPT header",
         ER2K | EFI | EE | SIG,
         512,
         1 << 20,
         TableType::AppleMap},
        {"ER without PM is no apple map", ER | SIG, 512, 1 << 20, TableType::MbrOnly},
        {"gpt with protective mbr", EFI | EE | SIG, 512, 1 << 20, TableType::Gpt},
        {"gpt with hybrid mbr", EFI | EE | NTFS | SIG, 512, 1 << 20, TableType::GptHybrid},
        {"gpt on 4096-byte sectors", EFI | EE | SIG, 4096, 1 << 20, TableType::Gpt},
        {"mbr only", NTFS | SIG, 512, 1 << 20, TableType::MbrOnly},
        {"8192-byte sectors", EFI | EE | SIG, 8192, 1 << 20, TableType::None},
        {"disk smaller than 8 KiB", SIG, 512, 4096, TableType::None},
    };
    for (const auto &c : cases) {
        MemoryBlockDevice dev(c.size, c.sectorSize);
        if (c.fill & ER)
            dev.poke(0, "ER\x02\x00", 4); // block size 512, big-endian
        // With 512-byte map blocks the first map entry starts at byte 512, which is also where a
        // GPT header lies on 512-byte sectors. The two markers cannot share a disk there, hence
        // the separate 2048-byte variant.
        if (c.fill & PM)
            dev.poke(512, "PM", 2);
        if (c.fill & ER2K) { // 2048-byte map blocks: the map entry sits past the GPT header
            dev.poke(0, "ER\x08\x00", 4);
            dev.poke(2048, "PM", 2);
        }
        // The GPT header is in sector 1, so its byte offset follows the sector size: 512, 4096 or
        // 8192.
        if (c.fill & EFI)
            dev.poke(c.sectorSize, "EFI PART", 8);
        // The MBR table starts at byte 446 with 16-byte entries whose type is at offset 4, so this
        // is byte 450.
        if (c.fill & EE)
            dev.poke(446 + 4, "\xEE", 1);
        // The second entry's type, byte 466. An ordinary type beside EE is what turns a protective
        // MBR into a hybrid one.
        if (c.fill & NTFS)
            dev.poke(446 + 16 + 4, "\x07", 1);
        if (c.fill & SIG)
            dev.poke(510, "\x55\xAA", 2);
        auto t = pt_detect_type(dev);
        ASSERT_TRUE(t.ok()) << c.what;
        EXPECT_EQ(*t, c.want) << c.what;
    }
}

TEST(DetectType, UnreadableSectorsAreAFailureNotAnAnswer)
{
    MemoryBlockDevice disk(1 << 20);
    FaultyBlockDevice faulty(disk);
    // Sector 3 holds none of the markers used above, yet failing to read it must fail the
    // detection: a caller could take None for a blank disk.
    faulty.addBadSector(3);
    auto t = pt_detect_type(faulty);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().isPosix(EIO));
}

// The sector view on an uncached image: any buffer and any byte range,
// bounced through aligned memory, with the bytes around a partial sector
// kept.
TEST(SectorView, UncachedImageTakesUnalignedBuffersAndRanges)
{
    // mkstemp replaces the X's in place, so this must be a writable array, and the path can be
    // copied only after the call.
    char tmpl[] = "/tmp/krpart-view-XXXXXX";
    const int made = ::mkstemp(tmpl);
    ASSERT_GE(made, 0);
    const std::string path = tmpl;
    std::vector<uint8_t> image(64 * 1024);
    // 512 is no multiple of 253, so the pattern shifts from sector to sector. No two of the 128
    // sectors are alike, and data from a wrong sector shows up.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i % 253);
    ASSERT_EQ(::pwrite(made, image.data(), image.size(), 0), ssize_t(image.size()));
    ::close(made);

    auto fd = openDeviceDescriptor(path, O_RDWR | O_DIRECT);
    ASSERT_TRUE(fd.ok());
    auto dev = FileBlockDevice::fromFd(std::move(*fd), path, true);
    ASSERT_TRUE(dev.ok()) << dev.error().describe();
    EXPECT_EQ((*dev)->sectorSize(), 512u);
    EXPECT_EQ((*dev)->sizeBytes(), image.size());
    EXPECT_TRUE((*dev)->isRegularFile());
    EXPECT_GE((*dev)->fd(), 0);

    // A buffer one byte off any alignment.
    std::vector<uint8_t> storage(3 * 512 + 1);
    uint8_t *odd = storage.data() + 1;
    ASSERT_TRUE((*dev)->readSectors(2, 3, odd).ok());
    EXPECT_EQ(std::memcmp(odd, image.data() + 1024, 3 * 512), 0);
    std::memset(odd, 0xC3, 3 * 512);
    ASSERT_TRUE((*dev)->writeSectors(4, 3, odd).ok());
    const uint8_t marks[3] = {1, 2, 3};
    // Bytes 511 to 513 touch the end of sector 0 and the start of sector 1, so both sectors have
    // to be read, patched and written back whole.
    ASSERT_TRUE((*dev)->writeAt(511, marks, 3).ok());
    ASSERT_TRUE((*dev)->flush().ok());

    // The whole image is compared, so a stray change outside the two written ranges is caught too.
    auto bytes = (*dev)->readBytes(0, image.size());
    ASSERT_TRUE(bytes.ok());
    std::vector<uint8_t> want = image;
    std::memset(want.data() + 4 * 512, 0xC3, 3 * 512);
    std::memcpy(want.data() + 511, marks, 3);
    EXPECT_EQ(*bytes, want);

    // Outside the device: refused before any transfer.
    auto outside = (*dev)->readSectors(127, 2, odd);
    // The image has 128 sectors, so 127 is the last one and a range of two ends one sector too
    // far. The valid half is not transferred either.
    ASSERT_FALSE(outside.ok());
    EXPECT_TRUE(outside.error().isPosix(EINVAL));
    EXPECT_EQ(outside.error().message, "sector range 127+2 lies outside the device");
    ::unlink(path.c_str());
}

// A failed transfer names the sectors it was moving, with the device's
// errno; a read-only view refuses writes.
TEST(SectorView, FailuresNameTheSectors)
{
    MemoryBlockDevice disk(1 << 20);
    FaultyBlockDevice faulty(disk);
    faulty.addBadSector(5);
    std::vector<uint8_t> buf(4 * 512);
    auto read = faulty.readSectors(4, 4, buf.data());
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().isPosix(EIO));
    // Sectors 4 to 7 were asked for and only 5 is bad; the message names the whole request, not
    // the failing sector.
    EXPECT_EQ(read.error().message, "read of 4 sectors at sector 4 failed");
    EXPECT_EQ(read.error().where, "memdisk");

    faulty.failWritesFrom(1);
    auto write = faulty.writeSectors(0, 1, buf.data());
    ASSERT_FALSE(write.ok());
    EXPECT_TRUE(write.error().isPosix(EIO));
    EXPECT_EQ(write.error().message, "write of 1 sectors at sector 0 failed");
    EXPECT_EQ(disk.peek(0, 512), std::vector<uint8_t>(512, 0));

    disk.setWritable(false);
    // Goes to the disk itself, not through the faulty wrapper, so the injected write failure plays
    // no part in this refusal.
    auto refused = disk.writeSectors(0, 1, buf.data());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().isPosix(EBADF));
}
