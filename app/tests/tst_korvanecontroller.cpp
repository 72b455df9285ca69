// The application controller: its settings, the order of its start-up over
// fakes of the daemon launcher and installer, window, media, agent and crash
// reporter, the start-up failures, quitting, remounting after an operation
// and the menu rules.

#include "app/korvanecontroller.h"
#include "app/notify/notificationcontrollers.h"
#include "app/tests/apptest.h"
#include "app/tests/controllerfakes.h"
#include "app/update/updatecontroller.h"
#include "platform/plist.h"
#include "tests/support/tempdir.h"

#include <QApplication>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// The plist name is the domain plus ".plist", the place where Defaults looks in the same folder.
// ASSERT_TRUE returns only from this helper, so a failed encoding marks the test failed but the
// caller goes on. Call it before make() or run(), so that the values are on disk when the
// controller starts.
void writeDomain(const std::string &folder, const std::string &domain, const Value::Dictionary &d)
{
    auto xml = encodeXmlPlist(Value(d));
    ASSERT_TRUE(xml);
    std::ofstream(folder + "/" + domain + ".plist") << *xml;
}

// A domain that does not exist reads as an empty dictionary, so a test can check for an absent key
// without first checking for the file. It reads the folder, not a live Defaults object, so it sees
// only what has been written out.
Value::Dictionary readDomain(const std::string &folder, const std::string &domain)
{
    auto d = Defaults::readDomain(domain, folder);
    return d ? *d : Value::Dictionary{};
}

// One start of the program in a temporary folder of its own. The order of the fields matters: they
// are destroyed in reverse, so the controller goes before the services it refers to, and those go
// before the call record and the folder.
struct Start
{
    kr::test::TempDir dir;
    Calls calls;
    std::unique_ptr<FakeServices> services;
    std::shared_ptr<Defaults> settings;
    std::unique_ptr<RecordingController> controller;

    // Only the services are made here, so a test can still set launch results, the user id or
    // domain files before the controller exists.
    Start() { services = std::make_unique<FakeServices>(calls, dir.path()); }
    // Opens the settings over the temporary folder, then builds the controller on them.
    // Registration of the defaults already happens here, so domain files must be written first.
    RecordingController &make()
    {
        settings = std::make_shared<Defaults>(kKorvaneDomain, dir.path());
        controller = std::make_unique<RecordingController>(settings, *services);
        return *controller;
    }
    // Both start-up steps, then the queued work.
    void run()
    {
        // A controller that the test has already made is kept, together with the flags set on it.
        // Building a new one here would lose them, for example limitedAtBoot.
        if (!controller)
            make();
        controller->applicationWillFinishLaunching();
        controller->applicationDidFinishLaunching();
        pumpQueued();
    }
    // The calls from the first occurrence of the given one, that call included. If it was never
    // recorded the result is empty, so callers check the size before they take iterators into it.
    Calls after(const std::string &first) const
    {
        const int at = position(calls, first);
        return at < 0 ? Calls{} : Calls(calls.begin() + at, calls.end());
    }
};

const char *kSupport = kSupportSentence;

} // namespace

TEST(KorvaneController, StartUpRunsItsStepsInOrder)
{
    Start s;
    s.run();
    const std::string daemon = s.dir.path() + "/shared/korvaned";
    // The whole record is compared, so an extra, missing or moved call fails the test. The folder
    // starts without a settings domain, which is why loadExternalResources appears. The two update
    // steps appear because BBNetUpdateDontAskConnect counts as true when nothing is stored.
    const Calls expected = {
        "base.applicationWillFinishLaunching",
        "configureUpdater",
        "QMAppStatsSchedule",
        "initializeBootEnvironment",
        "observe KRSelectToolNotification",
        "displayBatteryWarning",
        "loadExternalResources",
        "machineSupportsBackgroundMonitorDidChange",
        "displayLicense",
        "authenticateNonAdminUser",
        "displayInitializationNotice",
        "launchHelper " + daemon,
        "setPreferences",
        "daemonLog 0 Korvane 3.0.1/301 (x86_64) @ \"/opt/Korvane.app\"",
        "initializeDiskManager 3600000 0",
        "initializeAnimations",
        "addApplicationMenuItems",
        "initializeUI",
        "window.setMessage '' Korvane 3",
        "window.updateSelectedMediaOverview",
        "window.setTitle Korvane 3",
        "log 15 UI initialized, going live",
        "window.showWindow",
        "initializeMedia",
        "initializeBackgroundMonitor",
        "startCrashReporter korvaned KRAgent.app",
        "performAutomaticUpdateCheck",
        "base.applicationDidFinishLaunching",
    };
    EXPECT_EQ(s.calls, expected);
    EXPECT_TRUE(s.controller->launchComplete());
    EXPECT_FALSE(s.services->terminated);
    // The notice is gone, the window is up under the application's name.
    EXPECT_FALSE(s.services->notice);
    EXPECT_EQ(s.services->window.window()->windowTitle(), "Korvane 3");
    EXPECT_TRUE(std::filesystem::is_directory(s.dir.path() + "/autostart"));
    // The daemon gets the settings without the rule set, the pruned keys
    // and the platform's own keys.
    EXPECT_TRUE(s.services->preferences.count("AllowSystemFiles"));
    EXPECT_TRUE(s.services->preferences.count("BackgroundMonitor"));
    // cfgData is a registered default, so its absence here comes from the filter and not from a
    // missing value. The next test stores pruned and platform keys as well.
    for (const char *key : {"cfgData", "RecentFiles", "NSWindowFrame"})
        EXPECT_FALSE(s.services->preferences.count(key)) << key;
}

