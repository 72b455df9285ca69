// The session backend of DesktopNotifications: org.freedesktop.Notifications
// on the distributed notification centre's session-bus connection. Notify
// is sent without waiting; its reply names the notice, whose answer then
// comes as an ActionInvoked or NotificationClosed signal.

#include "framework/desktopnotifications.h"
#include "framework/distributednotifications.h"
#include "framework/runloopbus.h"

#include <map>

#include <systemd/sd-bus.h>

namespace kr {

namespace {

constexpr const char *kServer = "org.freedesktop.Notifications";
constexpr const char *kServerPath = "/org/freedesktop/Notifications";
constexpr const char *kServerInterface = "org.freedesktop.Notifications";

// What the bus callbacks reach; they hold it weakly, so that a backend that
// ends before its answers leaves them nothing to call.
struct State
{
    // Borrowed from the centre, not owned. Null until open() has succeeded, which is also how
    // open() knows whether there is anything left to do.
    RunLoopBus *bus = nullptr;
    // Handlers by the identifier the server gave. An entry appears when the reply to Notify
    // arrives, not when show() is called.
    std::map<uint32_t, DesktopNotifications::ResponseHandler> waiting;
    // The signal subscription; this reference is given back by the backend's destructor.
    sd_bus_slot *match = nullptr;

    // Identifiers that are not waiting here are ignored: they may belong to another program's
    // notice, or to one already answered, as when a close follows a chosen action.
    void answer(uint32_t id, const DesktopNotificationResponse &response)
    {
        auto it = waiting.find(id);
        if (it == waiting.end())
            return;
        // The entry leaves the map before the handler runs, so the handler may use the backend
        // again without meeting a stale iterator or being called twice.
        auto handler = std::move(it->second);
        waiting.erase(it);
        if (handler)
            handler(response);
    }
};

// Context of one Notify call under way. It holds the handler until the reply brings the identifier
// under which the handler can wait.
struct Call
{
    std::weak_ptr<State> state;
    DesktopNotifications::ResponseHandler handler;
};

class SessionDesktopNotifications : public DesktopNotifications
{
public:
    explicit SessionDesktopNotifications(DistributedNotificationCenter &center)
        : m_center(center)
        , m_state(std::make_shared<State>())
    {}
    // Dropping the match ends the signals and frees the weak pointer through the slot's destroy
    // callback. Calls still pending belong to the bus; their replies find the state gone and do
    // nothing.
    ~SessionDesktopNotifications() override
    {
        if (m_state->match)
            sd_bus_slot_unref(m_state->match);
    }

    Status show(const DesktopNotification &notification, ResponseHandler handler) override
    {
        if (auto opened = open(); !opened)
            return opened;
        sd_bus *bus = m_state->bus->bus();
        sd_bus_message *m = nullptr;
        // From here each step runs only while r is not negative, so the first failure falls
        // through to the single check after the send.
        int r = sd_bus_message_new_method_call(
            bus, &m, kServer, kServerPath, kServerInterface, "Notify");
        // The zero is the identifier of the notice to replace, so the server makes a new one each
        // time. Only the body is escaped, since it is the field read as markup.
        if (r >= 0)
            r = sd_bus_message_append(m,
                                      "susss",
                                      notification.applicationName.c_str(),
                                      uint32_t(0),
                                      notification.iconPath.c_str(),
                                      notification.summary.c_str(),
                                      escapeNotificationMarkup(notification.body).c_str());
        if (r >= 0)
            r = sd_bus_message_open_container(m, 'a', "s");
        for (const auto &[key, label] : notification.actions) {
            if (r >= 0)
                r = sd_bus_message_append(m, "ss", key.c_str(), label.c_str());
        }
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        // The hints hold one entry, the urgency as a byte: Critical goes out as 2.
        if (r >= 0)
            r = sd_bus_message_append(
                m, "a{sv}", 1, "urgency", "y", static_cast<uint8_t>(notification.urgency));
        if (r >= 0)
            r = sd_bus_message_append(m, "i", notification.expireTimeout);
        sd_bus_slot *slot = nullptr;
        auto *call = new Call{m_state, std::move(handler)};
        if (r >= 0)
            r = sd_bus_call_async(bus, &slot, m, &SessionDesktopNotifications::replied, call, 0);
        // The bus took its own reference when the call was queued. After a failed creation the
        // pointer is null, which sd-bus accepts here.
        sd_bus_message_unref(m);
        if (r < 0) {
            // The bus never took the context, so it is freed here; the handler goes with it,
            // uncalled, and the caller learns of the failure from the returned error.
            delete call;
            return Error::posix(-r, "the notice could not be sent to the notification server");
        }
        // The bus owns the pending call from now on and frees the call's
        // context with it.
        sd_bus_slot_set_destroy_callback(
            slot, [](void *userdata) { delete static_cast<Call *>(userdata); });
        // A floating slot lives as long as the bus needs it. Dropping our reference without this
        // step would cancel the call before its reply came.
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        m_state->bus->process();
        return {};
    }

private:
    // Takes the centre's connection and subscribes to the server's signals on first use. Later
    // calls return at once.
    Status open()
    {
        if (m_state->bus)
            return {};
        auto bus = m_center.connection();
        if (!bus)
            return bus.error();
        const std::string rule = std::string("type='signal',sender='") + kServer + "',path='"
                                 + kServerPath + "',interface='" + kServerInterface + "'";
        // The callback needs a stable address, so the weak pointer sits on the heap. The match
        // slot owns it once added; until then a failure has to free it by hand.
        auto *weak = new std::weak_ptr<State>(m_state);
        const int r = sd_bus_add_match((*bus)->bus(),
                                       &m_state->match,
                                       rule.c_str(),
                                       &SessionDesktopNotifications::signalled,
                                       weak);
        if (r < 0) {
            delete weak;
            return Error::posix(-r, "the session bus refused the notification server's match");
        }
        sd_bus_slot_set_destroy_callback(m_state->match, [](void *userdata) {
            delete static_cast<std::weak_ptr<State> *>(userdata);
        });
        // Set last, so that after a refused match the next show() tries the whole opening again.
        m_state->bus = *bus;
        return {};
    }

