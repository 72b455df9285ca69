/*
 * Checks when the agent's scheduler starts, holds, suspends, resumes and drops the checks of
 * media, with a fake machine around it. A test first sets the settings and the state the scheduler
 * must find at its start, then calls make(), then sends notices and looks at the active tasks, the
 * port's abort calls and what the environment recorded. Timers run on clocks the tests move.
 * Suspending takes two steps: the scheduler asks the port for an abort, and the task counts as
 * suspended once the test has given the daemon's answer through daemonCancels(). Two small check
 * classes, registered once for the process, supply the tasks.
 */
#include "agent/agentsettings.h"
#include "agent/agenttaskcontroller.h"
#include "agent/eventlog.h"
#include "agent/lognotifier.h"
#include "agent/tests/agenttestsupport.h"
#include "framework/application.h"
#include "framework/gui/systemidle.h"
#include "framework/product/krapplication.h"
#include "media/extfsmediacontroller.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace kr::agent {
namespace {

using tasks::TaskPtr;
using tasks::test::FakePort;
using tasks::test::PlainTask;

// The media whose file system is known: they get the volume check too.
std::set<std::string> &probedMedia()
{
    // Static because the factory that reads it is registered for the whole process and belongs to
    // no fixture. SetUp() empties it, so names do not carry over from one test to the next.
    static std::set<std::string> names;
    return names;
}

// The check that its factory makes for whatever medium it is given, so one appearing medium means
// at least one task.
class DriveCheck : public PlainTask
{
public:
    std::string className() const override { return "TestDriveCheck"; }
    std::string name() const override { return "Test Drive Check"; }
    bool highImpact = true;

protected:
    friend class tasks::KRTask;
    // Protected, so an object comes from KRTask::create(), which the friend declaration lets in.
    explicit DriveCheck(media::MediaPtr medium, bool impact)
        : PlainTask(std::move(medium))
    {
        // The flag decides whether the user's return suspends a running check; one test clears it
        // to see the difference.
        if (impact)
            setFlags(tasks::TaskFlag::HighImpact);
    }
};

// Made only for media named in probedMedia() and without the high-impact flag.
class VolumeCheck : public PlainTask
{
public:
    std::string className() const override { return "TestVolumeCheck"; }
    std::string name() const override { return "Test Volume Check"; }

protected:
    friend class tasks::KRTask;
    using PlainTask::PlainTask;
};

void registerChecks()
{
    // SetUp() calls this for each test, but the task classes are registered with KRTask for the
    // process, so a second call must add nothing.
    static bool done = false;
    if (done)
        return;
    done = true;
    // The last value of each entry says whether the scheduler may create the class. It is true for
    // the two checks and false for "TestShellOnly".
    tasks::KRTask::registerTaskClass({"TestDriveCheck",
                                      [] { return std::string("Test Drive Check"); },
                                      {},
                                      [](const media::MediaPtr &m) -> TaskPtr {
                                          return tasks::KRTask::create<DriveCheck>(m, true);
                                      },
                                      {},
                                      true});
    tasks::KRTask::registerTaskClass({"TestVolumeCheck",
                                      [] { return std::string("Test Volume Check"); },
                                      {},
                                      [](const media::MediaPtr &m) -> TaskPtr {
                                          // A null task means that this class has no check for the
                                          // medium. That is why a medium has one task when it
                                          // appears and a second after its probe.
                                          if (!probedMedia().count(m->bsdName()))
                                              return nullptr;
                                          return tasks::KRTask::create<VolumeCheck>(m);
                                      },
                                      {},
                                      true});
    // A class of the shell's: never created by the scheduler.
    tasks::KRTask::registerTaskClass({"TestShellOnly",
                                      {},
                                      {},
                                      [](const media::MediaPtr &m) -> TaskPtr {
                                          // Reaching this factory is itself the error, so it is
                                          // reported here and not left to a count in some test.
                                          ADD_FAILURE() << "shell task made by the scheduler";
                                          return nullptr;
                                      },
                                      {},
                                      false});
}

// A scheduler whose external media are named in a set.
class TestScheduler : public KRAgentTaskController
{
public:
    using KRAgentTaskController::KRAgentTaskController;
    std::set<std::string> external;

protected:
    // Answers from the set by device name, so that no real device is looked at.
    bool mediumIsExternal(const media::MediaPtr &medium) const override
    {
        return external.count(medium->bsdName()) > 0;
    }
};

// Holds what the scheduler is built from. The base class brings the port and the clock, the
// fixture the settings, the fake environment and a workspace centre of its own.
class SchedulerTest : public tasks::test::TaskTest
{
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        registerChecks();
        probedMedia().clear();
        settings = std::make_shared<Defaults>(kAgentBundleID, dir.path());
        // Tests that set nothing rely on these values, for example the idle period of 300 s and
        // the suspension on battery power.
        settings->registerDefaults(agentDefaults());
        env = std::make_shared<test::FakeSchedulerEnvironment>();
    }
    void TearDown() override
    {
        // The scheduler is destroyed while its settings, environment and workspace, and what the
        // base class set up, are still there.
        scheduler.reset();
        TaskTest::TearDown();
    }
    // The new scheduler is built before the assignment destroys the old one. A test that needs a
    // second scheduler resets the first beforehand, or both would be alive at once and hear the
    // same notices.
    TestScheduler &make()
    {
        scheduler = std::make_unique<TestScheduler>(settings, env, workspace);
        return *scheduler;
    }
    // Gives a new object on each call. A test that later sends a probe or a removal keeps the
    // pointer to name the same medium again.
    media::MediaPtr medium(const std::string &name)
    {
        return std::make_shared<media::ExtFSMedia>(name);
    }
    void appear(const media::MediaPtr &m)
    {
        NotificationCenter::defaultCenter().post(media::kMediaAppeared, m);
    }
    // Needs a scheduler, so make() has to come first.
    std::vector<TaskPtr> running() const { return scheduler->activeTasks(); }
    // Application notices go to the fixture's workspace centre, which was given to the scheduler.
    // An application is named by identifier, by path or by both.
    void launch(const std::string &id, const std::string &path = {})
    {
        workspace.post(kWorkspaceDidLaunchApplicationNotification,
                       {},
                       {{kApplicationBundleIdentifierKey, id}, {kApplicationPathKey, path}});
    }
    void quit(const std::string &id, const std::string &path = {})
    {
        workspace.post(kWorkspaceDidTerminateApplicationNotification,
                       {},
                       {{kApplicationBundleIdentifierKey, id}, {kApplicationPathKey, path}});
    }
    // Power notices go to the default centre, like those of media and idling, and carry the source
    // as their object.
    void power(const char *source)
    {
        NotificationCenter::defaultCenter().post(kPowerSourceDidChangeNotification,
                                                 std::string(source));
    }
    // Ends the running command as the daemon does after an abort.
    void daemonCancels(const TaskPtr &task) { task->commandDidCancel(Value()); }

