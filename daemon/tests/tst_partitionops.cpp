// The work behind the partition, sector and volume-information operations,
// run in this process on image files: the rebuild of a table under failing
// writes, the volume information of HFS Plus and HFS volumes against the
// image builder's manifest, and the processes using a path.

#include "daemon/partitionops.h"
#include "daemon/processes.h"
#include "daemon/tests/daemonfixture.h"
#include "partition/deviceopen.h"
#include "partition/tests/fakedisk.h"
#include "platform/fileio.h"
#include "platform/hfsbuild/volumebuilder.h"
#include "platform/paths.h"
#include "tests/support/testbed.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;
using namespace kr::partition;

namespace {

// Runs a shell command with the C locale, so that the text the tests compare or search is not
// translated. The assignment stands in front of the command and so reaches just the first program
// of a pipeline. A non-zero exit is recorded as a test failure, but the output is still returned
// and the test goes on.
std::string runC(const std::string &command)
{
    auto r = runCommand("LC_ALL=C " + command);
    EXPECT_TRUE(r.ok()) << r.describe(command);
    return r.out;
}

// What the outside tools show of a GUID disk: sgdisk's listing, the MBR as
// sfdisk reads it, and sgdisk's verdict.
std::string gptPicture(const std::string &img)
{
    // Two tools are needed because sgdisk lists the GUID entries, while sfdisk with the nested dos
    // label reads the MBR beside them. A rebuild that dropped the extra entries of a hybrid MBR
    // would leave the first half of this text equal and change the second.
    return runC("sgdisk -p " + shellQuote(img)) + "\n--\n"
           + runC("sfdisk --label-nested dos -d " + shellQuote(img) + " | grep -v '^device:'");
}

// Gives null after recording the failure. It returns a value and so cannot use ASSERT itself;
// callers have to check the pointer with ASSERT_TRUE before they dereference it.
std::unique_ptr<FileBlockDevice> openImage(const std::string &img)
{
    auto dev = partition::openBlockDevice(img, OpenMode::ReadWrite);
    EXPECT_TRUE(dev) << dev.error().describe();
    return dev ? std::move(*dev) : nullptr;
}

// Rebuilds the table on `img`, first cleanly, then once with every write
// from the Nth on failing, for each N the clean rebuild makes; `picture`
// must never change.
void expectRebuildKeeps(const std::string &img, const std::function<std::string()> &picture)
{
    // Taken before the image is opened for the first time, this text is the reference for the
    // clean rebuild and for all the failing ones.
    const std::string before = picture();
    int writes = 0;
    {
        // The inner scope closes the image before picture() lets the outside tools read it again.
        auto dev = openImage(img);
        ASSERT_TRUE(dev);
        // With no failure set, the wrapper lets the writes through and counts them; that count
        // sets the number of failing rounds below.
        FaultyBlockDevice counting(*dev);
        const Value result = rebuildPartitionTable(counting);
        // Success is an "error" key holding an empty string. The "?" fallback keeps a result
        // without that key from passing as success.
        EXPECT_EQ(result["error"].toString("?"), "") << result["info"].toString();
        writes = counting.writeCount();
    }
    // With no writes counted, the loop below would run no round and the test would pass without
    // having tried a failure.
    ASSERT_GT(writes, 0);
    EXPECT_EQ(picture(), before);
    // For a rebuild of five writes this makes five rounds: n = 1 lets nothing through, n = 5 loses
    // just the last write. The rounds share one image, so damage done in one would also show in
    // those after it. The count holds for them because each starts from a table with the same
    // picture.
    for (int n = 1; n <= writes; ++n) {
        SCOPED_TRACE("failing from write " + std::to_string(n));
        auto dev = openImage(img);
        ASSERT_TRUE(dev);
        FaultyBlockDevice faulty(*dev);
        // Later writes fail as well, so the rebuild cannot count on writing the old table back
        // after an error. What is on the disk at that moment has to read as the same table.
        faulty.failWritesFrom(n);
        const Value result = rebuildPartitionTable(faulty);
        EXPECT_EQ(result["error"].toString(), "failed");
        EXPECT_FALSE(result["info"].toString().empty());
        // Closes the image before the outside tools look at it. The wrapper was built on this
        // device, so nothing may go through it from here on.
        dev.reset();
        EXPECT_EQ(picture(), before);
    }
}

} // namespace

