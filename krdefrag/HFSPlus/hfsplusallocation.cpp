#include "krdefrag/HFSPlus/hfsplusallocation.h"

#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"

#include <algorithm>
#include <bit>

using namespace hfs;

bool HFSPlusAllocationChunk::flush()
{
    if (!m_dirty)
        return true;
    KRStatus s = m_allocation.writeChunk(m_index, m_data.data(), size());
    if (!s) {
        QFLog(QFLogWarn, "%s\n", s.error().description().c_str());
        return false;
    }
    m_dirty = false;
    return true;
}

HFSPlusChunkRef &HFSPlusChunkRef::operator=(HFSPlusChunkRef &&o) noexcept
{
    if (this != &o) {
        reset();
        m_owner = o.m_owner;
        m_chunk = std::exchange(o.m_chunk, nullptr);
    }
    return *this;
}

void HFSPlusChunkRef::reset()
{
    if (m_chunk)
        m_owner->cachedChunkRelease(std::exchange(m_chunk, nullptr));
}

HFSPlusAllocation::HFSPlusAllocation(HFSPlusVolume &volume)
    : HFSPlusFile(volume, kHFSAllocationFileID)
{
    const uint32_t bs = volume.blockSize();
    m_chunkSize = bs > 32768 ? bs : 32768;
    m_chunkCacheLimit = (512u << 10) / m_chunkSize;
}

HFSPlusAllocation::~HFSPlusAllocation()
{
    while (auto c = m_chunkCache.tailObject())
        cachedChunkDealloc(*c);
    for (auto &[index, entry] : m_chunkCacheTOC)
        if (entry.parked)
            entry.chunk->flush();
}

KRResult<std::unique_ptr<HFSPlusAllocation>> HFSPlusAllocation::create(HFSPlusVolume &volume)
{
    std::unique_ptr<HFSPlusAllocation> a(new HFSPlusAllocation(volume));
    if (!a->hasForkData() || a->logicalSize() * 8 < volume.hostVolumeHeader().totalBlocks)
        return KRDefragError::withFormat("Allocation file is inconsistent.");
    QFLog(QFLogInfo,
          "Allocation size     = %s (total blocks = %lu)\n",
          QFPrettySize(a->logicalSize()).c_str(),
          (unsigned long) a->totalBlocks());
    return a;
}

uint32_t HFSPlusAllocation::chunkCount() const
{
    return uint32_t((logicalSize() + m_chunkSize - 1) / m_chunkSize);
}

KRResult<uint32_t> HFSPlusAllocation::chunkSizeFromChunkIndex(uint32_t index) const
{
    const uint64_t start = uint64_t(index) * m_chunkSize;
    if (index >= chunkCount() || start >= logicalSize())
        return KRDefragError::withFormat("Allocation chunk %1$lu is out of range.",
                                         {(unsigned long) index});
    uint64_t size = std::min<uint64_t>(m_chunkSize, logicalSize() - start);
    // The last chunk covers the rest of the file in whole volume blocks, as
    // far as the fork has them.
    const uint64_t bs = m_volume.blockSize();
    const uint64_t rounded = (size + bs - 1) / bs * bs;
    if (start + rounded <= uint64_t(totalBlocks()) * bs)
        size = rounded;
    return uint32_t(size);
}

KRStatus HFSPlusAllocation::readChunk(uint32_t index, uint8_t *buf, uint32_t size) const
{
    const uint64_t start = uint64_t(index) * m_chunkSize;
    if (index >= chunkCount())
        return KRDefragError::withFormat("Allocation chunk %1$lu is out of range.",
                                         {(unsigned long) index});
    // Bytes past the logical size (up to the block end) read as zero bits.
    const uint64_t inFile = std::min<uint64_t>(size, logicalSize() - start);
    std::fill(buf + inFile, buf + size, 0);
    return read(buf, inFile, start);
}

KRStatus HFSPlusAllocation::writeChunk(uint32_t index, const uint8_t *buf, uint32_t size)
{
    const uint64_t start = uint64_t(index) * m_chunkSize;
    if (index >= chunkCount())
        return KRDefragError::withFormat("Allocation chunk %1$lu is out of range.",
                                         {(unsigned long) index});
    const uint64_t inFile = std::min<uint64_t>(size, logicalSize() - start);
    return write(buf, inFile, start);
}

