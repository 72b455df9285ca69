#include "krdefrag/Tasks/hfsplusdefragwindow.h"

#include "krdefrag/HFSPlus/hfsplusforkset.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

KRDefragError HFSPlusCongestedError()
{
    return KRDefragError::withFormat("Volume is too congested, unable to continue.");
}

// ---- COMPACT source ----

HFSPlusSourceIterator::Answer
HFSPlusCompactSource::getSourceEntry(HFSPlusSourceEntry &out, std::optional<KRDefragError> &error)
{
    if (m_entry.start != 0) {
        out = m_entry;
        return Source;
    }
    std::optional<HFSPlusWindowEntry> e;
    if (m_startBlock == 0) {
        e = m_window->firstEntry();
        if (!e)
            return Nothing;
        m_startBlock = e->start;
        m_retries = 0;
    } else {
        e = m_window->findEntry(m_startBlock);
        if (e) {
            m_retries = 0;
            if (e->extentType() == kHFSPlusExtentAllocated && e->start != m_startBlock) {
                error = KR_INTERNAL_ERROR();
                return Error;
            }
        } else if (!m_window->firstEntry()) {
            return Nothing;
        } else if (m_startBlock >= m_window->endBlock()) {
            if (m_retries < 2) {
                ++m_retries;
                return Nothing;
            }
            error = HFSPlusCongestedError();
            return Error;
        } else {
            error = KR_INTERNAL_ERROR();
            return Error;
        }
    }
    while (e->extentType() != kHFSPlusExtentAllocated) {
        m_startBlock = e->end();
        e = m_window->nextEntry(*e);
        if (!e)
            return Nothing;
    }
    m_startBlock = e->start;
    m_blockCount = e->count;
    m_entry = {e->start, 0, e->count, e->cnid, e->forkType()};
    out = m_entry;
    return Source;
}

KRStatus HFSPlusCompactSource::putSourceEntry(const HFSPlusSourceEntry &taken)
{
    if (m_entry.start == 0 || m_entry.start != m_startBlock || taken.count > m_entry.count)
        return KR_INTERNAL_ERROR();
    if (taken.count == m_entry.count) {
        m_startBlock += m_blockCount;
        m_blockCount = 0;
        m_entry = {};
    } else {
        m_entry.offset += taken.count;
        m_entry.count -= taken.count;
    }
    return {};
}

void HFSPlusCompactSource::updateSource()
{
    // The part of an unfinished extent that moved now lies behind.
    if (m_entry.start != 0)
        m_startBlock += m_blockCount - m_entry.count;
    m_blockCount = 0;
    m_entry = {};
}

// ---- DEFRAG source ----

void HFSPlusDefragSource::dropFirstProfile()
{
    m_profiles->removeFileForkAtIndex(0);
    if (m_profiles->count() == 0)
        m_profiles = nullptr;
}

