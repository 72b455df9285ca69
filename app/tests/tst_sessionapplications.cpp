// The session's applications on a test-started X server: Qt programs on
// xcb are listed by process (the test's own process left out); one that
// closes on the window manager's request ends and counts as quit, one that
// ignores it refuses within the time given; without a display nothing is
// listed.

#include "app/sessionapplications.h"
#include "platform/spawn.h"
#include "tests/support/skip.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr;
using namespace kr::app;

namespace {

// An X server for one test, on a display number it chose itself.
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
    const std::string &display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Starts the test window on `display`; waits until it says it is shown.
Result<SpawnedProcess> startWindow(const std::string &display, const char *mode)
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
    std::string line;
    char c = 0;
    while (::read(child->stdoutFd.get(), &c, 1) == 1 && c != '\n')
        line.push_back(c);
    if (line != "shown")
        return Error::posix(EIO, "the window did not show");
    return child;
}

} // namespace

TEST(SessionApplications, ObligingProgramsQuitStubbornOnesRefuse)
{
    KR_REQUIRE_PROGRAM("Xvfb");
    TestXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb gave no display";
    auto obliging = startWindow(server.display(), "close");
    ASSERT_TRUE(obliging);
    auto stubborn = startWindow(server.display(), "ignore");
    ASSERT_TRUE(stubborn);

    const char *before = std::getenv("DISPLAY");
    const std::string saved = before ? before : "";
    ::setenv("DISPLAY", server.display().c_str(), 1);
    std::vector<std::string> log;
    auto apps
        = makeSessionApplications(::getpid(), [&](const std::string &l) { log.push_back(l); });
    auto listed = apps->applications();
    ASSERT_EQ(listed.size(), 2u);
    std::map<pid_t, std::string> names;
    for (const auto &app : listed)
        names[app.pid] = app.name;
    ASSERT_TRUE(names.count(obliging->pid));
    ASSERT_TRUE(names.count(stubborn->pid));
    EXPECT_EQ(names[obliging->pid], "tst_app_xwindow");

    EXPECT_TRUE(
        apps->quitApplication({obliging->pid, names[obliging->pid]}, std::chrono::seconds(60)));
    auto status = waitForExit(obliging->pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_FALSE(apps->quitApplication({stubborn->pid, names[stubborn->pid]},
                                       std::chrono::milliseconds(300)));
    EXPECT_EQ(::kill(stubborn->pid, 0), 0) << "the stubborn program was ended";
    // Asked again: it is the one left, and still refuses.
    listed = apps->applications();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid, stubborn->pid);
    ::kill(stubborn->pid, SIGTERM);
    (void) waitForExit(stubborn->pid);
    EXPECT_TRUE(log.empty());
    apps.reset();

    // Without a display: nothing, logged.
    ::setenv("DISPLAY", ":9999", 1);
    auto none
        = makeSessionApplications(::getpid(), [&](const std::string &l) { log.push_back(l); });
    EXPECT_TRUE(none->applications().empty());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("no X display"), std::string::npos);
    if (before)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}