TEST(KorvaneController, TheDaemonSettingsLeaveOutStoredPrunedAndPlatformKeys)
{
    Start s;
    // One stored key for each reason to be left out, and EmailTo as the counter-check: a filter
    // that dropped every stored key would fail on it.
    writeDomain(s.dir.path(),
                kKorvaneDomain,
                {{"NSWindowFrame", Value("0 0 10 10")},
                 {"RecentFolders", Value(Value::Array{Value("/tmp")})},
                 {"BBNetUpdateLastCheck", Value(int64_t(5))},
                 {"EmailTo", Value(Value::Array{Value("a@b.c")})}});
    s.run();
    const auto &prefs = s.services->preferences;
    for (const char *key : {"cfgData", "RecentFolders", "BBNetUpdateLastCheck", "NSWindowFrame"})
        EXPECT_FALSE(prefs.count(key)) << key;
    // The key must be there before at() is used, which would otherwise throw instead of giving a
    // readable failure.
    ASSERT_TRUE(prefs.count("EmailTo"));
    EXPECT_EQ(prefs.at("EmailTo"), Value(Value::Array{Value("a@b.c")}));
    // The domain existed: no external settings.
    EXPECT_FALSE(contains(s.calls, "loadExternalResources"));
}

TEST(KorvaneController, AFailedConnectionQuitsTheAgentInstallsAndConnectsAgain)
{
    Start s;
    // The fake launcher takes one result for each attempt: -57 fails the first connection and 0
    // lets the second succeed. Tests that leave the list empty get a launch that succeeds.
    s.services->launchResults = {-57, 0};
    s.run();
    const std::string launch = "launchHelper " + s.dir.path() + "/shared/korvaned";
    const Calls tail = s.after(launch);
    // Guards the range below: begin() + 5 on a shorter record would be undefined behaviour.
    ASSERT_GE(tail.size(), 5u);
    // The agent is stopped before the installer runs, and the second attempt uses exactly the same
    // command. Preferences are sent only once a connection stands, so setPreferences comes after
    // the second launch and not between the two.
    EXPECT_EQ(Calls(tail.begin(), tail.begin() + 5),
              (Calls{launch, "killBackgroundMonitor", "installHelper", launch, "setPreferences"}));
    // The window is built only after the second connection.
    EXPECT_GT(position(s.calls, "initializeUI"), position(s.calls, "installHelper"));
    EXPECT_TRUE(s.controller->launchComplete());
}

TEST(KorvaneController, AReadOnlyInstallIsHandledBeforeInstalling)
{
    Start s;
    s.services->launchResults = {-70, 0};
    auto &c = s.make();
    c.applicationWillFinishLaunching();
    // The flag belongs to the controller, so the controller is made by hand. Setting it between
    // the two steps is early enough, because it is read during the second one.
    c.setReadOnlyInstall(true);
    c.applicationDidFinishLaunching();
    // position() is negative for a call that was not recorded, so neither check is enough alone.
    // The second forces handleReadOnlyInstall to be present and after the agent's quitting; with
    // that, the first forces installHelper to be present and later still.
    EXPECT_LT(position(s.calls, "handleReadOnlyInstall"), position(s.calls, "installHelper"));
    EXPECT_GT(position(s.calls, "handleReadOnlyInstall"),
              position(s.calls, "killBackgroundMonitor"));
}

