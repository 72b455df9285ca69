#pragma once

// Starting other programs: QMSpawnProcess, with an optional pseudo-terminal,
// exec in place of the current process, or a wait for the child; and task
// capture, which runs a program to its end and hands back everything it
// printed on standard output and standard error together.
//
// Children start with default signal dispositions and an empty signal mask
// whatever this process observes or ignores, so SIGINT stops a tool; the
// children of a root process get a clean, fixed environment (see
// platform/spawn.h). Both calls block as documented and may run on any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr {

// Flags of QMSpawnProcess.
enum : unsigned {
    QMSpawnLineMode = 1,   // the pseudo-terminal delivers input line by line
    QMSpawnExec = 2,       // replace the current process
    QMSpawnWait = 4,       // wait for the child to end
    QMSpawn32BitSlice = 8, // no meaning on Linux: an executable has one architecture
};

// Starts `path` with `argv` (NULL-terminated, argv[0] first; null means
// { path }). With `terminal`, the child runs in a new session on a new
// pseudo-terminal (echo off; canonical input only with QMSpawnLineMode) and
// `*terminal` receives the controlling side (close-on-exec). `*pid` receives
// the child's id, or -1 after QMSpawnWait. Answers 0 or an errno, and writes
// one line on standard error for each failure.
int QMSpawnProcess(const char *path, char *const argv[], unsigned flags, pid_t *pid, int *terminal);

// Runs `path` with `arguments` (without argv[0]) to its end, writing `input`
// to its standard input, and answers what it wrote to standard output and
// standard error together; none when the path is empty, missing or not
// executable. The exit status is not reported.
std::optional<std::string> outputDataForTaskAtPath(const std::string &path,
                                                   const std::vector<std::string> &arguments = {},
                                                   const std::string &input = {});
// The same as text; "" when the program cannot be run.
std::string outputStringForTaskAtPath(const std::string &path,
                                      const std::vector<std::string> &arguments = {});

} // namespace kr
