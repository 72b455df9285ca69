#pragma once

// Reads with a time-out. Reads are done by two long-lived threads of the
// reader, into two buffers of its own; the caller waits at most the time-out
// (and returns early when the stop flag is set). A read that does not finish
// in time is abandoned, never waited for: its thread keeps its buffers and
// the device alive until the kernel answers, and the next read gets new
// threads. So a hung drive costs one time-out per read, not a hang of the
// tool. When too many abandoned readers still have reads stuck in the
// kernel, the device is taken as hung and reads fail at once with ETIMEDOUT.
//
// Read-ahead: a read may name the size of the next piece (`ahead`); the
// second thread reads it into the other buffer alongside the read itself, so
// that a sequential scan keeps a request queued in the device while its
// caller waits for or reports a chunk. A read-ahead not yet started when the
// read before it has failed is dropped. A call for exactly that piece takes
// the read-ahead over; its time-out counts from the call. A call for
// anything else first lets the read-ahead finish (waiting at most its
// time-out).
//
// Not thread-safe: one caller thread per reader.

#include "platform/blockdevice.h"

#include <chrono>
#include <memory>
#include <optional>

namespace kr::toolcommon {

class TimedReader
{
public:
    struct Outcome
    {
        size_t bytes = 0; // valid when error == 0
        int error = 0;    // errno; EIO after a time-out, EINTR after a stop
        bool timedOut = false;
        bool plainRead = false; // no worker could be started; read directly
    };

    // `capacity`: the largest read (and read-ahead) that will be asked for.
    TimedReader(std::shared_ptr<BlockDevice> device, size_t capacity);
    ~TimedReader();
    TimedReader(const TimedReader &) = delete;
    TimedReader &operator=(const TimedReader &) = delete;

    // Whether the reader could allocate its buffers.
    bool valid() const;

    // Reads `size` bytes at `offset`; with `ahead` > 0, then reads `ahead`
    // bytes at offset + size ahead of the next call. The bytes are at data()
    // until the next read.
    Outcome read(size_t size, uint64_t offset, std::chrono::milliseconds timeout, size_t ahead = 0);
    const uint8_t *data() const;

    // Abandoned readers above this count mean the device is hung.
    static constexpr int MaxStuckReads = 8;
    // Readers abandoned in this process with reads not yet answered by the
    // kernel.
    static int stuckReads();

private:
    struct Worker;
    struct Waited
    {
        bool done = false;
        bool stopped = false;
    };
    Waited waitFor(int slot, std::chrono::milliseconds timeout);
    void abandonWorker();

    std::shared_ptr<BlockDevice> m_device;
    size_t m_capacity;
    std::shared_ptr<Worker> m_worker;
    std::optional<int> m_ahead; // the worker's slot holding the read-ahead
    AlignedBuffer m_fallback;   // for direct reads when no thread can start
    const uint8_t *m_last = nullptr;
};

} // namespace kr::toolcommon
