// The machine's power backend: logind over the system bus (sd-bus) for
// sleep, wake and shutdown messages and for inhibitor locks in place of
// power assertions, and the kernel's uevents for power-supply changes.
//
// logind announces sleep with PrepareForSleep(true) and wake with
// PrepareForSleep(false); a "delay" inhibitor held between them lets the
// hooks run before the machine sleeps (the acknowledgement releases it).
// Linux asks no one whether it may sleep, so CanSleep is never sent here;
// a program that must keep the machine awake takes an assertion.

#include "framework/power.h"
#include "platform/runloop.h"
#include "platform/uniquefd.h"

#include <cstring>
#include <map>
#include <string_view>

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr const char *kLogin1 = "org.freedesktop.login1";
constexpr const char *kLogin1Path = "/org/freedesktop/login1";
constexpr const char *kLogin1Manager = "org.freedesktop.login1.Manager";
// The power manager's "bad argument" answer.
constexpr uint32_t kBadArgument = 0xE00002C2;

// The bus is opened by the first call that needs it. Signals arrive through the run loop:
// processBus dispatches them to the two static callbacks, which call m_handler. logind keeps a
// lock until its descriptor is closed, so dropping a UniqueFd releases it. Callbacks and replies
// hold a plain pointer to this object and must not run after it is gone.
class LogindPowerBackend : public PowerBackend
{
public:
    ~LogindPowerBackend() override
    {
        // Run loop sources go first, since their callbacks use this object and its bus; the match
        // slots are dropped before the connection they belong to.
        if (m_loop && m_busSource)
            m_loop->remove(*m_busSource);
        if (m_loop && m_ueventSource)
            m_loop->remove(*m_ueventSource);
        sd_bus_slot_unref(m_sleepSlot);
        sd_bus_slot_unref(m_shutdownSlot);
        sd_bus_flush_close_unref(m_bus);
    }

    Status registerForSystemPower(MessageHandler handler) override
    {
        if (auto bus = openBus(); !bus)
            return bus;
        if (!m_sleepSlot) {
            int r = sd_bus_match_signal(m_bus,
                                        &m_sleepSlot,
                                        kLogin1,
                                        kLogin1Path,
                                        kLogin1Manager,
                                        "PrepareForSleep",
                                        &LogindPowerBackend::onPrepareForSleep,
                                        this);
            if (r >= 0)
                r = sd_bus_match_signal(m_bus,
                                        &m_shutdownSlot,
                                        kLogin1,
                                        kLogin1Path,
                                        kLogin1Manager,
                                        "PrepareForShutdown",
                                        &LogindPowerBackend::onPrepareForShutdown,
                                        this);
            if (r < 0)
                return Error::posix(-r, "cannot watch the login manager");
        }
        // Without the login manager there is nothing to hear.
        auto delay = inhibit("sleep:shutdown", "Korvane prepares for sleep", "delay");
        if (!delay)
            return delay.error();
        m_delay = std::move(*delay);
        // The handler must be in place before attachBus, which dispatches waiting signals at once;
        // the callbacks drop a signal that finds no handler.
        m_handler = std::move(handler);
        return attachBus();
    }