    kr::test::TempDir dir;
    std::shared_ptr<Defaults> settings;
    std::shared_ptr<test::FakeSchedulerEnvironment> env;
    // Declared before the scheduler and so destroyed after it.
    NotificationCenter workspace;
    std::unique_ptr<TestScheduler> scheduler;
};

TEST_F(SchedulerTest, EffectiveIdlePeriodFollowsTheSleepTimer)
{
    struct Case
    {
        uint64_t sleepMinutes;
        uint64_t expected;
    };
    // The expected period is half the sleep timer where that is shorter than the 300 s set. 10
    // minutes are 600 s and half of it is 300 s; 4 minutes are 240 s and give 120 s; 0 stands for
    // no timer and leaves 300 s.
    for (const Case c : {Case{10, 300}, Case{4, 120}, Case{0, 300}}) {
        SCOPED_TRACE(c.sleepMinutes);
        env = std::make_shared<test::FakeSchedulerEnvironment>();
        env->sleepTimer = c.sleepMinutes;
        auto &s = make();
        EXPECT_EQ(s.idlePeriod(), c.expected);
        EXPECT_EQ(env->thresholds, std::set<uint64_t>{c.expected});
        scheduler.reset();
        // A scheduler that goes takes its threshold back from the environment.
        EXPECT_TRUE(env->thresholds.empty());
    }
}

