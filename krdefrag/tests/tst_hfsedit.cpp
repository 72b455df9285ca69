// The defragmenter's metadata editing on volumes the image builder writes:
// B-tree node editing, the extents-overflow tree against a plain model,
// catalog fork rewrites, the allocation bitmap and the free-block count,
// cache write-back with failing writes and pinned entries. After every
// write-back the builder's verifier must find the volume consistent.

#include "krdefrag/HFSPlus/hfsplusallocation.h"
#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusextents.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/hfsbuild/volumebuilder.h"
#include "tests/support/faultydisk.h"
#include "tests/support/testbed.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace hfs {
bool operator==(const HFSPlusExtentDescriptor &a, const HFSPlusExtentDescriptor &b)
{
    return a.startBlock == b.startBlock && a.blockCount == b.blockCount;
}
} // namespace hfs

using namespace kr::hfsbuild;
using kr::test::TempDir;

namespace {

std::unique_ptr<HFSPlusVolume> openVolume(const std::string &image)
{
    auto v = KRDefragVolume::initWithDevice(image);
    if (!v) {
        ADD_FAILURE() << v.error().description();
        return nullptr;
    }
    return std::move(v.value());
}

std::string verify(const std::string &image)
{
    auto v = Verifier::open(image);
    if (!v.ok())
        return "cannot open: " + v.error().message;
    v->verify();
    return v->table();
}

EntrySpec
fragmentedFile(std::string path, uint32_t pieces, uint32_t blocksPerPiece, uint32_t blockSize)
{
    EntrySpec e;
    e.path = std::move(path);
    e.data.content = Content::seeded(pieces * 7 + blocksPerPiece,
                                     uint64_t(pieces) * blocksPerPiece * blockSize);
    e.data.pieces = pieces;
    return e;
}

// A volume with an extents tree of small nodes, so a few dozen records
// make a tree of several levels.
VolumeSpec smallNodeSpec(uint32_t files, uint32_t pieces)
{
    VolumeSpec s;
    s.name = "Edit";
    s.blockSize = 4096;
    s.sizeBytes = 48 << 20;
    s.date = 3786912000u;
    s.extentsNodeSize = 512;
    s.extentsBytes = 256 << 10;
    for (uint32_t i = 0; i < files; ++i)
        s.entries.push_back(fragmentedFile("/f" + std::to_string(i), pieces, 8, s.blockSize));
    return s;
}

using Descriptors = std::vector<hfs::HFSPlusExtentDescriptor>;

// Every overflow record of the tree, read along the leaf chain.
std::map<std::tuple<uint32_t, uint8_t, uint32_t>, Descriptors> treeRecords(HFSPlusExtents &tree)
{
    std::map<std::tuple<uint32_t, uint8_t, uint32_t>, Descriptors> out;
    uint32_t next = tree.firstLeafNode();
    for (uint32_t hops = 0; next && hops <= tree.nodeCount(); ++hops) {
        auto node = tree.cachedNodeWithIndex(next);
        if (!node) {
            ADD_FAILURE() << node.error().description();
            return out;
        }
        HFSPlusBTreeNode *n = node->get();
        EXPECT_EQ(n->kind(), hfs::kBTLeafNode);
        for (uint32_t i = 0; i < n->recordCount(); ++i) {
            const uint8_t *r = n->recordDataAtIndex(i);
            Descriptors d(8);
            memcpy(d.data(), r + 12, 64);
            hfs::swapExtentRecord(d.data());
            out[{hfs::be32(r + 4), r[2], hfs::be32(r + 8)}] = d;
        }
        next = n->fLink();
    }
    return out;
}

// The whole extent list of a data fork: catalog record, then overflow.
Descriptors forkList(HFSPlusVolume &v, uint32_t fileID)
{
    hfs::HFSPlusCatalogRecord rec;
    EXPECT_TRUE(v.catalog()->copyRecord(rec, fileID).ok());
    Descriptors out;
    uint32_t sum = 0;
    auto take = [&](const hfs::HFSPlusExtentDescriptor *d) {
        for (int i = 0; i < 8; ++i)
            if (d[i].startBlock && d[i].blockCount) {
                out.push_back(d[i]);
                sum += d[i].blockCount;
            }
    };
    take(rec.u.file.dataFork.extents);
    while (sum < rec.u.file.dataFork.totalBlocks) {
        hfs::HFSPlusExtentDescriptor d[8];
        uint32_t block = sum;
        EXPECT_TRUE(v.extents()->copyExtentRecord(d, block, fileID, 0).ok());
        hfs::swapExtentRecord(d);
        if (!d[0].startBlock || block != sum) {
            ADD_FAILURE() << "overflow record missing for " << fileID << " at " << sum;
            break;
        }
        take(d);
    }
    return out;
}

uint32_t fileIDOf(HFSPlusVolume &v, const std::string &path)
{
    hfs::HFSPlusCatalogRecord rec;
    EXPECT_TRUE(v.catalog()->copyRecordForPath(rec, path).ok());
    EXPECT_EQ(rec.type, hfs::kHFSPlusFileRecord) << path;
    return rec.u.file.fileID;
}

} // namespace

// ---- Node editing ----

TEST(NodeEditing, InsertDeleteReplaceKeepRecordsIntact)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(buildVolume(smallNodeSpec(1, 2), Target{image}).ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    HFSPlusExtents &tree = *v->extents();
    const uint32_t index = tree.getNextFreeNodeIndex();
    ASSERT_NE(index, 0u);
    std::vector<uint8_t> zeros(tree.nodeSize());
    auto ref = tree.cachedNodeWithIndex(index, zeros.data());
    ASSERT_TRUE(ref.ok());
    HFSPlusBTreeNode *n = ref->get();
    n->setupNewNode(hfs::kBTIndexNode);
    EXPECT_EQ(n->height(), 2);
    EXPECT_EQ(n->freeSpace(), 512u - 14 - 2);

    // Records of different sizes; record 0 deleted, the rest still read.
    auto rec = [](uint8_t fill, uint32_t size) {
        std::vector<uint8_t> r(size, fill);
        hfs::putBe16(r.data(), uint16_t(std::min<uint32_t>(size - 2, 4)));
        return r;
    };
    auto a = rec(0xA1, 10), b = rec(0xB2, 30), c = rec(0xC3, 6);
    ASSERT_TRUE(n->insertRecordData(b.data(), 30, 0).ok());
    ASSERT_TRUE(n->insertRecordData(a.data(), 10, 0).ok());
    ASSERT_TRUE(n->insertRecordData(c.data(), 6, 2).ok());
    ASSERT_EQ(n->recordCount(), 3);
    EXPECT_EQ(n->recordSizeAtIndex(1), 30u);
    EXPECT_EQ(memcmp(n->recordDataAtIndex(2), c.data(), 6), 0);
    ASSERT_TRUE(n->deleteRecordAtIndex(0).ok());
    ASSERT_EQ(n->recordCount(), 2);
    EXPECT_EQ(memcmp(n->recordDataAtIndex(0), b.data(), 30), 0);
    EXPECT_EQ(memcmp(n->recordDataAtIndex(1), c.data(), 6), 0);
    EXPECT_EQ(n->freeSpace(), 512u - 14 - 2 * 3 - 36);

    // Replacing needs the same size and key.
    auto b2 = b;
    b2[20] = 0x55;
    EXPECT_TRUE(n->setRecordData(b2.data(), 30, 0).ok());
    EXPECT_EQ(n->recordDataAtIndex(0)[20], 0x55);
    auto other = rec(0x11, 30);
    EXPECT_FALSE(n->setRecordData(other.data(), 30, 0).ok());
    EXPECT_FALSE(n->setRecordData(b2.data(), 29, 0).ok());
    EXPECT_FALSE(n->deleteRecordAtIndex(2).ok());
    EXPECT_FALSE(n->insertRecordData(a.data(), 10, 3).ok());

    // A record that exactly fills the node fits; one byte more does not.
    const uint32_t room = n->freeSpace() - 2;
    auto big = rec(0x77, room + 1);
    EXPECT_FALSE(n->insertRecordData(big.data(), room + 1, 2).ok());
    auto fill = rec(0x77, room);
    ASSERT_TRUE(n->insertRecordData(fill.data(), room, 2).ok());
    EXPECT_EQ(n->freeSpace(), 0u);
    n->validate();
    EXPECT_TRUE(n->isWellFormed());
    EXPECT_TRUE(n->dirty());
    n->setDirty(false); // not part of the tree: never written
}

// ---- Extents overflow tree against a model ----

