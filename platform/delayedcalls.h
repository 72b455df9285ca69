#pragma once

// Calls made after a delay on the main run loop, each aimed at an owner (an
// object address) and named, so that an object can cancel every call aimed
// at it, or only the calls of one name, before it goes away. The front ends'
// panes and controllers use it for their "do this in a moment" steps.
//
// Due calls run in the order of their due time, calls due at the same time
// in the order they were made. A delay of zero runs after the current event,
// never inside the call that makes it.
//
// The clock is injectable: with a manual clock (tests) nothing runs by
// itself; advancing the clock runs what became due.
//
// Threads: main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kr {

class DelayedCalls
{
public:
    using Clock = std::chrono::steady_clock;

    // The process's helper on the main run loop.
    static DelayedCalls &main();

    // Runs `call` after `delay`; answers an identifier for cancel(id).
    uint64_t
    perform(const void *owner, std::string name, Clock::duration delay, std::function<void()> call);
    uint64_t
    perform(const void *owner, std::string name, double seconds, std::function<void()> call);
    // Cancels every pending call aimed at `owner`.
    void cancelAll(const void *owner);
    // Cancels the pending calls of `owner` with that name.
    void cancel(const void *owner, const std::string &name);
    void cancel(uint64_t id);
    // Pending calls of `owner` (of that name when one is given).
    size_t pending(const void *owner, const std::string &name = {}) const;

    // Switches to a manual clock starting at the real clock's now (tests);
    // answers the manual time. useRealClock() switches back, keeping the
    // pending calls.
    void useManualClock();
    void useRealClock();
    bool manualClock() const;
    // Manual clock only: moves the time forward and runs every call that
    // became due, including calls those calls make for the time reached.
    void advance(Clock::duration by);
    // Runs every call due now (either clock).
    void runDue();
    Clock::time_point now() const;

    DelayedCalls();
    ~DelayedCalls();
    DelayedCalls(const DelayedCalls &) = delete;
    DelayedCalls &operator=(const DelayedCalls &) = delete;

private:
    struct State;
    void arm();
    std::unique_ptr<State> m_state;
};

} // namespace kr
