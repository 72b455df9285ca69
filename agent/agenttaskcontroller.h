#pragma once

// KRAgentTaskController: the agent's scheduler. It creates the agent's
// checks for every medium as it appears, drops them when the medium goes,
// and runs one at a time, only while the user is idle, the machine is not
// busy, not on battery power when the user asked for that, no presentation
// shows and none of the excepted applications runs. When the user comes
// back it suspends the checks that load the machine; suspended checks
// continue later where they stopped.
//
// Observes media appearing, going and being probed, the power source and
// the user's return (default centre); application launch and termination,
// power off and the displays' sleep and wake (workspace centre); the idle
// notices of the effective idle period; changes of "monitorSystemIdlePeriod"
// made through the shared user-defaults controller (the preferences
// window). The program forwards changes of the presentation options.
//
// Threads: main thread only.

#include "agent/schedulerenvironment.h"
#include "agent/tasks/taskcontroller.h"
#include "platform/defaults.h"

#include <QMetaObject>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kr::agent {

// Hold bits of flags().
namespace HoldFlag {
inline constexpr uint64_t Battery = 0x1;
inline constexpr uint64_t Presentation = 0x2;
inline constexpr uint64_t PowerOff = 0x4;
inline constexpr uint64_t DisplaysAsleep = 0x8;
} // namespace HoldFlag

// Workspace notifications the scheduler observes.
inline constexpr const char *kWorkspaceWillPowerOffNotification
    = "NSWorkspaceWillPowerOffNotification";
inline constexpr const char *kWorkspaceScreensDidSleepNotification
    = "NSWorkspaceScreensDidSleepNotification";
inline constexpr const char *kWorkspaceScreensDidWakeNotification
    = "NSWorkspaceScreensDidWakeNotification";
// The log line of the agent's end at logout, restart or shut-down.
inline constexpr const char *kPowerOffLogLine
    = "Terminating due to logout/restart/shutdown request.";
inline constexpr const char *kApplicationBundleIdentifierKey = "NSApplicationBundleIdentifier";
// The backup daemon's path: an excepted program that matches nothing here.
inline constexpr const char *kBackupDaemonPath = "/System/Library/CoreServices/backupd";

class KRAgentTaskController : public tasks::KRTaskController
{
public:
    // The process's scheduler over the shared agent settings and the
    // system's environment, made on first use and never freed.
    static KRAgentTaskController &taskController();

    // A scheduler of its own (tests); `workspace` is the centre of the
    // application notices.
    KRAgentTaskController(std::shared_ptr<Defaults> settings,
                          std::shared_ptr<SchedulerEnvironment> environment,
                          NotificationCenter &workspace);
    ~KRAgentTaskController() override;

    bool taskCanRun(const tasks::TaskPtr &task) override;
    void runTask() override;
    void runNextTask() override;

    void runIdleTask();
    void stopRunningTasks();
    void stopRunningHighImpactTasks();

    // Handlers (public so that the program's sources can call them).
    void mediaAdd(const media::MediaPtr &medium);
    void mediaRemove(const media::MediaPtr &medium);
    void mediaProbed(const media::MediaPtr &medium);
    void powerSourceDidChange(const std::string &source);
    void systemDidIdle();
    void systemDidActivate();
    void appLaunched(const std::map<std::string, std::any> &userInfo);
    void appKilled(const std::map<std::string, std::any> &userInfo);
    void willShutdown();
    void displaysDidSleep();
    void displaysDidWake();
    // A change of "monitorSystemIdlePeriod" (none: absent).
    void idlePeriodDidChange(std::optional<int64_t> newValue, std::optional<int64_t> oldValue);
    // The window system's presentation options (bit 0-3: dock or menu bar
    // hidden or auto-hidden, as a full-screen window does).
    void presentationOptionsDidChange(uint64_t options);
    void systemUIModeDidChange(int mode);
    bool appException(const std::map<std::string, std::any> &userInfo, bool remove);
    void tickleIdlePeriod();

    uint64_t flags() const { return m_flags; }
    uint64_t antiFlags() const { return m_antiFlags; }
    const std::set<std::string> &appExceptions() const { return m_appExceptions; }
    // The idle period an idle observer is registered for; 0 when none.
    uint64_t idlePeriod() const { return m_idlePeriod; }

protected:
    // The medium is an external drive's.
    virtual bool mediumIsExternal(const media::MediaPtr &medium) const;

private:
    void addTasksForMedium(const media::MediaPtr &medium, bool onlyMissing);
    std::set<std::string> exceptedApplications() const;

    std::shared_ptr<Defaults> m_settings;
    std::shared_ptr<SchedulerEnvironment> m_env;
    uint64_t m_flags = 0;
    uint64_t m_antiFlags = 0;
    std::set<std::string> m_appExceptions;
    uint64_t m_idlePeriod = 0;
    uint64_t m_retry = 0;
    uint64_t m_tickle = 0;
    // The idle period's setting as last seen, the old value of a change.
    std::optional<int64_t> m_idlePeriodSetting;
    QMetaObject::Connection m_idlePeriodObserver;
    std::vector<NotificationCenter::Observer> m_observers;
};

} // namespace kr::agent
