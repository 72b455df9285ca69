/*
 * Keeps one process-wide stop flag that signals or callers set and loops poll. Once set it stays
 * set until clearStopForTests, so a request made between two polls is not lost.
 */
#include "tools/common/stopflag.h"

#include <atomic>
#include <csignal>

namespace kr::toolcommon {

namespace {
std::atomic<bool> g_stop{false};
// A signal handler may only touch lock-free atomics; one with a hidden lock could deadlock against
// the code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onStopSignal(int)
{
    // Relaxed order is enough because the flag publishes no other data.
    g_stop.store(true, std::memory_order_relaxed);
}
} // namespace

void installStopHandlers()
{
    struct sigaction sa
    {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT})
        ::sigaction(sig, &sa, nullptr);
}

bool stopRequested()
{
    return g_stop.load(std::memory_order_relaxed);
}

void requestStop()
{
    g_stop.store(true, std::memory_order_relaxed);
}

void clearStopForTests()
{
    g_stop.store(false, std::memory_order_relaxed);
}

} // namespace kr::toolcommon
