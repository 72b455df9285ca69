/*
 * Runs a child to its end while feeding its input and collecting its output, and supplies the
 * default environment and program lookup used to start it. captureOutput() forces pipes, has
 * spawnProcess() start the child, moves data in a poll loop until both outputs are closed, then
 * reaps the child through waitForExit(). The pipes are closed before that wait, or a child blocked
 * on a full one might never end. Nothing is shared between calls, but a capture alters the calling
 * thread's signal mask while it lasts.
 */
#include "platform/spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kr {

namespace {

constexpr const char *RootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Asks the password database rather than $HOME, which may still name another user's folder after a
// change of user. A failed lookup or an empty entry falls back to a fixed path.
std::string effectiveHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, hence the default size. `entry` points into
    // this buffer, so it must live until pw_dir has been copied into the result.
    std::string buffer(size > 0 ? size_t(size) : 16384, '\0');
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
        && found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return ::geteuid() == 0 ? "/root" : "/";
}

// The '=' check stops PATH from matching "PATHEXT=x". The first match wins, and a missing variable
// looks the same as an empty one.
std::string lookUp(const std::vector<std::string> &environment, std::string_view name)
{
    for (const auto &entry : environment) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0
            && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return {};
}

// Folders usually carry execute permission too, so the regular-file test is what keeps them out of
// the PATH search.
bool isExecutableFile(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
           && ::access(path.c_str(), X_OK) == 0;
}

