// Agent control: the setting "BackgroundMonitor" applied once per burst of
// changes, loading and unloading the agent over a fake system and over real
// stub bundles, the light edition's "-U", the order of the agent's end
// before an install, and the monitor pane (its switch, its texts, the
// settings handed to the agent with a notice on a private session bus).

#include "app/backgroundmonitor.h"
#include "app/registereddefaults.h"
#include "app/tests/apptest.h"
#include "framework/distributednotifications.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"
#include "uikit/onoffbutton.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

using Calls = std::vector<std::string>;

// Stands in for processes, daemon and clock. Actions are noted as text in one list, so a test
// compares a whole sequence including its order; questions such as processesOfBundle() leave no
// trace there.
class FakeMonitorSystem : public BackgroundMonitorSystem
{
public:
    std::vector<pid_t> processesOfBundle(const std::string &bundleID) override
    {
        auto it = running.find(bundleID);
        return it == running.end() ? std::vector<pid_t>{} : it->second;
    }
    // Notes the process IDs followed by the time limit in whole seconds: {4242, 4243} with 5.0
    // gives "terminate 4242 4243 5".
    void terminate(const std::vector<pid_t> &pids, double seconds) override
    {
        std::string line = "terminate";
        for (pid_t p : pids)
            line += " " + std::to_string(p);
        calls.push_back(line + " " + std::to_string(int(seconds)));
        // The ended processes leave the table under whichever bundle they stood, so a later
        // processesOfBundle() finds them gone and the controller does not end them twice.
        for (auto &[id, list] : running)
            for (pid_t p : pids)
                list.erase(std::remove(list.begin(), list.end(), p), list.end());
    }
    std::string installedApplicationExecutable(const std::string &bundleID) override
    {
        // An empty path means that the application is not installed; only the light edition can be
        // found here.
        return bundleID == kKorvaneLEBundleID ? light : std::string();
    }
    // Starts nothing and reports exit status 0.
    int runAndWait(const std::string &program, const std::vector<std::string> &args) override
    {
        std::string line = "run " + program;
        for (const auto &a : args)
            line += " " + a;
        calls.push_back(line);
        return 0;
    }
    bool startEntry(const std::string &entryPath) override
    {
        calls.push_back("start " + entryPath);
        return true;
    }
    bool fileExists(const std::string &) override { return false; }
    bool installBackgroundMonitor() override
    {
        calls.push_back("daemon.installBackgroundMonitor");
        return installAnswer;
    }
    void uninstallBackgroundMonitor() override
    {
        calls.push_back("daemon.uninstallBackgroundMonitor");
    }
    // Does not sleep. The time is noted in milliseconds, because 0.1 seconds in whole seconds
    // would read as 0.
    void wait(double seconds) override
    {
        calls.push_back("wait " + std::to_string(int(seconds * 1000)) + " ms");
    }
    // Notes the setting as it is when the work starts, not when it was asked for, which shows
    // whether the last of several changes was used. The work then runs at once, so its calls are
    // in the list on return.
    void runInBackground(std::function<void()> work) override
    {
        ++runs;
        calls.push_back(std::string("run with ")
                        + (settings && settings->boolean("BackgroundMonitor") ? "YES" : "NO"));
        work();
    }

    // The process table by bundle ID: tests fill it, terminate() empties it.
    std::map<std::string, std::vector<pid_t>> running;
    // The light edition's program; empty while it is not installed.
    std::string light;
    bool installAnswer = true;
    int runs = 0;
    Calls calls;
    // Set by MonitorFixture; while it is null, runInBackground() notes NO.
    std::shared_ptr<Defaults> settings;
};

// The controller over the fake system, with its settings and autostart folder in a temporary
// directory. The member order matters: the path is needed by the settings, and both they and the
// system by the controller.
struct MonitorFixture
{
    kr::test::TempDir dir;
    std::shared_ptr<Defaults> settings
        = std::make_shared<Defaults>(kKorvaneDomain, dir.path() + "/prefs");
    FakeMonitorSystem system;
    bool limited = false;
    // The limited state is read through `this` at each question, so a test can change it after
    // construction. For the same reason the fixture must stay where it was built.
    BackgroundMonitorController controller{
        settings, system, dir.path() + "/autostart", [this] { return limited; }};
    MonitorFixture()
    {
        // Tests that set nothing expect "run with YES", so they depend on the registered default
        // for the agent being on.
        registerKorvaneDefaults(*settings);
        system.settings = settings;
    }
    // The autostart entry that the controller is expected to start.
    std::string entry() const { return dir.path() + "/autostart/com.quenmoor.KRMonitor.desktop"; }
};

} // namespace

