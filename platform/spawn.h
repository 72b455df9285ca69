#pragma once

// Starting child programs. The child always starts with the default
// disposition for every signal and an empty signal mask, whatever the parent
// ignores, blocks or waits for on a signal source, so that a signal sent to
// it (SIGINT to cancel a tool) has its normal effect. Children of a root
// process get a fixed, clean environment unless the caller gives one.
//
// Every call blocks only as long as it says; all may be used from any
// thread. Descriptors handed back are close-on-exec.

#include "platform/error.h"
#include "platform/uniquefd.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace kr {

// Where a child's standard descriptor goes.
enum class ChildIo {
    Inherit, // the parent's descriptor
    Null,    // /dev/null
    Pipe,    // a pipe whose other end the parent gets
    Merge,   // standard error only: the same place as standard output
};

struct SpawnOptions
{
    // argv[0] first. A program name without a slash is looked up in the
    // child's PATH (never the current folder).
    std::vector<std::string> argv;
    // The executable, when it differs from argv[0].
    std::string program;
    // "NAME=value" entries; none means childEnvironment().
    std::optional<std::vector<std::string>> environment;
    // The child's working folder; empty keeps the caller's.
    std::string workingDirectory;
    // The child's working folder as an open folder (an O_PATH descriptor
    // will do); used instead of `workingDirectory` when 0 or above, so no
    // path is looked up again.
    int workingDirectoryFd = -1;
    // Open descriptors the child gets at the given numbers (3 and above),
    // as {the caller's descriptor, the child's number}; the child's are
    // not close-on-exec.
    std::vector<std::pair<int, int>> descriptors;
    ChildIo stdinMode = ChildIo::Inherit;
    ChildIo stdoutMode = ChildIo::Inherit;
    ChildIo stderrMode = ChildIo::Inherit;
    // Runs the child in a new session on a new pseudo-terminal, which is its
    // controlling terminal and its standard input, output and error (the
    // three modes above are then not used). `terminalSettings` are applied to
    // the terminal before the child starts.
    bool pseudoTerminal = false;
    std::optional<termios> terminalSettings;
    // Puts the child in a process group of its own (a pseudo-terminal child
    // always has one).
    bool newProcessGroup = false;
};

struct SpawnedProcess
{
    pid_t pid = -1;
    // The parent's ends of the pipes asked for.
    UniqueFd stdinFd;
    UniqueFd stdoutFd;
    UniqueFd stderrFd;
    // The controlling (master) side of the pseudo-terminal.
    UniqueFd terminal;
};

struct ExitStatus
{
    bool signaled = false;
    int code = 0;   // exit code, when not signaled
    int signal = 0; // terminating signal, when signaled
    bool success() const { return !signaled && code == 0; }
};

struct CapturedOutput
{
    std::string out;
    std::string err; // empty when standard error was merged into `out`
    ExitStatus status;
};

// Starts a child. A program that cannot be found or run gives its errno
// (ENOENT, EACCES, ...) with the program in the error's `where`.
Result<SpawnedProcess> spawnProcess(const SpawnOptions &options);

// Waits for the child to end (waitpid, retried on EINTR).
Result<ExitStatus> waitForExit(pid_t pid);

// Runs a program to its end: writes `input` to its standard input (then
// closes it) while reading its standard output and error, so a child that
// writes before it has read all its input cannot block either side, then
// waits for it. Standard input is always a pipe (closed at once when `input`
// is empty); standard error is captured apart unless `stderrMode` is Merge.
// A SIGPIPE from a child that stops reading early is absorbed.
Result<CapturedOutput> captureOutput(SpawnOptions options, std::string_view input = {});
Result<CapturedOutput> captureOutput(std::vector<std::string> argv, std::string_view input = {});

// Process handles: a descriptor that refers to one process (a pidfd). It
// polls readable once the process has ended, and a signal sent through it can
// never reach another process that later takes the same id. Both go through
// the system call numbers rather than the C library's wrappers, whose header
// lacks C linkage on some releases. The handle is close-on-exec.
Result<UniqueFd> openProcessHandle(pid_t pid);

// Sends `signal` to the process behind `handle`; once that process has been
// reaped, ESRCH.
Status signalProcessHandle(int handle, int signal);

// The environment children get by default: for a root process PATH fixed to
// the system folders, HOME of the effective user, LANG=C.UTF-8, and
// KORVANE_ROOT and TZ when they are set; otherwise the caller's environment.
std::vector<std::string> childEnvironment();

// Finds `program` as spawnProcess() does, in the PATH of `environment`.
Result<std::string> resolveProgram(const std::string &program,
                                   const std::vector<std::string> &environment);

} // namespace kr
