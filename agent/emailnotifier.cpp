/*
 * Mails task messages above the informational level through the product's mail notifier, which
 * installAgentEmailNotifier() sets up over the agent's settings; init() is handed the subclass
 * whose startObserving() listens for task messages.
 */
#include "agent/emailnotifier.h"

#include "agent/agentsettings.h"
#include "agent/alertnotifier.h"
#include "agent/tasks/task.h"

namespace kr::agent {

void KRAgentEmailNotificationController::startObserving()
{
    m_messageObserver = NotificationCenter::defaultCenter().addObserver(
        tasks::kTaskMessage, [this](const Notification &n) { taskMessage(n); });
}

void KRAgentEmailNotificationController::taskMessage(const Notification &notification)
{
    if (taskMessageLevel(notification) <= tasks::Level::Informational)
        return;
    sendEmailWithSubject(suggestedTitleForMessage(notification), taskMessageText(notification));
}

notify::KREmailNotificationController &installAgentEmailNotifier()
{
    // A shared mail notifier that already exists is returned as it is, whatever its class.
    if (auto *shared = notify::KREmailNotificationController::sharedIfAny())
        return *shared;
    return notify::KREmailNotificationController::init(
        std::make_unique<KRAgentEmailNotificationController>(
            std::make_shared<notify::ApplicationEmailHost>(
                AgentSettings::shared().sharedDefaults()),
            std::make_shared<notify::SmtpMailTransport>()));
}

} // namespace kr::agent
