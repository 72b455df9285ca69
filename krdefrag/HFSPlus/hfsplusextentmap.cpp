/*
 * Keeps a map of which blocks in a window of a volume are free or in use and by which catalog
 * node, as runs in a skip list sorted by start block. An entry stores no length: a run reaches to
 * the start of the next one, and the last to the end of the window, so the runs cover the window
 * without gaps or overlaps. insert() turns part of a free run into a used one, and deleteRange()
 * frees blocks and merges the free neighbours. The window can shrink from the front as blocks are
 * dealt with, or from the back to keep a memory limit. The block counts per type are kept by hand
 * alongside the list, and validate() checks them against it.
 */
#include "krdefrag/HFSPlus/hfsplusextentmap.h"

#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/HFSPlus/skiplist.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"

#include <algorithm>

namespace {

// The type sits in the top byte of the info word and the lower 24 bits are 0. Free runs made with
// this word and CNID 0 are equal, which lets deleteRange() merge them.
constexpr uint32_t kFreeInfo = uint32_t(kHFSPlusExtentUnalloced) << 24;

int compareStart(const void *a, const void *b)
{
    const uint32_t x = static_cast<const HFSPlusExtentMapEntry *>(a)->start;
    const uint32_t y = static_cast<const HFSPlusExtentMapEntry *>(b)->start;
    // Compared and not subtracted, because a 32-bit difference can wrap: 0 - 0xFFFFFFFF is 1,
    // which would put block 0 last.
    return x < y ? -1 : x > y ? 1 : 0;
}

// Carries the window end along with the block, since the last run has no successor to take its end
// from.
struct RangeLookup
{
    uint32_t block;
    uint32_t windowEnd;
};

// 1 when the block lies before the run, 0 inside it, -1 after it.
int findRange(const void *element, const void *next, void *user)
{
    const auto *e = static_cast<const HFSPlusExtentMapEntry *>(element);
    const auto *r = static_cast<const RangeLookup *>(user);
    // With runs starting at 0 and 100, block 99 is inside the first, while block 100 lies after it
    // and belongs to the second.
    const uint32_t end
        = next ? static_cast<const HFSPlusExtentMapEntry *>(next)->start : r->windowEnd;
    if (r->block < e->start)
        return 1;
    if (r->block < end)
        return 0;
    return -1;
}

KRDefragError outOfMemory()
{
    return KRDefragError::withFormat("Out of memory.");
}

} // namespace

// Despite its name, m_totalBlocks holds the end of the window, one past its last block, and not a
// count.
HFSPlusExtentMap::HFSPlusExtentMap(HFSPlusVolume *volume, uint32_t startBlock, uint32_t endBlock)
    : m_volume(volume)
    , m_startBlock(startBlock)
    , m_totalBlocks(endBlock)
{}

HFSPlusExtentMap::~HFSPlusExtentMap()
{
    skiplist_destroy(m_map);
}

KRResult<std::unique_ptr<HFSPlusExtentMap>> HFSPlusExtentMap::initWithVolume(HFSPlusVolume &volume,
                                                                             uint32_t startBlock)
{
    return create(&volume, startBlock, volume.totalBlocks());
}

KRResult<std::unique_ptr<HFSPlusExtentMap>>
HFSPlusExtentMap::create(HFSPlusVolume *volume, uint32_t startBlock, uint32_t endBlock)
{
    if (startBlock > endBlock)
        return KR_INTERNAL_ERROR();
    std::unique_ptr<HFSPlusExtentMap> m(new HFSPlusExtentMap(volume, startBlock, endBlock));
    m->m_map = skiplist_create(12, sizeof(HFSPlusExtentMapEntry), compareStart);
    if (!m->m_map)
        return outOfMemory();
    // A new map is one free run over the whole window: blocks 10 to 100 give an entry at 10 and a
    // free count of 90. An empty window gets no entry, and insert() then refuses to add blocks.
    if (startBlock < endBlock) {
        auto e = m->addEntry(startBlock, 0, kFreeInfo);
        if (!e)
            return e.error();
        m->m_blockCountForType[kHFSPlusExtentUnalloced] = endBlock - startBlock;
    }
    return m;
}

uint32_t HFSPlusExtentMap::blockCountForType(uint8_t extentType) const
{
    if (extentType > kHFSPlusExtentAllocated)
        QFPanic("extent type %u is out of range", unsigned(extentType));
    return m_blockCountForType[extentType];
}

// Takes the whole info word and returns a reference, so callers adjust the counter in place. The
// range check guards the array index.
uint32_t &HFSPlusExtentMap::typeCount(uint32_t info)
{
    const uint32_t type = info >> 24;
    if (type > kHFSPlusExtentAllocated)
        QFPanic("extent type %u is out of range", type);
    return m_blockCountForType[type];
}

