/*
 * Converts whole HFS Plus structures between disk and host order, field by field and in place,
 * with the larger converters calling those for the parts they contain. The bytes are swapped
 * unconditionally, which suits a little-endian host. Fields left out keep their disk bytes in both
 * directions.
 */
#include "krdefrag/HFSPlus/hfsplusformat.h"

namespace hfs {

namespace {

// By value: the fields of packed structures may be unaligned, so no
// reference to them is ever taken.
inline uint16_t swapped(uint16_t v)
{
    return __builtin_bswap16(v);
}
inline int16_t swapped(int16_t v)
{
    return int16_t(__builtin_bswap16(uint16_t(v)));
}
inline uint32_t swapped(uint32_t v)
{
    return __builtin_bswap32(v);
}
inline uint64_t swapped(uint64_t v)
{
    return __builtin_bswap64(v);
}

// The overloads of swapped() pick the width from the field's type. The argument is evaluated
// twice, so it must have no side effects.
#define sw(field) ((field) = swapped(field))

void swapBSD(HFSPlusBSDInfo &b)
{
    sw(b.ownerID);
    sw(b.groupID);
    sw(b.fileMode);
    sw(b.special);
}

} // namespace

// Swaps all eight descriptors whether used or not, so the pointer must lead to a full record.
void swapExtentRecord(HFSPlusExtentDescriptor *e)
{
    for (int i = 0; i < 8; ++i) {
        sw(e[i].startBlock);
        sw(e[i].blockCount);
    }
}

void swapForkData(HFSPlusForkData &f)
{
    sw(f.logicalSize);
    sw(f.clumpSize);
    sw(f.totalBlocks);
    swapExtentRecord(f.extents);
}

// finderInfo is not converted and stays in disk order in the host copy.
void swapVolumeHeader(HFSPlusVolumeHeader &h)
{
    sw(h.signature);
    sw(h.version);
    sw(h.attributes);
    sw(h.lastMountedVersion);
    sw(h.journalInfoBlock);
    sw(h.createDate);
    sw(h.modifyDate);
    sw(h.backupDate);
    sw(h.checkedDate);
    sw(h.fileCount);
    sw(h.folderCount);
    sw(h.blockSize);
    sw(h.totalBlocks);
    sw(h.freeBlocks);
    sw(h.nextAllocation);
    sw(h.rsrcClumpSize);
    sw(h.dataClumpSize);
    sw(h.nextCatalogID);
    sw(h.writeCount);
    sw(h.encodingsBitmap);
    swapForkData(h.allocationFile);
    swapForkData(h.extentsFile);
    swapForkData(h.catalogFile);
    swapForkData(h.attributesFile);
    swapForkData(h.startupFile);
}

// The single-byte fields need no swap, and the reserved ones are left as they were read.
void swapBTHeaderRec(BTHeaderRec &h)
{
    sw(h.treeDepth);
    sw(h.rootNode);
    sw(h.leafRecords);
    sw(h.firstLeafNode);
    sw(h.lastLeafNode);
    sw(h.nodeSize);
    sw(h.maxKeyLength);
    sw(h.totalNodes);
    sw(h.freeNodes);
    sw(h.clumpSize);
    sw(h.attributes);
}

// Both forks are converted along with the record, so a fork taken from it must not be swapped
// again.
void swapCatalogFile(HFSPlusCatalogFile &f)
{
    sw(f.recordType);
    sw(f.flags);
    sw(f.fileID);
    sw(f.createDate);
    sw(f.contentModDate);
    sw(f.attributeModDate);
    sw(f.accessDate);
    sw(f.backupDate);
    swapBSD(f.bsdInfo);
    sw(f.userInfo.fdType);
    sw(f.userInfo.fdCreator);
    sw(f.userInfo.fdFlags);
    sw(f.userInfo.fdLocationV);
    sw(f.userInfo.fdLocationH);
    sw(f.userInfo.opaque);
    sw(f.textEncoding);
    sw(f.reserved2);
    swapForkData(f.dataFork);
    swapForkData(f.resourceFork);
}

void swapCatalogFolder(HFSPlusCatalogFolder &f)
{
    sw(f.recordType);
    sw(f.flags);
    sw(f.valence);
    sw(f.folderID);
    sw(f.createDate);
    sw(f.contentModDate);
    sw(f.attributeModDate);
    sw(f.accessDate);
    sw(f.backupDate);
    swapBSD(f.bsdInfo);
    for (int i = 0; i < 4; ++i)
        sw(f.userInfo.frRect[i]);
    sw(f.userInfo.frFlags);
    sw(f.userInfo.frLocationV);
    sw(f.userInfo.frLocationH);
    sw(f.userInfo.opaque);
    sw(f.textEncoding);
    sw(f.folderCount);
}

// The length is swapped first because it bounds the loop. A length of 3 read before its swap would
// be 768, and the cap would then let 255 units be swapped instead of 3.
void swapCatalogKeyToHost(HFSPlusCatalogKey &k)
{
    sw(k.keyLength);
    sw(k.parentID);
    sw(k.nodeName.length);
    const unsigned n = k.nodeName.length > 255 ? 255 : k.nodeName.length;
    for (unsigned i = 0; i < n; ++i)
        sw(k.nodeName.unicode[i]);
}

// Here the length is still in host order, so the name is swapped before it. Units beyond the
// length are left alone.
void swapCatalogKeyToDisk(HFSPlusCatalogKey &k)
{
    const unsigned n = k.nodeName.length > 255 ? 255 : k.nodeName.length;
    for (unsigned i = 0; i < n; ++i)
        sw(k.nodeName.unicode[i]);
    sw(k.keyLength);
    sw(k.parentID);
    sw(k.nodeName.length);
}

} // namespace hfs