    // Settles a Notify call: an error reply or one without an identifier answers the handler with
    // Failed, while a good reply moves it to the waiting map.
    static int replied(sd_bus_message *reply, void *userdata, sd_bus_error *)
    {
        auto *call = static_cast<Call *>(userdata);
        auto state = call->state.lock();
        if (!state)
            return 0;
        DesktopNotificationResponse failed;
        failed.kind = DesktopNotificationResponse::Kind::Failed;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            const sd_bus_error *e = sd_bus_message_get_error(reply);
            failed.error = Error::posix(
                sd_bus_message_get_errno(reply),
                std::string(e && e->name ? e->name : "error") + ": "
                    + (e && e->message ? e->message : "the notification server refused"));
            // The exchange empties the context's handler before calling it, so the context freed
            // later with the slot no longer holds it.
            if (call->handler)
                std::exchange(call->handler, nullptr)(failed);
            return 0;
        }
        uint32_t id = 0;
        if (sd_bus_message_read(reply, "u", &id) < 0) {
            failed.error = Error::posix(EBADMSG, "the notification server answered no identifier");
            if (call->handler)
                std::exchange(call->handler, nullptr)(failed);
            return 0;
        }
        // An empty handler is stored too; answer() then just removes the entry.
        state->waiting[id] = std::exchange(call->handler, nullptr);
        return 0;
    }

    // Turns the server's signals into answers. The match names no member, so other signals of the
    // interface also arrive here and are passed over.
    static int signalled(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        auto state = static_cast<std::weak_ptr<State> *>(userdata)->lock();
        if (!state)
            return 0;
        DesktopNotificationResponse response;
        uint32_t id = 0;
        if (sd_bus_message_is_signal(m, kServerInterface, "ActionInvoked")) {
            const char *key = nullptr;
            if (sd_bus_message_read(m, "us", &id, &key) < 0)
                return 0;
            response.kind = DesktopNotificationResponse::Kind::Action;
            // The key points into the message, so it is copied into the response.
            response.action = key ? key : "";
        } else if (sd_bus_message_is_signal(m, kServerInterface, "NotificationClosed")) {
            // The reason has to be read as part of the signal's arguments, but it is not passed
            // on: expired and dismissed notices both answer Closed.
            uint32_t reason = 0;
            if (sd_bus_message_read(m, "uu", &id, &reason) < 0)
                return 0;
            response.kind = DesktopNotificationResponse::Kind::Closed;
        } else {
            return 0;
        }
        state->answer(id, response);
        return 0;
    }

    DistributedNotificationCenter &m_center;
    std::shared_ptr<State> m_state;
};

std::shared_ptr<DesktopNotifications> &installed()
{
    static std::shared_ptr<DesktopNotifications> notifications;
    return notifications;
}

} // namespace

std::unique_ptr<DesktopNotifications>
makeSessionDesktopNotifications(DistributedNotificationCenter &center)
{
    return std::make_unique<SessionDesktopNotifications>(center);
}

DesktopNotifications &DesktopNotifications::shared()
{
    // Asked at each call, so an installed backend takes over even after the session one was made.
    if (auto &notifications = installed())
        return *notifications;
    // Lives until the process ends, like the centre it speaks through.
    static DesktopNotifications *session
        = makeSessionDesktopNotifications(DistributedNotificationCenter::shared()).release();
    return *session;
}

void DesktopNotifications::install(std::shared_ptr<DesktopNotifications> notifications)
{
    // Passing null brings back the session backend. A reference from shared() to the previous one
    // stays valid only while somebody else still owns it.
    installed() = std::move(notifications);
}

// Each character is looked at once, so entities just written are not escaped again: "a<b" becomes
// "a&lt;b", and a literal "&lt;" in the text becomes "&amp;lt;". Quotes pass unchanged.
std::string escapeNotificationMarkup(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace kr
