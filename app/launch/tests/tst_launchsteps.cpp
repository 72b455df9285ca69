// The start-up checks at their places in the application controller's
// start-up: what each answer does to the rest of the start.

// clang-format off
// The controller's fakes use the application object without including it.
#include <QApplication>
#include "app/tests/controllerfakes.h"
// clang-format on

#include "launchtest.h"
#include "tests/support/tempdir.h"

#include <QTest>

#include <filesystem>

namespace kr::app::test {

namespace {

// The controller's queued steps (zero-delay timers) run.
void pump()
{
    // A queued step may itself queue another, so one pass could stop in the middle of a chain.
    // Several passes reach the later links; a timer with a real delay is not waited for here.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A whole start in a temporary folder. The members are destroyed in reverse order, so the
// controller goes first, while the settings, the services and the call list it was built on still
// exist; a new member the controller depends on belongs above it.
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
    // Split from run() so that a test can reach the controller or its launch checks before the
    // start begins, for example to hand over a menu bar. The tests arrange quiet->env before this
    // call, because the checks are built from it here.
    void make()
    {
        controller = std::make_unique<KorvaneController>(settings, *services);
        controller->setLaunchChecks(std::make_shared<LaunchChecks>(quiet->env, settings));
    }
    void run()
    {
        // A test that has not called make() gets its controller here, so its changes to quiet->env
        // still come before the checks are built.
        if (!controller)
            make();
        controller->applicationWillFinishLaunching();
        controller->applicationDidFinishLaunching();
        pump();
    }
};

} // namespace

TEST(LaunchSteps, TheLimitedSystemReachesTheDaemonConnection)
{
    ControllerStart s;
    // User id 0 is root. Together with the read-only root volume below it makes the limited
    // system; the next test keeps the user id and changes the mount alone.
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
    // The same mount line as in the test above, with rw in place of ro in both option fields. Root
    // as the user must not be enough by itself.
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
    // Zero before the start, so the 77 expected at the end can come only from the hook, called
    // with the device number of the volume facts above.
    uint64_t recorded = 0;
    s.quiet->env.recordAppVolumeDevice = [&recorded](uint64_t device) { recorded = device; };
    s.make();
    s.services->launchResults = {1, 0};
    s.run();
    EXPECT_TRUE(s.controller->readOnlyInstall());
    EXPECT_EQ(recorded, 77u);
}

} // namespace kr::app::test

namespace kr::app::test {

TEST(LaunchSteps, TheGraphicsCapabilityReachesTheApplicationSide)
{
    ControllerStart s;
    // 64 << 20 is 67108864 bytes, which the daemon line below must show as 64MB.
    s.quiet->env.graphics
        = std::make_shared<FakeGraphicsProbe>(GraphicsCapability{true, true, 64 << 20});
    s.run();
    EXPECT_TRUE(contains(s.calls, "setMachineSupportsAnimation YES"));
    // The whole list is compared, so a second daemon line would fail the test as well as a wrong
    // one.
    EXPECT_EQ(
        s.quiet->daemonLines,
        std::vector<std::string>{
            "0 Quartz Extreme: Supported, Core Image: Hardware Accelerated, Total VRAM: 64MB"});
    EXPECT_TRUE(s.controller->launchChecks()->richEffectsAvailable());
    // The remote tool rules switch animation support at run time.
    s.controller->setToolEnabled(kKRAnimationsRuleKey, false, Value());
    // The switch is looked for after the queued steps have run, not directly after the call.
    pump();
    EXPECT_TRUE(contains(s.calls, "setMachineSupportsAnimation NO"));
    EXPECT_FALSE(s.controller->launchChecks()->animation().machineSupportsAnimation());
}

} // namespace kr::app::test