TEST_F(SchedulerTest, PeriodZeroRemovesTheIdleObserverAndBackRegistersIt)
{
    auto &s = make();
    // The new value comes first, the old one second.
    s.idlePeriodDidChange(0, 300);
    EXPECT_EQ(s.idlePeriod(), 0u);
    EXPECT_TRUE(env->thresholds.empty());
    s.idlePeriodDidChange(300, 0);
    EXPECT_EQ(env->thresholds, std::set<uint64_t>{300});
    // Unchanged values do nothing.
    s.idlePeriodDidChange(300, 300);
    EXPECT_EQ(env->thresholds, std::set<uint64_t>{300});

    // A changed sleep timer is picked up 2 s after a power change.
    env->sleepTimer = 4;
    power(kPowerSourceBattery);
    // Nothing has changed yet: the timer is read again only after the delay. 4 minutes then give
    // 120 s, and the old threshold of 300 s has to be gone.
    EXPECT_EQ(env->thresholds, std::set<uint64_t>{300});
    clock->advance(2);
    EXPECT_EQ(env->thresholds, std::set<uint64_t>{120});
}

TEST_F(SchedulerTest, ChecksRunOnlyWhenIdleAndNotLoaded)
{
    auto &s = make();
    env->idleSeconds = 10;
    auto disk = medium("loop7");
    appear(disk);
    // The check is made at once. The user's presence only keeps it from running.
    ASSERT_EQ(s.tasks().size(), 1u);
    EXPECT_TRUE(running().empty());

    // Idle, but loaded: retried after the period plus 10 s.
    env->idleSeconds = 400;
    env->load = 2.0;
    NotificationCenter::defaultCenter().post(kSystemDidIdleNotification, uint64_t(300));
    // The idle notice also makes the scheduler watch for the backup daemon, even though the load
    // lets no check start.
    EXPECT_EQ(env->monitored.count(kBackupDaemonPath), 1u);
    EXPECT_TRUE(running().empty());
    env->load = 0.3;
    // 300 s of period and 10 s make 310 s. After 309 s nothing may run although the load has long
    // dropped; the next second starts the check.
    clock->advance(309);
    EXPECT_TRUE(running().empty());
    clock->advance(1);
    ASSERT_EQ(running().size(), 1u);
    // The attempts that were held back sent no command to the port.
    EXPECT_EQ(port->starts.size(), 1u);
}

// The system's idle detector behind the scheduler, as the program has it:
// idle questions and thresholds go to a QMSystemIdle of the test's (the
// display's idle time, the session's start and the timers on a clock the
// test moves); the rest of the machine is the fake's.
struct DetectorEnvironment : test::FakeSchedulerEnvironment
{
    explicit DetectorEnvironment(QMSystemIdle &detector)
        : idle(detector)
    {}
    bool hasSystemBeenIdleFor(double seconds) override { return idle.hasBeenIdleFor(seconds); }
    // The detector takes its seconds as double, and its return value is dropped because this
    // interface has none.
    void addIdleThreshold(uint64_t seconds) override { (void) idle.addThreshold(double(seconds)); }
    void removeIdleThreshold(uint64_t seconds) override { idle.removeThreshold(double(seconds)); }
    QMSystemIdle &idle;
};

// The user logs in at a display whose last input lies long before (a
// display server that ran before the session): the user is at the
// computer, so no check starts at the login. Checks start once the user has
// left keyboard and mouse alone for the idle period since.
TEST_F(SchedulerTest, ChecksWaitForTheIdlePeriodFromTheSessionsStart)
{
    // A clock of the detector's own, apart from the fixture's, so the idle time and the detector's
    // timers advance together.
    auto idleClock = std::make_shared<FakeIdleClock>();
    auto display = std::make_unique<FakeIdleTimeSource>(idleClock);
    display->userInput();
    idleClock->advance(1000);
    // The session begins now.
    auto session = std::make_unique<FakeIdleTimeSource>(idleClock);
    session->userInput();
    // At this point the display reports 1000 s without input and the session 0 s. The detector
    // posts to the default centre, where the scheduler expects the idle notice.
    QMSystemIdle detector(
        std::move(display), idleClock, NotificationCenter::defaultCenter(), std::move(session));
    env = std::make_shared<DetectorEnvironment>(detector);
    auto &s = make();
    EXPECT_EQ(s.idlePeriod(), 300u);
    // By the display's 1000 s alone the 300 s would be long over and the check would start here.
    appear(medium("loop7"));
    ASSERT_EQ(s.tasks().size(), 1u);
    EXPECT_TRUE(running().empty()) << "a check started at the login";

    idleClock->advance(299);
    EXPECT_TRUE(running().empty()) << "a check started before the idle period";
    // The idle notice of the period, checked a second after it.
    idleClock->advance(2);
    // 301 s have passed since the session began. The scheduler is not called directly; the
    // detector's own timer must lead to the start.
    EXPECT_EQ(running().size(), 1u) << "no check once the user was away for the period";
    // The scheduler lets go of the detector before the detector goes.
    scheduler.reset();
}

