/*
 * Keeps runs of free blocks in a skip list ordered by size, so that the largest run is the first
 * entry and the smallest the last. A map is filled from the allocation bitmap or by hand through
 * insert(), and allocate() cuts space off the first entry and puts the rest back. insert() and
 * deleteEntry() carry the entry and block totals, so changes to the list must go through them. The
 * map is a snapshot: taking space from it does not mark the bitmap.
 */
#include "krdefrag/HFSPlus/hfsplusfreemap.h"

#include "krdefrag/HFSPlus/hfsplusallocation.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/HFSPlus/skiplist.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"

namespace {

// Largest first; among equal sizes the lowest start first.
int compareRuns(const void *a, const void *b)
{
    const auto *x = static_cast<const HFSPlusFreeMapEntry *>(a);
    const auto *y = static_cast<const HFSPlusFreeMapEntry *>(b);
    // The counts are compared rather than subtracted, because an unsigned difference cannot serve
    // as a signed order.
    if (x->count != y->count)
        return x->count > y->count ? -1 : 1;
    return x->start < y->start ? -1 : x->start > y->start ? 1 : 0;
}

} // namespace

HFSPlusFreeMap::HFSPlusFreeMap(HFSPlusVolume *volume, uint32_t startBlock, uint64_t capacity)
    : m_volume(volume)
    , m_startBlock(startBlock)
    , m_entryCapacity(capacity)
{}

HFSPlusFreeMap::~HFSPlusFreeMap()
{
    skiplist_destroy(m_map);
}

KRResult<std::unique_ptr<HFSPlusFreeMap>> HFSPlusFreeMap::create(HFSPlusVolume *volume,
                                                                 uint64_t capacity)
{
    std::unique_ptr<HFSPlusFreeMap> m(new HFSPlusFreeMap(volume, 0, capacity));
    m->m_map = skiplist_create(6, sizeof(HFSPlusFreeMapEntry), compareRuns);
    if (!m->m_map)
        return KRDefragError::withFormat("Out of memory.");
    return m;
}

KRResult<std::unique_ptr<HFSPlusFreeMap>> HFSPlusFreeMap::initWithVolume(HFSPlusVolume &volume,
                                                                         uint32_t startBlock,
                                                                         uint32_t desiredBlocks,
                                                                         uint64_t capacity)
{
    const uint32_t total = volume.totalBlocks();
    if (startBlock >= total)
        return KRDefragError::withFormat("Invalid allocation bitmap block = %1$u.", {startBlock});
    auto made = create(&volume, capacity);
    if (!made)
        return made.error();
    std::unique_ptr<HFSPlusFreeMap> m = std::move(made.value());
    m->m_startBlock = startBlock;
    HFSPlusAllocation &bitmap = *volume.allocation();
    uint32_t block = startBlock;
    while (block < total) {
        // The answer is the length of the clear run that begins at `block`, 0 if that block is in
        // use. From block 100, 20 clear blocks give the entry {100, 20} and the scan goes on at
        // 120. A run that begins before `startBlock` counts only from there.
        auto clear = bitmap.isClear(block, total - block);
        if (!clear)
            return clear.error();
        if (clear.value()) {
            KRStatus s = m->insert(block, clear.value());
            if (!s)
                return s.error();
            block += clear.value();
            // The first entry is the largest so far, so it alone decides whether to stop. A
            // `desiredBlocks` of 0 ends the scan at the first free run.
            const HFSPlusFreeMapEntry *largest = m->firstEntry();
            if (largest && largest->count >= desiredBlocks)
                break;
            continue;
        }
        auto set = bitmap.isSet(block, total - block);
        if (!set)
            return set.error();
        // A block that is neither clear nor set would leave `block` unchanged and the loop without
        // an end.
        if (!set.value())
            return KRDefragError::withFormat("Invalid state for allocation bitmap block = %1$u.",
                                             {block});
        block += set.value();
    }
    return m;
}

KRStatus HFSPlusFreeMap::insert(uint32_t start, uint32_t count)
{
    auto *e = static_cast<HFSPlusFreeMapEntry *>(skiplist_new_node(m_map));
    if (!e)
        return KRDefragError::withFormat("Out of memory.");
    e->start = start;
    e->count = count;
    skiplist_insert(m_map, e);
    ++m_entryCount;
    m_blockCount += count;
    // The new run goes in before the smallest is dropped, so in a full map it may be the one that
    // drops out.
    if (m_entryCapacity && m_entryCount > m_entryCapacity)
        clipLastEntry();
    return {};
}

const HFSPlusFreeMapEntry *HFSPlusFreeMap::firstEntry() const
{
    return static_cast<const HFSPlusFreeMapEntry *>(skiplist_first(m_map));
}

const HFSPlusFreeMapEntry *HFSPlusFreeMap::nextEntry(const HFSPlusFreeMapEntry *entry) const
{
    return static_cast<const HFSPlusFreeMapEntry *>(skiplist_next(m_map, entry));
}

void HFSPlusFreeMap::deleteEntry(const HFSPlusFreeMapEntry *entry)
{
    void *node = skiplist_remove(m_map, entry);
    if (!node)
        return;
    // The count must be read before the node is freed. After this call `entry` may not be used,
    // nor passed to nextEntry().
    m_blockCount -= static_cast<HFSPlusFreeMapEntry *>(node)->count;
    --m_entryCount;
    skiplist_free_node(m_map, node);
}

void HFSPlusFreeMap::clipLastEntry()
{
    if (auto *last = static_cast<const HFSPlusFreeMapEntry *>(skiplist_last(m_map)))
        deleteEntry(last);
}

KRResult<uint32_t> HFSPlusFreeMap::allocate(uint32_t &count)
{
    const HFSPlusFreeMapEntry *first = firstEntry();
    if (!first)
        return KRDefragError::withFormat("The amount of free space is insufficient.");
    // This is a copy because deleteEntry() frees the node behind `first`.
    const HFSPlusFreeMapEntry taken = *first;
    deleteEntry(first);
    if (taken.count > count) {
        // Asked for 8 blocks, the run {100, 20} yields block 100 and goes back as {108, 12}. Asked
        // for 30, it is used up and `count` becomes 20.
        KRStatus s = insert(taken.start + count, taken.count - count);
        if (!s)
            return s.error();
    } else {
        count = taken.count;
    }
    return taken.start;
}

void HFSPlusFreeMap::dump() const
{
    const uint64_t bs = m_volume ? m_volume->blockSize() : 0;
    QFLog(QFLogDebug, "--------\n");
    QFLog(QFLogDebug,
          "entry count: %lu (%s)\n",
          (unsigned long) m_entryCount,
          QFPrettySize(m_entryCount * 32).c_str());
    QFLog(QFLogDebug,
          "block count: %lu (%s)\n",
          (unsigned long) m_blockCount,
          QFPrettySize(uint64_t(m_blockCount) * bs).c_str());
    for (auto *e = firstEntry(); e; e = nextEntry(e))
        QFLog(QFLogDebug,
              "count = %08X, start = %08X (%s)\n",
              e->count,
              e->start,
              QFPrettySize(uint64_t(e->count) * bs).c_str());
}
