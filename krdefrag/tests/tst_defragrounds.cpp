// The rounds of DEFRAG and COMPACT on a model volume: forks as extent lists,
// every block tagged with the fork block it holds, the window and the fork
// remapping done by simple models. The engine's preparation, sources, copy
// zone, eviction and round loop run unchanged on it; the tests check what
// the rounds leave behind (contiguous forks, free space at the end, every
// block's data where its fork says) and how they got there (lists within
// the copy buffer, destinations free or read earlier in the same list).

#include "krdefrag/HFSPlus/hfsplusforkset.h"
#include "krdefrag/Tasks/hfsplusdefragwindow.h"
#include "krdefrag/tests/modelwindow.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

using hfs::HFSPlusExtentDescriptor;

namespace {

// ---- a model volume ----

using ForkKey = std::pair<uint32_t, uint8_t>;

// The id takes the bits from 40 up, the fork type bits 32 to 39 and the fork block the low 32, so
// block 2 of fork {12, 0} gets 12 << 40 | 2. The shift leaves 24 bits for the id, so ids must stay
// below 2^24. With a nonzero id in that range a tag cannot be 0, the value of a block no fork was
// written to.
uint64_t tag(ForkKey k, uint32_t forkBlock)
{
    return uint64_t(k.first) << 40 | uint64_t(k.second) << 32 | forkBlock;
}

struct ModelVolume
{
    uint32_t totalBlocks = 0;
    // expectCompacted starts its scan here. The volumes in these tests put a fixed run on blocks 0
    // and 1, so a fork can start at block 2 at the earliest.
    uint32_t firstDataBlock = 2;
    std::vector<std::pair<uint32_t, uint32_t>> immutable; // start, count
    // Extents are kept in fork order, not by position: the first extent holds the fork's first
    // blocks wherever it lies on the volume.
    std::map<ForkKey, Descs> forks;
    std::vector<uint64_t> data; // per block

    // Call this once the fork map is filled and before an engine runs. The fork block number runs
    // on from one extent to the next, so {{8, 2}, {100, 6}} puts fork blocks 0 and 1 on 8 and 9,
    // and fork block 2 on 100. Tagging again after a run would hide wrongly copied data, as it
    // rewrites the tags from the current extents.
    void writeTags()
    {
        data.assign(totalBlocks, 0);
        for (auto &[k, d] : forks) {
            uint32_t fb = 0;
            for (auto &x : d)
                for (uint32_t i = 0; i < x.blockCount; ++i)
                    data[x.startBlock + i] = tag(k, fb++);
        }
    }
    // Owner of each block: 0 free, 1 immutable, 2 a fork.
    std::vector<uint8_t> owners() const
    {
        // Built from the extent lists alone; the tags in data play no part. Each call also checks
        // that forks overlap neither each other nor a fixed run, so calling it in the middle of a
        // run is a test in itself.
        std::vector<uint8_t> o(totalBlocks, 0);
        for (auto &[s, c] : immutable)
            for (uint32_t i = 0; i < c; ++i)
                o[s + i] = 1;
        for (auto &[k, d] : forks)
            for (auto &x : d)
                for (uint32_t i = 0; i < x.blockCount; ++i) {
                    EXPECT_EQ(o[x.startBlock + i], 0) << "block " << x.startBlock + i;
                    // Written even when the check above failed, so a fork lying on a fixed run
                    // shows up as 2 to a caller that expects 1 there.
                    o[x.startBlock + i] = 2;
                }
        return o;
    }
    // Every fork's blocks hold its data in order.
    void expectDataIntact() const
    {
        // Walks the extents in fork order with a running block number, so blocks that were copied
        // correctly but mapped in the wrong order fail too. ASSERT_EQ leaves only this function;
        // the calling test goes on.
        for (auto &[k, d] : forks) {
            uint32_t fb = 0;
            for (auto &x : d)
                for (uint32_t i = 0; i < x.blockCount; ++i)
                    ASSERT_EQ(data[x.startBlock + i], tag(k, fb++))
                        << "fork " << k.first << " block " << x.startBlock + i;
        }
    }
    uint32_t fragmentedForks() const
    {
        uint32_t n = 0;
        for (auto &[k, d] : forks)
            n += d.size() > 1;
        return n;
    }
};

// Turns a fork map into plain tuples in key order, so that two states compare with a single
// EXPECT_EQ. Extent boundaries count as well: {2, 10} and {{2, 5}, {7, 5}} cover the same blocks
// but differ here.
std::vector<std::tuple<uint32_t, uint8_t, uint32_t, uint32_t>>
flat(const std::map<ForkKey, Descs> &forks)
{
    std::vector<std::tuple<uint32_t, uint8_t, uint32_t, uint32_t>> out;
    for (auto &[k, d] : forks)
        for (auto &x : d)
            out.emplace_back(k.first, k.second, x.startBlock, x.blockCount);
    return out;
}

// ---- the engine on the model ----

class ModelEngine : public HFSPlusDefragEngine
{
public:
    // The engine works on the caller's volume by reference and changes it in place, so the volume
    // must outlive the engine, and a second engine on the same volume starts from what the first
    // one left. A windowCap of 0 means the windows are not clipped.
    ModelEngine(ModelVolume &vol, bool compact, uint32_t bufferBlocks, size_t windowCap = 0)
        : HFSPlusDefragEngine(compact)
        , m_vol(vol)
        , m_cap(windowCap)
    {
        setUpEngine(bufferBlocks);
    }