TEST_F(SchedulerTest, UnreadableLoadAndZeroPeriodLetChecksRun)
{
    // A period of 0 asks for no idle time, so the check may start with the user at the machine, as
    // idleSeconds 0 says.
    settings->set(kMonitorSystemIdlePeriodKey, Value(0));
    env->idleSeconds = 0;
    // An empty load stands for one that could not be read. It must not count as high, or checks
    // would be held for good on such a machine.
    env->load.reset();
    auto &s = make();
    appear(medium("loop7"));
    EXPECT_EQ(s.activeTasks().size(), 1u);
}

TEST_F(SchedulerTest, BusyEraseServiceHoldsRuns)
{
    env->serviceBusy = true;
    make();
    appear(medium("loop7"));
    EXPECT_TRUE(running().empty());
    env->serviceBusy = false;
    // No notice tells the scheduler that the service is free. The check starts through the retry
    // after 300 s and 10 s.
    clock->advance(310);
    EXPECT_EQ(running().size(), 1u);
}

TEST_F(SchedulerTest, PresentationHoldsRunsUntilTheDisplaysSleep)
{
    auto &s = make();
    s.presentationOptionsDidChange(0x4);
    EXPECT_TRUE(s.flags() & HoldFlag::Presentation);
    appear(medium("loop7"));
    EXPECT_TRUE(running().empty());
    // Sleeping displays outweigh the presentation, although no notice has ended it.
    workspace.post(kWorkspaceScreensDidSleepNotification);
    EXPECT_EQ(running().size(), 1u);
    workspace.post(kWorkspaceScreensDidWakeNotification);
    // The wake takes back what the sleep had set. The check started in between is still active, as
    // the next step uses it.
    EXPECT_EQ(s.antiFlags(), 0u);

    // A presentation starting suspends the high-impact check.
    auto task = running().front();
    s.presentationOptionsDidChange(0x1);
    // So far there is only the request. The task is suspended after the daemon's answer on the
    // next line.
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    daemonCancels(task);
    EXPECT_TRUE(task->isSuspended());
    // Ending it resumes the check.
    s.presentationOptionsDidChange(0);
    EXPECT_TRUE(task->isRunning());
}

TEST_F(SchedulerTest, MainApplicationSuspendsChecksAndItsQuitRunsAgain)
{
    auto &s = make();
    appear(medium("loop7"));
    auto task = running().at(0);
    // Starts with identifier and path but quits below with the identifier alone, which must be
    // enough to lift the exception.
    launch(kMainBundleID, "/opt/Korvane.app/Contents/MacOS/Korvane");
    EXPECT_EQ(s.appExceptions(), std::set<std::string>{kMainBundleID});
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    daemonCancels(task);
    // While it runs nothing starts.
    s.runIdleTask();
    EXPECT_TRUE(task->isSuspended());
    quit(kMainBundleID);
    EXPECT_TRUE(s.appExceptions().empty());
    EXPECT_TRUE(task->isRunning());
    // One line for adding and one for removing; the refused run adds none.
    ASSERT_EQ(env->debugLines.size(), 2u);
    EXPECT_EQ(env->debugLines[0], "Application exception added for com.quenmoor.Korvane2");
    EXPECT_EQ(env->debugLines[1], "Application exception removed for com.quenmoor.Korvane2");
}

TEST_F(SchedulerTest, ExceptedApplicationsByIdentifierOrPath)
{
    // One list holds both bundle identifiers and paths, so an entry may match either part of a
    // launch notice.
    settings->set(kMonitorRunningAppSuspendKey,
                  Value(Value::Array{Value("org.example.Editor"), Value("/usr/bin/rsync")}));
    auto &s = make();
    struct Case
    {
        const char *id;
        const char *path;
        bool excepted;
    };
    // The third application is not in the list set above and is excepted all the same; the fourth
    // matches nothing by identifier or path.
    const Case cases[] = {{"org.example.Editor", "", true},
                          {"", "/usr/bin/rsync", true},
                          {"com.quenmoor.Salvora3", "", true},
                          {"org.example.Other", "/usr/bin/other", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.id) + c.path);
        launch(c.id, c.path);
        EXPECT_EQ(s.appExceptions().size(), c.excepted ? 1u : 0u);
        quit(c.id, c.path);
        // Each round ends without exceptions, so the count above can only be 0 or 1.
        EXPECT_TRUE(s.appExceptions().empty());
    }
}