HFSPlusSourceIterator::Answer
HFSPlusDefragSource::getSourceEntry(HFSPlusSourceEntry &out, std::optional<KRDefragError> &error)
{
    if (m_entry.start != 0) {
        out = m_entry;
        return Source;
    }
    auto take = [&](uint32_t id, uint8_t fork) -> int {
        auto first = m_window->firstEntry();
        if (!first)
            return 0;
        auto list = m_descriptors(id, fork, first->start);
        if (!list) {
            error = list.error();
            return -1;
        }
        m_extents = std::move(list.value());
        return 1;
    };
    if (!m_haveList && m_fileID != 0) {
        // A fork in progress goes on from the window's new start.
        if (m_profiles) {
            uint32_t id;
            uint8_t fork;
            m_profiles->fileFork(0, id, fork);
            if (id != m_fileID || fork != m_forkType) {
                error = KR_INTERNAL_ERROR();
                return Error;
            }
        }
        const int r = take(m_fileID, m_forkType);
        if (r <= 0)
            return Answer(r);
        if (m_extents.empty()) {
            // Nothing of it is left from the window's start on (its blocks
            // were freed): it is done.
            if (m_profiles)
                dropFirstProfile();
            m_fileID = 0;
        } else {
            m_haveList = true;
        }
    }
    while (!m_haveList) {
        if (m_profiles) {
            uint32_t id;
            uint8_t fork;
            m_profiles->fileFork(0, id, fork);
            if (id == 0) {
                error = KR_INTERNAL_ERROR();
                return Error;
            }
            const int r = take(id, fork);
            if (r <= 0)
                return Answer(r);
            if (m_extents.empty()) {
                // Nothing of it is left from here on.
                dropFirstProfile();
                continue;
            }
            m_fileID = id;
            m_forkType = fork;
            m_haveList = true;
            break;
        }
        auto e = m_window->firstEntry();
        if (!e)
            return Nothing;
        while (e && e->extentType() != kHFSPlusExtentAllocated)
            e = m_window->nextEntry(*e);
        if (!e) {
            if (m_retries < 2) {
                ++m_retries;
                return Nothing;
            }
            error = HFSPlusCongestedError();
            return Error;
        }
        m_retries = 0;
        if (e->cnid == 0) {
            error = KR_INTERNAL_ERROR();
            return Error;
        }
        const int r = take(e->cnid, e->forkType());
        if (r <= 0)
            return Answer(r);
        m_fileID = e->cnid;
        m_forkType = e->forkType();
        m_haveList = true;
    }
    if (m_extents.empty()) {
        error = KR_INTERNAL_ERROR();
        return Error;
    }
    const hfs::HFSPlusExtentDescriptor &d = m_extents.front();
    m_startBlock = d.startBlock;
    m_blockCount = d.blockCount;
    m_entry = {d.startBlock, 0, d.blockCount, m_fileID, m_forkType};
    out = m_entry;
    return Source;
}

KRStatus HFSPlusDefragSource::putSourceEntry(const HFSPlusSourceEntry &taken)
{
    if (m_entry.start == 0 || taken.count > m_entry.count || m_entry.start != m_startBlock
        || !m_haveList || m_extents.empty())
        return KR_INTERNAL_ERROR();
    if (taken.count < m_entry.count) {
        m_entry.offset += taken.count;
        m_entry.count -= taken.count;
        return {};
    }
    if (m_extents.size() == 1) {
        // The fork is in place.
        if (m_profiles) {
            uint32_t id;
            uint8_t fork;
            m_profiles->fileFork(0, id, fork);
            if (id != m_fileID || fork != m_forkType)
                return KR_INTERNAL_ERROR();
            dropFirstProfile();
        }
        m_extents.clear();
        m_haveList = false;
        m_fileID = 0;
    } else {
        m_extents.erase(m_extents.begin());
    }
    m_startBlock = 0;
    m_blockCount = 0;
    m_entry = {};
    return {};
}

void HFSPlusDefragSource::updateSource()
{
    m_extents.clear();
    m_haveList = false;
    m_startBlock = 0;
    m_blockCount = 0;
    m_entry = {};
}

// ---- copy zone ----

uint32_t HFSPlusCountCopyZoneFreeBlocks(const HFSPlusDefragWindow &window, uint32_t n)
{
    uint64_t sum = 0;
    for (auto e = window.firstEntry(); e && sum < n; e = window.nextEntry(*e)) {
        if (e->extentType() == kHFSPlusExtentAllocated)
            break;
        if (e->extentType() == kHFSPlusExtentUnalloced)
            sum += e->count;
    }
    return uint32_t(std::min<uint64_t>(sum, UINT32_MAX));
}

KRResult<uint32_t> HFSPlusCopyZoneEnd(const HFSPlusDefragWindow &window, uint32_t n)
{
    auto e = window.firstEntry();
    if (!e)
        return KR_INTERNAL_ERROR();
    const uint64_t first = e->start;
    uint64_t passed = 0, counted = 0;
    for (; e && counted < n; e = window.nextEntry(*e)) {
        if (e->extentType() == kHFSPlusExtentImmutable)
            passed += e->count;
        else
            counted += std::min<uint64_t>(e->count, n - counted);
    }
    if (counted < n)
        return KR_INTERNAL_ERROR();
    const uint64_t end = first + passed + n;
    if (end > UINT32_MAX)
        return KR_INTERNAL_ERROR();
    return uint32_t(end);
}

