// The usage profiles of DEFRAG, read in this process from volumes the image
// builder writes: the boot-cache playlist (both byte orders, batch order,
// which ranges claim which forks, what makes a playlist unusable) and the
// folder walk below "/Applications".

#include "krdefrag/HFSPlus/hfsplusforkset.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/Tasks/hfsplusprofile.h"
#include "platform/hfsbuild/volumebuilder.h"
#include "tests/support/testbed.h"

#include <gtest/gtest.h>

using namespace kr::hfsbuild;
using kr::test::TempDir;

namespace {

using Fork = std::pair<uint32_t, uint8_t>;

// The seed is taken from the path length alone, so paths of equal length share a seed; the tests
// here compare fork lists, not contents. The resource fork adds 7 so that its seed differs from
// the data fork's, for example 2 and 9 for "/r". A size of zero leaves that fork without content.
EntrySpec file(const std::string &path, uint64_t dataBytes, uint64_t rsrcBytes = 0)
{
    EntrySpec e;
    e.path = path;
    if (dataBytes)
        e.data.content = Content::seeded(path.size(), dataBytes);
    if (rsrcBytes)
        e.rsrc.content = Content::seeded(path.size() + 7, rsrcBytes);
    return e;
}

EntrySpec folder(const std::string &path)
{
    EntrySpec e;
    e.path = path;
    e.kind = EntryKind::Folder;
    return e;
}

// Pins the data fork to given blocks. The size is derived from the extents so that they cover it
// exactly: {1000, 10} and {1100, 5} make 15 blocks, or 61440 bytes. The factor 4096 has to agree
// with the block size in baseSpec().
EntrySpec placed(const std::string &path, std::vector<Extent> extents)
{
    uint64_t blocks = 0;
    for (auto &x : extents)
        blocks += x.count;
    EntrySpec e = file(path, blocks * 4096);
    e.data.extents = std::move(extents);
    return e;
}

struct Opened
{
    Manifest manifest;
    std::unique_ptr<HFSPlusVolume> volume;
};

// Returns a value, so the fatal ASSERT macros cannot be used in here. A failure is recorded
// without stopping the test and volume stays null, which is why callers must check o.volume before
// using it.
Opened build(const TempDir &dir, const VolumeSpec &spec)
{
    Opened o;
    const std::string image = dir.file("vol.img");
    auto m = buildVolume(spec, Target{image});
    if (!m.ok()) {
        ADD_FAILURE() << m.error().describe();
        return o;
    }
    o.manifest = *m;
    auto v = KRDefragVolume::initWithDevice(image);
    if (!v.ok()) {
        ADD_FAILURE() << v.error().description();
        return o;
    }
    o.volume = std::move(v.value());
    return o;
}

// 16 MiB in blocks of 4096 bytes gives 4096 blocks, so the fixed positions used below, 1000 to
// 1403, lie inside the volume.
VolumeSpec baseSpec()
{
    VolumeSpec s;
    s.name = "Profiles";
    s.sizeBytes = 16 << 20;
    s.blockSize = 4096;
    return s;
}

// Keeps the order of the set, since the order is what the tests compare. The second member is 0
// for a data fork and 0xFF for a resource fork.
std::vector<Fork> forks(const HFSPlusFileForkSet &set)
{
    std::vector<Fork> out;
    for (size_t i = 0; i < set.count(); ++i) {
        uint32_t id;
        uint8_t fork;
        set.fileFork(i, id, fork);
        out.push_back({id, fork});
    }
    return out;
}

// An unknown path fails the test but does not stop it; the 0 returned then keeps the null entry
// from being dereferenced.
uint32_t cnid(const Opened &o, const std::string &path)
{
    const ManifestEntry *e = o.manifest.find(path);
    EXPECT_NE(e, nullptr) << path;
    return e ? e->cnid : 0;
}

// A playlist in the big-endian layout: (byte offset, length, batch) entries.
std::string playlistBytes(const std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> &entries,
                          uint32_t magic = 0xA1B2C3D6,
                          int64_t count = -1)
{
    // The header takes 12 bytes and each entry 20. A count of -1 writes the true number of
    // entries, while another value lets the header disagree with what follows.
    std::string out;
    // Writes the highest byte first: for four bytes the shifts are 24, 16, 8 and 0, so the default
    // magic comes out as A1 B2 C3 D6.
    auto put = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out.push_back(char(v >> (8 * i)));
    };
    put(magic, 4);
    put(count < 0 ? entries.size() : uint64_t(count), 4);
    put(0, 4);
    for (auto &[off, len, batch] : entries) {
        put(off, 8);
        put(len, 8);
        put(batch, 4);
    }
    return out;
}