TEST_F(SchedulerTest, ExceptedApplicationRunningAtStartHoldsRuns)
{
    // Set before make(): a program that already runs sends no launch notice, so the scheduler has
    // to look for it at its start.
    env->running.insert(kOtherProductBundleID);
    auto &s = make();
    EXPECT_EQ(s.appExceptions(), std::set<std::string>{kOtherProductBundleID});
    appear(medium("loop7"));
    EXPECT_TRUE(running().empty());
    quit(kOtherProductBundleID);
    EXPECT_EQ(running().size(), 1u);
}

TEST_F(SchedulerTest, BatteryPower)
{
    // With "monitorBatterySuspend" on no check runs on battery.
    {
        auto &s = make();
        power(kPowerSourceBattery);
        EXPECT_TRUE(s.flags() & HoldFlag::Battery);
        appear(medium("loop7"));
        EXPECT_TRUE(running().empty());
        // The return of mains power starts the waiting check at once, without a new idle notice.
        power(kPowerSourceAC);
        EXPECT_EQ(running().size(), 1u);
        // Otherwise this scheduler would also hear of "loop8" below and run a check for it.
        scheduler.reset();
    }
    // Off: unplugging still suspends the running check, the next idle
    // trigger may run checks on battery.
    settings->set(kMonitorBatterySuspendKey, Value(false));
    auto &s = make();
    appear(medium("loop8"));
    auto task = running().at(0);
    power(kPowerSourceBattery);
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    daemonCancels(task);
    EXPECT_TRUE(task->isSuspended());
    // The power source is still the battery. With the setting off, an idle trigger is enough to
    // resume the check.
    s.systemDidIdle();
    EXPECT_TRUE(task->isRunning());
}

TEST_F(SchedulerTest, UserBackSuspendsOnlyHighImpactChecks)
{
    auto &s = make();
    appear(medium("loop7"));
    auto task = running().at(0);
    // Put in by hand because no idle notice was sent in this test, which is what would have added
    // the daemon.
    env->monitored.insert(kBackupDaemonPath);
    // The backup daemon has no bundle identifier here and is recognised by its path alone.
    launch("", kBackupDaemonPath);
    EXPECT_EQ(s.appExceptions().size(), 1u);
    // The user's return ends the exception for the daemon and the watch on it together.
    NotificationCenter::defaultCenter().post(kSystemDidActivateNotification);
    EXPECT_TRUE(s.appExceptions().empty());
    EXPECT_EQ(env->monitored.count(kBackupDaemonPath), 0u);
    // The launch above already asked for the suspension.
    EXPECT_GE(port->callCount("abortAsyncCommand:"), 1u);

    // Completes the suspension asked for above, so that the check can be resumed without the flag.
    daemonCancels(task);
    task->clearFlags(tasks::TaskFlag::HighImpact);
    s.runIdleTask();
    ASSERT_TRUE(task->isRunning());
    // Earlier aborts are in the count already, so only a rise after this point would show that the
    // user's return had touched the check.
    const size_t aborts = port->callCount("abortAsyncCommand:");
    s.systemDidActivate();
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), aborts);
    EXPECT_TRUE(task->isRunning());
}

TEST_F(SchedulerTest, ExternalDrivesArePassedOverWhenSwitchedOff)
{
    settings->set(kMonitorExternalDrivesKey, Value(false));
    auto &s = make();
    s.external.insert("sdx");
    appear(medium("sdx"));
    EXPECT_TRUE(running().empty());
    appear(medium("loop7"));
    // The external medium came first. Passing over its check must not keep the next one from
    // running.
    ASSERT_EQ(running().size(), 1u);
    EXPECT_EQ(running().front()->media()->bsdName(), "loop7");
}