TEST(KorvaneController, FatalStartUpFailuresShowLaunchFailureAndEndWithoutAWindow)
{
    struct Case
    {
        const char *name;
        std::deque<int> launches;
        int install;
        bool updater;
        std::string message;
        // Has a default so that the cases without an installer reason can leave it out.
        std::string reason = {};
    };
    // The number in brackets is the code of the step that failed: the installer's 5 or 28, or the
    // second launch's -57. A reason goes between the number and the support sentence, so 28 gives
    // "(28) No space left on device. " and then the sentence, while 5 goes straight on to it.
    const std::vector<Case> cases = {
        {"installer code 5",
         {-57},
         5,
         true,
         std::string("Install failure. Please re-launch Korvane. (5) ") + kSupport},
        {"installer's reason",
         {-57},
         28,
         true,
         std::string("Install failure. Please re-launch Korvane. (28) No space left on device. ")
             + kSupport,
         "No space left on device."},
        {"second attempt fails",
         {-57, -57},
         0,
         true,
         std::string("Secondary application failure. Please re-launch Korvane. (-57) ") + kSupport},
        {"no updater", {}, 0, false, std::string(kDamagedApplicationMessage) + " " + kSupport},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start s;
        s.services->launchResults = c.launches;
        s.services->installResult = c.install;
        s.services->installReason = c.reason;
        s.services->hasUpdater = c.updater;
        s.run();
        const std::string alert = "alert Launch Failure [Quit] " + c.message;
        ASSERT_TRUE(contains(s.calls, alert)) << ::testing::PrintToString(s.calls);
        // The program ends directly after the alert, with nothing recorded in between. The
        // argument is 1 here, while a declined licence and a relaunch end with "terminate 0".
        EXPECT_EQ(position(s.calls, "terminate 1"), position(s.calls, alert) + 1);
        EXPECT_FALSE(contains(s.calls, "initializeUI"));
        EXPECT_FALSE(contains(s.calls, "window.showWindow"));
        EXPECT_FALSE(s.controller->launchComplete());
        // A missing updater stops the start before the notice is shown. The other cases fail at
        // the daemon, which is started after the notice, so the check would not hold for them.
        if (!c.updater) {
            EXPECT_FALSE(contains(s.calls, "displayInitializationNotice"));
        }
    }
}

TEST(KorvaneController, TheLimitedSystemRetriesOnceWithoutInstallingAndRunsNoReporter)
{
    Start s;
    s.services->launchResults = {-57, 0};
    // Set on the controller before run(), which then keeps this controller.
    s.make().limitedAtBoot = true;
    // With the marker present an ordinary start would tear the minimal environment down, so the
    // missing teardown below is due to the limited system and not to a missing marker.
    s.services->markerExists = true;
    s.run();
    // In the limited system the daemon's command carries the extra word "limited", on the retry as
    // well.
    const std::string launch = "launchHelper " + s.dir.path() + "/shared/korvaned limited";
    const Calls tail = s.after(launch);
    ASSERT_GE(tail.size(), 4u);
    // In place of quitting the agent and installing, there is only a short wait before the same
    // command is tried again.
    EXPECT_EQ(Calls(tail.begin(), tail.begin() + 4),
              (Calls{launch, "wait 0.10", launch, "setPreferences"}));
    EXPECT_FALSE(contains(s.calls, "installHelper"));
    EXPECT_FALSE(contains(s.calls, "killBackgroundMonitor"));
    EXPECT_TRUE(contains(s.calls, "daemonLog 0 Limited System environment appears active"));
    // External settings are loaded in the limited system even with an own
    // domain; no crash reporter and no teardown there.
    EXPECT_TRUE(contains(s.calls, "loadExternalResources"));
    EXPECT_FALSE(contains(s.calls, "startCrashReporter korvaned KRAgent.app"));
    EXPECT_FALSE(contains(s.calls, "teardownMinimalSystemEnvironment"));
    EXPECT_TRUE(s.controller->launchComplete());
}

TEST(KorvaneController, ALeftOverMinimalEnvironmentIsTornDownOnceAfterTheMediaStart)
{
    for (bool marker : {false, true}) {
        Start s;
        s.services->markerExists = marker;
        s.run();
        // Counted rather than searched for, so that a second teardown in the same start would fail
        // the test.
        const auto n = std::count(
            s.calls.begin(), s.calls.end(), std::string("teardownMinimalSystemEnvironment"));
        EXPECT_EQ(n, marker ? 1 : 0);
        // The teardown must follow the media start directly, so it falls between initializeMedia
        // and the initializeBackgroundMonitor that comes next in an ordinary start.
        if (marker) {
            EXPECT_EQ(position(s.calls, "teardownMinimalSystemEnvironment"),
                      position(s.calls, "initializeMedia") + 1);
        }
    }
}

