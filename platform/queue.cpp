/*
 * Runs blocks on a shared set of worker threads, on the main thread, or one at a time on top of
 * either. A serial queue collects its blocks and submits a drain to its target; the chain of
 * targets ends at the pool or at the main thread's scheduler. Delayed blocks and timer sources
 * wait on a single timer thread, which queues their work when it is due. A timer source's lock is
 * taken before the timer thread's lock, not the other way round.
 */
#include "platform/queue.h"

#include "platform/callbackguard.h"
#include "platform/runloop.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>

namespace kr {

namespace {

using Clock = Queue::Clock;

// Most workers the pool will run at once; the excess over the processor
// count serves blocks that wait rather than compute.
constexpr int MaxWorkers = 64;
constexpr auto WorkerIdleTimeout = std::chrono::seconds(5);
// Blocks a serial queue runs before it lets other queues on its target have
// a turn.
constexpr int DrainBudget = 64;

// Now plus `timeout`, without overflowing for "forever"; waits give up after
// a century.
Clock::time_point deadlineAfter(Clock::duration timeout)
{
    auto now = Clock::now();
    // Clock::duration::max(), for instance, becomes now plus 876,000 hours, while a zero or
    // negative timeout passes through and gives a deadline that is already due.
    constexpr auto Far = std::chrono::hours(24 * 365 * 100);
    return timeout > Far ? now + Far : now + timeout;
}

// The queues whose blocks the calling thread is running, innermost last.
thread_local std::vector<const Queue::Impl *> t_running;

// Marks must end in reverse order on the thread that made them, since the destructor pops whatever
// is last. When serial queue A runs on serial queue B, the list ends with B and then A, so both
// count as current during A's blocks.
class RunningMark
{
public:
    explicit RunningMark(const Queue::Impl *queue) { t_running.push_back(queue); }
    ~RunningMark() { t_running.pop_back(); }
    RunningMark(const RunningMark &) = delete;
    RunningMark &operator=(const RunningMark &) = delete;
};

// Worker and timer threads leave every asynchronous signal to the threads
// that wait for them (a run loop's signal source); only faults stay
// deliverable.
void blockAsyncSignals()
{
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Keeps one first-in, first-out list for each priority, served by detached workers. m_mutex guards
// every member, and a worker lets go of it while it runs or destroys a block, because either may
// call push() again. m_workers counts threads that are starting, busy or idle; m_idle counts those
// inside the timed wait.
class Pool
{
public:
    static Pool &instance()
    {
        // Never destroyed: workers may still be running while the process
        // exits.
        static Pool *pool = [] {
            auto *p = new Pool;
            std::atexit([] { instance().stopTakingWork(); });
            return p;
        }();
        return *pool;
    }

    void push(int priority, std::function<void()> block)
    {
        bool spawn = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_exiting)
                return;
            m_waiting[size_t(priority)].push_back(std::move(block));
            ++m_queued;
            // Compares with the idle count instead of testing for zero, because a notified worker
            // still counts as idle until it gets the lock back. With two idle workers and two
            // blocks waiting, a third block makes 3 > 2 and starts a thread.
            if (m_queued > size_t(m_idle) && m_workers < MaxWorkers) {
                ++m_workers;
                spawn = true;
            }
            if (m_idle > 0)
                m_cv.notify_one();
        }
        if (spawn) {
            try {
                std::thread([this] { work(); }).detach();
            } catch (const std::system_error &) {
                std::lock_guard lock(m_mutex);
                --m_workers; // the waiting work goes to the running workers
            }
        }
    }

private:
    void stopTakingWork()
    {
        std::lock_guard lock(m_mutex);
        m_exiting = true;
        m_cv.notify_all();
    }

    void work()
    {
        blockAsyncSignals();
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_exiting) {
                --m_workers;
                return;
            }
            if (m_queued > 0) {
                std::function<void()> block;
                for (auto &waiting : m_waiting) {
                    if (!waiting.empty()) {
                        block = std::move(waiting.front());
                        waiting.pop_front();
                        break;
                    }
                }
                --m_queued;
                lock.unlock();
                block(); // guarded by the queue that queued it
                // Destroys the captures before locking again; a destructor that queues more work
                // would otherwise lock m_mutex twice on this thread.
                block = nullptr;
                lock.lock();
                continue;
            }
            ++m_idle;
            bool woken = m_cv.wait_for(
                lock, WorkerIdleTimeout, [this] { return m_queued > 0 || m_exiting; });
            --m_idle;
            // The lock is held again here, so no push can count this worker as available while it
            // leaves.
            if (!woken) {
                --m_workers;
                return;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::array<std::deque<std::function<void()>>, 4> m_waiting;
    size_t m_queued = 0;
    int m_idle = 0;
    int m_workers = 0;
    bool m_exiting = false;
};

// One thread that sleeps until the next timer is due and queues its work.
class TimerThread
{
public:
    static TimerThread &instance()
    {
        static TimerThread *timers = new TimerThread; // never destroyed, as the pool
        return *timers;
    }