namespace {

struct ForkState
{
    uint32_t fileID;
    Descriptors list; // current descriptors in fork order
};

// Records of a list: record 0 (catalog) and the overflow ones by start.
std::vector<std::pair<uint32_t, Descriptors>> packRecords(const Descriptors &list)
{
    std::vector<std::pair<uint32_t, Descriptors>> out;
    uint32_t offset = 0;
    for (size_t i = 0; i < list.size(); i += 8) {
        Descriptors r(8, hfs::HFSPlusExtentDescriptor{0, 0});
        uint32_t blocks = 0;
        for (size_t j = 0; j < 8 && i + j < list.size(); ++j) {
            r[j] = list[i + j];
            blocks += list[i + j].blockCount;
        }
        out.emplace_back(offset, r);
        offset += blocks;
    }
    return out;
}

Descriptors toDisk(Descriptors d)
{
    hfs::swapExtentRecord(d.data());
    return d;
}

} // namespace

TEST(ExtentsTree, RandomEditsMatchTheModelAndVerify)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    const uint32_t files = 12;
    ASSERT_TRUE(buildVolume(smallNodeSpec(files, 12), Target{image}).ok());
    ASSERT_EQ(verify(image), "");
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    HFSPlusExtents &tree = *v->extents();
    // Tiny caches: nearly every release evicts.
    tree.setNodeCacheSize(2 * tree.nodeSize());
    v->catalog()->setNodeCacheSize(v->catalog()->nodeSize());
    v->allocation()->setChunkCacheLimit(1);

    std::vector<ForkState> forks;
    std::map<std::tuple<uint32_t, uint8_t, uint32_t>, Descriptors> model;
    for (uint32_t i = 0; i < files; ++i) {
        ForkState f{fileIDOf(*v, "/f" + std::to_string(i)), {}};
        f.list = forkList(*v, f.fileID);
        ASSERT_EQ(f.list.size(), 12u);
        for (auto &[offset, rec] : packRecords(f.list))
            if (offset)
                model[{f.fileID, 0, offset}] = rec;
        forks.push_back(f);
    }
    ASSERT_EQ(treeRecords(tree), model);

    std::mt19937 rng(1234);
    uint32_t maxDepth = 0, flushes = 0;
    bool sawEmptyTree = false;
    for (int step = 0; step < 900; ++step) {
        ForkState &f = forks[rng() % forks.size()];
        const auto before = packRecords(f.list);
        // Phase 1 splits descriptors (records grow), phase 2 merges them
        // back (records go), the last phase mixes.
        const int phase = step < 300 ? 0 : step < 600 ? 1 : 2;
        const int edits = 1 + int(rng() % 12);
        for (int e = 0; e < edits; ++e) {
            const size_t i = rng() % f.list.size();
            const bool split = phase == 0 || (phase == 2 && rng() % 2);
            if (split && f.list[i].blockCount >= 2) {
                const uint32_t k = 1 + rng() % (f.list[i].blockCount - 1);
                hfs::HFSPlusExtentDescriptor tail{f.list[i].startBlock + k,
                                                  f.list[i].blockCount - k};
                f.list[i].blockCount = k;
                f.list.insert(f.list.begin() + long(i) + 1, tail);
            } else if (!split && i + 1 < f.list.size()
                       && f.list[i].startBlock + f.list[i].blockCount == f.list[i + 1].startBlock) {
                f.list[i].blockCount += f.list[i + 1].blockCount;
                f.list.erase(f.list.begin() + long(i) + 1);
            }
        }
        const auto after = packRecords(f.list);
        std::map<uint32_t, Descriptors> oldByKey, newByKey;
        for (auto &[o, r] : before)
            if (o)
                oldByKey[o] = r;
        for (auto &[o, r] : after)
            if (o)
                newByKey[o] = r;
        // Deletions first (keys may move), then rewrites, then insertions,
        // in a shuffled order.
        std::vector<uint32_t> dels, ups, ins;
        for (auto &[o, r] : oldByKey)
            (newByKey.count(o) ? ups : dels).push_back(o);
        for (auto &[o, r] : newByKey)
            if (!oldByKey.count(o))
                ins.push_back(o);
        std::shuffle(dels.begin(), dels.end(), rng);
        std::shuffle(ins.begin(), ins.end(), rng);
        for (uint32_t o : dels) {
            KRStatus s = tree.deleteExtentRecord(o, f.fileID, 0);
            ASSERT_TRUE(s.ok()) << s.error().description();
            model.erase({f.fileID, 0, o});
        }
        for (uint32_t o : ups) {
            KRStatus s = tree.updateExtentRecord(toDisk(newByKey[o]).data(), o, f.fileID, 0);
            ASSERT_TRUE(s.ok()) << s.error().description();
            model[{f.fileID, 0, o}] = newByKey[o];
        }
        for (uint32_t o : ins) {
            KRStatus s = tree.insertExtentRecord(toDisk(newByKey[o]).data(), o, f.fileID, 0);
            ASSERT_TRUE(s.ok()) << s.error().description();
            model[{f.fileID, 0, o}] = newByKey[o];
        }
        ASSERT_TRUE(
            v->catalog()->updateForkExtents(after[0].second.data(), f.fileID, 0, false).ok());
        maxDepth = std::max<uint32_t>(maxDepth, tree.treeDepth());
        sawEmptyTree = sawEmptyTree || tree.rootNode() == 0;
        ASSERT_EQ(tree.leafRecords(), model.size());

        if (step % 100 == 99) {
            ASSERT_EQ(treeRecords(tree), model) << "step " << step;
            KRStatus s = v->flush();
            ASSERT_TRUE(s.ok()) << s.error().description();
            ++flushes;
            ASSERT_EQ(verify(image), "") << "after step " << step;
        }
    }
    EXPECT_GE(maxDepth, 3u) << "the edits never made a three-level tree";
    // Merge everything back: the forks return to 12 descriptors (2 records).
    for (auto &f : forks) {
        const auto before = packRecords(f.list);
        Descriptors merged;
        for (auto &d : f.list) {
            if (!merged.empty()
                && merged.back().startBlock + merged.back().blockCount == d.startBlock)
                merged.back().blockCount += d.blockCount;
            else
                merged.push_back(d);
        }
        for (auto &[o, r] : before)
            if (o) {
                ASSERT_TRUE(tree.deleteExtentRecord(o, f.fileID, 0).ok());
                model.erase({f.fileID, 0, o});
            }
        f.list = merged;
        ASSERT_EQ(f.list.size(), 12u);
        ASSERT_TRUE(v->catalog()->updateForkExtents(f.list.data(), f.fileID, 0, false).ok());
        sawEmptyTree = sawEmptyTree || tree.rootNode() == 0;
        for (auto &[o, r] : packRecords(f.list))
            if (o) {
                ASSERT_TRUE(tree.insertExtentRecord(toDisk(r).data(), o, f.fileID, 0).ok());
                model[{f.fileID, 0, o}] = r;
            }
    }
    ASSERT_EQ(treeRecords(tree), model);
    ASSERT_TRUE(v->flush().ok());
    EXPECT_EQ(verify(image), "");
    EXPECT_GE(flushes, 9u);
    v.reset();

    // Reopened, the tree reads back as the model said.
    v = openVolume(image);
    ASSERT_TRUE(v);
    EXPECT_EQ(treeRecords(*v->extents()), model);
    for (auto &f : forks)
        EXPECT_EQ(forkList(*v, f.fileID).size(), f.list.size());
}

// ---- Small trees: growth and collapse at the edges ----

