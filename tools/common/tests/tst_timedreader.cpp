#include "platform/blockdevice_fake.h"
#include "tools/common/stopflag.h"
#include "tools/common/timedreader.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace kr::toolcommon;
using kr::FakeBlockDevice;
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

namespace {
// Waits until the device has seen `reads` read calls (the worker's pace).
bool waitForReads(const FakeBlockDevice &dev, uint64_t reads)
{
    for (int i = 0; i < 500 && dev.totalReads() < reads; ++i)
        std::this_thread::sleep_for(2ms);
    return dev.totalReads() == reads;
}

std::vector<uint8_t> bytesOf(const std::vector<uint8_t> &all, size_t offset, size_t size)
{
    return {all.begin() + long(offset), all.begin() + long(offset + size)};
}
} // namespace

TEST(TimedReader, ReadAheadServesTheNextPieceAndIsDroppedAfterAFailure)
{
    auto dev = std::make_shared<FakeBlockDevice>(512, 64);
    std::vector<uint8_t> before(512 * 64), after(512 * 64, 0xee);
    for (size_t i = 0; i < before.size(); ++i)
        before[i] = uint8_t(i * 13);
    dev->fill(before);
    TimedReader reader(dev, 4096);

    // The next piece is read while the caller holds the first.
    auto first = reader.read(4096, 0, 1s, 4096);
    ASSERT_EQ(first.error, 0);
    EXPECT_EQ(std::vector<uint8_t>(reader.data(), reader.data() + 4096), bytesOf(before, 0, 4096));
    ASSERT_TRUE(waitForReads(*dev, 2));
    dev->fill(after); // too late for the piece read ahead
    auto second = reader.read(4096, 4096, 1s);
    ASSERT_EQ(second.error, 0);
    EXPECT_EQ(dev->totalReads(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(reader.data(), reader.data() + 4096),
              bytesOf(before, 4096, 4096));

    // A call for other bytes gets those bytes, not the read-ahead.
    ASSERT_EQ(reader.read(4096, 8192, 1s, 4096).error, 0);
    auto other = reader.read(512, 512 * 40, 1s);
    ASSERT_EQ(other.error, 0);
    EXPECT_EQ(std::vector<uint8_t>(reader.data(), reader.data() + 512),
              bytesOf(after, 512 * 40, 512));

    // The read-ahead runs alongside the read: after a failed read the piece
    // is served from it.
    dev->setFault(48, {.failingReads = -1});
    const uint64_t reads = dev->totalReads();
    EXPECT_EQ(reader.read(4096, 512 * 48, 1s, 4096).error, EIO);
    auto next = reader.read(4096, 512 * 56, 1s);
    ASSERT_EQ(next.error, 0);
    EXPECT_EQ(next.bytes, 4096u);
    EXPECT_EQ(dev->totalReads(), reads + 2);
    EXPECT_EQ(std::vector<uint8_t>(reader.data(), reader.data() + 4096),
              bytesOf(after, 512 * 56, 4096));
}

TEST(TimedReader, TheReadAheadIsInTheDeviceWhileTheReadBeforeItStillRuns)
{
    auto dev = std::make_shared<FakeBlockDevice>(512, 64);
    dev->setFault(0, {.readDelay = hours(1)});
    {
        TimedReader reader(dev, 512);
        EXPECT_TRUE(reader.read(512, 0, 50ms, 512).timedOut);
        // The first read hangs; the second was started beside it.
        EXPECT_TRUE(waitForReads(*dev, 2));
    }
    dev->releaseDelays();
    waitForStuckReads();
    EXPECT_EQ(TimedReader::stuckReads(), 0);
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
        // A read abandoned before its thread took it up is not stuck; on a
        // busy machine that can happen, so read until the device counts as
        // hung.
        int timedOut = 0;
        TimedReader::Outcome r;
        for (int i = 0; i < 4 * TimedReader::MaxStuckReads; ++i) {
            r = reader.read(512, 0, 20ms);
            if (!r.timedOut)
                break;
            ++timedOut;
        }
        EXPECT_GE(timedOut, TimedReader::MaxStuckReads);
        // Now the device counts as hung: no more threads, an answer at once.
        EXPECT_EQ(r.error, ETIMEDOUT);
        EXPECT_EQ(reader.read(512, 512, 1s).error, ETIMEDOUT);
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
