// The benchmark on a fake device: what it reads and writes, that the
// drive keeps its data, and how it fails.

#include "tools/common/stopflag.h"
#include "tools/common/testing/toolfixture.h"
#include "tools/krbench/benchmark.h"

#include <cstring>
#include <ctime>
#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kr::toolcommon;
using kr::FakeBlockDevice;
using namespace kr::krbench;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

// The same bytes for every device of a size; made once (the 8 MiB devices
// are made a dozen times).
const std::vector<uint8_t> &randomContents(size_t size)
{
    static std::map<size_t, std::vector<uint8_t>> made;
    std::vector<uint8_t> &v = made[size];
    if (v.size() != size) {
        v.resize(size);
        std::mt19937_64 rng(7);
        for (size_t i = 0; i + 8 <= size; i += 8) {
            uint64_t r = rng();
            std::memcpy(&v[i], &r, 8);
        }
    }
    return v;
}

class BenchTest : public ::testing::Test
{
protected:
    void makeDevice(uint32_t blockSize, uint64_t blocks)
    {
        m_dev = std::make_shared<FakeBlockDevice>(blockSize, blocks);
        m_dev->setLatency(std::chrono::microseconds(20));
        m_before = randomContents(size_t(blockSize) * blocks);
        m_dev->fill(m_before);
        m_fx.useFake(m_dev);
    }
    int bench(std::vector<std::string> args)
    {
        args.push_back(m_fx.imagePath());
        return runKrbench(args, m_fx.env());
    }
    std::vector<std::string> out() const { return m_fx.records().stream(Stream::Out); }
    std::vector<std::string> err() const { return m_fx.records().stream(Stream::Err); }

    ToolFixture m_fx;
    std::shared_ptr<FakeBlockDevice> m_dev;
    std::vector<uint8_t> m_before;
};

} // namespace

TEST_F(BenchTest, EveryTestTypeRunsAndWriteTestsKeepTheData)
{
    // 8 MiB: the 32 MiB test covers the whole device, which leaves one place
    // to start (a division by zero once).
    for (const char *type : {"0", "1", "2", "3"}) {
        for (const char *bs : {"65536", "1048576", "8388608"}) {
            makeDevice(512, 16384);
            m_fx.records() = MemoryRecordSink();
            EXPECT_EQ(bench({"-b", bs, "-t", type}), 0) << type << " " << bs;
            EXPECT_TRUE(err().empty()) << (err().empty() ? "" : err()[0]);
            ASSERT_EQ(out().size(), 2u);
            EXPECT_EQ(out()[0],
                      std::string("DEBUG,") + m_dev->path()
                          + ": max read = 18446744073709551615, max write = "
                            "18446744073709551615");
            EXPECT_THAT(out()[1], MatchesRegex("PROGRESS,[0-9]+"));
            EXPECT_TRUE(m_dev->contents() == m_before) << "test " << type << " changed the data";
        }
    }
}

TEST_F(BenchTest, OperationCountIsThirtyTwoMebibytesOrTheDevice)
{
    struct Case
    {
        uint32_t blockSize;
        uint64_t deviceBlocks;
        uint64_t operations;
    };
    for (const Case &c : {Case{4096, 1 << 20, 8192}, // 512 MiB device
                          Case{1048576, 1 << 20, 32},
                          Case{4096, 16384, 2048}, // 8 MiB device
                          Case{3 * 512, 3, 1}}) {  // exactly one block long
        ToolFixture fx;
        auto dev = std::make_shared<FakeBlockDevice>(512, c.deviceBlocks);
        Benchmark b(dev, fx.env(), {c.blockSize, TestType::RandomRead, false});
        EXPECT_EQ(b.run(), 0);
        EXPECT_EQ(b.operations(), c.operations);
        EXPECT_EQ(b.operationsDone(), c.operations);
    }
}

TEST_F(BenchTest, AFailedPatternWriteStillRestoresTheBlock)
{
    makeDevice(512, 256);
    // The whole device is one 128 KiB block; the pattern write fails half-way
    // for the drive's sake, and nothing of the pattern may stay.
    m_dev->setFault(100, {.goodWrites = 0});
    EXPECT_EQ(bench({"-b", "131072", "-t", "1"}), 5);
    EXPECT_THAT(err(), ElementsAre("ERROR,5,Bad block in the 131072 bytes at 0."));
    EXPECT_TRUE(m_dev->contents() == m_before);
}

TEST_F(BenchTest, ARestoreThatFailsNamesTheBlock)
{
    makeDevice(512, 256);
    m_dev->setFault(100, {.goodWrites = 1}); // the pattern lands, the data cannot go back
    EXPECT_EQ(bench({"-b", "131072", "-t", "3"}), 5);
    EXPECT_THAT(err(),
                ElementsAre("ERROR,5,The 131072 bytes at 0 could not be restored after the write "
                            "test; they may hold the test pattern."));
}