    void setProfiles(const std::vector<ForkKey> &forks)
    {
        // The store owns the set, while the engine's pointer only refers to it. The pointer is set
        // last because a second call replaces the set it pointed to.
        m_profileFileForkStore = std::make_unique<HFSPlusFileForkSet>();
        for (auto &f : forks)
            m_profileFileForkStore->add(f.first, f.second);
        m_profileFileForks = m_profileFileForkStore.get();
    }

    KRStatus runAll()
    {
        auto ready = prepareForRun();
        if (!ready)
            return ready.error();
        // Preparation may answer that there is nothing to start on. That counts as success here,
        // so tests tell such a run from a real one by movedBlocks, which stays 0.
        if (!ready.value())
            return {};
        return run();
    }

    // The cast holds because buildWindow below makes nothing but ModelWindow objects. There must
    // be a window already when this is called.
    ModelWindow &modelWindow() { return static_cast<ModelWindow &>(*m_extentMap); }
    using HFSPlusDefragEngine::evictCopyZone;
    using HFSPlusDefragEngine::prepareForRun;

    // Counts the blocks of each list performed, whether or not it was flagged as progress, so 0
    // means that nothing at all was copied.
    uint64_t movedBlocks = 0;
    // Counts list entries, not blocks, and only those of lists flagged as progress.
    uint64_t progressMoves = 0;
    uint32_t largestList = 0;
    std::vector<int> percentages;
    // A fork gets one entry per unbroken group of its moves in a list, so a fork that is moved
    // over several lists appears several times.
    std::vector<ForkKey> moveOrder; // forks in the order their moves were recorded
    bool abortAfterFirstList = false;
    bool aborted = false;
    // A fork whose blocks are freed once the profile forks are placed (as
    // the boot-cache playlist is), and how often that point was reached.
    std::optional<ForkKey> freedOnceProfilesPlaced;
    int profilesPlacedCalls = 0;
    size_t movesWhenProfilesPlaced = 0;

protected:
    // Answers the lowest block that became free, or nothing if no fork was to be freed. With fork
    // 11 at {6, 2} the answer is 6. Only the volume's fork map changes here, not the current
    // window, so the returned block is what tells the engine where space has opened up.
    KRResult<std::optional<uint32_t>> profileForksPlaced() override
    {
        ++profilesPlacedCalls;
        // Remembered as an index into moveOrder, so a test can look at just the moves recorded
        // from here on.
        movesWhenProfilesPlaced = moveOrder.size();
        std::optional<uint32_t> first;
        if (freedOnceProfilesPlaced) {
            for (auto &d : m_vol.forks.at(*freedOnceProfilesPlaced))
                if (!first || d.startBlock < *first)
                    first = d.startBlock;
            m_vol.forks.erase(*freedOnceProfilesPlaced);
        }
        return first;
    }

    KRStatus buildWindow(uint32_t block, std::unique_ptr<HFSPlusDefragWindow> &out) override
    {
        // Fixed runs go in with id 0, then the extents of each fork with its own id and type. When
        // an insert fails, the window filled so far is still handed over along with the error
        // status.
        auto w = std::make_unique<ModelWindow>(block, m_vol.totalBlocks);
        for (auto &[s, c] : m_vol.immutable)
            if (KRStatus st = w->insert(s, c, 0, HFSPlusExtentInfoWord(kHFSPlusExtentImmutable, 0));
                !st) {
                out = std::move(w);
                return st;
            }
        for (auto &[k, d] : m_vol.forks)
            for (auto &x : d)
                if (KRStatus st
                    = w->insert(x.startBlock,
                                x.blockCount,
                                k.first,
                                HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, k.second));
                    !st) {
                    out = std::move(w);
                    return st;
                }
        // Cutting entries off the end makes a window that describes only the front part of its
        // range, so that a small model volume also exercises the move from one window to the next.
        while (m_cap && w->entryCount() > m_cap)
            w->clipLast();
        out = std::move(w);
        return {};
    }
    uint32_t volumeTotalBlocks() const override { return m_vol.totalBlocks; }
    uint32_t volumeFirstDataBlock() const override { return m_vol.firstDataBlock; }
    bool taskAborted() const override { return aborted; }

