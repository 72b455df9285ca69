// The erase run in-process: the bytes of every pass as the device receives
// them, failures and stops as non-zero results, and the fill folder's
// clean-up against links and swapped folders.

#include "tests/support/testbed.h"
#include "tools/common/stopflag.h"
#include "tools/common/testing/toolfixture.h"
#include "tools/krse/shred.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr::krse;
using namespace kr::toolcommon;
using kr::BlockFault;
using kr::FakeBlockDevice;
namespace fs = std::filesystem;

namespace {

// A device that keeps the bytes of every write, and where each flush fell.
class RecordingDevice : public FakeBlockDevice
{
public:
    using FakeBlockDevice::FakeBlockDevice;

    struct Write
    {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };

    kr::Result<size_t> writeAt(const void *buf, size_t size, uint64_t offset) override
    {
        auto r = FakeBlockDevice::writeAt(buf, size, offset);
        if (r) {
            std::lock_guard lock(m_mutex);
            auto *p = static_cast<const uint8_t *>(buf);
            m_writes.push_back({offset, std::vector<uint8_t>(p, p + *r)});
        }
        return r;
    }
    kr::Status flush() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_flushedAfter.push_back(m_writes.size());
        }
        return FakeBlockDevice::flush();
    }

    // The bytes of each pass, a pass being the writes before a flush. Its
    // writes may be in flight together and finish in any order; put in the
    // order of their offsets they must follow each other from offset 0.
    std::vector<std::vector<uint8_t>> passes() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::vector<uint8_t>> out;
        size_t first = 0;
        for (size_t end : m_flushedAfter) {
            std::vector<const Write *> pass;
            for (size_t i = first; i < end; ++i)
                pass.push_back(&m_writes[i]);
            first = end;
            std::sort(
                pass.begin(), pass.end(), [](auto *a, auto *b) { return a->offset < b->offset; });
            out.emplace_back();
            for (const Write *w : pass) {
                EXPECT_EQ(w->offset, out.back().size()) << "a gap or an overlap in a pass";
                out.back().insert(out.back().end(), w->bytes.begin(), w->bytes.end());
            }
        }
        EXPECT_EQ(first, m_writes.size()) << "writes after the last flush";
        return out;
    }
    // The sizes of the writes in the order of their offsets.
    std::vector<size_t> writeSizes() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<const Write *> writes;
        for (const Write &w : m_writes)
            writes.push_back(&w);
        std::stable_sort(
            writes.begin(), writes.end(), [](auto *a, auto *b) { return a->offset < b->offset; });
        std::vector<size_t> sizes;
        for (const Write *w : writes)
            sizes.push_back(w->bytes.size());
        return sizes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Write> m_writes;
    std::vector<size_t> m_flushedAfter; // writes recorded at each flush
};

constexpr uint32_t Block = 512;
constexpr uint64_t DeviceBytes = 3 * 131072 + 5 * 512; // not a whole number of chunks

bool isPattern(const std::vector<uint8_t> &data, const std::vector<uint8_t> &pattern)
{
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i] != pattern[i % pattern.size()])
            return false;
    return true;
}

bool looksRandom(const std::vector<uint8_t> &data)
{
    std::set<uint8_t> values(data.begin(), data.end());
    return values.size() == 256;
}

class ShredRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clearStopForTests();
        m_device = std::make_shared<RecordingDevice>(Block, DeviceBytes / Block, "/dev/null");
        m_fixture.useFake(m_device);
    }
    void TearDown() override { clearStopForTests(); }

    // /dev/null is a character device: the run takes the device path and
    // the fixture hands out the recording device.
    int run(std::vector<std::string> args, const ShredHooks &hooks = {})
    {
        args.push_back("/dev/null");
        return runKrse(args, m_fixture.env(), hooks);
    }

    ToolFixture m_fixture;
    std::shared_ptr<RecordingDevice> m_device;
};

} // namespace

