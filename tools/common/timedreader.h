#pragma once

// Reads with a time-out. A read is handed to a worker thread that reads
// into a buffer of its own; the caller waits at most the time-out (and
// returns early when the stop flag is set). A read that does not finish in
// time is abandoned, never waited for: its worker keeps its buffer and the
// device alive until the kernel answers, and the next read gets a new
// worker. So a hung drive costs one time-out per read, not a hang of the
// tool. When too many abandoned reads are still stuck in the kernel, the
// device is taken as hung and reads fail at once with ETIMEDOUT.

#include "tools/common/blockdevice.h"

#include <chrono>
#include <functional>
#include <memory>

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

    // `capacity`: the largest read that will be asked for.
    TimedReader(std::shared_ptr<BlockDevice> device, size_t capacity);
    ~TimedReader();
    TimedReader(const TimedReader &) = delete;
    TimedReader &operator=(const TimedReader &) = delete;

    // Whether the reader could allocate its buffer.
    bool valid() const;

    // Reads `size` bytes at `offset`. The bytes are at data() until the next
    // read.
    Outcome read(size_t size, uint64_t offset, std::chrono::milliseconds timeout);
    const uint8_t *data() const;

    // Abandoned reads above this count mean the device is hung.
    static constexpr int MaxStuckReads = 8;
    // Reads abandoned in this process and not yet answered by the kernel.
    static int stuckReads();

private:
    struct Worker;
    std::shared_ptr<BlockDevice> m_device;
    size_t m_capacity;
    std::shared_ptr<Worker> m_worker;
    AlignedBuffer m_fallback; // for direct reads when no thread can start
    const uint8_t *m_last = nullptr;
};

} // namespace kr::toolcommon