    KRResult<HFSPlusAllocateRun> freeSpaceAfter(uint32_t zoneEnd, uint32_t n) override
    {
        // Ownership is read from the volume and not from the window, so free runs beyond the end
        // of a clipped window are found as well.
        auto owners = m_vol.owners();
        // Largest first, then lowest start; only the n largest are kept.
        auto runs = std::make_shared<std::set<std::pair<int64_t, uint32_t>>>();
        uint64_t held = 0;
        // The scan starts at zoneEnd, so a free run that begins inside the zone counts only with
        // the part behind it.
        for (uint32_t b = zoneEnd; b < m_vol.totalBlocks;) {
            if (owners[b]) {
                ++b;
                continue;
            }
            uint32_t e = b;
            while (e < m_vol.totalBlocks && !owners[e])
                ++e;
            // The negated length puts the longest run first in the ordered set, and the start
            // block breaks ties in favour of the lower one: {-50, 210} comes before {-20, 30} and
            // also before {-50, 400}.
            runs->insert({-int64_t(e - b), b});
            // A run has at least one block, so n runs are enough to supply n blocks and the
            // shortest ones beyond that can go.
            while (runs->size() > n)
                runs->erase(std::prev(runs->end()));
            // One run that can take the whole request ends the search, even if a longer one lies
            // further on.
            if (uint32_t(-runs->begin()->first) >= n)
                break;
            b = e;
        }
        for (auto &r : *runs)
            held += uint64_t(-r.first);
        if (held < n)
            return KRDefragError::withFormat("The amount of free space is insufficient.");
        // The caller passes the number of blocks it wants in count and gets back the number it
        // received, with the start as the result. From a run of 120 at 280, a request for 40
        // returns 280 and leaves 80 at 320; a shorter run is given whole and count is lowered. The
        // set is held by a shared pointer, so copies of this callable draw from the same pool.
        return HFSPlusAllocateRun([runs](uint32_t &count) -> KRResult<uint32_t> {
            if (runs->empty())
                return KRDefragError::withFormat("The amount of free space is insufficient.");
            auto top = *runs->begin();
            runs->erase(runs->begin());
            const uint32_t len = uint32_t(-top.first);
            if (len > count)
                runs->insert({-int64_t(len - count), top.second + count});
            else
                count = len;
            return top.second;
        });
    }

    // Checks the list against the volume, copies the data, and only then updates the extent lists
    // and the window. The checks must come first, because they need the ownership from before the
    // move.
    KRStatus performCopyList(HFSPlusCopyList &list, bool progress) override
    {
        uint32_t blocks = 0;
        std::set<uint32_t> sources;
        for (auto &c : list) {
            blocks += c.count;
            for (uint32_t i = 0; i < c.count; ++i)
                sources.insert(c.source() + i);
        }
        largestList = std::max(largestList, blocks);
        EXPECT_LE(blocks, copyBufferBlocks());
        // Destinations are free, or sources read before anything is written.
        auto owners = m_vol.owners();
        for (auto &c : list)
            for (uint32_t i = 0; i < c.count; ++i)
                EXPECT_TRUE(owners[c.nustart + i] == 0 || sources.count(c.nustart + i))
                    << "destination " << c.nustart + i << " is in use";
        // The whole list is read before a single block is written. Copying entry by entry would
        // destroy data where one entry's destination is the source of a later entry.
        std::vector<std::vector<uint64_t>> buffer;
        for (auto &c : list)
            buffer.emplace_back(m_vol.data.begin() + c.source(),
                                m_vol.data.begin() + c.source() + c.count);
        for (size_t i = 0; i < list.size(); ++i)
            std::copy(buffer[i].begin(), buffer[i].end(), m_vol.data.begin() + list[i].nustart);
        movedBlocks += blocks;
        // Remap fork by fork, as the moves were recorded.
        for (size_t i = 0; i < list.size();) {
            // Neighbouring entries of one fork are remapped together; the same fork further down
            // the list, behind another one, forms a new group that starts from the extents already
            // updated.
            const ForkKey k{list[i].entry.cnid, list[i].entry.forkType()};
            auto &descs = m_vol.forks.at(k);
            // The moves are applied to a copy, as the old extents are still needed below to clear
            // the window.
            Descs modified = descs;
            size_t j = i;
            for (; j < list.size() && list[j].entry.cnid == k.first
                   && list[j].entry.forkType() == k.second;
                 ++j) {
                if (KRStatus s
                    = modelMove(modified, list[j].source(), list[j].nustart, list[j].count);
                    !s)
                    return s;
                if (progress)
                    ++progressMoves;
                noteMove(list[j], progress);
            }
            if (progress)
                moveOrder.push_back(k);
            // The fork's old extents leave the window before the new ones go in. The whole fork is
            // replaced and not just the moved pieces, since a move can change the extents around
            // it too.
            for (auto &d : descs)
                if (KRStatus s = m_extentMap->deleteRange(d.startBlock, d.blockCount); !s)
                    return s;
            descs = mergeDescs(modified);
            for (auto &d : descs)
                if (KRStatus s
                    = m_extentMap->insert(d.startBlock, d.blockCount, k.first, list[i].entry.info);
                    !s)
                    return s;
            i = j;
        }
        // The flag is raised only after data, extents and window agree again, so an aborted run
        // still leaves a volume whose data can be checked.
        if (abortAfterFirstList)
            aborted = true;
        return {};
    }

    // Gives the part of the fork that lies at or after the given block, still in fork order. An
    // extent across that block is cut: {20, 5} seen from block 22 becomes {22, 3}. A fork that
    // does not exist yields an empty list and not an error, which is how a freed fork appears.
    KRResult<std::vector<HFSPlusExtentDescriptor>>
    forkDescriptors(uint32_t id, uint8_t fork, uint32_t block) override
    {
        Descs out;
        auto it = m_vol.forks.find({id, fork});
        if (it == m_vol.forks.end())
            return out;
        for (auto d : it->second) {
            const uint32_t end = d.startBlock + d.blockCount;
            if (end <= block)
                continue;
            if (d.startBlock < block) {
                d.blockCount = end - block;
                d.startBlock = block;
            }
            out.push_back(d);
        }
        return out;
    }

