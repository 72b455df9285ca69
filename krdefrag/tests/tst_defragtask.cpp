// DEFRAG and COMPACT as commands: their options, the copy buffer's size, and
// the transfers of a copy list on a volume the image builder wrote.

#include "krdefrag/HFSPlus/hfsplusforkset.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/Tasks/hfsplusdefragtask.h"
#include "krdefrag/Tasks/hfsplusdefragwindow.h"
#include "krdefrag/Tasks/kroutput.h"
#include "krdefrag/tests/modelwindow.h"
#include "platform/hfsbuild/volumebuilder.h"
#include "tests/support/testbed.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

using namespace kr::hfsbuild;
using kr::test::TempDir;

// Each row parses one command's words and then checks all three flags, even when an error is
// expected. Options read before the error keep their effect: "-q --profile" fails but still leaves
// verbose false, and "app," sets the app profile before its empty second item is refused.
TEST(DefragOptions, Table)
{
    struct Case
    {
        // Shown through SCOPED_TRACE, so a failed expectation names its row.
        const char *name;
        bool compact;
        std::vector<std::string> words;
        std::string error; // empty: accepted
        bool verbose, app, boot;
    };
    const std::vector<Case> cases = {
        {"none", false, {"DEFRAG"}, "", true, false, false},
        {"quiet", false, {"DEFRAG", "-q"}, "", false, false, false},
        {"long quiet", true, {"COMPACT", "--quiet"}, "", false, false, false},
        {"both profiles", false, {"DEFRAG", "-p", "app,boot"}, "", true, true, true},
        {"spaces in the list", false, {"DEFRAG", "--profile", " boot , app"}, "", true, true, true},
        {"one profile, quiet", false, {"DEFRAG", "-q", "-p", "boot"}, "", false, false, true},
        {"case matters",
         false,
         {"DEFRAG", "-p", "App"},
         "Unknown profile: App",
         true,
         false,
         false},
        {"empty item", false, {"DEFRAG", "-p", "app,"}, "Unknown profile: ", true, true, false},
        {"missing list",
         false,
         {"DEFRAG", "-q", "--profile"},
         "Option --profile requires an argument.",
         false,
         false,
         false},
        {"unknown option", true, {"COMPACT", "-x"}, "Unknown option: -x", true, false, false},
        {"no profiles for COMPACT",
         true,
         {"COMPACT", "-p", "app"},
         "Unknown option: -p",
         true,
         false,
         false},
        {"first error wins",
         false,
         {"DEFRAG", "-z", "-p"},
         "Unknown option: -z",
         true,
         false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row, so the rows with no options also pin the defaults: verbose
        // on, both profiles off.
        HFSPlusDefragOptions o;
        auto error = HFSPlusParseDefragOptions(c.words, c.compact, o);
        // The parser returns a value that tests true only on an error; success is mapped to an
        // empty string so that one comparison serves both kinds of row.
        EXPECT_EQ(error ? error->description() : "", c.error);
        EXPECT_EQ(o.verbose, c.verbose);
        EXPECT_EQ(o.useAppProfile, c.app);
        EXPECT_EQ(o.useBootProfile, c.boot);
    }
}

// The size is a sixteenth of the memory, held between 16 MiB and 64 MiB. 512 MiB gives 32 MiB,
// while 64 GiB would give 4 GiB and is cut to 64 MiB.
TEST(DefragOptions, CopyBufferFollowsTheMachinesMemory)
{
    constexpr uint64_t MiB = 1 << 20;
    EXPECT_EQ(HFSPlusDefragCopyBufferSize(512 * MiB), 32 * MiB);
    // A memory size of zero still yields a usable buffer, because the lower bound applies.
    EXPECT_EQ(HFSPlusDefragCopyBufferSize(0), 16 * MiB);
    // Just under the upper bound the quotient is used as it is, 67043328 bytes, and is not rounded
    // to a whole MiB.
    EXPECT_EQ(HFSPlusDefragCopyBufferSize(1023 * MiB), 1023 * MiB / 16);
    EXPECT_EQ(HFSPlusDefragCopyBufferSize(1024 * MiB), 64 * MiB);
    EXPECT_EQ(HFSPlusDefragCopyBufferSize(64 * 1024 * MiB), 64 * MiB);
    EXPECT_GT(HFSPlusPhysicalMemory(), 0u);
}

namespace {

// Opens the file anew on each call, so it sees what has been written to the image since the last
// one. The string starts as zeros: a read that comes up short, or a file that does not open,
// returns zeros and no error.
std::string imageBytes(const std::string &path, uint64_t offset, size_t n)
{
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(offset));
    std::string out(n, '\0');
    f.read(out.data(), std::streamsize(n));
    return out;
}

// A 32 MiB volume of 4 KiB blocks with one file, "/source", at `extents`.
VolumeSpec oneFileVolume(uint64_t seed, std::vector<Extent> extents)
{
    VolumeSpec s;
    s.sizeBytes = 32 << 20;
    s.blockSize = 4096;
    EntrySpec f;
    f.path = "/source";
    // Counted before `extents` is moved from below. The content is made exactly as long as the
    // extents, so the file has no slack in its last block.
    uint64_t blocks = 0;
    for (const auto &e : extents)
        blocks += e.count;
    f.data.content = Content::seeded(seed, blocks * 4096);
    f.data.extents = std::move(extents);
    s.entries.push_back(f);
    return s;
}

// A move of `count` blocks from `offset` blocks into the extent at `start`.
HFSPlusCopyEntry copyEntry(uint32_t start, uint32_t offset, uint32_t count, uint32_t to)
{
    // The extent's length of 2 and its file number 20 are the same for every entry; the tests vary
    // only where the blocks come from, how many there are and where they go.
    HFSPlusCopyEntry c;
    c.entry = {start, 2, 20, HFSPlusExtentInfoWord(kHFSPlusExtentAllocated, 0)};
    c.offset = offset;
    c.count = count;
    c.nustart = to;
    return c;
}

} // namespace

