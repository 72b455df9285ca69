// Pairing the daemon's request numbers with the outcome callbacks: an
// outcome that comes before or after the wait, on the main thread through
// the pump that lets events in, a refused request, and one that never ends.

#include "media/daemonclient/protocol.h"
#include "media/daemonmediaservices.h"
#include "platform/runloop.h"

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

} // namespace