TEST(PartitionRebuild, GuidTablesComeBackUnchangedEvenWhenAWriteFails)
{
    KR_REQUIRE_PROGRAM("sgdisk");
    KR_REQUIRE_PROGRAM("sfdisk");
    TempDir dir;
    const std::string plain = dir.file("plain.img");
    ASSERT_TRUE(makeSparseImage(plain, 64 * kMiB));
    // A start of 0 tells sgdisk to take the next free place. The three partitions differ in size
    // and type and the third is left without a name, so swapped or lost entries change the
    // listing.
    runC("sgdisk -n 1:2048:+8M -t 1:AF00 -c 1:Mac -n 2:0:+4M -t 2:0700 -c 2:Shared -n "
         "3:0:+2M -t 3:8300 "
         + shellQuote(plain));
    // Bits 0 and 63 are the two ends of the 64-bit attribute field; a rebuild that carried over
    // only part of the field would lose one of them.
    runC("sgdisk -A 1:set:0 -A 2:set:63 " + shellQuote(plain));
    // The listing of sgdisk -p shows neither attribute flags nor the partitions' unique GUIDs. The
    // -i output of partitions 1 and 2 adds them to what must stay the same.
    expectRebuildKeeps(plain, [&] {
        return gptPicture(plain) + runC("sgdisk -i 1 " + shellQuote(plain))
               + runC("sgdisk -i 2 " + shellQuote(plain));
    });
    // The image is now as the last failing round left it, so sgdisk's own check has to pass after
    // a failed write and not just after a clean rebuild.
    EXPECT_NE(runC("sgdisk -v " + shellQuote(plain)).find("No problems found"), std::string::npos);

    // A hybrid MBR (partitions 1 and 2 also in the MBR) is kept as it was.
    const std::string hybrid = dir.file("hybrid.img");
    ASSERT_TRUE(makeSparseImage(hybrid, 64 * kMiB));
    runC("sgdisk -n 1:2048:+8M -t 1:AF00 -n 2:0:+4M -t 2:0700 -h 1:2 " + shellQuote(hybrid));
    // Makes sure that the MBR really has an entry made from type AF00. Without one, this part
    // would repeat the plain case and say nothing of hybrids.
    ASSERT_NE(gptPicture(hybrid).find("type=af"), std::string::npos) << gptPicture(hybrid);
    expectRebuildKeeps(hybrid, [&] { return gptPicture(hybrid); });
}

TEST(PartitionRebuild, AppleMapsComeBackUnchangedEvenWhenAWriteFails)
{
    KR_REQUIRE_PROGRAM("parted");
    TempDir dir;
    const std::string img = dir.file("mac.img");
    ASSERT_TRUE(makeSparseImage(img, 64 * kMiB));
    // Two named partitions of nearly equal size lie next to each other, so a mix-up of names or
    // places shows in the printed table.
    runC("parted -s " + shellQuote(img)
         + " mklabel mac mkpart Vol hfs+ 1MiB 20MiB mkpart Data hfs+ 20MiB 40MiB");
    // The rebuilt map covers the disk with free entries as this library
    // writes maps, which can renumber the entries of a map written elsewhere:
    // the partitions' places, sizes and names are what must stay.
    expectRebuildKeeps(img, [&] {
        // The machine-readable output starts a partition's line with its number and a colon, which
        // sed cuts off: "2:2048s:..." becomes "2048s:...". The header line with the image path
        // does not start with a digit and stays whole.
        return runC("parted -m -s " + shellQuote(img) + " unit s print | sed 's/^[0-9]*://'");
    });
}