namespace kr::app::test {

TEST(LaunchSteps, TheMenusAreCompletedAfterTheAnimations)
{
    for (const bool limited : {false, true}) {
        ControllerStart s;
        s.quiet->env.bundlePath
            = makeBundle(s.dir.path(), "Korvane.app", "com.quenmoor.Korvane2", "3.0.1");
        if (limited) {
            s.quiet->env.realUserId = [] { return uid_t(0); };
            s.quiet->env.mountTable
                = [] { return std::string("23 1 8:2 / / ro,relatime - ext4 /dev/sda2 ro\n"); };
        }
        // Every path is reported as present, so the menus do not depend on what is installed on
        // the machine that runs the test.
        s.quiet->env.fileExists = [](const std::string &) { return true; };
        // The controller is made early because the menu bar must be in the launch checks before
        // the start runs.
        s.make();
        QMenuBar bar;
        QMenu *application = bar.addMenu("Korvane");
        setMenuTag(application->menuAction(), kApplicationMenuTag);
        // Six items numbered 0 to 5, with the insertion tag on number 2. A limited start must
        // leave the count at 6; a normal one must have the refer-a-friend item at index 5, where
        // "About Korvane 5" stood.
        for (int i = 0; i < 6; ++i)
            setMenuTag(application->addAction(QString("About Korvane %1").arg(i)),
                       i == 2 ? kApplicationMenuInsertionTag : 0);
        QMenu *help = bar.addMenu("Help");
        setMenuTag(help->menuAction(), kHelpMenuTag);
        help->addAction("Korvane Help");
        s.controller->launchChecks()->setMenuBar(&bar);
        s.run();
        // The bundle's name stands in the titles ("Korvane" in this bundle).
        EXPECT_EQ(application->actions()[0]->text(), "About Korvane 0");
        // The titles are compared as one list, which checks their order and that no other item was
        // added.
        QStringList helpTitles;
        for (QAction *item : help->actions())
            helpTitles << item->text();
        if (limited) {
            EXPECT_EQ(helpTitles, QStringList({"Korvane Help", "Open Console", "Open Terminal"}));
            EXPECT_EQ(application->actions().size(), 6);
        } else {
            EXPECT_EQ(helpTitles, QStringList({"Korvane Help", "Korvane F.A.Q."}));
            EXPECT_EQ(menuTag(application->actions()[5]), kReferFriendItemTag);
        }
    }
}

TEST(LaunchSteps, TheBundleNameReplacesTheProductNameWhenTheMenusArrive)
{
    // No controller takes part: setMenuBar alone must rename the items, from the bundle path and
    // without settings.
    kr::test::TempDir dir;
    const std::string bundle = dir.path() + "/Vigil.app";
    writeText(bundle + "/Contents/Info.plist",
              *encodeXmlPlist(Value(Value::Dictionary{{"CFBundleName", Value("Vigil")}})));
    LaunchEnvironment env;
    env.bundlePath = bundle;
    LaunchChecks checks(env, nullptr);
    QMenuBar bar;
    QMenu *application = bar.addMenu("Korvane");
    setMenuTag(application->menuAction(), kApplicationMenuTag);
    application->addAction("Quit Korvane");
    QMenu *help = bar.addMenu("Help");
    setMenuTag(help->menuAction(), kHelpMenuTag);
    help->addAction("Korvane Help");
    help->addAction("Korvane Release Notes");
    checks.setMenuBar(&bar);
    EXPECT_EQ(application->title(), "Vigil");
    EXPECT_EQ(application->actions()[0]->text(), "Quit Vigil");
    EXPECT_EQ(help->actions()[0]->text(), "Vigil Help");
    // This title keeps the product name although the bundle is called Vigil, so the renaming must
    // not be a plain replacement over all items.
    EXPECT_EQ(help->actions()[1]->text(), "Korvane Release Notes");
}

} // namespace kr::app::test

