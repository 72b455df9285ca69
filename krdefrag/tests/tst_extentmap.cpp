// The defragmenter's planning structures: the skip list, the extent map of
// a window of blocks (checked against a plain per-block model) and the
// free map of the allocation bitmap.

#include "krdefrag/HFSPlus/hfsplusallocation.h"
#include "krdefrag/HFSPlus/hfsplusextentmap.h"
#include "krdefrag/HFSPlus/hfsplusfreemap.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/HFSPlus/skiplist.h"
#include "platform/hfsbuild/volumebuilder.h"
#include "tests/support/testbed.h"

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

using kr::test::TempDir;

namespace {

// Three-way order for the skip list's int elements. It compares instead of subtracting, so values
// far apart cannot overflow and flip the sign.
int compareInts(const void *a, const void *b)
{
    const int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return x < y ? -1 : x > y;
}

// Whole info words, so that a test can compare a run's type and flags in one step. Free runs
// appear below as the literal word 1u << 24 with CNID 0.
const uint32_t kAlloc = HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, 0);
const uint32_t kImm = HFSPlusExtentInfoWord(kHFSPlusExtentImmutable, 0);

struct MapRun
{
    uint32_t start, count, cnid, info;
    bool operator==(const MapRun &) const = default;
};

// Flattens the map into a vector, so a test can compare the whole layout at once. An entry's
// length comes through the count pointer that firstEntry and nextEntry fill, so it must be read
// before the next step of the walk.
std::vector<MapRun> runs(const HFSPlusExtentMap &m)
{
    std::vector<MapRun> out;
    uint32_t count = 0;
    for (auto *e = m.firstEntry(&count); e; e = m.nextEntry(&count, e))
        out.push_back({e->start, count, e->cnid, e->info.word});
    return out;
}

// Lets gtest print a run when a comparison fails. The stream goes back to decimal at the end
// because std::hex would otherwise stay in force for later numbers.
std::ostream &operator<<(std::ostream &o, const MapRun &r)
{
    return o << "[" << r.start << "+" << r.count << " " << r.cnid << " " << std::hex << r.info
             << std::dec << "]";
}

} // namespace

TEST(SkipList, KeepsOrderAndFindsByCallback)
{
    __skiplist *list = skiplist_create(6, sizeof(int), compareInts);
    ASSERT_TRUE(list);
    std::mt19937 rng(7);
    // A multiset, because 2000 draws from 500 values repeat and the list has to keep duplicates.
    std::multiset<int> model;
    for (int i = 0; i < 2000; ++i) {
        int v = int(rng() % 500);
        auto *node = static_cast<int *>(skiplist_new_node(list));
        ASSERT_TRUE(node);
        *node = v;
        skiplist_insert(list, node);
        model.insert(v);
        if (i % 3 == 0) {
            int key = int(rng() % 500);
            void *removed = skiplist_remove(list, &key);
            EXPECT_EQ(removed != nullptr, model.count(key) != 0);
            if (removed) {
                // Erasing through the iterator drops one copy, as skiplist_remove does. Erasing by
                // key would drop every duplicate and put the model out of step.
                model.erase(model.find(key));
                // Removal only unlinks the node; the caller still has to give it back to the list.
                skiplist_free_node(list, removed);
            }
        }
    }
    std::vector<int> walked;
    for (void *n = skiplist_first(list); n; n = skiplist_next(list, n))
        walked.push_back(*static_cast<int *>(n));
    EXPECT_EQ(walked, std::vector<int>(model.begin(), model.end()));
    EXPECT_EQ(*static_cast<int *>(skiplist_last(list)), *model.rbegin());
    // The first element not below 250, found as the target.
    int target = 250;
    // The search steers by the callback's sign: negative while the element lies before the target,
    // 0 on a match, positive past it. The target arrives through the user pointer, so the second
    // argument is not needed.
    auto proc = [](const void *e, const void *, void *user) {
        const int v = *static_cast<const int *>(e), t = *static_cast<int *>(user);
        return v < t ? -1 : v == t ? 0 : 1;
    };
    void *hit = skiplist_search(list, proc, &target);
    EXPECT_EQ(hit != nullptr, model.count(250) != 0);
    // Stored values stop at 499, so the callback answers -1 for every element and the search runs
    // off the end.
    target = 1000;
    EXPECT_EQ(skiplist_search(list, proc, &target), nullptr);
    skiplist_destroy(list);

    // Levels: about half the draws have the top bit set.
    int top = 0;
    for (int i = 0; i < 10000; ++i)
        top += (skiplist_random() >> 31) & 1;
    // For 10000 fair draws the mean is 5000 and the standard deviation 50, so these bounds lie ten
    // deviations out and do not fail by chance.
    EXPECT_GT(top, 4500);
    EXPECT_LT(top, 5500);
}

