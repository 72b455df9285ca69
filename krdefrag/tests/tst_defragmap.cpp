// The window of the extent map as the defragmenter builds it from a volume
// the image builder wrote, compared block by block with the builder's
// manifest: who owns every block, which runs are fixed, and what the check
// against the allocation bitmap does with bits that contradict the forks.

#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusforkset.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/Tasks/hfsplusdefragmap.h"
#include "krdefrag/tests/modelwindow.h"
#include "platform/hfsbuild/volumebuilder.h"
#include "tests/support/testbed.h"

#include <gtest/gtest.h>

using namespace kr::hfsbuild;
using kr::test::TempDir;

namespace {

struct Owner
{
    uint32_t cnid = 0;
    uint32_t info = HFSPlusExtentInfoWord(kHFSPlusExtentUnalloced, 0);
    bool operator==(const Owner &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Owner &o)
{
    return os << "{cnid " << o.cnid << ", type " << (o.info >> 24) << ", fork "
              << ((o.info >> 16) & 0xFF) << "}";
}

std::vector<Owner> ownersOf(const HFSPlusDefragWindow &w)
{
    std::vector<Owner> out(w.endBlock());
    for (auto e = w.firstEntry(); e; e = w.nextEntry(*e))
        for (uint32_t b = e->start; b < e->end(); ++b)
            out[b] = {e->cnid, e->info};
    return out;
}

EntrySpec file(const std::string &path, uint64_t bytes, uint32_t pieces = 1, uint64_t rsrc = 0)
{
    EntrySpec e;
    e.path = path;
    e.data.content = Content::seeded(path.size(), bytes);
    e.data.pieces = pieces;
    if (rsrc)
        e.rsrc.content = Content::seeded(path.size() + 1, rsrc);
    return e;
}

struct Built
{
    Manifest manifest;
    std::unique_ptr<HFSPlusVolume> volume;
    std::unique_ptr<HFSPlusFileForkSet> immutable;
    std::unique_ptr<ModelWindow> window;
    std::vector<std::pair<uint32_t, uint32_t>> marked;
    KRStatus status;
};

Built buildAndMap(const TempDir &dir, const VolumeSpec &spec)
{
    Built b;
    const std::string image = dir.file("map.img");
    auto m = buildVolume(spec, Target{image});
    if (!m.ok()) {
        ADD_FAILURE() << m.error().describe();
        return b;
    }
    b.manifest = *m;
    auto v = KRDefragVolume::initWithDevice(image);
    if (!v.ok()) {
        ADD_FAILURE() << v.error().description();
        return b;
    }
    b.volume = std::move(v.value());
    auto imm = b.volume->immutableForkIDs(false);
    if (!imm.ok()) {
        ADD_FAILURE() << imm.error().description();
        return b;
    }
    b.immutable = std::move(imm.value());
    b.window = std::make_unique<ModelWindow>(0, b.volume->totalBlocks());
    HFSPlusWindowBuilder builder(
        *b.volume, *b.window, *b.immutable, [&b](uint32_t start, uint32_t count) -> KRStatus {
            b.marked.push_back({start, count});
            return {};
        });
    b.status = builder.build();
    return b;
}

// What the manifest says every block holds.
std::vector<Owner> expectedOwners(const Built &b, uint32_t blockSize)
{
    const Manifest &m = b.manifest;
    std::vector<Owner> out(m.totalBlocks);
    auto mark = [&](const std::vector<Extent> &ext, uint32_t cnid, uint32_t info) {
        for (auto &x : ext)
            for (uint32_t i = 0; i < x.count; ++i)
                out[x.start + i] = {cnid, info};
    };
    const uint32_t fixed = (1536 + blockSize - 1) / blockSize;
    for (uint32_t i = 0; i < fixed; ++i)
        out[i] = {0, 0};
    out[m.totalBlocks - 1] = {0, 0};
    for (auto &e : m.specialFiles)
        mark(e.data.extents, e.cnid, HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, 0));
    for (auto &e : m.entries) {
        if (e.kind == EntryKind::Folder)
            continue;
        const bool journal = e.path == kJournalPath || e.path == kJournalInfoPath;
        mark(e.data.extents,
             e.cnid,
             journal ? 0 : HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, 0));
        mark(e.rsrc.extents, e.cnid, HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, 0xFF));
    }
    return out;
}

