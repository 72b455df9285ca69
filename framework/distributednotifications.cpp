#include "framework/distributednotifications.h"

#include "platform/plist.h"
#include "platform/runloop.h"

#include <cerrno>
#include <optional>

#include <poll.h>
#include <systemd/sd-bus.h>

namespace kr {

struct DistributedNotificationCenter::Bus
{
    sd_bus *bus = nullptr;
    sd_bus_slot *match = nullptr;
    std::optional<RunLoop::SourceId> source;
    ~Bus()
    {
        if (source)
            RunLoop::main().remove(*source);
        if (match)
            sd_bus_slot_unref(match);
        if (bus)
            sd_bus_flush_close_unref(bus);
    }
    unsigned interest() const
    {
        const int events = sd_bus_get_events(bus);
        unsigned out = 0;
        if (events > 0 && (events & POLLIN))
            out |= FdEvent::Readable;
        if (events > 0 && (events & POLLOUT))
            out |= FdEvent::Writable;
        return out;
    }
    void process()
    {
        for (int i = 0; i < 64; ++i)
            if (sd_bus_process(bus, nullptr) <= 0)
                break;
        if (source)
            (void) RunLoop::main().setFdInterest(*source, interest());
    }
};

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

Status DistributedNotificationCenter::open()
{
    if (m_bus)
        return {};
    auto bus = std::make_unique<Bus>();
    int r = 0;
    if (m_address.empty()) {
        r = sd_bus_open_user(&bus->bus);
    } else {
        r = sd_bus_new(&bus->bus);
        if (r >= 0)
            r = sd_bus_set_address(bus->bus, m_address.c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(bus->bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus->bus);
    }
    if (r < 0)
        return Error::posix(-r, "no session bus");
    const std::string rule = std::string("type='signal',path='") + kDistributedNoticePath
                             + "',interface='" + kDistributedNoticeInterface + "',member='"
                             + kDistributedNoticeMember + "'";
    r = sd_bus_add_match(
        bus->bus,
        &bus->match,
        rule.c_str(),
        [](sd_bus_message *m, void *self, sd_bus_error *) -> int {
            const char *name = nullptr;
            const void *bytes = nullptr;
            size_t size = 0;
            if (sd_bus_message_read(m, "s", &name) < 0
                || sd_bus_message_read_array(m, 'y', &bytes, &size) < 0)
                return 0;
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
    const int fd = sd_bus_get_fd(bus->bus);
    Bus *raw = bus.get();
    auto id = RunLoop::main().addFd(fd, bus->interest(), [raw](unsigned) { raw->process(); });
    if (!id)
        return id.error();
    bus->source = *id;
    m_bus = std::move(bus);
    m_bus->process();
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
    int r = sd_bus_message_new_signal(m_bus->bus,
                                      &m,
                                      kDistributedNoticePath,
                                      kDistributedNoticeInterface,
                                      kDistributedNoticeMember);
    if (r >= 0)
        r = sd_bus_message_append(m, "s", name.c_str());
    if (r >= 0)
        r = sd_bus_message_append_array(m, 'y', bytes->data(), bytes->size());
    if (r >= 0)
        r = sd_bus_send(m_bus->bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0)
        return Error::posix(-r, "the notice could not be sent");
    (void) sd_bus_flush(m_bus->bus);
    m_bus->process();
    return {};
}

Status DistributedNotificationCenter::observe(const std::string &name)
{
    if (auto s = open(); !s)
        return s;
    m_names.insert(name);
    return {};
}

void DistributedNotificationCenter::deliver(const std::string &name,
                                            const Value::Dictionary &userInfo)
{
    if (!m_names.count(name))
        return;
    std::map<std::string, std::any> info;
    for (const auto &[key, value] : userInfo)
        info[key] = value;
    m_center->post(name, {}, std::move(info));
}

} // namespace kr
