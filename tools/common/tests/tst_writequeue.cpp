#include "platform/blockdevice_fake.h"
#include "tools/common/writequeue.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

using namespace kr::toolcommon;
using kr::FakeBlockDevice;

namespace {

constexpr uint32_t Block = 512;

// Holds every write until the test lets it go, and counts the writes that
// are inside the device at once.
class HeldDevice : public FakeBlockDevice
{
public:
    using FakeBlockDevice::FakeBlockDevice;

    kr::Result<size_t> writeAt(const void *buf, size_t size, uint64_t offset) override
    {
        {
            std::unique_lock lock(m_mutex);
            ++m_inside;
            m_mostInside = std::max(m_mostInside, m_inside);
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released.count(offset) > 0; });
        }
        auto r = FakeBlockDevice::writeAt(buf, size, offset);
        std::lock_guard lock(m_mutex);
        --m_inside;
        m_finished.insert(offset);
        m_changed.notify_all();
        return r;
    }

    void waitUntilInside(int n)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_inside >= n; });
    }
    void release(uint64_t offset)
    {
        std::lock_guard lock(m_mutex);
        m_released.insert(offset);
        m_changed.notify_all();
    }
    void waitFinished(uint64_t offset)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_finished.count(offset) > 0; });
    }
    int mostInside()
    {
        std::lock_guard lock(m_mutex);
        return m_mostInside;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inside = 0;
    int m_mostInside = 0;
    std::set<uint64_t> m_released;
    std::set<uint64_t> m_finished;
};

} // namespace

TEST(WriteQueue, KeepsSeveralWritesInFlightAndAnswersInTheirOrder)
{
    HeldDevice device(Block, 64);
    // Each write's bytes on an address of their own that the device takes.
    const size_t stride = device.bufferAlignment();
    kr::AlignedBuffer data(4 * stride, stride);
    for (size_t i = 0; i < 4; ++i)
        std::memset(data.data() + i * stride, int(0x10 + i), Block);
    // The second block fails its write and its retry.
    device.setFault(1, {.goodWrites = 0});
    {
        WriteQueue queue(device, 4);
        for (uint64_t i = 0; i < 4; ++i)
            queue.push(data.data() + i * stride, Block, i * Block);
        EXPECT_EQ(queue.pending(), 4u);
        // All four are inside the device together.
        device.waitUntilInside(4);
        // The later ones finish first; the answers still come oldest first.
        for (uint64_t i : {3u, 2u, 1u})
            device.release(i * Block);
        device.waitFinished(3 * Block);
        device.release(0);
        EXPECT_EQ(queue.pop(), 0);
        EXPECT_EQ(queue.pop(), EIO);
        EXPECT_EQ(queue.pop(), 0);
        EXPECT_EQ(queue.pop(), 0);
        EXPECT_EQ(queue.pending(), 0u);
    }
    EXPECT_EQ(device.mostInside(), 4);
    EXPECT_EQ(device.writesTo(1), 2u) << "an input/output error is tried once more";
    EXPECT_EQ(device.peek(3 * Block, 1)[0], 0x13);
}

TEST(WriteQueue, WritesLeftInTheQueueAreDoneBeforeItGoes)
{
    FakeBlockDevice device(Block, 64);
    device.setLatency(std::chrono::milliseconds(1));
    kr::AlignedBuffer data(8 * Block, 4096);
    std::memset(data.data(), 0xA5, data.size());
    {
        WriteQueue queue(device, 2);
        queue.push(data.data(), 8 * Block, 0);
        queue.push(data.data(), 8 * Block, 8 * Block);
    }
    EXPECT_EQ(device.totalWrites(), 2u);
    EXPECT_EQ(device.peek(15 * Block, 1)[0], 0xA5);
}
