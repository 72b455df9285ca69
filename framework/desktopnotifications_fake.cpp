/*
 * Keeps every notice it is shown, with its handler, in memory under increasing identifiers until a
 * test answers it.
 */
#include "framework/desktopnotifications.h"

#include <cerrno>

namespace kr {

Status FakeDesktopNotifications::show(const DesktopNotification &notification,
                                      ResponseHandler handler)
{
    if (failShow)
        return Error::posix(ECONNREFUSED, "no notification server");
    const uint32_t id = m_nextId++;
    shown.push_back({id, notification});
    m_waiting.emplace_back(id, std::move(handler));
    return {};
}

bool FakeDesktopNotifications::respond(uint32_t id, const DesktopNotificationResponse &response)
{
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (it->first != id)
            continue;
        // Taken out before it runs, so a handler that shows another notice cannot disturb this
        // iterator and a second answer finds nothing.
        auto handler = std::move(it->second);
        m_waiting.erase(it);
        if (handler)
            handler(response);
        return true;
    }
    return false;
}

} // namespace kr