TEST(CopyList, ContiguousRangesMoveInOneTransferEach)
{
    TempDir dir;
    const std::string image = dir.file("copy.img");
    // The file's third extent starts at 1005, which leaves block 1004 as a one-block gap for the
    // case that reads across it.
    auto m = buildVolume(oneFileVolume(5, {{1000, 2}, {1002, 2}, {1005, 2}}), Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    auto v = KRDefragVolume::initWithDevice(image);
    ASSERT_TRUE(v.ok()) << v.error().description();
    HFSPlusVolume &vol = *v.value();

    const auto entry = copyEntry;
    struct Case
    {
        const char *name;
        HFSPlusCopyList list;
        uint64_t reads, writes;
    };
    // The cases run one after another on the same image. Their destinations, from 3000 up to 3403,
    // do not overlap each other or the sources, so no case changes what a later one reads. Keep
    // that when adding a row.
    const std::vector<Case> cases = {
        // Sources and destinations both continue each other.
        {"both merge", {entry(1000, 0, 2, 3000), entry(1002, 0, 2, 3002)}, 1, 1},
        // Pieces of one extent at an offset; the destinations split.
        {"sources merge", {entry(1000, 1, 1, 3100), entry(1000, 2, 2, 3200)}, 1, 2},
        // A small gap between the sources (read over in the same request);
        // the destinations continue.
        {"destinations merge", {entry(1002, 0, 2, 3300), entry(1005, 0, 2, 3302)}, 1, 1},
        // Sources far apart, listed out of the device's order.
        {"far apart", {entry(1800, 0, 2, 3400), entry(1000, 0, 2, 3402)}, 2, 1},
    };
    // Room for 16 blocks. The cases here need at most 4, so each goes through as one batch; the
    // refusal at the end of the test depends on this size too.
    std::vector<uint8_t> buffer(16 * 4096);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The sources' bytes are taken before the transfer, one string per entry, so that each
        // destination can be compared with its own entry and a mix-up of order in the buffer
        // shows. Offsets are plain block numbers times 4096, which holds only while the volume
        // starts at the image's first byte.
        std::vector<std::string> want;
        for (auto &e : c.list)
            want.push_back(imageBytes(image, uint64_t(e.source()) * 4096, e.count * 4096));
        HFSPlusTransferCounts counts;
        // Counts the calls of the callback that is passed to the transfer.
        int yields = 0;
        KRStatus st = HFSPlusTransferCopyList(
            vol, c.list, buffer.data(), buffer.size(), [&] { ++yields; }, &counts);
        ASSERT_TRUE(st.ok()) << st.error().description();
        EXPECT_EQ(counts.reads, c.reads);
        EXPECT_EQ(counts.writes, c.writes);
        EXPECT_EQ(yields, 2); // after the batch of reads, and after the batch of writes
        for (size_t i = 0; i < c.list.size(); ++i)
            EXPECT_EQ(imageBytes(image, uint64_t(c.list[i].nustart) * 4096, c.list[i].count * 4096),
                      want[i]);
    }
    // Overlapping sources and destinations: everything is read first.
    const std::string before = imageBytes(image, 1000 * 4096, 4 * 4096);
    // The destinations 999 to 1002 cover the source blocks 1000 to 1002, which is why the expected
    // bytes were saved first.
    HFSPlusCopyList shift = {entry(1000, 0, 2, 999), entry(1002, 0, 2, 1001)};
    // The callback may be null and the counts left out.
    ASSERT_TRUE(HFSPlusTransferCopyList(vol, shift, buffer.data(), buffer.size(), nullptr).ok());
    EXPECT_EQ(imageBytes(image, 999 * 4096, 4 * 4096), before);
    // A list larger than the buffer is refused before anything is read.
    HFSPlusCopyList big = {entry(1000, 0, 17, 3000)};
    EXPECT_FALSE(HFSPlusTransferCopyList(vol, big, buffer.data(), buffer.size(), nullptr).ok());
}

