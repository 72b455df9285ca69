/*
 * Runs the agent's controller against hooks that record calls and return answers set by the test,
 * then checks start-up, launch failures, sleep rules, tool selections and the support archive. A
 * test sets fixture fields, builds a controller over settings in a temporary folder, calls it, and
 * reads the recorded lists. The hooks read those fields when called, so a test can change an
 * answer between two calls on the same controller. Delays pass through clock->advance and queued
 * work through drainMain. Some tests replace hooks with real processes, a zip program or a private
 * session bus, and two check free functions without a controller.
 */
#include "agent/agentapplication.h"
#include "agent/agentcontroller.h"
#include "agent/agenttaskcontroller.h"
#include "agent/servicecontroller.h"
#include "agent/tasks/tests/tasktestsupport.h"
#include "framework/distributednotifications.h"
#include "framework/gui/extensions.h"
#include "framework/product/krapplication.h"
#include "framework/product/standarddefaults.h"
#include "framework/product/supportarchive.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace kr::agent {
namespace {

// Filled by position in the criticalAlert hook, so the fields have to keep the order of that
// hook's arguments.
struct Alert
{
    std::string title, message, defaultButton, alternateButton, otherButton;
};

class AgentControllerTest : public tasks::test::TaskTest
{
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        // The process's scheduler and its settings, made once over a domain
        // of their own, so that no test's registered defaults are replaced
        // when they are first used.
        static kr::test::TempDir processFolder;
        // A static initialiser runs once per process, however many tests call SetUp. Inside it the
        // defaults are set first, because the two shared objects are made right after and should
        // meet this domain.
        static const bool made = [] {
            setStandardUserDefaults(
                std::make_shared<Defaults>(kAgentBundleID, processFolder.path()));
            AgentSettings::shared();
            KRAgentTaskController::taskController();
            return true;
        }();
        (void) made;
        // From here on the test has a store of its own in its own folder; the shared objects above
        // already exist by then.
        defaults = std::make_shared<Defaults>(kAgentBundleID, dir.path());
        setStandardUserDefaults(defaults);
    }
    void TearDown() override
    {
        // The controller holds a reference to the settings, so it goes first.
        controller.reset();
        settings.reset();
        // Releases the global hold on this test's defaults before their folder is removed with the
        // fixture.
        setStandardUserDefaults(nullptr);
        TaskTest::TearDown();
    }
    void writeMainDomain(const Value::Dictionary &values)
    {
        // Uses the same folder as the agent's defaults, which is where the agent's settings look
        // for the main application's domain.
        Defaults main(kMainBundleID, dir.path());
        for (const auto &[k, v] : values)
            main.set(k, v);
        // Writes the values to disk, where a separate Defaults object can find them. A failed
        // ASSERT leaves this helper but not the calling test.
        ASSERT_TRUE(main.synchronize().ok());
    }
    // The closures capture the fixture, not copies of its fields. Tests that need other behaviour
    // take this set and overwrite single hooks before they build a controller.
    AgentHooks hooks()
    {
        AgentHooks h;
        h.launch = [this](const std::string &path, const HelperLaunchConfig &) {
            // Recorded before the result is returned, so a failed launch leaves an entry too.
            launches.push_back(path);
            return launchResult;
        };
        h.helperPath = "/var/lib/korvane/korvaned";
        h.criticalAlert = [this](const std::string &t,
                                 const std::string &m,
                                 const std::string &d,
                                 const std::string &a,
                                 const std::string &o) {
            alerts.push_back({t, m, d, a, o});
            return alertAnswer;
        };
        h.quitSelfAndLaunchApp = [this](const std::string &p) { relaunched.push_back(p); };
        h.terminate = [this](int s) { terminated.push_back(s); };
        h.korvanePath = [this] { return mainBundle; };
        h.log = [this](const std::string &l) { logs.push_back(l); };
        h.externalResources = [this] { return external; };
        // Not a stub: the stripping is done by a real KRApplication built for the agent.
        h.stripResources = [this](const Value::Dictionary &d) { return app.stripResources(d); };
        h.setPreferences = [this](Value p) { prefs.push_back(std::move(p)); };
        h.daemonLog = [this](const std::string &l) { daemonLines.push_back(l); };
        h.description = "KRAgent 3.0";
        h.bundlePath = "/opt/Korvane.app/Contents/Library/LoginItems/KRAgent.app";
        h.onBatteryPower = [this] { return battery; };
        h.isApplicationActive = [this](const std::string &id) { return running.count(id) > 0; };
        h.preventIdleSleep = [this](const std::string &) -> PowerAssertion {
            // The counter is the balance of taken and released assertions: 1 while one is held, 0
            // after its release. The handle returned is a fixed value that allowSleep ignores.
            ++assertions;
            return 7;
        };
        h.allowSleep = [this](PowerAssertion) { --assertions; };
        h.startKernelLogWatcher = [this] { ++watchers; };
        h.minimalSystem = [this] { return minimal; };
        h.launchApplication = [this](const std::string &p) {
            launchedApps.push_back(p);
            return appStarts;
        };
        h.sendToolSelection = [this](const Value::Dictionary &d) { selections.push_back(d); };
        return h;
    }
    AgentController &make()
    {
        // The old controller refers to the settings replaced on the next line, so it has to go
        // first. The defaults object is kept, so stored values carry over to the new controller.
        // The returned reference is valid until the next make() or TearDown.
        controller.reset();
        settings = std::make_unique<AgentSettings>(defaults, dir.path());
        controller = std::make_unique<AgentController>(*settings, hooks());
        return *controller;
    }

