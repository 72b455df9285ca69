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

TEST(WriteQueue, AFailedWriteOfSeveralPiecesIsDoneAgainPieceByPiece)
{
    // Pieces of two blocks; the write covers four of them, the last one
    // with a block more (a pass's last chunk and its remainder).
    constexpr size_t Piece = 2 * Block;
    constexpr size_t Size = 4 * Piece + Block;
    struct Case
    {
        int faultyBlock;      // -1: none
        int status;           // of the write
        size_t written;       // bytes of whole pieces before a failure
        size_t writesToFault; // writes that reached the faulty block
    } cases[] = {
        {-1, 0, Size, 0},
        {5, EIO, 2 * Piece, 3},         // the joined write, the piece, its retry
        {8, EIO, 4 * Piece - Piece, 3}, // the remainder is in the last piece
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faultyBlock);
        FakeBlockDevice device(Block, 64);
        if (c.faultyBlock >= 0)
            device.setFault(uint64_t(c.faultyBlock), {.goodWrites = 0});
        kr::AlignedBuffer data(Size, 4096);
        std::memset(data.data(), 0x3C, data.size());
        WriteQueue queue(device, 2);
        queue.push(data.data(), Size, 0, Piece);
        size_t written = 1;
        EXPECT_EQ(queue.pop(&written), c.status);
        EXPECT_EQ(written, c.written);
        if (c.faultyBlock < 0) {
            EXPECT_EQ(device.totalWrites(), 1u) << "one request for all the pieces";
            EXPECT_EQ(device.peek(Size - Block, 1)[0], 0x3C);
        } else {
            EXPECT_EQ(device.writesTo(uint64_t(c.faultyBlock)), c.writesToFault);
            // Nothing behind the failed piece was written again.
            EXPECT_EQ(device.writesTo(Size / Block - 1), c.faultyBlock < 6 ? 1u : 3u);
        }
    }
}