// Blocks SIGPIPE for the calling thread while a capture writes to a child
// that may have stopped reading; a SIGPIPE raised meanwhile is taken back
// before the mask is restored.
class SigpipeGuard
{
public:
    SigpipeGuard()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending beforehand belongs to someone else, so the destructor must
        // leave it pending.
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~SigpipeGuard()
    {
        if (!m_wasPending) {
            // A zero timeout makes sigtimedwait a poll: it takes a pending signal or fails at
            // once. Unblocking first would deliver the signal instead.
            timespec zero{};
            while (::sigtimedwait(&m_pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_old;
    bool m_wasPending = false;
};

} // namespace

std::vector<std::string> childEnvironment()
{
    std::vector<std::string> env;
    if (::geteuid() == 0) {
        env.push_back(std::string("PATH=") + RootPath);
        env.push_back("HOME=" + effectiveHome());
        env.push_back("LANG=C.UTF-8");
        // Unset names are left out, while one set to nothing is passed on as "TZ=".
        for (const char *name : {"KORVANE_ROOT", "TZ"}) {
            if (const char *value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        }
        return env;
    }
    for (char **entry = environ; entry && *entry; ++entry)
        env.emplace_back(*entry);
    return env;
}

Result<std::string> resolveProgram(const std::string &program,
                                   const std::vector<std::string> &environment)
{
    if (program.empty())
        return Error::posix(ENOENT, "no program given");
    // A path is returned unchecked; if it is missing or not executable, posix_spawn reports that
    // later.
    if (program.find('/') != std::string::npos)
        return program;
    std::string path = lookUp(environment, "PATH");
    if (path.empty())
        path = "/usr/bin:/bin";
    size_t start = 0;
    // For "/a::/b" this tries /a, skips the empty element and tries /b. The last element ends at
    // path.size(), which puts start one past it and stops the loop.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        // An empty element would mean the current folder: never searched.
        if (end > start) {
            std::string candidate = path.substr(start, end - start) + "/" + program;
            if (isExecutableFile(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return Error::posix(ENOENT, "program not found", program);
}

// Reaps the child, so it can succeed only once for a pid. A child that exits with 3 gives code 3;
// one killed by SIGTERM gives signaled with signal 15 and code 0.
Result<ExitStatus> waitForExit(pid_t pid)
{
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid)
            break;
        if (r < 0 && errno == EINTR)
            continue;
        return Error::fromErrno("waitpid failed", "pid " + std::to_string(pid));
    }
    ExitStatus result;
    if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
    } else {
        result.code = WEXITSTATUS(status);
    }
    return result;
}

Result<CapturedOutput> captureOutput(std::vector<std::string> argv, std::string_view input)
{
    SpawnOptions options;
    options.argv = std::move(argv);
    return captureOutput(std::move(options), input);
}

Result<CapturedOutput> captureOutput(SpawnOptions options, std::string_view input)
{
    if (options.pseudoTerminal)
        return Error::posix(EINVAL, "output capture does not use a terminal");
    // The caller's choices for input and output are overridden, and a stderrMode of Inherit or
    // Null becomes a pipe as well.
    options.stdinMode = ChildIo::Pipe;
    options.stdoutMode = ChildIo::Pipe;
    if (options.stderrMode != ChildIo::Merge)
        options.stderrMode = ChildIo::Pipe;

    // Set up before the child exists. The blocked SIGPIPE does not carry over, because
    // spawnProcess() gives the child an empty mask.
    SigpipeGuard sigpipe;
    auto started = spawnProcess(options);
    if (!started)
        return started.error();
    SpawnedProcess &child = *started;

    CapturedOutput result;
    UniqueFd *readers[2] = {&child.stdoutFd, &child.stderrFd};
    std::string *sinks[2] = {&result.out, &result.err};
    // POLLOUT promises room for some bytes, not for a whole chunk, so a blocking write could stall
    // while the child waits for its output to be read. The child's ends are separate open files
    // and stay blocking.
    for (UniqueFd *fd : {&child.stdinFd, &child.stdoutFd, &child.stderrFd}) {
        if (*fd)
            ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    size_t written = 0;
    if (input.empty())
        child.stdinFd.reset();

    Error failure;
    bool failed = false;
    char buffer[65536];
    // Ends when both outputs reach end of file, not when the child exits: a grandchild that
    // inherited a write end keeps it going. With Merge, stderrFd is empty from the start.
    while (child.stdoutFd || child.stderrFd) {
        pollfd fds[3];
        nfds_t count = 0;
        // Slots are rebuilt on each pass because closed descriptors drop out; -1 marks one that is
        // not polled.
        int stdinSlot = -1;
        int readerSlot[2] = {-1, -1};
        if (child.stdinFd) {
            stdinSlot = int(count);
            fds[count++] = {child.stdinFd.get(), POLLOUT, 0};
        }
        for (int i = 0; i < 2; ++i) {
            if (*readers[i]) {
                readerSlot[i] = int(count);
                fds[count++] = {readers[i]->get(), POLLIN, 0};
            }
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            failure = Error::fromErrno("poll failed");
            failed = true;
            break;
        }
        // Any event leads to a write, including POLLERR from a closed read end, so that the
        // write's own error decides what happens.
        if (stdinSlot >= 0 && fds[stdinSlot].revents) {
            size_t chunk = std::min(input.size() - written, size_t(65536));
            ssize_t n = ::write(child.stdinFd.get(), input.data() + written, chunk);
            if (n > 0)
                written += size_t(n);
            // A child that closed its input (EPIPE) simply gets no more.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                child.stdinFd.reset();
        }
        for (int i = 0; i < 2; ++i) {
            if (readerSlot[i] < 0 || !fds[readerSlot[i]].revents)
                continue;
            // One read per pass lets the two streams take turns. After a hang-up, reads return
            // what is left in the pipe before giving 0.
            ssize_t n = ::read(readers[i]->get(), buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                readers[i]->reset();
        }
    }
    child.stdinFd.reset();
    child.stdoutFd.reset();
    child.stderrFd.reset();

    // Also done after a failed poll, so that the child does not remain a zombie; the poll error is
    // then the one returned.
    auto status = waitForExit(child.pid);
    if (failed)
        return failure;
    if (!status)
        return status.error();
    result.status = *status;
    return result;
}

} // namespace kr
