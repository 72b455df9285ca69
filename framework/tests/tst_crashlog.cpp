// Crash logs: a program that reads through a null pointer and one that
// calls abort() die by their signal and leave one ".crash" file in the
// user's "DiagnosticReports", naming the program, the signal and frames; a
// root service's log lands in the daemon log folder.

#include "framework/crashlog.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct CrashRun
{
    int signal = 0; // 0: did not die of a signal
    int exitCode = -1;
};

// Runs the crash program as `argv0` with `what`, in an environment of its
// own: the state folder and system root below `dir`, the sanitizers
// leaving the fatal signals to the program.
CrashRun runCrash(const std::string &argv0, const std::string &what, const std::string &dir)
{
    std::vector<std::string> env = {
        "XDG_STATE_HOME=" + dir + "/state",
        "KORVANE_ROOT=" + dir + "/root",
        "HOME=" + dir,
        "PATH=/usr/bin:/bin",
        "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:detect_leaks=0",
        "UBSAN_OPTIONS=handle_segv=0:handle_abort=0",
    };
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg1 = what;
    std::string arg0 = argv0;
    char *argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, KR_FRAMEWORK_CRASH, nullptr, nullptr, argv, envp.data()) != 0)
        return {};
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return {};
    CrashRun run;
    if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

std::vector<std::string> filesIn(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(folder.c_str())) {
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool hasFrameLine(const std::string &log)
{
    // "<n>   0x<address>  <object>(<symbol>+0x..) [0x...]"
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("0   0x", 0) == 0 && line.find("[0x") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

TEST(CrashLog, FatalSignalsLeaveOneLogInTheUsersFolder)
{
    struct Case
    {
        const char *what;
        int signal;
        const char *name;
    } cases[] = {{"segv", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"}};
    for (const Case &c : cases) {
        kr::test::TempDir dir;
        const CrashRun run = runCrash("crashy", c.what, dir.path());
        EXPECT_EQ(run.signal, c.signal) << c.what << " exit " << run.exitCode;
        const std::string folder = dir.path() + "/state/korvane/DiagnosticReports";
        const auto names = filesIn(folder);
        ASSERT_EQ(names.size(), 1u) << c.what;
        const std::string &name = names[0];
        EXPECT_EQ(name.rfind("crashy_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 6), ".crash") << name;
        struct stat st
        {};
        ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        const std::string log = readAll(folder + "/" + name);
        EXPECT_NE(log.find("Process:         crashy ["), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("Exception Type:  ") + c.name), std::string::npos) << log;
        EXPECT_NE(log.find("Path:            " KR_FRAMEWORK_CRASH), std::string::npos) << log;
        EXPECT_TRUE(hasFrameLine(log)) << log;
        if (c.signal == SIGSEGV) {
            EXPECT_NE(log.find(" at 0x0\n"), std::string::npos) << log;
        }
    }
}

TEST(CrashLog, ARootServiceWritesIntoTheDaemonLogFolder)
{
    KR_REQUIRE_ROOT();
    kr::test::TempDir dir;
    // The program runs under the service's name.
    const std::string link = dir.path() + "/korvaned";
    ASSERT_EQ(::symlink(KR_FRAMEWORK_CRASH, link.c_str()), 0);
    const CrashRun run = runCrash(link, "segv", dir.path());
    EXPECT_EQ(run.signal, SIGSEGV);
    const std::string folder = dir.path() + "/root/var/log/korvane/DiagnosticReports";
    const auto names = filesIn(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("korvaned_", 0), 0u) << names[0];
    struct stat st
    {};
    ASSERT_EQ(::stat((folder + "/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(filesIn(dir.path() + "/state/korvane/DiagnosticReports").empty());
}

TEST(CrashLog, AProgramThatEndsNormallyLeavesNothing)
{
    kr::test::TempDir dir;
    const CrashRun run = runCrash("calm", "none", dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(filesIn(dir.path() + "/state/korvane/DiagnosticReports").empty());
}
