#pragma once

// KRAgentLogNotificationController: the notifier that writes the agent's
// task life cycle and every task message into the event log. Each start,
// finish, suspension, resumption and termination of a task becomes an
// informational entry ("<task name> started for <item>."), each
// "KRTaskMessage" an entry of its own level. An entry concerns a medium when
// its task has one: it then carries the medium's persistent identifier and
// the task's class name.
//
// One notifier per process, made during start-up and never freed; the
// shared one observes the default notification center and writes into the
// shared event log.
//
// Threads: main thread, where tasks post their notifications.

#include "agent/eventlog.h"
#include "agent/tasks/task.h"
#include "app/notify/notificationcontrollers.h"
#include "platform/notificationcenter.h"

#include <memory>
#include <string>
#include <vector>

namespace kr::agent {

class KRAgentLogNotificationController : public notify::KRUserNotificationController
{
public:
    // Observes `center` (none: the default center) and records into `log`.
    explicit KRAgentLogNotificationController(KREventLog &log,
                                              NotificationCenter *center = nullptr);

    // The shared notifier, made on first use over the shared event log.
    static KRAgentLogNotificationController &logNotificationController();
    // Makes `candidate` the shared notifier when there is none yet; answers
    // the shared one.
    static KRAgentLogNotificationController &
    init(std::unique_ptr<KRAgentLogNotificationController> candidate);
    static KRAgentLogNotificationController *sharedIfAny();

    void taskMessage(const Notification &notification);
    void taskDidRun(const Notification &notification);
    void taskDidFinish(const Notification &notification);
    void taskDidSuspend(const Notification &notification);
    void taskDidResume(const Notification &notification);
    void taskDidTerminate(const Notification &notification);

    // Records `message` at `level`, with the medium of `task` when it has
    // one.
    void logMessage(const std::string &message, int level, const tasks::TaskPtr &task);

private:
    void logLifeCycle(const Notification &notification, const char *format);

    KREventLog &m_log;
    std::vector<NotificationCenter::Observer> m_observers;
};

} // namespace kr::agent
