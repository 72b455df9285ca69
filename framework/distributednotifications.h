#pragma once

// DistributedNotificationCenter: notices between the product's programs in
// one login session (the main application's changed settings, a tool
// selection for the main application), as signals on the D-Bus session bus:
// path "/com/quenmoor/Korvane", interface "com.quenmoor.Korvane.Notices",
// member "Notice", arguments the notice's name (s) and its user information
// as a binary property list (ay). A centre delivers the notices it observes
// into the process's default NotificationCenter on the main run loop, with
// each user-information entry as a kr::Value; every program of the session
// that observes the name gets it, the poster included.
//
// Without a session bus nothing is sent or received (post and observe
// answer the error).
//
// Threads: main thread.

#include "framework/runloopbus.h"
#include "platform/error.h"
#include "platform/notificationcenter.h"
#include "platform/value.h"

#include <memory>
#include <set>
#include <string>

namespace kr {

inline constexpr const char *kDistributedNoticePath = "/com/quenmoor/Korvane";
inline constexpr const char *kDistributedNoticeInterface = "com.quenmoor.Korvane.Notices";
inline constexpr const char *kDistributedNoticeMember = "Notice";

class DistributedNotificationCenter
{
public:
    // The session bus of the environment ($DBUS_SESSION_BUS_ADDRESS), made
    // on first use.
    static DistributedNotificationCenter &shared();
    // A centre on the bus at `address` ("unix:path=..."); empty: the session
    // bus. Delivers into `center`.
    explicit DistributedNotificationCenter(std::string address = {},
                                           NotificationCenter *center = nullptr);
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter &) = delete;
    DistributedNotificationCenter &operator=(const DistributedNotificationCenter &) = delete;

    Status post(const std::string &name, const Value::Dictionary &userInfo = {});
    // Delivers the notices named `name` from now on.
    Status observe(const std::string &name);
    // The centre's bus connection, opened when needed; other users of the
    // session bus (desktop notifications) share it.
    Result<RunLoopBus *> connection();

private:
    Status open();
    void deliver(const std::string &name, const Value::Dictionary &userInfo);

    std::string m_address;
    NotificationCenter *m_center;
    std::unique_ptr<RunLoopBus> m_bus;
    std::set<std::string> m_names;
};

} // namespace kr
