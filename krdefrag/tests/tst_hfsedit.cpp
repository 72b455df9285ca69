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
#include "tests/support/testbed.h"

#include <cstring>
#include <map>
#include <random>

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
    for (int step = 0; step < 1500; ++step) {
        ForkState &f = forks[rng() % forks.size()];
        const auto before = packRecords(f.list);
        // Phase 1 splits descriptors (records grow), phase 2 merges them
        // back (records go), the last phase mixes.
        const int phase = step < 500 ? 0 : step < 1000 ? 1 : 2;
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

        if (step % 150 == 149) {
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
    EXPECT_GT(flushes, 5u);
    v.reset();

    // Reopened, the tree reads back as the model said.
    v = openVolume(image);
    ASSERT_TRUE(v);
    EXPECT_EQ(treeRecords(*v->extents()), model);
    for (auto &f : forks)
        EXPECT_EQ(forkList(*v, f.fileID).size(), f.list.size());
}
