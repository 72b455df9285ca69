/*
 * Keeps delayed blocks in a list sorted by due time, with a single run loop timer set for the
 * earliest. perform() inserts a block and arms the timer; when it fires, runDue() takes due blocks
 * off the front one by one and arms for what is left. Under the manual clock, or while blocks are
 * running, arm() does nothing.
 */
#include "platform/delayedcalls.h"

#include "platform/runloop.h"

#include <algorithm>
#include <vector>

namespace kr {

namespace {

struct Call
{
    uint64_t id;
    const void *owner;
    std::string name;
    DelayedCalls::Clock::time_point due;
    std::function<void()> block;
};

} // namespace

struct DelayedCalls::State
{
    std::vector<Call> calls; // kept in (due, id) order
    uint64_t nextId = 1;
    bool manual = false;
    Clock::time_point manualNow;
    RunLoop::SourceId timer = 0;
    Clock::time_point armedFor;
    bool running = false;
};

DelayedCalls &DelayedCalls::main()
{
    static DelayedCalls *s_main = new DelayedCalls; // lives until exit
    return *s_main;
}

DelayedCalls::DelayedCalls()
    : m_state(std::make_unique<State>())
{}

DelayedCalls::~DelayedCalls()
{
    // The timer's callback captures this object, so it must not outlive it.
    if (m_state->timer)
        RunLoop::main().remove(m_state->timer);
}

DelayedCalls::Clock::time_point DelayedCalls::now() const
{
    return m_state->manual ? m_state->manualNow : Clock::now();
}

uint64_t DelayedCalls::perform(const void *owner,
                               std::string name,
                               Clock::duration delay,
                               std::function<void()> call)
{
    if (delay < Clock::duration::zero())
        delay = Clock::duration::zero();
    Call c{m_state->nextId++, owner, std::move(name), now() + delay, std::move(call)};
    // upper_bound places a new call after those with an equal due time: with dues 10, 20, 20,
    // another 20 goes last. As ids only grow, this keeps the (due, id) order.
    auto at = std::upper_bound(
        m_state->calls.begin(),
        m_state->calls.end(),
        c.due,
        [](Clock::time_point due, const Call &other) { return due < other.due; });
    uint64_t id = c.id;
    m_state->calls.insert(at, std::move(c));
    arm();
    return id;
}

uint64_t DelayedCalls::perform(const void *owner,
                               std::string name,
                               double seconds,
                               std::function<void()> call)
{
    // The comparison also turns a NaN into zero.
    auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    return perform(owner, std::move(name), delay, std::move(call));
}

// The timer is left as it is. If it was set for a cancelled call it fires with nothing due, and
// runDue() arms it for the next one.
void DelayedCalls::cancelAll(const void *owner)
{
    std::erase_if(m_state->calls, [&](const Call &c) { return c.owner == owner; });
}

void DelayedCalls::cancel(const void *owner, const std::string &name)
{
    std::erase_if(m_state->calls,
                  [&](const Call &c) { return c.owner == owner && c.name == name; });
}

void DelayedCalls::cancel(uint64_t id)
{
    std::erase_if(m_state->calls, [&](const Call &c) { return c.id == id; });
}

size_t DelayedCalls::pending(const void *owner, const std::string &name) const
{
    return size_t(std::count_if(m_state->calls.begin(), m_state->calls.end(), [&](const Call &c) {
        return c.owner == owner && (name.empty() || c.name == name);
    }));
}

void DelayedCalls::useManualClock()
{
    if (m_state->manual)
        return;
    m_state->manualNow = Clock::now();
    m_state->manual = true;
    if (m_state->timer) {
        RunLoop::main().remove(m_state->timer);
        m_state->timer = 0;
    }
}

void DelayedCalls::useRealClock()
{
    if (!m_state->manual)
        return;
    // Pending due times keep their distance from now.
    auto shift = Clock::now() - m_state->manualNow;
    // Moving every due time by the same amount keeps the list sorted. With manual time 100, real
    // time 500 and a call due at 130, the shift is 400 and the call is due at 530, still 30 ahead.
    for (Call &c : m_state->calls)
        c.due += shift;
    m_state->manual = false;
    arm();
}

bool DelayedCalls::manualClock() const
{
    return m_state->manual;
}

void DelayedCalls::advance(Clock::duration by)
{
    if (!m_state->manual)
        return;
    // Blocks see the time reached, not their own due time. After advancing from 0 to 100, a block
    // that was due at 10 and asks for another 10 is due at 110 and waits for the next advance.
    m_state->manualNow += by;
    runDue();
}

void DelayedCalls::runDue()
{
    if (m_state->running)
        return; // the outer pass picks up what becomes due
    m_state->running = true;
    for (;;) {
        // The clock is read anew each round, so calls that became due during a block run in this
        // same pass.
        if (m_state->calls.empty() || m_state->calls.front().due > now())
            break;
        // The call leaves the list before it runs, because its block may add or cancel calls and
        // so move or destroy list entries.
        Call c = std::move(m_state->calls.front());
        m_state->calls.erase(m_state->calls.begin());
        try {
            c.block();
        } catch (...) {
            // Without this reset later passes would return at once and arm() would do nothing,
            // stranding the remaining calls.
            m_state->running = false;
            arm();
            throw;
        }
    }
    m_state->running = false;
    arm();
}

void DelayedCalls::arm()
{
    if (m_state->manual || m_state->running)
        return;
    if (m_state->calls.empty()) {
        if (m_state->timer) {
            RunLoop::main().remove(m_state->timer);
            m_state->timer = 0;
        }
        return;
    }
    auto due = m_state->calls.front().due;
    if (m_state->timer && m_state->armedFor == due)
        return;
    if (m_state->timer)
        RunLoop::main().remove(m_state->timer);
    m_state->timer = 0;
    // A call already overdue gets a zero wait, not a negative one.
    auto in = due - Clock::now();
    if (in < Clock::duration::zero())
        in = Clock::duration::zero();
    // The id is cleared before runDue(), whose arm() would otherwise take the fired timer for one
    // still waiting.
    auto timer = RunLoop::main().addTimer(in, Clock::duration::zero(), [this] {
        m_state->timer = 0;
        runDue();
    });
    if (timer) {
        m_state->timer = *timer;
        m_state->armedFor = due;
    }
}

} // namespace kr
