#pragma once

// The agent's alert notifier: every task message of level 3 or above
// becomes a desktop notice ("Vigilor", the suggested title or the message's
// header as summary, the text as body, "Open Korvane" and "Cancel"),
// critical for errors, normal for warnings. Warnings are left out while
// "monitorAlertErrorsOnly" is on, and everything while
// "monitorAlertNotifications" is off. "Open Korvane" opens the main
// application on the tool of the task's check and the task's medium; the
// other answers do nothing. Notices do not block the agent; several may be
// shown at once. Without a notification server nothing is shown and that
// is logged once.
//
// Entry point for the program: alertNotificationController() makes the
// shared notifier over the running agent and starts it observing.
//
// Threads: main thread.

#include "agent/tasks/task.h"
#include "app/notify/notificationcontrollers.h"
#include "framework/desktopnotifications.h"
#include "platform/defaults.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr::agent {

inline constexpr const char *kMonitorAlertNotificationsKey = "monitorAlertNotifications";
inline constexpr const char *kMonitorAlertErrorsOnlyKey = "monitorAlertErrorsOnly";
// The application name the notices carry.
inline constexpr const char *kAlertApplicationName = "Vigilor";

class KRAgentAlertNotificationController : public notify::KRUserNotificationController
{
public:
    struct Hooks
    {
        // The tool selection for a check's tool and medium (the
        // application's toolSelectionWithID by default).
        std::function<std::optional<Value::Dictionary>(const std::string &toolID,
                                                       const media::MediaPtr &medium)>
            toolSelection;
        // Opens the main application with the selection (possibly none).
        std::function<void(const std::optional<Value::Dictionary> &selection)> launchKorvane;
        // The notices' image: the bundle's "Korvane" png; "" for none.
        std::function<std::string()> iconPath;
        std::function<void(const std::string &line)> log;
    };

    // `settings`: the agent's domain; `notifications`: where notices go.
    KRAgentAlertNotificationController(std::shared_ptr<Defaults> settings,
                                       std::shared_ptr<DesktopNotifications> notifications,
                                       Hooks hooks = {});
    ~KRAgentAlertNotificationController() override;

    // The shared notifier; the first call makes one over the running agent
    // and starts its observing.
    static KRAgentAlertNotificationController &alertNotificationController();
    // Makes `candidate` the shared notifier and starts its observing when
    // there is none yet; otherwise drops it. Answers the shared one.
    static KRAgentAlertNotificationController &
    init(std::unique_ptr<KRAgentAlertNotificationController> candidate);
    static KRAgentAlertNotificationController *sharedIfAny();

    // Observes "KRTaskMessage" from any object.
    void startObserving();
    // Alerts for the message; a failure is logged and dropped.
    void taskMessage(const Notification &notification);
    void alertWithMessageNotification(const Notification &notification);

private:
    void answered(const DesktopNotificationResponse &response,
                  const std::optional<Value::Dictionary> &selection);

    std::shared_ptr<Defaults> m_settings;
    std::shared_ptr<DesktopNotifications> m_notifications;
    Hooks m_hooks;
    bool m_loggedNoServer = false;
    NotificationCenter::Observer m_observer;
};

// The message's level and text, and the header title a poster without a
// task gives; zero, "" and none when absent.
int taskMessageLevel(const Notification &notification);
std::string taskMessageText(const Notification &notification);
std::optional<std::string> taskMessageHeader(const Notification &notification);
// The suggested title of a message: the task's name and the level, or none
// without a task.
std::optional<std::string> suggestedTitleForMessage(const Notification &notification);

} // namespace kr::agent
