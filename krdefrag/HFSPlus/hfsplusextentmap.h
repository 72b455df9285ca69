#pragma once

// HFSPlusExtentMap: an in-memory picture of a window of the volume's
// allocation blocks, from a start block to the window end, divided into
// runs that are immutable, free or allocated to one fork of one file. The
// defragment and compact tasks plan every move on it. Runs are kept in a
// skip list ordered by start block; a run's length is up to the next run
// (the last one's to the window end). The number of runs can be capped:
// beyond the cap the window's end is pulled back run by run, so a map
// never needs more than a fixed amount of memory.
//
// Insertion never merges runs; freeing merges a freed run with equal
// neighbours. Not thread-safe: one task uses a map.

#include "krdefrag/HFSPlus/krdefragerror.h"

#include <cstdint>
#include <memory>

struct __skiplist;
class HFSPlusVolume;

// Extent types of a run.
enum : uint8_t {
    kHFSPlusExtentImmutable = 0,
    kHFSPlusExtentUnalloced = 1,
    kHFSPlusExtentAllocated = 2,
};

// A run's extent type and fork type: as a word, extent type << 24 | fork
// type << 16.
union HFSPlusExtentInfo {
    uint32_t word;
    struct
    {
        uint8_t reserved[2];
        uint8_t forkType;
        uint8_t extentType;
    } bytes;
};
static_assert(sizeof(HFSPlusExtentInfo) == 4);

inline uint32_t HFSPlusExtentInfoWord(uint8_t extentType, uint8_t forkType)
{
    return uint32_t(extentType) << 24 | uint32_t(forkType) << 16;
}

struct HFSPlusExtentMapEntry
{
    uint32_t start;
    uint32_t cnid; // owning file; 0 for free runs and ownerless immutable ones
    HFSPlusExtentInfo info;

    uint8_t extentType() const { return uint8_t(info.word >> 24); }
    uint8_t forkType() const { return uint8_t(info.word >> 16); }
};
static_assert(sizeof(HFSPlusExtentMapEntry) == 12);

class HFSPlusExtentMap
{
public:
    // One free run from `startBlock` to the volume's end; a cap of 262144
    // runs.
    static KRResult<std::unique_ptr<HFSPlusExtentMap>> initWithVolume(HFSPlusVolume &volume,
                                                                      uint32_t startBlock);
    // The same over [startBlock, endBlock) without a volume (no paths in
    // dump()).
    static KRResult<std::unique_ptr<HFSPlusExtentMap>>
    create(HFSPlusVolume *volume, uint32_t startBlock, uint32_t endBlock);
    ~HFSPlusExtentMap();
    HFSPlusExtentMap(const HFSPlusExtentMap &) = delete;
    HFSPlusExtentMap &operator=(const HFSPlusExtentMap &) = delete;

    uint32_t startBlock() const { return m_startBlock; }
    uint32_t endBlock() const { return m_totalBlocks; }
    // The window's size in blocks.
    uint32_t blockCount() const { return m_totalBlocks - m_startBlock; }
    // Blocks of every insertion of allocated runs, counted whole.
    uint32_t dataBlockTotal() const { return m_dataBlockTotal; }
    uint32_t blockCountForType(uint8_t extentType) const;
    uint32_t blockCountForEntry(const HFSPlusExtentMapEntry *entry) const;
    uint64_t extentCount() const { return m_extentCount; }
    uint64_t extentCapacity() const { return m_extentCapacity; }

    // 0 removes the cap; otherwise the cap is bytes / 32 runs (1 to 32 is a
    // caller error), and the map is clipped at once.
    void limitMemoryUsageTo(uint64_t bytes);

    // Marks a range as used by a fork (or immutable); the part outside the
    // window is ignored. The range must lie in one free run.
    KRStatus insert(uint32_t start, uint32_t count, uint32_t cnid, uint32_t info);
    // Marks a range free, merging it with free neighbours.
    KRStatus deleteRange(uint32_t start, uint32_t count);
    // Removes the first run (no other); the window starts at its end.
    KRStatus removeEntry(HFSPlusExtentMapEntry *entry);
    // Removes the window's head up to `block`.
    KRStatus removeToBlock(uint32_t block);

    // The run containing the block, or null; `count` its length.
    HFSPlusExtentMapEntry *findEntry(uint32_t block, uint32_t *count = nullptr) const;
    HFSPlusExtentMapEntry *firstEntry(uint32_t *count = nullptr) const;
    // The run after `entry` (the first when null), or null.
    HFSPlusExtentMapEntry *nextEntry(uint32_t *count, const HFSPlusExtentMapEntry *entry) const;

    // Debugging aids at the debug level; validate() also checks the counts
    // (a mismatch stops the process).
    void dump() const;
    void dumpEntry(const HFSPlusExtentMapEntry *entry) const;
    void validate(bool verbose) const;

private:
    HFSPlusExtentMap(HFSPlusVolume *volume, uint32_t startBlock, uint32_t endBlock);
    void clipLastExtent();
    KRResult<HFSPlusExtentMapEntry *> addEntry(uint32_t start, uint32_t cnid, uint32_t info);
    void removeNode(HFSPlusExtentMapEntry *entry);
    uint32_t entryEnd(const HFSPlusExtentMapEntry *entry) const;
    uint32_t &typeCount(uint32_t info);

    HFSPlusVolume *m_volume;
    uint32_t m_startBlock;
    uint32_t m_totalBlocks; // the window's end (exclusive)
    uint32_t m_dataBlockTotal = 0;
    uint32_t m_blockCountForType[3] = {0, 0, 0};
    uint64_t m_extentCapacity = 0x40000;
    uint64_t m_extentCount = 0;
    __skiplist *m_map = nullptr;
};
