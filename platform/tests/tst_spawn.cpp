/*
 * Runs real programs such as sh, cat and stty as children and checks what they inherit, what they
 * print and how they end. Most tests fill a SpawnOptions and then either call spawnProcess and
 * reap the child with waitForExit, or call captureOutput, which returns the outputs and the exit
 * status together. Tests that use a terminal drain it before they wait. Some tests change state of
 * the whole test process, namely the SIGINT disposition, the signal mask and environment
 * variables, so the order of set-up, spawn and undo matters there.
 */
#include "platform/runloop.h"
#include "platform/spawn.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

using namespace kr;
using namespace std::chrono_literals;

namespace {

// A set ignores the order of the lines, so two environments compare equal however the variables
// are ordered.
std::set<std::string> lines(const std::string &text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    // getline strips the newline and adds no empty entry after a final one: "A=1\nB=2\n" gives the
    // two entries A=1 and B=2.
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

// Everything the child wrote on its terminal, up to its end (EIO on the
// controlling side once the child side is closed everywhere).
std::string readTerminal(int master)
{
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, size_t(n));
            continue;
        }
        // A signal that interrupts the read is not the end of the text. errno has a meaning only
        // when n is negative, hence the order of the test.
        if (n < 0 && errno == EINTR)
            continue;
        // Reached on 0 as well as on an error, because EIO is the usual way for a terminal to
        // report its end; the text read so far is the result.
        return text;
    }
}

// Takes the settings the kernel gives a fresh pseudo-terminal, from a pair opened only for this.
// Callers change single flags in the copy and so keep usable control characters and speeds, which
// a zeroed termios would lack.
termios baseTerminalSettings()
{
    termios t{};
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    // This side can be opened only after unlockpt. O_NOCTTY keeps the test process from gaining a
    // controlling terminal by opening it.
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    ::close(slave);
    ::close(master);
    return t;
}

} // namespace

// The parent's signal state in each case; the child must still die of SIGINT.
struct ParentSignalState
{
    // Also becomes the last part of the test's name, so it must be unique and hold only letters,
    // digits or underscores.
    const char *name;
    bool ignore;
    bool block;
    bool signalSource;
};

// GoogleTest finds this overload through the parameter's namespace and prints the name in failures
// instead of the raw bytes of the struct.
void PrintTo(const ParentSignalState &state, std::ostream *os)
{
    *os << state.name;
}

class SpawnSignals : public ::testing::TestWithParam<ParentSignalState>
{};

TEST_P(SpawnSignals, SigintReachesTheChild)
{
    const auto state = GetParam();
    struct sigaction oldAction
    {};
    sigset_t intSet, oldMask;
    sigemptyset(&intSet);
    sigaddset(&intSet, SIGINT);
    // With a null set this changes nothing and only stores the current mask, which must be saved
    // before SIGINT is blocked below.
    pthread_sigmask(SIG_SETMASK, nullptr, &oldMask);
    if (state.ignore) {
        struct sigaction ign
        {};
        ign.sa_handler = SIG_IGN;
        // An ignored signal stays ignored across exec, unlike one with a handler, so the child
        // would inherit this unless the spawn resets it.
        sigaction(SIGINT, &ign, &oldAction);
    }
    // The signal mask survives exec too; a child started with SIGINT blocked would leave the
    // signal pending and sleep on.
    if (state.block)
        pthread_sigmask(SIG_BLOCK, &intSet, nullptr);
    RunLoop loop;
    RunLoop::SourceId source = 0;
    // The callback is empty because only the registration matters: it is the parent state under
    // test. An id of 0 stands for no source in the clean-up below.
    if (state.signalSource)
        source = *loop.addSignals({SIGINT}, [](int) {});

    SpawnOptions options;
    // Long enough to be still running when the signal arrives. If SIGINT did not get through,
    // sleep would end normally and signaled would be false.
    options.argv = {"sleep", "30"};
    auto child = spawnProcess(options);
    ASSERT_TRUE(child.ok()) << child.error().describe();
    ASSERT_EQ(::kill(child->pid, SIGINT), 0);
    auto status = waitForExit(child->pid);

    // Undone in reverse order of the set-up and before the status is checked, since a failing
    // ASSERT returns at once and would leave the changed state to later tests.
    if (source)
        loop.remove(source);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    if (state.ignore)
        sigaction(SIGINT, &oldAction, nullptr);

    ASSERT_TRUE(status.ok()) << status.error().describe();
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(status->signal, SIGINT);
}