// For runs at 0 and 40 in a window ending at 100 the ends are 40 and 100. Adding or removing an
// entry therefore changes the length of the run before it, and an end needed later must be read
// first.
uint32_t HFSPlusExtentMap::entryEnd(const HFSPlusExtentMapEntry *entry) const
{
    const auto *next = static_cast<const HFSPlusExtentMapEntry *>(skiplist_next(m_map, entry));
    return next ? next->start : m_totalBlocks;
}

uint32_t HFSPlusExtentMap::blockCountForEntry(const HFSPlusExtentMapEntry *entry) const
{
    return entryEnd(entry) - entry->start;
}

// Cuts the run that contains `start` in two, as the new entry takes over everything up to the next
// one. Only the number of entries is updated here; the block counts per type are left to the
// caller.
KRResult<HFSPlusExtentMapEntry *>
HFSPlusExtentMap::addEntry(uint32_t start, uint32_t cnid, uint32_t info)
{
    auto *e = static_cast<HFSPlusExtentMapEntry *>(skiplist_new_node(m_map));
    if (!e)
        return outOfMemory();
    e->start = start;
    e->cnid = cnid;
    e->info.word = info;
    skiplist_insert(m_map, e);
    ++m_extentCount;
    return e;
}

// Frees the entry, so the pointer is dead afterwards. Its blocks fall to the run before it unless
// the caller moves the window edge, and the block counts are again the caller's task.
void HFSPlusExtentMap::removeNode(HFSPlusExtentMapEntry *entry)
{
    void *node = skiplist_remove(m_map, entry);
    if (node != entry)
        QFPanic("extent map entry at %u is not in the map", entry->start);
    skiplist_free_node(m_map, node);
    --m_extentCount;
}

HFSPlusExtentMapEntry *HFSPlusExtentMap::findEntry(uint32_t block, uint32_t *count) const
{
    RangeLookup r{block, m_totalBlocks};
    auto *e = static_cast<HFSPlusExtentMapEntry *>(skiplist_search(m_map, findRange, &r));
    if (e && count)
        *count = blockCountForEntry(e);
    return e;
}

HFSPlusExtentMapEntry *HFSPlusExtentMap::firstEntry(uint32_t *count) const
{
    return nextEntry(count, nullptr);
}

// A null entry starts at the first run, and null comes back after the last. `count` is written
// only when there is an entry.
HFSPlusExtentMapEntry *HFSPlusExtentMap::nextEntry(uint32_t *count,
                                                   const HFSPlusExtentMapEntry *entry) const
{
    auto *e = static_cast<HFSPlusExtentMapEntry *>(entry ? skiplist_next(m_map, entry)
                                                         : skiplist_first(m_map));
    if (e && count)
        *count = blockCountForEntry(e);
    return e;
}

void HFSPlusExtentMap::limitMemoryUsageTo(uint64_t bytes)
{
    if (bytes >= 1 && bytes <= 32)
        QFPanic("extent map memory limit of %llu bytes is too small", (unsigned long long) bytes);
    // An entry is reckoned at 32 bytes, so 100 bytes allow 3 entries. A limit of 0 gives capacity
    // 0, which the loops take as no limit; the check above ensures that any other limit leaves
    // room for at least one.
    m_extentCapacity = bytes / 32;
    while (m_extentCapacity && m_extentCount > m_extentCapacity)
        clipLastExtent();
}

// Gives up the last run by pulling the window end back to its start. With the end at 100 and the
// last run at 80, its type loses 20 blocks and the window ends at 80. The run before it keeps its
// length, since its end is now the window end.
void HFSPlusExtentMap::clipLastExtent()
{
    auto *last = static_cast<HFSPlusExtentMapEntry *>(skiplist_last(m_map));
    if (!last)
        return;
    typeCount(last->info.word) -= m_totalBlocks - last->start;
    m_totalBlocks = last->start;
    removeNode(last);
}