    // Declared first and so destroyed last, after the members that work in this folder.
    kr::test::TempDir dir;
    KRApplication app{ProductBuild::Agent};
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<AgentSettings> settings;
    std::unique_ptr<AgentController> controller;
    // 0 lets start-up go on; the failure tests set negative codes, which then appear in the alert.
    int launchResult = 0;
    // 1 picks the default button and 0 the alternate one, as the launch failure cases show.
    int alertAnswer = 1;
    // Empty stands for a main application that cannot be found.
    std::optional<std::string> mainBundle = std::string("/opt/Korvane.app");
    std::optional<Value::Dictionary> external;
    bool battery = false;
    std::set<std::string> running;
    int assertions = 0;
    int watchers = 0;
    bool minimal = false;
    bool appStarts = true;
    std::vector<std::string> launchedApps;
    std::vector<Value::Dictionary> selections;
    std::vector<std::string> launches, relaunched, logs, daemonLines;
    std::vector<int> terminated;
    std::vector<Alert> alerts;
    std::vector<Value> prefs;
};

TEST_F(AgentControllerTest, StartUpSendsSettingsAndGoesLive)
{
    // One key that is mirrored but held back from the helper, and one plain setting. Both must be
    // on disk before the controller starts.
    writeMainDomain({{"cfgData", Value::data("rules")}, {"AIWARN", Value(false)}});
    defaults->set("NSWindow Frame Prefs", Value("0 0 10 10"));
    int completed = 0;
    // The returned observer is kept in a variable so that it lasts through the launch below.
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kLaunchDidCompleteNotification, [&](const Notification &) { ++completed; });
    auto &c = make();
    c.applicationWillFinishLaunching(false);
    ASSERT_TRUE(c.applicationDidFinishLaunching());
    EXPECT_EQ(launches, std::vector<std::string>{"/var/lib/korvane/korvaned"});
    EXPECT_TRUE(alerts.empty());
    ASSERT_EQ(prefs.size(), 1u);
    // The settings lack "cfgData" and every "NS" key; mirroring ran.
    EXPECT_FALSE(prefs[0].contains("cfgData"));
    EXPECT_FALSE(prefs[0].contains("NSWindow Frame Prefs"));
    EXPECT_TRUE(prefs[0].contains("monitorSystemIdlePeriod"));
    // The key was left out of what was sent, yet it did reach the agent's own defaults: the filter
    // acts on the outgoing copy, not on the store.
    EXPECT_EQ(defaults->data("cfgData"), Value::data("rules").asData());
    EXPECT_FALSE(defaults->boolean("AIWARN", true));
    ASSERT_EQ(daemonLines.size(), 1u);
    EXPECT_EQ(daemonLines[0],
              "KRAgent 3.0 @ \"/opt/Korvane.app/Contents/Library/LoginItems/KRAgent.app\"");
    EXPECT_EQ(logs, std::vector<std::string>{"UI initialized, going live"});
    EXPECT_EQ(watchers, 1);
    EXPECT_EQ(completed, 1);
    EXPECT_TRUE(terminated.empty());
}

