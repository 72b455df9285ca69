#pragma once

// A stand-in for the login manager on a private message bus (point
// DBUS_SYSTEM_BUS_ADDRESS at the bus): Inhibit answers with the write end of
// a pipe and keeps the read end, so a test sees when a lock is dropped;
// Reboot is recorded with its "interactive" argument, and a hook may look
// at the world at the moment the request arrives. It serves on a thread of
// its own. Link libsystemd.

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kr::test {

class FakeLogind
{
public:
    explicit FakeLogind(const std::string &address)
    {
        sd_bus_new(&m_bus);
        sd_bus_set_address(m_bus, address.c_str());
        sd_bus_set_bus_client(m_bus, 1);
        sd_bus_negotiate_fds(m_bus, 1);
        m_ok = sd_bus_start(m_bus) >= 0
               && sd_bus_add_object_vtable(m_bus,
                                           nullptr,
                                           "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager",
                                           kVtable,
                                           this)
                      >= 0
               && sd_bus_request_name(m_bus, "org.freedesktop.login1", 0) >= 0;
        m_thread = std::thread([this] {
            while (!m_stop) {
                // The bus is not shared between threads: the test's calls
                // wait for the lock.
                std::lock_guard lock(m_mutex);
                while (sd_bus_process(m_bus, nullptr) > 0) {
                }
                sd_bus_wait(m_bus, 20 * 1000);
            }
        });
    }
    ~FakeLogind()
    {
        m_stop = true;
        m_thread.join();
        sd_bus_flush_close_unref(m_bus);
        for (auto &lock : m_locks)
            ::close(lock.readEnd);
    }
    FakeLogind(const FakeLogind &) = delete;
    FakeLogind &operator=(const FakeLogind &) = delete;
    bool ok() const { return m_ok; }

    void prepareForSleep(bool starting)
    {
        std::lock_guard lock(m_mutex);
        sd_bus_emit_signal(m_bus,
                           "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager",
                           "PrepareForSleep",
                           "b",
                           int(starting));
        sd_bus_flush(m_bus);
    }

    struct Lock
    {
        std::string what, who, why, mode;
        int readEnd;
    };
    std::vector<Lock> locks()
    {
        std::lock_guard lock(m_mutex);
        return m_locks;
    }
    // Whether the holder of lock i has closed it.
    bool released(size_t i)
    {
        std::lock_guard lock(m_mutex);
        pollfd p{m_locks.at(i).readEnd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN));
    }

    // The Reboot requests, each its "interactive" argument.
    std::vector<bool> reboots()
    {
        std::lock_guard lock(m_mutex);
        return m_reboots;
    }
    // Runs on the bus thread as each Reboot request arrives, before it is
    // answered.
    void setRebootHook(std::function<void()> hook)
    {
        std::lock_guard lock(m_mutex);
        m_rebootHook = std::move(hook);
    }

private:
    static int inhibit(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        auto *self = static_cast<FakeLogind *>(userdata);
        const char *what, *who, *why, *mode;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0)
            return -EINVAL;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0)
            return -errno;
        self->m_locks.push_back({what, who, why, mode, fds[0]});
        int r = sd_bus_reply_method_return(m, "h", fds[1]);
        ::close(fds[1]);
        return r;
    }
    static int reboot(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        auto *self = static_cast<FakeLogind *>(userdata);
        int interactive = 0;
        if (sd_bus_message_read(m, "b", &interactive) < 0)
            return -EINVAL;
        if (self->m_rebootHook)
            self->m_rebootHook();
        self->m_reboots.push_back(interactive != 0);
        return sd_bus_reply_method_return(m, "");
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Reboot", "b", "", &FakeLogind::reboot, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus *m_bus = nullptr;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::recursive_mutex m_mutex;
    std::vector<Lock> m_locks;
    std::vector<bool> m_reboots;
    std::function<void()> m_rebootHook;
    std::thread m_thread;
};

} // namespace kr::test