TEST(CopyList, ABadBlockBetweenNearbySourcesCostsNothingAndOneInThemIsReported)
{
    KR_REQUIRE_ROOT();
    KR_REQUIRE_FUSE();
    TempDir dir;
    const std::string image = dir.file("gather.img");
    auto m = buildVolume(oneFileVolume(9, {{1002, 2}, {1005, 2}}), Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    // The fault map counts in sectors from the start of the image, while the copy list counts in
    // blocks from the start of the volume. sectorOf() therefore adds the volume's offset before
    // dividing, and a whole block is covered by this many sectors.
    const uint64_t sectorsPerBlock = 4096 / kr::test::FaultMap::SectorSize;
    auto sectorOf = [&](uint64_t block) {
        return (m->volumeOffset + block * 4096) / kr::test::FaultMap::SectorSize;
    };
    // Block 1004 lies between the two sources; block 1006 is in the second.
    auto disk = kr::test::FaultyDisk::start(
        image, kr::test::FaultMap().readFail(sectorOf(1004), sectorsPerBlock));
    ASSERT_TRUE(disk) << disk.error().describe();
    // The volume is opened through the faulty disk's path, while imageBytes() reads the image
    // behind it. The expected bytes can thus be fetched without meeting the injected errors.
    auto v = KRDefragVolume::initWithDevice(disk->filePath());
    ASSERT_TRUE(v.ok()) << v.error().description();
    HFSPlusVolume &vol = *v.value();

    HFSPlusCopyList list = {copyEntry(1002, 0, 2, 3300), copyEntry(1005, 0, 2, 3302)};
    void *mem = nullptr;
    // The buffer is aligned to a block and holds 8 of them. Memory from posix_memalign has to go
    // back through free(), hence the deleter of the unique_ptr below.
    ASSERT_EQ(posix_memalign(&mem, 4096, 8 * 4096), 0);
    std::unique_ptr<uint8_t, decltype(&free)> buffer(static_cast<uint8_t *>(mem), &free);
    // Blocks 1002, 1003, 1005 and 1006, without the gap at 1004: this is the order in which they
    // must lie at 3300 to 3303.
    const std::string want = imageBytes(image, m->volumeOffset + 1002 * 4096, 2 * 4096)
                             + imageBytes(image, m->volumeOffset + 1005 * 4096, 2 * 4096);
    // The volume's counter keeps running from the time it was opened, so only the difference
    // belongs to this transfer.
    const uint64_t readsBefore = vol.deviceReadCount();
    KRStatus st = HFSPlusTransferCopyList(vol, list, buffer.get(), 8 * 4096, nullptr);
    ASSERT_TRUE(st.ok()) << st.error().description();
    EXPECT_EQ(imageBytes(image, m->volumeOffset + 3300 * 4096, 4 * 4096), want);
    // One request over the gap, which failed, then each source on its own.
    EXPECT_EQ(vol.deviceReadCount() - readsBefore, 3u);

    // A bad block in a source fails the list before anything is written.
    ASSERT_TRUE(disk->setMap(kr::test::FaultMap().readFail(sectorOf(1006), sectorsPerBlock)));
    const std::string before = imageBytes(image, m->volumeOffset + 3400 * 4096, 4 * 4096);
    // Sends the same sources to 3400 and 3402, blocks the first transfer did not touch. Any write
    // there would show as a change against `before`.
    for (auto &c : list)
        c.nustart += 100;
    st = HFSPlusTransferCopyList(vol, list, buffer.get(), 8 * 4096, nullptr);
    ASSERT_FALSE(st.ok());
    // 5 is EIO, the system's code for an input/output error; the message has to carry it through
    // to the user.
    EXPECT_NE(st.error().description().find("Read failed with an error 5"), std::string::npos)
        << st.error().description();
    EXPECT_EQ(imageBytes(image, m->volumeOffset + 3400 * 4096, 4 * 4096), before);
}

// ---- the task on a built volume, with its metadata changes kept in a model ----

namespace {

using ForkKey = std::pair<uint32_t, uint8_t>;

// Keeps the forks' extents in memory and logs what the task asks of the
// volume's metadata; the data really moves on the image.
class FakeEditor : public HFSPlusDefragEditor
{
public:
    // Forks are keyed by file number and fork type, 0 for the data fork and 0xFF for the resource
    // fork, as in HFS Plus extent records. Special files are entered with a data fork only. The
    // log is held by reference and must outlive the editor.
    FakeEditor(const Manifest &m, std::vector<std::string> &log)
        : m_log(log)
        , m_total(m.totalBlocks)
        , m_blockSize(m.blockSize)
    {
        for (auto &e : m.specialFiles)
            add({e.cnid, 0}, e.data.extents);
        for (auto &e : m.entries) {
            add({e.cnid, 0}, e.data.extents);
            add({e.cnid, 0xFF}, e.rsrc.extents);
        }
        // Without a playlist on the volume the number stays 0, and emptyPlaylist() then finds no
        // fork and returns an empty list.
        if (const ManifestEntry *p = m.find(kPlaylistPath))
            m_playlist = p->cnid;
    }

    // The model's only record of who owns which block. The windows and the free space are worked
    // out from it on each call, so a change made by remapFork() or emptyPlaylist() shows in the
    // next one.
    std::map<ForkKey, Descs> forks;
    // The forks remapped, in order, and how many were when the playlist went.
    std::vector<ForkKey> remapped;
    // Taken at the moment of the call, so a test can split `remapped` into the forks moved before
    // and after the playlist went.
    size_t remappedBeforeEmptying = 0;
    bool failPlaylist = false;
    // The call (counted from 1) of each kind that fails; 0: none.
    int failRemap = 0, failFlush = 0, failSync = 0;

    KRStatus buildWindow(uint32_t block,
                         const HFSPlusFileForkSet &immutable,
                         std::unique_ptr<HFSPlusDefragWindow> &out) override
    {
        auto w = std::make_unique<ModelWindow>(block, m_total);
        // HFS Plus keeps its volume header in the 512 bytes after the first 1024, so the blocks
        // covering 1536 bytes belong to no file. Rounded up, that is 1 block of 4096 bytes or 3
        // blocks of 512.
        KRStatus s = w->insert(0, (1536 + m_blockSize - 1) / m_blockSize, 0, 0);
        // The last block is taken as well, since the alternate volume header lies near the end of
        // the volume. From here on each insert runs only if the ones before it succeeded, so the
        // first error is the one returned.
        if (s)
            s = w->insert(m_total - 1, 1, 0, 0);
        for (auto &[k, d] : forks)
            for (auto &x : d)
                if (s)
                    s = w->insert(x.startBlock,
                                  x.blockCount,
                                  k.first,
                                  HFSPlusExtentInfoWord(immutable.contains(k.first, k.second)
                                                            ? uint8_t(kHFSPlusExtentImmutable)
                                                            : uint8_t(kHFSPlusExtentAllocated),
                                                        k.second));
        // The window is handed over even when an insert failed, so the caller has to look at the
        // status first.
        out = std::move(w);
        return s;
    }
    KRResult<std::vector<hfs::HFSPlusExtentDescriptor>>
    forkDescriptors(uint32_t id, uint8_t fork, uint32_t block) override
    {
        // Returns the part of the fork that lies at or after `block`. An extent of 5 blocks at 10
        // asked for from 12 comes back as 3 blocks at 12. The loop works on copies, so the
        // clipping does not reach the model; an unknown fork gives an empty list.
        Descs out;
        auto it = forks.find({id, fork});
        if (it != forks.end())
            for (auto d : it->second) {
                const uint32_t end = d.startBlock + d.blockCount;
                if (end <= block)
                    continue;
                if (d.startBlock < block)
                    d = {block, end - block};
                out.push_back(d);
            }
        return out;
    }
    KRResult<HFSPlusAllocateRun> freeSpaceAfter(uint32_t zoneEnd, uint32_t n) override
    {
        // A map of the whole volume with one flag per block, built from the forks as they stand
        // now. The first and last block are set by hand because no fork owns them.
        std::vector<bool> used(m_total, false);
        used[0] = used[m_total - 1] = true;
        for (auto &[k, d] : forks)
            for (auto &x : d)
                for (uint32_t i = 0; i < x.blockCount; ++i)
                    used[x.startBlock + i] = true;
        auto runs = std::make_shared<std::vector<std::pair<uint32_t, uint32_t>>>();
        uint64_t held = 0;
        // Collects the free runs from zoneEnd on. With zoneEnd 10 and block 13 used, the first run
        // is 3 blocks at 10 and the scan goes on at 14. When `b` itself is used, the run is empty
        // and is not stored.
        for (uint32_t b = zoneEnd; b < m_total;) {
            uint32_t e = b;
            while (e < m_total && !used[e])
                ++e;
            if (e > b) {
                runs->push_back({b, e - b});
                held += e - b;
            }
            b = e + 1;
        }
        // Refuses at once when all runs together are too small, so the caller gets no allocator
        // that would run dry within `n` blocks.
        if (held < n)
            return KRDefragError::withFormat("The amount of free space is insufficient.");
        // Longest run first, to split a fork as little as possible. The sort is stable and the
        // runs were found in rising order, so among equal lengths the lower one comes first.
        std::stable_sort(
            runs->begin(), runs->end(), [](auto &a, auto &b) { return a.second > b.second; });
        // Each call hands out one piece and may lower `count` to what it gives. With runs of 10
        // and 6, a request for 8 takes from the 10 and leaves 2; the 6 is then in front, and the
        // next request for 8 gets only 6. The list is shared, so copies of the allocator draw on
        // the same space. Calling it with no run left is not allowed.
        return HFSPlusAllocateRun([runs](uint32_t &count) -> KRResult<uint32_t> {
            auto [start, len] = runs->front();
            if (len > count) {
                // The rest of the run is shorter now and may no longer be the longest, so the
                // order has to be restored before the next call.
                runs->front() = {start + count, len - count};
                std::stable_sort(runs->begin(), runs->end(), [](auto &a, auto &b) {
                    return a.second > b.second;
                });
            } else {
                count = len;
                runs->erase(runs->begin());
            }
            return start;
        });
    }
    KRStatus
    remapFork(const HFSPlusCopyEntry *moves, size_t count, Descs &before, Descs &after) override
    {
        // Logged before the failure check, so a failing call appears in the log but not in
        // `remapped`. The counter is raised first and thus starts at 1, which is why a limit of 0
        // is never met.
        m_log.push_back("remap");
        if (++m_remaps == failRemap)
            return KRDefragError("Remap failure.");
        remapped.push_back({moves[0].entry.cnid, moves[0].entry.forkType()});
        // All moves of one call must belong to the same fork, because the key is taken from the
        // first. at() throws if the model does not know that fork.
        auto &d = forks.at({moves[0].entry.cnid, moves[0].entry.forkType()});
        before = d;
        // The moves are applied to a copy. If one of them does not fit the fork's extents, the
        // model keeps its old state and the error is returned.
        Descs modified = d;
        for (size_t i = 0; i < count; ++i)
            if (KRStatus s
                = modelMove(modified, moves[i].source(), moves[i].nustart, moves[i].count);
                !s)
                return s;
        // Neighbouring extents are joined, so a fork whose pieces now follow each other counts as
        // one extent in fragmented().
        d = after = mergeDescs(modified);
        return {};
    }
    KRStatus synchronize() override
    {
        m_log.push_back("sync");
        if (++m_syncs == failSync)
            return KRDefragError("Sync failure.");
        return {};
    }
    KRStatus flush() override
    {
        m_log.push_back("flush");
        if (++m_flushes == failFlush)
            return KRDefragError("Write failure.");
        return {};
    }
    void setCleanlyUnmounted(bool clean) override { m_log.push_back(clean ? "clean" : "in use"); }
    void setPinsDirtyCaches(bool pin) override { m_log.push_back(pin ? "pin" : "unpin"); }
    KRResult<Descs> emptyPlaylist() override
    {
        m_log.push_back("empty playlist");
        // Recorded before the failure check, so the number is there whichever way the call ends.
        remappedBeforeEmptying = remapped.size();
        if (failPlaylist)
            return KRDefragError("Write failure.");
        Descs had;
        auto it = forks.find({m_playlist, 0});
        if (it != forks.end()) {
            // The old extents are returned to the caller and the fork leaves the model, so its
            // blocks are free in the windows and free-space lists built afterwards.
            had = it->second;
            forks.erase(it);
        }
        return had;
    }

private:
    void add(ForkKey k, const std::vector<Extent> &ext)
    {
        // A fork without extents gets no key at all. Readers of `forks` therefore have to treat a
        // missing key as an empty fork.
        for (auto &x : ext)
            forks[k].push_back({x.start, x.count});
    }
    std::vector<std::string> &m_log;
    uint32_t m_total, m_blockSize;
    uint32_t m_playlist = 0;
    int m_remaps = 0, m_flushes = 0, m_syncs = 0;
};

// What a run leaves behind, copied out of the editor because that goes away with the task.
struct TaskRun
{
    std::vector<std::string> output;
    std::vector<std::string> log;
    std::map<ForkKey, Descs> forks;
    std::vector<ForkKey> remapped;
    size_t remappedBeforeEmptying = 0;
    uint64_t flushes = 0;
};

// Runs one whole command on the image with a FakeEditor in place of the real metadata. The image's
// own catalog is not updated, so afterwards the files have to be found through the returned
// `forks`. If the volume does not open, the test is marked failed and an empty result comes back.
TaskRun runTask(const std::string &image,
                const Manifest &m,
                const std::string &line,
                bool compact,
                uint64_t bufferBytes,
                bool failPlaylist = false,
                std::function<void(FakeEditor &)> setUp = nullptr)
{
    TaskRun r;
    auto v = KRDefragVolume::initWithDevice(image);
    if (!v.ok()) {
        ADD_FAILURE() << v.error().description();
        return r;
    }
    auto editor = std::make_unique<FakeEditor>(m, r.log);
    editor->failPlaylist = failPlaylist;
    if (setUp)
        setUp(*editor);
    // The task takes ownership of the editor below. This pointer is for reading the results and is
    // good only while the task lives.
    FakeEditor *fake = editor.get();
    // The sink is shared by the whole program and captures `r` by reference, so it must be removed
    // again before this function returns.
    KROutput::setSink([&](std::string_view s) {
        std::string l(s);
        while (!l.empty() && l.back() == '\n')
            l.pop_back();
        r.output.push_back(l);
    });
    auto task = std::make_shared<HFSPlusDefragTask>(
        *v.value(),
        std::make_shared<QFToolEvent>(QFToolEventType::String, line),
        compact,
        std::move(editor));
    // Replaces the size that would follow from the machine's memory, so the rounds of a run do not
    // depend on where the test runs.
    task->setCopyBufferSize(bufferBytes);
    task->defrag();
    KROutput::setSink(nullptr);
    r.forks = fake->forks;
    r.remapped = fake->remapped;
    r.remappedBeforeEmptying = fake->remappedBeforeEmptying;
    r.flushes = task->flushCount();
    return r;
}

// Every fork's bytes, read through the model's extents, hash as the manifest says.
void expectForksIntact(const std::string &image, const Manifest &m, const TaskRun &r)
{
    for (auto &e : m.entries) {
        if (e.kind == EntryKind::Folder)
            continue;
        for (uint8_t fork : {uint8_t(0), uint8_t(0xFF)}) {
            const ManifestFork &mf = fork ? e.rsrc : e.data;
            auto it = r.forks.find({e.cnid, fork});
            std::string bytes;
            if (it != r.forks.end())
                for (auto &d : it->second)
                    bytes += imageBytes(image,
                                        m.volumeOffset + uint64_t(d.startBlock) * m.blockSize,
                                        size_t(d.blockCount) * m.blockSize);
            // Cuts off the unused end of the last block. "/f0" has 12388 bytes in 4 blocks, so
            // 16384 bytes are read and the last 3996 dropped. If the model had lost extents, zeros
            // would fill up the string.
            bytes.resize(size_t(mf.logicalSize));
            EXPECT_EQ(sha256Hex(bytes.data(), bytes.size()), mf.sha256) << e.path;
        }
    }
}

size_t fragmented(const TaskRun &r)
{
    size_t n = 0;
    for (auto &[k, d] : r.forks)
        n += d.size() > 1;
    return n;
}

// 24 files of 4 to 10 blocks, each with 100 bytes in its last block, cut into 1 to 4 pieces and
// interleaved in three groups. Every fifth file also has a resource fork of 9000 bytes, 3 blocks
// in 2 pieces. The seeds differ, so data that ends up in the wrong fork changes a hash.
VolumeSpec fragmentedVolume()
{
    VolumeSpec s;
    s.name = "Task";
    s.sizeBytes = 24 << 20;
    s.blockSize = 4096;
    for (int i = 0; i < 24; ++i) {
        EntrySpec e;
        e.path = "/f" + std::to_string(i);
        e.data.content = Content::seeded(uint64_t(i), uint64_t(3 + i % 7) * 4096 + 100);
        e.data.pieces = 1 + i % 4;
        e.data.interleaveGroup = 1 + i % 3;
        if (i % 5 == 0) {
            e.rsrc.content = Content::seeded(uint64_t(i) + 100, 9000);
            e.rsrc.pieces = 2;
        }
        s.entries.push_back(e);
    }
    return s;
}

bool startsWith(const std::string &s, const std::string &p)
{
    // Searching backwards from position 0 can match only at the start, so the rest of the string
    // is not scanned.
    return s.rfind(p, 0) == 0;
}

} // namespace

TEST(DefragTask, DefragMovesTheDataAndKeepsTheVolumeMarkedInUseUntilTheLastFlush)
{
    TempDir dir;
    const std::string image = dir.file("task.img");
    auto m = buildVolume(fragmentedVolume(), Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();

    TaskRun r = runTask(image, *m, "DEFRAG", false, 64 * 4096);
    ASSERT_GE(r.output.size(), 3u);
    EXPECT_EQ(r.output.front(), "DEFRAG,START");
    EXPECT_EQ(r.output.back(), "DEFRAG,DONE");
    for (auto &l : r.output)
        EXPECT_FALSE(startsWith(l, "DEFRAG,ERROR")) << l;
    EXPECT_EQ(fragmented(r), 0u);
    expectForksIntact(image, *m, r);

    // Per move: "DEFRAG,PROGRESS,percent,from,to,count,allocated".
    const std::string allocated = std::to_string(m->totalBlocks - m->freeBlocks);
    // `last` holds the previous record's percentage: it may stay the same from one move to the
    // next but must not fall.
    int last = 0, moves = 0;
    for (auto &l : r.output) {
        if (!startsWith(l, "DEFRAG,PROGRESS,"))
            continue;
        ++moves;
        std::vector<std::string> f;
        std::stringstream ss(l);
        for (std::string w; std::getline(ss, w, ',');)
            f.push_back(w);
        ASSERT_EQ(f.size(), 7u) << l;
        EXPECT_GE(std::stoi(f[2]), last);
        last = std::stoi(f[2]);
        // Moving data neither takes nor frees blocks, so the allocated count in each record equals
        // the one the builder reported.
        EXPECT_EQ(f[6], allocated);
    }
    EXPECT_GT(moves, 1);
    // The finished run's last record before the done record says 100.
    ASSERT_GE(r.output.size(), 2u);
    EXPECT_TRUE(startsWith(r.output[r.output.size() - 2], "DEFRAG,PROGRESS,100,"))
        << r.output[r.output.size() - 2];
    EXPECT_EQ(last, 100);

    // In use, flushed, before the first move; clean after the last flush;
    // the data durable before every remapping.
    ASSERT_GE(r.log.size(), 4u);
    EXPECT_EQ(r.log[0], "in use");
    EXPECT_EQ(r.log[1], "flush");
    EXPECT_EQ(r.log[r.log.size() - 2], "clean");
    EXPECT_EQ(r.log.back(), "flush");
    // A flush ends the round and clears the flag, so each round needs a sync of its own. "sync,
    // remap, remap, flush" passes, while a further "remap" right after that flush fails.
    bool durable = false;
    for (auto &l : r.log) {
        if (l == "sync")
            durable = true;
        else if (l == "remap")
            EXPECT_TRUE(durable) << "a fork was remapped before its data was made durable";
        else if (l == "flush")
            durable = false;
    }
    // The task's own count of flushes has to agree with the calls that reached the editor.
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "flush"), long(r.flushes));
    // Each pin must be released by the end of the run.
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "pin"),
              std::count(r.log.begin(), r.log.end(), "unpin"));
}

