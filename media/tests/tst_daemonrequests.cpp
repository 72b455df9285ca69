// Pairing the daemon's request numbers with the outcome callbacks: an
// outcome that comes before or after the wait, on the main thread through
// the pump that lets events in, a refused request, and one that never ends.

#include "media/daemonclient/helperproxy.h"
#include "media/daemonclient/protocol.h"
#include "media/daemonmediaservices.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "platform/runloop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::media;
using namespace std::chrono_literals;

namespace {

Value outcome(int64_t request, int status)
{
    return Value::dictionary({{"request", request}, {"dev", "sdz"}, {"status", status}});
}

struct PumpGuard
{
    ~PumpGuard()
    {
        DaemonMediaRequests::setMainThreadPump(
            [](std::chrono::milliseconds most) { RunLoop::main().runOnce(most); });
    }
};

TEST(DaemonMediaRequests, OutcomesMeetTheirRequests)
{
    PumpGuard restore;
    std::vector<std::string> sent;
    int64_t next = 0;
    std::shared_ptr<DaemonMediaRequests> requests;
    requests = std::make_shared<DaemonMediaRequests>(
        [&](const std::string &op, Value::Array args) -> Result<Value> {
            sent.push_back(op + " " + args.at(0)["dev"].toString());
            return Value(++next);
        });

    // On the main thread the outcome arrives while the pump runs (as the
    // connection's callbacks do).
    int pumped = 0;
    DaemonMediaRequests::setMainThreadPump([&](std::chrono::milliseconds) {
        if (++pumped == 3) {
            EXPECT_FALSE(requests->deliver("progressReport:", outcome(1, 5)));
            EXPECT_TRUE(requests->deliver(UiCallback::MediaSMARTStatusDidEnd, outcome(1, -2)));
        }
    });
    auto first = requests->request("SMARTStatusForMedia:", "sdz", 5s);
    ASSERT_TRUE(first.ok()) << first.error().describe();
    EXPECT_EQ((*first)["status"].toInt64(), -2);
    EXPECT_EQ(pumped, 3);

    // From another thread, an outcome that came before the wait began.
    std::thread worker([&] {
        requests->deliver(UiCallback::MediaProbeDidEnd, outcome(2, 0));
        auto second = requests->request("probeMedia:", "sdz", 5s);
        ASSERT_TRUE(second.ok());
        EXPECT_EQ((*second)["status"].toInt64(), 0);
    });
    worker.join();
    EXPECT_EQ(sent, (std::vector<std::string>{"SMARTStatusForMedia: sdz", "probeMedia: sdz"}));
}

TEST(DaemonMediaRequests, RefusedAndUnansweredRequestsFail)
{
    PumpGuard restore;
    DaemonMediaRequests::setMainThreadPump(
        [](std::chrono::milliseconds most) { std::this_thread::sleep_for(most); });
    DaemonMediaRequests refused(
        [](const std::string &, Value::Array) -> Result<Value> { return Value(-1); });
    auto r = refused.request("probeMedia:", "nosuch", 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().isPosix(ENODEV));

    DaemonMediaRequests silent(
        [](const std::string &, Value::Array) -> Result<Value> { return Value(9); });
    auto t = silent.request("probeMedia:", "sdz", 200ms);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().isPosix(ETIMEDOUT));

    DaemonSMARTService service(std::make_shared<DaemonMediaRequests>(
        [](const std::string &, Value::Array) -> Result<Value> {
            return Error::posix(ENOTCONN, "no daemon");
        }));
    EXPECT_EQ(service.queryStatus("sdz"), SMARTCode::Failed);
}