    void reportMove(const HFSPlusCopyEntry &, int percentage, bool) override
    {
        percentages.push_back(percentage);
    }

private:
    ModelVolume &m_vol;
    size_t m_cap;
};

// A volume of `total` blocks with `files` forks of 1 to `maxPieces` extents
// scattered over about `fill` of it, in shuffled fork order.
ModelVolume
scattered(uint32_t seed, uint32_t total, uint32_t files, uint32_t maxPieces, double fill)
{
    // The engine's raw output is reduced with % and no standard distribution is used. The sequence
    // of mt19937 is fixed by the standard while distributions differ between libraries, so a seed
    // describes the same volume everywhere.
    std::mt19937 rng(seed);
    ModelVolume v;
    v.totalBlocks = total;
    v.immutable = {{0, 2}, {total - 1, 1}};
    std::vector<uint8_t> used(total, 0);
    used[0] = used[1] = used[total - 1] = 1;
    // A fixed run in the middle, as a journal would be.
    v.immutable.push_back({total / 3, 5});
    for (uint32_t i = 0; i < 5; ++i)
        used[total / 3 + i] = 1;
    const uint32_t budget = uint32_t(total * fill);
    // The share of one fork, split further over its pieces below. For 400 blocks, 12 forks and a
    // fill of 0.4 that is 160 / 12 = 13 blocks, so with three pieces each is 1 to 4 blocks long.
    // Lengths are random up to that limit, so the real fill stays below the budget.
    const uint32_t perFile = std::max<uint32_t>(1, budget / files);
    for (uint32_t f = 0; f < files; ++f) {
        const uint32_t pieces = 1 + rng() % maxPieces;
        Descs d;
        for (uint32_t p = 0; p < pieces; ++p) {
            const uint32_t len = 1 + rng() % std::max<uint32_t>(1, perFile / pieces);
            for (int tries = 0; tries < 200; ++tries) {
                // The highest start is total - 2 - len, so the block behind the piece, which is
                // checked too, is at most total - 2 and the scan stays inside the volume. The
                // total must be larger than len + 3.
                const uint32_t s = 2 + rng() % (total - 3 - len);
                bool ok = true;
                // The block after the piece must be free as well, so a new piece never ends right
                // against something placed earlier. It may still begin right behind an earlier
                // piece.
                for (uint32_t b = s; b < s + len + 1 && ok; ++b)
                    ok = !used[b];
                if (!ok)
                    continue;
                for (uint32_t b = s; b < s + len; ++b)
                    used[b] = 1;
                d.push_back({s, len});
                break;
            }
        }
        // A piece that finds no place in 200 tries is dropped, so a fork can have fewer pieces
        // than drawn, and one without any is left out. Every fifth fork, starting with 104, gets
        // type 0xFF, so both fork types occur.
        if (!d.empty())
            v.forks[{100 + f, f % 5 == 4 ? uint8_t(0xFF) : uint8_t(0)}] = mergeDescs(d);
    }
    v.writeTags();
    return v;
}

// Nothing but immutable runs and free space after the last allocated block.
void expectCompacted(const ModelVolume &v)
{
    // The last block of the volume is left out of the search, as it is a fixed run in these
    // models. Without any fork lastUsed stays 0, and the second loop has nothing to check.
    auto o = v.owners();
    uint32_t lastUsed = 0;
    for (uint32_t b = 0; b < v.totalBlocks - 1; ++b)
        if (o[b] == 2)
            lastUsed = b;
    for (uint32_t b = v.firstDataBlock; b < lastUsed; ++b)
        ASSERT_NE(o[b], 0) << "free block " << b << " before the last used block " << lastUsed;
}

} // namespace

// ---- whole runs ----

struct RunCase
{
    const char *name;
    uint32_t seed, total, files, pieces;
    double fill;
    uint32_t buffer;
    // Largest number of entries in a window, or 0 for no limit.
    size_t windowCap;
};

// The instances below register under the prefix Models, so the plain TESTs that also use the name
// Rounds form a separate suite without parameters.
class Rounds : public ::testing::TestWithParam<RunCase>
{};

TEST_P(Rounds, DefragLeavesEveryForkContiguousAndASecondRunMovesNothing)
{
    const RunCase &c = GetParam();
    ModelVolume v = scattered(c.seed, c.total, c.files, c.pieces, c.fill);
    // Without a fragmented fork at the start, the checks after the run would pass even if the
    // engine did nothing.
    ASSERT_GT(v.fragmentedForks(), 0u);
    const auto before = v.forks;
    ModelEngine e(v, false, c.buffer, c.windowCap);
    KRStatus s = e.runAll();
    ASSERT_TRUE(s.ok()) << s.error().description();
    v.expectDataIntact();
    EXPECT_EQ(v.fragmentedForks(), 0u);
    EXPECT_LE(e.largestList, c.buffer);
    ASSERT_FALSE(e.percentages.empty());
    EXPECT_TRUE(std::is_sorted(e.percentages.begin(), e.percentages.end()));
    EXPECT_LE(e.percentages.back(), 100);
    // The fixed runs stay where they were and nothing else came to them.
    auto o = v.owners();
    for (auto &[st, n] : v.immutable)
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(o[st + i], 1);
    // Forks only ever lose extents.
    for (auto &[k, d] : v.forks)
        EXPECT_LE(d.size(), before.at(k).size());

    // The second engine gets the same volume, buffer and window limit. If it still moved blocks,
    // the result of the first run would not be stable and repeated runs would keep shuffling data.
    ModelEngine again(v, false, c.buffer, c.windowCap);
    s = again.runAll();
    ASSERT_TRUE(s.ok()) << s.error().description();
    EXPECT_EQ(again.movedBlocks, 0u);
}

