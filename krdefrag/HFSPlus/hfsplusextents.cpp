#include "krdefrag/HFSPlus/hfsplusextents.h"

#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"

#include <cstring>

using namespace hfs;

HFSPlusExtents::HFSPlusExtents(HFSPlusVolume &volume)
    : HFSPlusBTreeFile(volume, kHFSExtentsFileID)
{}

KRResult<std::unique_ptr<HFSPlusExtents>> HFSPlusExtents::create(HFSPlusVolume &volume)
{
    std::unique_ptr<HFSPlusExtents> e(new HFSPlusExtents(volume));
    KRStatus s = e->initialize();
    if (!s)
        return s.error();
    QFLog(QFLogInfo,
          "Extents size        = %s (node size = %s, total nodes = %lu)\n",
          QFPrettySize(uint64_t(e->nodeSize()) * e->nodeCount()).c_str(),
          QFPrettySize(e->nodeSize()).c_str(),
          (unsigned long) e->nodeCount());
    QFLog(QFLogInfo,
          "Extents root node   = %lu (first leaf node = %lu, last leaf node = %lu)\n",
          (unsigned long) e->rootNode(),
          (unsigned long) e->firstLeafNode(),
          (unsigned long) e->lastLeafNode());
    return e;
}

KRDefragError HFSPlusExtents::inconsistent() const
{
    return KRDefragError::withFormat("Overflow extents file is inconsistent.");
}

std::array<uint8_t, 12>
HFSPlusExtents::makeKey(uint32_t fileID, uint8_t forkType, uint32_t startBlock)
{
    std::array<uint8_t, 12> k{};
    putBe16(k.data(), 10);
    k[2] = forkType;
    putBe32(k.data() + 4, fileID);
    putBe32(k.data() + 8, startBlock);
    return k;
}

int HFSPlusExtents::compare(const uint8_t *a, const uint8_t *b, bool &match)
{
    const uint32_t fa = be32(a + 4), fb = be32(b + 4);
    match = false;
    if (fa != fb)
        return fa < fb ? -1 : 1;
    if (a[2] != b[2])
        return a[2] < b[2] ? -1 : 1;
    match = true;
    const uint32_t sa = be32(a + 8), sb = be32(b + 8);
    return sa == sb ? 0 : sa < sb ? -1 : 1;
}

int HFSPlusExtents::compareKeys(const uint8_t *searchKey,
                                const uint8_t *record,
                                uint32_t recordSize,
                                bool &bad) const
{
    if (!record || recordSize < 12 || be16(record) != 10) {
        bad = true;
        return 0;
    }
    bool match;
    return compare(searchKey, record, match);
}

KRStatus HFSPlusExtents::copyExtentRecord(HFSPlusExtentDescriptor *record,
                                          uint32_t &block,
                                          uint32_t fileID,
                                          uint8_t forkType)
{
    memset(record, 0, sizeof(HFSPlusExtentRecord));
    if (rootNode() == 0) {
        // An empty tree holds no record; nothing is found.
        return {};
    }
    auto key = makeKey(fileID, forkType, block);
    auto found = search(key.data());
    if (!found)
        return found.error();
    if (found->index < 0)
        return {};
    HFSPlusBTreeNode *leaf = found->leaf.get();
    const uint8_t *rec = leaf->recordDataAtIndex(uint32_t(found->index));
    if (leaf->recordSizeAtIndex(uint32_t(found->index)) < 12 + sizeof(HFSPlusExtentRecord))
        return inconsistent();
    bool match = false;
    compare(key.data(), rec, match);
    if (!match)
        return {};
    memcpy(record, rec + 12, sizeof(HFSPlusExtentRecord));
    block = be32(rec + 8);
    return {};
}
