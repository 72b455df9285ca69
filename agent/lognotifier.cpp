/*
 * Turns task notifications into event log entries. The constructor registers one observer for each
 * notification name and routes it to a member handler. The life-cycle handlers build a sentence
 * through logLifeCycle(), while taskMessage() takes text and level from the notification; both
 * paths end in logMessage(), which adds the medium. The shared notifier sits in a global behind a
 * mutex, and the first one given to init() stays for good.
 */
#include "agent/lognotifier.h"

#include "platform/hooks.h"
#include "uikit/placeholders.h"

#include <any>
#include <mutex>

namespace kr::agent {

namespace {

std::mutex g_logNotifierMutex;
// Never freed: it is written to until the process ends, also from the
// application's end, after which no background write would run.
KRAgentLogNotificationController *g_logNotifier = nullptr;

} // namespace

KRAgentLogNotificationController::KRAgentLogNotificationController(KREventLog &log,
                                                                   NotificationCenter *center)
    : m_log(log)
{
    NotificationCenter &nc = center ? *center : NotificationCenter::defaultCenter();
    const std::pair<const char *, void (KRAgentLogNotificationController::*)(const Notification &)>
        handlers[] = {
            {tasks::kTaskDidRun, &KRAgentLogNotificationController::taskDidRun},
            {tasks::kTaskDidFinish, &KRAgentLogNotificationController::taskDidFinish},
            {tasks::kTaskDidSuspend, &KRAgentLogNotificationController::taskDidSuspend},
            {tasks::kTaskDidResume, &KRAgentLogNotificationController::taskDidResume},
            {tasks::kTaskDidTerminate, &KRAgentLogNotificationController::taskDidTerminate},
            {tasks::kTaskMessage, &KRAgentLogNotificationController::taskMessage},
        };
    // The handler is copied by an init-capture because C++17 does not let a lambda capture a
    // structured binding directly. The observers also hold a plain this, so the controller must
    // stay at its address while they are registered.
    for (const auto &[name, handler] : handlers)
        m_observers.push_back(nc.addObserver(
            name, [this, handler = handler](const Notification &n) { (this->*handler)(n); }));
}

KRAgentLogNotificationController &KRAgentLogNotificationController::logNotificationController()
{
    if (auto *shared = sharedIfAny())
        return *shared;
    // No lock is held here: init() takes the same mutex, which is not recursive. It checks again,
    // so a notifier installed in the meantime is the one returned.
    return init(std::make_unique<KRAgentLogNotificationController>(KREventLog::eventLog()));
}

KRAgentLogNotificationController &
KRAgentLogNotificationController::init(std::unique_ptr<KRAgentLogNotificationController> candidate)
{
    std::lock_guard lock(g_logNotifierMutex);
    // Ownership is taken only when the slot is empty. Otherwise the candidate is destroyed on
    // return, so callers must go on with the returned reference.
    if (!g_logNotifier)
        g_logNotifier = candidate.release();
    return *g_logNotifier;
}

KRAgentLogNotificationController *KRAgentLogNotificationController::sharedIfAny()
{
    std::lock_guard lock(g_logNotifierMutex);
    return g_logNotifier;
}

void KRAgentLogNotificationController::taskMessage(const Notification &notification)
{
    std::string text;
    int level = 0;
    // any_cast does not convert: the text must be stored as std::string and the level as int, or
    // the whole message is dropped. A missing key is no error and leaves the empty text or level
    // 0.
    try {
        if (auto it = notification.userInfo.find(tasks::kTaskMessageKey);
            it != notification.userInfo.end())
            text = std::any_cast<std::string>(it->second);
        if (auto it = notification.userInfo.find(tasks::kTaskMessageLevelKey);
            it != notification.userInfo.end())
            level = std::any_cast<int>(it->second);
    } catch (const std::bad_any_cast &) {
        return;
    }
    logMessage(text, level, tasks::taskOf(notification));
}

void KRAgentLogNotificationController::logLifeCycle(const Notification &notification,
                                                    const char *format)
{
    const tasks::TaskPtr task = tasks::taskOf(notification);
    if (!task)
        return;
    // The format is localized first and filled afterwards, so the lookup uses the unfilled text.
    // "%@ started for %@." with "Log Monitor" and "sda" becomes "Log Monitor started for sda."
    const QString text = ui::fillPlaceholders(
        QString::fromStdString(localizedString(format)),
        {QString::fromStdString(task->name()), QString::fromStdString(task->itemName())});
    logMessage(text.toStdString(), tasks::Level::Informational, task);
}

void KRAgentLogNotificationController::taskDidRun(const Notification &notification)
{
    // Here and in the handlers below, the first placeholder takes the task's name and the second
    // its item's name.
    logLifeCycle(notification, "%@ started for %@.");
}

void KRAgentLogNotificationController::taskDidFinish(const Notification &notification)
{
    logLifeCycle(notification, "%@ finished for %@.");
}

void KRAgentLogNotificationController::taskDidSuspend(const Notification &notification)
{
    logLifeCycle(notification, "%@ suspended for %@.");
}

void KRAgentLogNotificationController::taskDidResume(const Notification &notification)
{
    logLifeCycle(notification, "%@ resumed for %@.");
}

void KRAgentLogNotificationController::taskDidTerminate(const Notification &notification)
{
    // A check dropped with its disk did not fail: one that was waiting ends
    // unnoticed (disks of other programs come and go all day), one that ran
    // says why it stopped.
    if (const tasks::TaskPtr task = tasks::taskOf(notification);
        task && (task->flags() & tasks::TaskFlag::MediaGone)) {
        if (task->flags() & tasks::TaskFlag::Cancelled)
            logLifeCycle(notification, "%@ stopped for %@: the disk was removed.");
        // Keeps the general "terminated" entry below from being written as well. MediaGone alone
        // writes nothing; together with Cancelled it writes the one "stopped" entry.
        return;
    }
    logLifeCycle(notification, "%@ terminated for %@.");
}

void KRAgentLogNotificationController::logMessage(const std::string &message,
                                                  int level,
                                                  const tasks::TaskPtr &task)
{
    Value info;
    // Without a task or medium the info stays empty, and the entry is still recorded.
    if (task && task->media())
        info = Value::dictionary({
            {kEventLogObjectIDKey, task->media()->persistentID()},
            {kEventLogTypeKey, task->className()},
        });
    m_log.logMessage(message, uint32_t(level), info);
}

} // namespace kr::agent
