/*
 * Exercises queues, semaphores, groups, one-time execution, timer sources and the notification
 * center. Blocks record their effect in captured locals, and the test waits through an empty sync,
 * a group, a semaphore or the main run loop before it reads the result. Tests that deliver to the
 * main queue run the main loop themselves and let the callback stop it, with a time limit so that
 * a lost callback fails the test instead of hanging it.
 */
#include "platform/callbackguard.h"
#include "platform/notificationcenter.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace kr;
using namespace std::chrono_literals;

namespace {

// Counts blocks running at the same time on queues that must never overlap.
struct OverlapDetector
{
    void enter()
    {
        // fetch_add returns the count from before the call, so anything but 0 means another block
        // is still between enter and leave. The flag is not cleared again, which keeps even a
        // brief overlap visible at the end.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
    }
    void leave() { inside.fetch_sub(1); }
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

} // namespace

TEST(SerialQueue, EightProducersKeepTheirOrderAndNeverOverlap)
{
    Queue q = Queue::serial("test.serial");
    constexpr int Producers = 8, PerProducer = 2000;
    std::vector<std::pair<int, int>> seen; // written only from the queue
    OverlapDetector overlap;
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i) {
                // p and i are copied because both loops move on before the block runs.
                q.async([&, p, i] {
                    overlap.enter();
                    seen.emplace_back(p, i);
                    overlap.leave();
                });
            }
        });
    }
    for (auto &t : producers)
        t.join();
    q.sync([] {}); // everything queued before has run

    ASSERT_EQ(seen.size(), size_t(Producers * PerProducer));
    // Producers may interleave freely; only the order within one producer is fixed. next[p] is the
    // number expected from p: (0,0), (3,0), (0,1) passes, while (0,1) ahead of (0,0) fails.
    std::vector<int> next(Producers, 0);
    for (auto [p, i] : seen) {
        ASSERT_EQ(i, next[size_t(p)]) << "producer " << p << " out of order";
        ++next[size_t(p)];
    }
    EXPECT_FALSE(overlap.overlapped);
}

TEST(SerialQueue, QueuesTargetingOneSerialQueueNeverOverlap)
{
    Queue target = Queue::serial("test.target");
    Queue a = Queue::serial("test.a", target);
    Queue b = Queue::serial("test.b", target);
    OverlapDetector overlap;
    std::atomic<int> wrongCurrent{0};
    Group group;
    for (int i = 0; i < 500; ++i) {
        group.async(a, [&] {
            overlap.enter();
            // A block on `a` counts as running on `a` and on the queue it targets, but not on the
            // sibling that shares the target.
            if (!a.isCurrent() || !target.isCurrent() || b.isCurrent())
                ++wrongCurrent;
            overlap.leave();
        });
        group.async(b, [&] {
            overlap.enter();
            overlap.leave();
        });
    }
    ASSERT_TRUE(group.waitFor(10s));
    EXPECT_FALSE(overlap.overlapped);
    EXPECT_EQ(wrongCurrent, 0);
    EXPECT_FALSE(a.isCurrent());
}

