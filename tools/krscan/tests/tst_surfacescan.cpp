// The scan's behaviour on a fake device with chosen faults: which records
// come out, what is counted, and what is written to the medium.

#include "tools/common/stopflag.h"
#include "tools/common/testing/toolfixture.h"
#include "tools/krscan/surfacescan.h"

#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kr::toolcommon;
using kr::BlockFault;
using kr::FakeBlockDevice;
using kr::OpenMode;
using namespace kr::krscan;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

constexpr uint32_t BS = 512;

// The time-outs are far below the 400 ms delay of the slowerThanTimeOut case, so both the chunk
// read and the re-reads expire there. Raised past that delay, they would let the block read
// normally.
ScanTimings fastTimings()
{
    ScanTimings t;
    t.readTimeout = 150ms;
    t.rereadTimeout = 100ms;
    t.rereadPause = 1ms;
    t.retryPause = 1ms;
    return t;
}

std::vector<uint8_t> randomContents(size_t size)
{
    std::vector<uint8_t> v(size);
    std::mt19937 rng(42);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// The count of stuck reads belongs to the process, not to one scan, so leftovers would be counted
// in the next test. Waits about 3 s at most (300 times 10 ms), then returns even if some remain.
void waitForStuckReads()
{
    for (int i = 0; i < 300 && TimedReader::stuckReads() > 0; ++i)
        std::this_thread::sleep_for(10ms);
}

// Builds the "block,byte offset" tail of a record: at(70) is "70,35840".
std::string at(uint64_t block)
{
    return std::to_string(block) + "," + std::to_string(block * BS);
}

// Runs whole scans over a fake device with known contents, kept in m_before for comparison
// afterwards. Some tests call TearDown and SetUp themselves to go on with a new device.
class ScanTest : public ::testing::Test
{
protected:
    // A 256-block device (128 KiB) read in 16 KiB chunks of 32 blocks.
    void SetUp() override
    {
        m_dev = std::make_shared<FakeBlockDevice>(BS, 256);
        m_dev->setMaxTransferBytes(16 * 1024);
        m_before = randomContents(BS * 256);
        m_dev->fill(m_before);
        m_fx.useFake(m_dev);
    }
    // Releasing comes first: reads that are still held back could otherwise outlast the wait.
    void TearDown() override
    {
        m_dev->releaseDelays();
        waitForStuckReads();
    }

    int scan(std::vector<std::string> args)
    {
        args.push_back(m_fx.imagePath());
        return runKrscan(args, m_fx.env(), fastTimings());
    }
    std::vector<std::string> out() const { return m_fx.records().stream(Stream::Out); }
    std::vector<std::string> err() const { return m_fx.records().stream(Stream::Err); }
    std::vector<std::string> tagged(const std::string &p) const
    {
        return m_fx.records().withPrefix(p);
    }

    ToolFixture m_fx;
    std::shared_ptr<FakeBlockDevice> m_dev;
    std::vector<uint8_t> m_before;
};

} // namespace

TEST_F(ScanTest, ACleanDeviceIsReadInChunksToTheEnd)
{
    EXPECT_EQ(scan({}), 0);
    auto o = out();
    ASSERT_EQ(o.size(), 1u + 8u + 1u);
    EXPECT_EQ(o.front(), "PROGRESS,INFO,512,256");
    EXPECT_EQ(o[1], "PROGRESS,32,32,0");
    // The fields are blocks done, blocks in this read and byte offset. The last chunk begins at
    // block 224, and 224 * 512 is 114688.
    EXPECT_EQ(o[8], "PROGRESS,256,32,114688");
    EXPECT_EQ(o.back(), "PROGRESS,FIN,256,0,0");
    EXPECT_TRUE(err().empty());
    EXPECT_EQ(m_dev->totalWrites(), 0u);
    EXPECT_EQ(m_fx.openedWith(), OpenMode::ReadOnly);
}

