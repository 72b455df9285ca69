#pragma once

// The time seam of the task framework: the current time and the delayed
// sends of tasks and queues (a task's termination 0.1 s after its command,
// the creation notice, a schedule's refresh). The running program uses the
// wall clock and timers of the main run loop; tests install a ManualClock and
// move time forward without sleeping.
//
// Threads: main thread only, like the tasks that use it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace kr::tasks {

class TaskClock
{
public:
    virtual ~TaskClock() = default;
    // Seconds since 2001-01-01 00:00:00 UTC.
    virtual double now() = 0;
    // Calls `block` once on the main thread after `seconds`; answers an
    // identifier for cancel() (never 0).
    virtual uint64_t after(double seconds, std::function<void()> block) = 0;
    // Drops a delayed call that has not run; unknown identifiers are ignored.
    virtual void cancel(uint64_t id) = 0;

    // The clock in use (the wall clock unless one was installed).
    static TaskClock &current();
    // Installs `clock`; none brings the wall clock back.
    static void install(std::shared_ptr<TaskClock> clock);
};

// Wall clock and main run-loop timers.
class SystemTaskClock : public TaskClock
{
public:
    double now() override;
    uint64_t after(double seconds, std::function<void()> block) override;
    void cancel(uint64_t id) override;
};

// A clock that moves only when told. Delayed calls run from advance(), in
// the order of their times (then of their scheduling), each with the clock
// set to its time.
class ManualClock : public TaskClock
{
public:
    explicit ManualClock(double start = 800000000.0)
        : m_now(start)
    {}
    double now() override { return m_now; }
    uint64_t after(double seconds, std::function<void()> block) override;
    void cancel(uint64_t id) override;
    // Moves time forward by `seconds`, running what falls due.
    void advance(double seconds);
    void setNow(double now) { m_now = now; }
    size_t pendingCount() const { return m_pending.size(); }

private:
    double m_now;
    uint64_t m_next = 1;
    // (due time, id) -> call
    std::map<std::pair<double, uint64_t>, std::function<void()>> m_pending;
};

} // namespace kr::tasks