TEST(BackgroundMonitor, OffAndOnWithinATenthOfASecondGiveOneRunWithTheLastValue)
{
    MonitorFixture f;
    f.settings->set("BackgroundMonitor", Value(false));
    f.controller.initializeBackgroundMonitor();
    f.settings->set("BackgroundMonitor", Value(true));
    f.controller.initializeBackgroundMonitor();
    // Neither call may run the work directly; both only ask for a run a moment later.
    EXPECT_EQ(f.system.runs, 0);
    ASSERT_TRUE(pumpUntil([&] { return f.system.runs > 0; }));
    // Gives a second run that is already queued the chance to show before the runs are counted.
    pumpQueued();
    EXPECT_EQ(f.system.runs, 1);
    // One run with the later value, and the install comes before the start.
    EXPECT_EQ(f.system.calls,
              (Calls{"run with YES", "daemon.installBackgroundMonitor", "start " + f.entry()}));
}

TEST(BackgroundMonitor, TurningOnWithTheAgentRunningInstallsButStartsNothing)
{
    MonitorFixture f;
    f.system.running[kKRAgentBundleID] = {4242};
    // The variant with the underscore does the work without the delay, so the calls can be
    // compared right after it.
    f.controller.initializeBackgroundMonitor_();
    EXPECT_EQ(f.system.calls, (Calls{"run with YES", "daemon.installBackgroundMonitor"}));
}

TEST(BackgroundMonitor, AFailedInstallStartsNothing)
{
    MonitorFixture f;
    f.system.installAnswer = false;
    f.controller.initializeBackgroundMonitor_();
    // The list ends with the install that answered false: without it there must be no "start"
    // line.
    EXPECT_EQ(f.system.calls, (Calls{"run with YES", "daemon.installBackgroundMonitor"}));
}

TEST(BackgroundMonitor, TurningOffEndsTheAgentThenUninstalls)
{
    MonitorFixture f;
    f.settings->set("BackgroundMonitor", Value(false));
    // Two processes of one bundle are ended by a single request that names both.
    f.system.running[kKRAgentBundleID] = {4242, 4243};
    f.system.light = "/opt/Korvane LE.app/Contents/MacOS/Korvane LE";
    f.controller.initializeBackgroundMonitor_();
    // The light edition is told first with "-U", then the agent's processes get 5 seconds to end,
    // and only after that is the daemon asked to uninstall.
    EXPECT_EQ(f.system.calls,
              (Calls{"run with NO",
                     "run /opt/Korvane LE.app/Contents/MacOS/Korvane LE -U",
                     "terminate 4242 4243 5",
                     "daemon.uninstallBackgroundMonitor"}));
}

TEST(BackgroundMonitor, KillingTheMonitorEndsTheLightAgentThenTheAgent)
{
    MonitorFixture f;
    f.system.running[kKRLEAgentBundleID] = {7};
    f.controller.killBackgroundMonitor();
    // The main agent is not running, so there is no request for it, but the wait still takes
    // place.
    EXPECT_EQ(f.system.calls, (Calls{"terminate 7 5", "wait 100 ms"}));
    f.system.calls.clear();
    f.system.running[kKRAgentBundleID] = {8};
    f.system.running[kKRLEAgentBundleID] = {9};
    // Now both run: process 8 of the agent is ended first, then 9 of the light edition, then comes
    // the wait.
    f.controller.killBackgroundMonitor();
    // Unloading already ended the agent: nothing left to ask after the wait.
    EXPECT_EQ(f.system.calls, (Calls{"terminate 8 5", "terminate 9 5", "wait 100 ms"}));
}