KRStatus HFSPlusPlanEviction(const HFSPlusDefragWindow &window,
                             uint32_t n,
                             const HFSPlusAllocateRun &allocate,
                             HFSPlusCopyList &list)
{
    uint64_t counted = 0;
    for (auto e = window.firstEntry(); e && counted < n; e = window.nextEntry(*e)) {
        if (e->extentType() == kHFSPlusExtentImmutable)
            continue;
        const uint32_t take = uint32_t(std::min<uint64_t>(e->count, n - counted));
        if (e->extentType() == kHFSPlusExtentAllocated) {
            uint32_t placed = 0;
            while (placed < take) {
                uint32_t piece = take - placed;
                auto at = allocate(piece);
                if (!at)
                    return at.error();
                if (piece == 0 || piece > take - placed)
                    return KR_INTERNAL_ERROR();
                list.push_back({*e, placed, piece, at.value()});
                placed += piece;
            }
        }
        counted += take;
    }
    return {};
}

KRStatus HFSPlusPlanRound(HFSPlusDefragWindow &window,
                          HFSPlusSourceIterator &source,
                          uint32_t roundSize,
                          HFSPlusCopyList &list,
                          bool &exhausted)
{
    exhausted = false;
    uint32_t planned = 0;
    while (planned < roundSize) {
        HFSPlusSourceEntry src;
        std::optional<KRDefragError> error;
        const auto answer = source.getSourceEntry(src, error);
        if (answer == HFSPlusSourceIterator::Error)
            return error ? *error : KR_INTERNAL_ERROR();
        if (answer == HFSPlusSourceIterator::Nothing) {
            exhausted = true;
            break;
        }
        std::optional<HFSPlusWindowEntry> dest;
        for (;;) {
            dest = window.firstEntry();
            if (!dest || dest->extentType() != kHFSPlusExtentImmutable)
                break;
            if (KRStatus s = window.removeEntry(*dest); !s)
                return s;
        }
        if (!dest || dest->extentType() == kHFSPlusExtentAllocated || src.count == 0)
            return KR_INTERNAL_ERROR();
        const uint32_t piece = std::min({dest->count, roundSize - planned, src.count});
        list.push_back(
            {{src.start, 0, src.cnid, HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, src.fork)},
             src.offset,
             piece,
             dest->start});
        HFSPlusSourceEntry taken = src;
        taken.count = piece;
        if (KRStatus s = source.putSourceEntry(taken); !s)
            return s;
        if (KRStatus s = window.removeToBlock(dest->start + piece); !s)
            return s;
        if (KRStatus s = window.deleteRange(src.start + src.offset, piece); !s)
            return s;
        planned += piece;
    }
    return {};
}

// ---- transfers ----

namespace {

// Sources that lie close together on the device (the pieces of forks that
// were interleaved) are read as one request, the few blocks between them
// read over into scratch memory: a request of up to kGatherSpan bytes whose
// unwanted gaps are at most kGatherGap each. When such a request fails, the
// volume reads its wanted pieces one by one, so a bad block between them
// costs nothing and a bad block in them is reported as their own.
constexpr uint64_t kGatherGap = 256 * 1024;
constexpr uint64_t kGatherSpan = 1024 * 1024;
constexpr size_t kGatherPieces = 256;

// A range of the copy buffer and its place on the volume.
struct PendingTransfer
{
    uint8_t *into;
    size_t size;
    uint64_t offset;
};

struct ReadGroup
{
    uint64_t offset = 0;
    std::vector<KRReadPiece> pieces; // null `into`: a gap