TEST(ExtentsTree, RootSplitsAtFiftyThreeAndCollapsesBack)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    VolumeSpec spec = smallNodeSpec(1, 2);
    spec.extentsNodeSize = 4096;
    spec.extentsBytes = 64 << 10;
    ASSERT_TRUE(buildVolume(spec, Target{image}).ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    HFSPlusExtents &tree = *v->extents();
    ASSERT_EQ(tree.rootNode(), 0u);
    // Records of a made-up file are enough for the tree's shape; the volume
    // is not flushed.
    Descriptors rec(8, hfs::HFSPlusExtentDescriptor{0, 0});
    rec[0] = {100, 1};
    const auto disk = toDisk(rec);
    ASSERT_TRUE(tree.insertExtentRecord(disk.data(), 10, 5000, 0).ok());
    EXPECT_EQ(tree.treeDepth(), 1);
    EXPECT_NE(tree.rootNode(), 0u);
    EXPECT_EQ(tree.firstLeafNode(), tree.rootNode());
    EXPECT_EQ(tree.lastLeafNode(), tree.rootNode());
    for (uint32_t i = 1; i < 52; ++i)
        ASSERT_TRUE(tree.insertExtentRecord(disk.data(), 10 + i * 10, 5000, 0).ok());
    EXPECT_EQ(tree.treeDepth(), 1);
    EXPECT_EQ(tree.insertExtentRecord(disk.data(), 10, 5000, 0).error().description(),
              "Overflow extent record collision.");
    // The 53rd record splits the leaf root into two leaves of 26.
    ASSERT_TRUE(tree.insertExtentRecord(disk.data(), 5, 5000, 0).ok());
    EXPECT_EQ(tree.treeDepth(), 2);
    EXPECT_EQ(tree.leafRecords(), 53u);
    {
        auto root = tree.cachedNodeWithIndex(tree.rootNode());
        ASSERT_TRUE(root.ok());
        ASSERT_EQ(root->get()->kind(), hfs::kBTIndexNode);
        ASSERT_EQ(root->get()->recordCount(), 2);
        // The smallest key reached the index record.
        EXPECT_EQ(hfs::be32(root->get()->recordDataAtIndex(0) + 8), 5u);
        auto left = tree.cachedNodeWithIndex(tree.firstLeafNode());
        auto right = tree.cachedNodeWithIndex(tree.lastLeafNode());
        EXPECT_EQ(left->get()->recordCount(), 27);
        EXPECT_EQ(right->get()->recordCount(), 26);
        EXPECT_EQ(left->get()->fLink(), right->get()->index());
        EXPECT_EQ(right->get()->bLink(), left->get()->index());
    }
    // A block between two records finds the lower one.
    hfs::HFSPlusExtentDescriptor out[8];
    uint32_t block = 237;
    ASSERT_TRUE(tree.copyExtentRecord(out, block, 5000, 0).ok());
    EXPECT_EQ(block, 230u);
    // Deleting the right leaf empties it: the root collapses to the left.
    const uint32_t freeBefore = tree.freeNodes();
    for (uint32_t i = 26; i < 52; ++i)
        ASSERT_TRUE(tree.deleteExtentRecord(10 + i * 10, 5000, 0).ok()) << i;
    EXPECT_EQ(tree.treeDepth(), 1);
    EXPECT_EQ(tree.freeNodes(), freeBefore + 2);
    EXPECT_EQ(tree.firstLeafNode(), tree.rootNode());
    EXPECT_EQ(tree.lastLeafNode(), tree.rootNode());
    EXPECT_EQ(tree.deleteExtentRecord(9999, 5000, 0).error().description(),
              "Overflow extent record missing.");
    ASSERT_TRUE(tree.deleteExtentRecord(5, 5000, 0).ok());
    for (uint32_t i = 0; i < 26; ++i)
        ASSERT_TRUE(tree.deleteExtentRecord(10 + i * 10, 5000, 0).ok());
    EXPECT_EQ(tree.rootNode(), 0u);
    EXPECT_EQ(tree.treeDepth(), 0);
    EXPECT_EQ(tree.leafRecords(), 0u);
    EXPECT_EQ(tree.firstLeafNode(), 0u);
    EXPECT_EQ(tree.freeNodes(), freeBefore + 3);
    ASSERT_TRUE(v->flush().ok());
    EXPECT_EQ(verify(image), "");
}

TEST(ExtentsTree, FullTreeFileIsCongestedAndStaysValid)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    VolumeSpec spec = smallNodeSpec(1, 2);
    spec.extentsBytes = 4 * 512; // header node and three more
    ASSERT_TRUE(buildVolume(spec, Target{image}).ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    HFSPlusExtents &tree = *v->extents();
    Descriptors rec(8, hfs::HFSPlusExtentDescriptor{0, 0});
    rec[0] = {100, 1};
    const auto disk = toDisk(rec);
    KRStatus s;
    uint32_t inserted = 0;
    for (uint32_t i = 1; i < 200 && s.ok(); ++i) {
        s = tree.insertExtentRecord(disk.data(), i, 6000, 0);
        inserted += s.ok();
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().description(),
              "Overflow extents file is too congested, unable to continue.");
    EXPECT_EQ(tree.leafRecords(), inserted);
    // Everything inserted is still found.
    for (uint32_t i = 1; i <= inserted; ++i) {
        hfs::HFSPlusExtentDescriptor out[8];
        uint32_t block = i;
        ASSERT_TRUE(tree.copyExtentRecord(out, block, 6000, 0).ok());
        EXPECT_EQ(block, i);
    }
}

// ---- Allocation bitmap ----

namespace {

// The first run of `n` free blocks from `from`.
uint32_t findFree(HFSPlusVolume &v, uint32_t n, uint32_t from)
{
    for (uint32_t b = from; b + n <= v.totalBlocks();) {
        auto run = v.allocation()->isClear(b, n);
        if (!run.ok())
            return 0;
        if (run.value() == n)
            return b;
        b += run.value() + 1;
    }
    return 0;
}

} // namespace

TEST(Allocation, SetAndClearMoveTheFreeCountByChangedBits)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(buildVolume(smallNodeSpec(2, 3), Target{image}).ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    HFSPlusAllocation &a = *v->allocation();
    EXPECT_EQ(a.chunkSize(), 32768u);
    const uint32_t free0 = v->hostVolumeHeader().freeBlocks;
    const uint32_t b = findFree(*v, 40, v->firstDataBlock());
    ASSERT_NE(b, 0u);
    struct Step
    {
        bool set;
        uint32_t start, count, changed;
        int64_t freeDelta; // from the start
    };
    const std::vector<Step> steps = {
        {true, b, 10, 10, -10},     // ten free blocks taken
        {true, b, 10, 0, -10},      // again: nothing changes
        {true, b + 5, 10, 5, -15},  // half of it was set
        {false, b + 3, 4, 4, -11},  // a hole
        {false, b, 20, 11, 0},      // clears only what was set
        {true, b + 1, 33, 33, -33}, // crosses whole bytes and odd ends
        {false, b + 1, 33, 33, 0},
    };
    for (const auto &st : steps) {
        auto r = st.set ? a.set(st.start, st.count) : a.clear(st.start, st.count);
        ASSERT_TRUE(r.ok()) << r.error().description();
        EXPECT_EQ(r.value(), st.changed) << st.start << "+" << st.count;
        EXPECT_EQ(int64_t(v->hostVolumeHeader().freeBlocks), int64_t(free0) + st.freeDelta);
    }
    auto clearRun = a.isClear(b, 40);
    EXPECT_EQ(clearRun.value(), 40u);
    ASSERT_TRUE(a.set(b + 7, 1).ok());
    EXPECT_EQ(a.isClear(b, 40).value(), 7u);
    EXPECT_EQ(a.isClear(b + 7, 40).value(), 0u);
    EXPECT_EQ(a.isSet(b + 7, 40).value(), 1u);
    ASSERT_TRUE(a.clear(b + 7, 1).ok());

    // Out of range: an error, and nothing changes.
    const uint64_t bits = a.logicalSize() * 8;
    auto bad = a.set(uint32_t(bits - 2), 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().description(),
              "Allocation block " + std::to_string(bits + 1) + " is out of range.");
    EXPECT_EQ(v->hostVolumeHeader().freeBlocks, free0);
    ASSERT_TRUE(v->flush().ok());
    EXPECT_EQ(verify(image), "");
}

// ---- Write-back failures and pinned caches ----

TEST(WriteBack, FailedWriteKeepsEntriesDirtyAndIsReported)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(buildVolume(smallNodeSpec(4, 12), Target{image}).ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    HFSPlusExtents &tree = *v->extents();
    HFSPlusAllocation &a = *v->allocation();
    tree.setNodeCacheSize(tree.nodeSize()); // one unreferenced node
    a.setChunkCacheLimit(1);

    const uint32_t id = fileIDOf(*v, "/f1");
    Descriptors list = forkList(*v, id);
    ASSERT_EQ(list.size(), 12u);
    // Split the last descriptor: the overflow record changes in place.
    Descriptors rec(8, hfs::HFSPlusExtentDescriptor{0, 0});
    uint32_t offset = 0;
    for (int i = 0; i < 8; ++i)
        offset += list[i].blockCount;
    for (int i = 8; i < 12; ++i)
        rec[i - 8] = list[i];
    rec[4] = {rec[3].startBlock + 1, rec[3].blockCount - 1};
    rec[3].blockCount = 1;
    const uint32_t freeBlock = findFree(*v, 4, v->firstDataBlock());
    ASSERT_NE(freeBlock, 0u);

    // Every device write fails.
    int failures = 0;
    v->setWriteFault([&](uint64_t, size_t) {
        ++failures;
        return EIO;
    });
    ASSERT_TRUE(tree.updateExtentRecord(toDisk(rec).data(), offset, id, 0).ok());
    ASSERT_EQ(a.set(freeBlock, 4).value(), 4u);
    EXPECT_GE(tree.dirtyNodeCount(), 1u);
    // Evictions that cannot write keep the entries (parked).
    for (uint32_t n = 1; n < 8; ++n)
        (void) tree.cachedNodeWithIndex(n);
    for (uint32_t c = 0; c < a.chunkCount(); ++c)
        (void) a.cachedChunkWithChunkIndex(c);
    EXPECT_GE(tree.dirtyNodeCount(), 1u);
    EXPECT_EQ(a.dirtyChunkCount(), 1u);
    KRStatus s = v->flush();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().description(), "Write failure.");
    EXPECT_GE(tree.dirtyNodeCount(), 1u);
    EXPECT_EQ(a.dirtyChunkCount(), 1u);
    EXPECT_GT(failures, 0);
    EXPECT_TRUE(v->headerDirty());

    // The device works again: the next flush writes everything.
    v->setWriteFault(nullptr);
    s = v->flush();
    ASSERT_TRUE(s.ok()) << s.error().description();
    EXPECT_EQ(tree.dirtyNodeCount(), 0u);
    EXPECT_EQ(a.dirtyChunkCount(), 0u);
    ASSERT_TRUE(a.clear(freeBlock, 4).ok());
    ASSERT_TRUE(v->flush().ok());
    EXPECT_EQ(verify(image), "");
    v.reset();
    v = openVolume(image);
    ASSERT_TRUE(v);
    EXPECT_EQ(forkList(*v, id).size(), 13u);
}

