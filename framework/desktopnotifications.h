#pragma once

// DesktopNotifications: notices shown by the session's notification server
// (org.freedesktop.Notifications), with buttons whose answer comes back to
// the program. The session backend speaks to the server over the
// distributed notification centre's session-bus connection, served on the
// main run loop; the fake records what it is asked to show and lets a test
// answer.
//
// A notice's body is plain text; the session backend escapes it for the
// server's markup. Showing never waits for the server: the identifier and
// the answer arrive later through the response handler, which is called
// exactly once per notice (an action, the notice closed, or the failure to
// show it).
//
// Threads: main thread.

#include "platform/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kr {

class DistributedNotificationCenter;

struct DesktopNotification
{
    enum class Urgency : uint8_t { Low = 0, Normal = 1, Critical = 2 };

    std::string applicationName;
    // An image file shown beside the text; "" for none.
    std::string iconPath;
    std::string summary;
    std::string body;
    // Action key and its button's label, in order ("default" is the one
    // that answers a click on the notice itself).
    std::vector<std::pair<std::string, std::string>> actions;
    Urgency urgency = Urgency::Normal;
    // Milliseconds; 0 never expires, -1 leaves it to the server.
    int32_t expireTimeout = -1;
};

struct DesktopNotificationResponse
{
    enum class Kind {
        Action, // `action` names the button (or "default")
        Closed, // dismissed, expired or closed by the program
        Failed, // never shown: `error` says why (no server on the bus...)
    };
    Kind kind = Kind::Closed;
    std::string action;
    Error error;
};

class DesktopNotifications
{
public:
    using ResponseHandler = std::function<void(const DesktopNotificationResponse &)>;

    virtual ~DesktopNotifications() = default;
    // Asks the server to show `notification`; `handler` (may be empty) gets
    // the answer. An error here means the request could not even be sent
    // (then the handler is not called).
    virtual Status show(const DesktopNotification &notification, ResponseHandler handler) = 0;

    // The process's backend: the session one over
    // DistributedNotificationCenter::shared(), unless a test installed
    // another.
    static DesktopNotifications &shared();
    static void install(std::shared_ptr<DesktopNotifications> notifications);
};

// The session backend over `center`'s bus connection.
std::unique_ptr<DesktopNotifications>
makeSessionDesktopNotifications(DistributedNotificationCenter &center);

// `text` with "&", "<" and ">" written as entities, fit for a body the
// server reads as markup.
std::string escapeNotificationMarkup(const std::string &text);

// Records what it is asked to show; the test answers through respond().
class FakeDesktopNotifications : public DesktopNotifications
{
public:
    struct Shown
    {
        uint32_t id;
        DesktopNotification notification;
    };

    Status show(const DesktopNotification &notification, ResponseHandler handler) override;

    // Calls the handler of notice `id` once; false when there is none
    // waiting.
    bool respond(uint32_t id, const DesktopNotificationResponse &response);

    std::vector<Shown> shown;
    // Makes show() fail (the request could not be sent).
    bool failShow = false;

private:
    std::vector<std::pair<uint32_t, ResponseHandler>> m_waiting;
    uint32_t m_nextId = 1;
};

} // namespace kr
