#include "tools/common/timedreader.h"

#include "tools/common/stopflag.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kr::toolcommon {

namespace {
std::atomic<int> g_stuck{0};
}

// Shared between the reader and its threads; whichever lets go last frees
// it. Two slots, each with its own buffer: the read the caller waits for (or
// whose bytes it holds) and the read-ahead. Two threads take the queued
// slots, so a read-ahead is in the device's queue while the read before it
// is still running and the device never idles between the two.
struct TimedReader::Worker
{
    static constexpr int Threads = 2;

    struct Slot
    {
        size_t size = 0;
        uint64_t offset = 0;
        bool queued = false;
        bool done = false;
        bool running = false; // a thread is in the device with it
        // Read only unless the read before it (the other slot) has already
        // failed; otherwise dropped (done, with ECANCELED).
        bool onlyAfterSuccess = false;
        Result<size_t> result = size_t(0);

        bool dropped() const { return !result && result.error().code == ECANCELED; }
        bool failed() const { return done && (!result || *result != size); }
    };

    std::shared_ptr<BlockDevice> device;
    AlignedBuffer buffers[2];
    Slot slots[2];
    std::deque<int> pending;
    std::mutex mutex;
    std::condition_variable cv;
    bool quit = false;         // reader gone or gave up: leave after the read in hand
    bool countedStuck = false; // abandoned with reads in hand: counted once in g_stuck

    bool anyRunning() const { return slots[0].running || slots[1].running; }

    static void run(std::shared_ptr<Worker> self)
    {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->cv.wait(lock, [&] { return !self->pending.empty() || self->quit; });
            if (self->quit)
                return;
            int i = self->pending.front();
            self->pending.pop_front();
            Slot &slot = self->slots[i];
            if (slot.onlyAfterSuccess && self->slots[1 - i].failed()) {
                slot.result = Error::posix(ECANCELED, "read-ahead dropped", self->device->path());
            } else {
                slot.running = true;
                lock.unlock();
                Result<size_t> r
                    = self->device->readAt(self->buffers[i].data(), slot.size, slot.offset);
                lock.lock();
                slot.running = false;
                slot.result = std::move(r);
                if (self->countedStuck && !self->anyRunning()) {
                    self->countedStuck = false;
                    g_stuck.fetch_sub(1);
                }
            }
            slot.queued = false;
            slot.done = true;
            // Woken outside the lock, the caller does not block on it again.
            lock.unlock();
            self->cv.notify_all();
            lock.lock();
        }
    }

    // With the mutex held; the caller wakes the threads after letting go.
    void queue(int i, size_t size, uint64_t offset, bool onlyAfterSuccess)
    {
        Slot &slot = slots[i];
        slot.size = size;
        slot.offset = offset;
        slot.queued = true;
        slot.done = false;
        slot.onlyAfterSuccess = onlyAfterSuccess;
        pending.push_back(i);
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
        m_worker->pending.clear();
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

TimedReader::Waited TimedReader::waitFor(int slot, std::chrono::milliseconds timeout)
{
    Worker &w = *m_worker;
    std::unique_lock lock(w.mutex);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wake now and then to notice the stop flag.
    constexpr auto tick = std::chrono::milliseconds(50);
    while (!w.slots[slot].done) {
        auto now = std::chrono::steady_clock::now();
        if (stopRequested())
            return {false, true};
        if (now >= deadline)
            return {false, false};
        w.cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(tick, deadline - now));
    }
    return {true, false};
}

void TimedReader::abandonWorker()
{
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->quit = true;
        m_worker->pending.clear();
        // The reads in hand (if the kernel still has them) are stuck; the
        // abandoned worker counts once, however many of its threads wait.
        if (m_worker->anyRunning() && !m_worker->countedStuck) {
            m_worker->countedStuck = true;
            g_stuck.fetch_add(1);
        }
        m_worker->cv.notify_all();
    }
    m_worker.reset();
    m_ahead.reset();
}

TimedReader::Outcome
TimedReader::read(size_t size, uint64_t offset, std::chrono::milliseconds timeout, size_t ahead)
{
    Outcome out;
    if (size > m_capacity || ahead > m_capacity) {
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
        for (AlignedBuffer &b : w->buffers) {
            b = AlignedBuffer(m_capacity, m_device->bufferAlignment());
            if (b.empty()) {
                out.error = ENOMEM;
                return out;
            }
        }
        try {
            std::thread(Worker::run, w).detach();
            m_worker = std::move(w);
            try {
                // Without a second thread, read-aheads wait their turn.
                for (int t = 1; t < Worker::Threads; ++t)
                    std::thread(Worker::run, m_worker).detach();
            } catch (const std::system_error &) {
            }
        } catch (const std::system_error &) {
            // No thread to be had: read directly, without a time-out.
            if (m_fallback.empty())
                m_fallback = std::move(w->buffers[0]);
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

    int slot = -1;
    if (m_ahead) {
        const Worker::Slot &a = m_worker->slots[*m_ahead];
        if (a.size == size && a.offset == offset) {
            slot = *m_ahead;
        } else {
            // Not wanted: let it finish, so that its buffer is free.
            Waited waited = waitFor(*m_ahead, timeout);
            if (!waited.done) {
                abandonWorker();
                return read(size, offset, timeout, ahead);
            }
        }
        m_ahead.reset();
    }
    m_last = nullptr; // the caller's previous bytes are given back now
    {
        std::lock_guard lock(m_worker->mutex);
        if (slot < 0) {
            slot = 0;
            m_worker->queue(slot, size, offset, false);
        }
        if (ahead > 0) {
            m_ahead = 1 - slot;
            m_worker->queue(*m_ahead, ahead, offset + size, true);
        }
    }
    m_worker->cv.notify_all();

    Waited waited = waitFor(slot, timeout);
    if (waited.done && m_worker->slots[slot].dropped()) {
        // A read-ahead the worker dropped: read the bytes now.
        {
            std::lock_guard lock(m_worker->mutex);
            m_worker->queue(slot, size, offset, false);
        }
        m_worker->cv.notify_all();
        waited = waitFor(slot, timeout);
    }
    if (!waited.done) {
        abandonWorker();
        if (waited.stopped) {
            out.error = EINTR;
        } else {
            out.error = EIO;
            out.timedOut = true;
        }
        return out;
    }
    const Worker::Slot &s = m_worker->slots[slot];
    m_last = m_worker->buffers[slot].data();
    if (s.result) {
        out.bytes = *s.result;
    } else {
        out.error = s.result.error().code ? s.result.error().code : EIO;
    }
    return out;
}

} // namespace kr::toolcommon
