#pragma once

// Questions about other processes, answered from /proc: is a program with a
// given name running, and which process runs which executable.

#include "platform/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr {

// One process found by findProcessesNamed.
struct ProcessMatch
{
    // State: 1 being created, 2 runnable, 4 sleeping, 8 stopped, 16 zombie.
    uint32_t flags = 0;
    uint32_t uid = 0;
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string name; // the kernel's short command name (at most 16 bytes)
};

struct ProcessEntry
{
    pid_t pid = 0;
};

// Every process id in /proc, in ascending order.
Result<std::vector<ProcessEntry>> listAllProcesses();

// The executable's path (/proc/<pid>/exe, else argv[0] of the command
// line); none when it cannot be read.
std::optional<std::string> executablePathOfProcess(pid_t pid);

// Processes whose executable path, or its last component, equals `name`
// in any letter case; the calling process is never reported. 0 when
// something matched, 3 when nothing did (or `maximum` is 0), -1 without a
// name.
int findProcessesNamed(const std::string &name, std::vector<ProcessMatch> &matches, size_t maximum);

bool isProcessRunning(const std::string &name);

} // namespace kr
