#pragma once

// Running outside programs from tests: the independent checks (sgdisk, dd,
// blkid, ...) and the set-up commands (losetup, partx).

#include <string>

namespace kr::test {

struct CommandResult
{
    // The exit code, or 128 + the signal number when the shell was killed,
    // or -1 when it could not be started.
    int status = -1;
    std::string out;
    std::string err;

    bool ok() const { return status == 0; }
    // "command: status N: <stderr>" for failure messages.
    std::string describe(const std::string &command) const;
};

// Runs `command` with /bin/sh -c and waits for it. The child gets LC_ALL=C
// (stable messages) and /usr/sbin and /sbin on its PATH. Output is captured
// in full; keep it to what a test needs.
CommandResult runCommand(const std::string &command);

// The system's python3 when there is one (version-manager shims take
// seconds to start), else whichever python3 the PATH finds.
std::string pythonProgram();

// Quotes `text` for the shell: 'text' with embedded quotes escaped.
std::string shellQuote(const std::string &text);

// What a process that does not end (or does not answer) is doing: every
// thread's stack (gdb), for a failure message.
std::string stacksOf(int pid);

} // namespace kr::test
