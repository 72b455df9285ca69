#pragma once

// The HFS Plus on-disk structures as this builder and its verifier see them:
// volume header, fork data, B-tree nodes, catalog, extents and attribute
// records, the journal, and the master directory block of an HFS wrapper.
// Every multi-byte field is big-endian on disk and held here through BE<T>,
// so a struct can be laid over a node or block image directly (alignment 1).
// The journal header is the one structure whose byte order is chosen by its
// writer, who records it in `endian`; the builder writes it big-endian
// unless a recipe asks for little-endian (as a little-endian host writes it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kr::hfsbuild {

// a / b rounded up.
inline uint64_t ceilDiv(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// A big-endian integer field with alignment 1.
template<class T>
class BE
{
    static_assert(std::is_integral_v<T>);

public:
    BE() = default;
    BE(T v) { set(v); }
    T get() const
    {
        using U = std::make_unsigned_t<T>;
        U v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v = U((uint64_t(v) << 8) | m_b[i]);
        return T(v);
    }
    void set(T value)
    {
        using U = std::make_unsigned_t<T>;
        U v = U(value);
        for (size_t i = sizeof(T); i-- > 0;) {
            m_b[i] = uint8_t(v & 0xFF);
            v = U(uint64_t(v) >> 8);
        }
    }
    operator T() const { return get(); }
    BE &operator=(T v)
    {
        set(v);
        return *this;
    }

private:
    std::array<uint8_t, sizeof(T)> m_b{};
};

using be16 = BE<uint16_t>;
using be32 = BE<uint32_t>;
using be64 = BE<uint64_t>;
using bes16 = BE<int16_t>;

static_assert(sizeof(be16) == 2 && alignof(be16) == 1);
static_assert(sizeof(be32) == 4 && alignof(be32) == 1);
static_assert(sizeof(be64) == 8 && alignof(be64) == 1);

// Signatures and versions.
inline constexpr uint16_t kSigHFSPlus = 0x482B; // 'H+'
inline constexpr uint16_t kSigHFSX = 0x4858;    // 'HX'
inline constexpr uint16_t kSigHFS = 0x4244;     // 'BD'
inline constexpr uint16_t kVersionHFSPlus = 4;
inline constexpr uint16_t kVersionHFSX = 5;

// Volume attribute bits.
inline constexpr uint32_t kAttrHardwareLock = 1u << 7;
inline constexpr uint32_t kAttrUnmounted = 1u << 8;
inline constexpr uint32_t kAttrSparedBlocks = 1u << 9;
inline constexpr uint32_t kAttrNoCacheRequired = 1u << 10;
inline constexpr uint32_t kAttrInconsistent = 1u << 11;
inline constexpr uint32_t kAttrJournaled = 1u << 13;
inline constexpr uint32_t kAttrSoftwareLock = 1u << 15;

// Four-character codes.
constexpr uint32_t fourCC(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16
           | uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}
inline constexpr uint32_t kLastMountedJournaled = fourCC("HFSJ");
inline constexpr uint32_t kLastMountedPlain = fourCC("10.0");

// Reserved catalog node IDs.
inline constexpr uint32_t kRootParentID = 1;
inline constexpr uint32_t kRootFolderID = 2;
inline constexpr uint32_t kExtentsFileID = 3;
inline constexpr uint32_t kCatalogFileID = 4;
inline constexpr uint32_t kBadBlockFileID = 5;
inline constexpr uint32_t kAllocationFileID = 6;
inline constexpr uint32_t kStartupFileID = 7;
inline constexpr uint32_t kAttributesFileID = 8;
inline constexpr uint32_t kFirstUserID = 16;

// Seconds between 1904-01-01 (HFS dates) and 1970-01-01.
inline constexpr uint32_t kHFSEpochDelta = 2082844800u;

struct ExtentDescriptor
{
    be32 startBlock;
    be32 blockCount;
};
static_assert(sizeof(ExtentDescriptor) == 8);

using ExtentRecord = std::array<ExtentDescriptor, 8>;
static_assert(sizeof(ExtentRecord) == 64);

struct ForkData
{
    be64 logicalSize;
    be32 clumpSize;
    be32 totalBlocks;
    ExtentRecord extents;
};
static_assert(sizeof(ForkData) == 80);

struct VolumeHeader
{
    be16 signature;
    be16 version;
    be32 attributes;
    be32 lastMountedVersion;
    be32 journalInfoBlock;
    be32 createDate;
    be32 modifyDate;
    be32 backupDate;
    be32 checkedDate;
    be32 fileCount;
    be32 folderCount;
    be32 blockSize;
    be32 totalBlocks;
    be32 freeBlocks;
    be32 nextAllocation;
    be32 rsrcClumpSize;
    be32 dataClumpSize;
    be32 nextCatalogID;
    be32 writeCount;
    be64 encodingsBitmap;
    std::array<be32, 8> finderInfo;
    ForkData allocationFile;
    ForkData extentsFile;
    ForkData catalogFile;
    ForkData attributesFile;
    ForkData startupFile;
};
static_assert(sizeof(VolumeHeader) == 512);
static_assert(offsetof(VolumeHeader, finderInfo) == 80);
static_assert(offsetof(VolumeHeader, allocationFile) == 112);
static_assert(offsetof(VolumeHeader, startupFile) == 432);

// B-tree node descriptor and header record.
inline constexpr int8_t kNodeLeaf = -1;
inline constexpr int8_t kNodeIndex = 0;
inline constexpr int8_t kNodeHeader = 1;
inline constexpr int8_t kNodeMap = 2;

struct NodeDescriptor
{
    be32 fLink;
    be32 bLink;
    int8_t kind;
    uint8_t height;
    be16 numRecords;
    be16 reserved;
};
static_assert(sizeof(NodeDescriptor) == 14);

inline constexpr uint32_t kBTBadClose = 1u << 0;
inline constexpr uint32_t kBTBigKeys = 1u << 1;
inline constexpr uint32_t kBTVariableIndexKeys = 1u << 2;

inline constexpr uint8_t kBTreeTypeHFS = 0;
inline constexpr uint8_t kBTreeTypeUser = 128;
inline constexpr uint8_t kKeyCompareCaseFolding = 0xCF;
inline constexpr uint8_t kKeyCompareBinary = 0xBC;

struct BTHeaderRec
{
    be16 treeDepth;
    be32 rootNode;
    be32 leafRecords;
    be32 firstLeafNode;
    be32 lastLeafNode;
    be16 nodeSize;
    be16 maxKeyLength;
    be32 totalNodes;
    be32 freeNodes;
    be16 reserved1;
    be32 clumpSize;
    uint8_t btreeType;
    uint8_t keyCompareType;
    be32 attributes;
    std::array<be32, 16> reserved3;
};
static_assert(sizeof(BTHeaderRec) == 106);

// Layout of the header node: header record, 128-byte user data record, map.
inline constexpr uint32_t kHeaderRecOffset = 14;
inline constexpr uint32_t kUserDataOffset = 14 + 106;
inline constexpr uint32_t kHeaderMapOffset = 14 + 106 + 128;
constexpr uint32_t headerMapBytes(uint32_t nodeSize)
{
    return nodeSize - kHeaderMapOffset - 4 * 2;
}
// A map node holds one record from byte 14 to its offset table.
constexpr uint32_t mapNodeBytes(uint32_t nodeSize)
{
    return nodeSize - 14 - 3 * 2;
}

// Catalog.
inline constexpr int16_t kRecFolder = 1;
inline constexpr int16_t kRecFile = 2;
inline constexpr int16_t kRecFolderThread = 3;
inline constexpr int16_t kRecFileThread = 4;

inline constexpr uint16_t kFileLockedMask = 0x0001;
inline constexpr uint16_t kThreadExistsMask = 0x0002;
inline constexpr uint16_t kHasAttributesMask = 0x0004;
inline constexpr uint16_t kHasFolderCountMask = 0x0010;

inline constexpr uint32_t kCatalogMaxKeyLength = 516;
inline constexpr uint32_t kExtentsMaxKeyLength = 10;
inline constexpr uint32_t kAttributesMaxKeyLength = 266;
inline constexpr uint32_t kHotFilesMaxKeyLength = 10;

struct BSDInfo
{
    be32 ownerID;
    be32 groupID;
    uint8_t adminFlags;
    uint8_t ownerFlags;
    be16 fileMode;
    be32 special;
};
static_assert(sizeof(BSDInfo) == 16);

struct CatalogFolder
{
    bes16 recordType;
    be16 flags;
    be32 valence;
    be32 folderID;
    be32 createDate;
    be32 contentModDate;
    be32 attributeModDate;
    be32 accessDate;
    be32 backupDate;
    BSDInfo permissions;
    std::array<uint8_t, 16> userInfo;
    std::array<uint8_t, 16> finderInfo;
    be32 textEncoding;
    be32 folderCount;
};
static_assert(sizeof(CatalogFolder) == 88);

struct CatalogFile
{
    bes16 recordType;
    be16 flags;
    be32 reserved1;
    be32 fileID;
    be32 createDate;
    be32 contentModDate;
    be32 attributeModDate;
    be32 accessDate;
    be32 backupDate;
    BSDInfo permissions;
    // FndrFileInfo: type, creator, flags, location, reserved.
    be32 fileType;
    be32 fileCreator;
    be16 finderFlags;
    std::array<uint8_t, 6> finderRest;
    std::array<uint8_t, 16> extFinderInfo;
    be32 textEncoding;
    be32 reserved2;
    ForkData dataFork;
    ForkData resourceFork;
};
static_assert(sizeof(CatalogFile) == 248);
static_assert(offsetof(CatalogFile, dataFork) == 88);

// A thread record: type, reserved, parent, then the name (length + units).
struct CatalogThreadHead
{
    bes16 recordType;
    be16 reserved;
    be32 parentID;
    be16 nameLength;
};
static_assert(sizeof(CatalogThreadHead) == 10);

// Catalog key: keyLength (excluding itself), parent, name length + units.
struct CatalogKeyHead
{
    be16 keyLength;
    be32 parentID;
    be16 nameLength;
};
static_assert(sizeof(CatalogKeyHead) == 8);

// Extents-overflow key.
struct ExtentKey
{
    be16 keyLength; // 10
    uint8_t forkType;
    uint8_t pad;
    be32 fileID;
    be32 startBlock;
};
static_assert(sizeof(ExtentKey) == 12);

inline constexpr uint8_t kForkData = 0x00;
inline constexpr uint8_t kForkResource = 0xFF;

// Attributes key and inline-data record.
struct AttrKeyHead
{
    be16 keyLength;
    be16 pad;
    be32 fileID;
    be32 startBlock;
    be16 nameLength;
};
static_assert(sizeof(AttrKeyHead) == 14);

inline constexpr uint32_t kAttrInlineData = 0x10;
struct AttrDataHead
{
    be32 recordType;
    std::array<be32, 2> reserved;
    be32 attrSize;
};
static_assert(sizeof(AttrDataHead) == 16);

// Hot-files key: temperature, file, fork.
struct HotFileKey
{
    be16 keyLength; // 10
    uint8_t forkType;
    uint8_t pad;
    be32 temperature;
    be32 fileID;
};
static_assert(sizeof(HotFileKey) == 12);
inline constexpr uint32_t kHotFileThreadTemperature = 0xFFFFFFFFu;

// The hot-files tree's user data record (header node record 1).
struct HotFilesInfo
{
    be32 magic;
    be32 version;
    be32 duration;
    be32 timebase;
    be32 timeleft;
    be32 threshold;
    be32 maxfileblks;
    be32 maxfilecnt;
    std::array<uint8_t, 32> tag;
};
static_assert(sizeof(HotFilesInfo) == 64);
inline constexpr uint32_t kHotFilesMagic = 0xFF28FF26u;

// Journal.
inline constexpr uint32_t kJournalInFS = 0x1;
inline constexpr uint32_t kJournalOnOtherDevice = 0x2;
inline constexpr uint32_t kJournalNeedInit = 0x4;

struct JournalInfoBlock
{
    be32 flags;
    std::array<be32, 8> deviceSignature;
    be64 offset;
    be64 size;
    std::array<be32, 32> reserved;
};
static_assert(sizeof(JournalInfoBlock) == 180);

inline constexpr uint32_t kJournalMagic = 0x4A4E4C78u; // 'JNLx'
inline constexpr uint32_t kJournalEndian = 0x12345678u;
struct JournalHeader
{
    be32 magic;
    be32 endian;
    be64 start;
    be64 end;
    be64 size;
    be32 blhdrSize;
    be32 checksum;
    be32 jhdrSize;
};
static_assert(sizeof(JournalHeader) == 44);

// The journal's checksum over a header with its checksum field zeroed.
inline uint32_t journalChecksum(const void *data, size_t len)
{
    auto *p = static_cast<const uint8_t *>(data);
    int32_t sum = 0;
    for (size_t i = 0; i < len; ++i)
        sum = int32_t((uint32_t(sum) << 8) ^ uint32_t(sum + p[i]));
    return uint32_t(~sum);
}

// HFS master directory block (the wrapper), 162 bytes at byte 1024.
#pragma pack(push, 1)
struct MasterDirectoryBlock
{
    be16 sigWord;
    be32 createDate;
    be32 modifyDate;
    be16 attributes;
    be16 rootFileCount;
    be16 bitmapStart; // 512-byte sectors
    be16 allocPtr;
    be16 allocBlocks;
    be32 allocBlockSize;
    be32 clumpSize;
    be16 firstAllocBlock; // 512-byte sectors
    be32 nextCatalogID;
    be16 freeBlocks;
    std::array<uint8_t, 28> volumeName;
    be32 backupDate;
    be16 sequence;
    be32 writeCount;
    be32 extentsClump;
    be32 catalogClump;
    be16 rootDirs;
    be32 fileCount;
    be32 dirCount;
    std::array<be32, 8> finderInfo;
    be16 embedSigWord;
    be16 embedStartBlock;
    be16 embedBlockCount;
    be32 extentsFileSize;
    std::array<be16, 6> extentsExtents;
    be32 catalogFileSize;
    std::array<be16, 6> catalogExtents;
};
#pragma pack(pop)
static_assert(sizeof(MasterDirectoryBlock) == 162);
static_assert(offsetof(MasterDirectoryBlock, allocBlockSize) == 20);
static_assert(offsetof(MasterDirectoryBlock, firstAllocBlock) == 28);
static_assert(offsetof(MasterDirectoryBlock, embedSigWord) == 124);
static_assert(offsetof(MasterDirectoryBlock, embedStartBlock) == 126);
inline constexpr uint16_t kHFSAttrUnmounted = 1u << 8;
inline constexpr uint16_t kHFSAttrSparedBlocks = 1u << 9;

// Boot-cache playlist file header and entries.
inline constexpr uint32_t kPlaylistMagic = 0xA1B2C3D6u;

// Namespace of HFS+ volume UUIDs (name-based, MD5).
inline constexpr std::array<uint8_t, 16> kVolumeUuidNamespace = {
    0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6, 0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

template<class T>
inline T loadAt(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template<class T>
inline void storeAt(uint8_t *p, const T &v)
{
    std::memcpy(p, &v, sizeof(T));
}

} // namespace kr::hfsbuild
