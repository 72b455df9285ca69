// The agent's form of the daemon launcher as a user who may not start the
// daemon: it waits for the init system to bring the socket up and answers
// -57 when it never comes.

#include "media/daemonclient/helperlaunch.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr {
namespace {

// Runs the launcher as "nobody" in a child process; its result.
int launchAsNobody(const std::string &socketPath, int polls)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = {65534};
        if (::setgroups(1, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(200);
        HelperLaunchConfig config;
        config.socketPath = socketPath;
        config.polls = polls;
        config.waitForSocketWhenNotRoot = true;
        config.callTimeout = std::chrono::milliseconds(500);
        const int result = launchHelperWithArgs("/nonexistent/korvaned", {}, nullptr, true, config);
        ::_exit(result == -57 ? 57 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AgentLauncher, WaitsForTheSocketAsAUserAndGivesUpWithMinus57)
{
    KR_REQUIRE_ROOT();
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string socketPath = dir.file("korvaned.socket");
    // No socket: -57 after the polls.
    EXPECT_EQ(launchAsNobody(socketPath, 3), 57);

    // A socket that is there while the polls run is connected to (the
    // introduction then fails: nobody answers on it).
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    ::chmod(socketPath.c_str(), 0777);
    EXPECT_EQ(launchAsNobody(socketPath, 30), 0);
    ::close(fd);
}

} // namespace
} // namespace kr
