// Delayed calls on the main run loop: order, per-owner cancelling, the
// manual clock and the real one.

#include "platform/callbackguard.h"
#include "platform/delayedcalls.h"
#include "platform/runloop.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kr;
using namespace std::chrono_literals;

namespace {

// DelayedCalls::main() is shared by the whole process, so the destructor restores the real clock
// even when an assertion leaves the test early. Declare it before making calls, so that their due
// times are counted on the manual clock.
struct ManualClock
{
    ManualClock() { DelayedCalls::main().useManualClock(); }
    ~ManualClock() { DelayedCalls::main().useRealClock(); }
};

} // namespace

TEST(DelayedCalls, RunInDueOrderAndSameTimesInTheOrderMade)
{
    ManualClock clock;
    auto &calls = DelayedCalls::main();
    std::vector<std::string> seen;
    int a = 0;
    calls.perform(&a, "late", 2.0, [&] { seen.push_back("late"); });
    calls.perform(&a, "first", 0.5, [&] { seen.push_back("first"); });
    calls.perform(&a, "second", 0.5, [&] { seen.push_back("second"); });
    calls.perform(&a, "now", 0.0, [&] { seen.push_back("now"); });
    EXPECT_TRUE(seen.empty()) << "a zero delay never runs inside the call that makes it";
    // Even a zero delay waits for the clock to be advanced, if only by 0 s.
    calls.advance(0s);
    EXPECT_EQ(seen, std::vector<std::string>({"now"}));
    // The clock now stands at 0.499 s, just short of the two calls due at 0.5 s. One more
    // millisecond reaches their time exactly, and that is enough to run them.
    calls.advance(499ms);
    EXPECT_EQ(seen.size(), 1u);
    calls.advance(1ms);
    EXPECT_EQ(seen, std::vector<std::string>({"now", "first", "second"}));
    calls.advance(10s);
    EXPECT_EQ(seen.back(), "late");
    EXPECT_EQ(calls.pending(&a), 0u);
}

TEST(DelayedCalls, CancellingAnOwnerLeavesOtherOwnersAlone)
{
    ManualClock clock;
    auto &calls = DelayedCalls::main();
    // Owners are told apart by address, so the integers serve only as two distinct places.
    int a = 0, b = 0;
    std::vector<std::string> seen;
    calls.perform(&a, "x", 1.0, [&] { seen.push_back("a.x"); });
    calls.perform(&a, "y", 1.0, [&] { seen.push_back("a.y"); });
    calls.perform(&b, "x", 1.0, [&] { seen.push_back("b.x"); });
    EXPECT_EQ(calls.pending(&a), 2u);
    // With a name, pending counts only the owner's calls of that name. The "x" of b shares its
    // name with one of a's calls and must survive all that is cancelled for a.
    EXPECT_EQ(calls.pending(&a, "y"), 1u);
    calls.cancel(&a, "y");
    EXPECT_EQ(calls.pending(&a), 1u);
    calls.cancelAll(&a);
    EXPECT_EQ(calls.pending(&a), 0u);
    calls.advance(1s);
    EXPECT_EQ(seen, std::vector<std::string>({"b.x"}));
    // perform returns a number that cancels this one call without naming its owner.
    uint64_t id = calls.perform(&b, "z", 1.0, [&] { seen.push_back("b.z"); });
    calls.cancel(id);
    calls.advance(2s);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(DelayedCalls, CallsMadeByADueCallRunWhenTheyAreDueWithinTheSameAdvance)
{
    ManualClock clock;
    auto &calls = DelayedCalls::main();
    int a = 0;
    std::vector<int> seen;
    calls.perform(&a, "outer", 0.1, [&] {
        seen.push_back(1);
        // This call is due as soon as it is made, so the advance that is still running picks it
        // up. The next one needs five more seconds, which an advance of 1 s cannot cover.
        calls.perform(&a, "inner", 0.0, [&] { seen.push_back(2); });
        calls.perform(&a, "later", 5.0, [&] { seen.push_back(3); });
    });
    calls.advance(1s);
    EXPECT_EQ(seen, std::vector<int>({1, 2}));
    EXPECT_EQ(calls.pending(&a, "later"), 1u);
    // The call left over holds references to locals of this test, while the queue lives on after
    // it, so it has to be cancelled here.
    calls.cancelAll(&a);
}

TEST(DelayedCalls, TheRealClockRunsCallsFromTheMainLoop)
{
    auto &calls = DelayedCalls::main();
    int a = 0;
    std::vector<int> seen;
    // Far enough apart that a loaded machine between the two lines does not
    // make "b" due first.
    calls.perform(&a, "b", 1.0, [&] { seen.push_back(2); });
    calls.perform(&a, "a", 0.0, [&] { seen.push_back(1); });
    // The limit turns a call that never runs into a failed comparison instead of an endless loop.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline)
        RunLoop::main().runOnce(50ms);
    EXPECT_EQ(seen, std::vector<int>({1, 2}));
}

TEST(CallbackExceptionScope, ExceptionsReportedInsideGoToTheScopeInnermostFirst)
{
    std::vector<std::string> seen;
    {
        CallbackExceptionScope outer([&](std::exception_ptr, std::string_view where) {
            seen.push_back("outer:" + std::string(where));
        });
        // guardedCall catches the exception and hands it to the current scope, so the test goes on
        // to the next line.
        guardedCall("a", [] { throw std::runtime_error("x"); });
        {
            CallbackExceptionScope inner([&](std::exception_ptr error, std::string_view where) {
                // An exception_ptr cannot be read directly; its message is reached by throwing it
                // again and catching it.
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception &e) {
                    seen.push_back("inner:" + std::string(where) + ":" + e.what());
                }
            });
            guardedCall("b", [] { throw std::runtime_error("y"); });
        }
        // The inner scope ended with its block, so reports go to the outer one again.
        guardedCall("c", [] { throw std::runtime_error("z"); });
    }
    EXPECT_EQ(seen, std::vector<std::string>({"outer:a", "inner:b:y", "outer:c"}));
}