TEST(WriteBack, FailedHeaderWriteIsReportedAndRetried)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(buildVolume(smallNodeSpec(1, 2), Target{image}).ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    const uint32_t b = findFree(*v, 3, v->firstDataBlock());
    ASSERT_TRUE(v->allocation()->set(b, 3).ok());
    ASSERT_TRUE(v->allocation()->flush());
    // Only the header at byte 1024 fails.
    v->setWriteFault([](uint64_t offset, size_t n) { return n && offset == 1024 ? EIO : 0; });
    KRStatus s = v->flush();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().description().find("Write failed"), std::string::npos);
    EXPECT_TRUE(v->headerDirty());
    v->setWriteFault(nullptr);
    ASSERT_TRUE(v->flush().ok());
    ASSERT_TRUE(v->allocation()->clear(b, 3).ok());
    ASSERT_TRUE(v->flush().ok());
    EXPECT_EQ(verify(image), "");
}

TEST(WriteBack, PinnedEntriesAreNotWrittenUntilFlush)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(buildVolume(smallNodeSpec(4, 12), Target{image}).ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    HFSPlusExtents &tree = *v->extents();
    HFSPlusAllocation &a = *v->allocation();
    tree.setNodeCacheSize(tree.nodeSize());
    a.setChunkCacheLimit(1);
    ASSERT_TRUE(v->flush().ok());
    v->setPinsDirtyCaches(true);
    uint64_t writes = 0;
    v->setWriteFault([&](uint64_t, size_t n) {
        writes += n != 0;
        return 0;
    });
    const uint32_t b = findFree(*v, 2, v->firstDataBlock());
    ASSERT_TRUE(a.set(b, 2).ok());
    const uint32_t id = fileIDOf(*v, "/f2");
    Descriptors list = forkList(*v, id);
    uint32_t offset = 0;
    for (int i = 0; i < 8; ++i)
        offset += list[i].blockCount;
    Descriptors rec(8, hfs::HFSPlusExtentDescriptor{0, 0});
    for (int i = 8; i < 12; ++i)
        rec[i - 8] = list[i];
    ASSERT_TRUE(tree.updateExtentRecord(toDisk(rec).data(), offset, id, 0).ok());
    // Fill the caches many times over: nothing may be written.
    for (uint32_t n = 1; n < tree.nodeCount() && n < 64; ++n)
        (void) tree.cachedNodeWithIndex(n);
    for (uint32_t c = 0; c < a.chunkCount(); ++c)
        (void) a.cachedChunkWithChunkIndex(c);
    EXPECT_EQ(writes, 0u);
    EXPECT_EQ(a.dirtyChunkCount(), 1u);
    ASSERT_TRUE(v->flush().ok());
    EXPECT_GT(writes, 0u);
    EXPECT_EQ(a.dirtyChunkCount(), 0u);
    EXPECT_LE(tree.cachedNodeCount(), 1u);
    v->setPinsDirtyCaches(false);
    ASSERT_TRUE(a.clear(b, 2).ok());
    ASSERT_TRUE(v->flush().ok());
    EXPECT_EQ(verify(image), "");
}

// ---- Fork extents ----

#include "krdefrag/HFSPlus/hfsplusforkextents.h"

namespace {

// Copies `count` blocks as the tasks do: through the volume.
void copyBlocks(HFSPlusVolume &v, uint32_t from, uint32_t to, uint32_t count)
{
    std::vector<uint8_t> buf(size_t(count) * v.blockSize());
    ASSERT_TRUE(v.read(buf.data(), buf.size(), uint64_t(from) * v.blockSize()).ok());
    ASSERT_TRUE(v.write(buf.data(), buf.size(), uint64_t(to) * v.blockSize()).ok());
}

std::string verifyWithManifest(const std::string &image, const Manifest &m)
{
    auto v = Verifier::open(image);
    if (!v.ok())
        return "cannot open: " + v.error().message;
    v->verify();
    v->compareManifest(m);
    std::string out;
    // Extents are expected to differ from the manifest; content may not.
    for (const auto &f : v->findings())
        if (f.code != "MANIFEST_MISMATCH" || f.message.find("extent") == std::string::npos)
            out += f.code + "\t" + f.message + "\t" + f.where + "\n";
    return out;
}

} // namespace

