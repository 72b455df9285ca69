#pragma once

// An event loop for one thread: descriptor sources, timers, signal sources
// and blocks performed on the loop from other threads. Each thread has its
// own (RunLoop::current()); the main thread's loop (RunLoop::main()) also
// drains the main queue (platform/queue.h).
//
// Threads: every member function may be called from any thread. Callbacks
// run only on the thread that is running the loop (run, runUntil, runOnce);
// one thread runs a given loop at a time. A source removed on the loop's own
// thread is not called again, not even for events already collected in the
// same pass; removed from another thread, a callback already running may
// finish. Passes may nest (a callback may call runOnce on its own loop), so a
// descriptor callback can be called when its descriptor is no longer ready:
// use non-blocking descriptors.
//
// Exceptions escaping a callback are handed to the callback exception handler
// (platform/callbackguard.h) and the loop goes on.
//
// The main thread's loop lives until the process ends; another thread's loop
// ends with its thread, and nothing may be performed on it afterwards.

#include "platform/error.h"
#include "platform/uniquefd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kr {

// Readiness of a descriptor, as asked for and as reported.
namespace FdEvent {
inline constexpr unsigned Readable = 1u << 0;
inline constexpr unsigned Writable = 1u << 1;
// Reported only: the peer hung up, or the descriptor is in error.
inline constexpr unsigned HangUp = 1u << 2;
inline constexpr unsigned Error = 1u << 3;
} // namespace FdEvent

class RunLoop
{
public:
    using Clock = std::chrono::steady_clock;
    // Identifies a source for removal; never reused within a process.
    using SourceId = std::uint64_t;

    // Throws std::system_error when the kernel objects cannot be made (out of
    // descriptors); current() and main() make their loop on first use.
    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop &) = delete;
    RunLoop &operator=(const RunLoop &) = delete;

    // The calling thread's loop, made on first use. On the main thread this
    // is main().
    static RunLoop &current();
    // The main thread's loop; reachable from every thread.
    static RunLoop &main();
    static bool isMainThread();

    // Calls `callback` with the FdEvent bits that are ready whenever `fd` is
    // ready for `interest` (Readable and/or Writable; HangUp and Error are
    // always reported). The descriptor stays the caller's: remove the source
    // before closing it. Regular files cannot be watched (EPERM).
    Result<SourceId>
    addFd(int fd, unsigned interest, std::function<void(unsigned events)> callback);
    // Changes what an fd source waits for; 0 waits for nothing but HangUp
    // and Error.
    Status setFdInterest(SourceId id, unsigned interest);

    // A timer that fires first after `firstIn`, then every `interval`
    // (zero: once, after which it is removed by itself). Fire counts missed
    // while the loop was busy coalesce into one call.
    Result<SourceId>
    addTimer(Clock::duration firstIn, Clock::duration interval, std::function<void()> callback);

    // Calls `callback` with the signal number for each of `signalNumbers` that
    // arrives; several arrivals of one signal between two passes may give one
    // call. The caller must block these signals in every thread (before
    // starting threads) so that they stay pending for the loop; children
    // started through platform/spawn.h get an empty mask again. Two signal
    // sources must not share a signal.
    Result<SourceId> addSignals(const std::vector<int> &signalNumbers,
                                std::function<void(int signal)> callback);
    // Replaces the set of signals a signal source waits for.
    Status setSignals(SourceId id, const std::vector<int> &signalNumbers);

    // A disabled source keeps its place but is not called; a disabled timer
    // keeps counting and fires once when enabled after its time.
    void setEnabled(SourceId id, bool enabled);
    // Removes a source; unknown ids are ignored.
    void remove(SourceId id);

    // Queues `block` to run on the loop's thread in a later pass, in the
    // order of the calls, and wakes the loop. Any thread.
    void perform(std::function<void()> block);
    // Makes a waiting pass return.
    void wakeUp();

    // A descriptor that turns readable while the loop has something to do (a
    // ready source, a performed block, a wake-up), so that another event loop
    // can watch it and run runOnce with a zero timeout on this loop's thread.
    int pollDescriptor() const;

    // One pass: waits up to `timeout` until something is ready, runs every
    // callback that is ready, and returns how many ran. A zero timeout only
    // handles what is ready now. A wake-up ends the wait even when nothing
    // ran; a signal interrupting the wait does not.
    int runOnce(Clock::duration timeout);
    // Runs passes until `deadline` or until stop() is called.
    void runUntil(Clock::time_point deadline);
    // Runs passes until stop() is called.
    void run();
    // Makes the running (or the next) run() or runUntil() return after its
    // current pass. Any thread.
    void stop();

private:
    struct Source;
    std::shared_ptr<Source> findSource(SourceId id);
    Result<SourceId> addSource(std::shared_ptr<Source> source, unsigned epollEvents);
    int dispatch(SourceId id, unsigned epollEvents);
    int runPerformed();

    UniqueFd m_epoll;
    UniqueFd m_wake;
    std::mutex m_mutex;
    std::unordered_map<SourceId, std::shared_ptr<Source>> m_sources;
    std::deque<std::function<void()>> m_performed;
    std::atomic<bool> m_stopRequested{false};
};

} // namespace kr
