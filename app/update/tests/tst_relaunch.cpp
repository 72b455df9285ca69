/*
 * Tests the relaunch watcher with real processes and a shell script as the bundle's program. The
 * first test forks a caller that starts the watcher and then blocks on a pipe, so the test decides
 * when the watched process ends. The second hands over bundles that must be refused.
 */
#include "app/update/relaunch.h"
#include "app/update/tests/updatetestkit.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr::app::update {
namespace {

namespace fs = std::filesystem;
using namespace kr::app::update::test;

TEST(RelaunchWatcher, StartsTheBundleOnlyAfterTheCallerEnded)
{
    kr::test::TempDir dir;
    // A shell reading this path would split it at the space and run the command after the
    // semicolon; the last two checks look for the file that would leave.
    const std::string folder = dir.file("My Apps; touch pwned");
    const std::string bundle = folder + "/Korvane \"3\".app";
    const std::string fifo = dir.file("started");
    const std::string log = dir.file("log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The script writes the log before the fifo, so the log is complete once the fifo is readable.
    makeBundle(bundle,
               {.executableText = "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" + log
                                  + "'\nprintf x > '" + fifo + "'\n"});
    const std::string exe = bundle + "/Contents/MacOS/Korvane";

    int report[2], hold[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    // The child closes its own copy of hold[1]; otherwise its read would not see the end of the
    // pipe when the test closes the other copy.
    if (caller == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        const char ok = startRelaunchWatcher(bundle) ? 'y' : 'n';
        (void) !::write(report[1], &ok, 1);
        char c;
        (void) !::read(hold[0], &c, 1); // until the test lets it end
        _exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    char ok = 0;
    ASSERT_EQ(::read(report[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    EXPECT_FALSE(fs::exists(log)) << "started while the caller still ran";
    ::close(hold[1]);
    int status = 0;
    // A zombie still answers kill with signal 0, so the caller is reaped here for the watcher's
    // fallback to see its end too.
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);

    // A blocking open would wait for a writer and hang if the program did not start; poll sets a
    // limit instead.
    const int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0);
    pollfd p = {in, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 120000), 1) << "the application was never started";
    ::close(in);
    EXPECT_EQ(readAll(log), exe + "|0");
    EXPECT_FALSE(fs::exists(dir.file("pwned")));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(RelaunchWatcher, ABundleWithoutProgramIsRefused)
{
    kr::test::TempDir dir;
    makeBundle(dir.file("A.app"), {.executable = ""});
    EXPECT_FALSE(startRelaunchWatcher(dir.file("A.app")));
    makeBundle(dir.file("B.app"), {.executable = "../../x"});
    EXPECT_FALSE(relaunchExecutable(dir.file("B.app")));
    EXPECT_FALSE(startRelaunchWatcher(dir.file("missing.app")));
}

} // namespace
} // namespace kr::app::update
