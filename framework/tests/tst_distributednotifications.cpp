/*
 * Sends notices between two distributed centers on a private session bus, each center tied to a
 * local notification center of its own. The listener must observe a name before the poster sends
 * it; the notice then crosses the bus and reaches the local observer while the main loop runs. A
 * bus that cannot be reached must make both posting and observing fail.
 */
#include "framework/distributednotifications.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "tests/support/privatesessionbus.h"
#include "tests/support/skip.h"

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>
#include <unistd.h>

namespace kr {
namespace {

TEST(DistributedNotifications, NoticesReachOtherProgramsOfTheSession)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    test::PrivateSessionBus session;
    ASSERT_FALSE(session.address().empty());
    NotificationCenter receiving;
    NotificationCenter sending;
    DistributedNotificationCenter listener(session.address(), &receiving);
    DistributedNotificationCenter poster(session.address(), &sending);
    const std::string name = "0EE45C09963B4CFAA5CE82E082449717";
    ASSERT_TRUE(listener.observe(name).ok());

    std::vector<Notification> seen;
    auto observer = receiving.addObserver("", [&](const Notification &n) { seen.push_back(n); });
    // Posted first on purpose: if it were passed on, it would arrive ahead of the observed notice
    // and spoil the checks of count and name.
    ASSERT_TRUE(poster.post("Unobserved", {{"x", Value(1)}}).ok());
    ASSERT_TRUE(poster.post(name, {{name, Value("com.quenmoor.Korvane2")}, {"n", Value(3)}}).ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.empty() && std::chrono::steady_clock::now() < deadline)
        RunLoop::main().runOnce(std::chrono::milliseconds(50));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, name);
    EXPECT_EQ(std::any_cast<Value>(seen[0].userInfo.at(name)).toString(), "com.quenmoor.Korvane2");
    EXPECT_EQ(std::any_cast<Value>(seen[0].userInfo.at("n")).toInt64(), 3);
}

TEST(DistributedNotifications, WithoutABusNothingIsSent)
{
    DistributedNotificationCenter none("unix:path=/nonexistent/bus");
    EXPECT_FALSE(none.post("x").ok());
    EXPECT_FALSE(none.observe("x").ok());
}

} // namespace
} // namespace kr
