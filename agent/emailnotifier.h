#pragma once

// The agent's e-mail notifier: the product's e-mail notifier (mail
// transport, recipients from "EmailTo", the idle rule of
// "monitorSystemIdlePeriod") observing task messages instead of finished
// tool operations. Every message above the informational level is mailed
// with the suggested title of its task and level as subject and its text as
// body.
//
// Entry point for the program: installAgentEmailNotifier() makes the shared
// e-mail notifier over the agent's settings and starts it observing.
//
// Threads: main thread; mails go out on the notifier's queue.

#include "app/notify/notificationcontrollers.h"

#include <memory>

namespace kr::agent {

class KRAgentEmailNotificationController : public notify::KREmailNotificationController
{
public:
    using KREmailNotificationController::KREmailNotificationController;

    // Observes "KRTaskMessage" from any object.
    void startObserving() override;
    void taskMessage(const Notification &notification);

private:
    NotificationCenter::Observer m_messageObserver;
};

// The shared e-mail notifier of the agent: made over the agent's settings
// and the SMTP transport the first time; later calls answer it.
notify::KREmailNotificationController &installAgentEmailNotifier();

} // namespace kr::agent