TEST_F(ShredRun, EachMethodWritesItsPassesInOrderWithASyncAfterEach)
{
    struct Case
    {
        std::vector<std::string> args;
        // Per pass: a pattern, or empty for random bytes.
        std::vector<std::vector<uint8_t>> passes;
    } cases[] = {
        {{"-z"}, {{0x00}}},
        {{"-u", "1A2B"}, {{0x1A, 0x2B}}},
        {{"-u", "ABCDEF"}, {{0xAB, 0xCD, 0xEF}}},
        {{"-s"}, {{}}},
        {{"-n", "3"}, {{}, {}, {}}},
        {{"-m"}, {{0xF6}, {0x00}, {0xFF}, {}, {0x00}, {0xFF}, {}}},
        {{}, {{0xF6}, {0x00}, {0xFF}, {}, {0x00}, {0xFF}, {}}}, // -m is the default
        {{"-z", "-n", "2"}, {{}, {}}},                          // the last pass option wins
    };
    for (const Case &c : cases) {
        SetUp();
        const size_t syncsBefore = m_fixture.records().withPrefix("sync,").size();
        std::vector<std::string> args = {"-b", "131072"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(run(args), 0) << ::testing::PrintToString(c.args);
        auto passes = m_device->passes();
        ASSERT_EQ(passes.size(), c.passes.size()) << ::testing::PrintToString(c.args);
        std::set<std::vector<uint8_t>> randomPasses;
        for (size_t i = 0; i < passes.size(); ++i) {
            ASSERT_EQ(passes[i].size(), DeviceBytes) << "pass " << i + 1;
            if (c.passes[i].empty()) {
                EXPECT_TRUE(looksRandom(passes[i])) << "pass " << i + 1;
                randomPasses.insert(passes[i]);
            } else {
                EXPECT_TRUE(isPattern(passes[i], c.passes[i])) << "pass " << i + 1;
            }
        }
        EXPECT_EQ(randomPasses.size(),
                  size_t(std::count_if(
                      c.passes.begin(), c.passes.end(), [](auto &p) { return p.empty(); })))
            << "two random passes wrote the same bytes";
        EXPECT_EQ(m_device->flushes(), c.passes.size());
        auto records = m_fixture.records().withPrefix("sync,");
        EXPECT_EQ(records.size() - syncsBefore, c.passes.size());
    }
}

TEST_F(ShredRun, ChunksFollowTheRequestedSizeWithTheRemainderLast)
{
    ASSERT_EQ(run({"-z", "-b", "131072"}), 0);
    // Chunks go down several to a write: every write holds whole chunks,
    // and the remainder goes with the last chunk.
    uint64_t at = 0;
    for (size_t size : m_device->writeSizes()) {
        EXPECT_EQ(at % 131072, 0u);
        at += size;
        EXPECT_TRUE(size % 131072 == 0 || (at == DeviceBytes && size >= 131072 + 5 * 512)) << size;
    }
    EXPECT_EQ(at, DeviceBytes);
    EXPECT_THAT(m_fixture.records().withPrefix("DEBUG,"),
                ::testing::ElementsAre("DEBUG, block device counts: 773 blocks @ 512 bytes = "
                                       "395776 total bytes"));
    // The first record of the pass is written at once.
    auto progress = m_fixture.records().withPrefix("shred,");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "shred,0,1,1,131072,1,3");
}

TEST_F(ShredRun, ChunksCutToTheDriversSizeStillGoDownInLargeWrites)
{
    // The chunk follows the driver's largest transfer, as the records say;
    // the device still gets large requests, not one for each small chunk.
    m_device->setMaxTransferBytes(65536);
    ASSERT_EQ(run({"-z", "-b", "1048576"}), 0);
    auto progress = m_fixture.records().withPrefix("shred,");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "shred,0,1,1,65536,1,6");
    EXPECT_THAT(m_device->writeSizes(), ::testing::ElementsAre(DeviceBytes));
}

