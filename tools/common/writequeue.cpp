/*
 * Runs queued writes on worker threads and gives their results back in queue order. push() fills a
 * ring slot and wakes a worker, work() takes slots in turn and calls write() outside the lock, and
 * pop() waits for the oldest slot to be done. Slots, the to-do list and the stop flag are shared
 * under m_mutex; m_pending and m_next belong to the calling thread alone.
 */
#include "tools/common/writequeue.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

namespace kr::toolcommon {

WriteQueue::WriteQueue(BlockDevice &device, size_t depth)
    : m_device(device)
    , m_depth(depth ? depth : 1)
    , m_jobs(m_depth)
{
    // The workers take no signals: the stop flag's handler runs on the
    // thread that queues, which sees the flag between writes.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    for (size_t i = 0; i < m_depth; ++i)
        m_workers.emplace_back([this] { work(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

WriteQueue::~WriteQueue()
{
    drain();
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so a worker cannot test the flag, miss the change and then sleep
        // through the notification.
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread &t : m_workers)
        t.join();
}

void WriteQueue::push(const void *data, size_t size, uint64_t offset, size_t piece)
{
    if (m_pending.size() >= m_depth)
        std::abort(); // the caller collects before it queues more
    const size_t index = m_next;
    // Slots are collected in the order they are taken. With fewer than m_depth pending, the next
    // one is therefore free.
    m_next = (m_next + 1) % m_depth;
    {
        std::lock_guard lock(m_mutex);
        m_jobs[index] = Job{static_cast<const uint8_t *>(data), size, offset, piece, 0, 0, false};
        m_todo.push_back(index);
    }
    m_pending.push_back(index);
    m_wake.notify_one();
}

int WriteQueue::pop(size_t *written)
{
    if (written)
        *written = 0;
    if (m_pending.empty())
        return 0;
    const size_t index = m_pending.front();
    m_pending.pop_front();
    std::unique_lock lock(m_mutex);
    m_finished.wait(lock, [&] { return m_jobs[index].done; });
    if (written)
        *written = m_jobs[index].written;
    return m_jobs[index].result;
}

void WriteQueue::drain()
{
    while (!m_pending.empty())
        (void) pop();
}

void WriteQueue::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_todo.empty(); });
        // The stop flag ends a worker only once the list is empty.
        if (m_todo.empty())
            return;
        const size_t index = m_todo.front();
        m_todo.pop_front();
        // A copy, so the write needs no lock.
        Job job = m_jobs[index];
        lock.unlock();
        const int result = write(job);
        lock.lock();
        m_jobs[index].written = job.written;
        m_jobs[index].result = result;
        m_jobs[index].done = true;
        m_finished.notify_all();
    }
}

int WriteQueue::write(Job &job)
{
    job.written = 0;
    if (job.piece == 0 || job.size < 2 * job.piece) {
        const int err = writeRange(job.data, job.size, job.offset, true);
        job.written = err ? 0 : job.size;
        return err;
    }
    // All pieces at once first; after a failure each piece in turn, with
    // the retry that belongs to a single piece.
    if (writeRange(job.data, job.size, job.offset, false) == 0) {
        job.written = job.size;
        return 0;
    }
    const size_t alignment = m_device.bufferAlignment();
    while (job.written < job.size) {
        const size_t left = job.size - job.written;
        // The last piece absorbs a short rest: 11 bytes in pieces of 4 go as 4 and 7.
        const size_t size = left >= 2 * job.piece ? job.piece : left;
        // A piece inside the buffer may start off the alignment the
        // device's transfers need.
        const uint8_t *from = job.data + job.written;
        AlignedBuffer bounce;
        if (alignment > 1 && reinterpret_cast<uintptr_t>(from) % alignment != 0) {
            bounce = AlignedBuffer(size, alignment);
            if (bounce.empty())
                return ENOMEM;
            std::memcpy(bounce.data(), from, size);
            from = bounce.data();
        }
        if (int err = writeRange(from, size, job.offset + job.written, true))
            return err;
        job.written += size;
    }
    return 0;
}

int WriteQueue::writeRange(const uint8_t *data, size_t size, uint64_t offset, bool retry)
{
    size_t written = 0;
    // One retry for the whole range, however many calls it takes.
    bool retried = !retry;
    while (written < size) {
        auto r = m_device.writeAt(data + written, size - written, offset + written);
        if (r && *r > 0) {
            written += *r;
            continue;
        }
        // Zero bytes written counts as an error; continuing would loop for ever.
        const int err = r ? ShortWrite : r.error().code;
        if (err == EIO && !retried) {
            retried = true;
            continue;
        }
        return err;
    }
    return 0;
}

} // namespace kr::toolcommon
