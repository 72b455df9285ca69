// DEFRAG and COMPACT as commands: their options, the copy buffer's size, and
// the transfers of a copy list on a volume the image builder wrote.

#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/Tasks/hfsplusdefragtask.h"
#include "krdefrag/Tasks/hfsplusdefragwindow.h"
#include "platform/hfsbuild/volumebuilder.h"
#include "tests/support/testbed.h"

#include <fstream>

#include <gtest/gtest.h>

using namespace kr::hfsbuild;
using kr::test::TempDir;

TEST(DefragOptions, Table)
{
    struct Case
    {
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
        HFSPlusDefragOptions o;
        auto error = HFSPlusParseDefragOptions(c.words, c.compact, o);
        EXPECT_EQ(error ? error->description() : "", c.error);
        EXPECT_EQ(o.verbose, c.verbose);
        EXPECT_EQ(o.useAppProfile, c.app);
        EXPECT_EQ(o.useBootProfile, c.boot);
    }
}

TEST(DefragOptions, CopyBufferFollowsTheMachinesMemory)
{
    constexpr uint64_t MiB = 1 << 20;
    EXPECT_EQ(HFSPlusDefragCopyBufferSize(512 * MiB), 32 * MiB);
    EXPECT_EQ(HFSPlusDefragCopyBufferSize(0), 16 * MiB);
    EXPECT_EQ(HFSPlusDefragCopyBufferSize(1023 * MiB), 1023 * MiB / 16);
    EXPECT_EQ(HFSPlusDefragCopyBufferSize(1024 * MiB), 64 * MiB);
    EXPECT_EQ(HFSPlusDefragCopyBufferSize(64 * 1024 * MiB), 64 * MiB);
    EXPECT_GT(HFSPlusPhysicalMemory(), 0u);
}

namespace {

std::string imageBytes(const std::string &path, uint64_t offset, size_t n)
{
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(offset));
    std::string out(n, '\0');
    f.read(out.data(), std::streamsize(n));
    return out;
}

} // namespace

TEST(CopyList, ContiguousRangesMoveInOneTransferEach)
{
    TempDir dir;
    VolumeSpec s;
    s.sizeBytes = 32 << 20;
    s.blockSize = 4096;
    EntrySpec f;
    f.path = "/source";
    f.data.content = Content::seeded(5, 6 * 4096);
    f.data.extents = {{1000, 2}, {1002, 2}, {1005, 2}};
    s.entries.push_back(f);
    const std::string image = dir.file("copy.img");
    auto m = buildVolume(s, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    auto v = KRDefragVolume::initWithDevice(image);
    ASSERT_TRUE(v.ok()) << v.error().description();
    HFSPlusVolume &vol = *v.value();

    auto entry = [](uint32_t start, uint32_t offset, uint32_t count, uint32_t to) {
        HFSPlusCopyEntry c;
        c.entry = {start, 2, 20, HFSPlusExtentInfo(kHFSPlusExtentAllocated, 0)};
        c.offset = offset;
        c.count = count;
        c.nustart = to;
        return c;
    };
    struct Case
    {
        const char *name;
        HFSPlusCopyList list;
        uint64_t reads, writes;
    };
    const std::vector<Case> cases = {
        // Sources and destinations both continue each other.
        {"both merge", {entry(1000, 0, 2, 3000), entry(1002, 0, 2, 3002)}, 1, 1},
        // Pieces of one extent at an offset; the destinations split.
        {"sources merge", {entry(1000, 1, 1, 3100), entry(1000, 2, 2, 3200)}, 1, 2},
        // A gap between the sources; the destinations continue.
        {"destinations merge", {entry(1002, 0, 2, 3300), entry(1005, 0, 2, 3302)}, 2, 1},
    };
    std::vector<uint8_t> buffer(16 * 4096);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> want;
        for (auto &e : c.list)
            want.push_back(imageBytes(image, uint64_t(e.source()) * 4096, e.count * 4096));
        HFSPlusTransferCounts counts;
        int yields = 0;
        KRStatus st = HFSPlusTransferCopyList(
            vol, c.list, buffer.data(), buffer.size(), [&] { ++yields; }, &counts);
        ASSERT_TRUE(st.ok()) << st.error().description();
        EXPECT_EQ(counts.reads, c.reads);
        EXPECT_EQ(counts.writes, c.writes);
        EXPECT_EQ(uint64_t(yields), c.reads + c.writes);
        for (size_t i = 0; i < c.list.size(); ++i)
            EXPECT_EQ(imageBytes(image, uint64_t(c.list[i].nustart) * 4096, c.list[i].count * 4096),
                      want[i]);
    }
    // Overlapping sources and destinations: everything is read first.
    const std::string before = imageBytes(image, 1000 * 4096, 4 * 4096);
    HFSPlusCopyList shift = {entry(1000, 0, 2, 999), entry(1002, 0, 2, 1001)};
    ASSERT_TRUE(HFSPlusTransferCopyList(vol, shift, buffer.data(), buffer.size(), nullptr).ok());
    EXPECT_EQ(imageBytes(image, 999 * 4096, 4 * 4096), before);
    // A list larger than the buffer is refused before anything is read.
    HFSPlusCopyList big = {entry(1000, 0, 17, 3000)};
    EXPECT_FALSE(HFSPlusTransferCopyList(vol, big, buffer.data(), buffer.size(), nullptr).ok());
}
