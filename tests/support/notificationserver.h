/*
 * Plays the receiving side of desktop notifications for a test. The constructor exports the
 * object, takes the bus name and starts serving; running() tells whether all of that worked, and
 * has to be checked first because invoke() and close() use the bus unconditionally. Each Notify
 * message reaches the static notify(), which appends it to `calls`. A test typically waits for
 * that with runMainLoopUntil(), then passes the recorded id to invoke() or close() to answer the
 * client.
 */
#pragma once

// A stand-in desktop notification server on a test's private session bus:
// it owns "org.freedesktop.Notifications", records every Notify call and
// answers with ActionInvoked and NotificationClosed signals when the test
// says so.
// The server is served on the main run loop; run it to let calls arrive.
//
// Needs libsystemd and the framework's RunLoopBus.

#include "framework/runloopbus.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "tests/support/privatesessionbus.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kr::test {

// Runs the main run loop until `done` answers true or 20 s have passed.
inline bool runMainLoopUntil(const std::function<bool()> &done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that comes true in the last pass still
    // counts. One that is true at the start returns without running the loop at all.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        RunLoop::main().runOnce(std::chrono::milliseconds(20));
    }
    return true;
}

// The bus keeps `this` as the callbacks' user data, so a running server has to stay at the address
// where it was constructed.
class StandInNotificationServer
{
public:
    struct Call
    {
        uint32_t id = 0;
        std::string applicationName;
        uint32_t replacesId = 0;
        std::string icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions; // key, label, key, label...
        int urgency = -1;                 // -1: no hint
        int32_t expireTimeout = 0;
    };

    explicit StandInNotificationServer(const std::string &address)
    {
        m_bus = RunLoopBus::open(address);
        if (!m_bus)
            return;
        // The object is added before the name is requested, so a client that sees the name finds
        // Notify in place. With flags 0 the request fails when another connection already owns the
        // name.
        if (sd_bus_add_object_vtable(m_bus->bus(),
                                     m_bus->newSlot(),
                                     "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications",
                                     vtable(),
                                     this)
                < 0
            || sd_bus_request_name(m_bus->bus(), "org.freedesktop.Notifications", 0) < 0
            || !m_bus->serve()) {
            m_bus.reset();
        }
    }
    bool running() const { return m_bus != nullptr; }

    // The button `key` of notice `id` pressed: ActionInvoked, then closed.
    void invoke(uint32_t id, const std::string &key)
    {
        sd_bus_emit_signal(m_bus->bus(),
                           "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications",
                           "ActionInvoked",
                           "us",
                           id,
                           key.c_str());
        // Sent second, so the client learns of the action before it hears that the notice is gone.
        close(id);
    }
    // Notice `id` dismissed by the user.
    void close(uint32_t id)
    {
        sd_bus_emit_signal(m_bus->bus(),
                           "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications",
                           "NotificationClosed",
                           "uu",
                           id,
                           uint32_t(2));
        // Serves both signals when invoke() came here, as it does no processing of its own.
        m_bus->process();
    }

    std::vector<Call> calls;

private:
    static const sd_bus_vtable *vtable()
    {
        // Static because sd-bus keeps a pointer to the table instead of copying it. The argument
        // signature has to match the reads in notify(), in the same order.
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &StandInNotificationServer::notify, 0),
            SD_BUS_METHOD("GetCapabilities", "", "as", &StandInNotificationServer::capabilities, 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    static int capabilities(sd_bus_message *m, void *, sd_bus_error *)
    {
        // 3 is the number of strings that follow and has to change with them.
        return sd_bus_reply_method_return(m, "as", 3, "actions", "body", "body-markup");
    }

    static int notify(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        auto *self = static_cast<StandInNotificationServer *>(userdata);
        Call call;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        int r = sd_bus_message_read(m, "susss", &app, &call.replacesId, &icon, &summary, &body);
        if (r < 0)
            return r;
        // The strings read belong to the message, so they are copied before it goes away.
        call.applicationName = app;
        call.icon = icon;
        call.summary = summary;
        call.body = body;
        char **actions = nullptr;
        if ((r = sd_bus_message_read_strv(m, &actions)) < 0)
            return r;
        // The array and its strings are the caller's to free; each string is freed once copied,
        // and a null array for an empty list is fine.
        for (char **a = actions; a && *a; ++a) {
            call.actions.push_back(*a);
            free(*a);
        }
        free(actions);
        if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
            return r;
        // Entering gives 0 at the end of the array and a negative value on error, which is told
        // apart after the loop. Each entry's value has to be read or skipped, since a container
        // with unread content cannot be left.
        while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char *key = nullptr;
            if ((r = sd_bus_message_read(m, "s", &key)) < 0)
                return r;
            if (std::string(key) == "urgency") {
                uint8_t urgency = 0;
                if ((r = sd_bus_message_read(m, "v", "y", &urgency)) < 0)
                    return r;
                call.urgency = urgency;
            } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
                return r;
            }
            if ((r = sd_bus_message_exit_container(m)) < 0)
                return r;
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
        if ((r = sd_bus_message_read(m, "i", &call.expireTimeout)) < 0)
            return r;
        // Ids start at 1 and a replacement gets a new one too. The call is recorded only here, so
        // a message that fails to parse uses no id and leaves nothing in `calls`.
        call.id = ++self->m_lastId;
        self->calls.push_back(call);
        return sd_bus_reply_method_return(m, "u", call.id);
    }

    std::unique_ptr<RunLoopBus> m_bus;
    uint32_t m_lastId = 0;
};

} // namespace kr::test