// Whether the forks end up contiguous is not checked here: COMPACT is held only to closing the
// gaps, keeping the data and respecting the buffer.
TEST_P(Rounds, CompactGathersTheFreeSpaceAtTheEnd)
{
    const RunCase &c = GetParam();
    ModelVolume v = scattered(c.seed, c.total, c.files, c.pieces, c.fill);
    ModelEngine e(v, true, c.buffer, c.windowCap);
    KRStatus s = e.runAll();
    ASSERT_TRUE(s.ok()) << s.error().description();
    v.expectDataIntact();
    expectCompacted(v);
    EXPECT_LE(e.largestList, c.buffer);

    ModelEngine again(v, true, c.buffer, c.windowCap);
    s = again.runAll();
    ASSERT_TRUE(s.ok()) << s.error().description();
    EXPECT_EQ(again.movedBlocks, 0u);
}

// The cases vary the buffer against the fork and volume sizes. In "tinybuffer" a fork's share is
// 150 / 15 = 10 blocks against a buffer of 3, so long pieces need several lists. "full" and
// "fullbigbuffer" use the same volume and differ only in the buffer, 32 against 2000 blocks. The
// names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Models,
    Rounds,
    ::testing::Values(RunCase{"small", 1, 400, 12, 3, 0.4, 16, 0},
                      RunCase{"bigbuffer", 2, 1200, 20, 4, 0.25, 250, 0},
                      RunCase{"tinybuffer", 3, 500, 15, 5, 0.3, 3, 0},
                      RunCase{"windows", 4, 800, 30, 3, 0.35, 24, 12},
                      RunCase{"full", 5, 500, 40, 2, 0.6, 32, 0},
                      RunCase{"manyforks", 6, 3000, 200, 4, 0.5, 64, 40},
                      // A copy buffer larger than the volume: the
                      // rounds shrink to the free space there is.
                      RunCase{"bufferbeyondvolume", 2, 600, 20, 4, 0.45, 1000, 0},
                      RunCase{"nearlyempty", 7, 800, 6, 5, 0.05, 5000, 0},
                      RunCase{"fullbigbuffer", 5, 500, 40, 2, 0.6, 2000, 0},
                      RunCase{"bigbufferwindows", 9, 900, 25, 3, 0.3, 4000, 10}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Rounds, ProfileForksArePlacedFirstInTheirOrder)
{
    ModelVolume v = scattered(11, 600, 20, 3, 0.4);
    std::vector<ForkKey> keys;
    // The map hands out its keys sorted by id, so an index here says nothing about where a fork
    // lies on the volume.
    for (auto &[k, d] : v.forks)
        keys.push_back(k);
    // Three forks from the back of the volume, in an order of our own.
    std::vector<ForkKey> profile = {keys[17], keys[3], keys[9]};
    ModelEngine e(v, false, 8);
    e.setProfiles(profile);
    KRStatus s = e.runAll();
    ASSERT_TRUE(s.ok()) << s.error().description();
    v.expectDataIntact();
    EXPECT_EQ(v.fragmentedForks(), 0u);
    // They follow each other in that order from the start point on.
    const auto &a = v.forks.at(profile[0]), &b = v.forks.at(profile[1]),
               &c = v.forks.at(profile[2]);
    // With no fork left fragmented, the first extent is the whole fork, so its end is where the
    // next fork must start.
    EXPECT_EQ(a[0].startBlock + a[0].blockCount, b[0].startBlock);
    EXPECT_EQ(b[0].startBlock + b[0].blockCount, c[0].startBlock);
    EXPECT_EQ(std::vector<ForkKey>(e.moveOrder.begin(), e.moveOrder.begin() + 1),
              std::vector<ForkKey>{profile[0]});
}

