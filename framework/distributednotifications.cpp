/*
 * Carries named notices between programs as D-Bus signals. Whichever of post(), observe() or
 * connection() runs first opens the bus, and with it the match that hands incoming signals to
 * deliver(). A posted notice travels as its name and a binary property list; the receiver decodes
 * the list, and deliver() forwards it to the local notification center if the name was observed.
 */
#include "framework/distributednotifications.h"

#include "framework/runloopbus.h"
#include "platform/plist.h"

#include <cerrno>

#include <systemd/sd-bus.h>

namespace kr {

// The centre is never deleted, so users that run late in the process's exit still find it.
DistributedNotificationCenter &DistributedNotificationCenter::shared()
{
    static auto *center = new DistributedNotificationCenter;
    return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter(std::string address,
                                                             NotificationCenter *center)
    : m_address(std::move(address))
    , m_center(center ? center : &NotificationCenter::defaultCenter())
{}

DistributedNotificationCenter::~DistributedNotificationCenter() = default;

// The connection is kept only after both the match and serving have succeeded. A failed attempt
// drops its bus, and the next call starts over.
Status DistributedNotificationCenter::open()
{
    if (m_bus)
        return {};
    int r = 0;
    auto bus = RunLoopBus::open(m_address, &r);
    if (!bus)
        return Error::posix(-r, "no session bus");
    const std::string rule = std::string("type='signal',path='") + kDistributedNoticePath
                             + "',interface='" + kDistributedNoticeInterface + "',member='"
                             + kDistributedNoticeMember + "'";
    r = sd_bus_add_match(
        bus->bus(),
        bus->newSlot(),
        rule.c_str(),
        [](sd_bus_message *m, void *self, sd_bus_error *) -> int {
            const char *name = nullptr;
            const void *bytes = nullptr;
            size_t size = 0;
            if (sd_bus_message_read(m, "s", &name) < 0
                || sd_bus_message_read_array(m, 'y', &bytes, &size) < 0)
                return 0;
            // Missing, undecodable or non-dictionary bytes leave this empty; the notice is still
            // delivered under its name.
            Value::Dictionary info;
            if (size > 0) {
                auto decoded
                    = decodePlist(std::string_view(static_cast<const char *>(bytes), size));
                if (decoded && decoded->isDictionary())
                    info = decoded->asDictionary();
            }
            static_cast<DistributedNotificationCenter *>(self)->deliver(name, info);
            return 0;
        },
        this);
    if (r < 0)
        return Error::posix(-r, "the session bus refused the match");
    if (auto served = bus->serve(); !served)
        return served;
    m_bus = std::move(bus);
    return {};
}

Status DistributedNotificationCenter::post(const std::string &name,
                                           const Value::Dictionary &userInfo)
{
    if (auto s = open(); !s)
        return s;
    auto bytes = encodeBinaryPlist(Value(userInfo));
    if (!bytes)
        return bytes.error();
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_signal(m_bus->bus(),
                                      &m,
                                      kDistributedNoticePath,
                                      kDistributedNoticeInterface,
                                      kDistributedNoticeMember);
    if (r >= 0)
        r = sd_bus_message_append(m, "s", name.c_str());
    if (r >= 0)
        r = sd_bus_message_append_array(m, 'y', bytes->data(), bytes->size());
    if (r >= 0)
        r = sd_bus_send(m_bus->bus(), m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0)
        return Error::posix(-r, "the notice could not be sent");
    (void) sd_bus_flush(m_bus->bus());
    m_bus->process();
    return {};
}

Status DistributedNotificationCenter::observe(const std::string &name)
{
    if (auto s = open(); !s)
        return s;
    // Names form a set, so observing one twice does not deliver its notices twice.
    m_names.insert(name);
    return {};
}

Result<RunLoopBus *> DistributedNotificationCenter::connection()
{
    if (auto s = open(); !s)
        return s.error();
    // The centre keeps ownership; the pointer must not outlive it.
    return m_bus.get();
}

void DistributedNotificationCenter::deliver(const std::string &name,
                                            const Value::Dictionary &userInfo)
{
    // The match lets through notices of every name, so the choice by name is made here.
    if (!m_names.count(name))
        return;
    std::map<std::string, std::any> info;
    // Each entry is wrapped as a Value, so observers must any_cast to Value and not to the plain
    // type inside.
    for (const auto &[key, value] : userInfo)
        info[key] = value;
    m_center->post(name, {}, std::move(info));
}

} // namespace kr
