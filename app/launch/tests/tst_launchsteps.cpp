// The start-up checks at their places in the application controller's
// start-up: what each answer does to the rest of the start.

#include "app/tests/controllerfakes.h"
#include "launchtest.h"
#include "tests/support/tempdir.h"

#include <QApplication>

namespace kr::app::test {

namespace {

struct ControllerStart
{
    kr::test::TempDir dir;
    Calls calls;
    std::unique_ptr<FakeServices> services;
    std::shared_ptr<Defaults> settings;
    std::unique_ptr<QuietEnvironment> quiet;
    std::unique_ptr<KorvaneController> controller;

    ControllerStart()
    {
        makeMachineTree(dir.path() + "/machine", 4 << 20);
        services = std::make_unique<FakeServices>(calls, dir.path());
        settings = std::make_shared<Defaults>(kKorvaneDomain, dir.path());
        quiet = std::make_unique<QuietEnvironment>(dir.path() + "/machine");
        quiet->env.bundlePath = services->bundlePath();
    }
    void make()
    {
        controller = std::make_unique<KorvaneController>(settings, *services);
        controller->setLaunchChecks(std::make_shared<LaunchChecks>(quiet->env, settings));
    }
    void run()
    {
        if (!controller)
            make();
        controller->applicationWillFinishLaunching();
        controller->applicationDidFinishLaunching();
        QCoreApplication::sendPostedEvents();
    }
};

} // namespace

TEST(LaunchSteps, TheLimitedSystemReachesTheDaemonConnection)
{
    ControllerStart s;
    s.quiet->env.realUserId = [] { return uid_t(0); };
    s.quiet->env.mountTable
        = [] { return std::string("23 1 8:2 / / ro,relatime - ext4 /dev/sda2 ro\n"); };
    s.run();
    EXPECT_TRUE(s.controller->limitedSystem());
    EXPECT_TRUE(contains(s.calls, "launchHelper " + s.dir.path() + "/shared/korvaned limited"));
    EXPECT_TRUE(contains(s.calls, "daemonLog 0 Limited System environment appears active"));
}

TEST(LaunchSteps, AWritableRootIsNoLimitedSystem)
{
    ControllerStart s;
    s.quiet->env.realUserId = [] { return uid_t(0); };
    s.quiet->env.mountTable
        = [] { return std::string("23 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n"); };
    s.run();
    EXPECT_FALSE(s.controller->limitedSystem());
    EXPECT_FALSE(contains(s.calls, "daemonLog 0 Limited System environment appears active"));
}

TEST(LaunchSteps, AReadOnlyInstallAndTheApplicationVolumeAreRecorded)
{
    ControllerStart s;
    s.quiet->env.volumeFacts = [](const std::string &) {
        InstallVolumeFacts facts;
        facts.readOnly = true;
        facts.device = 77;
        return std::optional<InstallVolumeFacts>(facts);
    };
    uint64_t recorded = 0;
    s.quiet->env.recordAppVolumeDevice = [&recorded](uint64_t device) { recorded = device; };
    s.make();
    s.services->launchResults = {1, 0};
    s.run();
    EXPECT_TRUE(s.controller->readOnlyInstall());
    EXPECT_EQ(recorded, 77u);
}

} // namespace kr::app::test