TEST(ForkExtents, MovesRewriteCatalogOverflowAndBitmap)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    VolumeSpec spec = smallNodeSpec(0, 1);
    spec.entries.push_back(fragmentedFile("/three", 3, 4, spec.blockSize));
    spec.entries.push_back(fragmentedFile("/ten", 10, 2, spec.blockSize));
    spec.entries.push_back(fragmentedFile("/twenty", 1, 20, spec.blockSize));
    auto manifest = buildVolume(spec, Target{image});
    ASSERT_TRUE(manifest.ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    v->extents()->setNodeCacheSize(v->extents()->nodeSize());
    v->catalog()->setNodeCacheSize(v->catalog()->nodeSize());
    v->allocation()->setChunkCacheLimit(1);
    const uint32_t free0 = v->hostVolumeHeader().freeBlocks;

    // Three extents to one free run: one descriptor, old blocks free.
    const uint32_t three = fileIDOf(*v, "/three");
    auto f = HFSPlusForkExtents::initWithVolume(*v, three, 0);
    ASSERT_TRUE(f.ok()) << f.error().description();
    ASSERT_EQ(f.value()->originalDescriptorCount(), 3u);
    const Descriptors old3 = forkList(*v, three);
    uint32_t dest = findFree(*v, 12, v->firstDataBlock());
    ASSERT_NE(dest, 0u);
    uint32_t at = dest;
    for (auto &d : old3) {
        copyBlocks(*v, d.startBlock, at, d.blockCount);
        ASSERT_TRUE(f.value()->move(d.startBlock, at, d.blockCount).ok());
        at += d.blockCount;
    }
    ASSERT_TRUE(f.value()->update().ok());
    Descriptors now = forkList(*v, three);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].startBlock, dest);
    EXPECT_EQ(now[0].blockCount, 12u);
    for (auto &d : old3)
        EXPECT_EQ(v->allocation()->isClear(d.startBlock, d.blockCount).value(), d.blockCount);
    EXPECT_EQ(v->allocation()->isSet(dest, 12).value(), 12u);
    EXPECT_EQ(v->hostVolumeHeader().freeBlocks, free0);

    // Ten extents (one overflow record) made contiguous lose the record.
    const uint32_t ten = fileIDOf(*v, "/ten");
    auto g = HFSPlusForkExtents::initWithVolume(*v, ten, 0);
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g.value()->originalRecords().size(), 2u);
    const Descriptors old10 = forkList(*v, ten);
    dest = findFree(*v, 20, v->firstDataBlock());
    at = dest;
    // Moved last to first: the list's order is the fork's, not the moves'.
    for (size_t i = old10.size(); i-- > 0;) {
        uint32_t to = dest + 2 * uint32_t(i);
        copyBlocks(*v, old10[i].startBlock, to, 2);
        ASSERT_TRUE(g.value()->move(old10[i].startBlock, to, 2).ok());
    }
    ASSERT_TRUE(g.value()->update().ok());
    EXPECT_EQ(g.value()->originalRecords().size(), 1u);
    EXPECT_EQ(forkList(*v, ten).size(), 1u);
    hfs::HFSPlusExtentDescriptor out[8];
    uint32_t block = 16;
    ASSERT_TRUE(v->extents()->copyExtentRecord(out, block, ten, 0).ok());
    EXPECT_EQ(out[0].startBlock, 0u) << "the overflow record stayed";

    // The middle 5 blocks of a 20-block extent: three descriptors.
    const uint32_t twenty = fileIDOf(*v, "/twenty");
    auto h = HFSPlusForkExtents::initWithVolume(*v, twenty, 0);
    ASSERT_TRUE(h.ok());
    const auto whole = forkList(*v, twenty);
    ASSERT_EQ(whole.size(), 1u);
    dest = findFree(*v, 5, v->firstDataBlock());
    copyBlocks(*v, whole[0].startBlock + 7, dest, 5);
    auto bad = h.value()->move(whole[0].startBlock + 17, dest, 5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().description(),
              "Invalid extent range with start block = " + std::to_string(whole[0].startBlock + 17)
                  + " and block count = 5 encountered when processing file ID = "
                  + std::to_string(twenty) + " (twenty).");
    ASSERT_TRUE(h.value()->move(whole[0].startBlock + 7, dest, 5).ok());
    ASSERT_EQ(h.value()->modifiedDescriptors()->size(), 3u);
    ASSERT_TRUE(h.value()->update().ok());
    now = forkList(*v, twenty);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[1].startBlock, dest);
    EXPECT_EQ(now[1].blockCount, 5u);
    // From a block inside the moved piece: it is cut there, the others
    // (which lie further up the volume) stay whole, in fork order.
    ASSERT_LT(dest, whole[0].startBlock);
    auto cut = h.value()->copyExtentDescriptors(dest + 2);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[0], now[0]);
    EXPECT_EQ(cut[1].startBlock, dest + 2);
    EXPECT_EQ(cut[1].blockCount, 3u);
    EXPECT_EQ(cut[2], now[2]);
    EXPECT_EQ(h.value()->copyExtentDescriptors(now[2].startBlock + 1).size(), 1u);

    EXPECT_EQ(v->hostVolumeHeader().freeBlocks, free0);
    ASSERT_TRUE(v->flush().ok());
    EXPECT_EQ(verifyWithManifest(image, *manifest), "");

    // Deleting every extent leaves an empty fork and frees its blocks.
    auto z = HFSPlusForkExtents::initWithVolume(*v, twenty, 0);
    ASSERT_TRUE(z.ok());
    z.value()->deleteAllExtents();
    ASSERT_TRUE(z.value()->update().ok());
    EXPECT_EQ(v->hostVolumeHeader().freeBlocks, free0 + 20);
    hfs::HFSPlusCatalogRecord rec;
    ASSERT_TRUE(v->catalog()->copyRecord(rec, twenty).ok());
    EXPECT_EQ(rec.u.file.dataFork.logicalSize, 0u);
    EXPECT_EQ(rec.u.file.dataFork.totalBlocks, 0u);
    EXPECT_EQ(rec.u.file.dataFork.extents[0].startBlock, 0u);
    ASSERT_TRUE(v->flush().ok());
    EXPECT_EQ(verify(image), "");
}

TEST(ForkExtents, ReadErrorsNameTheFile)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(buildVolume(smallNodeSpec(1, 2), Target{image}).ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    const uint32_t id = fileIDOf(*v, "/f0");
    auto bad = HFSPlusForkExtents::initWithVolume(*v, id, 7);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().description(),
              "File ID = " + std::to_string(id) + " (f0) has invalid fork type = 7.");
    auto none = HFSPlusForkExtents::initWithVolume(*v, 4000, 0);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().description(),
              "File ID = 4000 () could not be found. The catalog file may be corrupt.");
    EXPECT_FALSE(HFSPlusForkExtents::initWithVolume(*v, hfs::kHFSCatalogFileID, 0xFF).ok());
}

// A round that moves a special file: flushed first, dirty entries pinned
// while the data moves, the remap written at the file's new place only.
TEST(ForkExtents, MovingTheCatalogWithPinnedCachesKeepsItsChanges)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    // Enough files for a catalog of many leaves.
    VolumeSpec spec = smallNodeSpec(80, 3);
    auto manifest = buildVolume(spec, Target{image});
    ASSERT_TRUE(manifest.ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    v->extents()->setNodeCacheSize(v->extents()->nodeSize());
    v->catalog()->setNodeCacheSize(v->catalog()->nodeSize());
    v->allocation()->setChunkCacheLimit(1);

    // Earlier work of the round leaves dirty catalog nodes: forks of other
    // files remapped.
    // Destinations of the other forks lie beyond the catalog's.
    uint32_t othersFrom = v->firstDataBlock();
    auto remapFile = [&](const std::string &path) {
        const uint32_t id = fileIDOf(*v, path);
        auto f = HFSPlusForkExtents::initWithVolume(*v, id, 0);
        ASSERT_TRUE(f.ok());
        const Descriptors list = forkList(*v, id);
        const uint32_t dest = findFree(*v, list[0].blockCount, othersFrom);
        copyBlocks(*v, list[0].startBlock, dest, list[0].blockCount);
        ASSERT_TRUE(f.value()->move(list[0].startBlock, dest, list[0].blockCount).ok());
        ASSERT_TRUE(f.value()->update().ok());
    };
    ASSERT_TRUE(v->flush().ok());
    v->setPinsDirtyCaches(true);

    // The catalog's blocks are copied first, as a round copies all its
    // data before it remaps.
    auto cat = HFSPlusForkExtents::initWithVolume(*v, hfs::kHFSCatalogFileID, 0);
    ASSERT_TRUE(cat.ok());
    const auto catList = cat.value()->copyExtentDescriptors(0);
    uint32_t total = 0;
    for (auto &d : catList)
        total += d.blockCount;
    const uint32_t dest = findFree(*v, total, v->firstDataBlock());
    ASSERT_NE(dest, 0u);
    othersFrom = dest + total;
    uint32_t at = dest;
    for (auto &d : catList) {
        copyBlocks(*v, d.startBlock, at, d.blockCount);
        at += d.blockCount;
    }
    // Other forks of the round are remapped before the catalog: their
    // catalog records change while the catalog still lives at its old place
    // (with one cached node, every change would be evicted there).
    remapFile("/f0");
    remapFile("/f41");
    remapFile("/f79");
    EXPECT_GE(v->catalog()->dirtyNodeCount(), 1u);
    at = dest;
    for (auto &d : catList) {
        ASSERT_TRUE(cat.value()->move(d.startBlock, at, d.blockCount).ok());
        at += d.blockCount;
    }
    ASSERT_TRUE(cat.value()->update().ok());
    remapFile("/f60"); // a change after the move lands at the new place too
    KRStatus s = v->flush();
    ASSERT_TRUE(s.ok()) << s.error().description();
    v->setPinsDirtyCaches(false);
    EXPECT_EQ(v->hostVolumeHeader().catalogFile.extents[0].startBlock, dest);
    EXPECT_EQ(verifyWithManifest(image, *manifest), "");
    v.reset();
    v = openVolume(image);
    ASSERT_TRUE(v);
    for (const char *p : {"/f0", "/f41", "/f79", "/f60"})
        EXPECT_EQ(forkList(*v, fileIDOf(*v, p)).size(), 3u) << p;
}

// ---- Interrupted runs ----

#include <filesystem>

namespace {

// One run as the tasks make it: marked in use, forks remapped after their
// data was copied and made durable, flushed, marked clean again. Stops at
// the first failure, as an interrupted run would.
bool remapRun(HFSPlusVolume &v, const std::vector<std::string> &paths)
{
    v.setCleanlyUnmounted(false);
    if (!v.flush().ok())
        return false;
    uint32_t from = v.firstDataBlock();
    for (const auto &path : paths) {
        hfs::HFSPlusCatalogRecord rec;
        if (!v.catalog()->copyRecordForPath(rec, path).ok())
            return false;
        auto f = HFSPlusForkExtents::initWithVolume(v, rec.u.file.fileID, 0);
        if (!f.ok())
            return false;
        const auto list = f.value()->copyExtentDescriptors(0);
        uint32_t total = 0;
        for (auto &d : list)
            total += d.blockCount;
        const uint32_t dest = findFree(v, total, from);
        if (!dest)
            return false;
        from = dest + total;
        uint32_t at = dest;
        std::vector<uint8_t> buf;
        for (auto &d : list) {
            buf.resize(size_t(d.blockCount) * v.blockSize());
            if (!v.read(buf.data(), buf.size(), uint64_t(d.startBlock) * v.blockSize()).ok()
                || !v.write(buf.data(), buf.size(), uint64_t(at) * v.blockSize()).ok())
                return false;
            if (!f.value()->move(d.startBlock, at, d.blockCount).ok())
                return false;
            at += d.blockCount;
        }
        // The data is durable before the metadata that points at it.
        if (!v.synchronize().ok() || !f.value()->update().ok())
            return false;
    }
    if (!v.flush().ok())
        return false;
    v.setCleanlyUnmounted(true);
    return v.flush().ok();
}

} // namespace

