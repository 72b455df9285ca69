#include "tools/common/timedreader.h"

#include "tools/common/stopflag.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace kr::toolcommon {

namespace {
std::atomic<int> g_stuck{0};
}

// Shared between the reader and its thread; whichever lets go last frees it.
struct TimedReader::Worker
{
    std::shared_ptr<BlockDevice> device;
    AlignedBuffer buffer;
    std::mutex mutex;
    std::condition_variable cv;
    bool hasRequest = false;
    bool done = false;
    bool quit = false;      // reader gone: finish and leave
    bool abandoned = false; // the reader gave up waiting for this read
    size_t size = 0;
    uint64_t offset = 0;
    Result<size_t> result = size_t(0);

    static void run(std::shared_ptr<Worker> self)
    {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->cv.wait(lock, [&] { return self->hasRequest || self->quit; });
            if (!self->hasRequest)
                return;
            lock.unlock();
            Result<size_t> r = self->device->readAt(self->buffer.data(), self->size, self->offset);
            lock.lock();
            self->result = std::move(r);
            self->hasRequest = false;
            self->done = true;
            if (self->abandoned) {
                g_stuck.fetch_sub(1);
                return;
            }
            self->cv.notify_all();
        }
    }
};

TimedReader::TimedReader(std::shared_ptr<BlockDevice> device, size_t capacity)
    : m_device(std::move(device))
    , m_capacity(capacity)
{}

TimedReader::~TimedReader()
{
    if (m_worker) {
        std::lock_guard lock(m_worker->mutex);
        m_worker->quit = true;
        m_worker->cv.notify_all();
    }
}

bool TimedReader::valid() const
{
    AlignedBuffer probe(m_capacity, m_device->bufferAlignment());
    return !probe.empty();
}

int TimedReader::stuckReads()
{
    return g_stuck.load();
}

const uint8_t *TimedReader::data() const
{
    return m_last;
}

TimedReader::Outcome
TimedReader::read(size_t size, uint64_t offset, std::chrono::milliseconds timeout)
{
    Outcome out;
    if (size > m_capacity) {
        out.error = EINVAL;
        return out;
    }
    if (g_stuck.load() >= MaxStuckReads) {
        out.error = ETIMEDOUT;
        return out;
    }
    if (!m_worker) {
        auto w = std::make_shared<Worker>();
        w->device = m_device;
        w->buffer = AlignedBuffer(m_capacity, m_device->bufferAlignment());
        if (w->buffer.empty()) {
            out.error = ENOMEM;
            return out;
        }
        try {
            std::thread(Worker::run, w).detach();
            m_worker = std::move(w);
        } catch (const std::system_error &) {
            // No thread to be had: read directly, without a time-out.
            if (m_fallback.empty())
                m_fallback = std::move(w->buffer);
            out.plainRead = true;
            auto r = m_device->readAt(m_fallback.data(), size, offset);
            m_last = m_fallback.data();
            if (r)
                out.bytes = *r;
            else
                out.error = r.error().code ? r.error().code : EIO;
            return out;
        }
    }

    Worker &w = *m_worker;
    std::unique_lock lock(w.mutex);
    w.size = size;
    w.offset = offset;
    w.done = false;
    w.hasRequest = true;
    w.cv.notify_all();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wake now and then to notice the stop flag.
    constexpr auto slice = std::chrono::milliseconds(50);
    while (!w.done) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || stopRequested())
            break;
        w.cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(slice, deadline - now));
    }
    if (!w.done) {
        w.abandoned = true;
        g_stuck.fetch_add(1);
        lock.unlock();
        m_worker.reset();
        if (stopRequested()) {
            out.error = EINTR;
        } else {
            out.error = EIO;
            out.timedOut = true;
        }
        return out;
    }
    m_last = w.buffer.data();
    if (w.result) {
        out.bytes = *w.result;
    } else {
        out.error = w.result.error().code ? w.result.error().code : EIO;
    }
    return out;
}

} // namespace kr::toolcommon