    KRStatus read(const HFSPlusVolume &volume) const
    {
        if (pieces.size() == 1)
            return volume.read(pieces[0].into, pieces[0].size, offset);
        return volume.readGathered(pieces.data(), pieces.size(), offset);
    }
};

// The reads sorted by place and joined into groups.
std::vector<ReadGroup> groupReads(std::vector<PendingTransfer> reads)
{
    std::sort(reads.begin(), reads.end(), [](const PendingTransfer &a, const PendingTransfer &b) {
        return a.offset < b.offset;
    });
    std::vector<ReadGroup> groups;
    uint64_t end = 0;
    for (const PendingTransfer &r : reads) {
        ReadGroup *g = groups.empty() ? nullptr : &groups.back();
        const bool joins = g && r.offset >= end && r.offset - end <= kGatherGap
                           && r.offset + r.size - g->offset <= kGatherSpan
                           && g->pieces.size() + 2 <= kGatherPieces;
        if (!joins) {
            groups.push_back({r.offset, {}});
            g = &groups.back();
        } else if (r.offset > end) {
            g->pieces.push_back({nullptr, size_t(r.offset - end)});
        }
        g->pieces.push_back({r.into, r.size});
        end = r.offset + r.size;
    }
    return groups;
}

// The sources of a copy list are scattered pieces of fragmented forks: read
// one at a time, the device would wait for each. So they are read in the
// device's order, nearby ones joined (above), and several requests are in
// the device at once; so are the writes. Transfers go in batches: the
// caller's thread waits for each batch, then yields the device for a turn,
// as after any transfer. Reads go into separate parts of the buffer and
// nothing is written before all of them have been read; writes go to
// separate destinations, and nothing points at them before the device has
// been synchronised: so the order within a batch does not matter. The error
// reported is that of the first failed transfer in the batch's order, and a
// failure stops the transfers after it that have not started.
constexpr size_t kTransferThreads = 8;
constexpr size_t kTransferBatch = 64;
constexpr uint64_t kWritePiece = 1024 * 1024;

class TransferPool
{
public:
    using Transfer = std::function<KRStatus(size_t)>;

    explicit TransferPool(size_t threads)
    {
        try {
            for (size_t t = 0; t < threads; ++t)
                m_threads.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            // Fewer threads (or none: the caller's thread transfers alone).
        }
    }

    ~TransferPool()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        for (auto &t : m_threads)
            t.join();
    }

    // Runs transfer(0) to transfer(count - 1); the first failure.
    KRStatus runAll(size_t count, const Transfer &transfer)
    {
        if (m_threads.empty()) {
            for (size_t i = 0; i < count; ++i)
                if (KRStatus s = transfer(i); !s)
                    return s;
            return {};
        }
        {
            std::lock_guard lock(m_mutex);
            m_transfer = &transfer;
            m_count = count;
            m_next = 0;
            m_finished = 0;
            m_failedAt = count;
            m_failure = {};
        }
        m_wake.notify_all();
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_finished == m_count; });
        m_transfer = nullptr;
        return m_failedAt < count ? m_failure : KRStatus{};
    }

private:
    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_quit || m_next < m_count; });
            if (m_quit)
                return;
            const size_t i = m_next++;
            const Transfer &transfer = *m_transfer;
            const bool skip = i > m_failedAt; // one before it failed already
            lock.unlock();
            KRStatus s = skip ? KRStatus{} : transfer(i);
            lock.lock();
            if (!s && i < m_failedAt) {
                m_failedAt = i;
                m_failure = std::move(s);
            }
            if (++m_finished == m_count)
                m_done.notify_one();
        }
    }

    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    const Transfer *m_transfer = nullptr;
    size_t m_count = 0;
    size_t m_next = 0;
    size_t m_finished = 0;
    size_t m_failedAt = 0;
    KRStatus m_failure;
    bool m_quit = false;
};

// Runs `count` transfers in batches, yielding after each; a single transfer
// needs no threads.
KRStatus transferInBatches(std::unique_ptr<TransferPool> &pool,
                           size_t count,
                           const TransferPool::Transfer &transfer,
                           const std::function<void()> &yield)
{
    for (size_t first = 0; first < count; first += kTransferBatch) {
        const size_t n = std::min(kTransferBatch, count - first);
        KRStatus s;
        if (n == 1) {
            s = transfer(first);
        } else {
            if (!pool)
                pool = std::make_unique<TransferPool>(kTransferThreads);
            s = pool->runAll(n, [&](size_t i) { return transfer(first + i); });
        }
        if (!s)
            return s;
        if (yield)
            yield();
    }
    return {};
}

} // namespace