TEST_F(BenchTest, ReadErrorsEndTheTest)
{
    makeDevice(512, 256);
    m_dev->setFault(0, {.failingReads = -1, .readError = ENXIO});
    EXPECT_EQ(bench({"-b", "131072", "-t", "0"}), ENXIO);
    EXPECT_THAT(err(), ElementsAre("ERROR,6,Failed to read 131072 bytes at 0."));
    makeDevice(512, 256);
    m_fx.records() = MemoryRecordSink();
    m_dev->setFault(0, {.failingReads = -1});
    EXPECT_EQ(bench({"-b", "131072", "-t", "2"}), 5);
    EXPECT_THAT(err(), ElementsAre("ERROR,5,Bad block in the 131072 bytes at 0."));
}

TEST_F(BenchTest, AStopEndsWithoutAResult)
{
    makeDevice(512, 16384);
    requestStop();
    int status = bench({"-b", "4096", "-t", "1"});
    clearStopForTests();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out().size(), 1u); // the DEBUG line only
    EXPECT_TRUE(m_dev->contents() == m_before);
}

TEST(BenchTiming, UserTimeIsTakenFromSecondsAndMicroseconds)
{
    struct Case
    {
        uint64_t elapsed;
        timeval before, after;
        bool adjust;
        double expect;
    };
    const Case cases[] = {
        {10'000'000, {1, 999'999}, {2, 1}, false, 10'000'000 - 2'000}, // across a second
        {10'000'000, {5, 0}, {5, 0}, false, 10'000'000},
        {3'000'000'000, {0, 0}, {1, 0}, false, 2'000'000'000}, // a whole second
        {1'000, {0, 0}, {0, 500}, false, 0},                   // never negative
        {10'000'000, {0, 0}, {0, 1'000}, true, 10'000'000 - 1'000'000 - 2'000'000},
        {3'000'000, {0, 0}, {0, 1'000}, true, 2'000'000}, // not above 4x
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(transferNanoseconds(c.elapsed, c.before, c.after, c.adjust), c.expect);
}

TEST(BenchTiming, UserTimeIsCappedByTheCpuTimeOutsideTheTransfer)
{
    struct Case
    {
        uint64_t elapsed;
        timeval after; // before: 0
        bool adjust;
        double bound;
        double expect;
    };
    const Case cases[] = {
        // A tick's worth of "user" time across a 5 ms transfer: only the
        // 2 µs spent outside the call count.
        {5'000'000, {0, 4'000}, false, 2'000, 5'000'000 - 2'000},
        {5'000'000, {0, 4'000}, true, 2'000, 5'000'000 - 6'000},
        // Below the bound the usage figure stands.
        {10'000'000, {0, 1'000}, false, 5'000'000, 10'000'000 - 1'000'000},
        // No bound given: as before.
        {10'000'000, {0, 1'000}, false, -1, 10'000'000 - 1'000'000},
        {5'000'000, {0, 6'000}, false, 0, 5'000'000},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(transferNanoseconds(c.elapsed, {0, 0}, c.after, c.adjust, c.bound),
                         c.expect)
            << c.elapsed << " " << c.after.tv_usec << " " << c.bound;
}

namespace {

// A device whose every transfer keeps the CPU busy for a while, as a
// drive's transfer keeps the kernel busy: the system's usage figures may
// book that time as the process's user time.
class BusyDevice : public FakeBlockDevice
{
public:
    using FakeBlockDevice::FakeBlockDevice;
    std::chrono::microseconds busy{2000};
    kr::Result<size_t> readAt(void *buf, size_t size, uint64_t offset) override
    {
        spin();
        return FakeBlockDevice::readAt(buf, size, offset);
    }
    kr::Result<size_t> writeAt(const void *buf, size_t size, uint64_t offset) override
    {
        spin();
        return FakeBlockDevice::writeAt(buf, size, offset);
    }

private:
    void spin() const
    {
        struct timespec start
        {
        }, now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        volatile uint64_t sink = 0;
        do {
            for (int i = 0; i < 1000; ++i)
                sink = sink + uint64_t(i);
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        } while ((now.tv_sec - start.tv_sec) * 1'000'000'000ll + (now.tv_nsec - start.tv_nsec)
                 < busy.count() * 1000);
    }
};

} // namespace

TEST(BenchTiming, TimeSpentInsideTheTransferIsNeverTakenForUserTime)
{
    // 16 transfers of at least 2 ms each (512 KiB blocks over an 8 MiB
    // device): the summed time is at least 32 ms whatever the usage figures
    // say, with and without -s.
    for (TestType type : {TestType::SustainedRead, TestType::RandomWrite}) {
        for (bool adjust : {false, true}) {
            ToolFixture fx;
            auto dev = std::make_shared<BusyDevice>(512, 16384);
            Benchmark b(dev, fx.env(), {512 * 1024, type, adjust});
            ASSERT_EQ(b.run(), 0);
            ASSERT_EQ(b.operationsDone(), 16u);
            EXPECT_GE(b.totalNanoseconds(), 16 * 2'000'000.0 * 0.99)
                << int(type) << " adjust " << adjust;
        }
    }
}
