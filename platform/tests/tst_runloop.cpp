/*
 * Tests how a run loop turns file descriptors, timers, performed blocks and signals into callbacks
 * on the thread that runs it. Most tests build a private loop, add a source, make it ready and run
 * single passes; runOnce returns how many callbacks the pass made, and that count is compared
 * exactly. The main-thread tests share the process's main loop instead, and a callback stops it.
 * Short timeouts show that nothing fires, while long ones only limit the wait.
 */
#include "platform/callbackguard.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

using namespace kr;
using namespace std::chrono_literals;

namespace {

struct Pipe
{
    Pipe()
    {
        int fds[2];
        // Without O_NONBLOCK, drain would hang on its last read, because the write end is still
        // open when the pipe runs empty.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
    void put(const char *text) const
    {
        ASSERT_EQ(::write(writeEnd.get(), text, strlen(text)), ssize_t(strlen(text)));
    }
    std::string drain() const
    {
        std::string got;
        char buf[256];
        ssize_t n;
        // Ends on -1 when the pipe is empty for now, and on 0 when the write end is closed.
        while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
        return got;
    }
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// Collects what the callback exception handler receives during a test.
struct CaughtExceptions
{
    CaughtExceptions()
    {
        setCallbackExceptionHandler([this](std::exception_ptr e, std::string_view where) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception &ex) {
                std::lock_guard lock(mutex);
                texts.push_back(std::string(where) + ": " + ex.what());
            }
        });
    }
    // The handler captures `this`, so it is taken out before the members it writes to are
    // destroyed.
    ~CaughtExceptions() { setCallbackExceptionHandler({}); }
    std::vector<std::string> all()
    {
        // Returns a copy made under the lock, because the handler may be called on another thread.
        std::lock_guard lock(mutex);
        return texts;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

} // namespace

TEST(RunLoopFd, ReadableSourceFiresUntilRemoved)
{
    RunLoop loop;
    Pipe p;
    std::string got;
    unsigned lastEvents = 0;
    auto id = loop.addFd(p.readEnd.get(), FdEvent::Readable, [&](unsigned events) {
        lastEvents = events;
        got += p.drain();
    });
    ASSERT_TRUE(id.ok()) << id.error().describe();

    EXPECT_EQ(loop.runOnce(0s), 0) << "nothing is ready yet";
    p.put("abc");
    EXPECT_EQ(loop.runOnce(1s), 1);
    EXPECT_EQ(got, "abc");
    EXPECT_TRUE(lastEvents & FdEvent::Readable);

    loop.remove(*id);
    // These bytes stay unread, so the pipe remains readable; a count of 0 can only come from the
    // removal.
    p.put("def");
    EXPECT_EQ(loop.runOnce(20ms), 0);
    EXPECT_EQ(got, "abc");
}

TEST(RunLoopFd, WritableInterestAndHangUp)
{
    RunLoop loop;
    Pipe p;
    int writable = 0;
    // An empty pipe is writable from the start, so with interest 0 the silence comes from the
    // interest and not from the descriptor.
    auto w = loop.addFd(p.writeEnd.get(), 0, [&](unsigned events) {
        if (events & FdEvent::Writable)
            ++writable;
    });
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(loop.runOnce(0s), 0) << "no interest, no call";
    ASSERT_TRUE(loop.setFdInterest(*w, FdEvent::Writable).ok());
    EXPECT_EQ(loop.runOnce(0s), 1);
    EXPECT_EQ(writable, 1);
    loop.remove(*w);

    unsigned seen = 0;
    auto r
        = loop.addFd(p.readEnd.get(), FdEvent::Readable, [&](unsigned events) { seen = events; });
    ASSERT_TRUE(r.ok());
    // Closing the only write end hangs up the read end. The source asked for Readable alone, so
    // HangUp is reported without being requested.
    p.writeEnd.reset();
    EXPECT_EQ(loop.runOnce(1s), 1);
    EXPECT_TRUE(seen & FdEvent::HangUp);
    loop.remove(*r);
}

TEST(RunLoopFd, DisabledSourceIsSkippedUntilEnabled)
{
    RunLoop loop;
    Pipe p;
    int calls = 0;
    auto id = loop.addFd(p.readEnd.get(), FdEvent::Readable, [&](unsigned) {
        ++calls;
        p.drain();
    });
    ASSERT_TRUE(id.ok());
    loop.setEnabled(*id, false);
    // The byte waits in the pipe while the source is disabled, so enabling it later still finds
    // the data.
    p.put("x");
    EXPECT_EQ(loop.runOnce(20ms), 0);
    loop.setEnabled(*id, true);
    EXPECT_EQ(loop.runOnce(1s), 1);
    EXPECT_EQ(calls, 1);
}

TEST(RunLoopFd, SourceRemovedByAnotherCallbackInTheSamePassIsNotCalled)
{
    RunLoop loop;
    Pipe a, b;
    int calls = 0;
    // Both ids exist before the callbacks that refer to them. Either pipe may be handled first, so
    // each callback removes the other source and itself; whichever runs, the total must be 1.
    RunLoop::SourceId idA = 0, idB = 0;
    idA = *loop.addFd(a.readEnd.get(), FdEvent::Readable, [&](unsigned) {
        ++calls;
        loop.remove(idB);
        loop.remove(idA);
    });
    idB = *loop.addFd(b.readEnd.get(), FdEvent::Readable, [&](unsigned) {
        ++calls;
        loop.remove(idA);
        loop.remove(idB);
    });
    a.put("x");
    b.put("y");
    loop.runOnce(1s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loop.runOnce(20ms), 0);
}

TEST(RunLoopTimer, RepeatingTimerFiresUntilItRemovesItself)
{
    RunLoop loop;
    int fired = 0;
    RunLoop::SourceId id = 0;
    auto started = RunLoop::Clock::now();
    id = *loop.addTimer(10ms, 10ms, [&] {
        if (++fired == 5) {
            // The timer is removed from inside its own callback, and stop ends runUntil long
            // before its limit of five seconds.
            loop.remove(id);
            loop.stop();
        }
    });
    loop.runUntil(RunLoop::Clock::now() + 5s);
    EXPECT_EQ(fired, 5);
    // The first firing is due after 10ms and four more follow at 10ms each: 10 + 4 * 10 = 50ms is
    // the earliest end.
    EXPECT_GE(RunLoop::Clock::now() - started, 50ms);
    EXPECT_EQ(loop.runOnce(40ms), 0);
    EXPECT_EQ(fired, 5);
}

TEST(RunLoopTimer, OneShotFiresOnceAndCancelledNever)
{
    RunLoop loop;
    int oneShot = 0, cancelled = 0;
    ASSERT_TRUE(loop.addTimer(5ms, 0s, [&] { ++oneShot; }).ok());
    auto doomed = loop.addTimer(5ms, 5ms, [&] { ++cancelled; });
    ASSERT_TRUE(doomed.ok());
    loop.remove(*doomed);
    // Runs far past the 5ms mark, so a one-shot timer that repeated would be counted more than
    // once.
    loop.runUntil(RunLoop::Clock::now() + 60ms);
    EXPECT_EQ(oneShot, 1);
    EXPECT_EQ(cancelled, 0);
}

TEST(RunLoopTimer, ZeroDelayTimerFiresOnTheNextPass)
{
    RunLoop loop;
    int fired = 0;
    // A zero delay means due at once, not switched off, and a zero interval means no repetition.
    ASSERT_TRUE(loop.addTimer(0s, 0s, [&] { ++fired; }).ok());
    EXPECT_EQ(loop.runOnce(1s), 1);
    EXPECT_EQ(fired, 1);
}

TEST(RunLoopWait, ZeroSecondPassHandlesWhatIsReadyAndReturnsAtOnce)
{
    RunLoop loop;
    auto t0 = RunLoop::Clock::now();
    EXPECT_EQ(loop.runOnce(0s), 0);
    EXPECT_LT(RunLoop::Clock::now() - t0, 50ms);

    Pipe p;
    int fdCalls = 0, performed = 0;
    ASSERT_TRUE(loop.addFd(p.readEnd.get(),
                           FdEvent::Readable,
                           [&](unsigned) {
                               ++fdCalls;
                               p.drain();
                           })
                    .ok());
    p.put("x");
    loop.perform([&] { ++performed; });
    t0 = RunLoop::Clock::now();
    // One descriptor callback and one performed block make 2, so a pass does not stop after the
    // first kind of work it finds.
    EXPECT_EQ(loop.runOnce(0s), 2);
    EXPECT_LT(RunLoop::Clock::now() - t0, 50ms);
    EXPECT_EQ(fdCalls, 1);
    EXPECT_EQ(performed, 1);
}

TEST(RunLoopWait, TimedWaitsLastTheirTime)
{
    RunLoop loop;
    auto t0 = RunLoop::Clock::now();
    // A loop without sources must still wait out its time instead of returning early.
    EXPECT_EQ(loop.runOnce(30ms), 0);
    EXPECT_GE(RunLoop::Clock::now() - t0, 30ms);

    t0 = RunLoop::Clock::now();
    int ticks = 0;
    ASSERT_TRUE(loop.addTimer(5ms, 5ms, [&] { ++ticks; }).ok());
    loop.runUntil(t0 + 60ms);
    EXPECT_GE(RunLoop::Clock::now() - t0, 60ms);
    // Expirations missed while the machine is busy coalesce into one call,
    // so only "it fired" is certain here.
    EXPECT_GE(ticks, 1);
}

TEST(RunLoopWait, WakeUpEndsAWaitingPass)
{
    RunLoop loop;
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        loop.wakeUp();
    });
    auto t0 = RunLoop::Clock::now();
    // The limit is far above the 20ms of the waker, so returning within 5s shows that the wake-up
    // ended the wait.
    loop.runOnce(10s);
    EXPECT_LT(RunLoop::Clock::now() - t0, 5s);
    // The thread uses the local loop, so it must be finished before the loop is destroyed.
    waker.join();
}