// Stores the bytes unchanged, so malformed playlists can be tried as well. The parent folders are
// listed ahead of the file that lies in them.
void addPlaylist(VolumeSpec &s, std::string bytes)
{
    s.entries.push_back(folder("/private"));
    s.entries.push_back(folder("/private/var"));
    s.entries.push_back(folder("/private/var/db"));
    EntrySpec p;
    p.path = kPlaylistPath;
    p.data.content = Content::literal(std::move(bytes));
    s.entries.push_back(p);
}

} // namespace

// ---- boot profile ----

class BootProfileOrder : public ::testing::TestWithParam<bool>
{};

// The parameter changes only the byte order of the stored playlist; the expected fork order is the
// same for both.
TEST_P(BootProfileOrder, BatchesOrderTheForksInEitherByteOrder)
{
    TempDir dir;
    VolumeSpec s = baseSpec();
    // "late" lies first on the volume but is in batch 2; "early" has three
    // extents and is in batch 1; "two" is in both batches.
    s.entries.push_back(file("/late", 3 * 4096));
    // Nine blocks in three pieces: the fork must still appear just once in the result.
    EntrySpec early = file("/early", 9 * 4096);
    early.data.pieces = 3;
    s.entries.push_back(early);
    s.entries.push_back(file("/two", 4096));
    s.entries.push_back(file("/unlisted", 4096));
    // Listed out of batch order on purpose. "/two" must take its place from batch 1 and not be
    // repeated for batch 2.
    s.bootCache = {{"/late", 2}, {"/two", 2}, {"/early", 1}, {"/two", 1}};
    s.playlistLittleEndian = GetParam();
    Opened o = build(dir, s);
    ASSERT_TRUE(o.volume);

    HFSPlusFileForkSet set(o.volume.get());
    auto profile = HFSPlusBootCacheProfile::create(*o.volume, set);
    ASSERT_TRUE(profile.ok()) << profile.error().description();
    ASSERT_TRUE(profile.value());
    const uint32_t playlistID = cnid(o, kPlaylistPath);
    // While the profile exists, the playlist's own fork is held in the volume's cache; the last
    // check of this test relies on having seen it there.
    EXPECT_NE(o.volume->hostForkData(playlistID), nullptr);

    // Batch 1 in block order, then what batch 2 adds.
    const uint32_t earlyID = cnid(o, "/early"), twoID = cnid(o, "/two"), lateID = cnid(o, "/late");
    // These files have no pinned extents, so the order within batch 1 is worked out from where the
    // builder really put them.
    const Extent earlyFirst = o.manifest.find("/early")->data.extents.front();
    const Extent twoFirst = o.manifest.find("/two")->data.extents.front();
    std::vector<Fork> batch1 = {{earlyID, 0}, {twoID, 0}};
    if (twoFirst.start < earlyFirst.start)
        std::swap(batch1[0], batch1[1]);
    // "/late" comes last although it was added first, because the batch outranks the position on
    // the volume.
    batch1.push_back({lateID, 0});
    EXPECT_EQ(forks(set), batch1);

    // Disposing of the profile takes the playlist out of the fork cache.
    profile.value().reset();
    EXPECT_EQ(o.volume->hostForkData(playlistID), nullptr);
}

// Bool() yields false and true; the lambda replaces the numeric suffix, so a failing run names its
// byte order.
INSTANTIATE_TEST_SUITE_P(ByteOrder, BootProfileOrder, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "LittleEndian" : "BigEndian");
});

