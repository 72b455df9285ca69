/*
 * Starts programs by spawning a child or by replacing the current process, and can gather a
 * child's output. QMSpawnProcess copies the argument vector, then either leaves through
 * execInPlace or fills SpawnOptions for spawnProcess, with terminal settings read beforehand from
 * a temporary pseudo-terminal. outputDataForTaskAtPath checks the file and hands its options to
 * captureOutput. Both run a bare name from the current folder through programPath.
 */
#include "framework/spawner.h"

#include "platform/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kr {

namespace {

// posix_spawn runs a path as given: a bare name is a file in the current
// folder, never a PATH search.
std::string programPath(const char *path)
{
    std::string program(path);
    if (program.find('/') == std::string::npos)
        program = "./" + program;
    return program;
}

// The terminal settings a new pseudo-terminal starts with, with echo off and
// canonical input only in line mode. None when they cannot be read.
std::optional<termios> childTerminalSettings(bool lineMode, int &openError)
{
    int master = -1;
    int slave = -1;
    // Tells the two failures apart: it is set when no pseudo-terminal could be opened, which ends
    // the spawn; when just the settings cannot be read it stays 0 and the spawn goes on without
    // them.
    openError = 0;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
        openError = errno;
        std::fprintf(stderr, "openpty failed: %s\n", std::strerror(openError));
        return std::nullopt;
    }
    termios settings{};
    const bool ok = ::tcgetattr(slave, &settings) == 0;
    // Saved before the close calls, which may overwrite errno.
    const int err = errno;
    ::close(master);
    ::close(slave);
    if (!ok) {
        std::fprintf(stderr, "failed to get child terminal attrs: %s\n", std::strerror(err));
        return std::nullopt;
    }
    settings.c_lflag &= ~tcflag_t(ECHO);
    if (lineMode)
        settings.c_lflag |= ICANON;
    else
        settings.c_lflag &= ~tcflag_t(ICANON);
    return settings;
}

// Replaces the current process. The new program starts with default
// dispositions and an empty mask, as a spawned child would; when the exec
// fails both are put back.
int execInPlace(const char *path, const std::vector<std::string> &arguments)
{
    // argv and envp point into the strings of arguments and environment, so both must stay alive
    // and unchanged until execve.
    std::vector<char *> argv;
    for (const auto &word : arguments)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> environment = childEnvironment();
    std::vector<char *> envp;
    for (const auto &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    sigset_t all, saved;
    sigfillset(&all);
    // With signals blocked, no handler can run while the dispositions are half changed.
    sigprocmask(SIG_SETMASK, &all, &saved);
    struct sigaction ignored[NSIG];
    bool wasIgnored[NSIG] = {};
    // Exec itself resets caught signals to default but keeps ignored ones ignored, so just the
    // ignored ones are reset here and remembered for a failed exec.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current
        {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            struct sigaction dfl
            {};
            dfl.sa_handler = SIG_DFL;
            ignored[sig] = current;
            wasIgnored[sig] = ::sigaction(sig, &dfl, nullptr) == 0;
        }
    }
    sigset_t empty;
    sigemptyset(&empty);
    // Signals pending now take their default effect once unblocked, as they
    // would in the new program.
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    const std::string program = programPath(path);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached when execve failed. Signals are blocked again before the ignored ones are restored,
    // and the saved mask comes last, so a signal arriving in between meets its old disposition.
    const int err = errno;
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (wasIgnored[sig])
            ::sigaction(sig, &ignored[sig], nullptr);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return err;
}

} // namespace

// *pid and *terminal are written on success alone; each failure returns first.
int QMSpawnProcess(const char *path, char *const argv[], unsigned flags, pid_t *pid, int *terminal)
{
    if (!path || !*path) {
        std::fprintf(stderr, "posix_spawn failed for %s (%d)\n", path ? path : "(null)", EINVAL);
        return EINVAL;
    }
    std::vector<std::string> arguments;
    if (argv) {
        for (size_t i = 0; argv[i]; ++i)
            arguments.emplace_back(argv[i]);
    } else {
        arguments.emplace_back(path);
    }

    // Takes precedence over QMSpawnWait. Coming back from execInPlace means that the exec failed.
    if (flags & QMSpawnExec) {
        // The process is replaced: there is nobody left to hold the
        // terminal's controlling side.
        if (terminal) {
            std::fprintf(stderr, "posix_spawnattr failed: %s\n", std::strerror(EINVAL));
            return EINVAL;
        }
        const int err = execInPlace(path, arguments);
        std::fprintf(stderr, "posix_spawn failed for %s (%d)\n", path, err);
        return err;
    }

    SpawnOptions options;
    options.argv = std::move(arguments);
    options.program = programPath(path);
    if (terminal) {
        int openError = 0;
        auto settings = childTerminalSettings(flags & QMSpawnLineMode, openError);
        if (openError != 0)
            return openError;
        options.pseudoTerminal = true;
        options.terminalSettings = settings;
    }
    auto started = spawnProcess(options);
    if (!started) {
        // An error without a code becomes EINVAL, since 0 would read as success.
        const int err = started.error().code != 0 ? started.error().code : EINVAL;
        std::fprintf(stderr, "posix_spawn failed for %s (%d)\n", path, err);
        return err;
    }
    pid_t childPid = started->pid;
    if (flags & QMSpawnWait) {
        (void) waitForExit(childPid);
        // Once the child has been waited for, the kernel may reuse its id, so the caller gets
        // none.
        childPid = -1;
    }
    if (pid)
        *pid = childPid;
    // release hands the descriptor to the caller, who must close it.
    if (terminal)
        *terminal = started->terminal.release();
    return 0;
}

std::optional<std::string> outputDataForTaskAtPath(const std::string &path,
                                                   const std::vector<std::string> &arguments,
                                                   const std::string &input)
{
    struct stat st
    {};
    // stat follows links, so a link to a program passes; a folder is refused even with execute
    // permission.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)
        || ::access(path.c_str(), X_OK) != 0)
        return std::nullopt;
    SpawnOptions options;
    options.argv.push_back(path);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // argv[0] keeps the path as given, while "tool" is started as "./tool".
    options.program = programPath(path.c_str());
    options.stderrMode = ChildIo::Merge;
    auto captured = captureOutput(std::move(options), input);
    if (!captured)
        return std::nullopt;
    return std::move(captured->out);
}

std::string outputStringForTaskAtPath(const std::string &path,
                                      const std::vector<std::string> &arguments)
{
    return outputDataForTaskAtPath(path, arguments).value_or(std::string());
}

} // namespace kr