TEST(KorvaneController, UpdateChecksFollowBBNetUpdateDontAskConnect)
{
    for (bool dontAsk : {true, false}) {
        SCOPED_TRACE(dontAsk);
        Start s;
        writeDomain(s.dir.path(), kKorvaneDomain, {{"BBNetUpdateDontAskConnect", Value(dontAsk)}});
        s.run();
        // The one setting governs both steps: with false, neither the statistics are scheduled nor
        // the check made.
        EXPECT_EQ(contains(s.calls, "QMAppStatsSchedule"), dontAsk);
        EXPECT_EQ(
            std::count(s.calls.begin(), s.calls.end(), std::string("performAutomaticUpdateCheck")),
            dontAsk ? 1 : 0);
        // The check runs once, after the launch notification.
        NotificationCenter::defaultCenter().post(kKRLaunchDidCompleteNotification);
        // The notification has now been posted again by hand, after the start posted its own. The
        // count must stay at 1, and at 0 where checks are off, so a repeated notification may not
        // start another check.
        EXPECT_EQ(
            std::count(s.calls.begin(), s.calls.end(), std::string("performAutomaticUpdateCheck")),
            dontAsk ? 1 : 0);
    }
}

TEST(KorvaneController, ASystemFileWarningFollowsOnlyWithAllowSystemFiles)
{
    for (bool allow : {true, false}) {
        Start s;
        writeDomain(s.dir.path(), kKorvaneDomain, {{"AllowSystemFiles", Value(allow)}});
        s.run();
        // The delay is recorded when it is requested, and the warning only when it fires. With the
        // setting off no delay may be requested at all, so there is nothing to wait for.
        EXPECT_EQ(contains(s.calls, "after 0.10"), allow);
        // With the setting off the condition holds at once and the loop does not wait. The check
        // that no warning came then rests on the missing delay above.
        EXPECT_TRUE(
            pumpUntil([&] { return !allow || contains(s.calls, "displaySystemFileWarning"); }));
        EXPECT_EQ(contains(s.calls, "displaySystemFileWarning"), allow);
    }
}

TEST(KorvaneController, AThrowingRuleStepIsLoggedAndStartUpGoesOn)
{
    struct Throwing : RecordingController
    {
        using RecordingController::RecordingController;
        // Stands for any failure in the rule step; the text "bad rules" must turn up again in the
        // log line.
        void setTools() override { throw std::runtime_error("bad rules"); }
    };
    Start s;
    s.settings = std::make_shared<Defaults>(kKorvaneDomain, s.dir.path());
    // Start holds only a RecordingController, so this one is built by hand and run() is not used,
    // which would make another. Declared after s, it is destroyed before the services it uses.
    auto controller = std::make_unique<Throwing>(s.settings, *s.services);
    controller->applicationWillFinishLaunching();
    controller->applicationDidFinishLaunching();
    bool logged = false;
    // Only the start of the line and the part around the exception's text are compared, because
    // the place and the backtrace between and after them vary.
    for (const auto &call : s.calls)
        logged = logged
                 || (call.rfind("log 1 Exception @ ", 0) == 0
                     && call.find(": bad rules Backtrace: (") != std::string::npos);
    EXPECT_TRUE(logged) << ::testing::PrintToString(s.calls);
    EXPECT_TRUE(contains(s.calls, "initializeBackgroundMonitor"));
    EXPECT_TRUE(controller->launchComplete());
}

