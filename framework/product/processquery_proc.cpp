/*
 * Looks for a program by walking the numeric folders of a /proc-like tree. For each process other
 * than the caller, a path is taken from the exe link or else from cmdline, then compared with the
 * name, first whole and then by its last component. The walk ends at the first match, and the root
 * folder is the only state kept between calls.
 */
#include "framework/product/processquery.h"
#include "platform/fileio.h"
#include "platform/paths.h"

#include <cctype>
#include <cstdlib>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

namespace kr {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower accepts only unsigned char values, so a byte above 127 must not reach it as a
        // negative char.
        if (std::tolower(static_cast<unsigned char>(a[i]))
            != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The executable path of one process, "" when it cannot be read.
std::string executablePathOf(const std::string &processFolder)
{
    char target[PATH_MAX];
    const std::string exe = paths::join(processFolder, "exe");
    // readlink adds no terminating null; the length it returns is what bounds the string built
    // below.
    const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, size_t(n));
        // A program replaced on disk while running.
        constexpr std::string_view deleted = " (deleted)";
        if (path.ends_with(deleted))
            path.resize(path.size() - deleted.size());
        return path;
    }
    auto cmdline = readFileText(paths::join(processFolder, "cmdline"));
    if (!cmdline || cmdline->empty())
        return {};
    // The words of cmdline are separated by null bytes. With none in the text, find gives npos and
    // the whole text is kept.
    return cmdline->substr(0, cmdline->find('\0'));
}

} // namespace

bool processNameMatches(const std::string &executablePath, const std::string &name)
{
    // An empty path stands for a process that could not be read, so it must not match.
    if (executablePath.empty() || name.empty())
        return false;
    if (equalsIgnoringCase(executablePath, name))
        return true;
    const size_t slash = executablePath.rfind('/');
    // In "/usr/bin/zip" the last slash is at 8, so the view starts at 9 and holds "zip".
    const std::string_view last = slash == std::string::npos
                                      ? std::string_view(executablePath)
                                      : std::string_view(executablePath).substr(slash + 1);
    return equalsIgnoringCase(last, name);
}

ProcProcessQuery::ProcProcessQuery(std::string procRoot)
    : m_root(std::move(procRoot))
{}

bool ProcProcessQuery::isProcessRunning(const std::string &name)
{
    if (name.empty())
        return false;
    DIR *dir = ::opendir(m_root.c_str());
    if (!dir)
        return false;
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (dirent *entry = ::readdir(dir)) {
        const std::string_view pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos
            || pid == self)
            continue;
        if (processNameMatches(executablePathOf(paths::join(m_root, pid)), name)) {
            found = true;
            // Leaves the loop instead of returning, so that the folder is closed on a match too.
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace kr