// An MBR label and a blank disk have to be refused with the same message, and the image compared
// byte for byte shows that the refusal came before any lasting change.
TEST(PartitionRebuild, DisksWithoutAUsableTableAreRefusedUntouched)
{
    KR_REQUIRE_PROGRAM("sfdisk");
    TempDir dir;
    const std::string img = dir.file("dos.img");
    ASSERT_TRUE(makeSparseImage(img, 16 * kMiB));
    runC("printf 'label: dos\\nstart=2048, size=4096, type=83\\n' | sfdisk -q " + shellQuote(img));
    // The first round uses the MBR label written above. The second makes the image anew at the
    // same path, so that it starts without a table.
    for (bool withTable : {true, false}) {
        if (!withTable) {
            ASSERT_TRUE(makeSparseImage(img, 16 * kMiB));
        }
        const auto before = readFileText(img);
        auto dev = openImage(img);
        ASSERT_TRUE(dev);
        const Value result = rebuildPartitionTable(*dev);
        EXPECT_EQ(result["error"].toString(), "failed");
        EXPECT_EQ(result["info"].toString(), "Unrecognized partition table format");
        // The two fallbacks differ on purpose: if both reads failed, "x" against "y" would still
        // fail the check, where equal fallbacks would pass it.
        EXPECT_EQ(readFileText(img).valueOr("x"), before.valueOr("y"));
    }
}

// --- Kernel partition devices ------------------------------------------------

namespace {

// A GPT loop disk of two partitions, known to the kernel.
struct TwoPartitionDisk
{
    // Members are destroyed in reverse order: the descriptor on the whole disk closes first, then
    // the loop device goes, and the folder holding its image file goes last. Changing the order of
    // the fields changes that.
    TempDir dir;
    std::optional<LoopDevice> loop;
    // A descriptor on the whole disk, not on a partition; the calls that delete or sync kernel
    // partitions are given this one.
    UniqueFd whole;

    // False (with the test skipped or failed) when it cannot be made.
    bool make()
    {
        const std::string img = dir.file("disk.img");
        EXPECT_TRUE(makeSparseImage(img, 48 * kMiB));
        // Partition 2 is given 0 for both start and end, which means the whole of the space left
        // after partition 1.
        runC("sgdisk -n 1:2048:+16M -n 2:0:0 -t 1:8300 -t 2:8300 " + shellQuote(img));
        auto attached = LoopDevice::attach(img);
        // No failure is recorded here, so a machine without loop devices leads to a plain skip in
        // the caller. A failure further down is recorded by EXPECT before false is returned.
        if (!attached)
            return false;
        loop.emplace(std::move(*attached));
        auto parts = loop->addPartitions();
        EXPECT_TRUE(parts) << parts.error().describe();
        auto fd = openFile(loop->path(), O_RDONLY | O_CLOEXEC);
        EXPECT_TRUE(fd);
        if (!parts || !fd)
            return false;
        whole = std::move(*fd);
        return true;
    }
    // Asks the kernel through sysfs and not the table on the disk. For loop7 and number 2 the path
    // is /sys/class/block/loop7/loop7p2; the "p" is there because the disk's name ends in a digit.
    bool present(int number) const
    {
        struct stat st
        {};
        const std::string name = loop->name() + "p" + std::to_string(number);
        return ::stat(("/sys/class/block/" + loop->name() + "/" + name).c_str(), &st) == 0;
    }
};

} // namespace

// A partition held open for a moment (udev's probe after a change) is still
// dropped: the busy answer is tried again until the holder lets go.
TEST(KernelPartitions, APartitionHeldOpenForAMomentIsStillDeleted)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    TwoPartitionDisk disk;
    if (!disk.make())
        GTEST_SKIP() << "no partitioned loop device can be made here";
    UniqueFd holder(::open(disk.loop->partitionPath(2).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder.valid()) << std::strerror(errno);
    int busyAnswers = 0;
    // The callback runs on a busy answer and closes the holder itself, so the next try can
    // succeed. This makes the short hold repeatable without a second process or a timed wait.
    Status deleted = deletePartitionDevice(disk.whole.get(), disk.loop->name(), 2, [&] {
        ++busyAnswers;
        holder.reset();
    });
    EXPECT_TRUE(deleted) << deleted.error().describe();
    // Proves that the first try did meet a busy partition. If the holder had not blocked it, the
    // deletion would have succeeded without trying again and the test would have shown nothing.
    EXPECT_GE(busyAnswers, 1) << "the held partition never answered busy";
    EXPECT_FALSE(disk.present(2));
    EXPECT_TRUE(disk.present(1)) << "only the partition asked for goes";

    // The table sync drops the rest the same way.
    Status synced = syncKernelPartitions(disk.whole.get(), disk.loop->name(), {});
    EXPECT_TRUE(synced) << synced.error().describe();
    // The sync was given an empty list, so partition 1, the last one the kernel still knew, has to
    // be gone too.
    EXPECT_FALSE(disk.present(1));
}

