// DEFRAG and COMPACT end to end on volumes the image builder wrote, with the
// volume's own editing layer: what the volume looks like afterwards to the
// builder's independent verifier (consistent, every fork's bytes as the
// manifest hashed them, fixed areas where they were, no fork fragmented
// after DEFRAG, the free space at the end after COMPACT), that a second
// DEFRAG moves nothing, and what an interruption at any write leaves.

#include "krdefrag/HFSPlus/hfsplusallocation.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/Tasks/hfsplusdefragtask.h"
#include "krdefrag/Tasks/hfsplusscantask.h"
#include "krdefrag/Tasks/hfsplusvolumedefrageditor.h"
#include "krdefrag/Tasks/kroutput.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/hfsbuild/volumebuilder.h"
#include "tests/support/testbed.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

using namespace kr::hfsbuild;
using kr::test::TempDir;

namespace {

struct Fixture
{
    const char *name;
    std::function<VolumeSpec()> spec;
};

EntrySpec file(const std::string &path, uint64_t bytes, uint32_t pieces, uint32_t group = 0)
{
    EntrySpec e;
    e.path = path;
    e.data.content = Content::seeded(std::hash<std::string>()(path), bytes);
    e.data.pieces = pieces;
    e.data.interleaveGroup = group;
    return e;
}

VolumeSpec base(uint64_t size)
{
    VolumeSpec s;
    s.name = "Defrag";
    s.sizeBytes = size;
    s.blockSize = 4096;
    return s;
}

void addFragmentedFiles(VolumeSpec &s, int count, uint32_t seed)
{
    for (int i = 0; i < count; ++i) {
        EntrySpec e = file("/data/f" + std::to_string(i),
                           uint64_t(2 + (i * 7 + seed) % 23) * 4096 + uint64_t(i % 3) * 1000,
                           1 + uint32_t(i + seed) % 12,
                           1 + uint32_t(i) % 4);
        if (i % 6 == 0) {
            e.rsrc.content = Content::seeded(uint64_t(i) + seed, 20000);
            e.rsrc.pieces = 3;
        }
        s.entries.push_back(e);
    }
}

const std::vector<Fixture> &fixtures()
{
    static const std::vector<Fixture> f = {
        {"overflow-extents",
         [] {
             VolumeSpec s = base(48 << 20);
             EntrySpec folder;
             folder.path = "/data";
             folder.kind = EntryKind::Folder;
             s.entries.push_back(folder);
             addFragmentedFiles(s, 60, 1);
             s.entries.push_back(file("/data/many", 40 * 4096, 40));
             return s;
         }},
        {"journaled-hot-files",
         [] {
             VolumeSpec s = base(64 << 20);
             s.journaled = true;
             s.journalBytes = 1 << 20;
             s.hotFiles = true;
             EntrySpec folder;
             folder.path = "/data";
             folder.kind = EntryKind::Folder;
             s.entries.push_back(folder);
             addFragmentedFiles(s, 50, 2);
             EntrySpec hot = file("/hot", 3 * 4096, 1);
             hot.hotTemperature = 40;
             s.entries.push_back(hot);
             return s;
         }},
        // A journal header written by a little-endian host.
        {"little-endian-journal",
         [] {
             VolumeSpec s = base(48 << 20);
             s.journaled = true;
             s.journalBytes = 1 << 20;
             s.journalLittleEndian = true;
             EntrySpec folder;
             folder.path = "/data";
             folder.kind = EntryKind::Folder;
             s.entries.push_back(folder);
             addFragmentedFiles(s, 40, 5);
             return s;
         }},
        {"small-blocks-hfsx",
         [] {
             VolumeSpec s = base(24 << 20);
             s.blockSize = 512;
             s.hfsx = true;
             s.caseSensitive = true;
             EntrySpec folder;
             folder.path = "/data";
             folder.kind = EntryKind::Folder;
             s.entries.push_back(folder);
             addFragmentedFiles(s, 40, 3);
             return s;
         }},
        {"sparse-journaled-zone",
         [] {
             VolumeSpec s = base(12ull << 30);
             s.journaled = true;
             s.journalBytes = 8 << 20;
             EntrySpec folder;
             folder.path = "/data";
             folder.kind = EntryKind::Folder;
             s.entries.push_back(folder);
             addFragmentedFiles(s, 40, 4);
             return s;
         }},
    };
    return f;
}

struct RunResult
{
    std::vector<std::string> output;
    uint64_t blocksMoved = 0;
    std::string error;
};

RunResult runTask(const std::string &image,
                  const std::string &line,
                  uint64_t buffer,
                  std::function<void(HFSPlusVolume &)> setUp = nullptr)
{
    RunResult r;
    auto v = KRDefragVolume::initWithDevice(image);
    if (!v.ok()) {
        r.error = v.error().description();
        return r;
    }
    if (setUp)
        setUp(*v.value());
    KROutput::setSink([&](std::string_view s) {
        std::string l(s);
        while (!l.empty() && l.back() == '\n')
            l.pop_back();
        r.output.push_back(l);
        if (l.find(",ERROR,") != std::string::npos)
            r.error = l;
    });
    const bool compact = line.rfind("COMPACT", 0) == 0;
    auto task = std::make_shared<HFSPlusDefragTask>(
        *v.value(),
        std::make_shared<QFToolEvent>(QFToolEventType::String, line),
        compact,
        std::make_unique<HFSPlusVolumeDefragEditor>(*v.value()));
    task->setCopyBufferSize(buffer);
    task->defrag();
    KROutput::setSink(nullptr);
    r.blocksMoved = task->blocksMoved();
    return r;
}

// Every fork reads back with the manifest's hash (but the one left out).
void expectBytesUnchanged(Verifier &v, const Manifest &m, const std::string &except = {})
{
    for (const auto &e : m.entries) {
        if (e.kind == EntryKind::Folder || e.path == except)
            continue;
        const VerifiedEntry *ve = v.find(e.path);
        ASSERT_NE(ve, nullptr) << e.path;
        for (uint8_t fork : {uint8_t(0), uint8_t(0xFF)}) {
            auto bytes = v.readFork(*ve, fork);
            ASSERT_TRUE(bytes.ok()) << e.path;
            EXPECT_EQ(sha256Hex(bytes->data(), bytes->size()), fork ? e.rsrc.sha256 : e.data.sha256)
                << e.path << " fork " << int(fork);
        }
    }
}

uint32_t firstDataBlockOf(const Manifest &m, bool journaled)
{
    const uint32_t zone = metadataZoneBlocks(m.volumeBytes, m.blockSize, journaled);
    return zone ? zone : 0;
}

} // namespace