TEST_F(AgentControllerTest, LaunchFailureOffersTheMainApplication)
{
    struct Case
    {
        int answer;
        size_t relaunches;
    };
    // Answer 1 opens the main application once and answer 0 never; the agent terminates once in
    // both cases.
    for (const Case c : {Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.answer);
        // Both rounds share the fixture's lists, so the first round's entries would spoil the
        // counts of the second.
        alerts.clear();
        relaunched.clear();
        terminated.clear();
        prefs.clear();
        launchResult = -70;
        alertAnswer = c.answer;
        auto &ctl = make();
        ctl.applicationWillFinishLaunching(false);
        EXPECT_FALSE(ctl.applicationDidFinishLaunching());
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Launch Failure");
        // The launch result ends the text in brackets, here -70 from launchResult.
        EXPECT_EQ(alerts[0].message,
                  "Secondary application failure. An install may be needed. Please open the main "
                  "Korvane application. (-70)");
        EXPECT_EQ(alerts[0].defaultButton, "Open Korvane");
        EXPECT_EQ(alerts[0].alternateButton, "Quit");
        EXPECT_EQ(relaunched.size(), c.relaunches);
        if (c.relaunches) {
            EXPECT_EQ(relaunched[0], "/opt/Korvane.app");
        }
        EXPECT_EQ(terminated.size(), 1u);
        // Settings are sent only after the helper has started, so a failed launch sends none.
        EXPECT_TRUE(prefs.empty());
    }
}

TEST_F(AgentControllerTest, LaunchFailureWithoutTheMainApplication)
{
    launchResult = -57;
    mainBundle.reset();
    auto &c = make();
    EXPECT_FALSE(c.applicationDidFinishLaunching());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Launch Failure");
    // rfind at position 0 returning 0 means the message starts with this sentence; what follows it
    // is left open.
    EXPECT_EQ(alerts[0].message.rfind("The main Korvane application could not be found. ", 0), 0u);
    // The alert still answers 1, but the default button is now Quit, so the same answer must not
    // lead to a relaunch.
    EXPECT_EQ(alerts[0].defaultButton, "Quit");
    EXPECT_EQ(alerts[0].alternateButton, "");
    EXPECT_TRUE(relaunched.empty());
    EXPECT_EQ(terminated.size(), 1u);
}

TEST_F(AgentControllerTest, ExternalResourcesOnlyOnAFirstLaunch)
{
    external = Value::Dictionary{{"monitorFragThreshold", Value(40)}};
    {
        auto &c = make();
        ASSERT_TRUE(settings->firstLaunch());
        ASSERT_TRUE(c.applicationDidFinishLaunching());
        // The external value is in force at once, although it is not stored.
        EXPECT_EQ(defaults->integer("monitorFragThreshold"), 40);
        // Nothing stored: the value stands as a registered default.
        EXPECT_EQ(defaults->persistentDomain().count("monitorFragThreshold"), 0u);
    }
    writeMainDomain({{"AIWARN", Value(true)}});
    // A fresh object over the same folder reads what is on disk and loses the registered 40, which
    // lived only in the old object.
    defaults = std::make_shared<Defaults>(kAgentBundleID, dir.path());
    setStandardUserDefaults(defaults);
    auto &c = make();
    ASSERT_FALSE(settings->firstLaunch());
    ASSERT_TRUE(c.applicationDidFinishLaunching());
    // The external dictionary still offers 40, but it is not consulted on a later launch, so the
    // value is 25.
    EXPECT_EQ(defaults->integer("monitorFragThreshold"), 25);
}