TEST_F(ScanTest, AnUnreadableBlockIsReadAroundBlockByBlock)
{
    m_dev->setFault(40, {.failingReads = -1});
    EXPECT_EQ(scan({}), 0);
    std::vector<std::string> expect = {"PROGRESS,INFO,512,256", "PROGRESS,32,32,0"};
    // The failed chunk (blocks 32..63) one block at a time, then full chunks.
    for (uint64_t b = 32; b < 64; ++b) {
        // The bad block gets its BAD record instead of a progress record, yet it counts as done:
        // block 41 is reported with 42.
        if (b == 40)
            expect.push_back("PROGRESS,BAD," + at(40));
        else
            expect.push_back("PROGRESS," + std::to_string(b + 1) + ",1," + std::to_string(b * BS));
    }
    for (uint64_t b = 64; b < 256; b += 32)
        expect.push_back("PROGRESS," + std::to_string(b + 32) + ",32," + std::to_string(b * BS));
    expect.push_back("PROGRESS,FIN,256,1,0");
    EXPECT_THAT(out(), ElementsAreArray(expect));
    EXPECT_EQ(m_dev->totalWrites(), 0u);
}

struct FaultCase
{
    const char *name;
    BlockFault fault;
    std::vector<std::string> options;
    std::vector<std::string> expectMarks; // BAD/WARN/SPARED/TIMEOUT records, in order
    std::string fin;
    std::vector<std::string> expectErrors;
    int status = 0;
    // False only skips the comparison; it does not demand that the data changed.
    bool dataKept = true; // every byte as before
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class FaultTable : public ScanTest, public ::testing::WithParamInterface<FaultCase>
{};

TEST_P(FaultTable, RecordsCountsAndData)
{
    const FaultCase &c = GetParam();
    // Block 70 is in the third chunk, blocks 64 to 95, which starts at byte 32768; the block
    // itself is at 35840.
    m_dev->setFault(70, c.fault);
    EXPECT_EQ(scan(c.options), c.status);
    std::vector<std::string> marks;
    for (const std::string &l : out()) {
        if (l.starts_with("PROGRESS,BAD") || l.starts_with("PROGRESS,WARN")
            || l.starts_with("PROGRESS,SPARED") || l.starts_with("DEBUG,"))
            marks.push_back(l);
    }
    EXPECT_THAT(marks, ElementsAreArray(c.expectMarks));
    EXPECT_EQ(out().back(), c.fin);
    EXPECT_THAT(err(), ElementsAreArray(c.expectErrors));
    if (c.dataKept) {
        EXPECT_TRUE(m_dev->contents() == m_before) << "the scan changed the medium";
    }
}

// A failing block is tried with its chunk and then twice alone, so two failures give WARN, and the
// slow case logs one time-out of 16384 bytes and two of 512. In the verify cases the last number
// tells the failures apart: 5 (EIO) for a write that fails, 22 (EINVAL) for one that is silently
// dropped. restoreFails is the only case with a nonzero status; its final count, 96, is the end of
// the third chunk. A failed spare also ends the scan, at 71, but with status 0.
INSTANTIATE_TEST_SUITE_P(
    Faults,
    FaultTable,
    ::testing::Values(
        FaultCase{"unreadable",
                  {.failingReads = -1},
                  {},
                  {"PROGRESS,BAD," + at(70)},
                  "PROGRESS,FIN,256,1,0",
                  {}},
        // Fails for the chunk read and the first one-block read, then reads.
        FaultCase{"secondTry",
                  {.failingReads = 2},
                  {},
                  {"PROGRESS,WARN," + at(70)},
                  "PROGRESS,FIN,256,0,0",
                  {}},
        FaultCase{"secondTrySpared",
                  {.failingReads = 2},
                  {"-s"},
                  {"PROGRESS,SPARED," + at(70)},
                  "PROGRESS,FIN,256,0,1",
                  {}},
        FaultCase{"healedByRewrite",
                  {.failingReads = -1, .healedByWrite = true},
                  {"-s"},
                  {"PROGRESS,SPARED," + at(70)},
                  "PROGRESS,FIN,256,0,1",
                  {},
                  0,
                  false},
        FaultCase{"slowerThanTimeOut",
                  {.readDelay = 400ms},
                  {},
                  {"DEBUG,READ TIMEOUT:16384,32768",
                   "DEBUG,READ TIMEOUT:512,35840",
                   "DEBUG,READ TIMEOUT:512,35840",
                   "PROGRESS,BAD," + at(70)},
                  "PROGRESS,FIN,256,1,0",
                  {}},
        FaultCase{"writeFailingSpare",
                  {.failingReads = -1, .goodWrites = 0},
                  {"-s"},
                  {"PROGRESS,BAD," + at(70)},
                  "PROGRESS,FIN,71,1,0", // the scan ends at the block it could not spare
                  {"ERROR,5,Attempt to spare block 70 (512 bytes) failed."}},
        FaultCase{"writeFailingVerify",
                  {.goodWrites = 0},
                  {"-e"},
                  {"PROGRESS,WARN," + at(70) + ",5"},
                  "PROGRESS,FIN,256,0,0",
                  {}},
        FaultCase{"writesDropped",
                  {.dropsWrites = true},
                  {"-e"},
                  {"PROGRESS,WARN," + at(70) + ",22"},
                  "PROGRESS,FIN,256,0,0",
                  {}},
        FaultCase{
            "restoreFails",
            {.goodWrites = 1}, // the pattern lands, the data cannot go back
            {"-e"},
            {},
            "PROGRESS,FIN,96,0,0",
            {"ERROR,5,The data of block 70 at 35840 could not be restored after the write test."},
            5,
            false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScanTest, SparingRewritesUnreadableBlocksWithZerosAndLeavesTheRest)
{
    m_dev->setFault(70, {.failingReads = -1, .healedByWrite = true});
    EXPECT_EQ(scan({"-s"}), 0);
    auto after = m_dev->contents();
    auto expect = m_before;
    std::fill(expect.begin() + 70 * BS, expect.begin() + 71 * BS, 0);
    EXPECT_TRUE(after == expect);
    EXPECT_EQ(m_dev->totalWrites(), 1u);
    EXPECT_EQ(m_fx.openedWith(), OpenMode::ReadWrite);
}

TEST_F(ScanTest, WriteVerificationTestsEveryBlockAndPutsTheDataBack)
{
    // Two failures use up the chunk read and the first single read, so the block reads on the
    // third attempt.
    m_dev->setFault(3, {.failingReads = 2}); // a marginal block on the way
    EXPECT_EQ(scan({"-e"}), 0);
    EXPECT_TRUE(m_dev->contents() == m_before);
    for (uint64_t b : {0u, 4u, 100u, 255u})
        EXPECT_EQ(m_dev->writesTo(b), 2u) << "pattern and restore for block " << b;
    // A block that read only on the second try is reported, not written.
    EXPECT_EQ(m_dev->writesTo(3), 0u);
    EXPECT_THAT(tagged("PROGRESS,WARN"), ElementsAre("PROGRESS,WARN," + at(3)));
    EXPECT_EQ(out().back(), "PROGRESS,FIN,256,0,0");
    EXPECT_GE(m_dev->flushes(), 256u);
}

TEST_F(ScanTest, WithoutAWritableMediumSparingAndVerificationAreDropped)
{
    // Asking for -s and -e here is no error: the device is opened read-only, the status stays 0
    // and the block is reported BAD, although a write would have healed it.
    m_fx.setWritableMedium(false);
    m_dev->setFault(70, {.failingReads = -1, .healedByWrite = true});
    EXPECT_EQ(scan({"-s", "-e"}), 0);
    EXPECT_EQ(m_fx.openedWith(), OpenMode::ReadOnly);
    EXPECT_EQ(m_dev->totalWrites(), 0u);
    EXPECT_THAT(tagged("PROGRESS,BAD"), ElementsAre("PROGRESS,BAD," + at(70)));
}

TEST_F(ScanTest, QuickScanCancelsEarlierWriteOptionsOnly)
{
    m_dev->setFault(70, {.failingReads = -1, .healedByWrite = true});
    // The options are taken in order: -z clears an -s before it, but an -s after it counts again.
    EXPECT_EQ(scan({"-s", "-z"}), 0);
    EXPECT_EQ(m_dev->totalWrites(), 0u);
    // The second scan needs a new device, since its check is on the total number of writes.
    ScanTest::TearDown();
    SetUp();
    m_dev->setFault(70, {.failingReads = -1, .healedByWrite = true});
    EXPECT_EQ(scan({"-z", "-s"}), 0);
    EXPECT_EQ(m_dev->totalWrites(), 1u);
}

TEST_F(ScanTest, TheBadBlockLimitStopsTheScanWithTheFinalRecord)
{
    struct Case
    {
        std::string limit;
        std::string fin;
    };
    // The scan ends with the block that reaches the limit, itself counted: limit 1 stops at block
    // 10 after 11 blocks, limit 2 at block 20 after 21. With 0, -5 and 5000 the three bad blocks
    // do not stop it.
    for (const Case &c : {Case{"1", "PROGRESS,FIN,11,1,0"},
                          Case{"2", "PROGRESS,FIN,21,2,0"},
                          Case{"0", "PROGRESS,FIN,256,3,0"},
                          Case{"-5", "PROGRESS,FIN,256,3,0"},
                          Case{"5000", "PROGRESS,FIN,256,3,0"}}) {
        ScanTest::TearDown();
        SetUp();
        for (uint64_t b : {10u, 20u, 30u})
            m_dev->setFault(b, {.failingReads = -1});
        EXPECT_EQ(scan({"-t", c.limit}), 0);
        // m_fx is the same object in each round, so only the last record is compared.
        EXPECT_EQ(out().back(), c.fin) << "-t " << c.limit;
    }
}

TEST_F(ScanTest, ReadFailuresOtherThanIoEndTheScanAfterThreeRetries)
{
    // ENXIO is 6, both the number in the error record and the exit status. The scan ends on such
    // an error, without a final record, instead of marking the block and going on.
    m_dev->setFault(100, {.failingReads = -1, .readError = ENXIO});
    EXPECT_EQ(scan({}), ENXIO);
    // Chunks are halved while retrying, down to two blocks: the two before
    // the failing block still read.
    EXPECT_THAT(err(), ElementsAre("ERROR,6,Failed to read 2048 bytes at 51200."));
    EXPECT_EQ(tagged("PROGRESS,FIN").size(), 0u);
}

TEST_F(ScanTest, AHungDeviceEndsTheScanInsteadOfHangingIt)
{
    // No read can end by itself within the test; the releaseDelays call in TearDown lets the held
    // ones go.
    for (uint64_t b = 0; b < 256; ++b)
        m_dev->setFault(b, {.readDelay = std::chrono::hours(1)});
    auto start = std::chrono::steady_clock::now();
    int status = scan({});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Once too many reads hang in the kernel the re-read of a block fails at
    // once, which ends the scan with an error record.
    EXPECT_EQ(status, 0);
    ASSERT_EQ(err().size(), 1u);
    EXPECT_THAT(err().back(), ::testing::StartsWith("ERROR,110,"));
    EXPECT_THAT(out().back(), ::testing::StartsWith("PROGRESS,FIN,"));
}

TEST_F(ScanTest, AStopEndsTheScanWithTheFinalRecord)
{
    // Set before the scan begins, the flag ends it before the first chunk. It belongs to the
    // process and has to be cleared, or later scans would end at once too.
    requestStop();
    int status = scan({});
    clearStopForTests();
    EXPECT_EQ(status, 0);
    EXPECT_THAT(out(), ElementsAre("PROGRESS,INFO,512,256", "PROGRESS,FIN,0,0,0"));
}

TEST(ScanRange, QuickRandomAndStartBlockChooseTheRange)
{
    constexpr uint64_t GiB = 1024ull * 1024 * 1024;
    struct Case
    {
        uint64_t bytes;
        std::vector<std::string> options;
        uint64_t first;   // UINT64_MAX: random
        uint64_t planned; // 0: one of the random windows
    };
    // With 4096-byte blocks 1 GiB is 262144 blocks. -z plans a window from block 0: 2 GiB on the
    // 300 GiB device, 512 MiB on the 10 GiB one, and all of the 100 MiB one. A start block that is
    // negative or equal to the block count falls back to 0.
    const Case cases[] = {
        {300 * GiB, {"-z"}, 0, 2 * GiB / 4096},
        {10 * GiB, {"-z"}, 0, 512 * 1024 * 1024 / 4096},
        {100 * 1024 * 1024, {"-z"}, 0, 100 * 1024 * 1024 / 4096},
        {100 * 1024 * 1024, {"-r"}, 0, 100 * 1024 * 1024 / 4096}, // smaller than any window
        {300 * GiB, {"-r"}, UINT64_MAX, 0},
        {300 * GiB, {"-r", "-z"}, 0, 2 * GiB / 4096}, // -z decides
        {GiB, {"-b", "1000"}, 1000, GiB / 4096 - 1000},
        {GiB, {"-b", "262144"}, 0, GiB / 4096}, // not below the count
        {GiB, {"-b", "-3"}, 0, GiB / 4096},
    };
    for (const Case &c : cases) {
        ToolFixture fx;
        auto dev = std::make_shared<FakeBlockDevice>(4096, c.bytes / 4096);
        ScanOptions o;
        // Sets the option fields directly, so the command-line parser and its order rules play no
        // part: with -r and -z both fields are set, and the scan itself lets -z win.
        for (size_t i = 0; i < c.options.size(); ++i) {
            if (c.options[i] == "-z")
                o.quick = true;
            if (c.options[i] == "-r")
                o.randomWindow = true;
            if (c.options[i] == "-b")
                o.startBlock = std::stoll(c.options[++i]);
        }
        SurfaceScan scan(dev, fx.env(), o, fastTimings());
        requestStop(); // choose the range, read nothing
        EXPECT_EQ(scan.run(), 0);
        clearStopForTests();
        if (c.first != UINT64_MAX) {
            EXPECT_EQ(scan.firstBlock(), c.first);
        }
        if (c.planned) {
            EXPECT_EQ(scan.plannedBlocks(), c.planned);
        } else {
            // The window size in MiB. The choice is random, so the test accepts four sizes and
            // otherwise checks only that the window ends within the device.
            uint64_t w = scan.plannedBlocks() * 4096 / (1024 * 1024);
            EXPECT_TRUE(w == 128 || w == 256 || w == 512 || w == 1024) << w;
            EXPECT_LE(scan.firstBlock() + scan.plannedBlocks(), c.bytes / 4096);
        }
    }
}

TEST(ScanChunks, FollowTheDriverMaximumCappedAtOneMebibyte)
{
    struct Case
    {
        uint32_t blockSize;
        uint64_t maxTransfer;
        uint32_t chunk;
    };
    // With no driver maximum (0) the chunk is 128 KiB, but 262144-byte blocks are larger than that
    // and give two blocks, 524288 bytes. A maximum of 1280 KiB is cut to 1 MiB; 64 KiB is used as
    // it is.
    for (const Case &c : {Case{512, 0, 131072},
                          Case{4096, 1280 * 1024, 1024 * 1024},
                          Case{4096, 64 * 1024, 64 * 1024},
                          Case{262144, 0, 524288}}) {
        ToolFixture fx;
        auto dev = std::make_shared<FakeBlockDevice>(c.blockSize, 64);
        dev->setMaxTransferBytes(c.maxTransfer);
        SurfaceScan scan(dev, fx.env(), {}, fastTimings());
        // The stop keeps run() from reading, but the chunk size is settled before it takes effect.
        requestStop();
        EXPECT_EQ(scan.run(), 0);
        clearStopForTests();
        EXPECT_EQ(scan.chunkBytes(), c.chunk);
    }
}
