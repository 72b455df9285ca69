#pragma once

// HFSPlusFreeMap: a short-lived list of free runs of the allocation bitmap
// found from a start block on, largest first (equal sizes: lowest start
// first). The compaction step that clears the copy zone takes destination
// space from it. With a capacity, only the largest runs found are kept.
// Not thread-safe: one task uses a map.

#include "krdefrag/HFSPlus/krdefragerror.h"

#include <cstdint>
#include <memory>

struct __skiplist;
class HFSPlusVolume;

struct HFSPlusFreeMapEntry
{
    uint32_t start;
    uint32_t count;
};

class HFSPlusFreeMap
{
public:
    // Scans the bitmap from `startBlock` to the volume's end, stopping once
    // a run of `desiredBlocks` or more was found; `capacity` 0 keeps every
    // run.
    static KRResult<std::unique_ptr<HFSPlusFreeMap>> initWithVolume(HFSPlusVolume &volume,
                                                                    uint32_t startBlock,
                                                                    uint32_t desiredBlocks,
                                                                    uint64_t capacity);
    // An empty map (runs come from insert()).
    static KRResult<std::unique_ptr<HFSPlusFreeMap>> create(HFSPlusVolume *volume,
                                                            uint64_t capacity);
    ~HFSPlusFreeMap();
    HFSPlusFreeMap(const HFSPlusFreeMap &) = delete;
    HFSPlusFreeMap &operator=(const HFSPlusFreeMap &) = delete;

    // Takes up to `count` blocks from the largest run: the start of the
    // space taken, `count` lowered when the run is smaller.
    KRResult<uint32_t> allocate(uint32_t &count);
    KRStatus insert(uint32_t start, uint32_t count);
    const HFSPlusFreeMapEntry *firstEntry() const;
    const HFSPlusFreeMapEntry *nextEntry(const HFSPlusFreeMapEntry *entry) const;
    void deleteEntry(const HFSPlusFreeMapEntry *entry);
    uint32_t blockCount() const { return m_blockCount; }
    uint64_t entryCount() const { return m_entryCount; }
    uint32_t startBlock() const { return m_startBlock; }
    // Debugging aid at the debug level.
    void dump() const;

private:
    HFSPlusFreeMap(HFSPlusVolume *volume, uint32_t startBlock, uint64_t capacity);
    void clipLastEntry();

    HFSPlusVolume *m_volume;
    uint32_t m_startBlock;
    uint32_t m_blockCount = 0;
    uint64_t m_entryCapacity;
    uint64_t m_entryCount = 0;
    __skiplist *m_map = nullptr;
};