class DefragVolumes : public ::testing::TestWithParam<size_t>
{};

TEST_P(DefragVolumes, DefragThenCompactKeepEveryByteAndLeaveAConsistentVolume)
{
    const Fixture &fx = fixtures()[GetParam()];
    TempDir dir;
    const std::string image = dir.file("vol.img");
    const VolumeSpec spec = fx.spec();
    auto m = buildVolume(spec, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();

    RunResult r = runTask(image, "DEFRAG", 1 << 20);
    ASSERT_EQ(r.error, "");
    EXPECT_GT(r.blocksMoved, 0u);
    {
        auto v = Verifier::open(image);
        ASSERT_TRUE(v.ok());
        v->verify();
        EXPECT_EQ(v->table(), "");
        expectBytesUnchanged(*v, *m);
        // No fork in more than one piece from the first data block on.
        const uint32_t first = firstDataBlockOf(*m, spec.journaled);
        for (const auto &e : v->entries()) {
            for (const auto *ext : {&e.dataExtents, &e.rsrcExtents}) {
                int pieces = 0;
                for (auto &x : *ext)
                    pieces += x.start + x.count > first;
                EXPECT_LE(pieces, 1) << e.path;
            }
        }
        // The journal stayed where it was.
        for (const char *path : {kJournalPath, kJournalInfoPath}) {
            const ManifestEntry *me = m->find(path);
            if (!me)
                continue;
            const VerifiedEntry *ve = v->find(path);
            ASSERT_TRUE(ve);
            EXPECT_EQ(ve->dataExtents, me->data.extents) << path;
        }
    }
    // A second DEFRAG moves nothing.
    RunResult again = runTask(image, "DEFRAG", 1 << 20);
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.blocksMoved, 0u);

    RunResult c = runTask(image, "COMPACT", 1 << 20);
    ASSERT_EQ(c.error, "");
    auto v = Verifier::open(image);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_EQ(v->table(), "");
    expectBytesUnchanged(*v, *m);
}

