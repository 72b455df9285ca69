// posix_spawn with the descriptor plan and signal reset children need; the
// pseudo-terminal comes from posix_openpt and becomes the controlling
// terminal by being opened first in the child's new session.

#include "platform/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kr {

namespace {

// Owns a posix_spawn action list. Use get() only when initError() is 0; the destructor likewise
// skips a list that was never set up. Copying is off because two owners would destroy the same
// list.
class FileActions
{
public:
    FileActions() { m_error = posix_spawn_file_actions_init(&m_actions); }
    ~FileActions()
    {
        if (m_error == 0)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
    int initError() const { return m_error; }
    posix_spawn_file_actions_t *get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    int m_error;
};

// The same ownership scheme for the spawn attributes: check initError() before get().
class Attributes
{
public:
    Attributes() { m_error = posix_spawnattr_init(&m_attr); }
    ~Attributes()
    {
        if (m_error == 0)
            posix_spawnattr_destroy(&m_attr);
    }
    Attributes(const Attributes &) = delete;
    Attributes &operator=(const Attributes &) = delete;
    int initError() const { return m_error; }
    posix_spawnattr_t *get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
    int m_error;
};

// A descriptor numbered 3 or above, so that placing the child's ends on 0,
// 1 and 2 in turn never overwrites one that is still to be placed.
Result<UniqueFd> aboveStdio(int fd)
{
    // Takes over fd: when a duplicate is returned, or duplicating fails, the original is closed on
    // the way out.
    UniqueFd owned(fd);
    if (fd > 2)
        return owned;
    // Picks the lowest free number from 3 up. Close-on-exec has to be asked for again, since a
    // duplicate does not inherit it.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return Error::fromErrno("cannot move descriptor");
    return UniqueFd(moved);
}

// One pipe seen by role instead of direction, so the caller need not know which end reads.
struct PipeEnds
{
    UniqueFd parent;
    UniqueFd child;
};

// `childReads`: the child's end is the read end (its standard input).
Result<PipeEnds> makePipe(bool childReads)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return Error::fromErrno("cannot create pipe");
    // Both ends are wrapped before either result is checked; returning after the first failure
    // would leak the other descriptor.
    auto readEnd = aboveStdio(fds[0]);
    auto writeEnd = aboveStdio(fds[1]);
    if (!readEnd)
        return readEnd.error();
    if (!writeEnd)
        return writeEnd.error();
    if (childReads)
        return PipeEnds{std::move(*writeEnd), std::move(*readEnd)};
    return PipeEnds{std::move(*readEnd), std::move(*writeEnd)};
}

Error spawnError(int err, const std::string &what, const std::string &where)
{
    return Error::posix(err, what, where);
}

} // namespace

