/*
 * Opens two B-trees besides the catalog and supplies what is special to each. Both classes give
 * the base class's binary search its key order through compareKeys, and name the error for a
 * damaged tree. The create methods hand out an object only after initialize has succeeded on it.
 * The hot-file tree also leans on the catalog: first to find its own fork, then to look up files
 * while it walks the leaf chain and fills a fork set.
 */
#include "krdefrag/HFSPlus/hfsplusattributes.h"

#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusforkset.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"
#include "tools/hfs/hfsnames.h"

#include <vector>

using namespace hfs;

// ---- HFSPlusAttributes ----

HFSPlusAttributes::HFSPlusAttributes(HFSPlusVolume &volume)
    : HFSPlusBTreeFile(volume, kHFSAttributesFileID)
{}

KRResult<std::unique_ptr<HFSPlusAttributes>> HFSPlusAttributes::create(HFSPlusVolume &volume)
{
    std::unique_ptr<HFSPlusAttributes> a(new HFSPlusAttributes(volume));
    KRStatus s = a->initialize();
    if (!s)
        return s.error();
    QFLog(QFLogInfo,
          "Attributes size     = %s (node size = %s, total nodes = %lu)\n",
          QFPrettySize(uint64_t(a->nodeSize()) * a->nodeCount()).c_str(),
          QFPrettySize(a->nodeSize()).c_str(),
          (unsigned long) a->nodeCount());
    QFLog(QFLogInfo,
          "Attributes root node = %lu (first leaf node = %lu, last leaf node = %lu)\n",
          (unsigned long) a->rootNode(),
          (unsigned long) a->firstLeafNode(),
          (unsigned long) a->lastLeafNode());
    return a;
}

// Reads big-endian fields at fixed places and checks no bounds; for the record's key, compareKeys
// has done that before the call.
int HFSPlusAttributes::compare(const uint8_t *a, const uint8_t *b)
{
    const uint32_t fa = be32(a + 4), fb = be32(b + 4);
    if (fa != fb)
        return fa < fb ? -1 : 1;
    // Capped at the size of ua and ub, so a larger stored length cannot write past them.
    const uint16_t na = std::min<uint16_t>(be16(a + 12), 127),
                   nb = std::min<uint16_t>(be16(b + 12), 127);
    uint16_t ua[127], ub[127];
    for (uint16_t i = 0; i < na; ++i)
        ua[i] = be16(a + 14 + 2 * i);
    for (uint16_t i = 0; i < nb; ++i)
        ub[i] = be16(b + 14 + 2 * i);
    if (int c = hfsunicode::compareBinary(ua, na, ub, nb))
        return c;
    // The start block decides last although it is stored before the name, so the records of one
    // attribute stay together, in block order.
    const uint32_t sa = be32(a + 8), sb = be32(b + 8);
    return sa == sb ? 0 : sa < sb ? -1 : 1;
}

int HFSPlusAttributes::compareKeys(const uint8_t *searchKey,
                                   const uint8_t *record,
                                   uint32_t recordSize,
                                   bool &bad) const
{
    // The stored key length leaves out its own two bytes. A name of 5 units needs 14 + 10 = 24
    // bytes, so the key length must be at least 22. When bad is set, the 0 returned says nothing
    // about order.
    if (!record || recordSize < 14 || 2u + be16(record) > recordSize
        || 14u + 2u * be16(record + 12) > 2u + be16(record)) {
        bad = true;
        return 0;
    }
    return compare(searchKey, record);
}

KRDefragError HFSPlusAttributes::inconsistent() const
{
    return KRDefragError::withFormat("B-Tree header is inconsistent.");
}

// ---- HFSPlusHotFiles ----

HFSPlusHotFiles::HFSPlusHotFiles(HFSPlusVolume &volume, uint32_t fileID)
    : HFSPlusBTreeFile(volume, fileID)
{}

HFSPlusHotFiles::~HFSPlusHotFiles()
{
    m_volume.uncacheHostForkData(m_fileID);
}