TEST(BackgroundMonitor, TheLimitedSystemRunsNothingAndDisablesTheSwitch)
{
    MonitorFixture f;
    // Set after the controller was built, which works because the controller asks again at each
    // use.
    f.limited = true;
    EXPECT_FALSE(f.controller.machineSupportsBackgroundMonitor());
    f.controller.initializeBackgroundMonitor_();
    f.controller.launchBackgroundMonitor();
    // Not even a "run with" line: the limited system is noticed before any work is handed to the
    // background.
    EXPECT_TRUE(f.system.calls.empty());

    AniVigilorDelegate pane(f.settings, f.dir.path() + "/prefs", {});
    ui::QMOnOffButton button;
    ui::TextField text;
    // awakeFromNib() sets up the switch and the text, so both must be connected before it is
    // called.
    pane.onOffButton = &button;
    pane.description = &text;
    pane.awakeFromNib(f.controller.machineSupportsBackgroundMonitor());
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(text.stringValue(),
              "Vigilor\u2122 is not available while running from the DVD; you may configure "
              "Vigilor\u2122 when your computer starts from its normal disk.");
}

TEST(BackgroundMonitor, ThePaneSwitchFollowsTheSetting)
{
    MonitorFixture f;
    ui::UserDefaultsController::shared().setStore(nullptr);
    // Set before the pane wakes, so the switch has to pick up the existing value; the change to
    // false further down tests that it follows later ones.
    ui::UserDefaultsController::shared().setValue("BackgroundMonitor", true);
    AniVigilorDelegate pane(f.settings, f.dir.path() + "/prefs", {});
    ui::QMOnOffButton button;
    ui::TextField text;
    pane.onOffButton = &button;
    pane.description = &text;
    pane.awakeFromNib(true);
    EXPECT_TRUE(button.isEnabled());
    EXPECT_TRUE(button.isOn());
    EXPECT_EQ(text.stringValue(), AniVigilorDelegate::welcomeText());
    ui::UserDefaultsController::shared().setValue("BackgroundMonitor", false);
    EXPECT_FALSE(button.isOn());
    // The shared controller outlives this local button, so the binding between them is ended
    // before the button goes.
    button.unbindOn();
}

TEST(BackgroundMonitor, LeavingThePaneHandsTheSettingsToTheAgentAndTellsIt)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    // A private session bus.
    SpawnOptions options;
    // Without a fork the spawned process is the daemon itself, so its process ID serves to end it
    // later. The address is printed on descriptor 1, which is the pipe.
    options.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    options.stdinMode = ChildIo::Null;
    options.stdoutMode = ChildIo::Pipe;
    auto bus = spawnProcess(options);
    ASSERT_TRUE(bus);
    // Read byte by byte up to the line end, because the daemon keeps the pipe open and reading to
    // its end would block.
    std::string address;
    char c = 0;
    while (::read(bus->stdoutFd.get(), &c, 1) == 1 && c != '\n')
        address.push_back(c);
    ASSERT_FALSE(address.empty());

    MonitorFixture f;
    const std::string prefs = f.dir.path() + "/prefs";
    {
        // Stores older agent settings first, in a scope of their own so that this object is gone
        // before the pane writes to the same domain.
        Defaults agent(kAgentDomain, prefs);
        agent.set("monitorFrag", Value(false));
        agent.set("monitorVolumes", Value(true));
        ASSERT_TRUE(agent.synchronize().ok());
    }
    auto settings = std::make_shared<Defaults>(kKorvaneDomain, prefs);
    registerKorvaneDefaults(*settings);
    // The one value this test sets on the application's side; it must turn up in the agent's
    // domain.
    settings->set("monitorPhysical", Value(false));

    // Sender and receiver have separate local centres, so a notice found in `received` must have
    // travelled over the bus.
    NotificationCenter received;
    DistributedNotificationCenter listener(address, &received);
    // Must come before the post: a bus does not keep a signal for those who subscribe later.
    ASSERT_TRUE(listener.observe(kKRSharedSettingsDidChangeNotification).ok());
    std::vector<Notification> seen;
    auto observer = received.addObserver("", [&](const Notification &n) { seen.push_back(n); });
    NotificationCenter sent;
    DistributedNotificationCenter poster(address, &sent);
    AniVigilorDelegate pane(
        settings, prefs, [&](const std::string &name, const Value::Dictionary &info) {
            ASSERT_TRUE(poster.post(name, info).ok());
        });
    pane.leavingTool();

    // Reads the stored domain afresh, as the agent would find it, instead of asking an object that
    // holds values in memory.
    auto agent = Defaults::readDomain(kAgentDomain, prefs);
    ASSERT_TRUE(agent);
    EXPECT_EQ((*agent)["monitorPhysical"], Value(false));
    EXPECT_EQ((*agent)["monitorFrag"], Value(false));
    // Never stored away from its default: removed there.
    EXPECT_FALSE(agent->count("monitorVolumes"));
    EXPECT_FALSE(agent->count("monitorBatterySuspend"));

    // Delivery over the bus takes turns of the run loop. The loop stops at the first notice, and
    // the limit of 20 seconds only matters when none comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.empty() && std::chrono::steady_clock::now() < deadline)
        RunLoop::main().runOnce(std::chrono::milliseconds(50));
    // Fatal when it fails, since the lines below index the first notice.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, kKRSharedSettingsDidChangeNotification);
    // The information has one entry, whose key is the notification's own name and whose value is
    // the domain the settings came from.
    ASSERT_EQ(seen[0].userInfo.size(), 1u);
    EXPECT_EQ(std::any_cast<Value>(seen[0].userInfo.at(kKRSharedSettingsDidChangeNotification))
                  .toString(),
              "com.quenmoor.Korvane2");
    ::kill(bus->pid, SIGTERM);
    (void) waitForExit(bus->pid);
}