INSTANTIATE_TEST_SUITE_P(ParentStates,
                         SpawnSignals,
                         ::testing::Values(ParentSignalState{"Default", false, false, false},
                                           ParentSignalState{"Ignored", true, false, false},
                                           ParentSignalState{"Blocked", false, true, false},
                                           ParentSignalState{
                                               "IgnoredAndBlocked", true, true, false},
                                           ParentSignalState{"ObservedOnALoop", false, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Spawn, PseudoTerminalChildHasAControllingTerminal)
{
    SpawnOptions options;
    // The && chain prints the last word only if each step worked: three standard descriptors on a
    // terminal, a name from tty, and an open of /dev/tty, which fails without a controlling
    // terminal.
    options.argv
        = {"sh",
           "-c",
           "test -t 0 && test -t 1 && test -t 2 && tty && : </dev/tty && echo controlling"};
    options.pseudoTerminal = true;
    auto child = spawnProcess(options);
    ASSERT_TRUE(child.ok()) << child.error().describe();
    ASSERT_TRUE(child->terminal.valid());
    EXPECT_FALSE(child->stdoutFd.valid());
    EXPECT_TRUE(::fcntl(child->terminal.get(), F_GETFD) & FD_CLOEXEC);
    // Read to the end before waiting; a child blocked on a full terminal buffer would never exit.
    std::string text = readTerminal(child->terminal.get());
    auto status = waitForExit(child->pid);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success()) << text;
    // Searched rather than compared, because the pts number varies and a terminal normally turns
    // each newline into a carriage return and newline.
    EXPECT_NE(text.find("/dev/pts/"), std::string::npos) << text;
    EXPECT_NE(text.find("controlling"), std::string::npos) << text;
}

TEST(Spawn, TerminalSettingsReachTheChild)
{
    struct Case
    {
        bool canonical;
        // The leading space matters: " icanon" does not match inside "-icanon", so the two cases
        // cannot pass for each other.
        const char *icanon;
    };
    for (Case c : {Case{true, " icanon"}, Case{false, " -icanon"}}) {
        termios settings = baseTerminalSettings();
        // A new terminal has echo on, so finding it off in the child shows that these settings
        // were applied and not the defaults.
        settings.c_lflag &= ~tcflag_t(ECHO);
        if (c.canonical)
            settings.c_lflag |= ICANON;
        else
            settings.c_lflag &= ~tcflag_t(ICANON);
        SpawnOptions options;
        // stty reports on its standard input, which here is the child's new terminal.
        options.argv = {"stty", "-a"};
        options.pseudoTerminal = true;
        options.terminalSettings = settings;
        auto child = spawnProcess(options);
        ASSERT_TRUE(child.ok()) << child.error().describe();
        std::string text = readTerminal(child->terminal.get());
        ASSERT_TRUE(waitForExit(child->pid).ok());
        // The space on each side keeps "-echonl" and "-echoprt" from matching.
        EXPECT_NE(text.find(" -echo "), std::string::npos) << text;
        EXPECT_NE(text.find(c.icanon), std::string::npos) << text;
    }
}

TEST(Spawn, RootChildrenGetACleanEnvironment)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the clean environment is for children of root; not running as root";
    ::setenv("KR_TEST_LEAK", "should-not-pass", 1);
    ::setenv("KORVANE_ROOT", "/tmp/kr-spawn-root", 1);
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::setenv("PATH", "/tmp/evil:/usr/bin:/bin", 1);
    // env prints the environment it was given. KR_TEST_LEAK and the changed PATH must not show up
    // in it, while KORVANE_ROOT and TZ must pass through.
    auto captured = captureOutput({"env"});
    ::unsetenv("KR_TEST_LEAK");
    ::unsetenv("KORVANE_ROOT");
    ::unsetenv("TZ");
    ASSERT_TRUE(captured.ok()) << captured.error().describe();
    passwd *pw = ::getpwuid(0);
    std::set<std::string> expected = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        std::string("HOME=") + (pw ? pw->pw_dir : "/root"),
        "LANG=C.UTF-8",
        "KORVANE_ROOT=/tmp/kr-spawn-root",
        "TZ=Asia/Kolkata",
    };
    // Comparing whole sets makes an extra variable fail the test just as a missing one does.
    EXPECT_EQ(lines(captured->out), expected);
}