// The range must fit in a single free run. Inserting 30 blocks at 20 into a free run from 0 to 100
// leaves entries at 0 (free), 20 (new) and 50 (free), and moves 30 blocks from the free count to
// that of the new type.
KRStatus HFSPlusExtentMap::insert(uint32_t start, uint32_t count, uint32_t cnid, uint32_t info)
{
    if ((info >> 24) > kHFSPlusExtentAllocated)
        QFPanic("extent type %u is out of range", info >> 24);
    if (count == 0)
        return {};
    if (m_extentCount == 0)
        return KR_INTERNAL_ERROR();
    // Allocated blocks count whole, also outside the window; a refused
    // insertion changes nothing.
    const uint32_t dataBlocks = (info >> 24) == kHFSPlusExtentAllocated ? count : 0;
    // The end is computed in 64 bits, as start plus count can pass the 32-bit range before it is
    // clipped to the window.
    uint64_t s = start, end = uint64_t(start) + count;
    if (end <= m_startBlock || s >= m_totalBlocks) {
        m_dataBlockTotal += dataBlocks;
        return {};
    }
    // Only the part inside the window is entered. In a window from 10 to 100, 10 blocks at 5
    // become 5 blocks at 10, while the data total still grows by the full 10 if they are
    // allocated.
    s = std::max<uint64_t>(s, m_startBlock);
    end = std::min<uint64_t>(end, m_totalBlocks);
    const uint32_t cs = uint32_t(s), cc = uint32_t(end - s);

    HFSPlusExtentMapEntry *e = findEntry(cs);
    if (!e)
        return KR_INTERNAL_ERROR();
    const uint32_t eEnd = entryEnd(e);
    if (e->extentType() != kHFSPlusExtentUnalloced || eEnd < end)
        return KRDefragError::withFormat(
            "Invalid overlapping extent with start block = %1$u, block count = %2$u, CNID %3$u, "
            "and next free extent start of %4$u.",
            {cs, cc, cnid, eEnd});
    // The rest of the free run needs its own entry, or the new extent would reach on to `eEnd`.
    if (end < eEnd) {
        auto tail = addEntry(uint32_t(end), 0, kFreeInfo);
        if (!tail)
            return tail.error();
    }
    // An extent at the very start of the free run takes over its entry. Otherwise the old entry
    // stays as the free part in front.
    if (cs == e->start) {
        e->cnid = cnid;
        e->info.word = info;
    } else {
        auto mid = addEntry(cs, cnid, info);
        if (!mid)
            return mid.error();
    }
    m_blockCountForType[kHFSPlusExtentUnalloced] -= cc;
    typeCount(info) += cc;
    m_dataBlockTotal += dataBlocks;
    // The limit is applied after the insertion, so the extent just added may itself be clipped
    // when it is the last. The data total keeps its blocks even then.
    while (m_extentCapacity && m_extentCount > m_extentCapacity)
        clipLastExtent();
    return {};
}

// Frees the part of the range that lies in the window, run by run, whatever type the runs have.
// Freeing 10 blocks at 30 out of a run from 20 to 50 splits it at 30 and 40, and the middle piece
// becomes free.
KRStatus HFSPlusExtentMap::deleteRange(uint32_t start, uint32_t count)
{
    uint64_t s = start, end = uint64_t(start) + count;
    if (count == 0 || end <= m_startBlock || s >= m_totalBlocks)
        return {};
    s = std::max<uint64_t>(s, m_startBlock);
    end = std::min<uint64_t>(end, m_totalBlocks);
    uint32_t cur = uint32_t(s);
    while (cur < end) {
        HFSPlusExtentMapEntry *e = findEntry(cur);
        if (!e)
            return KR_INTERNAL_ERROR();
        // Read before the splits below, which shorten the run and would change the answer.
        const uint32_t eEnd = entryEnd(e);
        if (e->extentType() == kHFSPlusExtentUnalloced) {
            cur = eEnd;
            continue;
        }
        const uint32_t cnid = e->cnid, info = e->info.word;
        HFSPlusExtentMapEntry *t = e;
        // The blocks before `cur` stay with the old entry, and `t` becomes the piece that starts
        // exactly there.
        if (e->start < cur) {
            auto split = addEntry(cur, cnid, info);
            if (!split)
                return split.error();
            t = split.value();
        }
        const uint32_t tEnd = std::min<uint64_t>(eEnd, end);
        // The blocks behind the range keep their owner and type through an entry of their own.
        if (eEnd > tEnd) {
            auto after = addEntry(tEnd, cnid, info);
            if (!after)
                return after.error();
        }
        typeCount(info) -= tEnd - cur;
        m_blockCountForType[kHFSPlusExtentUnalloced] += tEnd - cur;
        t->cnid = 0;
        t->info.word = kFreeInfo;
        // Merge with the next run and into the previous one when equal.
        auto *next = static_cast<HFSPlusExtentMapEntry *>(skiplist_next(m_map, t));
        // Removing the next entry lets `t` grow over its blocks. Both are free, so no count
        // changes. This comes before the merge with the previous run, which may free `t`.
        if (next && next->cnid == t->cnid && next->info.word == t->info.word)
            removeNode(next);
        // At the window start there is no previous run, and for block 0 the subtraction would
        // wrap.
        if (t->start > m_startBlock) {
            HFSPlusExtentMapEntry *prev = findEntry(t->start - 1);
            if (prev && prev->cnid == t->cnid && prev->info.word == t->info.word)
                removeNode(t);
        }
        cur = tEnd;
    }
    return {};
}

