/*
 * Exercises the HFS Plus library on images built from short recipes and, for the pure
 * computations, on volume records held in memory. A typical image test builds an image, opens it
 * through openImage, makes one call and then judges the bytes on disk with readers that do not
 * share the open record: the verifier, blkid, a fresh open or a plain read. Tests of changes
 * compare the files' contents before and after; tests of refusals compare the whole image. The
 * helpers record failures without stopping, so a test must assert that the volume exists before
 * using it.
 */
#include "platform/fileio.h"
#include "platform/hfsbuild/verifier.h"
#include "tools/hfs/hfsvolume.h"
#include "tools/hfs/tests/hfsfixture.h"

#include <algorithm>
#include <bit>

#include <fcntl.h>
#include <gtest/gtest.h>

using namespace kr::hfs;
using namespace kr::hfstest;
using kr::test::runCommand;
using kr::test::shellQuote;
using kr::test::TempDir;

namespace {

constexpr uint64_t GiB = 1073741824;

// Header fields as device offsets of a volume at offset 0.
constexpr size_t kAttributes = 1024 + vh::attributes;
constexpr size_t kLastMounted = 1024 + vh::lastMountedVersion;
constexpr size_t kTotalBlocks = 1024 + vh::totalBlocks;
constexpr size_t kFreeBlocks = 1024 + vh::freeBlocks;
constexpr size_t kWriteCount = 1024 + vh::writeCount;
// The Finder info is 32 bytes long and its last eight hold the volume identifier, hence the 24.
constexpr size_t kVolumeId = 1024 + vh::finderInfo + 24;
constexpr size_t kAllocFork = 1024 + vh::allocationFile;

// Recipe lines to put after a volume line that ends in a newline. They end in one too, so that
// corrupt lines can be appended. The tool has a resource fork as well, which gives the content
// comparisons both kinds of fork.
const char *kFiles = "file /readme.txt data=text:hello\n"
                     "file /big data=seed:3:300K pieces=4\n"
                     "folder /Applications\n"
                     "file /Applications/tool data=seed:4:40K rsrc=seed:5:9K\n";

// An open image together with its descriptor. Calls on the volume take no descriptor of their own,
// so fd has to stay open for as long as the volume is used.
struct OpenImage
{
    // Declared ahead of the volume because members are destroyed in reverse order: the volume goes
    // first, while its descriptor is still open.
    kr::UniqueFd fd;
    std::unique_ptr<hfs_volume> volume;
};

// Uses EXPECT because gtest's ASSERT macros need a void function. On failure the volume stays null
// and the caller has to assert on it. An open that should fail calls hfs_open_volume directly,
// since a nonzero result here already fails the test.
OpenImage openImage(const std::string &path, bool writable = false)
{
    OpenImage o;
    auto fd = kr::openFile(path, writable ? O_RDWR : O_RDONLY);
    EXPECT_TRUE(fd.ok()) << path;
    if (!fd)
        return o;
    // Moved into the result before the open, so that the number handed to the library belongs to
    // the descriptor the caller will hold.
    o.fd = std::move(*fd);
    EXPECT_EQ(hfs_open_volume(o.fd.get(), o.volume, nullptr), 0);
    return o;
}

// Builds under one fixed name, so a second call with the same directory replaces the first image
// and its manifest. The path is returned even when the build failed; the later open then reports
// it again.
std::string buildOrFail(TempDir &dir, const std::string &recipe, const std::string &extra = {})
{
    std::string image = dir.file("v.img");
    auto r = buildVolume(image, recipe, extra);
    EXPECT_TRUE(r.ok()) << r.describe("newfs_hfs") << r.out;
    return image;
}

// Folds the result and the text of the full check into one string, so that one comparison covers
// both: "OK", or the code, a space and the message, as in "30 " followed by the text.
std::string checkMessage(const std::string &image)
{
    OpenImage o = openImage(image);
    if (!o.volume)
        return "no volume";
    std::string message;
    int rc = hfs_check_volume(o.volume.get(), &message);
    return rc == 0 ? "OK" : std::to_string(rc) + " " + message;
}

// A volume record that exists only in memory, for the pure computations.
hfs_volume memoryVolume(uint32_t blockSize, uint64_t bytes, bool journaled)
{
    // The members and the header bytes get the same values, so a computation may read either. No
    // device stands behind the record; only calls that need no disk can take it.
    hfs_volume v;
    v.blockSize = blockSize;
    // A part of a block at the end is dropped. The largest volume used here, 500 GiB at 4096,
    // gives 131,072,000 blocks, which fits 32 bits.
    v.totalBlocks = uint32_t(bytes / blockSize);
    v.setField32(vh::blockSize, blockSize);
    v.setField32(vh::totalBlocks, v.totalBlocks);
    v.setField32(vh::attributes, kAttrUnmounted | (journaled ? kAttrJournaled : 0));
    return v;
}

} // namespace

// The zone size follows one formula for the tools and the defragmenter; the
// expected figures were worked out by hand from it.
TEST(MetadataZone, SizeFollowsTheFormula)
{
    struct Case
    {
        uint64_t bytes;
        uint32_t blockSize;
        uint64_t blocks;
    };
    // For 500 GiB the shares are about 15.6 MiB of bitmap, 24 of overflow, 48 of journal, 512 of
    // catalog, 1024 of hot files and 9 of quotas: 1633 MiB, so 13 units of 128 MiB. For 100.5 GiB
    // they come to 1529 MiB, 12 units; counting the half GiB in the catalog and hot file shares
    // would add 7.5 MiB and pass 1536 into a 13th.
    const Case cases[] = {
        {500 * GiB, 4096, 425984},
        // 100.5 GiB: the catalog share counts whole GiB only.
        {100 * GiB + GiB / 2, 4096, 393216},
        // Below 1 GiB every share is at its floor: one 8 * B^2 unit.
        {512 << 20, 4096, 32768},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hfs_metadata_zone_size(c.bytes, c.blockSize) / c.blockSize, c.blocks) << c.bytes;
    // A zero block size has to return before the formula divides by it.
    EXPECT_EQ(hfs_metadata_zone_size(GiB, 0), 0u);
}

// Block 0 holds the boot blocks and the volume header, so the zone begins at block 1 and its count
// is one less than the number of the first data block.
TEST(MetadataZone, RangeIsBlockOneToTheFirstDataBlock)
{
    hfs_block_range zone;
    hfs_volume big = memoryVolume(4096, 500 * GiB, true);
    hfs_metadata_zone(big, &zone);
    EXPECT_EQ(zone.start, 1u);
    EXPECT_EQ(zone.count, 425983u); // blocks 1 .. 425,983; the first data block is 425,984

    hfs_volume hundred = memoryVolume(4096, 100 * GiB, true);
    hfs_metadata_zone(hundred, &zone);
    EXPECT_EQ(zone.start, 1u);
    // The formula gives 393,216 blocks for 100 GiB, so the zone counts 393,215.
    EXPECT_EQ(zone.count, hfs_metadata_zone_size(100 * GiB, 4096) / 4096 - 1);

    // Journaled but under 10 GiB, so it has no zone. The variable still holds the former count, so
    // the 0 shows that an empty range is stored and the old one is not left in place.
    hfs_volume small = memoryVolume(4096, 9 * GiB, true);
    hfs_metadata_zone(small, &zone);
    EXPECT_EQ(zone.count, 0u);
    // Large enough but without a journal: the size alone does not give a volume a zone.
    hfs_volume plain = memoryVolume(4096, 500 * GiB, false);
    hfs_metadata_zone(plain, &zone);
    EXPECT_EQ(zone.count, 0u);
}

TEST(ForkExtents, ValidationTable)
{
    struct Case
    {
        const char *what;
        uint64_t logical;
        uint32_t total;
        std::vector<std::pair<uint32_t, uint32_t>> extents;
        int expected;
    };
    // Rows are judged against a volume of 1000 blocks. The refused ones break one rule apiece: 995
    // + 8 ends at 1003; block 14 lies inside 10 to 17; 28 + 4 reaches into the extent at 30; 2 + 3
    // blocks exceed a fork of 4. Extents may go backwards on the disk as long as they do not
    // overlap.
    const Case cases[] = {
        {"one extent", 8 * 4096, 8, {{10, 8}}, 0},
        {"two ascending", 12 * 4096, 12, {{10, 8}, {30, 4}}, 0},
        {"next below, ending before", 12 * 4096, 12, {{30, 8}, {10, 4}}, 0},
        {"empty fork", 0, 0, {}, 0},
        {"size disagrees with blocks", 9 * 4096, 8, {{10, 8}}, 30},
        {"starts at block 0", 8 * 4096, 8, {{0, 8}}, 30},
        {"start beyond the volume", 8 * 4096, 8, {{1000, 8}}, 30},
        {"runs past the volume", 8 * 4096, 8, {{995, 8}}, 30},
        {"next starts inside", 12 * 4096, 12, {{10, 8}, {14, 4}}, 30},
        {"next below overlaps", 12 * 4096, 12, {{30, 8}, {28, 4}}, 30},
        {"more blocks than the fork", 4 * 4096, 4, {{10, 2}, {20, 3}}, 30},
        {"zero count", 0, 0, {{10, 0}}, 30},
    };
    hfs_volume v = memoryVolume(4096, 1000 * 4096, false);
    for (const Case &c : cases) {
        // Zeroed for each row, so the slots a row does not fill read as empty extents, and nothing
        // is left over from the row before.
        uint8_t fork[kForkDataSize] = {};
        putBe64(fork + fork::logicalSize, c.logical);
        putBe32(fork + fork::totalBlocks, c.total);
        for (size_t i = 0; i < c.extents.size(); ++i) {
            // An extent takes eight bytes, the start block and then the count, both big-endian;
            // slot 1 therefore begins eight bytes after slot 0.
            putBe32(fork + fork::extents + 8 * i, c.extents[i].first);
            putBe32(fork + fork::extents + 8 * i + 4, c.extents[i].second);
        }
        EXPECT_EQ(hfs_fork_extents_valid(v, fork), c.expected) << c.what;
    }
}

