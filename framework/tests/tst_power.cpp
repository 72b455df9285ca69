// Power events through the fake backend: the message table, assertions and
// power-source notices; and the machine's backend without a login manager.

#include "framework/power.h"
#include "platform/fileio.h"
#include "platform/notificationcenter.h"
#include "testapp.h"
#include "tests/support/tempdir.h"

#include <any>
#include <fstream>

#include <gtest/gtest.h>

using namespace kr;
using kr::test::app;

namespace {

FakePowerBackend *installFake()
{
    auto fake = std::make_unique<FakePowerBackend>();
    FakePowerBackend *raw = fake.get();
    QMApplication::setPowerBackend(std::move(fake));
    return raw;
}

TEST(Power, MessageTableCallsOneHookEach)
{
    FakePowerBackend *fake = installFake();
    app().registerForPowerEvents();

    struct Case
    {
        PowerMessage message;
        bool maySleep;
        std::optional<bool> reply;
        std::vector<std::string> hooks;
    };
    const Case cases[] = {
        {PowerMessage::CanSleep, true, true, {"shouldSleep"}},
        {PowerMessage::CanSleep, false, false, {"shouldSleep"}}, // the sleep is cancelled
        {PowerMessage::WillSleep, true, true, {"willSleep"}},
        {PowerMessage::WillRestart, true, true, {"willSleep", "willPowerOff"}},
        {PowerMessage::WillPowerOn, true, true, {"willWake"}},
        {PowerMessage::HasPoweredOn, true, true, {"didWake"}},
        {PowerMessage::Other, true, std::nullopt, {}},
    };
    for (const Case &c : cases) {
        app().hooks.clear();
        app().maySleep = c.maySleep;
        EXPECT_EQ(fake->send(c.message), c.reply) << int(c.message);
        EXPECT_EQ(app().hooks, c.hooks) << int(c.message);
    }

    // A hook that throws is logged under the callback's name.
    app().takeLines();
    app().throwInHooks = true;
    EXPECT_EQ(fake->send(PowerMessage::CanSleep), std::nullopt);
    app().throwInHooks = false;
    auto lines = app().takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("1 iokpm_callback::", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Exception: hook failed"), std::string::npos);
}

TEST(Power, WithoutAPowerManagerNothingIsDelivered)
{
    FakePowerBackend *fake = installFake();
    fake->failSystemPower = true;
    app().hooks.clear();
    app().registerForPowerEvents();
    EXPECT_EQ(fake->send(PowerMessage::WillSleep), std::nullopt);
    EXPECT_TRUE(app().hooks.empty());
}

TEST(Power, AssertionsAreTakenAndReleased)
{
    FakePowerBackend *fake = installFake();
    auto system = app().preventSystemIdleSleep("surface scan");
    auto display = app().preventDisplaySleep("movie");
    ASSERT_TRUE(system && display);
    ASSERT_EQ(fake->assertions.size(), 2u);
    EXPECT_EQ(fake->assertions[0].type, "PreventUserIdleSystemSleep");
    EXPECT_EQ(fake->assertions[0].reason, "surface scan");
    EXPECT_EQ(fake->assertions[1].type, "PreventUserIdleDisplaySleep");

    app().allowSleep(system);
    ASSERT_EQ(fake->assertions.size(), 1u);
    EXPECT_EQ(fake->assertions[0].id, *display);
    app().allowSleep(std::nullopt); // nothing

    // A failing release is logged with the platform's code.
    app().takeLines();
    app().allowSleep(system); // already released
    auto lines = app().takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2 allow sleep failed with 0xE00002C2");
    app().allowSleep(display);
    EXPECT_TRUE(fake->assertions.empty());

    // A timeout releases it by itself.
    auto timed = app().preventSleep("PreventUserIdleSystemSleep", "brief", 0.05);
    ASSERT_TRUE(timed);
    EXPECT_EQ(fake->assertions.size(), 1u);
    app().waitInEventLoopFor(0.3);
    EXPECT_TRUE(fake->assertions.empty());

    fake->failAssertions = true;
    EXPECT_FALSE(app().preventSystemIdleSleep("refused"));
}

TEST(Power, PowerSourceChangePostsTheNotice)
{
    test::TempDir root;
    const std::string bat = root.path() + "/sys/class/power_supply/BAT0";
    ASSERT_TRUE(makeDirectories(bat));
    std::ofstream(bat + "/type") << "Battery\n";
    std::ofstream(bat + "/status") << "Discharging\n";
    QMApplication::setMachineFactsSource(MachineFacts(root.path()));

    FakePowerBackend *fake = installFake();
    std::vector<std::string> posted;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kPowerSourceDidChangeNotification,
        [&](const Notification &n) { posted.push_back(std::any_cast<std::string>(n.object)); });
    app().registerForPowerEvents(); // with a battery: also the source changes
    fake->sendPowerSourceChange();
    std::ofstream(bat + "/status") << "Charging\n";
    fake->sendPowerSourceChange();
    // The did-finish hook posts the notice too.
    app().applicationDidFinishLaunching();
    EXPECT_TRUE(app().launchComplete());
    EXPECT_EQ(
        posted,
        (std::vector<std::string>{"QMPowerSourceBattery", "QMPowerSourceAC", "QMPowerSourceAC"}));
    QMApplication::setMachineFactsSource(MachineFacts());
}

TEST(Power, MachineBackendWithoutLoginManager)
{
    // Point the system bus at nothing: registration and assertions fail
    // quietly and the program goes on.
    const char *old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto backend = makeSystemPowerBackend();
    EXPECT_FALSE(backend->registerForSystemPower([](PowerMessage, PowerBackend::Reply) {}));
    EXPECT_FALSE(backend->createAssertion("PreventUserIdleSystemSleep", "x"));
    EXPECT_NE(backend->releaseAssertion(1), 0u);
    if (old)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