// Records what the child has to do in `actions` and `attr`, then starts it with one posix_spawn
// call. The actions run in the child in the order they were added, so the order of the steps below
// matters. An early return closes whatever descriptors were opened so far.
Result<SpawnedProcess> spawnProcess(const SpawnOptions &options)
{
    if (options.argv.empty())
        return Error::posix(EINVAL, "no argument vector");
    if (options.stdinMode == ChildIo::Merge || options.stdoutMode == ChildIo::Merge)
        return Error::posix(EINVAL, "only standard error can be merged");

    // Kept as a local copy because envp below points into its strings until the child has started.
    const std::vector<std::string> env
        = options.environment ? *options.environment : childEnvironment();
    // The child still sees argv[0] as its name when `program` selects a different executable.
    const std::string &program = options.program.empty() ? options.argv[0] : options.program;
    auto path = resolveProgram(program, env);
    if (!path)
        return path.error();

    FileActions actions;
    Attributes attr;
    if (actions.initError())
        return spawnError(actions.initError(), "posix_spawn_file_actions failed", *path);
    if (attr.initError())
        return spawnError(attr.initError(), "posix_spawnattr failed", *path);

    SpawnedProcess process;
    std::vector<UniqueFd> childEnds; // closed in the parent once the child runs
    UniqueFd terminalChild;
    int rc = 0;

    // The signal sets filled in further down take effect only with these two flags.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.pseudoTerminal) {
        // O_NOCTTY keeps the parent from acquiring the new terminal as its own controlling
        // terminal.
        UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master)
            return Error::fromErrno("openpty failed");
        char name[128];
        if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0
            || ::ptsname_r(master.get(), name, sizeof name) != 0)
            return Error::fromErrno("openpty failed");
        // The parent opens the child's side so that settings can be applied before the start; this
        // copy closes when the function returns.
        terminalChild.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!terminalChild)
            return Error::fromErrno("openpty failed", name);
        if (options.terminalSettings
            && ::tcsetattr(terminalChild.get(), TCSAFLUSH, &*options.terminalSettings) < 0)
            return Error::fromErrno("cannot set terminal attributes", name);
        // Opened after setsid() in the child and without O_NOCTTY, the
        // terminal becomes the new session's controlling terminal.
        flags |= POSIX_SPAWN_SETSID;
        // Each step runs only if the one before succeeded, so rc keeps the first error.
        // Descriptors 1 and 2 become copies of the terminal opened on 0.
        if ((rc = posix_spawn_file_actions_addopen(actions.get(), 0, name, O_RDWR, 0))
            || (rc = posix_spawn_file_actions_adddup2(actions.get(), 0, 1))
            || (rc = posix_spawn_file_actions_adddup2(actions.get(), 0, 2)))
            return spawnError(rc, "posix_spawn_file_actions failed", *path);
        process.terminal = std::move(master);
    } else {
        const ChildIo modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
        UniqueFd *parentEnds[3] = {&process.stdinFd, &process.stdoutFd, &process.stderrFd};
        // Goes through 0, 1 and 2 in order, so standard output is in place before standard error
        // is handled.
        for (int fd = 0; fd < 3; ++fd) {
            switch (modes[fd]) {
            case ChildIo::Inherit:
                break;
            case ChildIo::Null:
                // O_RDWR lets the same action serve input and output.
                rc = posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", O_RDWR, 0);
                break;
            case ChildIo::Merge:
                // Copies whatever 1 is by now: with stdoutMode Pipe both streams share that pipe,
                // with Inherit both go to the parent's standard output.
                rc = posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
                break;
            case ChildIo::Pipe: {
                auto ends = makePipe(fd == 0);
                if (!ends)
                    return ends.error();
                // The copy made by dup2 in the child is not close-on-exec, while the original
                // number closes when the program is executed.
                rc = posix_spawn_file_actions_adddup2(actions.get(), ends->child.get(), fd);
                *parentEnds[fd] = std::move(ends->parent);
                // The action stores only a number, so the descriptor must stay open until
                // posix_spawn returns. It must close afterwards, or the parent would hold a write
                // end itself and never read end of file.
                childEnds.push_back(std::move(ends->child));
                break;
            }
            }
            if (rc)
                return spawnError(rc, "posix_spawn_file_actions failed", *path);
        }
        // Group 0 means a new group whose id is the child's pid. The terminal branch does without
        // it because setsid() already creates a group.
        if (options.newProcessGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            rc = posix_spawnattr_setpgroup(attr.get(), 0);
        }
    }
    // The folder first: a passed descriptor may take its number.
    if (!rc && options.workingDirectoryFd >= 0)
        rc = posix_spawn_file_actions_addfchdir_np(actions.get(), options.workingDirectoryFd);
    else if (!rc && !options.workingDirectory.empty())
        rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory.c_str());
    // Runs after the standard descriptors are placed, so a target number may overwrite the old
    // number of a pipe end without harm. An error from the folder step skips the loop and is
    // reported below it.
    for (const auto &[from, to] : options.descriptors) {
        if (rc)
            break;
        if (to < 3)
            return spawnError(EINVAL, "a passed descriptor would replace a standard one", *path);
        rc = posix_spawn_file_actions_adddup2(actions.get(), from, to);
    }
    if (rc)
        return spawnError(rc, "posix_spawn_file_actions failed", *path);

    // Ignored signals and the signal mask survive exec, so both are reset here. Otherwise a child
    // started from captureOutput() would inherit its blocked SIGPIPE.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if ((rc = posix_spawnattr_setsigdefault(attr.get(), &all))
        || (rc = posix_spawnattr_setsigmask(attr.get(), &none))
        || (rc = posix_spawnattr_setflags(attr.get(), flags)))
        return spawnError(rc, "posix_spawnattr failed", *path);

    // The pointers refer to strings in `options` and `env`, which outlive the call. The casts only
    // satisfy the C signature; the strings are not modified. Both lists must end with a null
    // pointer.
    std::vector<char *> argv;
    for (const auto &arg : options.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &entry : env)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The result is an error number, not -1 with errno, hence Error::posix below. A relative
    // program path containing a slash is resolved after the change of folder, so against the
    // child's working folder.
    rc = ::posix_spawn(&pid, path->c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (rc)
        return Error::posix(rc, "posix_spawn failed for " + *path, *path);
    // From here on the caller has to reap the pid, for example with waitForExit().
    process.pid = pid;
    return process;
}

// Call it before the child is reaped: until then its pid cannot be reused, so the handle is sure
// to refer to that child. A kernel without the call gives ENOSYS.
Result<UniqueFd> openProcessHandle(pid_t pid)
{
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return Error::fromErrno("cannot open a process handle", "pid " + std::to_string(pid));
    return UniqueFd(int(fd));
}

Status signalProcessHandle(int handle, int signal)
{
    // With no siginfo given, the signal arrives as if sent by kill(). Signal 0 sends nothing and
    // only checks that the process can be signalled.
    if (::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) != 0)
        return Error::fromErrno("cannot signal the process");
    return {};
}

} // namespace kr