TEST(DefragTask, QuietCompactReportsOnlyChangedPercentages)
{
    TempDir dir;
    const std::string image = dir.file("task.img");
    auto m = buildVolume(fragmentedVolume(), Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    TaskRun r = runTask(image, *m, "COMPACT -q", true, 64 * 4096);
    ASSERT_FALSE(r.output.empty());
    for (auto &l : r.output) {
        EXPECT_FALSE(startsWith(l, "COMPACT,ERROR")) << l;
        // The throttled record carries only the percentage.
        if (startsWith(l, "COMPACT,PROGRESS,")) {
            // Two commas, as in "COMPACT,PROGRESS,42"; the full record of a verbose run has six.
            EXPECT_EQ(std::count(l.begin(), l.end(), ','), 2) << l;
        }
    }
    expectForksIntact(image, *m, r);
    // The free space lies after the last used block.
    std::vector<bool> used(m->totalBlocks, false);
    // The highest block owned by a fork. The volume's last block is in no fork and so does not
    // count here.
    uint32_t last = 0;
    for (auto &[k, d] : r.forks)
        for (auto &x : d)
            for (uint32_t i = 0; i < x.blockCount; ++i) {
                used[x.startBlock + i] = true;
                last = std::max(last, x.startBlock + i);
            }
    // Starts at 1 because block 0 holds the volume header and belongs to no fork, so its flag is
    // never set.
    for (uint32_t b = 1; b < last; ++b)
        EXPECT_TRUE(used[b]) << "free block " << b << " before " << last;
}

TEST(DefragTask, NothingToDoWritesNothing)
{
    TempDir dir;
    VolumeSpec s;
    s.sizeBytes = 16 << 20;
    s.blockSize = 4096;
    EntrySpec e;
    e.path = "/one";
    // 40000 bytes fill 10 blocks, the last one only in part.
    e.data.content = Content::seeded(1, 40000);
    s.entries.push_back(e);
    const std::string image = dir.file("task.img");
    auto m = buildVolume(s, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    // A second DEFRAG after a first one: no moves, no header changes.
    TaskRun first = runTask(image, *m, "DEFRAG", false, 64 * 4096);
    // The first run moved data on the image but changed extents only in the model. The second
    // editor is filled from a manifest, so the new places are copied into this one; with the old
    // manifest it would look for the files where they no longer are.
    Manifest after = *m;
    for (auto &me : after.entries) {
        auto it = first.forks.find({me.cnid, 0});
        if (it != first.forks.end()) {
            me.data.extents.clear();
            for (auto &d : it->second)
                me.data.extents.push_back({d.startBlock, d.blockCount});
        }
    }
    for (auto &sf : after.specialFiles) {
        sf.data.extents.clear();
        for (auto &d : first.forks.at({sf.cnid, 0}))
            sf.data.extents.push_back({d.startBlock, d.blockCount});
    }
    TaskRun second = runTask(image, after, "DEFRAG", false, 64 * 4096);
    // An empty log means that the volume was not even marked in use, so no header write or flush
    // took place.
    EXPECT_TRUE(second.log.empty()) << second.log.size() << " calls, first " << second.log[0];
    EXPECT_EQ(second.output, (std::vector<std::string>{"DEFRAG,START", "DEFRAG,DONE"}));
}

TEST(DefragTask, RefusalsBeforeAnythingIsTouched)
{
    TempDir dir;
    const std::string image = dir.file("task.img");
    auto m = buildVolume(fragmentedVolume(), Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    // COMPACT takes no profiles. The error is still framed by the start and done records, so
    // whoever reads the output sees the command end.
    TaskRun r = runTask(image, *m, "COMPACT --profile boot", true, 64 * 4096);
    EXPECT_EQ(r.output,
              (std::vector<std::string>{
                  "COMPACT,START", "COMPACT,ERROR,Unknown option: --profile", "COMPACT,DONE"}));
    EXPECT_TRUE(r.log.empty());
    // A buffer too small for one block.
    r = runTask(image, *m, "DEFRAG", false, 100);
    ASSERT_EQ(r.output.size(), 3u);
    EXPECT_EQ(r.output[1], "DEFRAG,ERROR,Out of memory.");
    EXPECT_TRUE(r.log.empty());
}

TEST(DefragTask, BootProfilePlacesItsForksFirstThenEmptiesThePlaylist)
{
    TempDir dir;
    VolumeSpec s = fragmentedVolume();
    // The second number is the batch. The files are listed against their batch order, so a
    // placement that merely followed the list would put "/f7" first and fail.
    s.bootCache = {{"/f7", 2}, {"/f13", 1}};
    const std::string image = dir.file("task.img");
    auto m = buildVolume(s, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "emptying fails" : "emptying works");
        TaskRun r = runTask(image, *m, "DEFRAG -q -p boot", false, 64 * 4096, fail);
        // The batch-1 file first, then the batch-2 file right after it.
        const auto &a = r.forks.at({m->find("/f13")->cnid, 0});
        const auto &b = r.forks.at({m->find("/f7")->cnid, 0});
        // "/f13" is built in 2 pieces and "/f7" in 4, so each has to be brought together and not
        // just left in place.
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        // "/f13" has 10 blocks: if it lands at block 100, "/f7" must start at 110.
        EXPECT_EQ(a[0].startBlock + a[0].blockCount, b[0].startBlock);
        // Emptied once both were placed (not before), and the run went on
        // unless that failed; the volume marked clean at the end unless the
        // failure may have left the playlist's records half written.
        auto emptied = std::find(r.log.begin(), r.log.end(), "empty playlist");
        ASSERT_NE(emptied, r.log.end());
        EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "empty playlist"), 1);
        const std::set<ForkKey> boot = {{m->find("/f13")->cnid, 0}, {m->find("/f7")->cnid, 0}};
        // `remapped` is cut at the count taken when the playlist was emptied. Both boot forks must
        // be in the front part, and the loop below checks that neither appears in the rest.
        std::set<ForkKey> placedBefore(r.remapped.begin(),
                                       r.remapped.begin() + long(r.remappedBeforeEmptying));
        for (const ForkKey &k : boot)
            EXPECT_EQ(placedBefore.count(k), 1u) << "boot fork " << k.first;
        for (size_t i = r.remappedBeforeEmptying; i < r.remapped.size(); ++i)
            EXPECT_EQ(boot.count(r.remapped[i]), 0u) << "boot fork moved after the playlist went";
        EXPECT_EQ(r.remapped.size() > r.remappedBeforeEmptying, !fail);
        if (!fail) {
            EXPECT_EQ(fragmented(r), 0u);
        }
        if (fail)
            EXPECT_EQ(std::find(r.log.begin(), r.log.end(), "clean"), r.log.end());
        else
            EXPECT_EQ(r.log[r.log.size() - 2], "clean");
        const bool reported
            = std::find(r.output.begin(), r.output.end(), "DEFRAG,ERROR,Write failure.")
              != r.output.end();
        EXPECT_EQ(reported, fail);
        if (!fail)
            break;
    }
}