TEST_F(ShredRun, TheGutmannMethodWritesEveryFixedPatternOnce)
{
    ASSERT_EQ(run({"-h", "-b", "131072"}), 0);
    auto passes = m_device->passes();
    ASSERT_EQ(passes.size(), 35u);
    std::vector<std::vector<uint8_t>> seen;
    for (size_t i = 0; i < 35; ++i) {
        const unsigned pass = unsigned(i + 1);
        if (pass <= 4 || pass >= 32) {
            EXPECT_TRUE(looksRandom(passes[i])) << pass;
            continue;
        }
        std::vector<uint8_t> head(passes[i].begin(), passes[i].begin() + 3);
        EXPECT_TRUE(isPattern(passes[i], head)) << pass;
        seen.push_back(head);
    }
    auto table = gutmannPatterns();
    std::sort(seen.begin(), seen.end());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(seen, table);
}

TEST_F(ShredRun, FailuresAndStopsEndWithANonZeroStatus)
{
    // A write that fails.
    BlockFault fault;
    fault.goodWrites = 0;
    m_device->setFault(300, fault);
    int status = run({"-z", "-b", "131072"});
    EXPECT_NE(status, 0);
    EXPECT_THAT(m_fixture.records().withPrefix("WARN,"),
                ::testing::ElementsAre("WARN,5,shred", "WARN,5,Shred failed."));
    // The chunk before the failing one went down and is counted; the
    // failing chunk was tried once more on its own.
    EXPECT_THAT(m_fixture.records().withPrefix("shred,"),
                ::testing::ElementsAre("shred,0,1,1,131072,1,3"));
    EXPECT_EQ(m_device->writesTo(300), 3u);

    // No random bytes to be had.
    SetUp();
    ShredHooks broken;
    broken.random = [](void *, size_t) { return ENOSYS; };
    EXPECT_EQ(run({"-s"}, broken), ENOSYS);
    EXPECT_EQ(m_device->totalWrites(), 0u);

    // A stop during the first pass: the pass ends, the status is 89.
    SetUp();
    ShredHooks stopping;
    stopping.random = [](void *buf, size_t size) {
        std::memset(buf, 0x5A, size);
        requestStop();
        return 0;
    };
    EXPECT_EQ(run({"-s", "-b", "131072"}, stopping), 89);
    EXPECT_EQ(m_device->totalWrites(), 1u);
    EXPECT_THAT(m_fixture.records().withPrefix("WARN,89,"),
                ::testing::ElementsAre("WARN,89,shred", "WARN,89,Shred failed."));
}

TEST_F(ShredRun, AMountedDeviceIsRefusedBeforeAnyWrite)
{
    struct stat st
    {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    // A mount whose source names the device.
    m_fixture.setMountInfo("36 35 0:99 / /mnt rw,relatime shared:1 - ext4 /dev/null rw\n");
    EXPECT_EQ(run({"-z"}), 16);
    EXPECT_EQ(m_device->totalWrites(), 0u);
}

TEST(ShredOperands, WithoutOperandsItEndsWithUsage)
{
    ToolFixture f;
    EXPECT_EQ(runKrse({"-z"}, f.env()), 22);
    EXPECT_THAT(f.records().withPrefix("ERROR,"),
                ::testing::ElementsAre("ERROR,22,No input files specified."));
}

namespace {

// A folder standing for a mounted volume in the fixture's mount table.
class FillFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_volume = fs::path(m_dir.path()) / "volume";
        fs::create_directories(m_volume);
        m_fixture.setMountInfo("36 35 0:99 / " + m_volume.string()
                               + " rw,relatime shared:1 - ext4 /dev/fake rw\n");
        m_victim = fs::path(m_dir.path()) / "victim";
        fs::create_directories(m_victim);
        std::ofstream(m_victim / "precious") << "keep me";
    }
    fs::path hidden() const { return m_volume / FillFolderName; }
    bool victimIntact() const
    {
        std::ifstream in(m_victim / "precious");
        std::string s;
        std::getline(in, s);
        return s == "keep me";
    }

    kr::test::TempDir m_dir;
    ToolFixture m_fixture;
    fs::path m_volume;
    fs::path m_victim;
};

} // namespace

