/*
 * Finds or makes the loop that belongs to a thread and repeats passes on it until a deadline or a
 * stop request ends them.
 */
#include "platform/runloop.h"

namespace kr {

RunLoop &RunLoop::main()
{
    // Never destroyed: other threads may still perform on it while the
    // process exits.
    static RunLoop *loop = new RunLoop;
    return *loop;
}

RunLoop &RunLoop::current()
{
    if (isMainThread())
        return main();
    thread_local std::unique_ptr<RunLoop> loop;
    if (!loop)
        loop = std::make_unique<RunLoop>();
    return *loop;
}

void RunLoop::runUntil(Clock::time_point deadline)
{
    while (!m_stopRequested.load()) {
        auto now = Clock::now();
        if (now >= deadline)
            return;
        runOnce(deadline - now);
    }
    m_stopRequested.store(false);
}

void RunLoop::run()
{
    while (!m_stopRequested.load())
        runOnce(std::chrono::hours(1));
    // Cleared on the way out, not on entry, so a stop() made before run() begins still ends it.
    m_stopRequested.store(false);
}

void RunLoop::stop()
{
    m_stopRequested.store(true);
    wakeUp();
}

} // namespace kr