TEST(ExtentMap, Cases)
{
    auto made = HFSPlusExtentMap::create(nullptr, 100, 1000);
    ASSERT_TRUE(made.ok());
    HFSPlusExtentMap &m = *made.value();
    // The window's end is exclusive: 100 to 1000 starts as one free run of 900 blocks.
    EXPECT_EQ(runs(m), (std::vector<MapRun>{{100, 900, 0, 1u << 24}}));

    ASSERT_TRUE(m.insert(150, 10, 20, kAlloc).ok());
    EXPECT_EQ(runs(m),
              (std::vector<MapRun>{
                  {100, 50, 0, 1u << 24}, {150, 10, 20, kAlloc}, {160, 840, 0, 1u << 24}}));
    EXPECT_EQ(m.extentCount(), 3u);
    EXPECT_EQ(m.blockCountForType(kHFSPlusExtentAllocated), 10u);
    EXPECT_EQ(m.dataBlockTotal(), 10u);

    // Overlap names the used run's end.
    auto bad = m.insert(155, 2, 21, kAlloc);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().description(),
              "Invalid overlapping extent with start block = 155, block count = 2, CNID 21, and "
              "next free extent start of 160.");
    auto crossing = m.insert(140, 15, 21, kAlloc);
    // Block 140 is free, but 140+15 reaches 155 and runs into the used run at 150. The message
    // names the end of the free run that holds the start.
    ASSERT_FALSE(crossing.ok());
    EXPECT_NE(crossing.error().description().find("next free extent start of 150."),
              std::string::npos);

    // Adjacent ranges of one fork stay two runs.
    ASSERT_TRUE(m.insert(160, 5, 20, kAlloc).ok());
    // Free from 100, used 150+10, used 160+5, free from 165: the two refused inserts left nothing
    // behind.
    EXPECT_EQ(m.extentCount(), 4u);
    // Freeing merges back.
    ASSERT_TRUE(m.deleteRange(150, 15).ok());
    EXPECT_EQ(runs(m), (std::vector<MapRun>{{100, 900, 0, 1u << 24}}));
    m.validate(false);

    // Outside the window: ignored; straddling the start: cut.
    ASSERT_TRUE(m.insert(2000, 5, 9, kAlloc).ok());
    ASSERT_TRUE(m.insert(90, 20, 9, kImm).ok());
    EXPECT_EQ(runs(m).front(), (MapRun{100, 10, 9, kImm}));
    EXPECT_EQ(m.dataBlockTotal(), 20u); // counted whole, outside the window too

    // Head removal: up to a block inside the second run.
    ASSERT_TRUE(m.insert(200, 50, 30, kAlloc).ok());
    uint32_t len = 0;
    HFSPlusExtentMapEntry *first = m.firstEntry(&len);
    EXPECT_FALSE(m.removeEntry(m.nextEntry(nullptr, first)).ok());
    // The cut drops the run 100+10 whole and shortens the free run 110+90 to 150+50.
    ASSERT_TRUE(m.removeToBlock(150).ok());
    EXPECT_EQ(m.startBlock(), 150u);
    EXPECT_EQ(runs(m).front(), (MapRun{150, 50, 0, 1u << 24}));
    EXPECT_EQ(m.blockCountForType(kHFSPlusExtentImmutable), 0u);
    m.validate(false);

    // Found by any block of a run.
    HFSPlusExtentMapEntry *e = m.findEntry(249, &len);
    ASSERT_TRUE(e);
    // Block 249 is the last one of 200+50; the lookup still reports the run's own start and full
    // length, not what remains from 249.
    EXPECT_EQ(e->start, 200u);
    EXPECT_EQ(len, 50u);
    EXPECT_EQ(m.findEntry(1000), nullptr);

    // A cap of 3 runs: the fourth pulls the window end back.
    m.limitMemoryUsageTo(3 * 32);
    // The map already holds three runs: 150+50, 200+50 and 250+750. Inserting 300+10 would split
    // the last into three, so the map keeps 250+50 and ends at 300. The insert succeeds although
    // its own run is no longer in the window.
    ASSERT_TRUE(m.insert(300, 10, 31, kAlloc).ok());
    EXPECT_EQ(m.extentCount(), 3u);
    EXPECT_EQ(m.endBlock(), 300u);
    m.validate(false);
}