TEST(Rounds, SpaceFreedOnceTheProfileForksArePlacedIsFilled)
{
    // The volume is built by a function, so each case runs on a fresh one. The freed fork must
    // exist, because profileForksPlaced looks it up with at(), which throws for an unknown key.
    struct Case
    {
        const char *name;
        std::function<ModelVolume()> volume;
        std::vector<ForkKey> profile;
        ForkKey freed;
    };
    const std::vector<Case> cases = {
        {"ahead of the run",
         [] { return scattered(11, 600, 20, 3, 0.4); },
         {{117, 0}, {103, 0}},
         {100, 0}},
        {"behind the start point",
         [] {
             // The profile fork is in place, the freed fork right after it,
             // and the run starts at the fork after that.
             ModelVolume v;
             v.totalBlocks = 300;
             v.immutable = {{0, 2}, {299, 1}};
             v.forks[{10, 0}] = {{2, 4}};
             // Once fork 11 is freed, blocks 6 and 7 are a gap between the placed profile fork and
             // fork 12. A run that only went forward from block 8 would leave it open, and
             // expectCompacted would report block 6.
             v.forks[{11, 0}] = {{6, 2}};
             v.forks[{12, 0}] = {{8, 2}, {100, 6}};
             v.forks[{13, 0}] = {{10, 3}, {50, 4}};
             v.forks[{14, 0xFF}] = {{20, 5}, {40, 5}};
             v.forks[{15, 0}] = {{60, 10}};
             v.writeTags();
             return v;
         },
         {{10, 0}},
         {11, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModelVolume v = c.volume();
        ASSERT_TRUE(v.forks.count(c.freed));
        for (const ForkKey &k : c.profile)
            ASSERT_TRUE(v.forks.count(k));
        ModelEngine e(v, false, 8);
        e.setProfiles(c.profile);
        e.freedOnceProfilesPlaced = c.freed;
        KRStatus s = e.runAll();
        ASSERT_TRUE(s.ok()) << s.error().description();
        EXPECT_EQ(e.profilesPlacedCalls, 1);
        // Only once every profile fork was placed: none moves after it.
        for (const ForkKey &k : c.profile)
            EXPECT_EQ(std::find(e.moveOrder.begin() + long(e.movesWhenProfilesPlaced),
                                e.moveOrder.end(),
                                k),
                      e.moveOrder.end())
                << k.first;
        v.expectDataIntact();
        EXPECT_EQ(v.fragmentedForks(), 0u);
        expectCompacted(v);
        ModelEngine again(v, false, 8);
        ASSERT_TRUE(again.runAll().ok());
        EXPECT_EQ(again.movedBlocks, 0u);
    }
}

TEST(Rounds, QuietCases)
{
    // Allocated blocks all before the free space: COMPACT finds no source;
    // packed contiguous forks: DEFRAG moves nothing; a full volume: no start.
    ModelVolume packed;
    packed.totalBlocks = 100;
    packed.immutable = {{0, 2}, {99, 1}};
    packed.forks[{20, 0}] = {{2, 10}};
    packed.forks[{21, 0}] = {{12, 30}};
    packed.forks[{22, 0xFF}] = {{42, 8}};
    packed.writeTags();
    // Both modes can share one volume, since neither is expected to change it.
    for (bool compact : {true, false}) {
        ModelEngine e(packed, compact, 16);
        KRStatus s = e.runAll();
        ASSERT_TRUE(s.ok()) << s.error().description();
        EXPECT_EQ(e.movedBlocks, 0u);
    }
    ModelVolume full = packed;
    // The forks of packed end at block 49, so this one takes 50 to 98 and leaves nothing free
    // before the fixed block 99.
    full.forks[{23, 0}] = {{50, 49}};
    full.writeTags();
    ModelEngine e(full, true, 16);
    auto ready = e.prepareForRun();
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(ready.value());
}

TEST(Rounds, ALargeForkMovesOverSeveralRoundsIntoOneRun)
{
    ModelVolume v;
    v.totalBlocks = 200;
    v.immutable = {{0, 2}, {199, 1}};
    // The fork has 60 blocks and must end up on 2 to 61, which overlaps its own last extent. Fork
    // blocks 58 and 59 belong on 60 and 61, which at first hold fork blocks 45 and 46, so those
    // have to be read before they are overwritten.
    v.forks[{30, 0}] = {{150, 20}, {100, 25}, {60, 15}};
    v.writeTags();
    ModelEngine e(v, false, 7);
    KRStatus s = e.runAll();
    ASSERT_TRUE(s.ok()) << s.error().description();
    v.expectDataIntact();
    ASSERT_EQ(v.forks.at({30, 0}).size(), 1u);
    EXPECT_EQ(v.forks.at({30, 0})[0].startBlock, 2u);
    // The integer division gives 8, a lower bound only: 60 blocks through a buffer of 7 take at
    // least nine lists.
    EXPECT_GE(e.roundCount(), 60u / 7);
    EXPECT_LE(e.largestList, 7u);
}

TEST(Rounds, AbortEndsTheRunWithTheUserCancelledError)
{
    ModelVolume v = scattered(21, 600, 20, 3, 0.4);
    ModelEngine e(v, false, 4);
    e.abortAfterFirstList = true;
    KRStatus s = e.runAll();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().isUserCancelled());
    // The cancelled run stops between lists, so the data must match the extents even though the
    // work is only partly done.
    v.expectDataIntact();
}

TEST(Rounds, NoFreeSpaceForAnyMoveEndsTheRunBeforeAnythingMoves)
{
    // Two forks in two pieces each fill every block between the fixed runs:
    // not even a one-block zone can be freed.
    ModelVolume v;
    v.totalBlocks = 30;
    v.immutable = {{0, 2}, {29, 1}};
    v.forks[{40, 0}] = {{2, 5}, {10, 5}};
    v.forks[{41, 0}] = {{7, 3}, {15, 14}};
    v.writeTags();
    const auto before = v.forks;
    // The buffer sizes are one block, less than a fork and more than the volume. They share one
    // volume, which works because a failed run must leave it as it was; the comparison with before
    // confirms that each time.
    for (uint32_t buffer : {1u, 4u, 1000u}) {
        SCOPED_TRACE(buffer);
        ModelEngine e(v, false, buffer);
        KRStatus s = e.runAll();
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().description(), "The amount of free space is insufficient.");
        EXPECT_EQ(e.movedBlocks, 0u);
        EXPECT_EQ(flat(v.forks), flat(before));
        v.expectDataIntact();
    }
}