// A mounted partition stays busy: refused at once, never waited for.
TEST(KernelPartitions, AMountedPartitionIsRefusedAtOnce)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    // Has to come before the mount below, so that the mounted volume stays out of the mount
    // namespace of the rest of the system.
    Status privateMounts = usePrivateMountNamespace();
    ASSERT_TRUE(privateMounts) << privateMounts.error().describe();
    TwoPartitionDisk disk;
    if (!disk.make())
        GTEST_SKIP() << "no partitioned loop device can be made here";
    runC("mkfs.ext4 -q " + disk.loop->partitionPath(1));
    const std::string mnt = disk.dir.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(::mount(disk.loop->partitionPath(1).c_str(), mnt.c_str(), "ext4", 0, nullptr), 0)
        << std::strerror(errno);
    // Declared after the disk, so it is destroyed before it: the mount is detached before the loop
    // device and the folder go, also when an ASSERT ends the test early. MNT_DETACH lets this
    // succeed while something still uses the mount.
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    // The callback just counts and frees nothing. A count of zero shows that the mounted partition
    // was told apart from a briefly held one before any retry.
    int busyAnswers = 0;
    Status deleted
        = deletePartitionDevice(disk.whole.get(), disk.loop->name(), 1, [&] { ++busyAnswers; });
    // An ASSERT, because the next line reads the error, which a successful status would not have.
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().isPosix(EBUSY)) << deleted.error().describe();
    EXPECT_EQ(busyAnswers, 0) << "a mounted partition was waited for";
    EXPECT_TRUE(disk.present(1));
}

// --- Volume information ------------------------------------------------------

namespace {

// One volume to build and compare. The name doubles as the image's file name and picks out the
// many-extent case; the byte count is what the reported device size is compared with.
struct Fixture
{
    std::string name;
    hfsbuild::VolumeSpec spec;
    uint64_t imageBytes;
};

// A volume with a single file of 300 KiB in five pieces, few enough for the eight extents of its
// own fork record. The content comes from a fixed seed, so two builds with the same arguments hold
// the same file data.
hfsbuild::VolumeSpec specWith(uint64_t size, bool journaled, bool wrapper)
{
    hfsbuild::VolumeSpec spec;
    spec.name = "Info";
    spec.sizeBytes = size;
    spec.journaled = journaled;
    spec.wrapper = wrapper;
    hfsbuild::EntrySpec file;
    file.path = "/file";
    file.data.content = hfsbuild::Content::seeded(7, 300 * 1024);
    file.data.pieces = 5;
    spec.entries.push_back(file);
    return spec;
}

// All free space cut into two-block holes from block 2 on, so the B-tree
// files placed after the allocation file take many extents: the extents and
// attributes files four, the catalog (16 blocks) all eight of its header
// record.
hfsbuild::VolumeSpec manyExtentSpec()
{
    hfsbuild::VolumeSpec spec;
    spec.name = "Comb";
    spec.sizeBytes = 16 * kMiB; // 4096 blocks
    hfsbuild::EntrySpec comb;
    comb.path = "/comb";
    const uint32_t holes = 16;
    comb.data.content = hfsbuild::Content::seeded(9, uint64_t(holes) * 4096);
    // One-block pieces at 4, 7, 10 and so on up to 49 leave the holes 2-3, 5-6 up to 47-48. Those
    // 32 blocks are what the extents file, the attributes file and the catalog need together: 8 +
    // 8 + 16.
    for (uint32_t i = 0; i < holes; ++i)
        comb.data.extents.push_back({4 + 3 * i, 1});
    hfsbuild::EntrySpec filler;
    filler.path = "/filler";
    // 4 + 48 - 2 = 50, the block right after the comb's last piece at 49. The filler runs from
    // there through block 4094 and leaves block 4095, the last one, where HFS Plus keeps its
    // alternate volume header.
    const uint32_t first = 4 + 3 * holes - 2;
    filler.data.content = hfsbuild::Content::zeros(uint64_t(4095 - first) * 4096);
    filler.data.extents.push_back({first, 4095 - first});
    spec.entries = {comb, filler};
    return spec;
}

Value infoOf(const std::string &img)
{
    auto fd = openFile(img, O_RDONLY);
    EXPECT_TRUE(fd);
    return fd ? volumeInformation(fd->get(), true) : Value();
}

// Finds a special file by the name the builder gives it, such as "(catalog)". The result points
// into the manifest, which must outlive it. For an unknown name a failure is recorded and a static
// empty entry returned, so that the reference stays valid.
const hfsbuild::ManifestEntry &special(const hfsbuild::Manifest &m, const std::string &name)
{
    for (const auto &e : m.specialFiles)
        if (e.path == name)
            return e;
    ADD_FAILURE() << "no " << name << " in the manifest";
    static hfsbuild::ManifestEntry none;
    return none;
}

} // namespace