// Random inserts and frees against a per-block model.
TEST(ExtentMap, RandomOperationsMatchABlockModel)
{
    const uint32_t start = 10, end = 2000;
    auto made = HFSPlusExtentMap::create(nullptr, start, end);
    ASSERT_TRUE(made.ok());
    HFSPlusExtentMap &m = *made.value();
    // Indexed by absolute block number, so the entries below the window's start are never
    // compared.
    std::vector<std::pair<uint32_t, uint32_t>> model(end, {0, 1u << 24}); // (cnid, info)
    std::mt19937 rng(99);
    for (int step = 0; step < 3000; ++step) {
        // Starts run from 0 to 2019 and lengths from 1 to 40, so some ranges straddle either edge
        // of the window or miss it entirely.
        const uint32_t s = rng() % (end + 20), n = 1 + rng() % 40;
        if (rng() % 2) {
            const uint32_t cnid = 16 + rng() % 4, info = rng() % 5 ? kAlloc : kImm;
            // Allowed only when the clipped range is free in the model.
            const uint32_t cs = std::max(s, start), ce = std::min(s + n, end);
            bool free = true;
            for (uint32_t b = cs; b < ce; ++b)
                free = free && model[b].second == (1u << 24);
            KRStatus st = m.insert(s, n, cnid, info);
            // A range wholly outside the window must succeed without effect. A refused insert
            // leaves the model alone, so a partly applied one would show up in a later walk.
            ASSERT_EQ(st.ok(), free || cs >= ce) << step;
            if (st.ok())
                for (uint32_t b = cs; b < ce; ++b)
                    model[b] = {cnid, info};
        } else {
            ASSERT_TRUE(m.deleteRange(s, n).ok());
            for (uint32_t b = std::max(s, start); b < std::min(s + n, end); ++b)
                model[b] = {0, 1u << 24};
        }
        if (step % 50 == 0) {
            m.validate(false);
            uint32_t count = 0;
            uint32_t expectStart = start;
            const HFSPlusExtentMapEntry *prev = nullptr;
            for (auto *e = m.firstEntry(&count); e; e = m.nextEntry(&count, e)) {
                // Each run must begin where the one before ended, which rules out gaps and
                // overlaps; the check after the loop shows that the last run reaches the window's
                // end.
                ASSERT_EQ(e->start, expectStart);
                for (uint32_t b = e->start; b < e->start + count; ++b)
                    ASSERT_EQ(model[b], std::make_pair(e->cnid, e->info.word)) << b;
                // Free runs never sit next to each other.
                if (prev && e->extentType() == kHFSPlusExtentUnalloced) {
                    ASSERT_NE(prev->extentType(), kHFSPlusExtentUnalloced);
                }
                prev = e;
                expectStart += count;
            }
            ASSERT_EQ(expectStart, end);
        }
    }
}

