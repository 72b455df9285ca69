#pragma once

// An X server of the test's own and the test window program on it, for the
// restart's tests.

#include "platform/error.h"
#include "platform/spawn.h"
#include "tests/support/xserver.h"

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kr::app::test {

// The suite's X server, 800 x 600 unless asked otherwise.
using TestXServer = kr::test::XServer;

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