TEST(VolumeInformation, HfsPlusVolumesGiveTheBuildersValues)
{
    TempDir dir;
    // 11 GiB does not fit in 32 bits, hence the ull. Together with a journal this size gives a
    // volume with a metadata zone, which the free-block test further down also relies on.
    const uint64_t big = 11ull << 30;
    const std::vector<Fixture> fixtures = {
        {"plain", specWith(64 * kMiB, false, false), 64 * kMiB},
        {"journaled-zone", specWith(big, true, false), big},
        {"wrapped", specWith(64 * kMiB, false, true), 64 * kMiB},
        {"many-extent-catalog", manyExtentSpec(), 16 * kMiB},
    };
    for (const auto &f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::string img = dir.file(f.name + ".img");
        auto manifest = hfsbuild::buildVolume(f.spec, {img, 0, 0});
        ASSERT_TRUE(manifest) << manifest.error().describe();
        if (f.name == "many-extent-catalog") {
            // Guards the fixture itself: if the builder placed the catalog in fewer pieces, the
            // case would no longer fill the eight extents of the header record.
            ASSERT_EQ(special(*manifest, "(catalog)").data.extents.size(), 8u);
        }
        const Value info = infoOf(img);
        ASSERT_TRUE(info.isDictionary());
        EXPECT_EQ(info["signature"].toUInt64(), manifest->signature);
        EXPECT_EQ(info["blockSize"].toUInt64(), manifest->blockSize);
        EXPECT_EQ(info["totalBlocks"].toUInt64(), manifest->totalBlocks);
        EXPECT_EQ(info["freeBlocks"].toUInt64(), manifest->freeBlocks);
        // Bit 13 is the journaled flag of the HFS Plus volume attributes. Masking it out leaves
        // the other flags free to differ.
        EXPECT_EQ(info["attributes"].toUInt64() & (1u << 13), f.spec.journaled ? 1u << 13 : 0u);
        if (manifest->wrapped) {
            ASSERT_TRUE(info.contains("embedExtent_offset"));
            EXPECT_EQ(info["embedExtent_offset"].toUInt64(), manifest->volumeOffset);
        } else {
            EXPECT_FALSE(info.contains("embedExtent_offset"));
        }
        for (const auto &[key, file] : {std::pair{"catalogFile", "(catalog)"},
                                        std::pair{"extentsFile", "(extents)"},
                                        std::pair{"allocationFile", "(allocation)"}}) {
            SCOPED_TRACE(key);
            const auto &fork = special(*manifest, file).data;
            const std::string k = key;
            EXPECT_EQ(info[k + "_logicalSize"].toUInt64(), fork.logicalSize);
            EXPECT_EQ(info[k + "_totalBlocks"].toUInt64(), fork.totalBlocks);
            // Stops before extents[0] is read from an empty list.
            ASSERT_FALSE(fork.extents.empty());
            EXPECT_EQ(info[k + "_startBlock"].toUInt64(), fork.extents[0].start);
            // Up to eight extents the count is a plain number. The many-extent catalog has exactly
            // eight, which must not be reported as "more than eight".
            EXPECT_EQ(info[k + "_extentsCount"].toUInt64(), fork.extents.size());
        }
        // The builder works the zone out from the volume's size, block size and journal. Just its
        // presence is compared, not its length.
        const uint64_t zone = hfsbuild::metadataZoneBlocks(
            manifest->volumeBytes, manifest->blockSize, manifest->journaled);
        EXPECT_EQ(info["metadataZone_blockCount"].toUInt64() != 0, zone != 0);
        if (zone != 0) {
            EXPECT_EQ(info["metadataZone_startBlock"].toUInt64(), 1u);
            EXPECT_GT(info["metadataZone_usedBlocks"].toUInt64(), 0u);
        }
        EXPECT_GT(info["lastUsedBlock"].toUInt64(), 0u);
        EXPECT_LT(info["lastUsedBlock"].toUInt64(), manifest->totalBlocks);
        EXPECT_EQ(info["_deviceSize"].toUInt64(), f.imageBytes);
        ASSERT_TRUE(info["qm_sortedKeys"].isArray());
        // The number of listed keys is the same for the wrapped and the unwrapped volumes. A key
        // added to the list or taken from it has to be counted here as well.
        EXPECT_EQ(info["qm_sortedKeys"].asArray().size(), 22u + 20u + 4u);
        // Each listed key must have a value, except embedExtent_offset, which was seen above to be
        // absent from a volume without a wrapper.
        for (const Value &key : info["qm_sortedKeys"].asArray())
            if (key.toString() != "embedExtent_offset") {
                EXPECT_TRUE(info.contains(key.toString())) << key.toString();
            }

        const Value summary = hfsInfoSummary(info);
        EXPECT_EQ(summary["error"].toString("?"), "");
        // The summary counts in 512-byte sectors. The plain volume has 16384 blocks of 4096 bytes,
        // so 131072 sectors. The cast keeps the product for the 11 GiB volume from overflowing 32
        // bits.
        EXPECT_EQ(summary["totalBlocks"].toUInt64(),
                  uint64_t(manifest->blockSize) * manifest->totalBlocks / 512);
        EXPECT_EQ(summary["embedded_start"].toUInt64(), manifest->volumeOffset / 512);
        EXPECT_EQ(summary["embedded_total_blocks"].toUInt64(),
                  manifest->wrapped ? summary["totalBlocks"].toUInt64() : 0u);
    }
}