KRResult<std::unique_ptr<HFSPlusHotFiles>> HFSPlusHotFiles::create(HFSPlusVolume &volume)
{
    HFSPlusCatalogRecord rec;
    KRStatus s = volume.catalog()->copyRecordForPath(rec, "/.hotfiles.btree");
    if (!s)
        return s.error();
    // Something other than a file at this path gives an empty pointer without an error, so callers
    // must test for both.
    if (rec.type != kHFSPlusFileRecord)
        return std::unique_ptr<HFSPlusHotFiles>();
    const uint32_t id = rec.u.file.fileID;
    // Must come before initialize, which refuses to run without a host fork record.
    volume.cacheHostForkData(rec.u.file.dataFork, id);
    std::unique_ptr<HFSPlusHotFiles> h(new HFSPlusHotFiles(volume, id));
    s = h->initialize();
    if (!s)
        return s.error(); // the destructor drops the cached fork record
    return h;
}

int HFSPlusHotFiles::compareKeys(const uint8_t *searchKey,
                                 const uint8_t *record,
                                 uint32_t recordSize,
                                 bool &bad) const
{
    if (!record || recordSize < 12) {
        bad = true;
        return 0;
    }
    // Temperature first, then file ID: (5, 20) sorts after (4, 99) and before (5, 21). The fork
    // type in byte 2 breaks a tie.
    for (int i : {4, 8}) {
        const uint32_t a = be32(searchKey + i), b = be32(record + i);
        if (a != b)
            return a < b ? -1 : 1;
    }
    return searchKey[2] == record[2] ? 0 : searchKey[2] < record[2] ? -1 : 1;
}

KRDefragError HFSPlusHotFiles::inconsistent() const
{
    return KRDefragError::withFormat("The hotfiles.btree file is inconsistent.");
}

KRStatus HFSPlusHotFiles::mergeFileIDs(HFSPlusFileForkSet &set)
{
    const uint64_t firstData = m_volume.firstDataBlock();
    uint32_t next = firstLeafNode();
    for (uint32_t hops = 0; next != 0; ++hops) {
        // Ends the walk with an error when the leaf chain links back on itself.
        if (hops > nodeCount())
            return inconsistent();
        auto ref = cachedNodeWithIndex(next);
        if (!ref)
            return ref.error();
        HFSPlusBTreeNode *n = ref->get();
        if (n->kind() != kBTLeafNode)
            return inconsistent();
        for (uint32_t i = 0; i < n->recordCount(); ++i) {
            const uint8_t *rec = n->recordDataAtIndex(i);
            if (n->recordSizeAtIndex(i) < 12)
                return inconsistent();
            const uint8_t forkType = rec[2];
            const uint32_t temperature = be32(rec + 4);
            const uint32_t fileID = be32(rec + 8);
            if (temperature == 0xFFFFFFFF)
                continue;
            HFSPlusCatalogRecord file;
            if (!m_volume.catalog()->copyRecord(file, fileID) || file.type != kHFSPlusFileRecord)
                continue;
            const HFSPlusForkData *fork = forkType == kHFSDataForkType ? &file.u.file.dataFork
                                          : forkType == kHFSResourceForkType
                                              ? &file.u.file.resourceFork
                                              : nullptr;
            if (!fork)
                continue;
            // A fork passes with at most one used extent that ends no higher than firstData. With
            // firstData 1000, 10 blocks from 990 pass and 11 do not. A fork with no used extent
            // passes too. The 64-bit sum cannot wrap.
            int used = 0;
            bool inside = true;
            for (const auto &e : fork->extents) {
                if (!e.startBlock || !e.blockCount)
                    continue;
                ++used;
                if (uint64_t(e.startBlock) + e.blockCount > firstData)
                    inside = false;
            }
            if (used <= 1 && inside)
                set.add(fileID, forkType);
        }
        next = n->fLink();
    }
    return {};
}