TEST(BootProfile, RangesClaimTheForksWhoseExtentsTheyStartIn)
{
    TempDir dir;
    VolumeSpec s = baseSpec();
    // Files at known places: "a" [1000,1010) and [1100,1105), "b" [1200,1210),
    // "c" [1300,1310), "r" a resource fork at [1400,1404).
    s.entries.push_back(placed("/a", {{1000, 10}, {1100, 5}}));
    s.entries.push_back(placed("/b", {{1200, 10}}));
    s.entries.push_back(placed("/c", {{1300, 10}}));
    // placed() pins data forks only, so the resource fork's extent is set by hand: four blocks for
    // 4 * 4096 bytes.
    EntrySpec r = file("/r", 0, 4 * 4096);
    r.rsrc.extents = {{1400, 4}};
    s.entries.push_back(r);
    const uint64_t B = 4096;
    addPlaylist(s,
                playlistBytes({
                    // Inside "b", not at an extent start: claims nothing.
                    {1203 * B, 2 * B, 1},
                    // From inside "a"'s first extent over the start of its
                    // second: claims "a".
                    {1005 * B, 100 * B, 3},
                    // Starts one byte before "c": one block before it, but
                    // the byte count reaches into it.
                    {1300 * B - 1, 2, 2},
                    // The resource fork.
                    {1400 * B + 100, 10, 2},
                    // Below the first data block and empty entries are skipped.
                    {0, 1 << 20, 0},
                    {1200 * B, 0, 0},
                }));
    Opened o = build(dir, s);
    ASSERT_TRUE(o.volume);

    HFSPlusFileForkSet set(o.volume.get());
    auto profile = HFSPlusBootCacheProfile::create(*o.volume, set);
    ASSERT_TRUE(profile.ok()) << profile.error().description();
    ASSERT_TRUE(profile.value());
    // Batch 2 precedes batch 3, and within batch 2 block 1300 precedes block 1400. The range of
    // batch 3 spans blocks 1005 to 1104 and so meets the start of "a"'s extent at 1100. "b" is
    // absent: one range starts behind its first block and the entry at block 1200 is empty.
    EXPECT_EQ(forks(set),
              (std::vector<Fork>{{cnid(o, "/c"), 0}, {cnid(o, "/r"), 0xFF}, {cnid(o, "/a"), 0}}));
}