TEST(FreeMap, ScansLargestRunsAndAllocates)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    kr::hfsbuild::VolumeSpec spec;
    spec.blockSize = 4096;
    spec.sizeBytes = 16 << 20;
    ASSERT_TRUE(kr::hfsbuild::buildVolume(spec, kr::hfsbuild::Target{image}).ok());
    auto opened = KRDefragVolume::initWithDevice(image);
    ASSERT_TRUE(opened.ok());
    HFSPlusVolume &v = *opened.value();
    HFSPlusAllocation &a = *v.allocation();
    // Free runs of 30, 120, 60 and 150 blocks from block 1000 on.
    const uint32_t base = 1000;
    // The pattern below is only known if these blocks were all free to begin with; the next line
    // marks them used before the runs are cut out.
    ASSERT_EQ(a.isClear(base, 1000).value(), 1000u);
    ASSERT_TRUE(a.set(base, 1000).ok());
    ASSERT_TRUE(a.clear(base + 10, 30).ok());
    ASSERT_TRUE(a.clear(base + 100, 120).ok());
    ASSERT_TRUE(a.clear(base + 300, 60).ok());
    ASSERT_TRUE(a.clear(base + 500, 150).ok());

    // Asked for 100: the scan stops at the first run of 100 or more.
    auto f = HFSPlusFreeMap::initWithVolume(v, base, 100, 0);
    ASSERT_TRUE(f.ok()) << f.error().description();
    // The scan passes the run of 30, keeps it, and stops at 120. The larger run comes first in the
    // map although it was found second.
    EXPECT_EQ(f.value()->entryCount(), 2u);
    EXPECT_EQ(f.value()->firstEntry()->count, 120u);
    // Capacity 2 keeps the two largest of everything found.
    auto g = HFSPlusFreeMap::initWithVolume(v, base, 100000, 2);
    // The volume has 16 MiB / 4096 = 4096 blocks, so no run can satisfy a request for 100000 and
    // the scan goes through to the end.
    ASSERT_TRUE(g.ok());
    std::vector<uint32_t> counts;
    for (auto *e = g.value()->firstEntry(); e; e = g.value()->nextEntry(e))
        counts.push_back(e->count);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_GE(counts[0], counts[1]);
    EXPECT_EQ(g.value()->startBlock(), base);

    auto h = HFSPlusFreeMap::create(&v, 0);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(h.value()->insert(1000, 80).ok());
    ASSERT_TRUE(h.value()->insert(5000, 20).ok());
    // The count goes in as the number wanted and comes back as the number granted.
    uint32_t n = 50;
    EXPECT_EQ(h.value()->allocate(n).value(), 1000u);
    EXPECT_EQ(n, 50u);
    // The allocation came off the front of 1000+80; the remaining 30 blocks still outrank the run
    // of 20.
    EXPECT_EQ(h.value()->firstEntry()->start, 1050u);
    EXPECT_EQ(h.value()->firstEntry()->count, 30u);
    n = 100;
    // A request larger than the largest run is not an error: 100 wanted, 30 granted. A caller has
    // to read the count back and ask again for the rest.
    EXPECT_EQ(h.value()->allocate(n).value(), 1050u);
    EXPECT_EQ(n, 30u);
    EXPECT_EQ(h.value()->blockCount(), 20u);
    n = 100;
    // This takes the last run, 5000+20. Only with the map empty does allocate report an error.
    ASSERT_TRUE(h.value()->allocate(n).ok());
    auto empty = h.value()->allocate(n);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().description(), "The amount of free space is insufficient.");
    // Blocks count from 0, so totalBlocks is the first number past the bitmap and is refused as a
    // start.
    EXPECT_EQ(HFSPlusFreeMap::initWithVolume(v, v.totalBlocks(), 1, 0).error().description(),
              "Invalid allocation bitmap block = " + std::to_string(v.totalBlocks()) + ".");
}
