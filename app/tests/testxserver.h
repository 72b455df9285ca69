#pragma once

// An X server of the test's own and the test window program on it, for the
// restart's tests: the server picks a free display number itself.

#include "platform/error.h"
#include "platform/spawn.h"

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kr::app::test {

class TestXServer
{
public:
    TestXServer()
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
                        "800x600x24",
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
    ~TestXServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            (void) waitForExit(m_pid);
        }
    }
    TestXServer(const TestXServer &) = delete;
    TestXServer &operator=(const TestXServer &) = delete;
    const std::string &display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Reads one line (without its end) from `fd`; empty at the end.
inline std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

// Starts the test window program in `mode` ("close" or "ignore") on
// `display`; returns once it says its window is shown. Its standard output
// stays open: an ignoring window says "refused" at each close request.
inline Result<SpawnedProcess> startWindow(const std::string &display, const char *mode)
{
    SpawnOptions options;
    options.argv = {KR_XWINDOW, mode};
    std::vector<std::string> environment = childEnvironment();
    environment.push_back("DISPLAY=" + display);
    environment.push_back("QT_QPA_PLATFORM=xcb");
    // The window system's libraries keep memory until the end.
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    options.environment = environment;
    options.stdinMode = ChildIo::Null;
    options.stdoutMode = ChildIo::Pipe;
    auto child = spawnProcess(options);
    if (!child)
        return child;
    if (readLine(child->stdoutFd.get()) != "shown")
        return Error::posix(EIO, "the window did not show");
    return child;
}

} // namespace kr::app::test