TEST(Rounds, TooLittleFreeSpaceForTheZone)
{
    // 2 free blocks at the front, a 10-block fork, and too little free space
    // after it to take the fork out of a 10-block zone.
    ModelVolume v;
    v.totalBlocks = 30;
    v.immutable = {{0, 2}, {29, 1}};
    // Blocks 4 to 28 are all taken. A zone of ten blocks from block 2 covers 2 to 11, so eight
    // blocks of fork 40 would have to move behind it, where nothing is free.
    v.forks[{40, 0}] = {{4, 10}};
    v.forks[{41, 0}] = {{14, 5}, {20, 5}};
    v.forks[{42, 0}] = {{25, 4}};
    v.forks[{43, 0}] = {{19, 1}};
    v.writeTags();
    ModelEngine e(v, true, 10);
    auto ready = e.prepareForRun();
    // Preparation succeeds, since there are free blocks ahead of used ones; it is the eviction
    // that finds no room.
    ASSERT_TRUE(ready.ok() && ready.value());
    KRStatus s = e.evictCopyZone(10);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().description(), "The amount of free space is insufficient.");
    v.expectDataIntact();
}

// ---- pieces ----

TEST(Zone, EvictionMovesTheZonesBlocksToTheLargestRunAfterIt)
{
    // 10 free blocks at the front, then a 100-block extent, a zone of 50:
    // the extent's first 40 blocks go to the largest free run after block 50
    // of the window.
    ModelWindow w(100, 400);
    ASSERT_TRUE(w.insert(110, 100, 7, HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, 0)).ok());
    ASSERT_TRUE(w.insert(260, 20, 8, HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, 0)).ok());
    EXPECT_EQ(HFSPlusCountCopyZoneFreeBlocks(w, 50), 10u);
    auto end = HFSPlusCopyZoneEnd(w, 50);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end.value(), 150u);
    // Free after 150: none until 210, [210,260) 50 blocks, [280,400) 120.
    std::vector<std::pair<uint32_t, uint32_t>> runs = {{280, 120}, {210, 50}};
    HFSPlusCopyList list;
    KRStatus s = HFSPlusPlanEviction(
        w,
        50,
        [&](uint32_t &count) -> KRResult<uint32_t> {
            auto [start, len] = runs.front();
            if (len > count) {
                runs.front() = {start + count, len - count};
            } else {
                count = len;
                runs.erase(runs.begin());
            }
            return start;
        },
        list);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(list.size(), 1u);
    // The entry describes the extent by its own start, while offset and count select the part to
    // move: 40 blocks from 110, which are those before the zone's end at 150.
    EXPECT_EQ(list[0].entry.start, 110u);
    EXPECT_EQ(list[0].entry.cnid, 7u);
    EXPECT_EQ(list[0].offset, 0u);
    EXPECT_EQ(list[0].count, 40u);
    EXPECT_EQ(list[0].nustart, 280u);
}

TEST(Zone, ImmutableRunsArePassedNotCounted)
{
    ModelWindow w(10, 100);
    ASSERT_TRUE(w.insert(12, 3, 0, HFSPlusExtentInfoWord(kHFSPlusExtentImmutable, 0)).ok());
    ASSERT_TRUE(w.insert(20, 5, 9, HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, 0)).ok());
    // free 10-12, immutable 12-15, free 15-20, allocated 20-25
    EXPECT_EQ(HFSPlusCountCopyZoneFreeBlocks(w, 100), 7u);
    // A free run is counted whole once it is reached, so the answer can exceed the zone asked for:
    // four blocks would be 10, 11, 15 and 16, but the run from 15 to 19 counts with all five.
    EXPECT_EQ(HFSPlusCountCopyZoneFreeBlocks(w, 4), 7u);
    auto end = HFSPlusCopyZoneEnd(w, 10);
    ASSERT_TRUE(end.ok());
    // The zone takes 10 and 11, skips the fixed run, takes 15 to 19 and then three blocks of the
    // extent, 20 to 22. That makes ten, and the end is the block after the last one.
    EXPECT_EQ(end.value(), 23u);
    // The window has only 90 blocks, so a zone of 200 cannot end inside it.
    EXPECT_FALSE(HFSPlusCopyZoneEnd(w, 200).ok());
}