KRResult<HFSPlusChunkRef> HFSPlusAllocation::cachedChunkWithBlockIndex(uint32_t block)
{
    return cachedChunkWithChunkIndex(chunkIndexFromBlockIndex(block));
}

KRResult<HFSPlusChunkRef> HFSPlusAllocation::cachedChunkWithChunkIndex(uint32_t index)
{
    auto it = m_chunkCacheTOC.find(index);
    if (it != m_chunkCacheTOC.end()) {
        if (it->second.chunk->m_index != index)
            QFPanic(
                "allocation chunk cache entry %u holds chunk %u", index, it->second.chunk->m_index);
        if (it->second.references++ == 0) {
            if (it->second.parked)
                it->second.parked = false;
            else
                m_chunkCache.dequeueObject(it->second.chunk.get());
        }
        return HFSPlusChunkRef(this, it->second.chunk.get());
    }
    auto size = chunkSizeFromChunkIndex(index);
    if (!size)
        return size.error();
    std::unique_ptr<HFSPlusAllocationChunk> chunk;
    try {
        chunk = std::make_unique<HFSPlusAllocationChunk>(*this, index, size.value());
    } catch (const std::bad_alloc &) {
        return KRDefragError::withFormat("Out of memory.");
    }
    KRStatus s = readChunk(index, chunk->m_data.data(), chunk->size());
    if (!s)
        return s.error();
    HFSPlusAllocationChunk *raw = chunk.get();
    m_chunkCacheTOC[index] = Entry{std::move(chunk), 1};
    return HFSPlusChunkRef(this, raw);
}

void HFSPlusAllocation::cachedChunkRelease(HFSPlusAllocationChunk *chunk)
{
    auto it = m_chunkCacheTOC.find(chunk->m_index);
    if (it == m_chunkCacheTOC.end() || it->second.chunk.get() != chunk
        || it->second.references == 0)
        QFPanic("allocation chunk %u released without a reference", chunk->m_index);
    if (--it->second.references > 0)
        return;
    m_chunkCache.enqueueHeadObject(chunk);
    trimQueue();
}

void HFSPlusAllocation::trimQueue()
{
    while (m_chunkCacheLimit && m_chunkCache.count() > m_chunkCacheLimit) {
        HFSPlusAllocationChunk *chunk = *m_chunkCache.tailObject();
        if (chunk->dirty() && (m_pinDirty || !chunk->flush())) {
            // Kept for the next flush: pinned, or its write failed.
            m_chunkCache.dequeueObject(chunk);
            m_chunkCacheTOC[chunk->m_index].parked = true;
            continue;
        }
        cachedChunkDealloc(chunk);
    }
}

void HFSPlusAllocation::cachedChunkDealloc(HFSPlusAllocationChunk *chunk)
{
    if (chunk->dirty())
        chunk->flush();
    auto it = m_chunkCacheTOC.find(chunk->m_index);
    if (it != m_chunkCacheTOC.end() && !it->second.parked && it->second.references == 0)
        m_chunkCache.dequeueObject(chunk);
    m_chunkCacheTOC.erase(chunk->m_index);
}

size_t HFSPlusAllocation::dirtyChunkCount() const
{
    size_t n = 0;
    for (auto &[index, entry] : m_chunkCacheTOC)
        n += entry.chunk->dirty();
    return n;
}