TEST(KorvaneController, SettingsMigrateOnceFromTheOlderDomainsAsAUser)
{
    Start s;
    // Two values that are carried over, EmailTo and the threshold, and two that are not,
    // BackgroundMonitor and HasSeenLEComparison.
    writeDomain(s.dir.path(),
                "com.quenmoor.Korvane3LE",
                {{"EmailTo", Value(Value::Array{Value("me@example.org")})},
                 {"BackgroundMonitor", Value(false)},
                 {"HasSeenLEComparison", Value(true)},
                 {"fragWarningThreshold", Value(int64_t(40))}});
    s.run();
    auto own = readDomain(s.dir.path(), kKorvaneDomain);
    EXPECT_EQ(own["EmailTo"], Value(Value::Array{Value("me@example.org")}));
    EXPECT_EQ(own["fragWarningThreshold"], Value(int64_t(40)));
    EXPECT_FALSE(own.count("BackgroundMonitor"));
    EXPECT_FALSE(own.count("HasSeenLEComparison"));
    EXPECT_EQ(own["LitePrefsMigrated"], Value(true));
    // No old main domain: its marker stays unset, so a later start tries.
    EXPECT_FALSE(own.count("PrefsMigrated"));

    // A second start copies nothing again.
    writeDomain(
        s.dir.path(), "com.quenmoor.Korvane3LE", {{"fragWarningThreshold", Value(int64_t(60))}});
    Start second;
    second.make();
    // Same folder as the first start.
    second.settings = std::make_shared<Defaults>(kKorvaneDomain, s.dir.path());
    second.services = std::make_unique<FakeServices>(second.calls, s.dir.path());
    second.controller = std::make_unique<RecordingController>(second.settings, *second.services);
    second.controller->applicationWillFinishLaunching();
    // The older domain now says 60 but the first start stored 40, so 40 shows that the
    // LitePrefsMigrated marker kept the old value from being copied again.
    EXPECT_EQ(second.settings->integer("fragWarningThreshold"), 40);

    // As root nothing is migrated.
    Start root;
    root.services->uid = 0;
    // Here the old main domain does exist, so a missing PrefsMigrated marker can only come from
    // the user id. SEDRC is also a registered default, but registered values are not stored, so
    // the file tells the two apart.
    writeDomain(root.dir.path(), "com.quenmoor.Korvane", {{"SEDRC", Value(true)}});
    root.run();
    auto rootDomain = readDomain(root.dir.path(), kKorvaneDomain);
    EXPECT_FALSE(rootDomain.count("SEDRC"));
    EXPECT_FALSE(rootDomain.count("PrefsMigrated"));
}

TEST(KorvaneController, ControlHeldAtStartStoresLogLevelTen)
{
    for (bool held : {true, false}) {
        Start s;
        s.services->modifierHeld = held;
        s.make().applicationWillFinishLaunching();
        // Reads the file, where nothing is stored unless the key was held: toInt64(-1) then gives
        // -1. The settings object below gives 0 in that case, the registered default. With the key
        // held both give 10, already after the first step.
        EXPECT_EQ(readDomain(s.dir.path(), kKorvaneDomain)["log_level"].toInt64(-1),
                  held ? 10 : -1);
        EXPECT_EQ(s.settings->integer("log_level"), held ? 10 : 0);
    }
}