TEST(Spawn, GivenEnvironmentAndWorkingFolderAreUsed)
{
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "echo \"$ONLY\"; pwd; env"};
    options.environment = std::vector<std::string>{"ONLY=this"};
    options.workingDirectory = "/proc";
    auto captured = captureOutput(options);
    ASSERT_TRUE(captured.ok()) << captured.error().describe();
    // "this\n" is 5 characters and "/proc\n" is 6, so the first 11 cover the variable and the
    // folder.
    EXPECT_EQ(captured->out.substr(0, 11), "this\n/proc\n");
    // sh adds PWD (and may add SHLVL and _) of its own, but nothing of ours.
    EXPECT_EQ(captured->out.find("HOME="), std::string::npos) << captured->out;
}

TEST(Capture, ChildWritingBeforeReadingItsInputNeverDeadlocks)
{
    // 1 MiB on each output before reading 2 MiB of input: far beyond any
    // pipe's buffer in both directions.
    std::string input(2 << 20, 'i');
    auto captured = captureOutput(
        {"sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; wc -c"}, input);
    ASSERT_TRUE(captured.ok()) << captured.error().describe();
    EXPECT_TRUE(captured->status.success());
    EXPECT_EQ(captured->err.size(), 1048576u);
    // The mebibyte of zero bytes is followed by the count from wc, seven digits and a newline.
    // ASSERT stops here on a short output, where substr below would throw.
    ASSERT_EQ(captured->out.size(), 1048576u + 8);
    EXPECT_EQ(captured->out.substr(1048576), "2097152\n");
}

TEST(Capture, CatRoundTripsAMebibyte)
{
    std::string input;
    // Counting lines differ from one another, so a lost, repeated or swapped block changes the
    // text, which a run of one letter would hide.
    for (int i = 0; input.size() < (1u << 20); ++i)
        input += std::to_string(i) + "\n";
    auto captured = captureOutput({"cat"}, input);
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->out, input);
    EXPECT_TRUE(captured->err.empty());
}

TEST(Capture, ChildThatStopsReadingEarlyCostsTheParentNothing)
{
    std::string input(4 << 20, 'x');
    auto captured = captureOutput({"head", "-c", "10"}, input);
    ASSERT_TRUE(captured.ok()) << captured.error().describe();
    EXPECT_EQ(captured->out, std::string(10, 'x'));
    EXPECT_TRUE(captured->status.success());
    sigset_t pending;
    // Writing to a pipe whose reader has gone raises SIGPIPE. Had it been blocked during the write
    // and not consumed, it would still be pending here.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Capture, MergedStandardErrorAndExitCode)
{
    SpawnOptions options;
    options.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
    options.stderrMode = ChildIo::Merge;
    auto captured = captureOutput(options);
    ASSERT_TRUE(captured.ok());
    // The order is certain because one shell writes the two lines in turn to the same pipe.
    EXPECT_EQ(captured->out, "out\nerr\n");
    EXPECT_TRUE(captured->err.empty());
    EXPECT_FALSE(captured->status.signaled);
    EXPECT_EQ(captured->status.code, 3);
}

TEST(Capture, SilentProgramGivesEmptyOutput)
{
    auto captured = captureOutput({"true"});
    ASSERT_TRUE(captured.ok());
    EXPECT_TRUE(captured->out.empty());
    EXPECT_TRUE(captured->status.success());
}

TEST(Spawn, MissingProgramGivesEnoent)
{
    // One name is a path and the other needs a PATH search. Each must fail in the spawn call
    // itself, not as a child that starts and exits with an error code.
    for (const char *program : {"/nonexistent/kr-program", "kr-no-such-program"}) {
        SpawnOptions options;
        options.argv = {program};
        auto child = spawnProcess(options);
        ASSERT_FALSE(child.ok()) << program;
        EXPECT_TRUE(child.error().isPosix(ENOENT)) << child.error().describe();
        auto captured = captureOutput({program});
        ASSERT_FALSE(captured.ok());
        EXPECT_TRUE(captured.error().isPosix(ENOENT));
    }
}

TEST(Spawn, NullInputAndOwnProcessGroup)
{
    SpawnOptions options;
    // The sleep keeps the shell alive for the group checks and the signal below.
    options.argv = {"sh", "-c", "cat; sleep 5"};
    options.stdinMode = ChildIo::Null;
    options.stdoutMode = ChildIo::Pipe;
    options.newProcessGroup = true;
    auto child = spawnProcess(options);
    ASSERT_TRUE(child.ok()) << child.error().describe();
    // A child that leads its own group has a group id equal to its pid, so kill with the negated
    // pid reaches the shell and its children but not the test runner.
    EXPECT_EQ(::getpgid(child->pid), child->pid);
    EXPECT_NE(::getpgid(child->pid), ::getpgrp());
    ::kill(-child->pid, SIGTERM);
    auto status = waitForExit(child->pid);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->signaled);
}

