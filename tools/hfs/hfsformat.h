#pragma once

// The pieces of the HFS Plus on-disk format that the tools' volume library
// and the format probe read and write: byte offsets of the fields they use
// and big-endian accessors. Structures are read field by field from byte
// images with explicit bounds, never laid over memory, so a damaged or
// hostile image cannot move a read outside its buffer.

#include <cstddef>
#include <cstdint>

namespace kr::hfs {

inline uint16_t be16At(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t be32At(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t be64At(const uint8_t *p)
{
    return (uint64_t(be32At(p)) << 32) | be32At(p + 4);
}
inline uint16_t le16At(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t le32At(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t le64At(const uint8_t *p)
{
    return uint64_t(le32At(p)) | (uint64_t(le32At(p + 4)) << 32);
}
inline void putBe16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void putBe64(uint8_t *p, uint64_t v)
{
    putBe32(p, uint32_t(v >> 32));
    putBe32(p + 4, uint32_t(v));
}

inline constexpr uint16_t kSignatureHfsPlus = 0x482B; // 'H+'
inline constexpr uint16_t kSignatureHfsx = 0x4858;    // 'HX'
inline constexpr uint16_t kSignatureHfs = 0x4244;     // 'BD'

// Both headers (and an HFS wrapper's master directory block) sit 1024 bytes
// into their area: the primary after the boot blocks, the alternate 1024
// bytes before the end of the volume.
inline constexpr uint64_t kHeaderOffset = 1024;
inline constexpr size_t kHeaderSize = 512;
inline constexpr size_t kWrapperBlockSize = 162;

// Volume header fields (offsets into the 512-byte header).
namespace vh {
inline constexpr size_t signature = 0;
inline constexpr size_t version = 2;
inline constexpr size_t attributes = 4;
inline constexpr size_t lastMountedVersion = 8;
inline constexpr size_t journalInfoBlock = 12;
inline constexpr size_t blockSize = 40;
inline constexpr size_t totalBlocks = 44;
inline constexpr size_t freeBlocks = 48;
inline constexpr size_t nextAllocation = 52;
inline constexpr size_t nextCatalogId = 64;
inline constexpr size_t writeCount = 68;
inline constexpr size_t finderInfo = 80; // eight 32-bit words
inline constexpr size_t allocationFile = 112;
inline constexpr size_t extentsFile = 192;
inline constexpr size_t catalogFile = 272;
inline constexpr size_t attributesFile = 352;
inline constexpr size_t startupFile = 432;
} // namespace vh

// Volume attribute bits.
inline constexpr uint32_t kAttrHardwareLock = 1u << 7;
inline constexpr uint32_t kAttrUnmounted = 1u << 8;
inline constexpr uint32_t kAttrInconsistent = 1u << 11;
inline constexpr uint32_t kAttrJournaled = 1u << 13;
inline constexpr uint32_t kAttrSoftwareLock = 1u << 15;

// lastMountedVersion values: the checker's "left unrepaired" mark and the
// stamp of every header this library writes.
inline constexpr uint32_t kFsckMark = 0x46534B21;    // 'FSK!'
inline constexpr uint32_t kHeaderStamp = 0x4B72766E; // 'Krvn'

// Fork data: 80 bytes.
inline constexpr size_t kForkDataSize = 80;
namespace fork {
inline constexpr size_t logicalSize = 0;
inline constexpr size_t clumpSize = 8;
inline constexpr size_t totalBlocks = 12;
inline constexpr size_t extents = 16; // eight {start, count} pairs of 32 bits
} // namespace fork
inline constexpr int kExtentsPerRecord = 8;

// HFS master directory block fields (offsets from its start at byte 1024).
namespace mdb {
inline constexpr size_t signature = 0;
inline constexpr size_t allocBlocks = 18;     // 16-bit
inline constexpr size_t allocBlockSize = 20;  // 32-bit
inline constexpr size_t firstAllocBlock = 28; // 16-bit, in 512-byte sectors
inline constexpr size_t finderInfo = 92;      // eight 32-bit words
inline constexpr size_t embedSignature = 124;
inline constexpr size_t embedStart = 126; // 16-bit allocation block
inline constexpr size_t embedCount = 128;
} // namespace mdb

// B-tree node descriptor and header record.
inline constexpr size_t kNodeDescriptorSize = 14;
namespace node {
inline constexpr size_t fLink = 0;
inline constexpr size_t bLink = 4;
inline constexpr size_t kind = 8;
inline constexpr size_t height = 9;
inline constexpr size_t numRecords = 10;
} // namespace node
inline constexpr int8_t kNodeKindLeaf = -1;
inline constexpr int8_t kNodeKindIndex = 0;
inline constexpr int8_t kNodeKindHeader = 1;
namespace bthdr { // offsets from the start of the header node
inline constexpr size_t treeDepth = 14;
inline constexpr size_t rootNode = 16;
inline constexpr size_t leafRecords = 20;
inline constexpr size_t firstLeafNode = 24;
inline constexpr size_t lastLeafNode = 28;
inline constexpr size_t nodeSize = 32;
inline constexpr size_t maxKeyLength = 34;
inline constexpr size_t totalNodes = 36;
inline constexpr size_t freeNodes = 40;
inline constexpr size_t attributes = 52;
inline constexpr size_t end = 56;
} // namespace bthdr
inline constexpr uint32_t kBTreeBigKeys = 2;

// Journal info block and journal header.
namespace jib {
inline constexpr size_t flags = 0;
inline constexpr size_t offset = 36;
inline constexpr size_t size = 44;
inline constexpr size_t end = 52;
} // namespace jib
inline constexpr uint32_t kJournalInFileSystem = 1;
// The journal is to be set up at the next mount: its header is not yet
// written and it holds no transactions.
inline constexpr uint32_t kJournalNeedsInit = 4;
inline constexpr uint32_t kJournalMagic = 0x4A4E4C78; // 'JNLx'
inline constexpr uint32_t kJournalEndianTag = 0x12345678;
namespace jhdr {
inline constexpr size_t magic = 0;
inline constexpr size_t endian = 4;
inline constexpr size_t start = 8;
inline constexpr size_t end = 16;
inline constexpr size_t size = 24;
} // namespace jhdr

// The catalog's root folder has parent id 1.
inline constexpr uint32_t kRootParentId = 1;

} // namespace kr::hfs