KRStatus HFSPlusExtentMap::removeEntry(HFSPlusExtentMapEntry *entry)
{
    // Only the first run can be dropped. With any other, the blocks would fall to the run before
    // it instead of leaving the window.
    if (!entry || entry != skiplist_first(m_map))
        return KR_INTERNAL_ERROR();
    const uint32_t end = entryEnd(entry);
    typeCount(entry->info.word) -= end - entry->start;
    m_startBlock = end;
    removeNode(entry);
    return {};
}

// Moves the window start up to the block. With runs at 0 and 40 and block 60, the first run is
// removed whole and the second is cut to start at 60, taking 20 blocks off its type. A block at or
// past the window end empties the map.
KRStatus HFSPlusExtentMap::removeToBlock(uint32_t block)
{
    for (;;) {
        auto *first = static_cast<HFSPlusExtentMapEntry *>(skiplist_first(m_map));
        if (!first || first->start >= block)
            return {};
        const uint32_t end = entryEnd(first);
        if (end <= block) {
            KRStatus s = removeEntry(first);
            if (!s)
                return s;
            continue;
        }
        // Cut to begin at the block; the order is unchanged.
        typeCount(first->info.word) -= block - first->start;
        first->start = block;
        m_startBlock = block;
        return {};
    }
}

void HFSPlusExtentMap::dumpEntry(const HFSPlusExtentMapEntry *e) const
{
    std::string path;
    // The path is an extra: without a volume or a catalog, or when the look-up fails, the entry is
    // logged without it.
    if (e->cnid && m_volume && m_volume->catalog()) {
        auto p = m_volume->catalog()->copyPath(e->cnid);
        if (p && p.value())
            path = "  " + KROutputSafeString(*p.value());
    }
    QFLog(QFLogDebug,
          "start = %08X, count = %08X, cnid = %08X, info = %02X %06X%s\n",
          e->start,
          blockCountForEntry(e),
          e->cnid,
          unsigned(e->extentType()),
          e->info.word & 0xFFFFFFu,
          path.c_str());
}

void HFSPlusExtentMap::dump() const
{
    // A map made without a volume has no block size, so its sizes are logged as 0.
    const uint64_t bs = m_volume ? m_volume->blockSize() : 0;
    QFLog(QFLogDebug, "--------\n");
    QFLog(QFLogDebug,
          "extent count: %lu (%s)\n",
          (unsigned long) m_extentCount,
          QFPrettySize(m_extentCount * 32).c_str());
    QFLog(QFLogDebug,
          "block count: %lu (%s)\n",
          (unsigned long) blockCount(),
          QFPrettySize(uint64_t(blockCount()) * bs).c_str());
    QFLog(QFLogDebug, "block range: %08X - %08X\n", m_startBlock, m_totalBlocks - 1);
    for (auto *e = firstEntry(); e; e = nextEntry(nullptr, e))
        dumpEntry(e);
}

// Adds up the runs by type and compares the sums with the running counts. A difference means that
// some change to the list missed its counter, and this ends in a panic.
void HFSPlusExtentMap::validate(bool verbose) const
{
    uint32_t sums[3] = {0, 0, 0};
    for (auto *e = firstEntry(); e; e = nextEntry(nullptr, e)) {
        const uint32_t type = e->extentType();
        // Checked before the type is used as an index into the sums.
        if (type > kHFSPlusExtentAllocated)
            QFPanic("extent map entry at %u has type %u", e->start, type);
        sums[type] += blockCountForEntry(e);
    }
    const bool differs = sums[0] != m_blockCountForType[0] || sums[1] != m_blockCountForType[1]
                         || sums[2] != m_blockCountForType[2];
    // On a difference the numbers are logged even when not verbose, so that they are on record
    // before the panic.
    if (verbose || differs) {
        QFLog(QFLogDebug, "_dataBlockTotal = %08X\n", m_dataBlockTotal);
        QFLog(QFLogDebug, "immutable = %08X vs %08X\n", m_blockCountForType[0], sums[0]);
        QFLog(QFLogDebug, "unalloced = %08X vs %08X\n", m_blockCountForType[1], sums[1]);
        QFLog(QFLogDebug, "allocated = %08X vs %08X\n", m_blockCountForType[2], sums[2]);
    }
    if (differs)
        QFPanic("extent map counts differ from its entries");
}