    uint64_t
    schedule(Clock::time_point deadline, Clock::duration leeway, std::function<void()> fire)
    {
        std::lock_guard lock(m_mutex);
        uint64_t id = m_nextId++;
        // A leeway of zero or less leaves `latest` equal to the deadline, so it is never before
        // it. run() relies on this: when the earliest `latest` has come, that entry's deadline has
        // passed too and at least one timer fires.
        auto latest = leeway > Clock::duration::zero() ? deadline + leeway : deadline;
        bool earliest = m_byLatest.empty() || latest < m_byLatest.begin()->first;
        m_entries.emplace(id, Entry{deadline, latest, std::move(fire)});
        m_byLatest.emplace(latest, id);
        m_byDeadline.emplace(deadline, id);
        if (earliest)
            m_cv.notify_one();
        return id;
    }

    // Ids that have already fired are ignored. A call that run() has taken out is neither stopped
    // nor waited for, so callers need a check of their own, as TimerSource has with its mode.
    void cancel(uint64_t id)
    {
        // Declared before the lock so that it is destroyed after it: releasing the captures may
        // run code that comes back to this class.
        std::function<void()> fire;
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return;
        fire = std::move(it->second.fire);
        erase(it);
    }

private:
    struct Entry
    {
        Clock::time_point deadline;
        Clock::time_point latest;
        std::function<void()> fire;
    };

    TimerThread()
    {
        std::thread([this] { run(); }).detach();
    }

    void erase(std::map<uint64_t, Entry>::iterator it)
    {
        // The index keys are read from the entry, so the entry itself must go last.
        m_byLatest.erase({it->second.latest, it->first});
        m_byDeadline.erase({it->second.deadline, it->first});
        m_entries.erase(it);
    }

    // Sleeps until the earliest latest-allowed time, then fires every timer
    // whose deadline has passed, so timers with leeway share wake-ups.
    void run()
    {
        blockAsyncSignals();
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_byLatest.empty()) {
                m_cv.wait(lock);
                continue;
            }
            // A timer due at 100 ms with 50 ms of leeway and one due at 140 ms with none have
            // latest times of 150 and 140: the thread wakes at 140 and fires both.
            auto wake = m_byLatest.begin()->first;
            if (Clock::now() < wake) {
                m_cv.wait_until(lock, wake);
                continue;
            }
            auto now = Clock::now();
            std::vector<std::function<void()>> due;
            while (!m_byDeadline.empty() && m_byDeadline.begin()->first <= now) {
                auto it = m_entries.find(m_byDeadline.begin()->second);
                due.push_back(std::move(it->second.fire));
                erase(it);
            }
            // Unlocked because a repeating TimerSource schedules its next fire from inside its
            // call, which takes m_mutex.
            lock.unlock();
            for (auto &fire : due)
                guardedCall("Queue timer", fire);
            due.clear();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<uint64_t, Entry> m_entries;
    std::set<std::pair<Clock::time_point, uint64_t>> m_byLatest;
    std::set<std::pair<Clock::time_point, uint64_t>> m_byDeadline;
    // Starts at 1 so that TimerSource can use 0 for no timer.
    uint64_t m_nextId = 1;
};

std::mutex g_mainSchedulerMutex;
std::function<void(std::function<void()>)> g_mainScheduler;

void scheduleOnMain(std::function<void()> drain)
{
    std::function<void(std::function<void()>)> schedule;
    {
        std::lock_guard lock(g_mainSchedulerMutex);
        // Copied out and called without the lock, so the scheduler may itself reach
        // setMainScheduler() or queue onto main.
        schedule = g_mainScheduler;
    }
    if (schedule)
        schedule(std::move(drain));
    else
        RunLoop::main().perform(std::move(drain));
}

} // namespace

struct Queue::Impl
{
    explicit Impl(std::string label, std::shared_ptr<Impl> target = nullptr)
        : label(std::move(label))
        , target(std::move(target))
    {}
    virtual ~Impl() = default;
    virtual void submit(std::function<void()> block) = 0;
    virtual bool isConcurrent() const { return false; }
    virtual bool isCurrent() const
    {
        return std::find(t_running.begin(), t_running.end(), this) != t_running.end();
    }