    Status registerForPowerSourceChanges(std::function<void()> handler) override
    {
        // Non-blocking, because readUevents reads until the socket has nothing left; a blocking
        // socket would hang the run loop there.
        UniqueFd sock(::socket(
            AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
        if (!sock)
            return Error::fromErrno("cannot open the kernel event socket");
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1; // kernel uevents
        if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
            return Error::fromErrno("cannot listen to kernel events");
        m_loop = &RunLoop::current();
        m_sourceHandler = std::move(handler);
        // The callback keeps the bare number, which survives the move into m_uevent. Moving only
        // after addFd succeeds lets an error return close the socket.
        const int fd = sock.get();
        auto id = m_loop->addFd(fd, FdEvent::Readable, [this, fd](unsigned) { readUevents(fd); });
        if (!id)
            return id.error();
        m_uevent = std::move(sock);
        m_ueventSource = *id;
        return {};
    }

    Result<uint64_t> createAssertion(const std::string &type, const std::string &reason) override
    {
        if (auto bus = openBus(); !bus)
            return bus.error();
        // Display assertions also block logind's idle action; any other type, known or not, blocks
        // sleep alone.
        const char *what = type == "PreventUserIdleDisplaySleep" ? "idle:sleep" : "sleep";
        auto fd = inhibit(what, reason, "block");
        if (!fd)
            return fd.error();
        const uint64_t id = m_nextAssertion++;
        m_assertions.emplace(id, std::move(*fd));
        return id;
    }

    uint32_t releaseAssertion(uint64_t id) override
    {
        // Erasing the entry destroys its descriptor, which ends the lock. An identifier that was
        // not given out, or is released twice, erases nothing and gets kBadArgument.
        return m_assertions.erase(id) ? 0 : kBadArgument;
    }

    Status restartSystem() override
    {
        if (auto bus = openBus(); !bus)
            return bus.error();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // Interactive: the login manager may ask the user (polkit) when the
        // session alone may not restart the machine.
        const int r = sd_bus_call_method(
            m_bus, kLogin1, kLogin1Path, kLogin1Manager, "Reboot", &error, nullptr, "b", 1);
        if (r < 0) {
            // The text is copied before sd_bus_error_free, which frees error.message.
            std::string text = error.message ? error.message : std::strerror(-r);
            sd_bus_error_free(&error);
            return Error::posix(-r, "the login manager refused the restart: " + text);
        }
        return {};
    }

private:
    // Opens the connection once and keeps it. m_bus is set only after success, so the next call
    // tries a failed open again. Method calls on the bus block the thread, hence the timeout of 5
    // * 1000 * 1000 microseconds, five seconds.
    Status openBus()
    {
        if (m_bus)
            return {};
        sd_bus *bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0)
            return Error::posix(-r, "no system bus");
        (void) sd_bus_set_method_call_timeout(bus, 5 * 1000 * 1000);
        m_bus = bus;
        return {};
    }

    Status attachBus()
    {
        if (m_busSource)
            return {};
        m_loop = &RunLoop::current();
        const int fd = sd_bus_get_fd(m_bus);
        if (fd < 0)
            return Error::posix(-fd, "no system bus");
        auto id = m_loop->addFd(fd, busInterest(), [this](unsigned) { processBus(); });
        if (!id)
            return id.error();
        m_busSource = *id;
        // The blocking Inhibit call may already have read signals off the socket into the bus's
        // own queue. The descriptor would not turn readable for those, so they are dispatched
        // here.
        processBus();
        return {};
    }

    // Translates the poll bits sd-bus asks for into run loop flags; a negative answer, an error,
    // gives no interest at all.
    unsigned busInterest() const
    {
        const int events = sd_bus_get_events(m_bus);
        unsigned interest = 0;
        if (events > 0 && (events & POLLIN))
            interest |= FdEvent::Readable;
        if (events > 0 && (events & POLLOUT))
            interest |= FdEvent::Writable;
        return interest;
    }

    void processBus()
    {
        // A positive result means something was handled and more may wait. The limit of 64 rounds
        // keeps a busy bus from holding the run loop.
        for (int i = 0; i < 64; ++i) {
            if (sd_bus_process(m_bus, nullptr) <= 0)
                break;
        }
        if (m_busSource)
            (void) m_loop->setFdInterest(*m_busSource, busInterest());
    }

    Result<UniqueFd> inhibit(const char *what, const std::string &why, const char *mode)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        int r = sd_bus_call_method(m_bus,
                                   kLogin1,
                                   kLogin1Path,
                                   kLogin1Manager,
                                   "Inhibit",
                                   &error,
                                   &reply,
                                   "ssss",
                                   what,
                                   "Korvane",
                                   why.c_str(),
                                   mode);
        if (r < 0) {
            std::string text = error.message ? error.message : std::strerror(-r);
            sd_bus_error_free(&error);
            return Error::posix(-r, "the login manager refused: " + text);
        }
        int fd = -1;
        r = sd_bus_message_read(reply, "h", &fd);
        // The descriptor read from the reply belongs to the message and is closed by the unref
        // below, so it is duplicated first. Close-on-exec keeps a child program from inheriting
        // the lock; the 3 keeps the copy clear of the standard streams.
        UniqueFd own(r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1);
        sd_bus_message_unref(reply);
        if (!own)
            return Error::posix(r < 0 ? -r : EBADF, "the login manager sent no lock");
        return own;
    }

