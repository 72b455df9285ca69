/*
 * Makes and removes the tests' folders and finds loop devices and mounts left in them. The TempDir
 * constructor enters its path in a process-wide set that is never shrunk, so testbedLeftovers()
 * still recognises a folder after its object is gone. That report combines losetup's listing with
 * /proc/self/mountinfo, decodes the escaped paths of both, and keeps those that
 * isUnderTestFolder() accepts.
 */
#include "tests/support/tempdir.h"

#include "platform/fileio.h"
#include "tests/support/command.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::test {

namespace {

// Guards the set below; madeFolders() does not lock, so its callers hold this while they use the
// reference.
std::mutex g_foldersMutex;
std::set<std::string> &madeFolders()
{
    static std::set<std::string> folders;
    return folders;
}

// Unset, empty and "0" all mean remove. The variable is read at removal, not when the folder is
// made.
bool keepTemp()
{
    const char *keep = ::getenv("KR_KEEP_TEMP");
    return keep && *keep && std::strcmp(keep, "0") != 0;
}

int removeEntry(const char *path, const struct stat *, int type, struct FTW *)
{
    // FTW_DEPTH hands over a directory after its contents, as FTW_DP, so rmdir can find it empty.
    // Other entries are unlinked, a symbolic link itself rather than its target.
    int rc = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
    if (rc != 0 && errno != ENOENT)
        std::fprintf(stderr, "testbed: cannot remove %s: %s\n", path, std::strerror(errno));
    return 0; // carry on with the rest
}

// Undoes the octal escapes of /proc/self/mountinfo (\040 for a space).
std::string unescapeMountPath(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Three octal digits must follow: for \040 the value goes 0, 4, 32, which is a space, and
        // i skips the digits. Anything else is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            int value = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = text[i + k];
                if (c < '0' || c > '7') {
                    octal = false;
                    break;
                }
                value = value * 8 + (c - '0');
            }
            if (octal) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

} // namespace

TempDir::TempDir()
{
    char pattern[] = "/tmp/kr-test-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::system_error(errno, std::generic_category(), "cannot make a folder in /tmp");
    m_path = pattern;
    std::lock_guard lock(g_foldersMutex);
    madeFolders().insert(m_path);
}

TempDir::~TempDir()
{
    remove();
}

// The source's path becomes empty, which remove() takes as nothing to do, so only the new owner
// removes the folder.
TempDir::TempDir(TempDir &&other) noexcept
    : m_path(std::exchange(other.m_path, {}))
{}

TempDir &TempDir::operator=(TempDir &&other) noexcept
{
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

std::string TempDir::file(std::string_view name) const
{
    return m_path + "/" + std::string(name);
}

void TempDir::remove()
{
    if (m_path.empty())
        return;
    if (keepTemp()) {
        std::fprintf(stderr, "testbed: keeping %s\n", m_path.c_str());
    } else {
        // FTW_MOUNT: never step into a file system mounted inside.
        ::nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        if (::access(m_path.c_str(), F_OK) == 0)
            std::fprintf(stderr, "testbed: %s left behind (a mount inside?)\n", m_path.c_str());
    }
    m_path.clear();
}

Status makeSparseImage(const std::string &path, uint64_t bytes)
{
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd)
        return fd.error();
    // O_TRUNC has dropped any old contents, so the file grows from zero as one hole that reads as
    // zeros.
    if (::ftruncate(fd->get(), static_cast<off_t>(bytes)) != 0)
        return Error::fromErrno("cannot size the image", path);
    return {};
}

bool isUnderTestFolder(const std::string &path)
{
    std::lock_guard lock(g_foldersMutex);
    for (const std::string &folder : madeFolders()) {
        // The slash check keeps a sibling out: /tmp/kr-test-abc123x/a begins with
        // /tmp/kr-test-abc123 but is not inside it.
        if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0
            && path[folder.size()] == '/')
            return true;
        if (path == folder)
            return true;
    }
    return false;
}

namespace {

std::vector<std::string> mountPoints()
{
    std::vector<std::string> points;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        // The mount point is the fifth field; blanks inside it are escaped, so splitting at white
        // space is enough.
        std::istringstream fields(line);
        std::string id, parent, dev, root, mountPoint;
        if (fields >> id >> parent >> dev >> root >> mountPoint)
            points.push_back(unescapeMountPath(mountPoint));
    }
    return points;
}

} // namespace

// Compares text only: a path with a trailing slash or through a symbolic link does not match.
bool isMountPoint(const std::string &path)
{
    for (const std::string &point : mountPoints()) {
        if (point == path)
            return true;
    }
    return false;
}

namespace {

// A loop device detached while something still held it (udev's probe, say)
// keeps its file until that lets go: the kernel marks it to clear itself.
// Whether the loop device no longer holds `backing`: detached since the
// listing (or attached anew by another program), or detached within a
// minute by the kernel once the last opener lets go (a detach asked while it
// was open).
bool detachPending(const std::string &device, const std::string &backing)
{
    const std::string name = device.substr(device.find_last_of('/') + 1);
    const std::string sys = "/sys/block/" + name + "/loop/";
    // An unreadable backing_file counts as detached. The newline and the " (deleted)" the kernel
    // adds for an unlinked file are cut off, so the rest compares with the plain path.
    auto holds = [&] {
        auto text = readFileText(sys + "backing_file");
        if (!text)
            return false;
        std::string file = *text;
        while (!file.empty() && file.back() == '\n')
            file.pop_back();
        if (file.size() > 10 && file.compare(file.size() - 10, 10, " (deleted)") == 0)
            file.resize(file.size() - 10);
        return file == backing;
    };
    auto text = readFileText(sys + "autoclear");
    // Without autoclear no detach is pending, so waiting would not help and the present state is
    // the answer.
    if (!text || text->rfind("1", 0) != 0)
        return !holds();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (holds()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

std::string testbedLeftovers()
{
    std::string report;
    CommandResult loops = runCommand("losetup --list --noheadings --raw -O NAME,BACK-FILE");
    std::istringstream loopLines(loops.out);
    for (std::string line; std::getline(loopLines, line);) {
        size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        // losetup escapes blanks in the raw output as \x20.
        std::string back;
        for (size_t i = space + 1; i < line.size(); ++i) {
            if (line.compare(i, 4, "\\x20") == 0) {
                back += ' ';
                i += 3;
            } else {
                back += line[i];
            }
        }
        if (back.size() > 10 && back.compare(back.size() - 10, 10, " (deleted)") == 0)
            back.resize(back.size() - 10);
        // The folder test comes first, so other programs' devices never cost the wait of up to a
        // minute.
        if (isUnderTestFolder(back) && !detachPending(line.substr(0, space), back))
            report += "loop device " + line.substr(0, space) + " on " + back + "\n";
    }
    // The table is this process's own, so mounts made only in another mount namespace do not
    // appear.
    for (const std::string &mountPoint : mountPoints()) {
        if (isUnderTestFolder(mountPoint))
            report += "mount on " + mountPoint + "\n";
    }
    return report;
}

} // namespace kr::test