TEST(DefragTask, FailuresLeaveTheVolumeMarkedInUseWhenMetadataMayBeHalfWritten)
{
    struct Case
    {
        const char *name;
        // Applied to the editor before the task receives it, to choose which call fails.
        std::function<void(FakeEditor &)> setUp;
        std::string error;
        bool clean; // marked clean again at the end
    };
    // What decides is whether metadata may have been changed when the failure came. A failed
    // remapping or flush can leave records half written, so the volume stays marked in use. A
    // failed sync comes before its round's remapping, so the records are whole and the volume may
    // be marked clean.
    const std::vector<Case> cases = {
        {"remapping fails", [](FakeEditor &f) { f.failRemap = 3; }, "Remap failure.", false},
        {"a round's flush fails", [](FakeEditor &f) { f.failFlush = 3; }, "Write failure.", false},
        {"making data durable fails", [](FakeEditor &f) { f.failSync = 2; }, "Sync failure.", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir.file("task.img");
        auto m = buildVolume(fragmentedVolume(), Target{image});
        ASSERT_TRUE(m.ok()) << m.error().describe();
        // The buffer holds 8 blocks, fewer than the 10 of the largest files, so the work is split
        // into several rounds and the later calls chosen above are reached.
        TaskRun r = runTask(image, *m, "DEFRAG -q", false, 8 * 4096, false, c.setUp);
        EXPECT_NE(std::find(r.output.begin(), r.output.end(), "DEFRAG,ERROR," + c.error),
                  r.output.end());
        EXPECT_EQ(std::find(r.log.begin(), r.log.end(), "clean") != r.log.end(), c.clean);
        // Nothing after the failure but the list's own flush (and the end).
        if (c.clean) {
            EXPECT_EQ(r.log.back(), "flush");
        }
        // `name` is a plain character pointer, so one side is made a std::string to compare the
        // text and not the addresses.
        if (c.name == std::string("making data durable fails")) {
            // The forks still point at their old places, which hold the data.
            expectForksIntact(image, *m, r);
        }
    }
}