TEST(KorvaneController, RegisteredDefaultsHaveTheirTypesAndCorrections)
{
    Start s;
    // Each stored value differs from the one expected below, so a correction that does not happen
    // shows up.
    writeDomain(s.dir.path(),
                kKorvaneDomain,
                {{"log_level", Value(int64_t(10))},
                 {"monitorFrag", Value(true)},
                 {"monitorAlertErrorsOnly", Value(false)}});
    writeDomain(s.dir.path(), kAgentDomain, {{"monitorFrag", Value(false)}});
    auto &c = s.make();
    EXPECT_TRUE(c.registeredDefaults().ownDomainExisted);
    // A level of 10 left by an earlier start with Control held does not last: it is back to 0. The
    // fallback of -1 would show a missing default instead.
    EXPECT_EQ(s.settings->integer("log_level", -1), 0);
    // The agent's domain decides: its false wins over the stored true and over the fallback. The
    // program's own copy is removed, so that it cannot hide the agent's value later.
    EXPECT_FALSE(s.settings->boolean("monitorFrag", true));
    EXPECT_FALSE(s.settings->persistentDomain().count("monitorFrag"));
    // The stored value is gone (the upgrade marker is set once), the
    // agent's domain has none: the registered YES.
    EXPECT_TRUE(s.settings->boolean("monitorAlertErrorsOnly"));
    EXPECT_FALSE(s.settings->persistentDomain().count("monitorAlertErrorsOnly"));
    // The marker is looked up in the file, so the settings have to be written out first.
    ASSERT_TRUE(s.settings->synchronize().ok());
    EXPECT_EQ(readDomain(s.dir.path(), kKorvaneDomain)["upgradedTo301Defaults"], Value(true));

    const auto &d = c.registeredDefaults().values;
    struct Row
    {
        const char *key;
        Value::Type type;
    };
    // Signed and unsigned integers are different types here, so a default registered with the
    // wrong one fails. The last row takes its type from the dictionary itself and so checks only
    // that the key is present, with Null standing in so that at() is not called on a missing key.
    const Row rows[] = {
        {"AllowSystemFiles", Value::Type::Bool},
        {"EnableExpertTools", Value::Type::Bool},
        {"log_level", Value::Type::Integer},
        {"DRTU", Value::Type::Bool},
        {"HasSeenDroboWarning", Value::Type::Bool},
        {"AIWARN", Value::Type::Bool},
        {"BadBlockThreshold", Value::Type::UnsignedInteger},
        {"EmailTo", Value::Type::Array},
        {"monitorSystemIdlePeriod", Value::Type::UnsignedInteger},
        {"UseAnimatedMenu", Value::Type::Bool},
        {"DisplayAnimations", Value::Type::Bool},
        {"showAnimations", Value::Type::Bool},
        {"helpWasOpen", Value::Type::Bool},
        {"showHelpFind", Value::Type::Bool},
        {"BBNetUpdateDontAskConnect", Value::Type::Bool},
        {"DuplicateVerification", Value::Type::Bool},
        {"BackgroundMonitor", Value::Type::Bool},
        {"fragWarningThreshold", Value::Type::Integer},
        {"DefragShowPackageContents", Value::Type::Bool},
        {"SEDRC", Value::Type::Bool},
        {"cfgData", Value::Type::Data},
        {"monitorShowMenu", Value::Type::Bool},
        {"monitorAlertNotifications", Value::Type::Bool},
        {"monitorAlertErrorsOnly", Value::Type::Bool},
        {"monitorBatterySuspend", Value::Type::Bool},
        {"monitorExternalDrives", Value::Type::Bool},
        {"monitorPhysical", Value::Type::Bool},
        {"monitorVolumes", Value::Type::Bool},
        {"monitorFrag", Value::Type::Bool},
        {"monitorFragThreshold", Value::Type::Integer},
        {"monitorPreventSleep", Value::Type::Bool},
        {"monitorRunningAppSuspend", Value::Type::Array},
        {"monitorIgnoreReadOnly", Value::Type::Bool},
        {"RSLargeFileThreshold",
         d.count("RSLargeFileThreshold") ? d.at("RSLargeFileThreshold").type() : Value::Type::Null},
    };
    for (const Row &row : rows) {
        ASSERT_TRUE(d.count(row.key)) << row.key;
        EXPECT_EQ(d.at(row.key).type(), row.type) << row.key;
    }
    EXPECT_TRUE(d.count("RSSkippedLocalizations"));
    EXPECT_EQ(d.at("BadBlockThreshold").toUInt64(), 50u);
    EXPECT_EQ(d.at("monitorSystemIdlePeriod").toUInt64(), 300u);
    EXPECT_TRUE(d.at("UseAnimatedMenu").toBool());
    EXPECT_TRUE(d.at("showAnimations").toBool());
    // An archived empty dictionary.
    auto empty = decodePlist(
        std::string(d.at("cfgData").asData().begin(), d.at("cfgData").asData().end()));
    // cfgData holds an encoded property list, not empty data, so it must decode before its
    // contents can be looked at.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isDictionary());
    EXPECT_EQ(empty->size(), 0u);
}

TEST(KorvaneController, OwnDomainExistedIsTakenBeforeAnyWrite)
{
    Start s;
    auto &c = s.make();
    // Registration itself writes to the domain, for instance the upgrade marker. If the flag were
    // taken after that, it would be true on a first start too and the external settings would not
    // be loaded.
    EXPECT_FALSE(c.registeredDefaults().ownDomainExisted);
    ASSERT_TRUE(s.settings->synchronize().ok());
    // A second Defaults over the same folder stands for the next start and now finds the domain
    // just written.
    Defaults again(kKorvaneDomain, s.dir.path());
    EXPECT_TRUE(registerKorvaneDefaults(again).ownDomainExisted);
}