TEST(Bitmap, SetRangeAndLargestFreeRun)
{
    std::vector<uint8_t> bits(8, 0);
    hfs_bitmap_set_range(bits, 3, 18, true); // blocks 3 .. 20
    // Block 0 is the top bit of byte 0. Blocks 3 to 7 are the low five bits, 0x1F, and blocks 16
    // to 20 the high five bits of byte 2, 0xF8.
    EXPECT_EQ(bits[0], 0x1F);
    EXPECT_EQ(bits[1], 0xFF);
    EXPECT_EQ(bits[2], 0xF8);
    EXPECT_EQ(bits[3], 0x00);
    // Clears exactly one whole byte; the part-filled bytes on both sides must keep their bits.
    hfs_bitmap_set_range(bits, 8, 8, false);
    EXPECT_EQ(bits[1], 0x00);
    EXPECT_EQ(bits[0], 0x1F);
    EXPECT_EQ(bits[2], 0xF8);
    // A range past the end is cut at the end.
    hfs_bitmap_set_range(bits, 60, 100, true);
    // Eight bytes map 64 blocks, so of the 100 asked for from block 60 only 60 to 63 are set, the
    // low four bits.
    EXPECT_EQ(bits[7], 0x0F);

    // Free runs now: 0-2 (3), 8-15 (8), 21-59 (39).
    auto run = hfs_largest_free_run(bits, {0, 64});
    EXPECT_EQ(run.start, 21u);
    EXPECT_EQ(run.count, 39u);
    // Blocks 0 to 19 only: the run at 21 is out of sight, and 8 to 15 beats 0 to 2.
    run = hfs_largest_free_run(bits, {0, 20});
    EXPECT_EQ(run.start, 8u);
    EXPECT_EQ(run.count, 8u);
    // The first of equal runs wins.
    std::vector<uint8_t> even = {0x0F, 0x0F};
    // 0x0F leaves the first four blocks of a byte free, so blocks 0 to 3 and 8 to 11 tie at four.
    run = hfs_largest_free_run(even, {0, 16});
    EXPECT_EQ(run.start, 0u);
    EXPECT_EQ(run.count, 4u);
    // With no free block the count is 0. The start then has no meaning and is not compared.
    run = hfs_largest_free_run(std::vector<uint8_t>{0xFF}, {0, 8});
    EXPECT_EQ(run.count, 0u);
}

// Opens a bare volume and one embedded in an HFS wrapper. The embedded one must be found at the
// offset the manifest gives, and can be read and checked there.
TEST(OpenVolume, PlainWrappedAndHfs)
{
    TempDir dir;
    std::string plain = buildOrFail(dir, std::string("volume size=16M name=Plain\n") + kFiles);
    OpenImage p = openImage(plain);
    ASSERT_TRUE(p.volume);
    EXPECT_EQ(p.volume->volumeStart, 0u);
    EXPECT_EQ(p.volume->blockSize, 4096u);
    EXPECT_EQ(p.volume->deviceSize, 16u << 20);

    std::string wrapped = dir.file("w.img");
    ASSERT_TRUE(
        buildVolume(wrapped, std::string("volume size=32M name=Wrapped wrapper\n") + kFiles).ok());
    ManifestVolume m = readManifest(wrapped);
    // Makes sure the recipe did produce a wrapper; with an offset of 0 the comparisons below would
    // prove nothing.
    ASSERT_NE(m.offset, 0u);
    OpenImage w = openImage(wrapped);
    ASSERT_TRUE(w.volume);
    EXPECT_EQ(hfs_volume_start(*w.volume), m.offset);
    uint8_t mdbCopy[kWrapperBlockSize];
    std::unique_ptr<hfs_volume> again;
    // With a buffer as third argument the open also hands back the wrapper's master directory
    // block, which carries the HFS signature and not that of the volume inside.
    EXPECT_EQ(hfs_open_volume(w.fd.get(), again, mdbCopy), 0);
    EXPECT_EQ(be16At(mdbCopy), kSignatureHfs);
    std::string message;
    EXPECT_EQ(hfs_check_volume(w.volume.get(), &message), 0) << message;
    // The writers address the device from its start, so they refuse it.
    const std::string before = fileDigest(wrapped);
    // Both calls answer 45 ahead of any write, which the digest of the whole image confirms.
    EXPECT_EQ(hfs_new_volume_id(*w.volume), 45);
    EXPECT_EQ(hfs_update_header(*w.volume), 45);
    EXPECT_EQ(fileDigest(wrapped), before);
}