// An unusable playlist counts as having none: create() succeeds with a null profile, adds no forks
// and leaves no playlist in the fork cache. Callers therefore have to test the pointer as well as
// the status.
TEST(BootProfile, UnusablePlaylistsGiveNoProfileAndNoError)
{
    struct Case
    {
        const char *name;
        std::string bytes; // empty: no playlist at all
    };
    // Each case breaks one condition. 11 bytes are one short of the header, and 1048577 bytes are
    // one more than 1 MiB behind an otherwise valid empty playlist. The changed magic differs in
    // its last digit. A count of 2 would need 52 bytes where only 32 are present.
    const std::vector<Case> cases = {
        {"missing", ""},
        {"too short", std::string(11, '\0')},
        {"too long", playlistBytes({}) + std::string(1048577 - 12, '\0')},
        {"unknown magic", playlistBytes({{1000 * 4096, 4096, 1}}, 0xA1B2C3D7)},
        {"count beyond the file", playlistBytes({{1000 * 4096, 4096, 1}}, 0xA1B2C3D6, 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        VolumeSpec s = baseSpec();
        // The entry in the last two cases points at block 1000, so accepting such a playlist would
        // claim this file and show up in set.count().
        s.entries.push_back(placed("/a", {{1000, 10}}));
        if (!c.bytes.empty())
            addPlaylist(s, c.bytes);
        Opened o = build(dir, s);
        ASSERT_TRUE(o.volume);
        HFSPlusFileForkSet set(o.volume.get());
        auto profile = HFSPlusBootCacheProfile::create(*o.volume, set);
        ASSERT_TRUE(profile.ok()) << profile.error().description();
        EXPECT_FALSE(profile.value());
        EXPECT_EQ(set.count(), 0u);
        // Without a playlist there is no manifest entry, and cnid() would report a failure of its
        // own.
        if (!c.bytes.empty()) {
            EXPECT_EQ(o.volume->hostForkData(cnid(o, kPlaylistPath)), nullptr);
        }
    }
}

// Calls the parser directly, without a volume, to check rounding and limits. A range runs from the
// block of its first byte through the block of its last.
TEST(BootProfile, PlaylistEntriesBecomeBlockRanges)
{
    struct Case
    {
        const char *name;
        uint64_t offset, length;
        uint32_t blockSize, firstDataBlock;
        bool kept;
        uint32_t start, count;
    };
    // "head inside a block" covers bytes 12192 to 12291; block 3 begins at 12288, hence blocks 2
    // and 3. The huge length is cut so that start plus count is UINT32_MAX and still fits 32 bits.
    // The last offset lies in block 2^32, which no 32-bit block number can hold, so the entry is
    // dropped.
    const Case cases[] = {
        {"aligned", 8192, 8192, 4096, 1, true, 2, 2},
        {"head inside a block", 8192 + 4000, 100, 4096, 1, true, 2, 2},
        {"one byte", 8191, 1, 4096, 1, true, 1, 1},
        {"below the first data block", 4096, 4096, 4096, 2, false, 0, 0},
        {"empty", 8192, 0, 4096, 1, false, 0, 0},
        {"huge length is clipped", 8192, UINT64_MAX, 4096, 1, true, 2, UINT32_MAX - 2},
        {"offset past any volume", uint64_t(UINT32_MAX) * 4096 + 4096, 1, 4096, 1, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = playlistBytes({{c.offset, c.length, 7}});
        // Starts as false so that the check below proves the parser set it. A dropped entry gives
        // an empty list with known still true, unlike a playlist of unknown format.
        bool known = false;
        auto list = HFSPlusBootCacheProfile::parsePlaylist(
            reinterpret_cast<const uint8_t *>(bytes.data()),
            bytes.size(),
            c.blockSize,
            c.firstDataBlock,
            known);
        ASSERT_TRUE(list.ok());
        EXPECT_TRUE(known);
        ASSERT_EQ(list->size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ((*list)[0].startBlock, c.start);
            EXPECT_EQ((*list)[0].blockCount, c.count);
            EXPECT_EQ((*list)[0].batch, 7u);
            EXPECT_EQ((*list)[0].fileID, 0u);
        }
    }
}

// ---- application profile ----

TEST(ApplicationProfile, FoldersDepthFirstFilesBeforeSubfolders)
{
    // The entries are added in an order unlike the expected one, so the result has to come from
    // the walk and not from the order of creation.
    TempDir dir;
    VolumeSpec s = baseSpec();
    s.entries.push_back(folder("/Applications"));
    s.entries.push_back(folder("/Applications/A"));
    s.entries.push_back(folder("/Applications/A/Inner"));
    s.entries.push_back(folder("/Applications/B"));
    s.entries.push_back(file("/Applications/B/b1", 4096));
    s.entries.push_back(file("/Applications/A/Inner/i1", 4096));
    // Has both forks; the data fork is expected directly before the resource fork.
    s.entries.push_back(file("/Applications/A/a1", 4096, 4096));
    s.entries.push_back(file("/Applications/A/rsrc only", 0, 4096));
    // Has neither fork, so it must not appear in the result at all.
    s.entries.push_back(file("/Applications/A/empty", 0));
    s.entries.push_back(file("/Applications/z top", 4096));
    s.entries.push_back(file("/elsewhere", 4096));
    Opened o = build(dir, s);
    ASSERT_TRUE(o.volume);

    HFSPlusFileForkSet set(o.volume.get());
    // Present before: keeps its place.
    set.add(cnid(o, "/Applications/B/b1"), 0);
    KRStatus st = HFSPlusApplicationProfile::create(*o.volume, set);
    ASSERT_TRUE(st.ok()) << st.error().description();
    // "/Applications/B/b1" stays first and is not added again when the walk reaches B. "z top"
    // precedes everything in A despite its name, because a folder's own files come before its
    // subfolders; likewise "a1" precedes "Inner/i1".
    EXPECT_EQ(forks(set),
              (std::vector<Fork>{
                  {cnid(o, "/Applications/B/b1"), 0},
                  {cnid(o, "/Applications/z top"), 0},
                  {cnid(o, "/Applications/A/a1"), 0},
                  {cnid(o, "/Applications/A/a1"), 0xFF},
                  {cnid(o, "/Applications/A/rsrc only"), 0xFF},
                  {cnid(o, "/Applications/A/Inner/i1"), 0},
              }));
}

// A missing folder is no error, and a plain file of that name is neither walked nor claimed
// itself.
TEST(ApplicationProfile, NoApplicationsFolderGivesNoForks)
{
    for (bool asFile : {false, true}) {
        SCOPED_TRACE(asFile ? "a file named Applications" : "nothing named Applications");
        TempDir dir;
        VolumeSpec s = baseSpec();
        if (asFile)
            s.entries.push_back(file("/Applications", 4096));
        s.entries.push_back(file("/other", 4096));
        Opened o = build(dir, s);
        ASSERT_TRUE(o.volume);
        HFSPlusFileForkSet set(o.volume.get());
        EXPECT_TRUE(HFSPlusApplicationProfile::create(*o.volume, set).ok());
        EXPECT_EQ(set.count(), 0u);
    }
}