TEST(Spawn, ProgramLookupSkipsTheCurrentFolder)
{
    // An empty PATH entry traditionally means the current folder. It is passed over, /nonexistent
    // has no sh, and /bin supplies the match.
    auto found = resolveProgram("sh", {"PATH=:/nonexistent:/bin"});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, "/bin/sh");
    EXPECT_FALSE(resolveProgram("sh", {"PATH=:."}).ok());
}

TEST(ProcessHandle, ReportsTheEndAndSignalsOnlyTheLivingProcess)
{
    SpawnOptions options;
    options.argv = {"cat"};
    options.stdinMode = ChildIo::Pipe;
    options.stdoutMode = ChildIo::Null;
    auto child = spawnProcess(options);
    ASSERT_TRUE(child.ok()) << child.error().describe();
    // Opened before the child is reaped, while its pid cannot yet have been given to another
    // process.
    auto handle = openProcessHandle(child->pid);
    ASSERT_TRUE(handle.ok()) << handle.error().describe();
    EXPECT_TRUE(::fcntl(handle->get(), F_GETFD) & FD_CLOEXEC);

    // `cat` waits on its open input: the handle is not readable yet.
    pollfd running{handle->get(), POLLIN, 0};
    EXPECT_EQ(::poll(&running, 1, 0), 0);

    ASSERT_TRUE(signalProcessHandle(handle->get(), SIGINT).ok());
    pollfd ended{handle->get(), POLLIN, 0};
    // A timeout of -1 waits without limit, so only an interrupting signal leads to another round.
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(ended.revents & POLLIN);

    // The handle becomes readable when the process ends, not when it is reaped, so the exit status
    // is still there to collect.
    auto status = waitForExit(child->pid);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(status->signal, SIGINT);

    // Reaped: the id may belong to another process now, the handle still
    // names the old one and the signal goes nowhere.
    Status again = signalProcessHandle(handle->get(), SIGINT);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().isPosix(ESRCH)) << again.error().describe();
}

TEST(ProcessHandle, BadArgumentsGiveTheirErrors)
{
    auto none = openProcessHandle(-1);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().isPosix(EINVAL)) << none.error().describe();
    Status closed = signalProcessHandle(-1, SIGINT);
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(closed.error().isPosix(EBADF)) << closed.error().describe();
}

// A folder and a file handed over as open descriptors: the child works in
// the folder (whatever its path has become) and writes to the file by its
// number, even though both are close-on-exec in the parent.
TEST(Spawn, FolderAndFileGoToTheChildAsDescriptors)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folderTemplate[] = "/tmp/kr-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const std::string moved = folder + "-moved";
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    // Renamed after the open, so the old path no longer exists and only the descriptor can lead
    // the child to the folder.
    ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
    const std::string target = moved + "/out";
    UniqueFd file(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);

    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "pwd; echo written >/dev/fd/7"};
    options.workingDirectoryFd = dir.get();
    // Each pair is the parent's descriptor followed by the number it gets in the child.
    options.descriptors = {{file.get(), 7}};
    auto run = captureOutput(options);
    ASSERT_TRUE(run.ok()) << run.error().describe();
    EXPECT_TRUE(run->status.success()) << run->err;
    EXPECT_EQ(run->out, moved + "\n");
    char buf[32] = {};
    // pread takes its own offset, so the position left by the child's write does not matter.
    // Reading at most 31 bytes keeps the final zero that the string comparison needs.
    EXPECT_EQ(::pread(file.get(), buf, sizeof buf - 1, 0), 8);
    EXPECT_STREQ(buf, "written\n");

    // A standard descriptor cannot be replaced this way.
    options.descriptors = {{file.get(), 1}};
    EXPECT_FALSE(spawnProcess(options).ok());
    ::unlink(target.c_str());
    ::rmdir(moved.c_str());
}