TEST_F(AgentControllerTest, PoliciesForSleepSMARTAndDaemonDeath)
{
    auto &c = make();
    ASSERT_TRUE(c.applicationDidFinishLaunching());
    // On mains power probing is allowed. On battery it stops, unless the suspend setting is off,
    // as the next steps show.
    EXPECT_TRUE(c.shouldProbeSMARTStatus());
    battery = true;
    EXPECT_FALSE(c.shouldProbeSMARTStatus());
    defaults->set(kMonitorBatterySuspendKey, Value(false));
    EXPECT_TRUE(c.shouldProbeSMARTStatus());

    EXPECT_EQ(c.reconnectGrace(), 0);
    running.insert(kLiteMainBundleID);
    // The grace is 0 with no such application active and becomes 15 once this one is.
    EXPECT_EQ(c.reconnectGrace(), 15);

    // The idle-sleep refusal is held only while a check runs and the
    // setting asks for it.
    EXPECT_TRUE(c.systemShouldSleep());
    auto task = tasks::KRTask::create<tasks::test::PlainTask>();
    // This task controller is shared by the whole process, so the test has to end its task itself
    // before it returns.
    KRAgentTaskController::taskController().addTask(task);
    task->run();
    ASSERT_TRUE(task->isRunning());
    // The controller hears of the start through queued work, so the sleep state is checked only
    // after the queue has been drained.
    drainMain();
    EXPECT_FALSE(c.systemShouldSleep());
    EXPECT_TRUE(c.sleepAssertionHeld());
    // Refusing sleep and holding the assertion go together, and a single one is held.
    EXPECT_EQ(assertions, 1);
    task->endAsyncCommand(Value::dictionary({}));
    drainMain();
    EXPECT_TRUE(c.systemShouldSleep());
    EXPECT_FALSE(c.sleepAssertionHeld());
    EXPECT_EQ(assertions, 0);

    defaults->set(kMonitorPreventSleepKey, Value(false));
    // The same task runs again, now with the setting off: a running check alone neither refuses
    // sleep nor takes an assertion.
    task->run();
    drainMain();
    EXPECT_TRUE(task->isRunning());
    EXPECT_TRUE(c.systemShouldSleep());
    EXPECT_EQ(assertions, 0);
    task->terminate();
    drainMain();
}