KRResult<uint32_t> HFSPlusAllocation::change(uint32_t start, uint32_t count, bool set)
{
    if (uint64_t(start) + count > logicalSize() * 8)
        return KRDefragError::withFormat("Allocation block %1$lu is out of range.",
                                         {(unsigned long) (uint64_t(start) + count)});
    uint32_t done = 0, changed = 0;
    KRStatus failure;
    while (done < count) {
        const uint32_t block = start + done;
        auto chunk = cachedChunkWithBlockIndex(block);
        if (!chunk) {
            failure = chunk.error();
            break;
        }
        HFSPlusAllocationChunk *c = chunk->get();
        const uint64_t chunkFirst = uint64_t(c->index()) * m_chunkSize * 8;
        uint8_t *bits = c->mutableData();
        uint64_t n = block - chunkFirst;
        const uint64_t chunkBits = uint64_t(c->size()) * 8;
        uint32_t changedHere = 0;
        while (done < count && n < chunkBits) {
            uint8_t &byte = bits[n / 8];
            if (n % 8 == 0 && count - done >= 8 && n + 8 <= chunkBits) {
                // Whole bytes at once.
                const uint8_t want = set ? 0xFF : 0x00;
                changedHere += uint32_t(std::popcount(uint8_t(byte ^ want)));
                byte = want;
                n += 8;
                done += 8;
                continue;
            }
            const uint8_t mask = uint8_t(0x80 >> (n % 8));
            if (bool(byte & mask) != set) {
                byte ^= mask;
                ++changedHere;
            }
            ++n;
            ++done;
        }
        if (changedHere)
            c->setDirty(true);
        changed += changedHere;
    }
    // The free count follows the bits that changed, also when a chunk could
    // not be read part of the way.
    if (changed)
        m_volume.updateFreeBlocks(set ? -int64_t(changed) : int64_t(changed));
    if (!failure)
        return failure.error();
    return changed;
}

KRResult<uint32_t> HFSPlusAllocation::clear(uint32_t start, uint32_t count)
{
    return change(start, count, false);
}

KRResult<uint32_t> HFSPlusAllocation::set(uint32_t start, uint32_t count)
{
    return change(start, count, true);
}

void HFSPlusAllocation::dump(uint32_t start, uint32_t count)
{
    std::string line;
    for (uint32_t i = 0; i < count; ++i) {
        auto run = isSet(start + i, 1);
        line += run && run.value() ? '1' : '0';
    }
    QFLog(QFLogDebug, "%s\n", line.c_str());
}

KRResult<uint32_t> HFSPlusAllocation::runLength(uint32_t start, uint32_t count, bool set)
{
    if (uint64_t(start) + count > logicalSize() * 8)
        return KRDefragError::withFormat("Allocation block %1$lu is out of range.",
                                         {(unsigned long) (uint64_t(start) + count)});
    uint32_t run = 0;
    while (run < count) {
        const uint32_t block = start + run;
        auto chunk = cachedChunkWithBlockIndex(block);
        if (!chunk)
            return chunk.error();
        const uint64_t chunkFirst = uint64_t(chunk->get()->index()) * m_chunkSize * 8;
        const uint8_t *bits = chunk->get()->data();
        uint64_t n = block - chunkFirst;
        const uint64_t chunkBits = uint64_t(chunk->get()->size()) * 8;
        const uint8_t whole = set ? 0xFF : 0x00;
        while (run < count && n < chunkBits) {
            if (n % 8 == 0 && count - run >= 8 && bits[n / 8] == whole) {
                // A whole byte of the state at once.
                run += 8;
                n += 8;
                continue;
            }
            const bool bit = bits[n / 8] & (0x80 >> (n % 8));
            if (bit != set)
                return run;
            ++run;
            ++n;
        }
    }
    return run;
}

KRResult<uint32_t> HFSPlusAllocation::isClear(uint32_t start, uint32_t count)
{
    return runLength(start, count, false);
}

KRResult<uint32_t> HFSPlusAllocation::isSet(uint32_t start, uint32_t count)
{
    return runLength(start, count, true);
}

bool HFSPlusAllocation::flush()
{
    std::vector<uint32_t> dirty;
    for (auto &[index, entry] : m_chunkCacheTOC)
        if (entry.chunk->dirty())
            dirty.push_back(index);
    std::sort(dirty.begin(), dirty.end());
    bool ok = true;
    for (uint32_t index : dirty)
        ok = m_chunkCacheTOC[index].chunk->flush() && ok;
    // Parked chunks that are clean now go back to the queue (as the oldest).
    for (auto &[index, entry] : m_chunkCacheTOC) {
        if (entry.parked && !entry.chunk->dirty()) {
            entry.parked = false;
            m_chunkCache.enqueueTailObject(entry.chunk.get());
        }
    }
    trimQueue();
    return ok;
}