TEST(KorvaneController, QuitRequestsFollowTheRestartTheWindowAndTheLimitedSystem)
{
    Start s;
    s.run();
    auto &c = *s.controller;
    s.calls.clear();
    // During a restart the answer is given at once: the window is not asked and nothing is
    // remounted, so the record stays empty.
    c.setRestartInProgress(true);
    EXPECT_EQ(c.applicationShouldTerminate(), TerminateReply::Now);
    EXPECT_TRUE(s.calls.empty());
    c.setRestartInProgress(false);

    s.services->window.mayTerminate = false;
    // A refusal by the window ends the request there. The remount queue is not touched, because
    // the program goes on running.
    EXPECT_EQ(c.applicationShouldTerminate(), TerminateReply::Cancel);
    EXPECT_EQ(s.calls, Calls{"window.applicationShouldTerminate"});
    s.services->window.mayTerminate = true;

    s.calls.clear();
    EXPECT_EQ(c.applicationShouldTerminate(), TerminateReply::Now);
    EXPECT_EQ(s.calls, (Calls{"window.applicationShouldTerminate", "processRemountQueue"}));

    s.calls.clear();
    c.setLimitedSystem(true);
    // The window is still asked and the queue still processed, but the answer is put off: the step
    // that saves the support information also ends the program.
    EXPECT_EQ(c.applicationShouldTerminate(), TerminateReply::Later);
    EXPECT_EQ(s.calls,
              (Calls{"window.applicationShouldTerminate",
                     "processRemountQueue",
                     "saveSupportInformationAndTerminate"}));

    s.calls.clear();
    c.applicationWillTerminate();
    EXPECT_EQ(s.calls, Calls{"processRemountQueue"});
    s.calls.clear();
    c.setExternalResourcesLoaded(true);
    // With a restart in progress the remount queue is skipped on the way out too. Removing the
    // domain depends on the loaded external settings and happens all the same.
    c.setRestartInProgress(true);
    c.applicationWillTerminate();
    EXPECT_EQ(s.calls, Calls{"removePersistentDomain com.quenmoor.Korvane2"});
}

TEST(KorvaneController, AnOperationEndingUnderASheetRemountsOnlyAfterItCloses)
{
    Start s;
    s.run();
    QDialog *sheet = s.services->window.makeSheet();
    sheet->show();
    s.calls.clear();
    // Posted twice on purpose: the exact record at the end allows a single chain of delays and a
    // single remount.
    NotificationCenter::defaultCenter().post(kKROperationDidFinishNotification);
    NotificationCenter::defaultCenter().post(kKROperationDidFinishNotification);
    pumpQueued();
    // Not even a delay may be requested while the sheet is visible.
    EXPECT_TRUE(s.calls.empty()) << ::testing::PrintToString(s.calls);
    sheet->hide();
    ASSERT_TRUE(pumpUntil([&] { return contains(s.calls, "processRemountQueue"); }));
    // After the sheet is hidden there are two delays, one after the other, and only then the
    // remount.
    EXPECT_EQ(s.calls, (Calls{"after 0.05", "after 0.25", "processRemountQueue"}));
}

TEST(KorvaneController, MenuItemsFollowSheetsToolsAndTheDiskImagePanel)
{
    Start s;
    s.run();
    auto &c = *s.controller;
    EXPECT_TRUE(c.validateMenuItem(201));
    EXPECT_TRUE(c.validateMenuItem(210));
    EXPECT_TRUE(c.validateMenuItem(7));
    // A running tool blocks 201 but not 210. An open sheet blocks 201 too, and attaching a disk
    // image does the reverse: it blocks 210 and leaves 201 usable.
    s.services->window.toolRunning = true;
    EXPECT_FALSE(c.validateMenuItem(201));
    EXPECT_TRUE(c.validateMenuItem(210));
    s.services->window.toolRunning = false;
    QDialog *sheet = s.services->window.makeSheet();
    sheet->show();
    EXPECT_FALSE(c.validateMenuItem(201));
    sheet->hide();
    c.setAttachingDiskImage(true);
    EXPECT_TRUE(c.validateMenuItem(201));
    EXPECT_FALSE(c.validateMenuItem(210));
}