namespace {

// A bundle with `identifier` whose program is `program` copied in.
std::string makeBundle(const std::string &folder,
                       const std::string &name,
                       const std::string &identifier,
                       const std::string &program,
                       const std::string &executable)
{
    const std::string bundle = folder + "/" + name + ".app";
    EXPECT_TRUE(makeDirectories(bundle + "/Contents/MacOS"));
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before anything reads the bundle.
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << identifier << "</string><key>CFBundleExecutable</key><string>" << executable
        << "</string></dict></plist>\n";
    const std::string target = bundle + "/Contents/MacOS/" + executable;
    // Copied instead of linked, so that the running program's path lies inside the bundle. The
    // quoting is needed for names with a space, such as "Korvane LE".
    EXPECT_TRUE(kr::test::runCommand("cp " + kr::test::shellQuote(program) + " "
                                     + kr::test::shellQuote(target))
                    .ok());
    ::chmod(target.c_str(), 0755);
    // The path of the program inside the bundle, ready to be started.
    return target;
}

// The real system, seeing only programs under `folder`: agents other
// programs on this machine run are never touched.
class ConfinedSystem : public BackgroundMonitorSystem
{
public:
    ConfinedSystem(std::unique_ptr<BackgroundMonitorSystem> real, std::string folder)
        : m_real(std::move(real))
        , m_folder(std::move(folder))
    {}
    std::vector<pid_t> processesOfBundle(const std::string &bundleID) override
    {
        std::vector<pid_t> out;
        for (pid_t pid : m_real->processesOfBundle(bundleID)) {
            std::error_code ec;
            // A process may end between the listing and this look; the error code then makes it
            // skipped instead of throwing.
            const auto exe
                = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            // The slash keeps a folder with a longer name out: /tmp/ab/x does not lie under
            // /tmp/a.
            if (!ec && exe.string().rfind(m_folder + "/", 0) == 0)
                out.push_back(pid);
        }
        return out;
    }
    void terminate(const std::vector<pid_t> &pids, double seconds) override
    {
        // Passed on unfiltered, so the confinement rests on the process IDs coming from
        // processesOfBundle() above.
        m_real->terminate(pids, seconds);
    }
    std::string installedApplicationExecutable(const std::string &bundleID) override
    {
        return m_real->installedApplicationExecutable(bundleID);
    }
    int runAndWait(const std::string &program, const std::vector<std::string> &args) override
    {
        return m_real->runAndWait(program, args);
    }
    bool startEntry(const std::string &entryPath) override { return m_real->startEntry(entryPath); }
    bool fileExists(const std::string &path) override { return m_real->fileExists(path); }
    // The daemon is left out of this test: an install is answered with no, and an uninstall does
    // nothing.
    bool installBackgroundMonitor() override { return false; }
    void uninstallBackgroundMonitor() override {}
    void wait(double seconds) override { m_real->wait(seconds); }
    // Runs the work before returning, so the effects need no waiting on the caller's side.
    void runInBackground(std::function<void()> work) override { work(); }

private:
    std::unique_ptr<BackgroundMonitorSystem> m_real;
    std::string m_folder;
};

} // namespace