TEST(SerialQueue, SyncRunsInOrderAndPassesExceptionsBack)
{
    Queue q = Queue::serial("test.sync");
    std::vector<int> order;
    q.async([&] {
        // Keeps the first block unfinished while sync is called, so a sync that overtook queued
        // work would record 2 before 1.
        std::this_thread::sleep_for(20ms);
        order.push_back(1);
    });
    q.sync([&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_THROW(q.sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
    int value = 0;
    // sync returns only after the block has run, so a plain int can carry the result.
    Queue::global().sync([&] { value = 7; });
    EXPECT_EQ(value, 7);
}

TEST(SerialQueue, SyncOntoTheRunningQueueIsRefused)
{
    Queue target = Queue::serial("test.deadlock.target");
    Queue inner = Queue::serial("test.deadlock.inner", target);
    std::atomic<int> refused{0};
    // A sync onto a serial queue that the calling thread already occupies could never finish: the
    // block would wait for the caller and the caller for the block. The expected answer is a
    // logic_error instead of a hang.
    target.sync([&] {
        try {
            target.sync([] {});
        } catch (const std::logic_error &) {
            ++refused;
        }
        // `inner` needs `target`, which this thread holds.
        try {
            inner.sync([] {});
        } catch (const std::logic_error &) {
            ++refused;
        }
        // Another serial queue on the global pool is fine.
        Queue::serial("test.other").sync([] {});
    });
    EXPECT_EQ(refused, 2);
    // The main thread counts as holding the main queue even when no block is running on it.
    EXPECT_THROW(Queue::main().sync([] {}), std::logic_error) << "tests run on the main thread";
}

TEST(Queue, AfterWaitsAtLeastItsDelay)
{
    Semaphore done;
    auto t0 = Queue::Clock::now();
    Queue::Clock::time_point ranAt;
    Queue::global().after(50ms, [&] {
        // Stored before the signal and read after the wait, so the semaphore orders the two
        // accesses to this plain variable.
        ranAt = Queue::Clock::now();
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(5s));
    EXPECT_GE(ranAt - t0, 50ms);
}

TEST(Queue, AfterOnTheMainQueueRunsOnTheMainThread)
{
    bool onMain = false;
    Queue::main().after(10ms, [&] {
        onMain = RunLoop::isMainThread();
        RunLoop::main().stop();
    });
    RunLoop::main().runUntil(RunLoop::Clock::now() + 5s);
    EXPECT_TRUE(onMain);
}

TEST(Queue, BlockingBlocksDoNotStarveThePool)
{
    // Every block waits until all of them have started: only a pool that
    // grows past the processor count gets through.
    constexpr int Blocks = 24;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    Group group;
    for (int i = 0; i < Blocks; ++i) {
        group.async(Queue::global(Queue::Priority::Low), [&] {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            // Waiting gives up the mutex, so further blocks can count themselves in. The 24th
            // arrival makes the condition true for all those waiting.
            cv.wait_for(lock, 10s, [&] { return arrived == Blocks; });
        });
    }
    ASSERT_TRUE(group.waitFor(20s));
    EXPECT_EQ(arrived, Blocks);
}

TEST(Queue, ThrowingBlockIsReportedWithTheQueueLabel)
{
    std::mutex m;
    std::vector<std::string> where;
    setCallbackExceptionHandler([&](std::exception_ptr, std::string_view w) {
        std::lock_guard lock(m);
        where.emplace_back(w);
    });
    Queue q = Queue::serial("test.throwing");
    int after = 0;
    // An int has no what(), so the report must not depend on std::exception.
    q.async([] { throw 42; });
    q.async([&] { ++after; });
    q.sync([] {});
    // The handler refers to the locals `m` and `where`, so it has to be taken out before they go
    // out of scope. The empty sync above makes sure that both blocks are done by then.
    setCallbackExceptionHandler({});
    EXPECT_EQ(after, 1);
    EXPECT_EQ(where, std::vector<std::string>{"test.throwing"});
}

TEST(Semaphore, CountsSignalsAndTimesOut)
{
    Semaphore s;
    EXPECT_FALSE(s.waitFor(20ms));
    // Signals add up instead of merging: two of them let two waits pass without delay, and the
    // third wait times out.
    s.signal();
    s.signal();
    EXPECT_TRUE(s.waitFor(0s));
    EXPECT_TRUE(s.waitFor(0s));
    EXPECT_FALSE(s.waitFor(10ms));
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        s.signal();
    });
    s.wait();
    t.join();
}

TEST(Once, RunsOnceAcrossThreads)
{
    OnceFlag flag;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { once(flag, [&] { ++runs; }); });
    for (auto &t : threads)
        t.join();
    // All eight threads share one flag, so seven of the calls must skip their block.
    EXPECT_EQ(runs, 1);
}

TEST(Group, NotifyRunsAfterTheLastLeave)
{
    Group group;
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i)
        group.async(Queue::global(), [&] {
            std::this_thread::sleep_for(2ms);
            ++done;
        });
    Semaphore notified;
    int doneAtNotify = -1;
    group.notify(Queue::global(), [&] {
        // Takes the count at the moment the notification runs. Any value below 10 would mean it
        // did not wait for the whole group; -1 would mean it never ran.
        doneAtNotify = done;
        notified.signal();
    });
    ASSERT_TRUE(notified.waitFor(5s));
    EXPECT_EQ(doneAtNotify, 10);
    EXPECT_TRUE(group.waitFor(0s));
    // Each async has already been balanced when its block ended, so the group is empty and one
    // more leave has nothing to match.
    EXPECT_THROW(group.leave(), std::logic_error);
}