TEST(VolumeInformation, AFullExtentRecordShortOfTheSizeCountsAsEightPlus)
{
    TempDir dir;
    const std::string img = dir.file("eight.img");
    ASSERT_TRUE(hfsbuild::buildVolume(specWith(64 * kMiB, false, false), {img, 0, 0}));
    // The catalog's fork in the header: eight one-block extents, then a
    // logical size first equal to them and then larger (the rest would be in
    // the extents overflow file).
    auto fd = openFile(img, O_RDWR);
    ASSERT_TRUE(fd);
    // The volume header starts at byte 1024 and the catalog's fork record lies 272 bytes into it.
    // The record has 80 bytes: 16 for sizes and block count, then eight extents of 8 bytes.
    const uint64_t fork = 1024 + 272;
    uint8_t data[80] = {};
    // The fields are big-endian, so a small number goes into a field's last byte. For i = 3 the
    // start, 106, goes to byte 43 and the count to byte 47. Starts two apart keep the one-block
    // extents from touching.
    for (int i = 0; i < 8; ++i) {
        data[16 + 8 * i + 3] = uint8_t(100 + 2 * i); // start
        data[16 + 8 * i + 7] = 1;                    // count
    }
    // 8 * 4096 is 0x8000 and 9 * 4096 is 0x9000, so byte 6 becomes 0x80 or 0x90 and byte 7 can
    // stay zero. The record's own block count stays zero in both rounds, so the difference must
    // come from the logical size.
    for (const auto &[size, expected] : {std::pair{8 * 4096, "8"}, std::pair{9 * 4096, "8+"}}) {
        data[5] = uint8_t(size >> 16);
        data[6] = uint8_t(size >> 8);
        ASSERT_TRUE(pwriteFull(fd->get(), data, sizeof data, fork));
        const Value count = volumeInformation(fd->get(), false)["catalogFile_extentsCount"];
        // The count comes as a number or, for "8+", as a string; both are turned into text for one
        // comparison.
        EXPECT_EQ(count.isString() ? count.asString() : std::to_string(count.toUInt64()), expected);
    }
}