TEST_F(AgentControllerTest, LaunchingTheMainApplicationWithAToolSelection)
{
    auto &c = make();
    // The running set is empty here, so the main application counts as not running and every row
    // takes the launching path.
    const Value::Dictionary selection{{"ID", Value("09CF171A-391F-4DDD-BAA5-1E35737A3D1E")},
                                      {"dev", Value("sdb")}};
    struct Case
    {
        const char *what;
        bool minimalSystem, found, starts, answer;
    };
    // The first row would succeed but for the minimal system, so that flag alone explains its
    // false. In the third row the launch is tried and refused.
    const Case cases[] = {{"minimal system", true, true, true, false},
                          {"no main application", false, false, true, false},
                          {"refused", false, true, false, false},
                          {"opened", false, true, true, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        minimal = k.minimalSystem;
        appStarts = k.starts;
        mainBundle = k.found ? std::optional<std::string>("/opt/Korvane.app") : std::nullopt;
        launchedApps.clear();
        selections.clear();
        EXPECT_EQ(c.launchKorvaneWithToolSelection(selection), k.answer);
        // A launch is tried in the last two rows only; the others stop before the hook is called.
        EXPECT_EQ(launchedApps.size(), (!k.minimalSystem && k.found) ? 1u : 0u);
        // The selection goes 0.5 s later, only after a launch.
        clock->advance(0.49);
        EXPECT_TRUE(selections.empty());
        // 0.49 + 0.01 makes the full 0.5 s. The test clock is moved by hand, so both sides of the
        // limit can be checked exactly.
        clock->advance(0.01);
        ASSERT_EQ(selections.size(), k.answer ? 1u : 0u);
        if (k.answer) {
            EXPECT_EQ(selections[0], selection);
            EXPECT_EQ(launchedApps[0], "/opt/Korvane.app");
        }
    }
}

// "Disable Vigilor™" while Korvane runs: the running program takes the
// selection at once; no second copy of it is started beside it. Once it has
// ended, the selection opens it again and follows half a second later.
TEST_F(AgentControllerTest, AToolSelectionGoesToTheRunningMainApplicationAtOnce)
{
    // The main application of the test: a copy of sleep in a bundle with
    // the main application's identifier, as the process list shows it.
    const std::string bundle = dir.path() + "/Korvane.app";
    const std::string program = bundle + "/Contents/MacOS/Korvane";
    ASSERT_TRUE(makeDirectories(bundle + "/Contents/MacOS"));
    auto sleeper = readFileText("/bin/sleep");
    ASSERT_TRUE(sleeper);
    ASSERT_TRUE(writeFileAtomic(program, *sleeper, 0755));
    // The process list ties a program to a bundle through this identifier and executable name, so
    // both have to match the copied program.
    auto info = encodeXmlPlist(Value::dictionary(
        {{"CFBundleIdentifier", Value(kMainBundleID)}, {"CFBundleExecutable", Value("Korvane")}}));
    ASSERT_TRUE(info);
    ASSERT_TRUE(writeFileAtomic(bundle + "/Contents/Info.plist", *info));
    SpawnOptions options;
    // Sleeps far longer than the test takes; Stop ends it.
    options.argv = {program, "600"};
    options.stdinMode = ChildIo::Null;
    auto child = spawnProcess(options);
    ASSERT_TRUE(child) << child.error().describe();
    // Kills and reaps the child on every way out, a failed ASSERT included. A pid of -1 switches
    // it off, so a pid that was already reaped, and may have been reused, is not signalled again.
    struct Stop
    {
        pid_t pid;
        ~Stop()
        {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                (void) waitForExit(pid);
            }
        }
    } stop{child->pid};
    // Seen in the process list once the process has replaced its image
    // (exec is done when /proc names the bundle's program). Other tests may
    // run the real main application beside this one: only this bundle's
    // process counts as the running main application here.
    const std::string seenAs = std::filesystem::canonical(bundle).string();
    // Both path and identifier must match, since another copy could share the identifier.
    const auto runs = [seenAs](const std::string &id) {
        for (const auto &app : runningApplications())
            if (app.path == seenAs && app.bundleIdentifier == id)
                return true;
        return false;
    };
    // The wait uses real time, because a real process has to appear. The ASSERT after the loop
    // tells success from a timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!runs(kMainBundleID) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(runs(kMainBundleID));

    AgentHooks h = hooks();
    h.korvanePath = [&] { return std::optional<std::string>(bundle); };
    // The real process list replaces the fixture's running set, so the controller sees the child
    // start and end.
    h.isApplicationActive = runs;
    int starts = 0;
    h.launchApplication = [&](const std::string &path) {
        ++starts;
        return launchApplicationBundle(path);
    };
    settings = std::make_unique<AgentSettings>(defaults, dir.path());
    // A local controller over the fixture's settings: it is gone before TearDown releases them.
    AgentController c(*settings, h);
    const Value::Dictionary selection{{"ID", Value("0FECDD36-5C48-46BB-A54E-4C920243DEBB")}};
    ASSERT_TRUE(c.launchKorvaneWithToolSelection(selection));
    EXPECT_EQ(starts, 0);
    // Delivered within the call, without any advance of the clock.
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0], selection);
    // Goes well past the half second, to show that no delayed second copy follows.
    clock->advance(1);
    EXPECT_EQ(selections.size(), 1u);

    // Ended: the selection opens it and follows it.
    ::kill(stop.pid, SIGKILL);
    (void) waitForExit(stop.pid);
    stop.pid = -1;
    selections.clear();
    // Confirms that the hook now answers no; otherwise the next call would take the direct path
    // again.
    ASSERT_FALSE(runs(kMainBundleID));
    ASSERT_TRUE(c.launchKorvaneWithToolSelection(selection));
    EXPECT_EQ(starts, 1);
    // With the application started afresh the selection has to wait, unlike the direct delivery
    // above.
    EXPECT_TRUE(selections.empty());
    clock->advance(0.5);
    EXPECT_EQ(selections.size(), 1u);
}

