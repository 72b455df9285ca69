/*
 * Decides when the agent's checks of media may start and when they must pause. Notices about
 * media, power, applications, displays and user activity reach small handlers that update the hold
 * bits, the set of excepted applications or the task queue. Handlers that may free the way call
 * runIdleTask(), which tests idle time and load and then calls runTask(), where the holds are
 * tested before the base class starts anything. Handlers that bring a hold suspend running tasks
 * instead. A separate path turns the idle setting into one registered idle threshold, whose
 * notices lead back to runIdleTask().
 */
#include "agent/agenttaskcontroller.h"

#include "agent/agentsettings.h"
#include "agent/tasks/taskclock.h"
#include "framework/application.h"
#include "framework/gui/systemidle.h"
#include "framework/product/krapplication.h"
#include "media/extfsmediacontroller.h"
#include "uikit/userdefaultscontroller.h"

#include <algorithm>

namespace kr::agent {

namespace {

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so both text
// types can be tried in turn. A missing key or another type yields no value.
std::optional<std::string> stringIn(const std::map<std::string, std::any> &info, const char *key)
{
    auto it = info.find(key);
    if (it == info.end())
        return std::nullopt;
    if (const auto *s = std::any_cast<std::string>(&it->second))
        return *s;
    if (const auto *c = std::any_cast<const char *>(&it->second))
        return std::string(*c);
    return std::nullopt;
}

// Null when the notice carries something other than a medium; the observers then skip their
// handler.
media::MediaPtr mediumOf(const Notification &n)
{
    if (const auto *m = std::any_cast<media::MediaPtr>(&n.object))
        return *m;
    return nullptr;
}

} // namespace

KRAgentTaskController &KRAgentTaskController::taskController()
{
    static auto *controller = new KRAgentTaskController(AgentSettings::shared().sharedDefaults(),
                                                        systemSchedulerEnvironment(),
                                                        workspaceNotificationCenter());
    return *controller;
}

// Every observer captures `this`, so the handles are kept in m_observers and dropped in the
// destructor.
KRAgentTaskController::KRAgentTaskController(std::shared_ptr<Defaults> settings,
                                             std::shared_ptr<SchedulerEnvironment> environment,
                                             NotificationCenter &workspace)
    : m_settings(std::move(settings))
    , m_env(std::move(environment))
{
    auto &center = NotificationCenter::defaultCenter();
    m_observers.push_back(center.addObserver(media::kMediaAppeared, [this](const Notification &n) {
        if (auto m = mediumOf(n))
            mediaAdd(m);
    }));
    m_observers.push_back(
        center.addObserver(media::kMediaDisappeared, [this](const Notification &n) {
            if (auto m = mediumOf(n))
                mediaRemove(m);
        }));
    m_observers.push_back(center.addObserver(media::kMediaProbed, [this](const Notification &n) {
        if (auto m = mediumOf(n))
            mediaProbed(m);
    }));
    m_observers.push_back(
        center.addObserver(kPowerSourceDidChangeNotification, [this](const Notification &n) {
            if (const auto *s = std::any_cast<std::string>(&n.object))
                powerSourceDidChange(*s);
            else if (const auto *c = std::any_cast<const char *>(&n.object))
                powerSourceDidChange(*c);
        }));
    m_observers.push_back(center.addObserver(
        kSystemDidActivateNotification, [this](const Notification &) { systemDidActivate(); }));
    m_observers.push_back(
        center.addObserver(kSystemDidIdleNotification, [this](const Notification &n) {
            // Idle notices share one name for all thresholds, so the number tells them apart: with
            // m_idlePeriod at 300, a notice for 600 is ignored. A notice without a number is
            // accepted.
            const auto *threshold = std::any_cast<uint64_t>(&n.object);
            if (!threshold || *threshold == m_idlePeriod)
                systemDidIdle();
        }));
    m_observers.push_back(
        workspace.addObserver(kWorkspaceDidLaunchApplicationNotification,
                              [this](const Notification &n) { appLaunched(n.userInfo); }));
    m_observers.push_back(
        workspace.addObserver(kWorkspaceDidTerminateApplicationNotification,
                              [this](const Notification &n) { appKilled(n.userInfo); }));
    m_observers.push_back(workspace.addObserver(kWorkspaceWillPowerOffNotification,
                                                [this](const Notification &) { willShutdown(); }));
    m_observers.push_back(
        workspace.addObserver(kWorkspaceScreensDidSleepNotification,
                              [this](const Notification &) { displaysDidSleep(); }));
    m_observers.push_back(workspace.addObserver(
        kWorkspaceScreensDidWakeNotification, [this](const Notification &) { displaysDidWake(); }));

    // The idle period's initial value, then each change the user makes.
    const Value period = m_settings->value(kMonitorSystemIdlePeriodKey);
    m_idlePeriodSetting
        = period.isNumber() ? std::optional<int64_t>(period.toInt64()) : std::nullopt;
    // With no old value, a nonzero setting counts as a change and registers its threshold; zero or
    // a value that isn't a number registers none.
    idlePeriodDidChange(m_idlePeriodSetting, std::nullopt);
    m_idlePeriodObserver = QObject::connect(
        &ui::UserDefaultsController::shared(),
        &ui::UserDefaultsController::valueChanged,
        [this](const QString &key) {
            if (key != QLatin1String(kMonitorSystemIdlePeriodKey))
                return;
            bool number = false;
            const qlonglong seconds
                = ui::UserDefaultsController::shared().value(key).toLongLong(&number);
            const std::optional<int64_t> now
                = number ? std::optional<int64_t>(seconds) : std::nullopt;
            // The previous setting is saved before it is overwritten, because
            // idlePeriodDidChange() compares the two.
            const std::optional<int64_t> before = m_idlePeriodSetting;
            m_idlePeriodSetting = now;
            idlePeriodDidChange(now, before);
        });

    // Applications already running post no launch notice to the new observers, so their exceptions
    // are entered here. The path is empty because the identifier alone matches.
    for (const char *id : {kMainBundleID, kOtherProductBundleID}) {
        if (m_env->isApplicationActive(id))
            appLaunched({{kApplicationBundleIdentifierKey, std::string(id)},
                         {kApplicationPathKey, std::string()}});
    }
}

// The timers and the settings connection capture `this`, so they must end before the object does.
// The threshold is registered with the environment, which is shared and can outlive the scheduler.
KRAgentTaskController::~KRAgentTaskController()
{
    QObject::disconnect(m_idlePeriodObserver);
    m_observers.clear();
    if (m_retry)
        tasks::TaskClock::current().cancel(m_retry);
    if (m_tickle)
        tasks::TaskClock::current().cancel(m_tickle);
    if (m_idlePeriod)
        m_env->removeIdleThreshold(m_idlePeriod);
}

// A null medium counts as not external, so taskCanRun() doesn't refuse a task for lack of one.
bool KRAgentTaskController::mediumIsExternal(const media::MediaPtr &medium) const
{
    return medium && medium->transportType() == media::Transport::External;
}

bool KRAgentTaskController::taskCanRun(const tasks::TaskPtr &task)
{
    if (m_settings->boolean(kMonitorExternalDrivesKey, true))
        return true;
    return !mediumIsExternal(task->media());
}

void KRAgentTaskController::runTask()
{
    // The battery bit is kept whatever the setting says and only weighed here, so switching the
    // setting takes effect at the next attempt.
    if (m_settings->boolean(kMonitorBatterySuspendKey, true) && (m_flags & HoldFlag::Battery))
        return;
    // The anti-flag lifts the presentation hold alone: flags 0x2 with anti-flags 0x2 pass, while
    // flags 0x6 still return because of the power-off bit 0x4.
    if (((m_flags & HoldFlag::Presentation) && !(m_antiFlags & HoldFlag::Presentation))
        || (m_flags & HoldFlag::PowerOff))
        return;
    if (!m_appExceptions.empty())
        return;
    KRTaskController::runTask();
}

// Going through runIdleTask() makes each following task meet the idle and load conditions again,
// not just the first.
void KRAgentTaskController::runNextTask()
{
    runIdleTask();
}

void KRAgentTaskController::runIdleTask()
{
    // Any call replaces the pending retry, so at most one is outstanding.
    if (m_retry) {
        tasks::TaskClock::current().cancel(m_retry);
        m_retry = 0;
    }
    const int64_t period = m_settings->integer(kMonitorSystemIdlePeriodKey, 300);
    // A period of zero or less skips the idle test, and the load test still applies.
    if (period > 0 && !m_env->hasSystemBeenIdleFor(double(period)))
        return;
    const auto load = m_env->loadAverage();
    // An unknown load doesn't block. A load of exactly 1.5 passes; 1.6 waits, with a period of
    // 300, for 310 seconds before the whole check is repeated.
    if ((load && *load > 1.5) || m_env->serviceTasksRunning()) {
        m_retry = tasks::TaskClock::current().after(double(period) + 10, [this] {
            // The timer has fired, so its identifier is cleared first; otherwise runIdleTask()
            // would cancel a spent timer.
            m_retry = 0;
            runIdleTask();
        });
        return;
    }
    runTask();
}

void KRAgentTaskController::stopRunningTasks()
{
    for (const auto &task : tasks())
        if (task->isRunning())
            task->suspend();
}

void KRAgentTaskController::stopRunningHighImpactTasks()
{
    for (const auto &task : tasks())
        if (task->isRunning() && (task->flags() & tasks::TaskFlag::HighImpact))
            task->suspend();
}

void KRAgentTaskController::addTasksForMedium(const media::MediaPtr &medium, bool onlyMissing)
{
    // This snapshot predates the loop, so tasks added below don't affect the test for missing
    // ones.
    const auto queued = tasksForMedia(medium);
    for (const auto &info : tasks::KRTask::allTasksSortedByName()) {
        if (!info.agentTask || !info.taskWithMedia)
            continue;
        if (onlyMissing && std::any_of(queued.begin(), queued.end(), [&](const tasks::TaskPtr &t) {
                return t->className() == info.className;
            }))
            continue;
        // A task type may decline a medium by returning null; nothing is queued then.
        if (auto task = info.taskWithMedia(medium))
            addTask(task);
    }
}

void KRAgentTaskController::mediaAdd(const media::MediaPtr &medium)
{
    addTasksForMedium(medium, false);
    runIdleTask();
}

void KRAgentTaskController::mediaRemove(const media::MediaPtr &medium)
{
    for (const auto &task : tasksForMedia(medium)) {
        // The flag is set before terminate(), so it is already in place while the task ends.
        task->setFlags(tasks::TaskFlag::MediaGone);
        task->terminate();
    }
    runIdleTask();
}

// Probing can make a medium suit more task types. Queued tasks are kept and only absent classes
// are added; a medium with no tasks is treated as new.
void KRAgentTaskController::mediaProbed(const media::MediaPtr &medium)
{
    if (tasksForMedia(medium).empty()) {
        mediaAdd(medium);
        return;
    }
    addTasksForMedium(medium, true);
}

std::set<std::string> KRAgentTaskController::exceptedApplications() const
{
    std::set<std::string> out{kMainBundleID, kBackupDaemonPath, kOtherProductBundleID};
    for (const Value &v : m_settings->array(kMonitorRunningAppSuspendKey))
        if (v.isString())
            out.insert(v.toString());
    return out;
}

// Tries the bundle identifier first, then the path, and records whichever matched. Returns true
// for an excepted application even if the set didn't change, and callers use that to suspend or
// resume work.
bool KRAgentTaskController::appException(const std::map<std::string, std::any> &userInfo,
                                         bool remove)
{
    const auto excepted = exceptedApplications();
    std::optional<std::string> name;
    if (auto id = stringIn(userInfo, kApplicationBundleIdentifierKey); id && excepted.count(*id))
        name = id;
    else if (auto path = stringIn(userInfo, kApplicationPathKey); path && excepted.count(*path))
        name = path;
    if (!name)
        return false;
    if (remove)
        m_appExceptions.erase(*name);
    else
        m_appExceptions.insert(*name);
    m_env->log(std::string("Application exception ") + (remove ? "removed" : "added") + " for "
                   + *name,
               true);
    return true;
}

void KRAgentTaskController::appLaunched(const std::map<std::string, std::any> &userInfo)
{
    if (appException(userInfo, false))
        stopRunningTasks();
}

void KRAgentTaskController::appKilled(const std::map<std::string, std::any> &userInfo)
{
    if (appException(userInfo, true))
        runIdleTask();
}

void KRAgentTaskController::systemDidIdle()
{
    // The backup daemon is watched from idle until the user returns; systemDidActivate() ends the
    // watch.
    m_env->monitorProcess(kBackupDaemonPath);
    runIdleTask();
}

void KRAgentTaskController::systemDidActivate()
{
    // The exception is dropped together with the watch, so it can't linger and block runTask()
    // once the daemon is no longer followed.
    appException({{kApplicationPathKey, std::string(kBackupDaemonPath)}}, true);
    m_env->ignoreProcess(kBackupDaemonPath);
    stopRunningHighImpactTasks();
}

void KRAgentTaskController::idlePeriodDidChange(std::optional<int64_t> newValue,
                                                std::optional<int64_t> oldValue)
{
    const int64_t n = newValue.value_or(0);
    const int64_t o = oldValue.value_or(0);
    if (n == o)
        return;
    const int64_t s = int64_t(m_env->machineSleepTimer()) * 60;
    int64_t e = n;
    // The threshold must come before the machine sleeps. With a sleep timer of 10 minutes, s is
    // 600: a setting of 900 becomes 300, while 300 stays. A timer of 0 sets no limit.
    if (s != 0 && n >= s)
        e = s / 2;
    if (e < 0)
        e = 0;
    if (uint64_t(e) == m_idlePeriod)
        return;
    // The old threshold is removed before the new one is stored, since m_idlePeriod is the only
    // record of what is registered.
    if (m_idlePeriod)
        m_env->removeIdleThreshold(m_idlePeriod);
    m_idlePeriod = uint64_t(e);
    if (m_idlePeriod)
        m_env->addIdleThreshold(m_idlePeriod);
}

void KRAgentTaskController::tickleIdlePeriod()
{
    const Value period = m_settings->value(kMonitorSystemIdlePeriodKey);
    // Passing no old value gets an unchanged nonzero setting past the equality test, so the sleep
    // timer is read again.
    idlePeriodDidChange(period.isNumber() ? std::optional<int64_t>(period.toInt64()) : std::nullopt,
                        std::nullopt);
}

void KRAgentTaskController::presentationOptionsDidChange(uint64_t options)
{
    // Only the low four bits matter: 0x2 gives mode 3, 0x10 gives 0.
    systemUIModeDidChange((options & 0xF) ? 3 : 0);
}

void KRAgentTaskController::systemUIModeDidChange(int mode)
{
    if (mode != 0) {
        m_flags |= HoldFlag::Presentation;
        stopRunningHighImpactTasks();
    } else {
        m_flags &= ~HoldFlag::Presentation;
        runIdleTask();
    }
}

void KRAgentTaskController::powerSourceDidChange(const std::string &source)
{
    const bool battery = source == kPowerSourceBattery;
    const bool was = m_flags & HoldFlag::Battery;
    // Repeated notices of the same source stop here, so tasks and the timer react only to real
    // switches.
    if (battery == was)
        return;
    if (battery)
        m_flags |= HoldFlag::Battery;
    else
        m_flags &= ~HoldFlag::Battery;
    // Another switch within two seconds restarts the delay, leaving one pending re-evaluation.
    if (m_tickle)
        tasks::TaskClock::current().cancel(m_tickle);
    m_tickle = tasks::TaskClock::current().after(2, [this] {
        m_tickle = 0;
        tickleIdlePeriod();
    });
    if (!battery)
        runIdleTask();
    else
        stopRunningTasks();
}

void KRAgentTaskController::displaysDidSleep()
{
    m_flags |= HoldFlag::DisplaysAsleep;
    // Nobody can see a presentation on sleeping displays, so its hold is overridden until they
    // wake; the presentation bit itself stays set.
    m_antiFlags |= HoldFlag::Presentation;
    runIdleTask();
}

void KRAgentTaskController::displaysDidWake()
{
    m_flags &= ~HoldFlag::DisplaysAsleep;
    m_antiFlags &= ~HoldFlag::Presentation;
}

void KRAgentTaskController::willShutdown()
{
    // No handler clears this bit, so runTask() starts nothing more while the application is
    // ending.
    m_flags |= HoldFlag::PowerOff;
    m_env->log(kPowerOffLogLine);
    m_env->terminateApplication();
}

} // namespace kr::agent