TEST(RunLoopPerform, CrossThreadPostsRunOnTheMainThreadInOrder)
{
    ASSERT_TRUE(RunLoop::isMainThread()) << "tests run on the process's main thread";
    RunLoop &main = RunLoop::main();
    EXPECT_EQ(&RunLoop::current(), &main);
    std::vector<int> order;
    bool allOnMain = true;
    std::thread poster([&] {
        EXPECT_NE(&RunLoop::current(), &main);
        for (int i = 0; i < 100; ++i)
            main.perform([&, i] {
                allOnMain = allOnMain && RunLoop::isMainThread();
                order.push_back(i);
                // Blocks run in the order they were posted, so when number 99 stops the loop the
                // other 99 have already been recorded.
                if (i == 99)
                    main.stop();
            });
    });
    main.runUntil(RunLoop::Clock::now() + 5s);
    poster.join();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_TRUE(allOnMain);
}

TEST(RunLoopPerform, MainQueueIsDrainedByTheMainRunLoop)
{
    std::atomic<bool> ranOnMain{false};
    // Goes through a pool thread first, so the block reaches the main queue from outside the main
    // thread.
    Queue::global().async([&] {
        Queue::main().async([&] {
            ranOnMain = RunLoop::isMainThread();
            RunLoop::main().stop();
        });
    });
    RunLoop::main().runUntil(RunLoop::Clock::now() + 5s);
    EXPECT_TRUE(ranOnMain);
}

