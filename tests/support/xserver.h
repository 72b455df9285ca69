#pragma once

// An X server of the test's own (Xvfb): it picks a free display number
// itself, which display() names (empty when it could not start). Ended with
// the object.

#include "platform/spawn.h"

#include <csignal>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace kr::test {

class XServer
{
public:
    explicit XServer(const std::string &screen = "800x600x24")
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        SpawnOptions options;
        options.argv = {"Xvfb",
                        "-displayfd",
                        std::to_string(fds[1]),
                        "-screen",
                        "0",
                        screen,
                        // Without it the server resets when its last client
                        // leaves, and a client connecting meanwhile is
                        // turned away ("could not connect to display").
                        "-noreset",
                        "-nolisten",
                        "tcp"};
        options.stdinMode = ChildIo::Null;
        options.stdoutMode = ChildIo::Null;
        options.stderrMode = ChildIo::Null;
        // The write end must reach the server: no close-on-exec on it.
        auto child = spawnProcess(options);
        ::close(fds[1]);
        if (child) {
            m_pid = child->pid;
            std::string number;
            char c = 0;
            while (::read(fds[0], &c, 1) == 1 && c != '\n')
                number.push_back(c);
            if (!number.empty())
                m_display = ":" + number;
        }
        ::close(fds[0]);
    }
    ~XServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            (void) waitForExit(m_pid);
        }
    }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    const std::string &display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

} // namespace kr::test