INSTANTIATE_TEST_SUITE_P(Fixtures,
                         DefragVolumes,
                         ::testing::Range<size_t>(0, fixtures().size()),
                         [](const auto &info) {
                             std::string n = fixtures()[info.param].name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

namespace {

// After COMPACT no block from the first data block on is free before the
// last used one (the alternate header's blocks at the end left out).
void expectFreeSpaceAtTheEnd(const std::string &image)
{
    auto v = KRDefragVolume::initWithDevice(image);
    ASSERT_TRUE(v.ok()) << v.error().description();
    HFSPlusVolume &vol = *v.value();
    HFSPlusAllocation &bitmap = *vol.allocation();
    const uint32_t total = vol.totalBlocks();
    const uint32_t tail = vol.blockSize() <= 512 ? 2 : 1;
    const uint32_t end = total - tail;
    uint32_t b = vol.firstDataBlock();
    auto used = bitmap.isSet(b, end - b);
    ASSERT_TRUE(used.ok());
    b += used.value();
    if (b >= end)
        return;
    auto free = bitmap.isClear(b, end - b);
    ASSERT_TRUE(free.ok());
    EXPECT_EQ(b + free.value(), end) << "a used block after the free space at " << b;
}

std::vector<std::string> findingCodes(const Verifier &v)
{
    std::vector<std::string> codes;
    for (auto &f : v.findings())
        codes.push_back(f.code);
    return codes;
}

} // namespace

TEST_P(DefragVolumes, CompactLeavesTheFreeSpaceAtTheEnd)
{
    const Fixture &fx = fixtures()[GetParam()];
    TempDir dir;
    const std::string image = dir.file("vol.img");
    auto m = buildVolume(fx.spec(), Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    RunResult c = runTask(image, "COMPACT -q", 512 << 10);
    ASSERT_EQ(c.error, "");
    expectFreeSpaceAtTheEnd(image);
    auto v = Verifier::open(image);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_EQ(v->table(), "");
    expectBytesUnchanged(*v, *m);
}

// ---- small volumes with the copy buffer a large machine gets ----

namespace {

struct SmallVolume
{
    const char *name;
    uint64_t bytes;
    uint32_t blockSize;
    bool hfsx;
    bool journaled;
};

constexpr uint64_t kLargeMachineBuffer = 64 << 20;

VolumeSpec smallVolume(const SmallVolume &c)
{
    VolumeSpec s = base(c.bytes);
    s.blockSize = c.blockSize;
    s.hfsx = s.caseSensitive = c.hfsx;
    s.journaled = c.journaled;
    if (c.journaled)
        s.journalBytes = 1 << 20;
    EntrySpec folder;
    folder.path = "/data";
    folder.kind = EntryKind::Folder;
    s.entries.push_back(folder);
    for (int i = 0; i < 8; ++i)
        s.entries.push_back(file("/data/f" + std::to_string(i),
                                 uint64_t(3 + i * 5) * 4096 + 700,
                                 2 + uint32_t(i) % 5,
                                 1 + uint32_t(i) % 3));
    return s;
}

void expectNoForkFragmented(const Verifier &v, uint32_t firstDataBlock)
{
    for (const auto &e : v.entries()) {
        for (const auto *ext : {&e.dataExtents, &e.rsrcExtents}) {
            int pieces = 0;
            for (auto &x : *ext)
                pieces += x.start + x.count > firstDataBlock;
            EXPECT_LE(pieces, 1) << e.path;
        }
    }
}

} // namespace

class SmallVolumes : public ::testing::TestWithParam<SmallVolume>
{};

// A volume not much larger than (or smaller than) the copy buffer: the
// rounds shrink to the space the volume has, so both commands complete.
TEST_P(SmallVolumes, DefragAndCompactCompleteWithALargeCopyBuffer)
{
    const SmallVolume &c = GetParam();
    TempDir dir;
    const std::string image = dir.file("small.img");
    const VolumeSpec spec = smallVolume(c);
    auto m = buildVolume(spec, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();

    RunResult r = runTask(image, "DEFRAG", kLargeMachineBuffer);
    ASSERT_EQ(r.error, "");
    EXPECT_GT(r.blocksMoved, 0u);
    {
        auto v = Verifier::open(image);
        ASSERT_TRUE(v.ok());
        v->verify();
        EXPECT_EQ(v->table(), "");
        expectBytesUnchanged(*v, *m);
        expectNoForkFragmented(*v, firstDataBlockOf(*m, spec.journaled));
    }
    RunResult again = runTask(image, "DEFRAG", kLargeMachineBuffer);
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.blocksMoved, 0u);

    RunResult compact = runTask(image, "COMPACT", kLargeMachineBuffer);
    ASSERT_EQ(compact.error, "");
    expectFreeSpaceAtTheEnd(image);
    auto v = Verifier::open(image);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_EQ(v->table(), "");
    expectBytesUnchanged(*v, *m);
    RunResult compactAgain = runTask(image, "COMPACT", kLargeMachineBuffer);
    ASSERT_EQ(compactAgain.error, "");
    EXPECT_EQ(compactAgain.blocksMoved, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes,
    SmallVolumes,
    ::testing::Values(SmallVolume{"hfsplus_32M_512", 32 << 20, 512, false, false},
                      SmallVolume{"hfsplus_64M", 64 << 20, 4096, false, false},
                      SmallVolume{"hfsx_64M", 64 << 20, 4096, true, false},
                      SmallVolume{"journaled_64M", 64 << 20, 4096, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A volume of 256 MiB with 4,000 fragmented files, with the large copy
// buffer: many rounds, each kept to what the volume can hold.
TEST(SmallVolumesManyFiles, DefragAndCompactCompleteOn4000FragmentedFiles)
{
    TempDir dir;
    const std::string image = dir.file("many.img");
    VolumeSpec spec = base(256 << 20);
    EntrySpec folder;
    folder.path = "/data";
    folder.kind = EntryKind::Folder;
    spec.entries.push_back(folder);
    for (int i = 0; i < 4000; ++i)
        spec.entries.push_back(file("/data/f" + std::to_string(i),
                                    uint64_t(2 + i % 9) * 4096 + uint64_t(i % 5) * 300,
                                    2 + uint32_t(i) % 3,
                                    1 + uint32_t(i) % 4));
    auto m = buildVolume(spec, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();

    RunResult r = runTask(image, "DEFRAG", kLargeMachineBuffer);
    ASSERT_EQ(r.error, "");
    EXPECT_GT(r.blocksMoved, 0u);
    {
        auto v = Verifier::open(image);
        ASSERT_TRUE(v.ok());
        v->verify();
        EXPECT_EQ(v->table(), "");
        expectBytesUnchanged(*v, *m);
        expectNoForkFragmented(*v, firstDataBlockOf(*m, false));
    }
    RunResult again = runTask(image, "DEFRAG", kLargeMachineBuffer);
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.blocksMoved, 0u);

    RunResult compact = runTask(image, "COMPACT", kLargeMachineBuffer);
    ASSERT_EQ(compact.error, "");
    expectFreeSpaceAtTheEnd(image);
    auto v = Verifier::open(image);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_EQ(v->table(), "");
    expectBytesUnchanged(*v, *m);
}

namespace {

// The free runs of a volume's allocation bitmap.
std::vector<Extent> freeRuns(const std::string &image)
{
    std::vector<Extent> runs;
    auto v = KRDefragVolume::initWithDevice(image);
    EXPECT_TRUE(v.ok()) << v.error().description();
    if (!v.ok())
        return runs;
    HFSPlusAllocation &bitmap = *v.value()->allocation();
    const uint32_t total = v.value()->totalBlocks();
    for (uint32_t b = 0; b < total;) {
        auto used = bitmap.isSet(b, total - b);
        EXPECT_TRUE(used.ok());
        if (!used.ok())
            break;
        b += used.value();
        if (b >= total)
            break;
        auto free = bitmap.isClear(b, total - b);
        EXPECT_TRUE(free.ok());
        if (!free.ok() || free.value() == 0)
            break;
        runs.push_back({b, free.value()});
        b += free.value();
    }
    return runs;
}

std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// A volume without a free block: two files cut into pieces that take turns
// in the largest run, other files fill every other block. Nothing can move:
// DEFRAG ends with the error, and the image keeps every byte.
TEST(FullVolume, NoFreeSpaceForAnyMoveIsAnErrorAndTheVolumeIsUntouched)
{
    TempDir dir;
    const std::string image = dir.file("full.img");
    VolumeSpec spec = base(32 << 20);
    EntrySpec folder;
    folder.path = "/data";
    folder.kind = EntryKind::Folder;
    spec.entries.push_back(folder);
    ASSERT_TRUE(buildVolume(spec, Target{image}).ok());
    std::vector<Extent> runs = freeRuns(image);
    ASSERT_FALSE(runs.empty());
    std::sort(runs.begin(), runs.end(), [](auto &a, auto &b) { return a.count > b.count; });
    ASSERT_GE(runs[0].count, 64u);

    // Eight pieces each of "a" and "b", in turns at the largest run's start.
    constexpr uint32_t Piece = 2;
    const uint32_t start = runs[0].start;
    EntrySpec a = file("/data/a", 8 * Piece * 4096, 1);
    EntrySpec b = file("/data/b", 8 * Piece * 4096, 1);
    for (uint32_t i = 0; i < 8; ++i) {
        a.data.extents.push_back({start + 2 * i * Piece, Piece});
        b.data.extents.push_back({start + (2 * i + 1) * Piece, Piece});
    }
    spec.entries.push_back(a);
    spec.entries.push_back(b);
    runs[0].start += 16 * Piece;
    runs[0].count -= 16 * Piece;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].count == 0)
            continue;
        EntrySpec filler = file("/filler" + std::to_string(i), uint64_t(runs[i].count) * 4096, 1);
        filler.data.extents = {runs[i]};
        spec.entries.push_back(filler);
    }
    auto m = buildVolume(spec, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    ASSERT_EQ(m->freeBlocks, 0u);
    const std::string before = fileBytes(image);

    RunResult r = runTask(image, "DEFRAG", kLargeMachineBuffer);
    EXPECT_NE(r.error.find("The amount of free space is insufficient."), std::string::npos)
        << r.error;
    EXPECT_EQ(r.blocksMoved, 0u);
    EXPECT_TRUE(fileBytes(image) == before) << "DEFRAG changed the image";
    // With no free block there is nothing to gather: COMPACT moves nothing.
    RunResult c = runTask(image, "COMPACT", kLargeMachineBuffer);
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.blocksMoved, 0u);
    EXPECT_TRUE(fileBytes(image) == before) << "COMPACT changed the image";
    auto v = Verifier::open(image);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_EQ(v->table(), "");
    expectBytesUnchanged(*v, *m);
}

namespace {

// A fork named by its file's path: data (0) or resource (0xFF).
struct ForkRef
{
    std::string path;
    uint8_t fork = 0;
    friend auto operator<=>(const ForkRef &, const ForkRef &) = default;
};

std::ostream &operator<<(std::ostream &o, const ForkRef &f)
{
    return o << f.path << (f.fork ? " (resource)" : "");
}

// Fragmented files under "/data", a boot-cache playlist naming some of them
// and one application file in three batches, and an application tree whose
// walk order (each folder's files, then its subfolders, depth first) differs
// from both the catalog's key order and the files' places on the volume.
VolumeSpec profiledVolume()
{
    VolumeSpec s = base(32 << 20);
    addFragmentedFiles(s, 30, 6);
    auto app = [&](const std::string &path, uint64_t data, uint32_t pieces, uint64_t rsrc = 0) {
        EntrySpec e = file("/Applications/" + path, data, pieces, pieces > 1 ? 5 : 0);
        if (rsrc) {
            e.rsrc.content = Content::seeded(std::hash<std::string>()(path) + 1, rsrc);
            e.rsrc.pieces = 3;
            e.rsrc.interleaveGroup = 5;
        }
        s.entries.push_back(e);
    };
    app("Beta.app/rsrc-only", 0, 1, 30000);
    app("Beta.app/beta", 9 * 4096 + 10, 4);
    app("Alpha.app/Contents/Resources/icon", 5 * 4096, 3);
    app("Alpha.app/Contents/MacOS/alpha", 12 * 4096 + 77, 5, 20000);
    app("Alpha.app/Contents/Info.plist", 700, 1);
    app("Alpha.app/readme", 3 * 4096, 2);
    app("tool", 6 * 4096 + 1, 3);
    s.bootCache = {{"/data/f20", 3},
                   {"/data/f5", 2},
                   {"/data/f11", 1},
                   {"/Applications/Beta.app/beta", 1},
                   {"/data/f3", 1}};
    return s;
}

const std::vector<ForkRef> kApplicationOrder = {
    {"/Applications/tool", 0},
    {"/Applications/Alpha.app/readme", 0},
    {"/Applications/Alpha.app/Contents/Info.plist", 0},
    {"/Applications/Alpha.app/Contents/MacOS/alpha", 0},
    {"/Applications/Alpha.app/Contents/MacOS/alpha", 0xFF},
    {"/Applications/Alpha.app/Contents/Resources/icon", 0},
    {"/Applications/Beta.app/beta", 0},
    {"/Applications/Beta.app/rsrc-only", 0xFF},
};

// The boot forks: batch by batch, each batch's files in the order of their
// lowest data blocks on the volume as it was built.
std::vector<ForkRef> bootOrder(const VolumeSpec &spec, const Manifest &m)
{
    std::map<uint32_t, std::map<uint32_t, std::string>> batches;
    for (const auto &bc : spec.bootCache) {
        const ManifestEntry *e = m.find(bc.path);
        EXPECT_TRUE(e && !e->data.extents.empty()) << bc.path;
        if (!e || e->data.extents.empty())
            continue;
        uint32_t lowest = UINT32_MAX;
        for (const Extent &x : e->data.extents)
            lowest = std::min(lowest, x.start);
        batches[bc.batch][lowest] = bc.path;
    }
    std::vector<ForkRef> order;
    for (const auto &[batch, files] : batches)
        for (const auto &[start, path] : files)
            order.push_back({path, 0});
    return order;
}

// A boot fork already first in the data area with the playlist right after
// it, both before the first fragmented fork: emptying the playlist frees a
// block behind the place where the run starts.
VolumeSpec bootForkInPlaceVolume()
{
    VolumeSpec s = base(12ull << 30);
    s.journaled = true;
    s.journalBytes = 8 << 20;
    const uint32_t zone = metadataZoneBlocks(s.sizeBytes, s.blockSize, true);
    EntrySpec boot = file("/boot/first", 3 * 4096, 1);
    boot.data.extents = {{zone, 3}};
    s.entries.push_back(boot);
    s.bootCache = {{"/boot/first", 1}};
    s.playlistExtents = {{zone + 3, 1}};
    addFragmentedFiles(s, 20, 7);
    return s;
}

struct ProfileCase
{
    const char *name;
    const char *line;
    bool boot, app;
    std::function<VolumeSpec()> spec;
};

const std::vector<ProfileCase> &profileCases()
{
    static const std::vector<ProfileCase> c = {
        {"boot", "DEFRAG -q -p boot", true, false, profiledVolume},
        {"app", "DEFRAG --profile app", false, true, profiledVolume},
        {"app_and_boot", "DEFRAG -q -p app,boot", true, true, profiledVolume},
        {"boot_fork_in_place", "DEFRAG -q -p boot", true, false, bootForkInPlaceVolume},
    };
    return c;
}

// The first line FRAGINFO prints for the volume in the image.
std::string fragInfo(const std::string &image)
{
    auto v = KRDefragVolume::initWithDevice(image);
    if (!v.ok())
        return v.error().description();
    std::vector<std::string> lines;
    KROutput::setSink([&](std::string_view s) {
        std::string l(s);
        while (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines.push_back(l);
    });
    auto task = std::make_shared<HFSPlusFragInfoTask>(
        *v.value(), std::make_shared<QFToolEvent>(QFToolEventType::String, "FRAGINFO"));
    task->start();
    task->join();
    KROutput::setSink(nullptr);
    return lines.size() > 1 ? lines[1] : "";
}

} // namespace

class DefragProfiles : public ::testing::TestWithParam<size_t>
{};

TEST_P(DefragProfiles, ProfileForksComeFirstInTheirOrderAndTheRestStaysWhole)
{
    const ProfileCase &c = profileCases()[GetParam()];
    TempDir dir;
    const std::string image = dir.file("vol.img");
    const VolumeSpec spec = c.spec();
    auto m = buildVolume(spec, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();

    // Boot forks first, then the application forks not already among them.
    std::vector<ForkRef> expected;
    if (c.boot)
        expected = bootOrder(spec, *m);
    if (c.app)
        for (const ForkRef &f : kApplicationOrder)
            if (std::find(expected.begin(), expected.end(), f) == expected.end())
                expected.push_back(f);
    const std::set<ForkRef> profiled(expected.begin(), expected.end());

    RunResult r = runTask(image, c.line, 16 * 4096);
    ASSERT_EQ(r.error, "");
    EXPECT_GT(r.blocksMoved, 0u);

    auto v = Verifier::open(image);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_EQ(v->table(), "");
    expectBytesUnchanged(*v, *m, c.boot ? kPlaylistPath : "");
    auto extentsOf = [&](const ForkRef &f) -> std::vector<Extent> {
        const VerifiedEntry *e = v->find(f.path);
        EXPECT_NE(e, nullptr) << f;
        return !e ? std::vector<Extent>{} : f.fork ? e->rsrcExtents : e->dataExtents;
    };

    // The profile forks lie one after the other in their order, each whole.
    uint32_t first = 0, end = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto ext = extentsOf(expected[i]);
        ASSERT_EQ(ext.size(), 1u) << expected[i];
        if (i == 0)
            first = ext[0].start;
        else
            EXPECT_EQ(ext[0].start, end) << expected[i] << " does not follow " << expected[i - 1];
        end = ext[0].start + ext[0].count;
    }
    // Nothing else moved in before them: what lies below them stayed where
    // it was, and every other fork that moved lies after them.
    for (const auto &e : v->entries()) {
        if (e.folder)
            continue;
        for (uint8_t fork : {uint8_t(0), uint8_t(0xFF)}) {
            if (profiled.count({e.path, fork}))
                continue;
            const auto &ext = fork ? e.rsrcExtents : e.dataExtents;
            if (ext.empty() || ext.front().start >= end)
                continue;
            const ManifestEntry *me = m->find(e.path);
            ASSERT_NE(me, nullptr) << e.path;
            EXPECT_EQ(ext, fork ? me->rsrc.extents : me->data.extents) << e.path << " moved";
            EXPECT_LE(ext.back().start + ext.back().count, first) << e.path;
        }
    }

    // The playlist, which named the old places, is emptied with the boot
    // profile and left alone without it.
    const VerifiedEntry *playlist = v->find(kPlaylistPath);
    ASSERT_NE(playlist, nullptr);
    if (c.boot) {
        EXPECT_EQ(uint64_t(playlist->data.logicalSize), 0u);
        EXPECT_TRUE(playlist->dataExtents.empty());
    } else {
        EXPECT_EQ(playlist->dataExtents.size(), 1u);
    }

    EXPECT_EQ(fragInfo(image).rfind("FRAGINFO,0,", 0), 0u) << fragInfo(image);

    // A second DEFRAG moves nothing.
    RunResult again = runTask(image, "DEFRAG -q", 16 * 4096);
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.blocksMoved, 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles,
                         DefragProfiles,
                         ::testing::Range<size_t>(0, profileCases().size()),
                         [](const auto &info) { return profileCases()[info.param].name; });

TEST(DefragCrash, AnInterruptionAtAnyWriteLosesNoDataAndNeverClaimsToBeClean)
{
    // Every device write from the n-th on fails, as when the machine stops.
    TempDir dir;
    const std::string pristine = dir.file("pristine.img");
    const VolumeSpec spec = fixtures()[0].spec();
    auto m = buildVolume(spec, Target{pristine});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    // How many writes a whole run takes.
    const std::string probe = dir.file("probe.img");
    std::filesystem::copy_file(pristine, probe);
    uint64_t writes = 0;
    RunResult whole = runTask(probe, "DEFRAG -q", 256 << 10, [&](HFSPlusVolume &v) {
        v.setWriteFault([&](uint64_t, size_t n) {
            writes += n != 0;
            return 0;
        });
    });
    ASSERT_EQ(whole.error, "");
    ASSERT_GT(writes, 10u);

    int clean = 0, inUse = 0;
    for (uint64_t stop = 1; stop <= writes; stop += std::max<uint64_t>(1, writes / 11)) {
        SCOPED_TRACE("writes fail from the " + std::to_string(stop) + "th on");
        const std::string image = dir.file("crash.img");
        std::filesystem::remove(image);
        std::filesystem::copy_file(pristine, image);
        uint64_t seen = 0;
        RunResult r = runTask(image, "DEFRAG -q", 256 << 10, [&](HFSPlusVolume &v) {
            v.setWriteFault([&](uint64_t, size_t n) {
                if (n != 0)
                    ++seen;
                return seen >= stop ? EIO : 0;
            });
        });
        EXPECT_NE(r.error, "");
        auto v = Verifier::open(image);
        ASSERT_TRUE(v.ok());
        v->verify();
        auto codes = findingCodes(*v);
        const bool notClean = std::count(codes.begin(), codes.end(), "VH_NOT_CLEAN") != 0;
        if (!notClean) {
            // Claims to be clean: then it is, with every byte in place.
            ++clean;
            EXPECT_EQ(v->table(), "");
            expectBytesUnchanged(*v, *m);
        } else {
            // Marked in use: krdefrag refuses it as inconsistent.
            ++inUse;
            auto again = KRDefragVolume::initWithDevice(image);
            ASSERT_FALSE(again.ok());
            EXPECT_EQ(again.error().description(), "Volume is inconsistent.");
            // What was durably written before the stop is whole: forks the
            // metadata points at read back as they were.
            if (codes.size() == 1)
                expectBytesUnchanged(*v, *m);
        }
    }
    EXPECT_GT(inUse, 0);
}

TEST(DefragTool, DefragThenFragInfoThroughTheTool)
{
    KR_REQUIRE_ROOT();
    // Room for the copy zone the machine's memory gives (up to 64 MiB) and
    // as much again after it.
    TempDir dir;
    const std::string image = dir.file("tool.img");
    VolumeSpec s = base(320 << 20);
    EntrySpec folder;
    folder.path = "/data";
    folder.kind = EntryKind::Folder;
    s.entries.push_back(folder);
    addFragmentedFiles(s, 40, 5);
    auto m = buildVolume(s, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    auto r
        = kr::test::runCommand("printf 'DEFRAG -q\\nFRAGINFO\\n' | " + std::string(KR_LAUNCHER)
                               + " --pipe -- " + KR_KRDEFRAG + " " + kr::test::shellQuote(image));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("DEFRAG,START\nDEFRAG,DONE\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    const size_t at = r.out.find("FRAGINFO,0,");
    EXPECT_NE(at, std::string::npos) << r.out;
    auto v = Verifier::open(image);
    ASSERT_TRUE(v.ok());
    v->verify();
    EXPECT_EQ(v->table(), "");
    expectBytesUnchanged(*v, *m);
}