KRStatus HFSPlusTransferCopyList(HFSPlusVolume &volume,
                                 const HFSPlusCopyList &list,
                                 uint8_t *buffer,
                                 uint64_t bufferSize,
                                 const std::function<void()> &yield,
                                 HFSPlusTransferCounts *counts)
{
    const uint64_t bs = volume.blockSize();
    uint64_t total = 0;
    for (const auto &c : list)
        total += c.count;
    if (total * bs > bufferSize)
        return KR_INTERNAL_ERROR();

    // Reads; sources that continue each other at once.
    std::vector<PendingTransfer> reads;
    uint64_t at = 0;
    for (size_t i = 0; i < list.size();) {
        const uint64_t start = list[i].source();
        uint64_t blocks = list[i].count;
        size_t j = i + 1;
        while (j < list.size() && list[j].source() == start + blocks)
            blocks += list[j++].count;
        reads.push_back({buffer + at * bs, size_t(blocks * bs), start * bs});
        at += blocks;
        i = j;
    }
    const std::vector<ReadGroup> groups = groupReads(std::move(reads));
    // Made when a batch has more than one transfer, and kept for the
    // calling thread's later copy lists: threads made anew for every list
    // cost their stacks' memory each time. Only this thread gives it work;
    // it ends with the thread.
    thread_local std::unique_ptr<TransferPool> pool;
    KRStatus s = transferInBatches(
        pool, groups.size(), [&](size_t i) { return groups[i].read(volume); }, yield);
    if (!s)
        return s;
    if (counts)
        counts->reads += groups.size();

    // Writes; destinations that continue each other at once, in pieces of
    // at most kWritePiece bytes so that a long run is written by several
    // requests at a time.
    std::vector<PendingTransfer> writes;
    uint64_t ranges = 0;
    at = 0;
    for (size_t i = 0; i < list.size();) {
        const uint64_t start = list[i].nustart;
        uint64_t blocks = list[i].count;
        size_t j = i + 1;
        while (j < list.size() && list[j].nustart == start + blocks)
            blocks += list[j++].count;
        for (uint64_t done = 0; done < blocks * bs;) {
            const uint64_t n
                = std::min(blocks * bs - done, std::max<uint64_t>(kWritePiece / bs, 1) * bs);
            writes.push_back({buffer + at * bs + done, size_t(n), start * bs + done});
            done += n;
        }
        ++ranges;
        at += blocks;
        i = j;
    }
    s = transferInBatches(
        pool,
        writes.size(),
        [&](size_t i) { return volume.write(writes[i].into, writes[i].size, writes[i].offset); },
        yield);
    if (!s)
        return s;
    if (counts) {
        counts->writes += ranges;
        counts->blocks += total;
    }
    return {};
}

// ---- the engine ----

HFSPlusDefragEngine::HFSPlusDefragEngine(bool compact)
    : m_compact(compact)
{}

HFSPlusDefragEngine::~HFSPlusDefragEngine() = default;

int HFSPlusDefragEngine::progressPercentage(uint64_t processed, uint64_t total)
{
    if (total == 0)
        return processed ? 100 : 0;
    if (processed >= total)
        return 100;
    return int(double(processed) * 100.0 / double(total));
}

void HFSPlusDefragEngine::setUpEngine(uint32_t copyBufferBlocks)
{
    m_copyBufferBlocks = copyBufferBlocks;
    if (m_compact)
        m_source = std::make_unique<HFSPlusCompactSource>(m_extentMap);
    else
        m_source = std::make_unique<HFSPlusDefragSource>(
            m_extentMap,
            [this](uint32_t id, uint8_t fork, uint32_t block) {
                return forkDescriptors(id, fork, block);
            },
            m_profileFileForks);
}

KRStatus HFSPlusDefragEngine::rebuild(uint32_t block)
{
    std::unique_ptr<HFSPlusDefragWindow> map;
    KRStatus s = buildWindow(block, map);
    m_extentMap = std::move(map);
    if (m_extentMap) {
        m_extentBlockCount = m_extentMap->blockCount();
        m_extentNextStartBlock = m_extentMap->endBlock();
    }
    return s;
}

KRStatus HFSPlusDefragEngine::dropHead(const HFSPlusWindowEntry &e, uint64_t &skipped)
{
    if (e.extentType() == kHFSPlusExtentAllocated)
        skipped += e.count;
    return m_extentMap->removeEntry(e);
}