    const std::string label;
    const std::shared_ptr<Impl> target;
};

namespace {

struct GlobalImpl final : Queue::Impl
{
    GlobalImpl(std::string label, Queue::Priority priority)
        : Impl(std::move(label))
        , priority(priority)
    {}
    void submit(std::function<void()> block) override
    {
        // Captures a plain `this`, which holds because Queue::global() keeps its queues for the
        // life of the process.
        Pool::instance().push(int(priority), [this, block = std::move(block)] {
            RunningMark mark(this);
            guardedCall(label, block);
        });
    }
    bool isConcurrent() const override { return true; }

    const Queue::Priority priority;
};

struct SerialImpl : Queue::Impl, std::enable_shared_from_this<SerialImpl>
{
    using Impl::Impl;

    void submit(std::function<void()> block) override
    {
        bool schedule;
        {
            std::lock_guard lock(m_mutex);
            m_blocks.push_back(std::move(block));
            schedule = !m_scheduled;
            m_scheduled = true;
        }
        if (schedule)
            scheduleDrain();
    }

    // Exactly one drain is queued on the target while blocks wait, so the
    // blocks run one at a time and in order.
    void scheduleDrain()
    {
        // The drain owns a reference, so a queue whose last handle is gone still runs the blocks
        // left in it.
        auto drain = [self = shared_from_this()] { self->drain(); };
        if (target)
            target->submit(std::move(drain));
        else
            scheduleOnMain(std::move(drain));
    }