TEST(Interrupted, HeaderCopiesKeepTheirOrderWhileTheCleanMarkChanges)
{
    TempDir dir;
    const std::string image = dir.file("headers.img");
    VolumeSpec spec = smallNodeSpec(0, 1);
    spec.sizeBytes = 8 << 20;
    auto manifest = buildVolume(spec, Target{image});
    ASSERT_TRUE(manifest.ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    const uint64_t start = manifest->volumeOffset;
    const uint64_t alternate = start + spec.sizeBytes - 1024;
    // What reaches the device: "P" primary header, "A" alternate, "S" a
    // synchronisation, "w" anything else.
    std::string log;
    v->setWriteFault([&](uint64_t offset, size_t bytes) {
        log += bytes == 0 ? 'S' : offset == start + 1024 ? 'P' : offset == alternate ? 'A' : 'w';
        return 0;
    });
    struct Step
    {
        const char *name;
        std::function<void()> change;
        std::string expect;
    };
    const std::vector<Step> steps = {
        // In use: the primary first, each copy made durable on its own.
        {"marked in use", [&] { v->setCleanlyUnmounted(false); }, "SPSAS"},
        // Both copies already say in use: together, one synchronisation.
        {"still in use", [&] { v->updateFreeBlocks(-1); }, "SPAS"},
        {"again", [&] { v->updateFreeBlocks(1); }, "SPAS"},
        // Clean again: the alternate first, each on its own.
        {"marked clean", [&] { v->setCleanlyUnmounted(true); }, "SASPS"},
        // And in use once more: the careful order again.
        {"in use again", [&] { v->setCleanlyUnmounted(false); }, "SPSAS"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        log.clear();
        step.change();
        ASSERT_TRUE(v->flush().ok());
        EXPECT_EQ(log, step.expect);
    }
}

TEST(Interrupted, EveryWriteNLeavesACleanOrUncleanVolumeWithItsData)
{
    TempDir dir;
    const std::string pristine = dir.file("pristine.img");
    VolumeSpec spec = smallNodeSpec(0, 1);
    spec.sizeBytes = 8 << 20;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        spec.entries.push_back(fragmentedFile("/g" + std::to_string(i), 10, 2, spec.blockSize));
        paths.push_back("/g" + std::to_string(i));
    }
    auto manifest = buildVolume(spec, Target{pristine});
    ASSERT_TRUE(manifest.ok());

    // The whole run once, counting its writes.
    const std::string image = dir.file("run.img");
    std::filesystem::copy_file(pristine, image);
    uint64_t total = 0;
    {
        auto v = openVolume(image);
        ASSERT_TRUE(v);
        v->extents()->setNodeCacheSize(v->extents()->nodeSize());
        v->allocation()->setChunkCacheLimit(1);
        const uint64_t w0 = v->deviceWriteCount();
        ASSERT_TRUE(remapRun(*v, paths));
        total = v->deviceWriteCount() - w0;
    }
    ASSERT_EQ(verifyWithManifest(image, *manifest), "");
    ASSERT_GT(total, 10u);

    int clean = 0, unclean = 0;
    for (uint64_t n = 0; n < total; ++n) {
        std::filesystem::remove(image);
        std::filesystem::copy_file(pristine, image);
        {
            auto v = openVolume(image);
            ASSERT_TRUE(v);
            v->extents()->setNodeCacheSize(v->extents()->nodeSize());
            v->allocation()->setChunkCacheLimit(1);
            // Writes from the n-th on never reach the disk (the machine
            // stopped); nor does anything written while the objects go.
            uint64_t seen = 0;
            v->setWriteFault([&](uint64_t, size_t bytes) {
                if (bytes == 0)
                    return seen >= n ? EIO : 0;
                return seen++ >= n ? EIO : 0;
            });
            EXPECT_FALSE(remapRun(*v, paths)) << n;
        }
        auto ver = Verifier::open(image);
        ASSERT_TRUE(ver.ok());
        ver->verify();
        if (ver->hasCode("VH_NOT_CLEAN")) {
            // krdefrag refuses such a volume; the data is still where the
            // old metadata says (the copies went to free space).
            ++unclean;
            ver->compareManifest(*manifest);
            for (const auto &f : ver->findings())
                EXPECT_NE(f.message, "content differs from the manifest")
                    << f.where << " interrupted at write " << n;
            auto reopened = KRDefragVolume::initWithDevice(image);
            ASSERT_FALSE(reopened.ok());
            EXPECT_EQ(reopened.error().description(), "Volume is inconsistent.");
            continue;
        }
        ++clean;
        EXPECT_EQ(verifyWithManifest(image, *manifest), "") << "interrupted at write " << n;
    }
    EXPECT_GT(unclean, 0);
    std::cout << "interrupted runs: " << clean << " clean, " << unclean << " marked in use\n";
}

TEST(ForkExtents, ResourceForkMovesThroughItsOwnOverflowRecords)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    VolumeSpec spec = smallNodeSpec(0, 1);
    EntrySpec e = fragmentedFile("/both", 10, 1, spec.blockSize);
    e.rsrc.content = Content::seeded(77, 11 * 2 * spec.blockSize);
    e.rsrc.pieces = 11;
    spec.entries.push_back(e);
    auto manifest = buildVolume(spec, Target{image});
    ASSERT_TRUE(manifest.ok());
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    const uint32_t id = fileIDOf(*v, "/both");
    auto r = HFSPlusForkExtents::initWithVolume(*v, id, 0xFF);
    ASSERT_TRUE(r.ok()) << r.error().description();
    ASSERT_EQ(r.value()->originalRecords().size(), 2u);
    ASSERT_EQ(r.value()->originalDescriptorCount(), 11u);
    // The first four pieces side by side: 7 descriptors, one record.
    const auto list = r.value()->copyExtentDescriptors(0);
    const uint32_t dest = findFree(*v, 8, v->firstDataBlock());
    uint32_t at = dest;
    for (int i = 0; i < 4; ++i) {
        copyBlocks(*v, list[i].startBlock, at, list[i].blockCount);
        ASSERT_TRUE(r.value()->move(list[i].startBlock, at, list[i].blockCount).ok());
        at += list[i].blockCount;
    }
    ASSERT_TRUE(r.value()->update().ok());
    EXPECT_EQ(r.value()->originalRecords().size(), 1u);
    EXPECT_EQ(r.value()->originalDescriptorCount(), 8u);
    hfs::HFSPlusCatalogRecord rec;
    ASSERT_TRUE(v->catalog()->copyRecord(rec, id).ok());
    EXPECT_EQ(rec.u.file.resourceFork.extents[0].startBlock, dest);
    EXPECT_EQ(rec.u.file.resourceFork.extents[0].blockCount, 8u);
    // The data fork is untouched, its ten pieces still there.
    EXPECT_EQ(forkList(*v, id).size(), 10u);
    ASSERT_TRUE(v->flush().ok());
    EXPECT_EQ(verifyWithManifest(image, *manifest), "");
}

TEST(Allocation, ChunksFollowTheBlockSize)
{
    TempDir dir;
    struct Case
    {
        uint32_t blockSize;
        uint64_t volumeBytes;
        uint32_t chunkSize;
    };
    for (const Case &c : {Case{4096, 16 << 20, 32768}, Case{65536, 128 << 20, 65536}}) {
        const std::string image = dir.file("v" + std::to_string(c.blockSize) + ".img");
        VolumeSpec spec;
        spec.blockSize = c.blockSize;
        spec.sizeBytes = c.volumeBytes;
        ASSERT_TRUE(buildVolume(spec, Target{image}).ok()) << c.blockSize;
        auto v = openVolume(image);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->allocation()->chunkSize(), c.chunkSize);
        EXPECT_EQ(v->allocation()->chunkCacheLimit(), (512u << 10) / c.chunkSize);
        // The highest free block's bit (in the last chunk) can be set and
        // cleared.
        uint32_t last = v->totalBlocks() - 1;
        while (last > 0 && v->allocation()->isClear(last, 1).value() == 0)
            --last;
        ASSERT_EQ(v->allocation()->chunkIndexFromBlockIndex(last),
                  v->allocation()->chunkCount() - 1);
        ASSERT_EQ(v->allocation()->set(last, 1).value(), 1u);
        ASSERT_EQ(v->allocation()->clear(last, 1).value(), 1u);
        ASSERT_TRUE(v->flush().ok());
        EXPECT_EQ(verify(image), "") << c.blockSize;
    }
}

