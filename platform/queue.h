#pragma once

// Work queues: the main queue (its blocks run on the main thread, drained by
// the main thread's run loop), serial queues (one block at a time, in the
// order they were queued, on whatever thread their target gives them) and
// the global concurrent queues, which share one pool of worker threads.
//
// Queue is a cheap handle: copies refer to the same queue, and a queue lives
// while a handle or a queued block refers to it.
//
// The pool starts a worker whenever work is waiting and no worker is idle, up
// to a fixed limit well above the number of processors, so that blocks that
// wait (on a semaphore, a sync call, a child process) do not starve the
// others; idle workers end after a few seconds. Priorities order the waiting
// work; they do not change the threads' scheduling priority.
//
// Blocks that throw: the exception is handed to the callback exception
// handler (platform/callbackguard.h) and the queue goes on; sync() passes it
// to its caller instead.
//
// At process exit the workers stop taking new blocks; blocks still queued
// are dropped without running.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kr {

class Queue
{
public:
    using Clock = std::chrono::steady_clock;
    enum class Priority { High, Default, Low, Background };

    struct Impl;

    // The main thread's queue. Its blocks run when the main run loop runs
    // (RunLoop::main()), or through the scheduler set below.
    static Queue main();
    // A global concurrent queue.
    static Queue global(Priority priority = Priority::Default);
    // A new serial queue whose blocks run on `target` (by default the global
    // default-priority queue). A serial queue targeting another serial queue
    // never runs at the same time as that queue's own blocks.
    static Queue serial(std::string label);
    static Queue serial(std::string label, const Queue &target);

    // Queues `block` and returns at once.
    void async(std::function<void()> block) const;
    // Runs `block` on the queue and waits for it (on a global queue it runs
    // on the caller's thread). What the block throws is rethrown here.
    // Throws std::logic_error when the caller is already running on this
    // queue (directly or through a queue that targets it): waiting for
    // itself would never end.
    void sync(const std::function<void()> &block) const;
    // Queues `block` once `delay` has passed.
    void after(Clock::duration delay, std::function<void()> block) const;

    const std::string &label() const;
    // True while the calling thread runs a block of this queue (directly or
    // through a queue that targets it); for the main queue, on the main
    // thread.
    bool isCurrent() const;

    bool operator==(const Queue &other) const { return m_impl == other.m_impl; }

    // Hands the main queue's drain requests to another event loop (the GUI's)
    // instead of RunLoop::main(). `schedule` must run the function it is given
    // on the main thread, once, later. Set it before anything is queued on
    // the main queue.
    static void setMainScheduler(std::function<void(std::function<void()>)> schedule);

private:
    explicit Queue(std::shared_ptr<Impl> impl)
        : m_impl(std::move(impl))
    {}
    std::shared_ptr<Impl> m_impl;
};

// A timer that queues its handler on a queue every `interval` (zero: once),
// first after `start`. The handler may run up to `leeway` late so that the
// wake-ups of several timers can be shared. Fires missed while the handler
// was still queued or running coalesce into one call. The timer runs from
// construction; it ends with cancel() or the destructor.
class TimerSource
{
public:
    TimerSource() = default;
    TimerSource(Queue queue,
                Queue::Clock::duration start,
                Queue::Clock::duration interval,
                Queue::Clock::duration leeway,
                std::function<void()> handler);
    TimerSource(TimerSource &&) noexcept = default;
    TimerSource &operator=(TimerSource &&other) noexcept;
    ~TimerSource();

    // Stops the timer for good and releases the handler. Returns once no
    // call of the handler is running, except when called from the handler
    // itself. Calls queued before are dropped.
    void cancel();
    // Pauses and resumes the timer; a resumed timer that missed its time
    // fires once at once, then keeps its interval.
    void suspend();
    void resume();
    bool isCancelled() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// A counting semaphore.
class Semaphore
{
public:
    explicit Semaphore(long value = 0)
        : m_value(value)
    {}
    void signal();
    void wait();
    // False when the time ran out first.
    bool waitFor(Queue::Clock::duration timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    long m_value;
};

// Waits for a set of blocks: enter() before the work starts, leave() when it
// is done; wait() returns when every enter() is matched.
class Group
{
public:
    Group();
    void enter();
    void leave();
    // Runs `block` on `queue` as part of the group.
    void async(const Queue &queue, std::function<void()> block);
    // False when the time ran out first.
    bool waitFor(Queue::Clock::duration timeout);
    void wait();
    // Queues `block` on `queue` once the group is empty (at once when it is).
    void notify(const Queue &queue, std::function<void()> block);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Runs a function once per flag, however many threads ask at the same time.
using OnceFlag = std::once_flag;
template<class F>
void once(OnceFlag &flag, F &&f)
{
    std::call_once(flag, std::forward<F>(f));
}

} // namespace kr