TEST(BackgroundMonitor, RealStubsTheAgentEndsOnSigtermTheLightEditionGetsDashU)
{
    kr::test::TempDir dir;
    auto sleepPath = resolveProgram("sleep", childEnvironment());
    ASSERT_TRUE(sleepPath);
    // The agent is a copy of "sleep", which has no handling of its own for SIGTERM and so ends by
    // that signal.
    const std::string agentProgram
        = makeBundle(dir.path(), "KRAgent", kKRAgentBundleID, *sleepPath, "KRAgent");
    // The light edition beside the main bundle records its arguments.
    const std::string script = dir.path() + "/light.sh";
    // Writes its arguments to a file, from which the test later reads what the light edition was
    // called with.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << dir.path() << "/light.args\n";
    makeBundle(dir.path(), "Korvane LE", kKorvaneLEBundleID, script, "Korvane LE");
    // The main bundle's path only says where to look; the light edition is found as its neighbour
    // in the same folder.
    auto system = std::make_unique<ConfinedSystem>(
        makeBackgroundMonitorSystem(dir.path() + "/Korvane.app"), dir.path());

    // The agent of this test's own display: other tests' agents belong to
    // other sessions, which the monitor leaves alone.
    const std::string display = ":kr-monitor-test-" + std::to_string(::getpid());
    ::setenv("DISPLAY", display.c_str(), 1);
    SpawnOptions options;
    // 600 seconds is far longer than the test takes, so an earlier end must come from the
    // controller.
    options.argv = {agentProgram, "600"};
    options.stdinMode = ChildIo::Null;
    options.environment = childEnvironment();
    options.environment->push_back("DISPLAY=" + display);
    auto agent = spawnProcess(options);
    ASSERT_TRUE(agent);
    // Waits until the agent can be found through its bundle ID, as unloading before that would
    // find nothing to end.
    ASSERT_TRUE(pumpUntil([&] { return !system->processesOfBundle(kKRAgentBundleID).empty(); }));
    EXPECT_EQ(system->processesOfBundle(kKRAgentBundleID), std::vector<pid_t>{agent->pid});

    auto settings = std::make_shared<Defaults>(kKorvaneDomain, dir.path() + "/prefs");
    registerKorvaneDefaults(*settings);
    BackgroundMonitorController controller(
        settings, *system, dir.path() + "/autostart", [] { return false; });
    controller.unloadBackgroundMonitor();
    // Also collects the ended child. SIGTERM as the cause shows that the gentle request was enough
    // and no SIGKILL was needed.
    auto status = waitForExit(agent->pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(status->signal, SIGTERM);
    auto args = readFileText(dir.path() + "/light.args");
    ASSERT_TRUE(args);
    // The line end comes from the script's echo; "-U" was the one argument.
    EXPECT_EQ(*args, "-U\n");

    // Loading starts the entry's program once.
    ASSERT_TRUE(makeDirectories(dir.path() + "/autostart"));
    const std::string marker = dir.path() + "/started";
    const std::string starter = dir.path() + "/starter.sh";
    // Appends to the marker, so a second start would leave a second line and fail the comparison
    // at the end.
    std::ofstream(starter) << "#!/bin/sh\necho started >> " << marker << "\n";
    ::chmod(starter.c_str(), 0755);
    // Written to the path the controller itself names, so that it starts this entry and with it
    // the script.
    std::ofstream(controller.backgroundMonitorPath())
        << "[Desktop Entry]\nType=Application\nExec=" << starter << "\n";
    controller.launchBackgroundMonitor();
    // The shell makes the file before echo writes to it: wait for the line.
    ASSERT_TRUE(pumpUntil([&] { return !readFileText(marker).valueOr("").empty(); }));
    EXPECT_EQ(readFileText(marker).valueOr(""), "started\n");
}