// A plain HFS disk has no HFS Plus volume to return. Whether that counts as an error depends on
// the caller: 22 without a buffer for the master directory block, 0 with one.
TEST(OpenVolume, PlainHfsGivesNoVolume)
{
    KR_REQUIRE_PROGRAM("hformat");
    TempDir dir;
    std::string image = dir.file("hfs.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 8 << 20));
    // HOME points into the temporary directory, so whatever the program keeps there stays out of
    // the real home directory.
    auto r = runCommand("HOME=" + shellQuote(dir.path()) + " hformat -l Old " + shellQuote(image));
    ASSERT_TRUE(r.ok()) << r.describe("hformat");
    auto fd = kr::openFile(image, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    std::unique_ptr<hfs_volume> v;
    EXPECT_EQ(hfs_open_volume(fd->get(), v, nullptr), 22);
    EXPECT_FALSE(v);
    uint8_t mdbCopy[kWrapperBlockSize];
    // A result of 0 does not promise a volume here. Callers that pass a buffer have to test the
    // pointer as well.
    EXPECT_EQ(hfs_open_volume(fd->get(), v, mdbCopy), 0);
    EXPECT_FALSE(v);
    EXPECT_EQ(be16At(mdbCopy), kSignatureHfs);
}

// One device is all zeros and so has no signature; the other, 1000 bytes long, ends before byte
// 1024, where the volume header would begin.
TEST(OpenVolume, EmptyAndShortDevices)
{
    TempDir dir;
    std::string image = dir.file("zero.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 1 << 20));
    auto fd = kr::openFile(image, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    std::unique_ptr<hfs_volume> v;
    EXPECT_EQ(hfs_open_volume(fd->get(), v, nullptr), 22);
    std::string tiny = dir.file("tiny.img");
    ASSERT_TRUE(kr::test::makeSparseImage(tiny, 1000));
    auto fd2 = kr::openFile(tiny, O_RDONLY);
    ASSERT_TRUE(fd2.ok());
    // Asks only for some error, since the code for a device this short is not part of what the
    // test fixes.
    EXPECT_NE(hfs_open_volume(fd2->get(), v, nullptr), 0);
    EXPECT_FALSE(v);
}

// A volume in use or under repair may differ from the other rules in many ways, so the check must
// name the unfinished state first and not a consequence of it.
TEST(CheckVolume, InconsistentIsReportedBeforeAnythingElse)
{
    TempDir dir;
    // Also without its alternate header: the dirty state is named first.
    std::string image
        = buildOrFail(dir,
                      std::string("volume size=16M\n") + kFiles
                          + "corrupt inconsistent-bit\ncorrupt alternate-header-missing\n");
    EXPECT_EQ(checkMessage(image), std::string("30 ") + message::NotShutDown);
    // Takes the place of the first image under the same name, which has been checked by now.
    std::string fsck = buildOrFail(dir, std::string("volume size=16M\n") + kFiles);
    // Marks the primary header alone. The mark in its last-mounted field is enough for the same
    // answer, although the volume was built without any corruption.
    ASSERT_TRUE(writeBytes(fsck, kLastMounted, "FSK!"));
    EXPECT_EQ(checkMessage(fsck), std::string("30 ") + message::NotShutDown);
}

// The allocation file holds one bit per block, so its length limits how many blocks a header may
// claim.
TEST(CheckVolume, AllocationFileMustCoverTheVolume)
{
    TempDir dir;
    std::string image = buildOrFail(dir, "volume size=16M block-size=512\n");
    // Claim more blocks than the allocation file has bits for (and keep the
    // alternate header in step so only this rule can fail).
    const std::string header = readBytes(image, 1024, 512);
    // Its length in bytes at 512 bytes a block. A file of 4096 bytes, for example, maps 32,768
    // blocks; the header will then claim 33,768.
    const uint32_t allocBytes = be32(header, vh::allocationFile + fork::totalBlocks) * 512;
    std::string patched = header;
    // Four bytes replace four, so the header keeps its 512 bytes and the fields after this one
    // stay in place.
    patched.replace(vh::totalBlocks, 4, be32Bytes(allocBytes * 8 + 1000));
    patched.replace(vh::freeBlocks, 4, be32Bytes(0));
    ASSERT_TRUE(writeBytes(image, 1024, patched));
    // The image grows to the claimed size, so the blocks exist and the alternate header fits 1024
    // bytes before the new end.
    ASSERT_EQ(::truncate(image.c_str(), off_t(uint64_t(allocBytes * 8 + 1000) * 512)), 0);
    ASSERT_TRUE(writeBytes(image, uint64_t(allocBytes * 8 + 1000) * 512 - 1024, patched));
    EXPECT_EQ(checkMessage(image), std::string("30 ") + message::AllocationSize);
}

// A fork record has room for eight extents. When they hold fewer blocks than the fork's total, the
// reader has to refuse with 27 and not return a bitmap with its end missing.
TEST(ReadAllocation, AnAllocationFileContinuedInTheOverflowFileIsNotRead)
{
    TempDir dir;
    std::string image = buildOrFail(dir, std::string("volume size=16M\n") + kFiles);
    OpenImage o = openImage(image);
    ASSERT_TRUE(o.volume);
    // One block more than the eight extents hold: the rest would be in the
    // extents overflow file.
    uint8_t *fork = o.volume->forkData(vh::allocationFile);
    putBe32(fork + fork::totalBlocks, be32At(fork + fork::totalBlocks) + 1);
    // The size grows by one block along with the total, so the two still agree and the extents are
    // the only thing that falls short.
    putBe64(fork + fork::logicalSize, be64At(fork + fork::logicalSize) + o.volume->blockSize);
    auto bitmap = hfs_alloc_bitmap(*o.volume);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(hfs_read_allocation(*o.volume, *bitmap), 27);
}

// Compares the library's UUID text with what blkid derives from the same image, and bounds the
// last used block from both sides.
TEST(VolumeInfo, UuidMatchesBlkidAndLastUsedBlock)
{
    KR_REQUIRE_PROGRAM("blkid");
    TempDir dir;
    std::string image = buildOrFail(
        dir, std::string("volume size=16M uuid=0123456789abcdef name=Info\n") + kFiles);
    OpenImage o = openImage(image);
    ASSERT_TRUE(o.volume);
    hfs_volume_information info;
    ASSERT_EQ(hfs_volume_info(*o.volume, &info), 0);
    auto r = runCommand("blkid -p -o value -s UUID " + shellQuote(image));
    ASSERT_TRUE(r.ok()) << r.describe("blkid");
    // Only the first line, without its newline. The comparison below ignores case, as the two
    // programs may write hex digits differently.
    std::string theirs = r.out.substr(0, r.out.find('\n'));
    std::string ours = hfs_uuid_text(info.uuid);
    EXPECT_EQ(ours.size(), 36u);
    EXPECT_TRUE(strcasecmp(ours.c_str(), theirs.c_str()) == 0) << ours << " vs " << theirs;
    // Position 14 opens the third group: eight digits, a hyphen, four digits and another hyphen
    // come before it.
    EXPECT_EQ(ours[14], '3'); // version 3
    EXPECT_EQ(info.zoneCount, 0u);
    // The last used block below the reserved tail: the highest block of any
    // fork in the manifest.
    ManifestVolume m = readManifest(image);
    uint32_t highest = 0;
    for (const auto &f : m.forks)
        for (auto [s, c] : f.extents)
            highest = std::max(highest, s + c - 1);
    // Not an equality: the manifest's list holds the forks of files only, and the volume's own
    // structures may lie higher.
    EXPECT_GE(info.lastUsedBlock, highest);
    // The last block holds the alternate header and is in use on any volume. Counting it would
    // make every volume look full to its end, so the answer has to stay below it.
    EXPECT_LT(info.lastUsedBlock, o.volume->totalBlocks - 1);
}

// Reads the name from the catalog of a sound volume, then expects the full check to refuse a
// catalog whose header has been altered.
TEST(Catalog, NameAndHeaderCheck)
{
    TempDir dir;
    std::string image
        = buildOrFail(dir, std::string("volume size=16M name=\"Caf\xC3\xA9 Disk\"\n") + kFiles);
    OpenImage o = openImage(image);
    ASSERT_TRUE(o.volume);
    std::unique_ptr<hfs_catalog> catalog;
    ASSERT_EQ(hfs_open_catalog(*o.volume, catalog), 0);
    EXPECT_EQ(hfs_check_catalog_header(*catalog, nullptr), 0);
    auto name = hfs_volume_name(*catalog);
    ASSERT_TRUE(name);
    // Names are stored decomposed: "e" and a combining acute accent.
    EXPECT_EQ(*name, "Cafe\xCC\x81 Disk");

    // The volume itself still opens; what is altered is the last-leaf field in the catalog's
    // header node, which the full check reaches and answers with 30.
    std::string bad = dir.file("bad.img");
    ASSERT_TRUE(buildVolume(bad,
                            std::string("volume size=16M\n") + kFiles
                                + "corrupt btree-header catalog last-leaf 9999\n")
                    .ok());
    EXPECT_EQ(checkMessage(bad), std::string("30 ") + message::CatalogStructure);
}

// The volume's name comes from the medium: whatever units its key holds,
// the name is valid UTF-8 without control characters.
TEST(Catalog, HostileNameUnitsGiveCleanText)
{
    struct Case
    {
        std::vector<uint16_t> units;
        std::string expected;
    } cases[] = {
        {{'A', 'b'}, "Ab"},
        {{'a', 0x0000, 'b', 0x001F, 0x007F, 0x0085, 'c'}, "abc"},
        {{0xD83D, 0xDE00}, "\U0001F600"},         // a pair
        {{0xD800, 'x', 0xDC00}, "\ufffdx\ufffd"}, // lone halves
        {{0xFFFE, 0xFFFF, 0xFFFD}, "\ufffd\ufffd\ufffd"},
        {{'<', '&', 0x00E9}, "<&\u00e9"},
        {{0x0001, 0x0002}, ""},
    };
    // Controls disappear, 0x7F and 0x85 among them. Lone surrogate halves and the units 0xFFFE and
    // 0xFFFF become U+FFFD, a proper pair becomes one character, and < and & pass as they are.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // One leaf node with one record: the key (parent 1, the name).
        std::vector<uint8_t> node(512, 0);
        // The record count is a big-endian 16-bit field, so a count of 1 goes into its second
        // byte.
        node[node::numRecords + 1] = 1;
        // The key length counts four bytes of parent id, two of name length and two for each unit,
        // but not its own two bytes: "Ab" gives 10.
        const size_t keyLength = 6 + 2 * c.units.size();
        size_t at = kNodeDescriptorSize;
        node[at] = uint8_t(keyLength >> 8);
        node[at + 1] = uint8_t(keyLength);
        // The parent id fills bytes 2 to 5 of the key and the name length bytes 6 and 7, both
        // big-endian, so these small values need the last byte alone. The units start at byte 8.
        node[at + 5] = uint8_t(kRootParentId);
        node[at + 7] = uint8_t(c.units.size());
        for (size_t i = 0; i < c.units.size(); ++i) {
            node[at + 8 + 2 * i] = uint8_t(c.units[i] >> 8);
            node[at + 9 + 2 * i] = uint8_t(c.units[i]);
        }
        node[510] = 0;
        // Record offsets are stored backwards from the end of a node. The last two bytes give
        // record 0, which begins right after the node descriptor.
        node[511] = uint8_t(kNodeDescriptorSize);
        // The fallback keeps a missing name apart from an empty one: a name made of controls only
        // must come back as "" and not as no name.
        EXPECT_EQ(hfs_node_root_name(node).value_or("<none>"), c.expected);
    }
}

// The journal header's endian field gives the byte order of all its fields;
// only an empty journal (start equal to end) is clean, in either order.
TEST(CheckClean, JournalHeaderInEitherByteOrder)
{
    struct Case
    {
        const char *name;
        std::string recipe;
        bool magicInTheOtherOrder;
        int expected;
    } cases[] = {
        {"big, empty", "volume size=16M journal\n", false, 0},
        {"little, empty", "volume size=16M journal-order=little\n", false, 0},
        {"big, transactions", "volume size=16M journal\ncorrupt journal-dirty\n", false, 30},
        {"little, transactions",
         "volume size=16M journal-order=little\ncorrupt journal-dirty\n",
         false,
         30},
        {"little, magic not in the marked order",
         "volume size=16M journal-order=little\n",
         true,
         30},
        {"big, magic not in the marked order", "volume size=16M journal\n", true, 30},
    };
    // Covers both byte orders with an empty journal, with pending transactions and with a magic
    // that contradicts the marked order.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = buildOrFail(dir, c.recipe + kFiles);
        // The header: the info block names its offset (big-endian, always).
        const std::string h = readBytes(image, 1024, 512);
        const uint32_t infoBlock
            = be32At(reinterpret_cast<const uint8_t *>(h.data()) + vh::journalInfoBlock);
        // The factor 4096 is the block size the builder uses when a recipe sets none, as here. The
        // recipes must not set another.
        const std::string info = readBytes(image, uint64_t(infoBlock) * 4096, 512);
        // The journal's offset counts from the start of the volume. The volume begins at byte 0 of
        // the image, so the number serves as a file offset too.
        const uint64_t at = be64At(reinterpret_cast<const uint8_t *>(info.data()) + jib::offset);
        std::string magic = readBytes(image, at, 4);
        const bool little = c.recipe.find("little") != std::string::npos;
        // The magic read as raw bytes shows the order in which the builder wrote the header, so a
        // journal in the wrong order cannot pass for the one the case names.
        EXPECT_EQ(magic, little ? "xLNJ" : "JNLx");
        if (c.magicInTheOtherOrder) {
            // Turns round the four magic bytes and leaves the endian field alone, so the two
            // disagree. Such a header cannot be read in either order and counts as not empty.
            std::reverse(magic.begin(), magic.end());
            ASSERT_TRUE(writeBytes(image, at, magic));
        }
        // Opened after the edit, so that the library meets the altered header.
        OpenImage o = openImage(image);
        ASSERT_TRUE(o.volume);
        std::string message;
        EXPECT_EQ(hfs_check_clean(*o.volume, &message), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(message, message::JournalNotEmpty);
        }
    }
}

// A journal left for the first mount to set up ("needs init", its header
// all zeros, as a formatter leaves it) holds nothing to replay: the volume
// is clean and may be changed offline.
TEST(CheckClean, AJournalThatNeedsInitIsEmpty)
{
    TempDir dir;
    const std::string image
        = buildOrFail(dir, std::string("volume size=16M journal-needs-init\n") + kFiles);
    const std::string h = readBytes(image, 1024, 512);
    const uint32_t infoBlock
        = be32At(reinterpret_cast<const uint8_t *>(h.data()) + vh::journalInfoBlock);
    const std::string info = readBytes(image, uint64_t(infoBlock) * 4096, 512);
    // The flags are 1, the journal lies in this volume, plus 4, it needs init.
    EXPECT_EQ(be32At(reinterpret_cast<const uint8_t *>(info.data()) + jib::flags), 5u);
    const uint64_t at = be64At(reinterpret_cast<const uint8_t *>(info.data()) + jib::offset);
    // Confirms that the header is zeros: it holds no magic, so the flag has to be looked at before
    // the header is.
    EXPECT_EQ(readBytes(image, at, 512), std::string(512, '\0'));
    OpenImage o = openImage(image, true);
    ASSERT_TRUE(o.volume);
    std::string message;
    EXPECT_EQ(hfs_check_clean(*o.volume, &message), 0) << message;
    // The resize refuses a volume whose journal must be replayed, so its success shows that it
    // accepts this state too.
    EXPECT_EQ(hfs_resize(*o.volume, 12 << 20), 0);
}

// The header update may touch two places of 512 bytes and nothing else. A volume shorter than its
// device shows whether the second place is reckoned from the volume's end or from the device's.
TEST(HeaderWriter, WritesOnlyTheHeadersAtTheVolumeEnds)
{
    TempDir dir;
    std::string image = dir.file("v.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 24 << 20));
    // The volume is smaller than its device; the boot blocks hold a pattern.
    ASSERT_TRUE(buildVolume(image, std::string("volume size=16M\n") + kFiles, "--size 16M").ok());
    ASSERT_TRUE(writeBytes(image, 0, std::string(1024, 'B')));
    // Fills the end of the device, where an alternate header would land if its place were taken
    // from the device size.
    ASSERT_TRUE(writeBytes(image, (24 << 20) - 4096, std::string(4096, 'E')));
    const std::string before = wholeFile(image);

    OpenImage o = openImage(image, true);
    ASSERT_TRUE(o.volume);
    // Read before the update, which raises the count by one and may change the open record as
    // well.
    const uint32_t writeCount = o.volume->field32(vh::writeCount);
    ASSERT_EQ(hfs_update_header(*o.volume), 0);
    const std::string after = wholeFile(image);
    EXPECT_EQ(after.substr(0, 1024), std::string(1024, 'B'));
    EXPECT_EQ(after.substr((24 << 20) - 4096), std::string(4096, 'E'));
    const std::string primary = after.substr(1024, 512);
    // The alternate header lies 1024 bytes before the volume's end at 16 MiB, not before the
    // device's at 24 MiB.
    const std::string alternate = after.substr((16 << 20) - 1024, 512);
    EXPECT_EQ(primary, alternate);
    EXPECT_EQ(primary.substr(vh::lastMountedVersion, 4), "Krvn");
    EXPECT_EQ(be32(primary, vh::writeCount), writeCount + 1);
    // Nothing else changed.
    size_t differing = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        bool inHeader
            = (i >= 1024 && i < 1536) || (i >= (16u << 20) - 1024 && i < (16u << 20) - 512);
        // The size test comes first: if the image had grown, before[i] would be read past its end,
        // and added bytes have to count as changes.
        if (!inHeader && (i >= before.size() || after[i] != before[i]))
            ++differing;
    }
    EXPECT_EQ(differing, 0u);
    // The image is longer than the volume, so the verifier is told the size and looks for the
    // alternate header in the right place.
    EXPECT_EQ(verifyVolume(image, "--size 16M").status, 0) << verifyVolume(image, "--size 16M").out;
}

// A new identifier has to reach the primary header, the alternate header and the open record, or
// the next reader sees two different volumes.
TEST(NewVolumeId, ChangesTheIdentifierInBothHeaders)
{
    KR_REQUIRE_PROGRAM("blkid");
    TempDir dir;
    std::string image
        = buildOrFail(dir, std::string("volume size=16M uuid=0123456789abcdef\n") + kFiles);
    const std::string oldId = readBytes(image, kVolumeId, 8);
    OpenImage o = openImage(image, true);
    ASSERT_TRUE(o.volume);
    ASSERT_EQ(hfs_new_volume_id(*o.volume), 0);
    const std::string newId = readBytes(image, kVolumeId, 8);
    EXPECT_NE(newId, oldId);
    // Neither 32-bit half may be zero, which is stricter than asking for a nonzero identifier.
    EXPECT_NE(be32(newId, 0), 0u);
    EXPECT_NE(be32(newId, 4), 0u);
    EXPECT_EQ(readBytes(image, (16 << 20) - 1024 + vh::finderInfo + 24, 8), newId);
    hfs_volume_information info;
    // Asks the record that was open during the change, without opening the image again, so it also
    // shows that the copy in memory follows the disk.
    ASSERT_EQ(hfs_volume_info(*o.volume, &info), 0);
    auto r = runCommand("blkid -p -o value -s UUID " + shellQuote(image));
    // A UUID text has 36 characters; the cut drops the newline blkid prints.
    EXPECT_TRUE(strcasecmp(hfs_uuid_text(info.uuid).c_str(), r.out.substr(0, 36).c_str()) == 0);
    EXPECT_EQ(verifyVolume(image).status, 0) << verifyVolume(image).out;
}

// The marker is a 64-bit value kept in the volume's reserved tail. The check answers 0 when the
// same value is there and 2 when it is absent or different.
TEST(Marker, RoundTripAndSmallBlocks)
{
    TempDir dir;
    std::string image = buildOrFail(dir, std::string("volume size=16M\n") + kFiles);
    OpenImage o = openImage(image, true);
    ASSERT_TRUE(o.volume);
    EXPECT_EQ(hfs_check_marker(*o.volume, 0x1122334455667788ull), 2);
    ASSERT_EQ(hfs_set_marker(*o.volume, 0x1122334455667788ull), 0);
    EXPECT_EQ(hfs_check_marker(*o.volume, 0x1122334455667788ull), 0);
    // Differs from the stored value in the lowest bit, so the whole value has to be compared.
    EXPECT_EQ(hfs_check_marker(*o.volume, 0x1122334455667789ull), 2);
    // Stored big-endian 16 bytes before the volume's end. The alternate header occupies the bytes
    // from 1024 to 512 before the end, so the marker leaves it alone.
    EXPECT_EQ(readBytes(image, (16 << 20) - 16, 8),
              std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8));
    EXPECT_EQ(verifyVolume(image).status, 0);

    std::string small = dir.file("small.img");
    ASSERT_TRUE(buildVolume(small, "volume size=8M block-size=512\n").ok());
    OpenImage s = openImage(small, true);
    ASSERT_TRUE(s.volume);
    // With 512-byte blocks both calls answer 45, so a caller can tell a volume that takes no
    // marker from one that merely has none, which is 2.
    EXPECT_EQ(hfs_check_marker(*s.volume, 1), 45);
    EXPECT_EQ(hfs_set_marker(*s.volume, 1), 45);
}

namespace {

// One resize: the image is made with imageBytes, which has to equal the size in the volume line,
// and the volume is then resized to newBytes.
struct ResizeCase
{
    const char *name;
    const char *volume;
    uint64_t imageBytes;
    uint64_t newBytes;
};

// gtest finds this through the argument's namespace and prints the case by name; without it, it
// would dump the raw bytes of the struct.
void PrintTo(const ResizeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Resize : public ::testing::TestWithParam<ResizeCase>
{};

} // namespace

// Shrinking and growing change only the header and the allocation file: the
// verifier passes, the check passes and every file's bytes stay.
TEST_P(Resize, KeepsTheVolumeConsistentAndTheFilesIntact)
{
    const ResizeCase &c = GetParam();
    TempDir dir;
    std::string image = dir.file("v.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, c.imageBytes));
    auto built = buildVolume(image, std::string(c.volume) + "\n" + kFiles);
    ASSERT_TRUE(built.ok()) << built.out << built.err;
    ManifestVolume m = readManifest(image);
    // Taken with the extents of the manifest from before the resize. The same extents are read
    // again afterwards, so equal contents also show that no file block moved.
    auto files = forkContents(image, m);
    // To grow, the device has to be longer before the volume is opened, because a size beyond the
    // device is refused.
    if (c.newBytes > c.imageBytes) {
        ASSERT_EQ(::truncate(image.c_str(), off_t(c.newBytes)), 0);
    }

    OpenImage o = openImage(image, true);
    ASSERT_TRUE(o.volume);
    std::string message;
    ASSERT_EQ(hfs_check_volume(o.volume.get(), &message), 0) << message;
    const uint32_t freeBefore = o.volume->field32(vh::freeBlocks);
    const uint32_t totalBefore = o.volume->totalBlocks;
    ASSERT_EQ(hfs_resize(*o.volume, c.newBytes), 0);
    const uint32_t B = o.volume->blockSize;
    // The new size counts whole blocks. (12 << 20) + 512 at 512 bytes a block is 24,577 blocks
    // with nothing left over.
    EXPECT_EQ(uint64_t(o.volume->totalBlocks) * B, c.newBytes / B * B);
    // To shrink, the image is cut only after the volume has given up the space. The verifier then
    // finds the alternate header at the end of the file.
    if (c.newBytes < c.imageBytes) {
        ASSERT_EQ(::truncate(image.c_str(), off_t(c.newBytes)), 0);
    }

    auto v = verifyVolume(image);
    EXPECT_EQ(v.status, 0) << v.out;
    // A fresh open reads the headers from the disk; the record used for the resize could hide a
    // write that did not happen.
    OpenImage again = openImage(image);
    ASSERT_TRUE(again.volume);
    EXPECT_EQ(hfs_check_volume(again.volume.get(), &message), 0) << message;
    EXPECT_EQ(forkContents(image, m), files);
    // The free count moved by exactly the blocks added or removed, less any
    // growth of the allocation file.
    const int64_t delta = int64_t(again.volume->totalBlocks) - int64_t(totalBefore);
    const uint32_t freeAfter = again.volume->field32(vh::freeBlocks);
    // Signed arithmetic, as the difference may be negative. Shrinking from 32 to 20 MiB at 4 KiB
    // takes exactly 3072 blocks off the free count. Growing may use some new blocks for the
    // bitmap: 98,304 blocks need 12,288 bytes, 24 blocks of 512, where 16,384 blocks needed 4.
    if (delta < 0)
        EXPECT_EQ(int64_t(freeAfter), int64_t(freeBefore) + delta);
    else
        EXPECT_LE(int64_t(freeAfter), int64_t(freeBefore) + delta);
}

// The case names become part of the test names, where gtest allows letters, digits and underscores
// only.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    Resize,
    ::testing::Values(
        ResizeCase{"Shrink4K", "volume size=32M", 32 << 20, 20 << 20},
        ResizeCase{"Grow4K", "volume size=16M", 16 << 20, 40 << 20},
        ResizeCase{"Shrink512", "volume size=16M block-size=512", 16 << 20, (12 << 20) + 512},
        ResizeCase{"Grow512", "volume size=8M block-size=512", 8 << 20, 48 << 20},
        ResizeCase{"GrowJournaled", "volume size=16M journal", 16 << 20, 24 << 20}),
    [](const auto &info) { return std::string(info.param.name); });

// A device 2 KiB longer than the volume's last 4 KiB block: the alternate
// header lies at the device's end, where the verifier reads it, as well as
// at the end of the last block. Every header rewrite keeps both equal to the
// primary, and a resize puts them at the new end.
TEST(AlternateHeader, FollowsAnUnevenDeviceEnd)
{
    constexpr uint64_t kOdd = 2048; // past the last block
    struct Case
    {
        const char *name;
        uint64_t imageBytes; // before the change
        uint64_t newBytes;   // the device after it
        std::function<int(hfs_volume &)> change;
    };
    const Case cases[] = {
        {"new-id", (32 << 20) + kOdd, (32 << 20) + kOdd, hfs_new_volume_id},
        {"update", (32 << 20) + kOdd, (32 << 20) + kOdd, hfs_update_header},
        {"shrink",
         (32 << 20) + kOdd,
         (20 << 20) + kOdd,
         [](hfs_volume &v) { return hfs_resize(v, (20 << 20) + kOdd); }},
        {"grow",
         (32 << 20) + kOdd,
         (40 << 20) + kOdd,
         [](hfs_volume &v) { return hfs_resize(v, (40 << 20) + kOdd); }},
        {"grow-to-device",
         (32 << 20) + kOdd,
         (40 << 20) + kOdd,
         [](hfs_volume &v) { return hfs_resize(v, v.deviceSize); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("v.img");
        ASSERT_TRUE(kr::test::makeSparseImage(image, c.imageBytes));
        // 32,770 KiB is 32 MiB and the odd 2 KiB, the same as imageBytes. The volume has 8192
        // whole blocks and the rest lies behind them.
        auto built = buildVolume(image, std::string("volume size=32770K\n") + kFiles);
        ASSERT_TRUE(built.ok()) << built.out << built.err;
        ASSERT_EQ(verifyVolume(image).status, 0) << verifyVolume(image).out;
        ManifestVolume m = readManifest(image);
        auto files = forkContents(image, m);
        // Longer before the open, for the same reason as in the resize test; the grow-to-device
        // case also takes its target from the device size seen at the open.
        if (c.newBytes > c.imageBytes) {
            ASSERT_EQ(::truncate(image.c_str(), off_t(c.newBytes)), 0);
        }
        {
            OpenImage o = openImage(image, true);
            ASSERT_TRUE(o.volume);
            ASSERT_EQ(c.change(*o.volume), 0);
            // In the shrink case the device still has its old length at this point, far from the
            // volume's new end, so there is one place. The copy at the new odd end, read below,
            // must therefore have been written by the resize itself.
            EXPECT_EQ(hfs_alternate_header_offsets(*o.volume).size(),
                      c.newBytes == o.volume->deviceSize ? 2u : 1u);
        }
        if (c.newBytes < c.imageBytes) {
            ASSERT_EQ(::truncate(image.c_str(), off_t(c.newBytes)), 0);
        }
        const std::string primary = readBytes(image, 1024, 512);
        const uint64_t blocksEnd = uint64_t(be32(primary, vh::totalBlocks)) * 4096;
        EXPECT_EQ(blocksEnd, c.newBytes - kOdd);
        // For the shrink case the blocks end at 20,971,520: one copy is read at 20,970,496 and the
        // other, from the odd device end, at 20,972,544.
        EXPECT_EQ(readBytes(image, blocksEnd - 1024, 512), primary);
        EXPECT_EQ(readBytes(image, c.newBytes - 1024, 512), primary);
        auto v = verifyVolume(image);
        EXPECT_EQ(v.status, 0) << v.out;
        // The text is searched as well, so a finding about the alternate header fails the test
        // whatever the status says.
        EXPECT_EQ(v.out.find("ALT_"), std::string::npos) << v.out;
        OpenImage again = openImage(image);
        ASSERT_TRUE(again.volume);
        std::string message;
        EXPECT_EQ(hfs_check_volume(again.volume.get(), &message), 0) << message;
        EXPECT_EQ(forkContents(image, m), files);
    }
}

// Only a volume at the start of its device whose device ends within a block
// of the last block has a second alternate place.
TEST(AlternateHeader, OffsetsFollowTheVolumeAndDeviceEnds)
{
    struct Case
    {
        uint64_t start;
        uint32_t blocks;
        uint32_t blockSize;
        uint64_t deviceSize;
        std::vector<uint64_t> expected;
    };
    // The blocks of the first five rows end at 32 MiB. A rest of 2048 or 4095 bytes is shorter
    // than a 4096-byte block and adds the place 1024 before the device's end, at + 1024 and +
    // 3071. A rest of a whole block, 4096 or 512, adds none, nor does any rest when the volume
    // starts at 1 MiB.
    const Case cases[] = {
        {0, 8192, 4096, 32ull << 20, {(32ull << 20) - 1024}},
        {0, 8192, 4096, (32ull << 20) + 2048, {(32ull << 20) - 1024, (32ull << 20) + 1024}},
        {0, 8192, 4096, (32ull << 20) + 4095, {(32ull << 20) - 1024, (32ull << 20) + 3071}},
        {0, 8192, 4096, (32ull << 20) + 4096, {(32ull << 20) - 1024}},
        {0, 65536, 512, (32ull << 20) + 512, {(32ull << 20) - 1024}},
        {1 << 20, 8192, 4096, (33ull << 20) + 2048, {(33ull << 20) - 1024}},
    };
    for (const Case &c : cases) {
        // Only the four numbers the computation depends on are set; no header and no device are
        // involved.
        hfs_volume v;
        v.volumeStart = c.start;
        v.totalBlocks = c.blocks;
        v.blockSize = c.blockSize;
        v.deviceSize = c.deviceSize;
        EXPECT_EQ(hfs_alternate_header_offsets(v), c.expected) << c.deviceSize << " " << c.start;
    }
}

TEST(ResizeRefusals, ChangeNothing)
{
    TempDir dir;
    std::string image = buildOrFail(dir, std::string("volume size=16M\n") + kFiles);
    const std::string before = fileDigest(image);
    OpenImage o = openImage(image, true);
    ASSERT_TRUE(o.volume);
    // A second, read-only open supplies the last used block, so the record under test goes into
    // its first resize as it was opened.
    OpenImage last = openImage(image);
    hfs_volume_information info;
    ASSERT_EQ(hfs_volume_info(*last.volume, &info), 0);
    const uint64_t B = o.volume->blockSize;
    // The current size; below the last used block plus the tail; not a
    // multiple of the device block; larger than the device.
    EXPECT_EQ(hfs_resize(*o.volume, 16 << 20), 27);
    // Ends right behind the last used block, which leaves no room for the reserved tail with the
    // alternate header.
    EXPECT_EQ(hfs_resize(*o.volume, (info.lastUsedBlock + 1) * B), 27);
    // 16,777,116 bytes is no multiple of 512, and that is 22: a malformed size, unlike the 27 for
    // sizes that are well formed but cannot be used.
    EXPECT_EQ(hfs_resize(*o.volume, (16 << 20) - 100), 22);
    EXPECT_EQ(hfs_resize(*o.volume, 32 << 20), 27);
    EXPECT_EQ(fileDigest(image), before);

    // Not unmounted cleanly, or a journal still to replay: refused.
    for (const char *corruption : {"corrupt unmounted-bit", "corrupt journal-dirty"}) {
        std::string dirty = dir.file("dirty.img");
        // Both rounds build a journaled volume. In the first the journal is empty, which shows
        // that an empty journal does not make up for a missing unmounted bit.
        ASSERT_TRUE(
            buildVolume(dirty,
                        std::string("volume size=16M journal\n") + kFiles + corruption + "\n")
                .ok());
        const std::string dirtyBefore = fileDigest(dirty);
        OpenImage d = openImage(dirty, true);
        ASSERT_TRUE(d.volume);
        std::string why;
        // The volume opens in spite of its state. The refusal comes from this check and, with the
        // same 30, from the resize.
        EXPECT_EQ(hfs_check_clean(*d.volume, &why), 30) << corruption;
        EXPECT_EQ(hfs_resize(*d.volume, 12 << 20), 30) << corruption;
        EXPECT_EQ(fileDigest(dirty), dirtyBefore) << corruption;
    }
}

// The allocation file gathered into the metadata zone: its pieces outside
// the zone move into the zone's largest free run, the bitmap follows, and
// the fork keeps its size.
TEST(ConsolidateAllocation, MovesPiecesIntoTheZone)
{
    hfs_volume v = memoryVolume(4096, 12 * GiB, true);
    hfs_block_range zone;
    hfs_metadata_zone(v, &zone);
    // At 12 GiB the shares come to about 193 MiB, two units of 128 MiB, so the zone has 65,535
    // blocks. The assertion keeps the hand-placed low blocks well inside it.
    ASSERT_GT(zone.count, 1000u);
    uint8_t *fork = v.forkData(vh::allocationFile);
    // 96 blocks: 32 at block 1, then 40 and 24 far outside the zone.
    const uint32_t outside1 = zone.count + 5000, outside2 = zone.count + 9000;
    putBe32(fork + fork::totalBlocks, 96);
    putBe64(fork + fork::logicalSize, 96 * 4096ull);
    putBe32(fork + fork::extents + 0, 1);
    putBe32(fork + fork::extents + 4, 32);
    putBe32(fork + fork::extents + 8, outside1);
    putBe32(fork + fork::extents + 12, 40);
    putBe32(fork + fork::extents + 16, outside2);
    putBe32(fork + fork::extents + 20, 24);
    hfs_bitmap bitmap;
    // 96 blocks of 4096 bytes hold 3,145,728 bits, exactly one for each block of 12 GiB.
    bitmap.bytes.assign(96 * 4096, 0);
    hfs_bitmap_set_range(bitmap.bytes, 0, 33, true); // block 0 and the first piece
    // Blocks 33 to 39 belong to something else, so the first piece cannot grow in place and the
    // gathered extent has to begin at block 40.
    hfs_bitmap_set_range(bitmap.bytes, 33, 7, true); // something else right after it
    hfs_bitmap_set_range(bitmap.bytes, outside1, 40, true);
    hfs_bitmap_set_range(bitmap.bytes, outside2, 24, true);
    // Counts the used blocks. Moving pieces must free as many as it takes, so this number has to
    // be the same afterwards.
    const uint64_t usedBefore = [&] {
        uint64_t n = 0;
        for (uint8_t b : bitmap.bytes)
            n += uint64_t(std::popcount(unsigned(b)));
        return n;
    }();

    // Receives the byte ranges of the bitmap to write. The volume has no device, so the call
    // changes the fork record and the bitmap in memory and leaves the writing to the plan's user.
    hfs_write_plan plan;
    // 1 means that something moved and the plan is to be carried out; 0, as in the second run
    // below, that nothing had to move.
    ASSERT_EQ(hfs_consolidate_allocation(v, bitmap, &plan), 1);
    // Both outer pieces now form one extent at the start of the zone's
    // largest free run (block 40 on).
    EXPECT_EQ(be32At(fork + fork::extents + 0), 1u);
    EXPECT_EQ(be32At(fork + fork::extents + 4), 32u);
    EXPECT_EQ(be32At(fork + fork::extents + 8), 40u);
    // 40 + 24 blocks joined into one extent, which empties the third slot.
    EXPECT_EQ(be32At(fork + fork::extents + 12), 64u);
    EXPECT_EQ(be32At(fork + fork::extents + 16), 0u);
    EXPECT_EQ(be32At(fork + fork::extents + 20), 0u);
    EXPECT_EQ(be32At(fork + fork::totalBlocks), 96u);
    // The old place of the first outer piece is free again, and the 64 blocks from 40 on are in
    // use. The other outer piece is covered by the total below.
    EXPECT_EQ(hfs_largest_free_run(bitmap.bytes, {outside1, 40}).count, 40u);
    EXPECT_EQ(hfs_largest_free_run(bitmap.bytes, {40, 64}).count, 0u);
    uint64_t usedAfter = 0;
    for (uint8_t b : bitmap.bytes)
        usedAfter += uint64_t(std::popcount(unsigned(b)));
    EXPECT_EQ(usedAfter, usedBefore);
    // A single entry from offset 0 covers the whole bitmap; the entry of length 0 ends the list.
    EXPECT_EQ(plan.entries[0].offset, 0u);
    EXPECT_EQ(plan.entries[0].length, bitmap.bytes.size());
    EXPECT_EQ(plan.entries[1].length, 0u);
    // A second run finds nothing left to gather.
    EXPECT_EQ(hfs_consolidate_allocation(v, bitmap, &plan), 0);
}

TEST(ResizeRefusals, GrowingWithEveryAllocationSlotInUse)
{
    TempDir dir;
    std::string image = buildOrFail(dir, "volume size=32M block-size=512\n");
    // The allocation file's one extent, split into eight that read the
    // same blocks: valid, but no slot is left for more room.
    std::string header = readBytes(image, 1024, 512);
    const uint32_t start = be32(header, vh::allocationFile + fork::extents);
    const uint32_t count = be32(header, vh::allocationFile + fork::extents + 4);
    // Eight extents need a block each, seven single ones and the rest in the last.
    ASSERT_GE(count, 8u);
    std::string extents;
    for (uint32_t i = 0; i < 8; ++i) {
        // With 16 blocks from block s, slots 0 to 6 take s to s + 6 and slot 7 takes the nine from
        // s + 7 on.
        const uint32_t n = i < 7 ? 1 : count - 7;
        extents += be32Bytes(start + i) + be32Bytes(n);
    }
    header.replace(vh::allocationFile + fork::extents, 64, extents);
    ASSERT_TRUE(writeBytes(image, 1024, header));
    // The alternate header gets the same bytes, so the split is the one thing about this volume
    // that is unusual. Extents that touch without overlapping pass the check below.
    ASSERT_TRUE(writeBytes(image, (32 << 20) - 1024, header));
    ASSERT_EQ(checkMessage(image), "OK");
    // The device gets room for the new size, so the refusal cannot come from the device being too
    // short.
    ASSERT_EQ(::truncate(image.c_str(), off_t(64) << 20), 0);
    const std::string before = fileDigest(image);
    OpenImage o = openImage(image, true);
    ASSERT_TRUE(o.volume);
    // 64 MiB at 512 bytes is 131,072 blocks, whose bitmap takes 32 blocks. The answer 2 has to
    // come before the first write.
    EXPECT_EQ(hfs_resize(*o.volume, 64u << 20), 2);
    EXPECT_EQ(fileDigest(image), before);
}

// A disk that refuses writes in part of the range a resize touches: the
// new size takes effect only once the bitmap and the alternate header at the
// new end are on the disk. A resize that fails leaves the old volume exactly
// as it was (the verifier clean at the old size); one whose only failure
// comes after the switch (an old alternate header that cannot be cleared)
// succeeds with a consistent volume at the new size.
TEST(ResizeOnAFailingDisk, SwitchesTheSizeOnlyWhenTheNewEndIsWritten)
{
    KR_REQUIRE_FUSE();
    constexpr uint64_t MiB = 1 << 20;
    struct Case
    {
        const char *name;
        uint64_t newBytes;
        // The range runs from failFrom up to but not including failTo, in multiples of 512.
        uint64_t failFrom, failTo; // bytes whose writes fail
        bool succeeds;
    };
    // In turn these block the space beyond the old end, the primary header, the last 4 KiB of the
    // new size with its alternate header, and the space given up by a shrink. Only the last is
    // written after the switch, so only there may the resize succeed.
    const Case cases[] = {
        {"grow-into-failing-space", 56 * MiB, 40 * MiB, 56 * MiB, false},
        {"grow-primary-refused", 56 * MiB, 1024, 1536, false},
        {"shrink-new-end-refused", 24 * MiB, 24 * MiB - 4096, 24 * MiB, false},
        {"shrink-old-end-refused", 24 * MiB, 24 * MiB, 40 * MiB, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("v.img");
        ASSERT_TRUE(kr::test::makeSparseImage(image, 40 * MiB));
        auto built = buildVolume(image, std::string("volume size=40M\n") + kFiles);
        ASSERT_TRUE(built.ok()) << built.out << built.err;
        ManifestVolume m = readManifest(image);
        const auto files = forkContents(image, m);
        const std::string before = fileDigest(image);
        // The device holds the larger of the two sizes: room to grow into, and for a shrink the
        // old volume in full.
        ASSERT_EQ(::truncate(image.c_str(), off_t(std::max<uint64_t>(c.newBytes, 40 * MiB))), 0);
        {
            // The map counts sectors of 512 bytes, a first sector and a number: bytes 1024 to 1535
            // are sector 2 and a count of 1. The block ends the disk's life, so the image is
            // inspected directly afterwards.
            auto disk = kr::test::FaultyDisk::start(
                image,
                kr::test::FaultMap().writeFail(c.failFrom / 512, (c.failTo - c.failFrom) / 512));
            KR_SKIP_IF_FAILED(disk);
            // Opened through the failing disk's own path; writes to the image path would not meet
            // the faults.
            OpenImage o = openImage(disk->filePath(), true);
            ASSERT_TRUE(o.volume);
            const int rc = hfs_resize(*o.volume, c.newBytes);
            if (c.succeeds)
                EXPECT_EQ(rc, 0);
            else
                EXPECT_NE(rc, 0);
            // At least one write must have hit the failing range. Otherwise the case would pass
            // without having tested anything.
            auto writes = disk->writes();
            ASSERT_TRUE(writes.ok());
            EXPECT_TRUE(std::any_of(
                writes->begin(), writes->end(), [](const auto &w) { return w.failed; }));
        }
        const uint64_t size = c.succeeds ? c.newBytes : 40 * MiB;
        // After a failed growth this cuts off whatever was written beyond the old end. Below 40
        // MiB nothing is cut, so there the digest demands every byte as it was.
        ASSERT_EQ(::truncate(image.c_str(), off_t(size)), 0);
        if (!c.succeeds) {
            EXPECT_EQ(fileDigest(image), before);
        }
        const std::string primary = readBytes(image, 1024, 512);
        // Widened before multiplying, so the product is computed in 64 bits.
        EXPECT_EQ(uint64_t(be32(primary, vh::totalBlocks)) * be32(primary, vh::blockSize), size);
        EXPECT_EQ(readBytes(image, size - 1024, 512), primary);
        auto v = verifyVolume(image);
        EXPECT_EQ(v.status, 0) << v.out;
        OpenImage again = openImage(image);
        ASSERT_TRUE(again.volume);
        std::string message;
        EXPECT_EQ(hfs_check_volume(again.volume.get(), &message), 0) << message;
        EXPECT_EQ(forkContents(image, m), files);
    }
}

// The volume's name is the key of the catalog's root folder record and the
// name in its thread; index keys above the root folder record follow. The
// builder's verifier, blkid and the library read the new name; no file
// changes.
TEST(SetVolumeName, RenamesTheRootFolderItsThreadAndTheIndexKeys)
{
    KR_REQUIRE_PROGRAM("blkid");
    std::string many;
    // Six hundred long names make the catalog too large for one leaf, so the root folder's key
    // also stands in index nodes and must change there too.
    for (int i = 0; i < 600; ++i)
        many += "file /file-with-a-long-name-" + std::to_string(i) + " data=text:x\n";
    struct Case
    {
        const char *what;
        std::string volume;
        std::string files;
        std::string name;
        // Left empty when the catalog holds the name as given; only the accented name differs.
        std::string stored; // the name as the catalog holds it
    } cases[] = {
        {"plain", "volume size=16M name=\"Old\"\n", kFiles, "A Much Longer New Name", ""},
        {"shorter", "volume size=16M name=\"A Long Old Name\"\n", kFiles, "B", ""},
        {"journaled", "volume size=16M name=\"Old\" journal\n", kFiles, "Journaled", ""},
        {"decomposed", "volume size=16M name=\"Old\"\n", kFiles, "Caf\xC3\xA9", "Cafe\xCC\x81"},
        {"index levels", "volume size=32M name=\"Old Volume Name\"\n", many, "Deep", ""},
        {"small blocks", "volume size=16M block-size=512 name=\"Old\"\n", kFiles, "Small", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = buildOrFail(dir, c.volume + c.files);
        const auto manifest = readManifest(image);
        const auto before = forkContents(image, manifest);
        {
            OpenImage o = openImage(image, true);
            ASSERT_TRUE(o.volume);
            std::u16string units;
            const std::string stored = c.stored.empty() ? c.name : c.stored;
            // The test names are ASCII but for the combining accent.
            for (size_t i = 0; i < stored.size(); ++i) {
                // The accent is two bytes in UTF-8 but one UTF-16 unit; the extra step skips its
                // second byte. The call thus gets the name already decomposed.
                if (stored.compare(i, 2, "\xCC\x81") == 0) {
                    units.push_back(u'\u0301');
                    ++i;
                } else {
                    units.push_back(char16_t(uint8_t(stored[i])));
                }
            }
            ASSERT_EQ(hfs_set_volume_name(*o.volume, units, ""), 0);
            // The catalog is opened after the change, so the name is read from what was written
            // and not from nodes loaded earlier.
            std::unique_ptr<hfs_catalog> catalog;
            ASSERT_EQ(hfs_open_catalog(*o.volume, catalog), 0);
            EXPECT_EQ(hfs_volume_name(*catalog).value_or("?"),
                      c.stored.empty() ? c.name : c.stored);
        }
        auto verified = verifyVolume(image);
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        auto label = runCommand("blkid -p -o value -s LABEL " + shellQuote(image));
        EXPECT_EQ(label.out, (c.stored.empty() ? c.name : c.stored) + "\n");
        // Read through the extents from before the renaming, so this also shows that no file was
        // moved to make room.
        EXPECT_EQ(forkContents(image, manifest), before);
        EXPECT_EQ(checkMessage(image), "OK");
    }
}

TEST(SetVolumeName, AWrappedVolumeAndItsWrapperAreRenamed)
{
    TempDir dir;
    const std::string image
        = buildOrFail(dir, std::string("volume size=16M name=\"Old\"\n") + kFiles, "--wrapper");
    {
        OpenImage o = openImage(image, true);
        ASSERT_TRUE(o.volume);
        ASSERT_NE(o.volume->volumeStart, 0u);
        // Takes one name for the volume inside, in UTF-16, and one for the wrapper around it.
        // Unlike the header update and the new identifier, renaming works on an embedded volume.
        ASSERT_EQ(hfs_set_volume_name(*o.volume, u"Wrapped Name", "Wrapped Name"), 0);
        std::unique_ptr<hfs_catalog> catalog;
        ASSERT_EQ(hfs_open_catalog(*o.volume, catalog), 0);
        EXPECT_EQ(hfs_volume_name(*catalog).value_or("?"), "Wrapped Name");
    }
    // The master directory block's name: a Pascal string at offset 36.
    EXPECT_EQ(readBytes(image, 1024 + 36, 13), std::string("\x0C") + "Wrapped Name");
    auto verified = verifyVolume(image);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST(SetVolumeName, RefusalsChangeNothing)
{
    TempDir dir;
    const std::string image
        = buildOrFail(dir, std::string("volume size=16M name=\"Old\"\n") + kFiles);
    const std::string before = wholeFile(image);
    OpenImage o = openImage(image, true);
    ASSERT_TRUE(o.volume);
    // Three faulty arguments: an empty name, 256 units where the format's limit is 255, and a
    // wrapper name of 28 bytes where an HFS volume name holds 27.
    EXPECT_EQ(hfs_set_volume_name(*o.volume, u"", ""), 22);
    EXPECT_EQ(hfs_set_volume_name(*o.volume, std::u16string(256, u'x'), ""), 22);
    EXPECT_EQ(hfs_set_volume_name(*o.volume, u"Name", std::string(28, 'x')), 22);
    EXPECT_EQ(wholeFile(image), before);
    // A catalog whose first nodes are full takes no longer name: nothing is
    // written.
    std::string many;
    for (int i = 0; i < 600; ++i)
        many += "file /file-with-a-long-name-" + std::to_string(i) + " data=text:x\n";
    const std::string full = dir.file("full.img");
    ASSERT_TRUE(buildVolume(full, "volume size=32M name=\"Old\"\n" + many).ok());
    const std::string fullBefore = wholeFile(full);
    OpenImage f = openImage(full, true);
    ASSERT_TRUE(f.volume);
    // 200 units are 400 bytes in the key alone. The nodes lack that room and the call does not
    // split them, so it answers 28.
    EXPECT_EQ(hfs_set_volume_name(*f.volume, std::u16string(200, u'n'), ""), 28);
    EXPECT_EQ(wholeFile(full), fullBefore);
    // A journal with transactions to replay: not changed.
    const std::string dirty = dir.file("dirty.img");
    ASSERT_TRUE(buildVolume(dirty,
                            std::string("volume size=16M name=\"Old\" journal\n") + kFiles
                                + "corrupt journal-dirty\n")
                    .ok());
    const std::string dirtyBefore = wholeFile(dirty);
    OpenImage d = openImage(dirty, true);
    ASSERT_TRUE(d.volume);
    // The journal is looked at before any change: replaying it later could put old catalog blocks
    // over the new name.
    EXPECT_EQ(hfs_set_volume_name(*d.volume, u"Name", ""), 30);
    EXPECT_EQ(wholeFile(dirty), dirtyBefore);
}

// The volume's icon: ".VolumeIcon.icns" in the root folder holds the icon's
// bytes and the root folder has the custom-icon flag, as the builder's own
// verifier reads them; a second icon takes the first one's place and its
// blocks; no other file changes.
TEST(SetVolumeIcon, WritesTheIconFileAndTheRootFolderFlag)
{
    std::string several;
    for (int i = 0; i < 6; ++i)
        several += "file /file-" + std::to_string(i) + " data=text:x\n";
    struct Case
    {
        const char *what;
        std::string recipe;
    } cases[] = {
        {"plain", std::string("volume size=16M name=\"Icons\"\n") + kFiles},
        {"journaled", std::string("volume size=16M name=\"Icons\" journal\n") + kFiles},
        {"case-sensitive",
         std::string("volume size=16M name=\"Icons\" hfsx case-sensitive\n") + kFiles},
        {"small blocks", std::string("volume size=16M block-size=512 name=\"Icons\"\n") + several},
        {"empty", "volume size=16M name=\"Empty\"\n"},
    };
    // The two lengths take different numbers of blocks: 3 and 1 at 4096 bytes, 18 and 2 at 512.
    // Replacing the icon therefore has to give blocks back, or the verifier would find them used
    // without an owner.
    std::vector<uint8_t> first(9000), second(700);
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < second.size(); ++i)
        second[i] = uint8_t(i * 13 + 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = buildOrFail(dir, c.recipe);
        const auto manifest = readManifest(image);
        const auto before = forkContents(image, manifest);
        size_t entriesBefore = 0;
        // The second round works on the image the first one left, so it replaces an existing icon.
        for (const auto &icon : {first, second}) {
            {
                // The inner block closes the volume before other readers look at the image.
                OpenImage o = openImage(image, true);
                ASSERT_TRUE(o.volume);
                ASSERT_EQ(hfs_set_volume_icon(*o.volume, icon, 3'900'000'000u), 0);
            }
            auto verified = verifyVolume(image);
            EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
            // The verifier as a library gives what its exit status cannot: the entry, the bytes of
            // its fork and the root folder's flags.
            auto verifier = kr::hfsbuild::Verifier::open(image);
            ASSERT_TRUE(verifier.ok());
            EXPECT_TRUE(verifier->verify().empty()) << verifier->table();
            const auto *file = verifier->find("/.VolumeIcon.icns");
            ASSERT_TRUE(file);
            auto bytes = verifier->readFork(*file, kr::hfsbuild::kForkData);
            ASSERT_TRUE(bytes.ok());
            EXPECT_EQ(*bytes, icon);
            const auto *root = verifier->find("/");
            ASSERT_TRUE(root);
            // 0x0400 is the custom-icon flag; without it the icon file would be there but not
            // shown.
            EXPECT_TRUE(root->finderFlags & 0x0400);
            // Remembered in the first round, with the icon already present. The second round has
            // to find the same number, so the old entry was replaced and not joined by another.
            if (entriesBefore == 0)
                entriesBefore = verifier->entries().size();
            EXPECT_EQ(verifier->entries().size(), entriesBefore) << "one icon file, not two";
            EXPECT_EQ(checkMessage(image), "OK");
        }
        // The manifest dates from before the icon, so this compares just the files the recipe
        // made.
        EXPECT_EQ(forkContents(image, manifest), before);
    }
}

TEST(SetVolumeIcon, RefusalsChangeNothing)
{
    TempDir dir;
    const std::vector<uint8_t> icon(5000, 0x42);
    // Inside an HFS wrapper.
    const std::string wrapped
        = buildOrFail(dir, std::string("volume size=16M name=\"Old\"\n") + kFiles, "--wrapper");
    const std::string wrappedBefore = wholeFile(wrapped);
    {
        // Each refusal runs in a block of its own, so the volume is closed, and anything it might
        // still write is written, before the image is compared.
        OpenImage o = openImage(wrapped, true);
        ASSERT_TRUE(o.volume);
        // Inside a wrapper the icon is refused with 45, although the same kind of volume can be
        // renamed.
        EXPECT_EQ(hfs_set_volume_icon(*o.volume, icon, 1), 45);
    }
    EXPECT_EQ(wholeFile(wrapped), wrappedBefore);
    // A journal with transactions to replay.
    const std::string dirty = dir.file("dirty.img");
    ASSERT_TRUE(buildVolume(dirty,
                            std::string("volume size=16M name=\"Old\" journal\n") + kFiles
                                + "corrupt journal-dirty\n")
                    .ok());
    const std::string dirtyBefore = wholeFile(dirty);
    {
        OpenImage d = openImage(dirty, true);
        ASSERT_TRUE(d.volume);
        EXPECT_EQ(hfs_set_volume_icon(*d.volume, icon, 1), 30);
    }
    EXPECT_EQ(wholeFile(dirty), dirtyBefore);
    // No run of free blocks large enough, and an empty icon.
    const std::string full = dir.file("full.img");
    // The file takes 15,000,000 of 16,777,216 bytes. What is left is under 1.8 MB, too little for
    // the 4 MiB icon below.
    ASSERT_TRUE(
        buildVolume(full, "volume size=16M name=\"Full\"\nfile /big data=seed:1:15000000\n").ok());
    const std::string fullBefore = wholeFile(full);
    {
        OpenImage f = openImage(full, true);
        ASSERT_TRUE(f.volume);
        EXPECT_EQ(hfs_set_volume_icon(*f.volume, std::vector<uint8_t>(4u << 20, 1), 1), 28);
        // An empty icon is a faulty argument, 22, and not a lack of space; the nearly full volume
        // must not change that answer.
        EXPECT_EQ(hfs_set_volume_icon(*f.volume, {}, 1), 22);
    }
    EXPECT_EQ(wholeFile(full), fullBefore);
    // A catalog whose leaf for the root folder's items is full: no node is
    // split here, nothing is written.
    std::string many;
    for (int i = 0; i < 200; ++i)
        many += "file /file-" + std::to_string(i) + " data=text:x\n";
    const std::string crowded = dir.file("crowded.img");
    ASSERT_TRUE(buildVolume(crowded, "volume size=16M name=\"Crowded\"\n" + many).ok());
    const std::string crowdedBefore = wholeFile(crowded);
    {
        OpenImage c = openImage(crowded, true);
        ASSERT_TRUE(c.volume);
        // 28 again, but for another reason: free blocks for 5000 bytes are plentiful, while the
        // leaf has no room for the new records. The unchanged image shows that the room is looked
        // for before the icon's blocks are written.
        EXPECT_EQ(hfs_set_volume_icon(*c.volume, icon, 1), 28);
    }
    EXPECT_EQ(wholeFile(crowded), crowdedBefore);
}