VolumeSpec fragmentedSpec(bool journaled)
{
    VolumeSpec s;
    s.name = "Window";
    s.sizeBytes = 48 << 20;
    s.blockSize = 4096;
    s.journaled = journaled;
    s.journalBytes = journaled ? 1 << 20 : 0;
    s.entries.push_back(file("/contiguous", 40000));
    s.entries.push_back(file("/three", 3 * 8192, 3));
    s.entries.push_back(file("/overflow", 20 * 4096, 20));
    s.entries.push_back(file("/both forks", 12000, 2, 9000));
    EntrySpec a = file("/a", 6 * 4096, 3), b = file("/b", 6 * 4096, 3);
    a.data.interleaveGroup = b.data.interleaveGroup = 1;
    s.entries.push_back(a);
    s.entries.push_back(b);
    return s;
}

} // namespace

class WindowMap : public ::testing::TestWithParam<bool>
{};

TEST_P(WindowMap, EveryBlockHasTheOwnerTheManifestNames)
{
    TempDir dir;
    Built b = buildAndMap(dir, fragmentedSpec(GetParam()));
    ASSERT_TRUE(b.window);
    ASSERT_TRUE(b.status.ok()) << b.status.error().description();
    EXPECT_TRUE(b.marked.empty());
    auto got = ownersOf(*b.window);
    auto want = expectedOwners(b, 4096);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "block " << i;
    // Every allocated extent counts, whole.
    uint64_t data = 0;
    for (auto &o : want)
        data += (o.info >> 24) == kHFSPlusExtentAllocated;
    EXPECT_EQ(b.window->dataBlockTotal(), data);
    if (GetParam()) {
        const ManifestEntry *j = b.manifest.find(kJournalPath);
        ASSERT_TRUE(j);
        EXPECT_EQ(got[j->data.extents[0].start], (Owner{j->cnid, 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, WindowMap, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "Journaled" : "Plain");
});

TEST(WindowMap, BitmapContradictionsBecomeFixedOrAllocated)
{
    TempDir dir;
    VolumeSpec s = fragmentedSpec(false);
    // Build once to learn where things lie, then flip one free and one used bit.
    Built first = buildAndMap(dir, s);
    ASSERT_TRUE(first.window && first.status.ok());
    const uint32_t total = first.manifest.totalBlocks;
    const uint32_t freeBlock = total - 20;
    const uint32_t usedBlock = first.manifest.find("/three")->data.extents[1].start + 1;
    ASSERT_EQ(ownersOf(*first.window)[freeBlock], Owner{});
    first = {};

    TempDir dir2;
    s.corruptions.push_back({"bitmap-bit", {std::to_string(freeBlock)}});
    s.corruptions.push_back({"bitmap-bit", {std::to_string(usedBlock)}});
    Built b = buildAndMap(dir2, s);
    ASSERT_TRUE(b.window);
    ASSERT_TRUE(b.status.ok()) << b.status.error().description();
    auto got = ownersOf(*b.window);
    EXPECT_EQ(got[freeBlock], (Owner{0, 0}));
    EXPECT_EQ(got[freeBlock - 1], Owner{});
    EXPECT_EQ(got[freeBlock + 1], Owner{});
    EXPECT_EQ(b.marked, (std::vector<std::pair<uint32_t, uint32_t>>{{usedBlock, 1}}));
    EXPECT_EQ(got[usedBlock].cnid, b.manifest.find("/three")->cnid);
}

TEST(WindowMap, AWindowFromABlockKeepsOnlyWhatLiesInIt)
{
    TempDir dir;
    Built whole = buildAndMap(dir, fragmentedSpec(true));
    ASSERT_TRUE(whole.window && whole.status.ok());
    const uint32_t from = whole.manifest.find("/overflow")->data.extents[5].start + 1;
    auto all = ownersOf(*whole.window);

    ModelWindow part(from, whole.volume->totalBlocks());
    HFSPlusWindowBuilder builder(
        *whole.volume, part, *whole.immutable, [](uint32_t, uint32_t) { return KRStatus(); });
    KRStatus s = builder.build();
    ASSERT_TRUE(s.ok()) << s.error().description();
    EXPECT_EQ(part.startBlock(), from);
    for (auto e = part.firstEntry(); e; e = part.nextEntry(*e))
        for (uint32_t b = e->start; b < e->end(); ++b)
            ASSERT_EQ((Owner{e->cnid, e->info}), all[b]) << "block " << b;
}

namespace {

// Counts the files of a walk that leaves the node cache alone.
struct CountingScanner : HFSPlusCatalogFileScanner
{
    size_t files = 0;
    bool scanCatalogFile(const uint8_t *, const uint8_t *, std::optional<KRDefragError> &) override
    {
        ++files;
        return true;
    }
};

} // namespace

// The rounds after a window build look up the window's files in the order of
// their blocks: a catalog that fits in the node cache is cached by the build,
// so those look-ups read nothing from the device. A walk that does not ask
// for it (FRAGINFO, SCAN), or a catalog too large for the cache, leaves the
// cache as it was.
TEST(WindowMap, ABuildLeavesACatalogThatFitsCachedForTheLookupsAfterIt)
{
    TempDir dir;
    VolumeSpec s;
    s.name = "Lookups";
    s.sizeBytes = 32 << 20;
    s.blockSize = 4096;
    for (int i = 0; i < 600; ++i)
        s.entries.push_back(file("/d" + std::to_string(i % 7) + "/file number " + std::to_string(i),
                                 4096 + uint64_t(i % 3) * 4096,
                                 1 + i % 2));
    const std::string image = dir.file("lookups.img");
    auto m = buildVolume(s, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();

    struct Case
    {
        const char *name;
        bool windowBuild; // else a walk that does not ask
        bool smallCache;  // a node cache smaller than the catalog
        bool lookupsRead; // the look-ups after the walk read the device
    };
    const Case cases[] = {
        {"window build", true, false, false},
        {"window build, catalog larger than the cache", true, true, true},
        {"plain walk", false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto v = KRDefragVolume::initWithDevice(image);
        ASSERT_TRUE(v.ok()) << v.error().description();
        HFSPlusVolume &vol = *v.value();
        HFSPlusCatalog &catalog = *vol.catalog();
        ASSERT_TRUE(vol.catalogScanUsesBulkWalk());
        const uint32_t usedNodes = catalog.nodeCount() - catalog.freeNodes();
        ASSERT_GT(usedNodes, 8u);
        if (c.smallCache)
            catalog.setNodeCacheSize(uint64_t(usedNodes / 2) * catalog.nodeSize());
        const uint64_t cachedBefore = catalog.cachedNodeCount();
        if (c.windowBuild) {
            auto imm = vol.immutableForkIDs(false);
            ASSERT_TRUE(imm.ok());
            ModelWindow window(0, vol.totalBlocks());
            HFSPlusWindowBuilder builder(
                vol, window, *imm.value(), [](uint32_t, uint32_t) { return KRStatus(); });
            KRStatus built = builder.build();
            ASSERT_TRUE(built.ok()) << built.error().description();
        } else {
            CountingScanner scanner;
            ASSERT_TRUE(vol.scanCatalogFiles(scanner).ok());
            EXPECT_EQ(scanner.files, 600u);
            EXPECT_EQ(catalog.cachedNodeCount(), cachedBefore);
        }
        EXPECT_LE(catalog.cachedNodeCount() * catalog.nodeSize(), catalog.nodeCacheSize());

        const uint64_t readsBefore = vol.deviceReadCount();
        size_t found = 0;
        for (const auto &e : m->entries) {
            if (e.kind == EntryKind::Folder)
                continue;
            hfs::HFSPlusCatalogRecord record;
            ASSERT_TRUE(catalog.copyRecord(record, e.cnid).ok()) << e.path;
            ASSERT_EQ(record.type, hfs::kHFSPlusFileRecord) << e.path;
            EXPECT_EQ(record.u.file.fileID, e.cnid);
            ++found;
        }
        EXPECT_EQ(found, 600u);
        EXPECT_EQ(vol.deviceReadCount() > readsBefore, c.lookupsRead)
            << vol.deviceReadCount() - readsBefore << " reads";
    }
}