TEST_F(SchedulerTest, ProbeAddsVolumeChecksAndGoneMediaEndTheirs)
{
    auto &s = make();
    // With the user present nothing runs, so the test deals with the making and dropping of tasks
    // alone.
    env->idleSeconds = 0;
    auto vol = medium("loop7p1");
    appear(vol);
    // The volume check's factory returned null, as the name is not yet in probedMedia().
    ASSERT_EQ(s.tasks().size(), 1u);
    EXPECT_EQ(s.tasks().front()->className(), "TestDriveCheck");

    probedMedia().insert("loop7p1");
    NotificationCenter::defaultCenter().post(media::kMediaProbed, vol);
    ASSERT_EQ(s.tasks().size(), 2u);
    NotificationCenter::defaultCenter().post(media::kMediaProbed, vol);
    // The second probe finds both checks there and must not add them again.
    EXPECT_EQ(s.tasks().size(), 2u);

    // A probe of a medium without checks makes them all.
    auto other = medium("loop8p1");
    probedMedia().insert("loop8p1");
    NotificationCenter::defaultCenter().post(media::kMediaProbed, other);
    // Two checks for each of the two media.
    EXPECT_EQ(s.tasks().size(), 4u);

    NotificationCenter::defaultCenter().post(media::kMediaDisappeared, vol);
    // The test does not ask that the checks be gone as soon as the notice is posted. It lets
    // queued work run, moves the timers by a second and lets queued work run again before it
    // looks.
    drainMain();
    clock->advance(1);
    drainMain();
    EXPECT_TRUE(s.tasksForMedia(vol).empty());
    EXPECT_EQ(s.tasksForMedia(other).size(), 2u);
}

// Disks of other programs come and go all day; the checks dropped with
// them are no failures. A waiting check leaves no entry in the event log, a
// running one says that it stopped because its disk went.
TEST_F(SchedulerTest, ChecksDroppedWithTheirDiskAreNoFailuresInTheEventLog)
{
    KREventLog::Options options;
    options.folder = dir.path() + "/EventLog";
    options.launchDate = std::chrono::system_clock::now();
    options.saveInterval = 0;
    KREventLog log(options);
    KRAgentLogNotificationController notifier(log);
    auto &s = make();
    // Keeps the scheduler from starting anything, so that the test decides which check runs: the
    // one on "loop8", started by hand below. The other two stay waiting.
    env->idleSeconds = 0;
    auto waiting = medium("loop7");
    auto busy = medium("loop8");
    auto kept = medium("loop9");
    for (const auto &m : {waiting, busy, kept})
        appear(m);
    ASSERT_EQ(s.tasksForMedia(busy).size(), 1u);
    // This pointer keeps the task alive after the scheduler has dropped it, for the daemon's
    // answer still to come.
    const TaskPtr running = s.tasksForMedia(busy).front();
    // Read while the disk is still there, for the texts compared at the end.
    const std::string busyItem = running->itemName();
    running->run();
    ASSERT_TRUE(running->isRunning());

    for (const auto &m : {waiting, busy})
        NotificationCenter::defaultCenter().post(media::kMediaDisappeared, m);
    // The daemon answers the abort of the running check.
    daemonCancels(running);
    drainMain();
    clock->advance(1);
    drainMain();
    EXPECT_TRUE(s.tasksForMedia(waiting).empty());
    EXPECT_TRUE(s.tasksForMedia(busy).empty());
    // A check ended for another reason still says so.
    ASSERT_EQ(s.tasksForMedia(kept).size(), 1u);
    const TaskPtr other = s.tasksForMedia(kept).front();
    const std::string keptItem = other->itemName();
    // This medium has not gone, so its check must be logged as terminated, in contrast to the one
    // that stopped with its disk.
    other->terminate();
    drainMain();

    std::vector<std::string> texts;
    for (const Value &entry : log.messagesSinceDate(std::nullopt, 0))
        texts.push_back(entry[kEventLogMessageKey].asString());
    // The log lists the newest first; the expected texts are in order of time.
    std::reverse(texts.begin(), texts.end());
    // Comparing the whole list also shows that nothing was logged for "loop7", whose check had not
    // started.
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Test Drive Check started for " + busyItem + ".",
                                        "Test Drive Check stopped for " + busyItem
                                            + ": the disk was removed.",
                                        "Test Drive Check terminated for " + keptItem + "."}));
}

TEST_F(SchedulerTest, PowerOffLogsAndEnds)
{
    auto &s = make();
    workspace.post(kWorkspaceWillPowerOffNotification);
    EXPECT_TRUE(s.flags() & HoldFlag::PowerOff);
    // The environment only counts the request to end the program, so the test goes on.
    EXPECT_EQ(env->terminations, 1);
    ASSERT_EQ(env->lines.size(), 1u);
    EXPECT_EQ(env->lines[0], "Terminating due to logout/restart/shutdown request.");
    // The hold must outlast the notice: a medium that appears while the session is ending gets no
    // running check.
    appear(medium("loop7"));
    EXPECT_TRUE(running().empty());
}

} // namespace
} // namespace kr::agent