// The catalog walk of FRAGINFO and the scans reads the catalog in large
// pieces and leaves the node cache as it was, yet a node the cache holds
// with changes not yet written is seen as the cache holds it.
TEST(CatalogScan, TheBulkWalkSeesEveryFileAndCachedChangesWithoutFillingTheCache)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    VolumeSpec spec;
    spec.name = "Scan";
    spec.sizeBytes = 64 << 20;
    spec.catalogNodeSize = 8192;
    // Enough files for a catalog larger than one read of the walk.
    for (uint32_t i = 0; i < 6000; ++i) {
        EntrySpec e;
        e.path = "/d" + std::to_string(i / 500) + "/file-with-a-longer-name-" + std::to_string(i);
        spec.entries.push_back(e);
    }
    auto manifest = buildVolume(spec, Target{image});
    ASSERT_TRUE(manifest.ok()) << manifest.error().describe();
    auto v = openVolume(image);
    ASSERT_TRUE(v);
    HFSPlusCatalog &catalog = *v->catalog();
    ASSERT_TRUE(v->catalogScanUsesBulkWalk());
    ASSERT_GT(uint64_t(catalog.nodeCount()) * catalog.nodeSize(), uint64_t(2) << 20);

    struct Collect : HFSPlusCatalogFileScanner
    {
        std::map<uint32_t, int> ids;
        bool scanCatalogFile(const uint8_t *record,
                             const uint8_t *,
                             std::optional<KRDefragError> &) override
        {
            ++ids[hfs::be32(record + 8)];
            return true;
        }
    };
    std::map<uint32_t, int> expected;
    for (const auto &e : manifest->entries)
        if (e.kind == EntryKind::File && e.path.rfind("/d", 0) == 0)
            ++expected[e.cnid];
    ASSERT_EQ(expected.size(), 6000u);

    // A leaf in the middle of the tree, changed in the cache only: one
    // file's ID in its first file record.
    uint32_t leaf = catalog.firstLeafNode();
    for (int hops = 0; hops < 100 && leaf; ++hops) {
        auto n = catalog.cachedNodeWithIndex(leaf);
        ASSERT_TRUE(n.ok());
        leaf = n->get()->fLink();
    }
    ASSERT_NE(leaf, 0u);
    uint32_t changedFrom = 0;
    {
        auto n = catalog.cachedNodeWithIndex(leaf);
        ASSERT_TRUE(n.ok());
        HFSPlusBTreeNode *node = n->get();
        for (uint32_t i = 0; i < node->recordCount() && !changedFrom; ++i) {
            uint8_t *r = const_cast<uint8_t *>(node->recordDataAtIndex(i));
            const uint32_t off = 2 + hfs::be16(r);
            if (hfs::be16(r + off) != hfs::kHFSPlusFileRecord)
                continue;
            changedFrom = hfs::be32(r + off + 8);
            hfs::putBe32(r + off + 8, 0x7ABCDEF0);
            node->setDirty(true);
        }
    }
    ASSERT_NE(changedFrom, 0u);
    --expected[changedFrom];
    if (expected[changedFrom] == 0)
        expected.erase(changedFrom);
    ++expected[0x7ABCDEF0];

    const size_t cachedBefore = catalog.cachedNodeTotal();
    Collect seen;
    ASSERT_TRUE(v->scanCatalogFiles(seen).ok());
    std::map<uint32_t, int> files;
    for (auto &[id, count] : seen.ids)
        if (expected.count(id))
            files[id] = count;
    EXPECT_EQ(files, expected);
    EXPECT_EQ(catalog.cachedNodeTotal(), cachedBefore);
}

namespace {

// A volume whose catalog is several reads of the walk long (8 KiB nodes,
// 1 MiB pieces, about 6 MiB), with files whose data fork needs the extents-overflow
// tree, so that the scanner's lookups run while pieces are read ahead.
kr::Result<Manifest> buildLargeCatalog(const std::string &image)
{
    VolumeSpec spec;
    spec.name = "Ahead";
    spec.sizeBytes = 96 << 20;
    spec.catalogNodeSize = 8192;
    spec.extentsNodeSize = 512;
    for (uint32_t i = 0; i < 16000; ++i) {
        EntrySpec e;
        e.path = "/d" + std::to_string(i / 500) + "/file-with-a-longer-name-" + std::to_string(i);
        if (i % 1000 == 0) {
            e.data.content = Content::seeded(i, 12 * 4096);
            e.data.pieces = 12;
        }
        spec.entries.push_back(e);
    }
    return buildVolume(spec, Target{image});
}

// Every file record's ID in the order the walk hands them over; stops
// after `limit` files, and looks up the overflow extents of every fork
// that has more than eight.
struct OrderedCollect : HFSPlusCatalogFileScanner
{
    explicit OrderedCollect(HFSPlusVolume &v, size_t limit = SIZE_MAX)
        : volume(v)
        , limit(limit)
    {}
    HFSPlusVolume &volume;
    size_t limit;
    std::vector<uint32_t> ids;
    uint32_t overflowRecords = 0;
    bool scanCatalogFile(const uint8_t *record,
                         const uint8_t *,
                         std::optional<KRDefragError> &error) override
    {
        if (ids.size() >= limit)
            return false;
        hfs::HFSPlusCatalogFile file;
        memcpy(&file, record, sizeof file);
        hfs::swapCatalogFile(file);
        ids.push_back(file.fileID);
        uint32_t inRecord = 0;
        for (const auto &e : file.dataFork.extents)
            inRecord += e.blockCount;
        if (inRecord < file.dataFork.totalBlocks) {
            hfs::HFSPlusExtentDescriptor more[8];
            uint32_t start = inRecord;
            KRStatus s = volume.extents()->copyExtentRecord(
                more, start, file.fileID, hfs::kHFSDataForkType);
            if (!s) {
                error = s.error();
                return false;
            }
            ++overflowRecords;
        }
        return true;
    }
};

// A scanner with workers: they take every file except those whose ID is a
// multiple of 7, which they decline to scanCatalogFile; that one stops the
// walk after `stopAfter` files, with an error when `failAtStop`.
struct WorkerCollect : HFSPlusCatalogFileScanner
{
    struct Worker : HFSPlusCatalogFileWorker
    {
        std::vector<uint32_t> ids;
        bool scanCatalogFileConcurrently(const uint8_t *record, const uint8_t *) override
        {
            const uint32_t id = hfs::be32(record + 8);
            if (id % 7 == 0)
                return false;
            ids.push_back(id);
            return true;
        }
    };
    size_t stopAfter = SIZE_MAX;
    bool failAtStop = false;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<uint32_t> declined;
    HFSPlusCatalogFileWorker *newCatalogFileWorker() override
    {
        workers.push_back(std::make_unique<Worker>());
        return workers.back().get();
    }
    bool scanCatalogFile(const uint8_t *record,
                         const uint8_t *,
                         std::optional<KRDefragError> &error) override
    {
        if (declined.size() >= stopAfter) {
            if (failAtStop)
                error = KRDefragError::withFormat("Overflow extent record missing.");
            return false;
        }
        declined.push_back(hfs::be32(record + 8));
        return true;
    }
    std::vector<uint32_t> sortedWorkerIDs() const
    {
        std::vector<uint32_t> all;
        for (const auto &w : workers)
            all.insert(all.end(), w->ids.begin(), w->ids.end());
        std::sort(all.begin(), all.end());
        return all;
    }
};

std::vector<uint32_t> multiplesOf7(const std::vector<uint32_t> &ids)
{
    std::vector<uint32_t> out;
    for (uint32_t id : ids)
        if (id % 7 == 0)
            out.push_back(id);
    return out;
}

// The file IDs in the order of the leaf chain, read node by node through
// the cache of an opening of its own.
std::vector<uint32_t> leafChainFileIDs(const std::string &image)
{
    std::vector<uint32_t> ids;
    auto v = openVolume(image);
    if (!v)
        return ids;
    HFSPlusCatalog &catalog = *v->catalog();
    for (uint32_t leaf = catalog.firstLeafNode(); leaf;) {
        auto n = catalog.cachedNodeWithIndex(leaf);
        if (!n.ok()) {
            ADD_FAILURE() << n.error().description();
            return {};
        }
        const HFSPlusBTreeNode *node = n->get();
        for (uint32_t i = 0; i < node->recordCount(); ++i) {
            const uint8_t *r = node->recordDataAtIndex(i);
            const uint32_t off = 2 + hfs::be16(r);
            if (hfs::be16(r + off) == hfs::kHFSPlusFileRecord)
                ids.push_back(hfs::be32(r + off + 8));
        }
        leaf = node->fLink();
    }
    return ids;
}

} // namespace

