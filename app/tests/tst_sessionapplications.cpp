// The session's applications on a test-started X server: Qt programs on
// xcb are listed by process (the asking process and desktop parts such as
// docks left out); one that
// closes on the window manager's request ends and counts as quit, one that
// ignores it refuses within the time given, or until the restart is
// cancelled; without a display nothing is listed.

#include "app/sessionapplications.h"
#include "app/tests/testxserver.h"
#include "platform/spawn.h"
#include "tests/support/skip.h"

#include <QPushButton>
#include <QTest>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr;
using namespace kr::app;

using namespace kr::app::test;

TEST(SessionApplications, ObligingProgramsQuitStubbornOnesRefuse)
{
    KR_REQUIRE_PROGRAM("Xvfb");
    TestXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb gave no display";
    auto obliging = startWindow(server.display(), "close");
    ASSERT_TRUE(obliging);
    auto stubborn = startWindow(server.display(), "ignore");
    ASSERT_TRUE(stubborn);
    // A desktop part is never listed.
    auto dock = startWindow(server.display(), "dock");
    ASSERT_TRUE(dock);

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
    // Nor is the process asking (here: as if the stubborn one asked).
    {
        auto fromStubborn = makeSessionApplications(stubborn->pid, nullptr);
        const auto others = fromStubborn->applications();
        ASSERT_EQ(others.size(), 1u);
        EXPECT_EQ(others[0].pid, obliging->pid);
    }

    EXPECT_TRUE(
        apps->quitApplication({obliging->pid, names[obliging->pid]}, std::chrono::seconds(60), -1));
    auto status = waitForExit(obliging->pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_FALSE(apps->quitApplication(
        {stubborn->pid, names[stubborn->pid]}, std::chrono::milliseconds(300), -1));
    EXPECT_EQ(::kill(stubborn->pid, 0), 0) << "the stubborn program was ended";
    // Asked again: it is the one left, and still refuses.
    listed = apps->applications();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid, stubborn->pid);
    ::kill(stubborn->pid, SIGTERM);
    (void) waitForExit(stubborn->pid);
    ::kill(dock->pid, SIGTERM);
    (void) waitForExit(dock->pid);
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

namespace {

// The environment's side, set up at once and recorded.
struct RecordingBackend : MinimalSystemBackend
{
    bool setMinimalSystemFiles(const Value::Dictionary &, const Value::Dictionary &) override
    {
        return record("files");
    }
    bool setupMinimalSystemEnvironment() override { return record("setup"); }
    void teardownMinimalSystemEnvironment() override { record("teardown"); }
    void restartSystem() override { record("restart"); }
    bool record(const std::string &call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        return true;
    }
    std::vector<std::string> recorded()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

} // namespace

// A cancel while the restart waits for a refusing program ends the wait at
// once: the restart's worker is free long before the program's time is up,
// and the program is left running.
TEST(SessionApplications, ACancelEndsTheWaitForARefusingProgramAtOnce)
{
    KR_REQUIRE_PROGRAM("Xvfb");
    TestXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb gave no display";
    auto stubborn = startWindow(server.display(), "ignore");
    ASSERT_TRUE(stubborn);
    const char *before = std::getenv("DISPLAY");
    const std::string saved = before ? before : "";
    ::setenv("DISPLAY", server.display().c_str(), 1);

    auto apps = makeSessionApplications(::getpid(), nullptr);
    RecordingBackend backend;
    MinimalRestart::Hooks hooks;
    hooks.alert = [](const std::string &, const std::vector<std::string> &, const std::string &) {
        return 0; // "Restart"
    };
    auto restart = std::make_unique<MinimalRestart>(backend, *apps, hooks);
    restart->quitTimeout = std::chrono::minutes(2);
    restart->setupDelay = std::chrono::milliseconds(10);
    ASSERT_TRUE(restart->promptUserAndRebootToMinimalSystem(
        *actionPlaylistForTool("E1DF596A-21AC-4692-B800-E3CDC9BDE195"), {}));
    // The window was asked to close and refused: the worker waits for its
    // program to end.
    ASSERT_EQ(readLine(stubborn->stdoutFd.get()), "refused");

    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(restart->sheet());
    auto *cancel = restart->sheet()->findChild<QPushButton *>("cancelRestart");
    ASSERT_TRUE(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_FALSE(restart->restartInProgress());
    restart.reset(); // waits for the worker
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::minutes(1))
        << "the worker kept waiting for the refusing program";
    EXPECT_EQ(backend.recorded(), (std::vector<std::string>{"files", "setup", "teardown"}));
    EXPECT_EQ(::kill(stubborn->pid, 0), 0) << "the refusing program was ended";
    ::kill(stubborn->pid, SIGTERM);
    (void) waitForExit(stubborn->pid);
    apps.reset();
    if (before)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}