KRResult<bool> HFSPlusDefragEngine::prepareForRun()
{
    const uint32_t total = volumeTotalBlocks();
    uint64_t skipped = 0;
    m_extentNextStartBlock = 0;
    if (KRStatus s = rebuild(m_extentNextStartBlock); !s)
        return s.error();
    // The first entry of the window, building the next windows while the
    // current one runs empty; none at the volume's end.
    auto head = [&]() -> KRResult<std::optional<HFSPlusWindowEntry>> {
        for (;;) {
            auto e = m_extentMap->firstEntry();
            if (e || m_extentNextStartBlock >= total)
                return e;
            const uint32_t before = m_extentNextStartBlock;
            if (KRStatus s = rebuild(m_extentNextStartBlock); !s)
                return s.error();
            if (m_extentNextStartBlock <= before)
                return KR_INTERNAL_ERROR();
        }
    };
    // What lies below the first data block never moves.
    const uint32_t firstData = volumeFirstDataBlock();
    for (;;) {
        auto e = head();
        if (!e)
            return e.error();
        if (!*e || e.value()->start >= firstData)
            break;
        if (KRStatus s = dropHead(**e, skipped); !s)
            return s.error();
    }
    // The start point: the first free run, or for DEFRAG also the first run
    // of a fork that is not contiguous from there or a pending profile fork
    // that is not in place.
    for (;;) {
        auto got = head();
        if (!got)
            return got.error();
        if (!*got)
            return false;
        const HFSPlusWindowEntry e = **got;
        if (e.extentType() == kHFSPlusExtentUnalloced)
            break;
        if (m_compact || e.extentType() == kHFSPlusExtentImmutable) {
            if (KRStatus s = dropHead(e, skipped); !s)
                return s.error();
            continue;
        }
        auto own = forkDescriptors(e.cnid, e.forkType(), e.start);
        if (!own)
            return own.error();
        if (own->size() >= 2)
            break;
        bool startHere = false;
        while (m_profileFileForks) {
            uint32_t id;
            uint8_t fork;
            m_profileFileForks->fileFork(0, id, fork);
            auto theirs = forkDescriptors(id, fork, e.start);
            if (!theirs)
                return theirs.error();
            const bool placed = theirs->size() == 1 && own->size() == 1
                                && theirs->front().startBlock == own->front().startBlock
                                && theirs->front().blockCount == own->front().blockCount;
            if (theirs->empty() || placed) {
                m_profileFileForks->removeFileForkAtIndex(0);
                if (m_profileFileForks->count() == 0)
                    m_profileFileForks = nullptr;
                if (placed)
                    break;
                continue;
            }
            startHere = true;
            break;
        }
        if (startHere)
            break;
        if (KRStatus s = dropHead(e, skipped); !s)
            return s.error();
    }
    const uint64_t dataTotal = m_extentMap->dataBlockTotal();
    if (skipped <= dataTotal)
        m_progressBlocksTotal = uint32_t(dataTotal - skipped);
    m_progressBlocksProcessed = 0;
    m_progressBlocksPercentage = -1;
    return true;
}

KRStatus HFSPlusDefragEngine::evictCopyZone(uint32_t n)
{
    auto zoneEnd = HFSPlusCopyZoneEnd(*m_extentMap, n);
    if (!zoneEnd)
        return zoneEnd.error();
    auto allocate = freeSpaceAfter(zoneEnd.value(), n);
    if (!allocate)
        return allocate.error();
    HFSPlusCopyList list;
    if (KRStatus s = HFSPlusPlanEviction(*m_extentMap, n, allocate.value(), list); !s)
        return s;
    ++m_copyListCount;
    return performCopyList(list, false);
}

KRStatus HFSPlusDefragEngine::evictFittingCopyZone(uint32_t &n)
{
    auto allocateFor = [this](uint32_t k) -> KRResult<HFSPlusAllocateRun> {
        auto zoneEnd = HFSPlusCopyZoneEnd(*m_extentMap, k);
        if (!zoneEnd)
            return zoneEnd.error();
        return freeSpaceAfter(zoneEnd.value(), k);
    };
    auto allocate = allocateFor(n);
    if (!allocate) {
        if (allocate.error().isUserCancelled())
            return allocate.error();
        // On a volume not much larger than the copy buffer, the free space
        // after a zone of the buffer's size is smaller than the zone. A
        // smaller zone ends earlier and so has at least as much free space
        // after it: the largest one that fits is found by halving.
        uint32_t fits = 0, fails = n;
        std::optional<HFSPlusAllocateRun> fitting;
        while (fails - fits > 1) {
            const uint32_t mid = fits + (fails - fits) / 2;
            auto tried = allocateFor(mid);
            if (tried) {
                fits = mid;
                fitting = std::move(tried.value());
            } else {
                fails = mid;
            }
        }
        if (fits == 0 || !fitting)
            return allocate.error();
        n = fits;
        allocate = std::move(*fitting);
    }
    HFSPlusCopyList list;
    if (KRStatus s = HFSPlusPlanEviction(*m_extentMap, n, allocate.value(), list); !s)
        return s;
    ++m_copyListCount;
    return performCopyList(list, false);
}

