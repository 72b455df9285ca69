#include "tools/common/stopflag.h"
#include "tools/common/testing/blockdevice_fake.h"
#include "tools/common/timedreader.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace kr::toolcommon;
using namespace std::chrono;

namespace {
void waitForStuckReads()
{
    for (int i = 0; i < 200 && TimedReader::stuckReads() > 0; ++i)
        std::this_thread::sleep_for(10ms);
}
} // namespace

TEST(TimedReader, ReadsAndReportsErrors)
{
    auto dev = std::make_shared<FakeBlockDevice>(512, 64);
    std::vector<uint8_t> bytes(512 * 64);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    dev->fill(bytes);
    dev->setFault(9, {.failingReads = -1});
    TimedReader reader(dev, 4096);
    auto ok = reader.read(4096, 0, 1s);
    ASSERT_EQ(ok.error, 0);
    EXPECT_EQ(ok.bytes, 4096u);
    EXPECT_EQ(std::vector<uint8_t>(reader.data(), reader.data() + 4096),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4096));
    auto bad = reader.read(4096, 4096, 1s);
    EXPECT_EQ(bad.error, EIO);
    EXPECT_FALSE(bad.timedOut);
    EXPECT_EQ(reader.read(8192, 0, 1s).error, EINVAL); // beyond the buffer
}

TEST(TimedReader, ASlowReadTimesOutAndTheNextReadStillWorks)
{
    auto dev = std::make_shared<FakeBlockDevice>(512, 64);
    dev->setFault(0, {.readDelay = 400ms});
    TimedReader reader(dev, 4096);
    auto start = steady_clock::now();
    auto r = reader.read(512, 0, 50ms);
    EXPECT_LT(steady_clock::now() - start, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.error, EIO);
    auto next = reader.read(512, 512, 1s);
    EXPECT_EQ(next.error, 0);
    waitForStuckReads();
    EXPECT_EQ(TimedReader::stuckReads(), 0);
}

TEST(TimedReader, AHungDeviceCannotHoldTheCallerForever)
{
    auto dev = std::make_shared<FakeBlockDevice>(512, 64);
    dev->setFault(0, {.readDelay = hours(1)});
    {
        TimedReader reader(dev, 512);
        auto start = steady_clock::now();
        for (int i = 0; i < TimedReader::MaxStuckReads; ++i)
            EXPECT_TRUE(reader.read(512, 0, 20ms).timedOut);
        // Now the device counts as hung: no more threads, an answer at once.
        auto r = reader.read(512, 512, 1s);
        EXPECT_EQ(r.error, ETIMEDOUT);
        EXPECT_LT(steady_clock::now() - start, 2s);
    }
    dev->releaseDelays();
    waitForStuckReads();
    EXPECT_EQ(TimedReader::stuckReads(), 0);
}

TEST(TimedReader, TheStopFlagEndsTheWait)
{
    auto dev = std::make_shared<FakeBlockDevice>(512, 64);
    dev->setFault(0, {.readDelay = 500ms});
    TimedReader reader(dev, 512);
    std::thread stopper([] {
        std::this_thread::sleep_for(50ms);
        requestStop();
    });
    auto start = steady_clock::now();
    auto r = reader.read(512, 0, 10s);
    stopper.join();
    clearStopForTests();
    EXPECT_EQ(r.error, EINTR);
    EXPECT_LT(steady_clock::now() - start, 400ms);
    dev->releaseDelays();
    waitForStuckReads();
}
