/*
 * Supplies the time and the delayed calls behind the task framework, through one replaceable
 * clock. The system clock turns wall time into seconds since 2001 and uses main run-loop timers.
 * The manual clock keeps its calls in a map sorted by due time and runs them from advance().
 */
#include "agent/tasks/taskclock.h"

#include "platform/runloop.h"
#include "platform/value.h"

#include <chrono>
#include <mutex>

namespace kr::tasks {

namespace {

std::mutex &clockMutex()
{
    static auto *m = new std::mutex;
    return *m;
}

std::shared_ptr<TaskClock> &clockSlot()
{
    static auto *slot = new std::shared_ptr<TaskClock>(std::make_shared<SystemTaskClock>());
    return *slot;
}

} // namespace

TaskClock &TaskClock::current()
{
    std::lock_guard lock(clockMutex());
    return *clockSlot();
}

void TaskClock::install(std::shared_ptr<TaskClock> clock)
{
    std::lock_guard lock(clockMutex());
    clockSlot() = clock ? std::move(clock) : std::make_shared<SystemTaskClock>();
}

double SystemTaskClock::now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Value::Date::fromUnixTime(std::chrono::duration<double>(since).count())
        .sinceReferenceDate;
}

uint64_t SystemTaskClock::after(double seconds, std::function<void()> block)
{
    // A negative delay counts as zero.
    const auto delay = std::chrono::duration_cast<RunLoop::Clock::duration>(
        std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    auto id = RunLoop::main().addTimer(delay, RunLoop::Clock::duration::zero(), std::move(block));
    return id ? *id : 0;
}

void SystemTaskClock::cancel(uint64_t id)
{
    if (id != 0)
        RunLoop::main().remove(id);
}

uint64_t ManualClock::after(double seconds, std::function<void()> block)
{
    const uint64_t id = m_next++;
    // The identifier is the second part of the key, so calls due at the same time stay apart and
    // run in the order they were scheduled.
    m_pending.emplace(std::make_pair(m_now + (seconds < 0 ? 0 : seconds), id), std::move(block));
    return id;
}

void ManualClock::cancel(uint64_t id)
{
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->first.second == id) {
            m_pending.erase(it);
            return;
        }
    }
}

void ManualClock::advance(double seconds)
{
    const double end = m_now + seconds;
    while (!m_pending.empty() && m_pending.begin()->first.first <= end) {
        // Taken out before it runs, so the call may schedule or cancel others. From 100,
        // advance(10) runs a call due at 102; if that schedules another 3 seconds on, it runs too,
        // at 105, and the clock ends at 110.
        auto node = m_pending.extract(m_pending.begin());
        m_now = node.key().first;
        node.mapped()();
    }
    m_now = end;
}

} // namespace kr::tasks