    static int onPrepareForSleep(sd_bus_message *message, void *userdata, sd_bus_error *)
    {
        auto *self = static_cast<LogindPowerBackend *>(userdata);
        int starting = 0;
        if (sd_bus_message_read(message, "b", &starting) < 0 || !self->m_handler)
            return 0;
        if (starting) {
            // Replying closes the delay lock, which tells logind this program is ready; until then
            // logind waits, up to its own limit.
            self->m_handler(PowerMessage::WillSleep, [self](bool) { self->m_delay.reset(); });
        } else {
            // The lock for the next sleep is taken before the handler hears of the wake. A refusal
            // is not reported: the wake messages are still sent.
            auto delay = self->inhibit("sleep:shutdown", "Korvane prepares for sleep", "delay");
            if (delay)
                self->m_delay = std::move(*delay);
            self->m_handler(PowerMessage::WillPowerOn, [](bool) {});
            self->m_handler(PowerMessage::HasPoweredOn, [](bool) {});
        }
        return 0;
    }

    static int onPrepareForShutdown(sd_bus_message *message, void *userdata, sd_bus_error *)
    {
        auto *self = static_cast<LogindPowerBackend *>(userdata);
        int starting = 0;
        // A false argument means the shutdown is no longer coming, and sends nothing.
        if (sd_bus_message_read(message, "b", &starting) < 0 || !self->m_handler || !starting)
            return 0;
        self->m_handler(PowerMessage::WillRestart, [self](bool) { self->m_delay.reset(); });
        return 0;
    }

    void readUevents(int fd)
    {
        // Waiting events are read first and answered with one call, so a burst gives a single
        // notice.
        bool changed = false;
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
            if (n <= 0)
                break;
            // "action@devpath\0KEY=value\0..."
            std::string_view event(buf, size_t(n));
            // Fields are separated by zero bytes, so the length is given: 22 characters plus the
            // closing zero make 23. With the zero included, a longer subsystem name that starts
            // the same does not match.
            if (event.find(std::string_view("SUBSYSTEM=power_supply\0", 23))
                != std::string_view::npos)
                changed = true;
        }
        if (changed && m_sourceHandler)
            m_sourceHandler();
    }

    sd_bus *m_bus = nullptr;
    sd_bus_slot *m_sleepSlot = nullptr;
    sd_bus_slot *m_shutdownSlot = nullptr;
    RunLoop *m_loop = nullptr;
    std::optional<RunLoop::SourceId> m_busSource;
    std::optional<RunLoop::SourceId> m_ueventSource;
    // Empty from the acknowledgement of a sleep until the wake takes a new lock.
    UniqueFd m_delay;
    UniqueFd m_uevent;
    MessageHandler m_handler;
    std::function<void()> m_sourceHandler;
    std::map<uint64_t, UniqueFd> m_assertions;
    uint64_t m_nextAssertion = 1;
};

} // namespace

// Nothing is tried here, so this succeeds without logind; the failure shows in the calls that need
// the bus.
std::unique_ptr<PowerBackend> makeSystemPowerBackend()
{
    return std::make_unique<LogindPowerBackend>();
}

} // namespace kr