TEST(VolumeInformation, FreeBlocksBelowTheZonesUnusedBlocksGiveZeroNotAWrapAround)
{
    TempDir dir;
    const std::string img = dir.file("low.img");
    auto spec = specWith(11ull << 30, true, false);
    // Built once just to learn its free count, because the corruption is given as a difference:
    // with 1000 free blocks it would be "-999", which leaves 1.
    auto clean = hfsbuild::buildVolume(spec, {img, 0, 0});
    ASSERT_TRUE(clean);
    // The builder seeds a header free count of 1.
    spec.corruptions.push_back({"free-count", {"-" + std::to_string(clean->freeBlocks - 1)}});
    ASSERT_TRUE(hfsbuild::buildVolume(spec, {img, 0, 0}));
    const Value info = infoOf(img);
    ASSERT_EQ(info["freeBlocks"].toUInt64(), 1u);
    // Makes sure that the zone has more unused blocks than the one free block. Otherwise the
    // subtraction would not go below zero and the case would prove nothing.
    ASSERT_GT(info["metadataZone_blockCount"].toUInt64()
                  - info["metadataZone_usedBlocks"].toUInt64(),
              1u);
    const Value summary = hfsInfoSummary(info);
    EXPECT_EQ(summary["error"].toString("?"), "");
    EXPECT_EQ(summary["free_blocks"].toUInt64(), 0u);

    // With the zone's unused blocks below the free count they come off it.
    const Value plain = Value::dictionary({{"blockSize", 4096},
                                           {"totalBlocks", 1000},
                                           {"freeBlocks", 600},
                                           {"metadataZone_blockCount", 100},
                                           {"metadataZone_usedBlocks", 40},
                                           {"lastUsedBlock", 321}});
    // The zone has 100 - 40 = 60 unused blocks, so 540 of the 600 free blocks count, at 8 sectors
    // of 512 bytes for a 4096-byte block: 4320.
    const Value s = hfsInfoSummary(plain);
    EXPECT_EQ(s["free_blocks"].toUInt64(), (600u - 60u) * 8u);
    EXPECT_EQ(s["totalBlocks"].toUInt64(), 8000u);
    // Unlike the sizes, the last used block is passed on in blocks and not turned into sectors.
    EXPECT_EQ(s["lastused"].toUInt64(), 321u);
    EXPECT_EQ(hfsInfoSummary(Value(Value::Dictionary{}))["info"].toString(),
              "The volume format is not supported.");
}

