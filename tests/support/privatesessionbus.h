#pragma once

// A private session bus for one test: a dbus-daemon --session of its own,
// ended with the object. Tests point their bus users at address().

#include "platform/spawn.h"

#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace kr::test {

class PrivateSessionBus
{
public:
    // `runAs` goes before the daemon's command (e.g. setpriv options), for
    // a bus of another user's session.
    explicit PrivateSessionBus(std::vector<std::string> runAs = {})
    {
        SpawnOptions options;
        options.argv = std::move(runAs);
        for (const char *arg : {"dbus-daemon", "--session", "--nofork", "--print-address=1"})
            options.argv.emplace_back(arg);
        options.stdinMode = ChildIo::Null;
        options.stdoutMode = ChildIo::Pipe;
        auto child = spawnProcess(options);
        if (!child)
            return;
        m_pid = child->pid;
        // The address is the first line the daemon writes.
        char c = 0;
        while (::read(child->stdoutFd.get(), &c, 1) == 1 && c != '\n')
            m_address.push_back(c);
    }
    ~PrivateSessionBus()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            (void) waitForExit(m_pid);
        }
    }
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;
    const std::string &address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

} // namespace kr::test