void HFSPlusDefragEngine::noteMove(const HFSPlusCopyEntry &entry, bool progress)
{
    const int before = m_progressBlocksPercentage;
    if (progress) {
        m_progressBlocksProcessed += entry.count;
        m_progressBlocksPercentage
            = progressPercentage(m_progressBlocksProcessed, m_progressBlocksTotal);
    }
    reportMove(
        entry, std::max(m_progressBlocksPercentage, 0), m_progressBlocksPercentage != before);
}

KRStatus HFSPlusDefragEngine::run()
{
    const uint32_t total = volumeTotalBlocks();
    bool noSource = false;
    for (;;) {
        if (taskAborted())
            return KRDefragError::userCancelled();
        if (!m_compact && !m_profileFileForks && !m_profilesPlacedNoted) {
            m_profilesPlacedNoted = true;
            auto freed = profileForksPlaced();
            if (!freed)
                return freed.error();
            // The window is built again to see the freed space; space freed
            // behind its front would stay a hole, so it starts there, and
            // what was placed after it moves up. Nothing below the first
            // data block is ever filled.
            const std::optional<uint32_t> at = freed.value();
            if (at && *at >= volumeFirstDataBlock() && *at < m_extentNextStartBlock) {
                uint32_t from = *at;
                if (auto head = m_extentMap->firstEntry())
                    from = std::min(from, head->start);
                if (KRStatus s = rebuild(from); !s)
                    return s;
                noSource = false;
                continue;
            }
        }
        auto first = m_extentMap->firstEntry();
        if (!first || noSource) {
            if (m_extentNextStartBlock >= total)
                return {};
            const uint32_t before = m_extentNextStartBlock;
            if (KRStatus s = rebuild(first ? first->start : m_extentNextStartBlock); !s)
                return s;
            if (!first && m_extentNextStartBlock <= before)
                return KR_INTERNAL_ERROR();
            noSource = false;
            continue;
        }
        uint32_t movable
            = m_extentMap->blockCount() - m_extentMap->blockCountForType(kHFSPlusExtentImmutable);
        if (movable == 0) {
            if (m_extentNextStartBlock >= total)
                return {};
            if (KRStatus s = rebuild(first->start); !s)
                return s;
            movable = m_extentMap->blockCount()
                      - m_extentMap->blockCountForType(kHFSPlusExtentImmutable);
            if (movable == 0) {
                if (m_extentNextStartBlock < total)
                    return HFSPlusCongestedError();
                return {};
            }
        }
        uint32_t roundSize = std::min(movable, m_copyBufferBlocks);
        if (HFSPlusCountCopyZoneFreeBlocks(*m_extentMap, roundSize) < roundSize) {
            // The round is also bounded by what the volume can hold; the
            // rounds after it keep to that bound.
            if (KRStatus s = evictFittingCopyZone(roundSize); !s)
                return s;
            m_copyBufferBlocks = std::min(m_copyBufferBlocks, roundSize);
            if (HFSPlusCountCopyZoneFreeBlocks(*m_extentMap, roundSize) < roundSize)
                return {};
        }
        if (taskAborted())
            return KRDefragError::userCancelled();
        HFSPlusCopyList list;
        bool exhausted = false;
        if (KRStatus s = HFSPlusPlanRound(*m_extentMap, *m_source, roundSize, list, exhausted); !s)
            return s;
        noSource = exhausted;
        ++m_roundCount;
        ++m_copyListCount;
        if (KRStatus s = performCopyList(list, true); !s)
            return s;
        m_source->updateSource();
    }
}