TEST(RunLoopPerform, BlockPerformedFromABlockWaitsForTheNextPass)
{
    RunLoop loop;
    int second = 0;
    // The inner block is added while the pass is running. If the same pass picked it up, a block
    // that keeps posting itself could hold the loop in one pass forever.
    loop.perform([&] { loop.perform([&] { ++second; }); });
    EXPECT_EQ(loop.runOnce(0s), 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(loop.runOnce(0s), 1);
    EXPECT_EQ(second, 1);
}

TEST(RunLoopErrors, ThrowingCallbackIsReportedAndTheLoopGoesOn)
{
    CaughtExceptions caught;
    RunLoop loop;
    int after = 0;
    loop.perform([] { throw std::runtime_error("boom"); });
    loop.perform([&] { ++after; });
    ASSERT_TRUE(loop.addTimer(0s, 0s, [] { throw std::runtime_error("tick"); }).ok());
    loop.runUntil(RunLoop::Clock::now() + 50ms);
    EXPECT_EQ(after, 1);
    auto texts = caught.all();
    ASSERT_EQ(texts.size(), 2u);
    // The texts are searched and not compared by position, so the test does not rely on whether
    // the timer or the block comes first.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "RunLoop perform: boom"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "RunLoop timer: tick"), texts.end());
}

TEST(RunLoopSignals, BlockedSignalArrivesThroughTheLoopCoalesced)
{
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // The signal must be blocked before it is sent, since the default action of SIGUSR1 ends the
    // process. The previous mask is kept for the end of the test.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);

    RunLoop loop;
    std::vector<int> got;
    auto id = loop.addSignals({SIGUSR1}, [&](int sig) { got.push_back(sig); });
    ASSERT_TRUE(id.ok()) << id.error().describe();
    // Sent to this thread, which blocks it, so no other thread's default
    // action can take it.
    pthread_kill(pthread_self(), SIGUSR1);
    pthread_kill(pthread_self(), SIGUSR1);
    // Ordinary signals do not queue: the second one merges with the first while it is pending, so
    // two sends give one callback.
    EXPECT_EQ(loop.runOnce(1s), 1);
    EXPECT_EQ(got, std::vector<int>{SIGUSR1});
    EXPECT_EQ(loop.runOnce(20ms), 0);

    // Disabled: the signal stays pending and arrives when enabled again.
    loop.setEnabled(*id, false);
    pthread_kill(pthread_self(), SIGUSR1);
    EXPECT_EQ(loop.runOnce(20ms), 0);
    loop.setEnabled(*id, true);
    EXPECT_EQ(loop.runOnce(1s), 1);
    EXPECT_EQ(got.size(), 2u);

    // The set can change; SIGUSR1 now stays pending and is taken back below.
    sigaddset(&usr1, SIGUSR2);
    // SIGUSR2 also has to be blocked before it is sent below.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    ASSERT_TRUE(loop.setSignals(*id, {SIGUSR2}).ok());
    pthread_kill(pthread_self(), SIGUSR1);
    pthread_kill(pthread_self(), SIGUSR2);
    // Both signals are pending, but only the one in the new set is delivered, so `got` grows from
    // 2 to 3.
    EXPECT_EQ(loop.runOnce(1s), 1);
    EXPECT_EQ(got.back(), SIGUSR2);
    EXPECT_EQ(got.size(), 3u);

    loop.remove(*id);
    // The set held both signals, so it is rebuilt with SIGUSR1 alone. The pending one is then
    // taken with a zero timeout, before the old mask returns; unblocking it while still pending
    // would trigger its default action.
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    timespec zero{};
    EXPECT_EQ(sigtimedwait(&usr1, nullptr, &zero), SIGUSR1);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(RunLoopSignals, InvalidSignalIsRefused)
{
    RunLoop loop;
    // 0 is not a signal number; the refusal comes back as an error value, not as an exception.
    auto id = loop.addSignals({0}, [](int) {});
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error().isPosix(EINVAL));
}
