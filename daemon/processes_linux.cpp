/*
 * Lists processes from /proc and matches them by executable. findProcessesNamed walks the ids from
 * listAllProcesses, asks executablePathOfProcess for a path and, on a match, fills in state,
 * parent and user from two more /proc files. A process may end between any two of these reads, so
 * a file that cannot be read leaves a default value or skips that process instead of failing the
 * search.
 */
#include "daemon/processes.h"
#include "platform/fileio.h"
#include "platform/paths.h"

#include <algorithm>
#include <cstdlib>

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

namespace kr {

namespace {

// Maps the state letter of /proc/<pid>/stat to the bits of ProcessMatch::flags. Sleeping,
// uninterruptible and idle processes share one bit; an unknown letter gives 0.
uint32_t stateBits(char state)
{
    switch (state) {
    case 'R':
        return 2;
    case 'S':
    case 'D':
    case 'I':
        return 4;
    case 'T':
    case 't':
        return 8;
    case 'Z':
        return 16;
    default:
        return 0;
    }
}

} // namespace

Result<std::vector<ProcessEntry>> listAllProcesses()
{
    DIR *dir = ::opendir("/proc");
    if (!dir)
        return Error::fromErrno("get process list failed", "/proc");
    std::vector<ProcessEntry> entries;
    while (dirent *e = ::readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Only names made wholly of digits are processes. "self" or "sys" parses as 0 and is
        // passed over.
        if (pid > 0 && end && *end == '\0')
            entries.push_back({static_cast<pid_t>(pid)});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const ProcessEntry &a, const ProcessEntry &b) {
        return a.pid < b.pid;
    });
    return entries;
}

std::optional<std::string> executablePathOfProcess(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    char buf[4096];
    // readlink does not terminate the text, so the length it returns is what builds the string.
    const ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof(buf) - 1);
    if (n > 0) {
        std::string path(buf, static_cast<size_t>(n));
        // Linux adds this suffix when the executable was removed or replaced while running.
        // Without cutting it, a program would no longer match its name after an update.
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.ends_with(deleted))
            path.resize(path.size() - deleted.size());
        return path;
    }
    // The link is unreadable for processes of other users without the needed rights and for kernel
    // threads. The latter also have an empty command line and so give no path.
    auto cmdline = readFileText(base + "/cmdline");
    if (!cmdline || cmdline->empty())
        return std::nullopt;
    // Arguments are separated by zero bytes, so building from the C string keeps just the first
    // one.
    return std::string(cmdline->c_str());
}

int findProcessesNamed(const std::string &name, std::vector<ProcessMatch> &matches, size_t maximum)
{
    if (name.empty())
        return -1;
    if (maximum == 0)
        return 3;
    auto all = listAllProcesses();
    if (!all)
        return all.error().code;
    const pid_t self = ::getpid();
    bool found = false;
    for (const ProcessEntry &entry : *all) {
        // The limit counts what `matches` already held on entry, so callers normally pass an empty
        // vector.
        if (entry.pid == self || matches.size() >= maximum)
            continue;
        auto path = executablePathOfProcess(entry.pid);
        if (!path)
            continue;
        if (::strcasecmp(path->c_str(), name.c_str()) != 0
            && ::strcasecmp(paths::baseName(*path).c_str(), name.c_str()) != 0)
            continue;
        ProcessMatch match;
        match.pid = entry.pid;
        // /proc/<pid>/stat: pid (comm) state ppid ...
        if (auto stat = readFileText("/proc/" + std::to_string(entry.pid) + "/stat")) {
            // The command name may itself contain parentheses, so it runs from the first "(" to
            // the last ")". In "42 (a) b) S 1" the name is "a) b", the state letter stands 2 after
            // the last parenthesis, and the parent id, 1, is parsed from 3 after it.
            const size_t open = stat->find('(');
            const size_t close = stat->rfind(')');
            if (open != std::string::npos && close != std::string::npos && close > open) {
                match.name = stat->substr(open + 1, std::min<size_t>(close - open - 1, 16));
                if (close + 2 < stat->size())
                    match.flags = stateBits((*stat)[close + 2]);
                match.ppid
                    = static_cast<pid_t>(std::strtol(stat->c_str() + close + 3, nullptr, 10));
            }
        }
        if (auto status = readFileText("/proc/" + std::to_string(entry.pid) + "/status")) {
            // The leading line break ties the match to the start of a line. The first number after
            // it is the real user id.
            const size_t at = status->find("\nUid:");
            if (at != std::string::npos)
                match.uid
                    = static_cast<uint32_t>(std::strtoul(status->c_str() + at + 5, nullptr, 10));
        }
        matches.push_back(match);
        found = true;
    }
    return found ? 0 : 3;
}

bool isProcessRunning(const std::string &name)
{
    std::vector<ProcessMatch> matches;
    return findProcessesNamed(name, matches, 1) == 0;
}

} // namespace kr