// The support archive from the agent: the existing candidates and nothing
// else, the two failures told with a beep, a cancelled choice nothing.
TEST_F(AgentControllerTest, SupportArchiveAndItsFailures)
{
    const std::string stored = dir.path() + "/com.quenmoor.KRAgent.plist";
    ASSERT_TRUE(writeFileAtomic(stored, std::string("settings")));
    // Stands in for the zip program and fails with exit status 12 without writing anything.
    const std::string failingZip = dir.path() + "/zip-fails";
    ASSERT_TRUE(writeFileAtomic(failingZip, std::string("#!/bin/sh\nexit 12\n"), 0755));
    std::vector<std::string> candidates{stored, dir.path() + "/missing.log"};
    std::optional<std::string> chosen = dir.path() + "/Korvane Support.zip";
    std::vector<std::string> said;
    int beeps = 0;
    AgentHooks h = hooks();
    // Both choices are captured by reference, so later steps change them without building a new
    // controller.
    h.supportCandidates = [&] { return candidates; };
    h.chooseSupportArchivePath = [&] { return chosen; };
    h.alert = [&](const std::string &t, const std::string &m, const std::string &b) {
        said.push_back(t + ": " + m + " [" + b + "]");
    };
    h.beep = [&] { ++beeps; };
    settings = std::make_unique<AgentSettings>(defaults, dir.path());
    auto c = std::make_unique<AgentController>(*settings, h);

    // Saved: only what exists.
    ASSERT_TRUE(c->saveSupportInformation());
    EXPECT_TRUE(said.empty());
    // unzip -Z1 prints just the entry names, one to a line, which makes a plain text search
    // enough.
    auto listed = kr::test::runCommand("unzip -Z1 " + kr::test::shellQuote(*chosen));
    ASSERT_TRUE(listed.ok()) << listed.describe("unzip");
    EXPECT_NE(listed.out.find("com.quenmoor.KRAgent.plist"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("missing.log"), std::string::npos) << listed.out;

    // Cancelled: nothing said, nothing changed.
    chosen.reset();
    // False on its own does not mean a failure to report: a cancelled choice returns it without an
    // alert or a beep.
    EXPECT_FALSE(c->saveSupportInformation());
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(beeps, 0);

    // zip fails: told, and the older archive stays.
    chosen = dir.path() + "/Korvane Support.zip";
    // Unlike the captured variables, this path is a plain value in the hooks, so the controller is
    // rebuilt to receive it.
    h.zipProgram = failingZip;
    c.reset();
    c = std::make_unique<AgentController>(*settings, h);
    EXPECT_FALSE(c->saveSupportInformation());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "Save Error: The support information could not be compressed and saved. [OK]");
    EXPECT_EQ(beeps, 1);
    // The archive at this path comes from the first save; the failed run must not have removed it.
    EXPECT_EQ(::access(chosen->c_str(), F_OK), 0) << "the older archive stays";

    // Nothing to save: told unless asked to stay quiet.
    c.reset();
    h.zipProgram = "/usr/bin/zip";
    c = std::make_unique<AgentController>(*settings, h);
    // The only candidate does not exist, so the list counts as empty although it has an entry.
    candidates = {dir.path() + "/missing.log"};
    EXPECT_FALSE(c->saveSupportInformation());
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "Save Error: Could not find any support files to save. [OK]");
    EXPECT_EQ(beeps, 2);
    // Passing true silences both the message and the beep, so the counts stay at 2; the result is
    // still false.
    EXPECT_FALSE(c->saveSupportInformation(true));
    EXPECT_EQ(said.size(), 2u);
    EXPECT_EQ(beeps, 2);
}

// The volume report: one entry a medium, with the serial number only where
// there is one.
TEST(SupportVolumeReport, EachMediumWithItsIdentifiers)
{
    auto volume = std::make_shared<media::ExtFSMedia>("sdz1");
    auto disk = std::make_shared<media::ExtFSMedia>("sdz");
    // Only the disk gets a serial number, which gives the report one medium with it and one
    // without.
    disk->setValueForKey("e_SerialNumber_", Value("AcmeDiskS1"));
    const std::string report = supportVolumeReport({volume, disk});
    // Counts how often a text occurs by searching again from one character past each hit.
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = report.find(what); at != std::string::npos; at = report.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Hardware ID: AcmeDiskS1\n"), 1u) << report;
    // The shorter text also occurs once, so the volume has no hardware line at all, not even an
    // empty one.
    EXPECT_EQ(count("Hardware ID: "), 1u) << report;
    EXPECT_EQ(count("Persistent ID: "), 2u) << report;
    // Two media give two separators, so each entry has its own rather than one standing between
    // them.
    EXPECT_EQ(count(kVolumeReportSeparator), 2u) << report;
    EXPECT_TRUE(supportVolumeReport({}).empty());
}

