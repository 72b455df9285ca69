#pragma once

// The Apple partition map: a driver descriptor map in block 0 and one
// 512-byte entry per block from block 1, big-endian.
//
// ApmMap holds a disk's map in memory. Reading checks every field (block
// sizes, entry count, every entry's signature and range inside the disk, no
// two entries overlapping). Adding and deleting change only the memory image
// and keep the map covering the disk with free ("Apple_Free") entries;
// write() checks the result, writes block 0 and all entries in one transfer
// and reads them back to compare.
//
// Entry ranges are in logical blocks (512 bytes on nearly every disk; some
// optical media use larger ones). The map works through whole-sector
// read-modify-write on disks with larger sectors. An ApmMap borrows its
// BlockDevice and is used by one thread at a time.

#include "partition/blockdevice.h"
#include "partition/endian.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::partition {

struct ApmDriverDescriptor
{
    BigEndian<uint32_t> block;
    BigEndian<uint16_t> size;
    BigEndian<uint16_t> type;
};
static_assert(sizeof(ApmDriverDescriptor) == 8);

struct ApmBlock0
{
    char signature[2]; // "ER"
    BigEndian<uint16_t> blockSize;
    BigEndian<uint32_t> blockCount;
    BigEndian<uint16_t> deviceType;
    BigEndian<uint16_t> deviceId;
    BigEndian<uint32_t> data;
    BigEndian<uint16_t> driverCount;
    ApmDriverDescriptor drivers[61];
    uint8_t pad[6];
};
static_assert(sizeof(ApmBlock0) == 512);

struct ApmEntry
{
    char signature[2]; // "PM"
    BigEndian<uint16_t> pad;
    BigEndian<uint32_t> mapBlockCount;
    BigEndian<uint32_t> start;
    BigEndian<uint32_t> count;
    char name[32];
    char type[32];
    BigEndian<uint32_t> dataStart;
    BigEndian<uint32_t> dataCount;
    BigEndian<uint32_t> status;
    BigEndian<uint32_t> bootStart;
    BigEndian<uint32_t> bootSize;
    BigEndian<uint32_t> bootLoad;
    BigEndian<uint32_t> bootLoad2;
    BigEndian<uint32_t> bootEntry;
    BigEndian<uint32_t> bootEntry2;
    BigEndian<uint32_t> bootChecksum;
    char processor[16];
    uint8_t bootArgs[376];

    std::string nameText() const;
    std::string typeText() const;
};
static_assert(sizeof(ApmEntry) == 512);

namespace apmflags {
constexpr uint32_t kHfs = 0x4000037F; // new Apple_HFS / Apple_HFSX entries
constexpr uint32_t kOther = 0x33;     // valid, allocated, readable, writable
constexpr uint32_t kNewFree = 0x31;   // valid, readable, writable
} // namespace apmflags

class ApmMap
{
public:
    struct Entry
    {
        uint32_t number = 0; // its block in the map, 1-based
        ApmEntry data{};
        bool holdsDriver = false;

        uint64_t start() const { return data.start; }
        uint64_t count() const { return data.count; }
        bool isFree() const;
        bool isMap() const;
    };

    static Result<ApmMap> open(BlockDevice &device, OpenMode mode);
    // A new empty map for the disk: one free entry and the map entry, sized
    // like `old`'s map entry when given (else 63 blocks, 2 on tiny disks).
    // Nothing is written until write().
    static Result<ApmMap> init(BlockDevice &device, const ApmMap *old);

    // Adds a partition inside free space; `base` and `length` in logical
    // blocks. Answers the new entry's number.
    Result<uint32_t>
    add(std::string_view name, std::string_view type, uint64_t base, uint64_t length);
    // Turns partition `number` back into free space, merged with free
    // neighbours that touch it.
    Status remove(uint32_t number);
    Status write();

    const Entry *find(uint32_t number) const;
    // Entries in start order.
    std::vector<const Entry *> byStart() const;
    const std::vector<Entry> &entries() const { return m_entries; }
    const ApmBlock0 &block0() const { return m_block0; }
    uint32_t physicalBlockSize() const { return m_physical; }
    uint32_t logicalBlockSize() const { return m_logical; }
    uint64_t mediaBlocks() const { return m_mediaBlocks; }
    int64_t maxEntries() const { return m_maxEntries; }
    bool changed() const { return m_changed; }

private:
    explicit ApmMap(BlockDevice &device)
        : m_device(&device)
    {}
    Status check() const;
    void renumber();
    static ApmEntry makeEntry(std::string_view name,
                              std::string_view type,
                              uint64_t start,
                              uint64_t count,
                              uint32_t flags);

    BlockDevice *m_device;
    bool m_writable = false;
    bool m_changed = false;
    ApmBlock0 m_block0{};
    std::vector<Entry> m_entries; // in number order
    uint32_t m_physical = 512;
    uint32_t m_logical = 512;
    uint64_t m_mediaBlocks = 0;
    int64_t m_maxEntries = -1;
    uint32_t m_blocksOnDisk = 0; // map entries found on disk when opened
};

} // namespace kr::partition
