/*
 * Posts a notification under a guard that logs what an observer throws, either at once or from a
 * block on the main queue.
 */
#include "app/notify.h"

#include "framework/application.h"
#include "platform/callbackguard.h"
#include "platform/queue.h"

namespace kr::app {

void postLoggingAt(unsigned location, const Notification &notification)
{
    CallbackExceptionScope scope([location](std::exception_ptr error, std::string_view) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            QMLogCaughtException(nullptr, location);
        }
    });
    NotificationCenter::defaultCenter().post(notification);
}

void postOnMainLoggingAt(unsigned location, Notification notification)
{
    // The block owns its notification, so the caller's may be gone when it runs.
    Queue::main().async([location, notification = std::move(notification)] {
        postLoggingAt(location, notification);
    });
}

} // namespace kr::app
