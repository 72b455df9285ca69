#pragma once

// HFSPlusAllocation: the allocation file (file ID 6), one bit per
// allocation block, most significant bit first. It is read in chunks of
// 32 KiB (or one volume block when blocks are larger) that are cached: at
// most 512 KiB of unreferenced chunks stay, the least recently released go
// first (written first when dirty). Bit tests and changes walk a range chunk
// by chunk; a change moves the volume header's free-block count by the
// number of bits that actually changed.
// A chunk whose write fails stays dirty and cached (parked outside the
// queue) for the next flush, which reports it. While the file pins dirty
// chunks (setPinsDirtyChunks), eviction never writes: dirty chunks are
// parked until the next flush.

#include "krdefrag/HFSPlus/hfsplusfile.h"
#include "krdefrag/QFKit/qfqueue.h"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

class HFSPlusAllocation;

class HFSPlusAllocationChunk
{
public:
    HFSPlusAllocationChunk(HFSPlusAllocation &allocation, uint32_t index, uint32_t size)
        : m_allocation(allocation)
        , m_index(index)
        , m_data(size)
    {}
    uint32_t index() const { return m_index; }
    uint32_t size() const { return uint32_t(m_data.size()); }
    const uint8_t *data() const { return m_data.data(); }
    uint8_t *mutableData() { return m_data.data(); }
    bool dirty() const { return m_dirty; }
    void setDirty(bool d) { m_dirty = d; }
    // Writes the chunk when dirty; a failed write is logged, answers false
    // and leaves the chunk dirty.
    bool flush();

private:
    friend class HFSPlusAllocation;
    HFSPlusAllocation &m_allocation;
    uint32_t m_index;
    std::vector<uint8_t> m_data;
    bool m_dirty = false;
};

// A referenced chunk; released when it goes.
class HFSPlusChunkRef
{
public:
    HFSPlusChunkRef() = default;
    HFSPlusChunkRef(HFSPlusAllocation *owner, HFSPlusAllocationChunk *chunk)
        : m_owner(owner)
        , m_chunk(chunk)
    {}
    HFSPlusChunkRef(HFSPlusChunkRef &&o) noexcept
        : m_owner(o.m_owner)
        , m_chunk(std::exchange(o.m_chunk, nullptr))
    {}
    HFSPlusChunkRef &operator=(HFSPlusChunkRef &&o) noexcept;
    ~HFSPlusChunkRef() { reset(); }
    void reset();
    HFSPlusAllocationChunk *operator->() const { return m_chunk; }
    HFSPlusAllocationChunk *get() const { return m_chunk; }

private:
    HFSPlusAllocation *m_owner = nullptr;
    HFSPlusAllocationChunk *m_chunk = nullptr;
};

class HFSPlusAllocation : public HFSPlusFile
{
public:
    static KRResult<std::unique_ptr<HFSPlusAllocation>> create(HFSPlusVolume &volume);
    ~HFSPlusAllocation() override;

    uint32_t chunkSize() const { return m_chunkSize; }
    uint32_t chunkCount() const;
    uint32_t chunkIndexFromBlockIndex(uint32_t block) const
    {
        return uint32_t(block / (uint64_t(m_chunkSize) * 8));
    }
    KRResult<uint32_t> chunkSizeFromChunkIndex(uint32_t index) const;

    KRResult<HFSPlusChunkRef> cachedChunkWithBlockIndex(uint32_t block);
    KRResult<HFSPlusChunkRef> cachedChunkWithChunkIndex(uint32_t index);
    void cachedChunkRelease(HFSPlusAllocationChunk *chunk);

    KRStatus readChunk(uint32_t index, uint8_t *buf, uint32_t size) const;
    KRStatus writeChunk(uint32_t index, const uint8_t *buf, uint32_t size);

    // The number of consecutive clear (set) bits from `start`, at most `count`.
    KRResult<uint32_t> isClear(uint32_t start, uint32_t count);
    KRResult<uint32_t> isSet(uint32_t start, uint32_t count);
    // Clear or set the bits of a range; answer how many bits changed. A
    // range beyond the bitmap changes nothing.
    KRResult<uint32_t> clear(uint32_t start, uint32_t count);
    KRResult<uint32_t> set(uint32_t start, uint32_t count);

    // Writes every dirty cached chunk; false when a write failed.
    bool flush();

    uint64_t chunkCacheLimit() const { return m_chunkCacheLimit; }
    // Most unreferenced chunks kept; 0 means no limit.
    void setChunkCacheLimit(uint64_t chunks) { m_chunkCacheLimit = chunks; }
    size_t cachedChunkTotal() const { return m_chunkCacheTOC.size(); }
    size_t dirtyChunkCount() const;
    void setPinsDirtyChunks(bool pin) { m_pinDirty = pin; }
    bool pinsDirtyChunks() const { return m_pinDirty; }
    // Debugging aid: one '0' or '1' per bit at the debug level.
    void dump(uint32_t start, uint32_t count);

private:
    explicit HFSPlusAllocation(HFSPlusVolume &volume);
    KRResult<uint32_t> runLength(uint32_t start, uint32_t count, bool set);
    KRResult<uint32_t> change(uint32_t start, uint32_t count, bool set);
    void cachedChunkDealloc(HFSPlusAllocationChunk *chunk);
    void trimQueue();

    struct Entry
    {
        std::unique_ptr<HFSPlusAllocationChunk> chunk;
        uint32_t references = 0;
        bool parked = false;
    };

    uint32_t m_chunkSize = 32768;
    QFQueue<HFSPlusAllocationChunk *> m_chunkCache; // unreferenced, most recent at the head
    std::unordered_map<uint32_t, Entry> m_chunkCacheTOC;
    uint64_t m_chunkCacheLimit = 16;
    bool m_pinDirty = false;
};