TEST(VolumeInformation, PlainHfsGivesItsMasterDirectoryBlockSubset)
{
    KR_REQUIRE_PROGRAM("hformat");
    TempDir dir;
    const std::string img = dir.file("hfs.img");
    ASSERT_TRUE(makeSparseImage(img, 20 * kMiB));
    runC("hformat -l Old " + shellQuote(img) + " >/dev/null");
    const Value info = infoOf(img);
    // Collected into a set, the keys are compared exactly and without regard to order: a key too
    // many fails the test just as a missing one does.
    std::set<std::string> keys;
    for (const auto &[k, v] : info.asDictionary())
        keys.insert(k);
    EXPECT_EQ(keys,
              (std::set<std::string>{"signature",
                                     "createDate",
                                     "modifyDate",
                                     "attributes",
                                     "nextCatalogID",
                                     "blockSize",
                                     "totalBlocks",
                                     "freeBlocks",
                                     "writeCount",
                                     "fileCount",
                                     "folderCount",
                                     "qm_sortedKeys",
                                     "_deviceSize"}));
    // 0x4244 is "BD", the signature of a plain HFS volume.
    EXPECT_EQ(info["signature"].toUInt64(), 0x4244u);
    const uint64_t bs = info["blockSize"].toUInt64();
    EXPECT_EQ(bs % 512, 0u);
    EXPECT_LE(bs * info["totalBlocks"].toUInt64(), 20 * kMiB);
    EXPECT_GT(bs * info["totalBlocks"].toUInt64(), 19 * kMiB);
    EXPECT_LT(info["freeBlocks"].toUInt64(), info["totalBlocks"].toUInt64());
    // HFS keeps the catalog IDs below 16 for itself, so the next free one is at least 16 even on a
    // new volume.
    EXPECT_GE(info["nextCatalogID"].toUInt64(), 16u);
    const Value summary = hfsInfoSummary(info);
    EXPECT_EQ(summary["embedded_start"].toUInt64(), 0u);
    // A plain HFS volume has no metadata zone keys, so nothing comes off the free count before it
    // is turned into sectors.
    EXPECT_EQ(summary["free_blocks"].toUInt64(), bs * info["freeBlocks"].toUInt64() / 512);

    // Nothing HFS-like: an empty dictionary.
    ASSERT_TRUE(makeSparseImage(img, 4 * kMiB));
    EXPECT_TRUE(infoOf(img).asDictionary().empty());
}

// --- Processes using a path --------------------------------------------------

TEST(ProcessesUsingAPath, ASleepHoldingAFileInAMountedVolumeIsNamed)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("lsof");
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    // Mounts made here stay in this process's own mount namespace.
    Status privateMounts = usePrivateMountNamespace();
    ASSERT_TRUE(privateMounts) << privateMounts.error().describe();
    TempDir dir;
    const std::string img = dir.file("ext4.img");
    ASSERT_TRUE(makeSparseImage(img, 32 * kMiB));
    runC("mkfs.ext4 -q " + shellQuote(img));
    auto loop = LoopDevice::attach(img);
    KR_SKIP_IF_FAILED(loop);
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(::mount(loop->path().c_str(), mnt.c_str(), "ext4", 0, nullptr), 0);
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};

    const std::string held = mnt + "/held";
    ASSERT_TRUE(writeFileAtomic(held, std::string("x")));
    // A sleep of a name of its own, so other processes cannot answer for it.
    const std::string sleeper = dir.file("krsleep" + std::to_string(::getpid()));
    // The copy lies beside the mount and not in it, so the child is tied to the volume by the file
    // it opens and not by its program.
    runC("cp /usr/bin/sleep " + shellQuote(sleeper));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Opened without O_CLOEXEC, the file stays open across exec under its own number and as
        // standard input, yet the process must be named once. After the fork the child makes only
        // system calls and ends in _exit, so it cannot run this test's cleanup.
        const int fd = ::open(held.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        ::execl(sleeper.c_str(), "sleep", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // Until the child has exec'd and opened the file.
    std::vector<std::string> names;
    // Waits up to 100 times 50 milliseconds, about five seconds plus the time of the lookups, and
    // stops at the first answer.
    for (int i = 0; i < 100 && names.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        names = applicationsUsingPath(mnt);
    }
    // The child was given "sleep" as its argv[0], so the copy's full path in the answer must come
    // from the program that runs.
    EXPECT_EQ(names, std::vector<std::string>{sleeper});
    EXPECT_EQ(applicationsUsingPath(held), std::vector<std::string>{sleeper});
    EXPECT_TRUE(isProcessRunning(paths::baseName(sleeper)));

    ::kill(child, SIGKILL);
    // The wait also reaps the child, so no dead entry of it is left in the process table for the
    // checks below to find.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(applicationsUsingPath(mnt).empty());
    EXPECT_FALSE(isProcessRunning(paths::baseName(sleeper)));
    EXPECT_TRUE(applicationsUsingPath(dir.file("missing")).empty());
}
