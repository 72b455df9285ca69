/*
 * Starts a bundle's program once a given process has ended. startRelaunchWatcher checks the
 * program and opens the process handle, then forks twice: the middle child makes a new session and
 * exits at once, while the grandchild waits in watchAndExec and then becomes the new program. The
 * caller reaps the middle child, whose exit status tells whether the second fork worked.
 */
#include "app/update/relaunch.h"

#include "framework/bundleinfo.h"
#include "platform/paths.h"
#include "platform/spawn.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

extern char **environ;

namespace kr::app::update {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
// Marks descriptors close-on-exec instead of closing them, so the handle stays usable for poll
// until execve.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Runs in the watcher, a fork of a possibly threaded program: only calls
// that are safe after fork.
[[noreturn]] void watchAndExec(int handle, pid_t watched, const char *exe, char *const argv[])
{
    // The signal mask and ignored signals survive execve, so both are reset for the program
    // started.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            sigaction(s, &dfl, nullptr);
            // The caller's descriptors stay out of the application started.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != handle)
                fcntl(fd, F_SETFD, FD_CLOEXEC);
    for (;;) {
        if (handle >= 0) {
            pollfd p = {handle, POLLIN, 0};
            const int r = poll(&p, 1, 200);
            // Above 0 means the handle reports the end; a timeout (0) or EINTR goes round again.
            if (r > 0 || (r < 0 && errno != EINTR))
                break;
        } else {
            // Signal 0 only tests for existence. EPERM would mean the process is still there, so
            // ESRCH alone ends the wait.
            if (kill(watched, 0) != 0 && errno == ESRCH)
                break;
            timespec t = {0, 200 * 1000 * 1000};
            nanosleep(&t, nullptr);
        }
    }
    execve(exe, argv, environ);
    _exit(127);
}

} // namespace

Result<std::string> relaunchExecutable(const std::string &bundlePath)
{
    auto bundle = QMBundleInfo::read(bundlePath);
    const std::string name = bundle ? bundle->executablePath() : std::string();
    // The name must be a single path component, so the joined path stays directly inside
    // Contents/MacOS; "../../x" is refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return Error::posix(ENOENT, "The application names no program to start", bundlePath);
    return paths::join(paths::join(bundlePath, "Contents/MacOS"), name);
}

Status startRelaunchWatcher(const std::string &bundlePath, pid_t watched)
{
    auto exe = relaunchExecutable(bundlePath);
    if (!exe)
        return exe.error();
    if (::access(exe->c_str(), X_OK) != 0)
        return Error::fromErrno("The application's program cannot be started", *exe);
    auto handle = openProcessHandle(watched);
    // With -1 watchAndExec probes the process id instead of polling.
    const int fd = handle ? handle->get() : -1;
    // Everything the watcher needs is made before the fork.
    std::string program = *exe;
    std::vector<char *> argv{program.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0)
        return Error::fromErrno("The relaunch watcher could not be started");
    if (child == 0) {
        ::setsid();
        const pid_t watcher = ::fork();
        // _exit skips the exit handlers and stream buffers copied from the caller.
        if (watcher != 0)
            _exit(watcher < 0 ? 1 : 0);
        watchAndExec(fd, watched, program.c_str(), argv.data());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return Error::posix(EAGAIN, "The relaunch watcher could not be started");
    return {};
}

} // namespace kr::app::update