// The selection through the agent's own launcher and notice centre: the
// stub main application starts at once, and a monitor of the session bus
// sees the selection only when 0.5 s have passed.
TEST_F(AgentControllerTest, AToolSelectionReachesTheSessionBusHalfASecondAfterTheLaunch)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    KR_REQUIRE_PROGRAM("dbus-monitor");
    // A private session bus, its address the environment's for the agent's
    // notice centre (made on first use, here).
    SpawnOptions busOptions;
    // Without forking, the daemon stays the spawned child, so its pid can be used to end it. The
    // address is printed to descriptor 1, which is the pipe read below.
    busOptions.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    busOptions.stdinMode = ChildIo::Null;
    busOptions.stdoutMode = ChildIo::Pipe;
    auto bus = spawnProcess(busOptions);
    ASSERT_TRUE(bus) << bus.error().describe();
    std::string address;
    // Reads a byte at a time up to the line end and waits until the daemon has printed it. If the
    // pipe closes early, the address stays empty and the check below stops the test.
    for (char ch = 0; ::read(bus->stdoutFd.get(), &ch, 1) == 1 && ch != '\n';)
        address.push_back(ch);
    struct Stop
    {
        std::vector<pid_t> pids;
        ~Stop()
        {
            for (pid_t pid : pids) {
                ::kill(pid, SIGTERM);
                (void) waitForExit(pid);
            }
        }
    } stop{{bus->pid}};
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    const std::string seen = dir.path() + "/monitor.txt";
    SpawnOptions monitorOptions;
    // The shell is needed for the redirection. Address and file arrive as $1 and $2, so they need
    // no quoting within the script, and exec makes the spawned pid that of dbus-monitor itself.
    monitorOptions.argv = {"/bin/sh",
                           "-c",
                           "exec dbus-monitor --address \"$1\" "
                           "\"type='signal',interface='com.quenmoor.Korvane.Notices'\" > \"$2\"",
                           "monitor",
                           address,
                           seen};
    monitorOptions.stdinMode = ChildIo::Null;
    auto monitor = spawnProcess(monitorOptions);
    ASSERT_TRUE(monitor) << monitor.error().describe();
    // Placed in front of the bus, because Stop works from the start of the list and the monitor
    // should end before the bus it listens to.
    stop.pids.insert(stop.pids.begin(), monitor->pid);
    // A file that cannot be read yet counts as empty, so the polling can start at once.
    auto monitored = [&] { return readFileText(seen).valueOr(""); };
    // Notices marking points in time: the monitor shows them in order.
    auto mark = [&](const std::string &name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Posts again every 50 ms until the name shows up, because a notice sent before the
        // monitor listens is lost. A name can therefore appear more than once; the searches below
        // use its first place.
        while (monitored().find(name) == std::string::npos
               && std::chrono::steady_clock::now() < deadline) {
            (void) DistributedNotificationCenter::shared().post(name);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return monitored().find(name) != std::string::npos;
    };
    // From here on the monitor is known to be listening, so a selection missing from its output
    // was not sent.
    ASSERT_TRUE(mark("MonitorReady"));

    // The stub main application notes its start.
    const std::string bundle = dir.path() + "/Korvane.app";
    ASSERT_TRUE(makeDirectories(bundle + "/Contents/MacOS"));
    auto info = encodeXmlPlist(Value::dictionary(
        {{"CFBundleIdentifier", Value(kMainBundleID)}, {"CFBundleExecutable", Value("Korvane")}}));
    ASSERT_TRUE(info);
    ASSERT_TRUE(writeFileAtomic(bundle + "/Contents/Info.plist", *info));
    // The script writes a file beside itself, named after its own path, as a sign that it really
    // ran.
    ASSERT_TRUE(writeFileAtomic(bundle + "/Contents/MacOS/Korvane",
                                std::string("#!/bin/sh\necho started > \"$0.started\"\n"),
                                0755));
    AgentHooks h = hooks();
    h.korvanePath = [&] { return std::optional<std::string>(bundle); };
    // The agent's real launcher and sender replace the recording hooks; the delay still follows
    // the test clock.
    h.launchApplication = launchApplicationBundle;
    h.sendToolSelection = postToolSelection;
    h.minimalSystem = [] { return false; };
    settings = std::make_unique<AgentSettings>(defaults, dir.path());
    AgentController c(*settings, h);
    const std::string tool = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";
    ASSERT_TRUE(c.launchKorvaneWithToolSelection(Value::Dictionary{{"ID", Value(tool)}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::access((bundle + "/Contents/MacOS/Korvane.started").c_str(), F_OK) != 0
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::access((bundle + "/Contents/MacOS/Korvane.started").c_str(), F_OK), 0);

    clock->advance(0.49);
    // The marker takes the same route as the selection. Once it has been seen, a selection sent
    // earlier would be in the output as well.
    ASSERT_TRUE(mark("BeforeHalfASecond"));
    EXPECT_EQ(monitored().find("KRSelectToolNotification"), std::string::npos) << monitored();
    clock->advance(0.01);
    ASSERT_TRUE(mark("AfterHalfASecond"));
    const std::string text = monitored();
    // The monitor prints a string argument in this quoted form.
    const size_t at = text.find("string \"KRSelectToolNotification\"");
    ASSERT_NE(at, std::string::npos) << text;
    // Order in the text stands for order on the bus: the selection has to lie between the two
    // markers.
    EXPECT_LT(text.find("BeforeHalfASecond"), at);
    EXPECT_LT(at, text.find("AfterHalfASecond"));
    // The selection's property list follows the name, as bytes.
    std::string hex;
    // Spells the identifier as the monitor prints bytes: "09CF" becomes "30 39 43 46 ".
    for (unsigned char ch : tool) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", ch);
        hex += std::string(two) + " ";
    }
    std::string bytes;
    // Splitting at white space and keeping only two-digit hex words joins the dumped rows, so an
    // identifier broken across two rows is still found.
    std::istringstream words(text.substr(at));
    for (std::string word; words >> word;)
        if (word.size() == 2 && std::isxdigit(static_cast<unsigned char>(word[0]))
            && std::isxdigit(static_cast<unsigned char>(word[1])))
            bytes += word + " ";
    // The last blank is cut from the pattern, so the match does not depend on what follows the
    // identifier.
    EXPECT_NE(bytes.find(hex.substr(0, hex.size() - 1)), std::string::npos) << text;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The main application around the agent's bundle: found only while the
// agent's bundle lies in its login items; a bundle moved out finds none.
TEST(EnclosingMainBundle, OnlyAroundTheAgentsBundle)
{
    kr::test::TempDir dir;
    const std::string main = dir.path() + "/Korvane.app";
    const std::string agent = main + "/Contents/Library/LoginItems/KRAgent.app";
    ASSERT_TRUE(makeDirectories(agent + "/Contents/MacOS"));
    ASSERT_TRUE(makeDirectories(dir.path() + "/Moved/KRAgent.app/Contents"));
    // A trailing slash makes no difference. The Gone.app row has the right shape but does not
    // exist on disk, so the shape alone is not enough, and the last row has no bundle name in
    // front of Contents.
    const struct
    {
        std::string agentBundle;
        std::optional<std::string> found;
    } rows[] = {
        {agent, main},
        {agent + "/", main},
        {dir.path() + "/Moved/KRAgent.app", std::nullopt},
        {dir.path() + "/Gone.app/Contents/Library/LoginItems/KRAgent.app", std::nullopt},
        {"/Contents/Library/LoginItems/KRAgent.app", std::nullopt},
    };
    for (const auto &row : rows)
        EXPECT_EQ(enclosingMainBundle(row.agentBundle), row.found) << row.agentBundle;
}

TEST_F(AgentControllerTest, AnEraseOfTheServiceCountsAsARunningCheck)
{
    auto &c = make();
    ASSERT_TRUE(c.applicationDidFinishLaunching());
    EXPECT_FALSE(c.isToolRunning());
    // The service keeps a task queue of its own, apart from the agent's task controller, and both
    // have to count as running checks.
    auto &service = KRAgentServiceController::serviceController();
    auto task = tasks::KRTask::create<tasks::test::PlainTask>();
    service.taskQueue().addTask(task);
    service.taskQueue().runNextTask();
    ASSERT_TRUE(task->isRunning());
    // As with an ordinary check, the controller takes notice of the start only when queued work
    // runs.
    drainMain();
    EXPECT_TRUE(service.serviceTasksRunning());
    EXPECT_TRUE(c.isToolRunning());
    EXPECT_FALSE(c.systemShouldSleep());
    // The assertion is taken for service work too, so an erase is not interrupted by idle sleep.
    EXPECT_TRUE(c.sleepAssertionHeld());
    task->endAsyncCommand(Value::dictionary({}));
    drainMain();
    EXPECT_FALSE(c.isToolRunning());
    EXPECT_FALSE(c.sleepAssertionHeld());
    // A finished task stays in its queue, and this service is shared by the process, so the task
    // is removed before the next test.
    task->terminate();
    drainMain();
}

} // namespace
} // namespace kr::agent