TEST(TimerSource, RepeatsAndStopsForGoodWhenCancelled)
{
    std::atomic<int> fired{0};
    Semaphore five;
    TimerSource timer(Queue::serial("test.timer"), 5ms, 5ms, 1ms, [&] {
        // Compares with exactly 5, so later firings do not signal again.
        if (++fired == 5)
            five.signal();
    });
    ASSERT_TRUE(five.waitFor(5s));
    timer.cancel();
    EXPECT_TRUE(timer.isCancelled());
    // Read only after cancel has returned. The timer may fire again between the fifth signal and
    // the cancel, so the number to hold steady is not necessarily 5.
    int atCancel = fired;
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(fired, atCancel);
}

TEST(TimerSource, CancelWaitsForARunningHandler)
{
    std::atomic<bool> started{false}, finished{false};
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> watch = payload;
    // `payload` is captured by copy, which makes the handler an owner. Once the local pointer is
    // reset, the handler's copy alone keeps the int alive, and `watch` shows when it is destroyed.
    TimerSource timer(Queue::global(), 0s, 0s, 0s, [&, payload] {
        started = true;
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    payload.reset();
    // The cancel must land while the handler is sleeping. If it came before the handler started,
    // `finished` could stay false.
    while (!started)
        std::this_thread::sleep_for(1ms);
    timer.cancel();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(watch.expired()) << "the handler is released once cancelled";
}

TEST(TimerSource, HandlerMayCancelItself)
{
    Semaphore done;
    std::atomic<int> fired{0};
    TimerSource timer;
    std::mutex m;
    std::unique_lock lock(m);
    // The handler may fire on a pool thread before the assignment is complete. Holding the mutex
    // across the assignment makes it wait until `timer` is whole.
    timer = TimerSource(Queue::global(), 1ms, 1ms, 0s, [&] {
        ++fired;
        std::lock_guard inner(m); // `timer` is assigned before this runs
        // From inside the handler, cancel must not wait for the running call to end, because that
        // call is this one and the signal below would never come.
        timer.cancel();
        done.signal();
    });
    lock.unlock();
    ASSERT_TRUE(done.waitFor(5s));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fired, 1);
}

TEST(TimerSource, SuspendedTimerIsSilentUntilResumed)
{
    std::atomic<int> fired{0};
    // The long first delay leaves time to suspend before anything is due. The sleep of 250ms then
    // passes the 200ms mark, so a count of 0 comes from the suspension and not from an early look.
    TimerSource timer(Queue::global(), 200ms, 5ms, 0s, [&] { ++fired; });
    timer.suspend();
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(fired, 0);
    timer.resume();
    auto limit = Queue::Clock::now() + 5s;
    while (fired < 2 && Queue::Clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(fired, 2);
}

TEST(TimerSource, LeewayLetsATimerRunLateButNeverEarly)
{
    Semaphore done;
    auto t0 = Queue::Clock::now();
    Queue::Clock::time_point ranAt;
    // Only the lower bound is checked, since how late the handler runs also depends on the load of
    // the machine.
    TimerSource timer(Queue::global(), 30ms, 0s, 20ms, [&] {
        ranAt = Queue::Clock::now();
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(5s));
    EXPECT_GE(ranAt - t0, 30ms);
}

// --- NotificationCenter ------------------------------------------------------

TEST(NotificationCenter, PostCallsMatchingObserversInOrder)
{
    NotificationCenter center;
    std::vector<std::string> calls;
    auto a = center.addObserver("A", [&](const Notification &n) {
        calls.push_back("a:" + std::any_cast<std::string>(n.object));
    });
    auto all
        = center.addObserver("", [&](const Notification &n) { calls.push_back("*:" + n.name); });
    auto a2 = center.addObserver("A", [&](const Notification &n) {
        calls.push_back("a2:" + std::to_string(std::any_cast<int>(n.userInfo.at("count"))));
    });
    // any_cast needs the exact stored type, so the sender is passed as a std::string and not as a
    // bare literal.
    center.post("A", std::string("sender"), {{"count", 3}});
    // No observer is registered under "B", so only the one with the empty name, which matches
    // every post, is called.
    center.post("B");
    EXPECT_EQ(calls, (std::vector<std::string>{"a:sender", "*:A", "a2:3", "*:B"}));

    calls.clear();
    // Covers both ways to unregister: resetting the handle and handing it to the center.
    a.reset();
    center.removeObserver(all);
    center.post("A", std::string("x"), {{"count", 1}});
    EXPECT_EQ(calls, std::vector<std::string>{"a2:1"});
}

TEST(NotificationCenter, ObserverRemovedDuringAPostIsNotCalled)
{
    NotificationCenter center;
    int second = 0;
    NotificationCenter::Observer b;
    // `a` is registered first and so runs first, which lets it remove `b` while the post is still
    // under way. `b` is declared ahead of it so that the lambda can refer to it.
    auto a = center.addObserver("N", [&](const Notification &) { b.reset(); });
    b = center.addObserver("N", [&](const Notification &) { ++second; });
    center.post("N");
    EXPECT_EQ(second, 0);
}

TEST(NotificationCenter, ThrowingObserverDoesNotStopTheOthers)
{
    std::vector<std::string> where;
    setCallbackExceptionHandler(
        [&](std::exception_ptr, std::string_view w) { where.emplace_back(w); });
    NotificationCenter center;
    int later = 0;
    auto a
        = center.addObserver("Fails", [](const Notification &) { throw std::runtime_error("x"); });
    auto b = center.addObserver("Fails", [&](const Notification &) { ++later; });
    center.post("Fails");
    setCallbackExceptionHandler({});
    EXPECT_EQ(later, 1);
    EXPECT_EQ(where, std::vector<std::string>{"Fails"});
}

TEST(NotificationCenter, PostOnMainDeliversOnTheMainThread)
{
    auto &center = NotificationCenter::defaultCenter();
    std::atomic<bool> onMain{false};
    auto observer = center.addObserver("MainOnly", [&](const Notification &) {
        onMain = RunLoop::isMainThread();
        RunLoop::main().stop();
    });
    // Posted from a pool thread, so the observer can run on the main thread only if the center
    // hands the call over.
    Queue::global().async([&] { center.postOnMain({"MainOnly", {}, {}}); });
    RunLoop::main().runUntil(RunLoop::Clock::now() + 5s);
    EXPECT_TRUE(onMain);
}

TEST(NotificationCenter, ObserverMayOutliveItsCenter)
{
    NotificationCenter::Observer observer;
    {
        NotificationCenter center;
        observer = center.addObserver("X", [](const Notification &) {});
        EXPECT_TRUE(observer.active());
    }
    // The center is gone by now, so the handle has to cope with having nothing left to unregister
    // from.
    observer.reset();
    EXPECT_FALSE(observer.active());
}
