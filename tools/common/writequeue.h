#pragma once

// Several writes to one device in flight at once, their results handed back
// in the order the writes were queued.
//
// One write at a time leaves the device idle between requests (a loop
// device's backing file, an SSD's queue); with a few queued, it always has
// the next one. The writes run on worker threads of the queue's own, which
// take no signals, so the tool's stop handler still reaches the thread that
// queues. A write is done in full (short writes are continued) and one that
// fails with EIO is tried once more before its error is kept.
//
// One thread queues and collects; a queued buffer stays untouched until its
// result has been collected. The destructor waits for every queued write.
//
// A write may carry several pieces (an erase pass's chunks) at once: the
// device then gets one large request, which the block layer cuts to the
// driver's size and sends together. When such a write fails, it is done
// again piece by piece, each with its own retry, so the result says which
// piece failed and how many went down before it.

#include "platform/blockdevice.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kr::toolcommon {

class WriteQueue
{
public:
    // The error of a write that moved no bytes before the end of its range.
    static constexpr int ShortWrite = EINVAL;

    WriteQueue(BlockDevice &device, size_t depth);
    ~WriteQueue();
    WriteQueue(const WriteQueue &) = delete;
    WriteQueue &operator=(const WriteQueue &) = delete;

    size_t depth() const { return m_depth; }
    // Writes queued whose results were not collected yet.
    size_t pending() const { return m_pending.size(); }

    // Queues `size` bytes from `data` at `offset`, made of pieces of
    // `piece` bytes (0: one piece), the last piece taking whatever is left
    // when that is less than two pieces. At most depth() writes are
    // pending: collect the oldest with pop() before queuing more.
    void push(const void *data, size_t size, uint64_t offset, size_t piece = 0);
    // Waits for the oldest queued write: 0 when all of it was written,
    // otherwise its error number. `written`, when given, receives the bytes
    // of the whole pieces written in order before a failed one (all of them
    // on success).
    int pop(size_t *written = nullptr);
    // Waits for every queued write, their results dropped.
    void drain();

private:
    struct Job
    {
        const uint8_t *data = nullptr;
        size_t size = 0;
        uint64_t offset = 0;
        size_t piece = 0;
        size_t written = 0;
        int result = 0;
        bool done = false;
    };

    void work();
    // Writes a job; fills its written bytes.
    int write(Job &job);
    // All of one range, short writes continued, an EIO tried once more
    // when `retry`.
    int writeRange(const uint8_t *data, size_t size, uint64_t offset, bool retry);

    BlockDevice &m_device;
    const size_t m_depth;
    std::vector<Job> m_jobs;      // a ring of m_depth
    std::deque<size_t> m_pending; // ring indexes, oldest first
    size_t m_next = 0;            // the ring index the next push takes
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::deque<size_t> m_todo; // ring indexes not started
    bool m_stop = false;
    std::vector<std::thread> m_workers;
};

} // namespace kr::toolcommon