TEST_F(FillFolder, CleanUpRemovesALeftoverFolderOfItsOwn)
{
    fs::create_directories(hidden());
    std::ofstream(hidden() / "0") << "fill";
    std::ofstream(hidden() / "1") << "fill";
    m_fixture.env().effectiveUid = ::geteuid();
    EXPECT_EQ(runKrse({"-C"}, m_fixture.env()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(hidden())));
}

TEST_F(FillFolder, CleanUpNeverFollowsALinkInThePlaceOfTheFolder)
{
    fs::create_directory_symlink(m_victim, hidden());
    m_fixture.env().effectiveUid = ::geteuid();
    EXPECT_EQ(runKrse({"-C"}, m_fixture.env()), 0);
    EXPECT_TRUE(victimIntact());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(hidden())));
}

TEST_F(FillFolder, CleanUpRemovesLinksInsideTheFolderNotWhatTheyPointAt)
{
    fs::create_directories(hidden());
    fs::create_symlink(m_victim / "precious", hidden() / "0");
    fs::create_directory_symlink(m_victim, hidden() / "1");
    m_fixture.env().effectiveUid = ::geteuid();
    EXPECT_EQ(runKrse({"-C"}, m_fixture.env()), 0);
    EXPECT_TRUE(victimIntact());
    EXPECT_FALSE(fs::exists(fs::symlink_status(hidden())));
}

TEST_F(FillFolder, AnotherUsersFolderIsLeftAlone)
{
    KR_REQUIRE_ROOT();
    fs::create_directories(hidden());
    std::ofstream(hidden() / "0") << "not ours";
    ASSERT_EQ(::chown(hidden().c_str(), 65534, 65534), 0);
    m_fixture.env().effectiveUid = 0;
    EXPECT_EQ(runKrse({"-C"}, m_fixture.env()), 0);
    EXPECT_TRUE(fs::exists(hidden() / "0"));
}

TEST_F(FillFolder, AFolderSwappedForALinkAfterTheCheckIsNotFollowed)
{
    KR_REQUIRE_ROOT();
    fs::create_directories(hidden());
    std::ofstream(hidden() / "0") << "fill";
    m_fixture.env().effectiveUid = 0;
    ShredHooks hooks;
    const fs::path moved = fs::path(m_dir.path()) / "moved";
    hooks.afterFolderCheck = [&] {
        fs::rename(hidden(), moved);
        fs::create_directory_symlink(m_victim, hidden());
    };
    EXPECT_EQ(runKrse({"-C"}, m_fixture.env(), hooks), 0);
    EXPECT_TRUE(victimIntact());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(hidden())));

    // The same swap before a free-space erase: refused, nothing written.
    fs::remove(hidden());
    fs::rename(moved, hidden());
    ToolFixture second;
    second.setMountInfo("36 35 0:99 / " + m_volume.string()
                        + " rw,relatime shared:1 - ext4 /dev/fake rw\n");
    second.env().effectiveUid = 0;
    hooks.afterFolderCheck = [&] {
        fs::rename(hidden(), moved.string() + "2");
        fs::create_directory_symlink(m_victim, hidden());
    };
    EXPECT_NE(runKrse({"-f", "-z", m_volume.string()}, second.env(), hooks), 0);
    EXPECT_TRUE(victimIntact());
    EXPECT_EQ(std::distance(fs::directory_iterator(m_victim), fs::directory_iterator()), 1);
    EXPECT_THAT(second.records().withPrefix("WARN,"),
                ::testing::Contains(::testing::StartsWith("WARN,1,createtmpd")));
}

TEST_F(FillFolder, AFolderSwappedForAnotherUsersFolderIsNotEmptied)
{
    KR_REQUIRE_ROOT();
    fs::create_directories(hidden());
    m_fixture.env().effectiveUid = 0;
    ShredHooks hooks;
    hooks.afterFolderCheck = [&] {
        fs::remove(hidden());
        fs::create_directories(hidden());
        std::ofstream(hidden() / "theirs") << "x";
        ASSERT_EQ(::chown(hidden().c_str(), 65534, 65534), 0);
    };
    EXPECT_EQ(runKrse({"-C"}, m_fixture.env(), hooks), 0);
    EXPECT_TRUE(fs::exists(hidden() / "theirs"));
}