// A media model asks about every medium at once; the daemon serves a user
// only so many requests together and refuses the rest. The process keeps
// its own requests under that: every one of many asked together is served.
TEST(DaemonMediaRequests, ManyAskedTogetherStayUnderTheDaemonsLimitAndAllAreServed)
{
    constexpr int kAsked = 24;
    constexpr int kDaemonsLimit = 16;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int64_t> pending;
    int calls = 0, mostAtOnce = 0;
    int64_t next = 0;
    bool done = false;
    std::shared_ptr<DaemonMediaRequests> requests = std::make_shared<DaemonMediaRequests>(
        [&](const std::string &, Value::Array) -> Result<Value> {
            std::lock_guard lock(mutex);
            ++calls;
            if (int(pending.size()) >= kDaemonsLimit) {
                changed.notify_all();
                return Value(int64_t(-1));
            }
            pending.push_back(++next);
            mostAtOnce = std::max(mostAtOnce, int(pending.size()));
            changed.notify_all();
            return Value(next);
        });
    // The daemon answers a request once several wait or all have asked.
    std::thread daemon([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] {
                return done || (!pending.empty() && (pending.size() >= 4 || calls == kAsked));
            });
            if (done)
                return;
            const int64_t number = pending.front();
            pending.pop_front();
            lock.unlock();
            requests->deliver(UiCallback::MediaProbeDidEnd, outcome(number, 0));
            lock.lock();
        }
    });
    std::atomic<int> served{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < kAsked; ++i)
        askers.emplace_back([&] {
            if (requests->request("probeMedia:", "sdz", 60s).ok())
                ++served;
        });
    for (std::thread &t : askers)
        t.join();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    daemon.join();
    EXPECT_EQ(served.load(), kAsked);
    EXPECT_EQ(calls, kAsked);
    EXPECT_LE(mostAtOnce, kDaemonsLimit / 2);
}

// At the program's end the main queue, through which the daemon's outcomes
// come, runs no more: a thread of the media model waiting for one (a table
// read for a device event) gives up when probing stops, instead of holding
// the exit until its time-out; a program made anew asks again.
TEST(DaemonMediaRequests, GiveUpWhenTheProgramEnds)
{
    auto source = FakeDeviceSource::fromValue(Value::dictionary({{"devices", Value::Array{}}}));
    ASSERT_TRUE(source.ok()) << source.error().describe();
    auto controller = ExtFSMediaController::create(std::move(*source));
    std::atomic<int64_t> next{0};
    DaemonMediaRequests unanswered(
        [&](const std::string &, Value::Array) -> Result<Value> { return Value(++next); });

    std::optional<Result<Value>> waited;
    std::thread reader([&] { waited = unanswered.request("contentNamesForMedia:", "sdz"); });
    while (next.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(controller->stopProbing(60s));
    reader.join();
    ASSERT_TRUE(waited && !waited->ok());
    EXPECT_TRUE(waited->error().isPosix(ECANCELED)) << waited->error().describe();
    auto late = unanswered.request("probeMedia:", "sdz");
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().isPosix(ECANCELED));

    controller->resumeProbing();
    std::thread answer([&] {
        while (next.load() < 2)
            std::this_thread::yield();
        unanswered.deliver(UiCallback::MediaContentDidEnd, outcome(2, 0));
    });
    auto again = unanswered.request("contentNamesForMedia:", "sdz");
    answer.join();
    ASSERT_TRUE(again.ok()) << again.error().describe();
    EXPECT_EQ((*again)["status"].toInt64(), 0);
}

// The media model's threads still run while the process exits: a thread
// asking the daemon then (a partition table read for a device event) gets
// the process's requests whole, though the statics made after the model
// are gone by then.
void askWhileExiting()
{
    auto requests = DaemonMediaRequests::overHelperProxy();
    if (!requests)
        std::_Exit(3);
    // No daemon is connected: refused, not waited for.
    auto answer = requests->request("probeMedia:", "loop0", 1s);
    if (answer.ok())
        std::_Exit(4);
}

TEST(DaemonMediaRequests, StayWholeWhileTheProcessExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the requests are made: it runs after the
            // exit has destroyed what was made later.
            std::atexit(askWhileExiting);
            KRHelperProxy::initWithPath("", nullptr);
            if (!DaemonMediaRequests::overHelperProxy())
                std::_Exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "");
}

} // namespace
