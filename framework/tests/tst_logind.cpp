// The machine's power backend against a stand-in login manager on a private
// message bus: sleep and wake signals become power messages, the delay lock
// is released when the sleep is acknowledged and taken again on wake, and
// assertions are block locks that end when released.

#include "framework/power.h"
#include "platform/runloop.h"
#include "tests/support/fakelogind.h"
#include "tests/support/skip.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

using namespace kr;

namespace {

using kr::test::FakeLogind;

// A private message bus for the test's lifetime.
class PrivateBus
{
public:
    PrivateBus()
    {
        int out[2];
        if (::pipe(out) < 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("dbus-daemon",
                     "dbus-daemon",
                     "--session",
                     "--nofork",
                     "--print-address=1",
                     static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char buf[512];
        std::string text;
        pollfd p{out[0], POLLIN, 0};
        while (text.find('\n') == std::string::npos && ::poll(&p, 1, 5000) == 1) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, size_t(n));
        }
        ::close(out[0]);
        if (auto nl = text.find('\n'); nl != std::string::npos)
            m_address = text.substr(0, nl);
    }
    ~PrivateBus()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string &address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

template<class Pred>
bool pumpUntil(Pred pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred() && std::chrono::steady_clock::now() < deadline)
        RunLoop::current().runOnce(std::chrono::milliseconds(20));
    return pred();
}

TEST(Logind, SleepWakeAndLocksOverAPrivateBus)
{
    KR_TEST_SKIP_WITH(test::whyNoProgram("dbus-daemon"));
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon gave no address";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

    auto backend = makeSystemPowerBackend();
    std::vector<PowerMessage> messages;
    PowerBackend::Reply pendingReply;
    auto status = backend->registerForSystemPower([&](PowerMessage m, PowerBackend::Reply reply) {
        messages.push_back(m);
        if (m == PowerMessage::WillSleep)
            pendingReply = reply;
        else
            reply(true);
    });
    ASSERT_TRUE(status) << status.error().describe();
    auto locks = logind.locks();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].what, "sleep:shutdown");
    EXPECT_EQ(locks[0].mode, "delay");
    EXPECT_EQ(locks[0].who, "Korvane");

    // Sleep: the delay lock is held until the hooks have acknowledged.
    logind.prepareForSleep(true);
    ASSERT_TRUE(pumpUntil([&] { return !messages.empty(); }));
    EXPECT_EQ(messages, std::vector<PowerMessage>{PowerMessage::WillSleep});
    EXPECT_FALSE(logind.released(0));
    pendingReply(true);
    EXPECT_TRUE(logind.released(0));

    // Wake: will-power-on, then has-powered-on, and a new delay lock.
    logind.prepareForSleep(false);
    ASSERT_TRUE(pumpUntil([&] { return messages.size() == 3; }));
    EXPECT_EQ(messages[1], PowerMessage::WillPowerOn);
    EXPECT_EQ(messages[2], PowerMessage::HasPoweredOn);
    ASSERT_EQ(logind.locks().size(), 2u);
    EXPECT_EQ(logind.locks()[1].mode, "delay");

    // An assertion is a block lock until released.
    auto id = backend->createAssertion("PreventUserIdleSystemSleep", "surface scan");
    ASSERT_TRUE(id) << id.error().describe();
    ASSERT_EQ(logind.locks().size(), 3u);
    EXPECT_EQ(logind.locks()[2].what, "sleep");
    EXPECT_EQ(logind.locks()[2].why, "surface scan");
    EXPECT_EQ(logind.locks()[2].mode, "block");
    EXPECT_FALSE(logind.released(2));
    EXPECT_EQ(backend->releaseAssertion(*id), 0u);
    EXPECT_TRUE(logind.released(2));
    EXPECT_NE(backend->releaseAssertion(*id), 0u);

    backend.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace

TEST(Logind, ARestartIsOneInteractiveRebootRequest)
{
    KR_TEST_SKIP_WITH(test::whyNoProgram("dbus-daemon"));
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon gave no address";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    auto backend = makeSystemPowerBackend();
    // The call returns once the login manager answered.
    EXPECT_TRUE(backend->restartSystem().ok());
    EXPECT_EQ(logind.reboots(), std::vector<bool>{true});
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

    // Without a login manager on the bus the request fails.
    PrivateBus empty;
    ASSERT_FALSE(empty.address().empty());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", empty.address().c_str(), 1);
    auto alone = makeSystemPowerBackend();
    EXPECT_FALSE(alone->restartSystem().ok());
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

    // The fake records the request.
    FakePowerBackend fake;
    EXPECT_TRUE(fake.restartSystem().ok());
    fake.failRestart = true;
    EXPECT_FALSE(fake.restartSystem().ok());
    EXPECT_EQ(fake.restartRequests, 2);
}
