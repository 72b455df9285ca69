/*
 * Gives two ways to handle big-endian data: the be and putBe helpers work on single values in raw
 * buffers, and the swap functions convert whole structures that were copied out. The structures
 * are packed to mirror the disk byte for byte, and the size assertions stop the build if a changed
 * field would shift the layout. The constants are host-order numbers, to be compared with
 * converted values.
 */
#pragma once

// The HFS Plus on-disk structures the defragmenter reads (the layouts of the
// HFS Plus volume format, big-endian on disk). The structures below hold
// host-order copies: a block is copied out of a buffer and passed through
// its swap function, which converts between disk and host order in either
// direction (applying it twice restores the input). Field values are never
// trusted before the caller checked them.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hfs {

// Reads byte by byte, so the pointer needs no alignment and the result does not depend on the
// host: the bytes 48 2B give 0x482B.
inline uint16_t be16(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return uint16_t(b[0] << 8 | b[1]);
}
// Each of the upper bytes is widened before its shift; as a plain int, a first byte of 0x80 or
// more shifted by 24 would reach the sign bit.
inline uint32_t be32(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
// Joins two 32-bit halves, the higher one first; eight bytes must be readable.
inline uint64_t be64(const void *p)
{
    return uint64_t(be32(p)) << 32 | be32(static_cast<const uint8_t *>(p) + 4);
}
inline void putBe16(void *p, uint16_t v)
{
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}
// The counterpart of be32(): writes the highest byte first to any address, so the value passed in
// must be in host order.
inline void putBe32(void *p, uint32_t v)
{
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

constexpr uint16_t kHFSPlusSigWord = 0x482B; // "H+"
constexpr uint16_t kHFSXSigWord = 0x4858;    // "HX"
constexpr uint16_t kHFSSigWord = 0x4244;     // "BD"
constexpr uint16_t kHFSPlusVersion = 4;
constexpr uint16_t kHFSXVersion = 5;

// These are bit numbers, not masks: the journaled bit is tested with 1u << 13, which is 0x2000.
constexpr uint32_t kHFSVolumeHardwareLockBit = 7;
constexpr uint32_t kHFSVolumeUnmountedBit = 8;
constexpr uint32_t kHFSVolumeSparedBlocksBit = 9;
constexpr uint32_t kHFSVolumeJournaledBit = 13;
constexpr uint32_t kHFSVolumeSoftwareLockBit = 15;

constexpr uint32_t kHFSRootParentID = 1;
constexpr uint32_t kHFSRootFolderID = 2;
// The one ID for which the extent walk in HFSPlusForkExtents makes no overflow look-up.
constexpr uint32_t kHFSExtentsFileID = 3;
constexpr uint32_t kHFSCatalogFileID = 4;
constexpr uint32_t kHFSBadBlockFileID = 5;
constexpr uint32_t kHFSAllocationFileID = 6;
constexpr uint32_t kHFSStartupFileID = 7;
constexpr uint32_t kHFSAttributesFileID = 8;

// Signed to match recordType. The first two values are also the ones HFSPlusCatalogRecord::type
// holds for a folder and a file.
constexpr int16_t kHFSPlusFolderRecord = 1;
constexpr int16_t kHFSPlusFileRecord = 2;
constexpr int16_t kHFSPlusFolderThreadRecord = 3;
constexpr int16_t kHFSPlusFileThreadRecord = 4;

constexpr uint8_t kHFSDataForkType = 0x00;
constexpr uint8_t kHFSResourceForkType = 0xFF;

// Node kinds are signed: the leaf kind is the byte 0xFF on disk and would not equal this constant
// if read as an unsigned byte.
constexpr int8_t kBTLeafNode = -1;
constexpr int8_t kBTIndexNode = 0;
constexpr int8_t kBTHeaderNode = 1;
constexpr int8_t kBTMapNode = 2;

// A mask for BTHeaderRec::attributes, to be used as it is, unlike the volume attribute bit numbers
// above.
constexpr uint32_t kBTBigKeysMask = 0x00000002;
constexpr uint8_t kHFSBinaryCompare = 0xBC;
constexpr uint8_t kHFSCaseFolding = 0xCF;

// Seconds from 1904-01-01 to 1970-01-01.
constexpr int64_t kHFSEpochDelta = 2082844800;

#pragma pack(push, 1)

// A run of blocks of the volume: {100, 8} covers blocks 100 to 107. The end, start plus count, can
// exceed 32 bits with bad data, so it should be computed in 64.
struct HFSPlusExtentDescriptor
{
    uint32_t startBlock;
    uint32_t blockCount;
};
static_assert(sizeof(HFSPlusExtentDescriptor) == 8);

using HFSPlusExtentRecord = HFSPlusExtentDescriptor[8];

// Holds only the first eight extents. When their counts add up to less than totalBlocks, the rest
// of the fork is described in the extents-overflow tree.
struct HFSPlusForkData
{
    uint64_t logicalSize;
    uint32_t clumpSize;
    uint32_t totalBlocks;
    HFSPlusExtentRecord extents;
};
static_assert(sizeof(HFSPlusForkData) == 80);

// The five fork records take 400 of the 512 bytes and the fields before them 112.
struct HFSPlusVolumeHeader
{
    uint16_t signature;
    uint16_t version;
    uint32_t attributes;
    uint32_t lastMountedVersion;
    uint32_t journalInfoBlock;
    uint32_t createDate;
    uint32_t modifyDate;
    uint32_t backupDate;
    uint32_t checkedDate;
    uint32_t fileCount;
    uint32_t folderCount;
    uint32_t blockSize;
    uint32_t totalBlocks;
    uint32_t freeBlocks;
    uint32_t nextAllocation;
    uint32_t rsrcClumpSize;
    uint32_t dataClumpSize;
    uint32_t nextCatalogID;
    uint32_t writeCount;
    uint64_t encodingsBitmap;
    uint32_t finderInfo[8];
    HFSPlusForkData allocationFile;
    HFSPlusForkData extentsFile;
    HFSPlusForkData catalogFile;
    HFSPlusForkData attributesFile;
    HFSPlusForkData startupFile;
};
static_assert(sizeof(HFSPlusVolumeHeader) == 512);

// There is no swap function for this structure, so the links and the record count of a raw copy
// are still big-endian.
struct BTNodeDescriptor
{
    uint32_t fLink;
    uint32_t bLink;
    int8_t kind;
    uint8_t height;
    uint16_t numRecords;
    uint16_t reserved;
};
static_assert(sizeof(BTNodeDescriptor) == 14);

// Packing matters here: rootNode follows a 2-byte field at offset 2, where normal alignment would
// move it to 4.
struct BTHeaderRec
{
    uint16_t treeDepth;
    uint32_t rootNode;
    uint32_t leafRecords;
    uint32_t firstLeafNode;
    uint32_t lastLeafNode;
    uint16_t nodeSize;
    uint16_t maxKeyLength;
    uint32_t totalNodes;
    uint32_t freeNodes;
    uint16_t reserved1;
    uint32_t clumpSize;
    uint8_t btreeType;
    uint8_t keyCompareType;
    uint32_t attributes;
    uint32_t reserved3[16];
};
static_assert(sizeof(BTHeaderRec) == 106);

struct HFSUniStr255
{
    // Counts 16-bit units, not bytes. A value from disk may exceed 255, so it must be capped
    // before it is used as an index limit.
    uint16_t length;
    uint16_t unicode[255];
};
static_assert(sizeof(HFSUniStr255) == 512);

// The structure has room for the longest name; only the first nodeName.length units carry meaning.
// Code that reads raw keys relies on the name's length being at offset 6 and its first unit at 8.
struct HFSPlusCatalogKey
{
    uint16_t keyLength;
    uint32_t parentID;
    HFSUniStr255 nodeName;
};
static_assert(sizeof(HFSPlusCatalogKey) == 518);

struct HFSPlusBSDInfo
{
    uint32_t ownerID;
    uint32_t groupID;
    uint8_t adminFlags;
    uint8_t ownerFlags;
    uint16_t fileMode;
    uint32_t special;
};
static_assert(sizeof(HFSPlusBSDInfo) == 16);

struct FndrFileInfo
{
    uint32_t fdType;
    uint32_t fdCreator;
    uint16_t fdFlags;
    int16_t fdLocationV;
    int16_t fdLocationH;
    uint16_t opaque;
};
static_assert(sizeof(FndrFileInfo) == 16);

struct FndrDirInfo
{
    int16_t frRect[4];
    uint16_t frFlags;
    int16_t frLocationV;
    int16_t frLocationH;
    uint16_t opaque;
};
static_assert(sizeof(FndrDirInfo) == 16);

struct HFSPlusCatalogFolder
{
    int16_t recordType;
    uint16_t flags;
    uint32_t valence;
    uint32_t folderID;
    uint32_t createDate;
    uint32_t contentModDate;
    uint32_t attributeModDate;
    uint32_t accessDate;
    uint32_t backupDate;
    HFSPlusBSDInfo bsdInfo;
    FndrDirInfo userInfo;
    uint8_t finderInfo[16];
    uint32_t textEncoding;
    uint32_t folderCount;
};
static_assert(sizeof(HFSPlusCatalogFolder) == 88);

struct HFSPlusCatalogFile
{
    int16_t recordType;
    uint16_t flags;
    uint32_t reserved1;
    uint32_t fileID;
    uint32_t createDate;
    uint32_t contentModDate;
    uint32_t attributeModDate;
    uint32_t accessDate;
    uint32_t backupDate;
    HFSPlusBSDInfo bsdInfo;
    FndrFileInfo userInfo;
    uint8_t finderInfo[16];
    uint32_t textEncoding;
    uint32_t reserved2;
    HFSPlusForkData dataFork;
    HFSPlusForkData resourceFork;
};
static_assert(sizeof(HFSPlusCatalogFile) == 248);

struct HFSPlusExtentKey
{
    uint16_t keyLength;
    uint8_t forkType;
    uint8_t pad;
    uint32_t fileID;
    // Counted in blocks from the start of the fork, not of the volume: a record that follows 100
    // blocks of the fork has 100 here.
    uint32_t startBlock;
};
static_assert(sizeof(HFSPlusExtentKey) == 12);

#pragma pack(pop)

// Host-order catalog record handed out by the catalog look-ups.
struct HFSPlusCatalogRecord
{
    int16_t type = 0; // 0 nothing found, 1 folder, 2 file
    HFSPlusCatalogKey key{};
    // type tells which member is valid and must be checked before either is read. The initializer
    // zeroes file, the larger of the two.
    union {
        HFSPlusCatalogFile file;
        HFSPlusCatalogFolder folder;
    } u{};
};

// Byte-order converters; each is its own inverse.
void swapForkData(HFSPlusForkData &f);
// Covers 64 bytes from the pointer, which may be the extents array of a fork or a whole overflow
// record.
void swapExtentRecord(HFSPlusExtentDescriptor *eightDescriptors);
void swapVolumeHeader(HFSPlusVolumeHeader &h);
void swapBTHeaderRec(BTHeaderRec &h);
void swapCatalogFile(HFSPlusCatalogFile &f);
void swapCatalogFolder(HFSPlusCatalogFolder &f);
// Keys: the name's length is read in the key's current order, so the two
// directions differ.
void swapCatalogKeyToHost(HFSPlusCatalogKey &k);
// Must be given a key in host order; the length is unusable as a count afterwards.
void swapCatalogKeyToDisk(HFSPlusCatalogKey &k);

} // namespace hfs