TEST(Sources, CompactAnswersNothingTwiceThenTheVolumeIsCongested)
{
    std::unique_ptr<HFSPlusDefragWindow> window = std::make_unique<ModelWindow>(10, 50);
    ASSERT_TRUE(window->insert(20, 5, 9, HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, 0)).ok());
    // The source refers to the window pointer itself, so it sees the new window when the test
    // replaces the old one further down.
    HFSPlusCompactSource src(window);
    HFSPlusSourceEntry e;
    std::optional<KRDefragError> err;
    ASSERT_EQ(src.getSourceEntry(e, err), HFSPlusSourceIterator::Source);
    EXPECT_EQ(e.start, 20u);
    EXPECT_EQ(e.count, 5u);
    // Handed out again until consumed.
    ASSERT_EQ(src.getSourceEntry(e, err), HFSPlusSourceIterator::Source);
    // The caller reports what it used by lowering count before handing the entry back. Two of five
    // blocks used leaves offset 2 and count 3, while a mere get uses up nothing.
    e.count = 2;
    ASSERT_TRUE(src.putSourceEntry(e).ok());
    ASSERT_EQ(src.getSourceEntry(e, err), HFSPlusSourceIterator::Source);
    EXPECT_EQ(e.offset, 2u);
    EXPECT_EQ(e.count, 3u);
    // Taking more than is left is an internal error.
    e.count = 4;
    // The refused entry uses up nothing either, which is why handing back the remaining 3 still
    // works afterwards.
    EXPECT_FALSE(src.putSourceEntry(e).ok());
    e.count = 3;
    ASSERT_TRUE(src.putSourceEntry(e).ok());
    EXPECT_EQ(src.getSourceEntry(e, err), HFSPlusSourceIterator::Nothing);
    // The next window lies wholly before the block to look at.
    window = std::make_unique<ModelWindow>(10, 20);
    EXPECT_EQ(src.getSourceEntry(e, err), HFSPlusSourceIterator::Nothing);
    EXPECT_EQ(src.getSourceEntry(e, err), HFSPlusSourceIterator::Nothing);
    // Nothing lets the caller try again with another window. The error after repeated empty
    // answers keeps that from going on for ever.
    ASSERT_EQ(src.getSourceEntry(e, err), HFSPlusSourceIterator::Error);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->description(), "Volume is too congested, unable to continue.");
}

TEST(Sources, AForkInProgressWhoseBlocksWereFreedIsDone)
{
    // Fork 9 is taken in part, then freed between rounds (with or without
    // being the pending profile fork): the source goes on with fork 10.
    for (bool profiled : {false, true}) {
        SCOPED_TRACE(profiled ? "profile fork" : "fork of the window");
        std::map<ForkKey, Descs> forks = {{{9, 0}, {{20, 5}}}, {{10, 0}, {{30, 4}}}};
        std::unique_ptr<HFSPlusDefragWindow> window = std::make_unique<ModelWindow>(10, 50);
        for (auto &[k, d] : forks)
            ASSERT_TRUE(window
                            ->insert(d[0].startBlock,
                                     d[0].blockCount,
                                     k.first,
                                     HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, k.second))
                            .ok());
        HFSPlusFileForkSet set;
        set.add(9, 0);
        HFSPlusFileForkSet *profiles = profiled ? &set : nullptr;
        HFSPlusDefragSource src(
            window,
            [&](uint32_t id, uint8_t fork, uint32_t) -> KRResult<Descs> {
                // This lookup ignores the block argument and returns the whole fork, or an empty
                // list once the fork has been erased.
                auto it = forks.find({id, fork});
                return it == forks.end() ? Descs{} : it->second;
            },
            profiles);
        HFSPlusSourceEntry e;
        std::optional<KRDefragError> err;
        ASSERT_EQ(src.getSourceEntry(e, err), HFSPlusSourceIterator::Source);
        EXPECT_EQ(e.cnid, 9u);
        // Only two of the five blocks are taken, so the source still has fork 9 in progress when
        // it is freed.
        e.count = 2;
        ASSERT_TRUE(src.putSourceEntry(e).ok());
        src.updateSource();
        // The fork has to vanish from both the lookup and the window, as happens when a window is
        // rebuilt after a file is deleted. If it stayed in the window, the source could rightly
        // offer it again.
        forks.erase({9, 0});
        ASSERT_TRUE(window->deleteRange(20, 5).ok());
        ASSERT_EQ(src.getSourceEntry(e, err), HFSPlusSourceIterator::Source)
            << (err ? err->description() : "");
        EXPECT_EQ(e.cnid, 10u);
        EXPECT_EQ(e.start, 30u);
        // The source is given the pointer by reference and clears it when the profile forks are
        // done. In the other case it was null from the start.
        EXPECT_EQ(profiles, nullptr);
    }
}

TEST(Progress, PercentageOfAnEmptyTotalIsNoDivision)
{
    struct Case
    {
        uint64_t processed, total;
        int percent;
    };
    // The result is rounded down, so 2 of 3 gives 66, and limited to 100 when more was processed
    // than planned. A total of 0 gives 0 if nothing was processed and 100 otherwise. The last case
    // multiplied by 100 does not fit 32 bits, and it must still show 99 while one block is left.
    for (const Case &c : {Case{0, 0, 0},
                          Case{5, 0, 100},
                          Case{1, 3, 33},
                          Case{2, 3, 66},
                          Case{3, 3, 100},
                          Case{7, 3, 100},
                          Case{uint64_t(UINT32_MAX) - 1, UINT32_MAX, 99}})
        EXPECT_EQ(HFSPlusDefragEngine::progressPercentage(c.processed, c.total), c.percent)
            << c.processed << "/" << c.total;
}
