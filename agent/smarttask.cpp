/*
 * Subscribes one process-wide object to S.M.A.R.T. notifications and posts each as a task message.
 * shared() builds and subscribes it on first use; smartStatusReport() then takes the disk from the
 * notification's object and the code and text from its userInfo.
 */
#include "agent/smarttask.h"

#include "media/extfsmediacontroller.h"

#include <mutex>

namespace kr::agent {

namespace {

// any_cast needs the exact type, so only Value, std::string and int32_t are understood; a missing
// key or another type gives a null Value.
Value infoValue(const Notification &n, const char *key)
{
    auto it = n.userInfo.find(key);
    if (it == n.userInfo.end())
        return Value();
    if (const auto *v = std::any_cast<Value>(&it->second))
        return *v;
    if (const auto *s = std::any_cast<std::string>(&it->second))
        return Value(*s);
    if (const auto *i = std::any_cast<int32_t>(&it->second))
        return Value(*i);
    return Value();
}

} // namespace

std::shared_ptr<KRSMARTTask> KRSMARTTask::shared()
{
    static std::once_flag once;
    // Held through a pointer that is never deleted, so no destructor runs at process exit.
    static auto *instance = new std::shared_ptr<KRSMARTTask>;
    std::call_once(once, [] {
        *instance = std::shared_ptr<KRSMARTTask>(new KRSMARTTask);
        // The instance owns the observer; a shared pointer in its callback would form a cycle.
        std::weak_ptr<KRSMARTTask> weak = *instance;
        (*instance)->m_observer = NotificationCenter::defaultCenter().addObserver(
            media::kMediaSMARTStatus, [weak](const Notification &n) {
                if (auto self = weak.lock())
                    self->smartStatusReport(n);
            });
    });
    return *instance;
}

void KRSMARTTask::smartStatusReport(const Notification &notification)
{
    std::string disk;
    if (const auto *m = std::any_cast<media::MediaPtr>(&notification.object); m && *m)
        disk = (*m)->displayName();
    const int64_t code = infoValue(notification, "ExtFSMediaKeySMARTStatus").toInt64();
    const std::string text
        = infoValue(notification, "ExtFSMediaKeySMARTStatusDescription").toString();
    // 19 is still informational, 20 is critical.
    if (code > 19)
        postMessage("A S.M.A.R.T. error has been detected on " + disk + ": " + text,
                    tasks::Level::Critical);
    else
        postMessage("S.M.A.R.T. status for " + disk + ": " + text, tasks::Level::Informational);
}

} // namespace kr::agent