// A scanner with workers gets its files measured on several threads: each
// file goes once to a worker or, declined, to scanCatalogFile on the
// walking thread in catalog order; scanCatalogFile stopping (with or without
// an error) ends the walk there.
TEST(CatalogScan, WorkersTakeEachFileOnceAndDeclinedFilesComeInCatalogOrder)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    auto manifest = buildLargeCatalog(image);
    ASSERT_TRUE(manifest.ok()) << manifest.error().describe();
    const std::vector<uint32_t> chain = leafChainFileIDs(image);
    ASSERT_GE(chain.size(), 16000u);
    const std::vector<uint32_t> declinedOrder = multiplesOf7(chain);
    std::vector<uint32_t> taken;
    for (uint32_t id : chain)
        if (id % 7)
            taken.push_back(id);
    std::sort(taken.begin(), taken.end());

    struct Case
    {
        size_t stopAfter;
        bool failAtStop;
    };
    for (Case c : {Case{SIZE_MAX, false}, Case{10, false}, Case{1000, true}, Case{0, true}}) {
        auto v = openVolume(image);
        ASSERT_TRUE(v);
        WorkerCollect seen;
        seen.stopAfter = c.stopAfter;
        seen.failAtStop = c.failAtStop;
        KRStatus s = v->scanCatalogFiles(seen);
        const std::string what = "stop after " + std::to_string(c.stopAfter);
        if (std::thread::hardware_concurrency() >= 2) {
            EXPECT_GE(seen.workers.size(), 2u) << what;
        }
        if (c.failAtStop) {
            ASSERT_FALSE(s.ok()) << what;
            EXPECT_EQ(s.error().description(), "Overflow extent record missing.");
        } else {
            ASSERT_TRUE(s.ok()) << s.error().description();
        }
        const size_t n = std::min(c.stopAfter, declinedOrder.size());
        EXPECT_EQ(seen.declined,
                  std::vector<uint32_t>(declinedOrder.begin(), declinedOrder.begin() + n))
            << what;
        if (c.stopAfter == SIZE_MAX && !seen.workers.empty()) {
            EXPECT_EQ(seen.sortedWorkerIDs(), taken);
        }
    }
}

// With nothing waiting in the node cache the walk reads the next pieces
// ahead while the scanner works (lookups included): every file once, in
// the order of a walk that reads nothing ahead; a scanner that stops early
// ends the walk at once and without an error.
TEST(CatalogScan, ReadingAheadHandsOverEveryFileInOrderAndStopsWhenTheScannerDoes)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    auto manifest = buildLargeCatalog(image);
    ASSERT_TRUE(manifest.ok()) << manifest.error().describe();
    std::vector<uint32_t> expected;
    uint32_t overflowFiles = 0;
    for (const auto &e : manifest->entries)
        if (e.kind == EntryKind::File && e.path.rfind("/d", 0) == 0) {
            expected.push_back(e.cnid);
            overflowFiles += e.data.extents.size() > 8;
        }
    ASSERT_EQ(expected.size(), 16000u);
    ASSERT_EQ(overflowFiles, 16u);

    // The order of the leaf chain, as the sparse walk would take it, read
    // node by node through the cache of another opening of the volume.
    const std::vector<uint32_t> chainOrder = leafChainFileIDs(image);
    std::vector<uint32_t> sortedChain = chainOrder;
    std::sort(sortedChain.begin(), sortedChain.end());
    std::vector<uint32_t> sortedExpected = expected;
    for (const auto &e : manifest->entries)
        if (e.kind == EntryKind::File && e.path.rfind("/d", 0) != 0)
            sortedExpected.push_back(e.cnid);
    std::sort(sortedExpected.begin(), sortedExpected.end());
    ASSERT_EQ(sortedChain, sortedExpected);

    struct Case
    {
        size_t limit;
    };
    for (Case c : {Case{SIZE_MAX}, Case{1}, Case{7000}, Case{chainOrder.size() - 1}}) {
        auto v = openVolume(image);
        ASSERT_TRUE(v);
        HFSPlusCatalog &catalog = *v->catalog();
        ASSERT_TRUE(v->catalogScanUsesBulkWalk());
        // More pieces than the walk reads ahead, so every buffer is used
        // again.
        ASSERT_GT(uint64_t(catalog.nodeCount()) * catalog.nodeSize(),
                  uint64_t(HFSPlusBTreeBulkIterator::kPiecesAhead + 1) << 20);
        ASSERT_EQ(catalog.dirtyNodeCount(), 0u);
        const size_t cachedBefore = catalog.cachedNodeTotal();
        const uint64_t readsBefore = v->deviceReadCount();
        OrderedCollect seen(*v, c.limit);
        KRStatus s = v->scanCatalogFiles(seen);
        ASSERT_TRUE(s.ok()) << s.error().description();
        const size_t n = std::min(c.limit, chainOrder.size());
        EXPECT_EQ(seen.ids, std::vector<uint32_t>(chainOrder.begin(), chainOrder.begin() + n))
            << "limit " << c.limit;
        if (c.limit == SIZE_MAX) {
            EXPECT_EQ(seen.overflowRecords, overflowFiles);
            // Each piece once: the catalog's bytes over 1 MiB reads, and
            // the overflow lookups.
            const uint64_t pieces
                = (uint64_t(catalog.nodeCount()) * catalog.nodeSize() + (1 << 20) - 1) >> 20;
            EXPECT_GE(v->deviceReadCount() - readsBefore, pieces);
        }
        EXPECT_EQ(catalog.cachedNodeTotal(), cachedBefore) << "limit " << c.limit;
    }
}

// A piece that cannot be read ends the walk with the read's error when the
// walk gets there: the files before it were all handed over, none after.
TEST(CatalogScan, AnUnreadablePieceEndsTheWalkThereWithTheReadError)
{
    KR_REQUIRE_ROOT();
    KR_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("v.img");
    auto manifest = buildLargeCatalog(image);
    ASSERT_TRUE(manifest.ok()) << manifest.error().describe();
    const ManifestEntry *catalogFile = nullptr;
    for (const auto &e : manifest->specialFiles)
        if (e.path == "(catalog)")
            catalogFile = &e;
    ASSERT_TRUE(catalogFile);
    ASSERT_FALSE(catalogFile->data.extents.empty());
    ASSERT_GT(uint64_t(catalogFile->data.extents[0].count) * manifest->blockSize,
              (uint64_t(2) << 20) + 16384);
    std::vector<uint32_t> clean;
    {
        auto v = openVolume(image);
        ASSERT_TRUE(v);
        OrderedCollect seen(*v);
        ASSERT_TRUE(v->scanCatalogFiles(seen).ok());
        clean = seen.ids;
    }
    // One sector 8 KiB into the third megabyte of the catalog: inside the
    // third piece of the walk.
    const uint64_t at = manifest->volumeOffset
                        + uint64_t(catalogFile->data.extents[0].start) * manifest->blockSize
                        + (2 << 20) + 8192;
    auto disk = kr::test::FaultyDisk::start(
        image, kr::test::FaultMap().readFail(at / kr::test::FaultMap::SectorSize));
    ASSERT_TRUE(disk) << disk.error().describe();
    auto v = KRDefragVolume::initWithDevice(disk->filePath());
    ASSERT_TRUE(v.ok()) << v.error().description();
    OrderedCollect seen(*v.value());
    KRStatus s = v.value()->scanCatalogFiles(seen);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().description().find("Read failed with an error 5"), std::string::npos)
        << s.error().description();
    ASSERT_GT(seen.ids.size(), 0u);
    ASSERT_LT(seen.ids.size(), clean.size());
    EXPECT_EQ(seen.ids, std::vector<uint32_t>(clean.begin(), clean.begin() + seen.ids.size()));

    // With workers: the same error, after the declined files before the
    // piece, none after it.
    WorkerCollect withWorkers;
    s = v.value()->scanCatalogFiles(withWorkers);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().description().find("Read failed with an error 5"), std::string::npos)
        << s.error().description();
    const std::vector<uint32_t> declinedBefore = multiplesOf7(seen.ids);
    EXPECT_GE(withWorkers.declined.size(), declinedBefore.size());
    const std::vector<uint32_t> declinedOrder = multiplesOf7(clean);
    ASSERT_LT(withWorkers.declined.size(), declinedOrder.size());
    EXPECT_EQ(withWorkers.declined,
              std::vector<uint32_t>(declinedOrder.begin(),
                                    declinedOrder.begin() + withWorkers.declined.size()));
}