TEST(KorvaneController, ACrashReportGetsThePreviousDaemonLogWhenReadable)
{
    Start s;
    auto &c = s.make();
    EXPECT_FALSE(c.previousDaemonLog());
    // mkdir makes one level at a time, so the parent folder comes first.
    ASSERT_EQ(::mkdir((s.dir.path() + "/support").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((s.dir.path() + "/support/Logs").c_str(), 0755), 0);
    std::ofstream(s.dir.path() + "/support/Logs/Korvane0.log") << "line one\nline two\n";
    ASSERT_TRUE(c.previousDaemonLog());
    EXPECT_EQ(*c.previousDaemonLog(), "line one\nline two\n");
    // Opening the stream again empties the file. The bytes are not valid UTF-8, so the log counts
    // as unreadable and none is returned. The space after \xfe is needed: b, a and d are hex
    // digits and would otherwise become part of the escape.
    std::ofstream(s.dir.path() + "/support/Logs/Korvane0.log") << "\xff\xfe bad";
    EXPECT_FALSE(c.previousDaemonLog());
}

TEST(KorvaneController, TheWindowStepMakesTheSharedEmailNotifierOnce)
{
    // Must be taken before the start, which makes the notifier. An earlier test in the same
    // process may have made it already.
    const bool madeHere = notify::KREmailNotificationController::sharedIfAny() == nullptr;
    Start s;
    s.run();
    notify::KREmailNotificationController *notifier = s.controller->emailNotifier();
    ASSERT_NE(notifier, nullptr);
    EXPECT_EQ(notifier, notify::KREmailNotificationController::sharedIfAny());
    // Running the window step again must find the existing notifier, not make another.
    s.controller->initializeUI();
    EXPECT_EQ(s.controller->emailNotifier(), notifier) << "one notifier per process";
    // The limited system sends nothing; it is the controller's to say.
    if (madeHere) {
        EXPECT_FALSE(notifier->host().limitedSystem());
    }
    // No further step follows, so the notifier's host must look up the limited state when asked
    // and not keep a copy from the time it was made.
    s.controller->setLimitedSystem(true);
    EXPECT_TRUE(notifier->host().limitedSystem());
}

namespace {

// The controller with its own licence step.
class LicenseCheckingController : public RecordingController
{
public:
    using RecordingController::RecordingController;
    // The qualified call goes past the recording override to the real licence step, which asks the
    // check set by the test.
    void displayLicense() override { KorvaneController::displayLicense(); }
};

} // namespace

TEST(KorvaneController, ADeclinedLicenceEndsTheStartAcceptedGoesOn)
{
    for (const bool accepted : {false, true}) {
        Start s;
        s.settings = std::make_shared<Defaults>(kKorvaneDomain, s.dir.path());
        auto controller = std::make_unique<LicenseCheckingController>(s.settings, *s.services);
        int asked = 0;
        controller->setLicenseCheck([&] {
            ++asked;
            return accepted;
        });
        controller->applicationWillFinishLaunching();
        // Called after a declined licence as well: the record must still end with "terminate 0",
        // so nothing may be recorded after it.
        controller->applicationDidFinishLaunching();
        pumpQueued();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(s.services->terminated, !accepted);
        EXPECT_EQ(position(s.calls, "authenticateNonAdminUser") >= 0, accepted);
        EXPECT_EQ(position(s.calls, "displayInitializationNotice") >= 0, accepted);
        if (!accepted) {
            EXPECT_EQ(s.calls.back(), "terminate 0");
            // Declining ends with "terminate 0" and still counts as a failed launch.
            EXPECT_TRUE(controller->launchFailed());
        }
    }
}

TEST(KorvaneController, BackgroundChecksGoToTheUpdateControllerAndRelaunchEndsTheProgram)
{
    Start s;
    auto &c = s.make();
    // The background check (a selection without "ID") reaches the update
    // controller once there is one (its feed is not set: the check ends at
    // once).
    int stats = 0;
    update::UpdateHooks hooks;
    // The hook is the sign that a check has reached the update controller, as the check itself
    // ends at once without a feed.
    hooks.scheduleAppStats = [&] { ++stats; };
    update::UpdateController updates(s.settings, s.dir.file("Korvane.app"), hooks);
    // The qualified call runs the controller's own version in place of an override in the
    // recording class. Without an update controller it does nothing, so the count stays 0.
    c.KorvaneController::checkForUpdate();
    EXPECT_EQ(stats, 0);
    c.setUpdateController(&updates);
    c.KorvaneController::checkForUpdate();
    EXPECT_EQ(stats, 1);
    // The controller holds only a plain pointer. It is cleared because updates is declared after s
    // and so is destroyed before the controller.
    c.setUpdateController(nullptr);

    // A bundle without a program to start: the failure is logged and the
    // program still ends.
    std::filesystem::create_directories(s.dir.file("Empty.app/Contents"));
    c.quitSelfAndLaunchApp(s.dir.file("Empty.app"));
    EXPECT_TRUE(s.services->terminated);
    // Without this check, size() - 2 on a shorter record would wrap round to a huge index.
    ASSERT_GE(s.calls.size(), 2u);
    EXPECT_EQ(s.calls.back(), "terminate 0");
    EXPECT_EQ(
        s.calls[s.calls.size() - 2].rfind("log 1 Could not start " + s.dir.file("Empty.app"), 0),
        0u)
        << s.calls[s.calls.size() - 2];
}