    void drain()
    {
        {
            RunningMark mark(this);
            // With 150 blocks waiting, three drains run 64, 64 and 22 of them. With exactly 64,
            // the first leaves m_scheduled set, and a second finds the list empty and clears it.
            for (int n = 0; n < DrainBudget; ++n) {
                std::function<void()> block;
                {
                    std::lock_guard lock(m_mutex);
                    if (m_blocks.empty()) {
                        // Cleared under the same lock as the empty test; a block added in between
                        // would otherwise count on a drain that is already leaving.
                        m_scheduled = false;
                        return;
                    }
                    block = std::move(m_blocks.front());
                    m_blocks.pop_front();
                }
                guardedCall(label, block);
            }
        }
        scheduleDrain();
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_blocks;
    bool m_scheduled = false;
};

// A serial queue without a target, so scheduleDrain() goes through scheduleOnMain(). The main
// thread counts as current even outside a block, which makes sync() onto main from there throw
// instead of waiting for itself.
struct MainImpl final : SerialImpl
{
    MainImpl()
        : SerialImpl("kr.main")
    {}
    bool isCurrent() const override { return RunLoop::isMainThread(); }
};

} // namespace

Queue Queue::main()
{
    static auto *impl = new std::shared_ptr<Impl>(std::make_shared<MainImpl>());
    return Queue(*impl);
}

Queue Queue::global(Priority priority)
{
    // Indexed by Priority, so the order must follow the enum.
    static auto *impls = new std::array<std::shared_ptr<Impl>, 4>{
        std::make_shared<GlobalImpl>("kr.global.high", Priority::High),
        std::make_shared<GlobalImpl>("kr.global.default", Priority::Default),
        std::make_shared<GlobalImpl>("kr.global.low", Priority::Low),
        std::make_shared<GlobalImpl>("kr.global.background", Priority::Background)};
    return Queue((*impls)[size_t(priority)]);
}

Queue Queue::serial(std::string label)
{
    return serial(std::move(label), global());
}

Queue Queue::serial(std::string label, const Queue &target)
{
    return Queue(std::make_shared<SerialImpl>(std::move(label), target.m_impl));
}

void Queue::setMainScheduler(std::function<void(std::function<void()>)> schedule)
{
    std::lock_guard lock(g_mainSchedulerMutex);
    g_mainScheduler = std::move(schedule);
}

void Queue::async(std::function<void()> block) const
{
    m_impl->submit(std::move(block));
}

void Queue::sync(const std::function<void()> &block) const
{
    // Waiting for a serial queue that the calling thread holds, directly or
    // as the target of the queue asked for, would never end.
    for (const Impl *q = m_impl.get(); q; q = q->target.get()) {
        // If A targets B, a block on B that calls sync() on A passes A, which is not current, and
        // throws at B. Concurrent queues do not count, since other workers can take their blocks.
        if (!q->isConcurrent() && q->isCurrent())
            throw std::logic_error("Queue::sync onto " + q->label
                                   + ", which the calling thread is running");
    }
    if (m_impl->isConcurrent()) {
        RunningMark mark(m_impl.get());
        block();
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    // The references to locals hold because sync() does not return before `done` is set. The
    // exception is caught here, ahead of the queue's own guard, and carried back to the caller.
    m_impl->submit([&] {
        try {
            block();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_one(); // under the lock: the waiter owns cv and may return at once
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    if (error)
        std::rethrow_exception(error);
}

void Queue::after(Clock::duration delay, std::function<void()> block) const
{
    TimerThread::instance().schedule(
        deadlineAfter(delay), Clock::duration::zero(), [queue = *this, block = std::move(block)] {
            queue.async(block);
        });
}

const std::string &Queue::label() const
{
    return m_impl->label;
}

bool Queue::isCurrent() const
{
    return m_impl->isCurrent();
}

// --- TimerSource -----------------------------------------------------------

struct TimerSource::State : std::enable_shared_from_this<TimerSource::State>
{
    enum class Mode { Active, Suspended, Cancelled };

    State(Queue queue,
          Clock::duration interval,
          Clock::duration leeway,
          std::function<void()> handler)
        : queue(std::move(queue))
        , interval(interval)
        , leeway(leeway)
        , handler(std::make_shared<std::function<void()>>(std::move(handler)))
    {}

    // Called with m_mutex held.
    void arm()
    {
        // Holding the mutex across schedule() makes fire() wait until timerId is stored, even when
        // the timer is already due. The weak reference keeps a pending timer from holding the
        // state alive.
        timerId = TimerThread::instance().schedule(next, leeway, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->fire();
        });
    }

    // Runs on the timer thread. Fires that come while a delivery is queued or running set `again`
    // and nothing more, so three of them still give one extra call.
    void fire()
    {
        std::lock_guard lock(mutex);
        timerId = 0;
        if (mode != Mode::Active)
            return;
        if (busy) {
            again = true;
        } else {
            busy = true;
            queue.async([self = shared_from_this()] { self->deliver(); });
        }
        if (interval > Clock::duration::zero()) {
            auto now = Clock::now();
            // Steps from the planned time, so lateness does not add up: with a 10 s interval, a
            // fire planned for 20 s that comes at 21 s is followed by one at 30 s. If it comes at
            // 47 s, 30 is already past and the next is at 57 s.
            next += interval;
            if (next <= now)
                next = now + interval; // fires missed while late are not made up
            arm();
        } else {
            finished = true;
        }
    }

    void deliver()
    {
        std::shared_ptr<std::function<void()>> call;
        {
            std::lock_guard lock(mutex);
            // The source may have been suspended or cancelled since this delivery was queued. It
            // is then dropped, and clearing `busy` lets a later fire queue a new one.
            if (mode != Mode::Active || !handler) {
                busy = again = false;
                cv.notify_all();
                return;
            }
            call = handler;
            running = true;
            runner = std::this_thread::get_id();
        }
        guardedCall("TimerSource", *call);
        // Given up before `running` is cleared, so that a cancel() waiting on another thread holds
        // the last reference and the captures are gone when it returns.
        call.reset();
        std::lock_guard lock(mutex);
        running = false;
        if (again && mode == Mode::Active) {
            again = false;
            queue.async([self = shared_from_this()] { self->deliver(); });
        } else {
            busy = again = false;
        }
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    const Queue queue;
    const Clock::duration interval;
    const Clock::duration leeway;
    std::shared_ptr<std::function<void()>> handler;
    Mode mode = Mode::Active;
    Clock::time_point next;
    uint64_t timerId = 0;
    bool busy = false;     // a delivery is queued or running
    bool again = false;    // fired while busy: deliver once more
    bool running = false;  // the handler is running on `runner`
    bool finished = false; // a one-shot timer has fired
    std::thread::id runner;
};

TimerSource::TimerSource(Queue queue,
                         Clock::duration start,
                         Clock::duration interval,
                         Clock::duration leeway,
                         std::function<void()> handler)
    : m_state(std::make_shared<State>(std::move(queue), interval, leeway, std::move(handler)))
{
    // The first arm() happens here because weak_from_this() needs the shared_ptr to exist already.
    std::lock_guard lock(m_state->mutex);
    m_state->next = deadlineAfter(start);
    m_state->arm();
}

TimerSource &TimerSource::operator=(TimerSource &&other) noexcept
{
    // Moving a source onto itself must not cancel it. Otherwise the old timer ends first, which
    // may wait for its handler.
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

TimerSource::~TimerSource()
{
    cancel();
}

// Can be repeated, and does nothing on a default-built or moved-from source. It may block, so the
// caller must not hold a lock that the handler takes.
void TimerSource::cancel()
{
    if (!m_state)
        return;
    State &s = *m_state;
    std::shared_ptr<std::function<void()>> handler;
    std::unique_lock lock(s.mutex);
    s.mode = State::Mode::Cancelled;
    if (s.timerId) {
        TimerThread::instance().cancel(s.timerId);
        s.timerId = 0;
    }
    handler = std::move(s.handler);
    s.cv.wait(lock, [&] { return !s.running || s.runner == std::this_thread::get_id(); });
    lock.unlock();
    // The handler's captures are released here, outside the lock, unless the
    // handler is cancelling itself: then when its call ends.
}

void TimerSource::suspend()
{
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    if (m_state->mode != State::Mode::Active)
        return;
    m_state->mode = State::Mode::Suspended;
    if (m_state->timerId) {
        TimerThread::instance().cancel(m_state->timerId);
        m_state->timerId = 0;
    }
}

void TimerSource::resume()
{
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    if (m_state->mode != State::Mode::Suspended)
        return;
    m_state->mode = State::Mode::Active;
    // A one-shot timer that has fired is not armed again. Otherwise `next` still holds the time
    // planned before the pause, and if that has passed, the timer thread fires as soon as the
    // leeway is used up.
    if (!m_state->finished)
        m_state->arm();
}

bool TimerSource::isCancelled() const
{
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->mode == State::Mode::Cancelled;
}

// --- Semaphore -------------------------------------------------------------

void Semaphore::signal()
{
    std::lock_guard lock(m_mutex);
    ++m_value;
    m_cv.notify_one();
}

void Semaphore::wait()
{
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_value > 0; });
    --m_value;
}

bool Semaphore::waitFor(Queue::Clock::duration timeout)
{
    std::unique_lock lock(m_mutex);
    // With a zero timeout this takes a unit if there is one and otherwise returns false at once.
    if (!m_cv.wait_until(lock, deadlineAfter(timeout), [this] { return m_value > 0; }))
        return false;
    --m_value;
    return true;
}

// --- Group -----------------------------------------------------------------

struct Group::State
{
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<Queue, std::function<void()>>> notifications;
};

Group::Group()
    : m_state(std::make_shared<State>())
{}

void Group::enter()
{
    std::lock_guard lock(m_state->mutex);
    ++m_state->count;
}

void Group::leave()
{
    std::vector<std::pair<Queue, std::function<void()>>> ready;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->count <= 0)
            throw std::logic_error("Group::leave without a matching enter");
        if (--m_state->count > 0)
            return;
        // Taken out under the lock and queued after it, so each notification goes out once. After
        // two enters, the first leave brings the count to 1 and returns; the second gets here.
        ready.swap(m_state->notifications);
        m_state->cv.notify_all();
    }
    for (auto &[queue, block] : ready)
        queue.async(std::move(block));
}

void Group::async(const Queue &queue, std::function<void()> block)
{
    // Entered before queueing, so a wait() right after this call already counts the block.
    enter();
    queue.async([group = *this, block = std::move(block)]() mutable {
        struct Leave
        {
            Group &group;
            // Runs leave() also when the block throws; the exception then goes on to the queue's
            // guard.
            ~Leave() { group.leave(); }
        } leave{group};
        block();
    });
}

bool Group::waitFor(Queue::Clock::duration timeout)
{
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_until(
        lock, deadlineAfter(timeout), [this] { return m_state->count == 0; });
}

void Group::wait()
{
    std::unique_lock lock(m_state->mutex);
    m_state->cv.wait(lock, [this] { return m_state->count == 0; });
}

void Group::notify(const Queue &queue, std::function<void()> block)
{
    {
        // The count is tested and the entry added under one lock, so a leave() on another thread
        // cannot empty the group in between and miss it.
        std::lock_guard lock(m_state->mutex);
        if (m_state->count > 0) {
            m_state->notifications.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

} // namespace kr