namespace kr::app::test {

TEST(LaunchSteps, ARefusedCheckEndsTheStartBeforeTheDaemon)
{
    struct Row
    {
        const char *what;
        std::function<void(ControllerStart &)> arrange;
        // The title expected on the last alert, or null for a refusal whose alerts are not
        // checked.
        const char *lastStep;
    };
    const Row rows[] = {
        {"battery Quit",
         [](ControllerStart &s) {
             // The constructor has already written this tree. It is written again with a
             // discharging battery, and the machine facts are made anew from it.
             makeMachineTree(s.dir.path() + "/machine", 4 << 20, "Discharging");
             s.quiet->env.machineFacts = MachineFacts(s.dir.path() + "/machine");
             s.quiet->answers = {1};
         },
         "Disk Corruption Possibility"},
        {"licence declined",
         [](ControllerStart &s) { s.quiet->env.licenseViewer = [] { return false; }; },
         nullptr},
        {"authentication refused",
         [](ControllerStart &s) {
             s.quiet->env.userIsAdmin = [](uid_t) { return false; };
             s.quiet->env.authority = std::make_shared<QMFakeAuthority>(false);
         },
         "Authentication Failed"},
    };
    for (const Row &row : rows) {
        // Each row has its own start, so the calls and alerts of one refusal cannot satisfy the
        // checks of the next.
        ControllerStart s;
        row.arrange(s);
        s.run();
        EXPECT_TRUE(s.services->terminated) << row.what;
        EXPECT_TRUE(contains(s.calls, "terminate 0")) << row.what;
        EXPECT_FALSE(contains(s.calls, "displayInitializationNotice")) << row.what;
        // position gives -1 for a call that is not in the list: the helper must not have been
        // launched at all.
        EXPECT_EQ(position(s.calls, "launchHelper " + s.dir.path() + "/shared/korvaned"), -1)
            << row.what;
        EXPECT_FALSE(s.controller->launchComplete()) << row.what;
        if (row.lastStep) {
            // An assertion, not an expectation, because back() on an empty vector is undefined.
            ASSERT_FALSE(s.quiet->alerts.empty()) << row.what;
            EXPECT_EQ(s.quiet->alerts.back().title, row.lastStep) << row.what;
        }
    }
}

TEST(LaunchSteps, AcceptedChecksLetTheStartGoOn)
{
    ControllerStart s;
    s.quiet->env.bundlePath
        = makeBundle(s.dir.path(), "Korvane.app", "com.quenmoor.Korvane2", "3.0.1");
    s.quiet->env.licenseViewer = [] { return true; };
    s.quiet->env.externalResources = [] {
        return std::optional<Value::Dictionary>(Value::Dictionary{{"EmailTo", Value("x@y.z")}});
    };
    s.settings->set("AllowSystemFiles", Value(true));
    s.quiet->env.graphics
        = std::make_shared<FakeGraphicsProbe>(GraphicsCapability{true, true, 64 << 20});
    s.run();
    EXPECT_FALSE(s.services->terminated);
    EXPECT_TRUE(s.controller->launchComplete());
    // The key ends in the version of the bundle made above, 3.0.1, so the acceptance is stored for
    // that version.
    EXPECT_TRUE(s.settings->boolean("LicenseAccepted3.0.1"));
    // The shipped settings were loaded (the domain did not exist): they are
    // not stored at quit.
    EXPECT_TRUE(s.controller->externalResourcesLoaded());
    EXPECT_EQ(s.settings->string("EmailTo"), "x@y.z");
    // The system-file warning comes 0.1 s after the interface.
    EXPECT_TRUE(contains(s.calls, "after 0.10"));
    // The alert hangs on a timer with a real delay, which the passes of pump() may not reach.
    // qWaitFor runs the event loop until the alert is there, for 30 seconds at the longest.
    EXPECT_TRUE(QTest::qWaitFor([&s] { return !s.quiet->alerts.empty(); }, 30000));
    ASSERT_EQ(s.quiet->alerts.size(), 1u);
    EXPECT_EQ(s.quiet->alerts[0].title, "System File Support is Active");
}

TEST(LaunchSteps, AReadOnlyInstallCopiedAndRelaunchedEndsThisStart)
{
    // The three answers to the prompt: 1 copies the bundle and relaunches the copy, 0 goes on from
    // the read-only volume, and -1 ends the program without the installer.
    for (const int answer : {1, 0, -1}) {
        ControllerStart s;
        s.quiet->env.volumeFacts = [](const std::string &) {
            InstallVolumeFacts facts;
            facts.readOnly = true;
            return std::optional<InstallVolumeFacts>(facts);
        };
        s.quiet->env.applicationsFolder = s.dir.path() + "/apps";
        std::filesystem::create_directories(s.quiet->env.applicationsFolder);
        s.quiet->env.bundlePath
            = makeBundle(s.dir.path() + "/dvd", "Korvane.app", "com.quenmoor.Korvane2", "3.0.1");
        // The system's own copy function takes the place of the quiet one, so the bundle is really
        // copied, from the dvd folder to the apps folder, both inside the temporary directory.
        s.quiet->env.copyBundle = LaunchEnvironment::system({}).copyBundle;
        s.quiet->answers = {answer};
        s.make();
        s.services->launchResults = {1, 0};
        s.run();
        const std::string copy = s.dir.path() + "/apps/Korvane.app";
        // The agent is quit before the prompt, the installer runs only when
        // the start goes on.
        EXPECT_TRUE(contains(s.calls, "killBackgroundMonitor")) << answer;
        if (answer == 1) {
            // The relaunched path must be the copy in the apps folder, not the bundle on the
            // read-only volume.
            EXPECT_EQ(s.quiet->relaunched, std::vector<std::string>{copy});
            EXPECT_TRUE(s.services->terminated);
            EXPECT_FALSE(contains(s.calls, "installHelper"));
        } else if (answer == 0) {
            EXPECT_TRUE(s.quiet->relaunched.empty());
            EXPECT_TRUE(contains(s.calls, "installHelper"));
            EXPECT_TRUE(s.controller->launchComplete());
        } else {
            EXPECT_TRUE(s.services->terminated);
            EXPECT_FALSE(contains(s.calls, "installHelper"));
        }
    }
}

} // namespace kr::app::test
