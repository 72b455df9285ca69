/*
 * Answers questions about mounted devices from the kernel's mount list and sysfs. parseMountInfo
 * turns the list into entries; findDeviceMount compares them with a device and its partitions, and
 * devicePathForMount goes the other way, from a path to the source it is mounted from. Both read
 * the list afresh on each call and take its location from MountSources. When the list cannot be
 * read, the first answers false and the second returns its path unchanged.
 */
#include "tools/common/mounts.h"

#include "platform/fileio.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kr::toolcommon {

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeOctal(std::string_view s)
{
    // "\040" gives 0*64 + 4*8 + 0 = 32, a blank. A backslash without three octal digits after it
    // is copied as it stands.
    auto isOct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && isOct(s[i + 1]) && isOct(s[i + 2])
            && isOct(s[i + 3])) {
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// Compares whole comma-separated items, so "ro" is not found inside "errors=remount-ro".
bool hasOption(std::string_view options, std::string_view option)
{
    size_t start = 0;
    while (start <= options.size()) {
        size_t end = options.find(',', start);
        if (end == std::string_view::npos)
            end = options.size();
        if (options.substr(start, end - start) == option)
            return true;
        start = end + 1;
    }
    return false;
}

std::optional<dev_t> parseMajorMinor(std::string_view text)
{
    size_t colon = text.find(':');
    // Empty halves are refused here because strtoul would read them as 0 without complaint.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size())
        return std::nullopt;
    char *end = nullptr;
    std::string maj(text.substr(0, colon)), min(text.substr(colon + 1));
    unsigned long ma = std::strtoul(maj.c_str(), &end, 10);
    if (*end)
        return std::nullopt;
    unsigned long mi = std::strtoul(min.c_str(), &end, 10);
    if (*end)
        return std::nullopt;
    return makedev(ma, mi);
}

std::optional<dev_t> blockDeviceNumber(const std::string &path)
{
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    // st_rdev is the device that the node stands for; st_dev would be the file system the node
    // lies on.
    return st.st_rdev;
}

// Follows symbolic links, so that a link to a device compares equal to the node named in the mount
// list. A path that cannot be resolved comes back unchanged.
std::string canonical(const std::string &path)
{
    std::error_code ec;
    auto p = std::filesystem::canonical(path, ec);
    return ec ? path : p.string();
}

} // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text)
{
    std::vector<MountEntry> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line(text.substr(start, end - start));
        start = end + 1;
        // id parent maj:min root mountpoint options [optional...] - fstype source superoptions
        std::istringstream in(line);
        // The line is split before unescaping, so an escaped blank in a mount point cannot break a
        // field in two.
        std::vector<std::string> f;
        for (std::string w; in >> w;)
            f.push_back(w);
        // The number of optional fields varies, so the "-" is searched from index 6. In "36 35 8:1
        // / /mnt rw shared:1 - ext4 /dev/sda1 rw" it is at 7, which puts the type at 8 and the
        // source at 9. 0 means not found.
        size_t dash = 0;
        for (size_t i = 6; i < f.size(); ++i) {
            if (f[i] == "-") {
                dash = i;
                break;
            }
        }
        if (f.size() < 6 || dash == 0 || dash + 3 > f.size())
            continue;
        auto dev = parseMajorMinor(f[2]);
        if (!dev)
            continue;
        MountEntry e;
        e.device = *dev;
        e.mountPoint = unescapeOctal(f[4]);
        e.source = unescapeOctal(f[dash + 2]);
        e.fsType = unescapeOctal(f[dash + 1]);
        // Either the mount itself or the file system beneath it can be read-only; the latter's
        // options may be absent.
        e.readOnly = hasOption(f[5], "ro") || (dash + 3 < f.size() && hasOption(f[dash + 3], "ro"));
        out.push_back(std::move(e));
    }
    return out;
}

// Maps a raw-style name to the block node, "/dev/rsda" to "/dev/sda", but only if the given node
// does not exist, so real names that begin with r, such as "/dev/ram0", are kept.
std::string resolveDeviceNode(const std::string &path)
{
    if (path.starts_with("/dev/r") && path.size() > 6) {
        struct stat st
        {};
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
            return "/dev/" + path.substr(6);
    }
    return path;
}

// The device itself comes first. Without a sysfs folder for it, the list holds nothing else.
std::vector<dev_t> deviceAndPartitions(dev_t device, const std::string &sysfsRoot)
{
    namespace fs = std::filesystem;
    std::vector<dev_t> out{device};
    std::string base = sysfsRoot + "/dev/block/" + std::to_string(major(device)) + ":"
                       + std::to_string(minor(device));
    std::error_code ec;
    // A partition has a "partition" attribute; only a whole disk lists its
    // partitions as sub-folders.
    if (fs::exists(base + "/partition", ec))
        return out;
    for (const auto &entry : fs::directory_iterator(base, ec)) {
        if (!entry.is_directory(ec) || !fs::exists(entry.path() / "partition", ec))
            continue;
        auto text = readFileText((entry.path() / "dev").string());
        if (!text)
            continue;
        std::string t = *text;
        // The attribute ends in a newline, which parseMajorMinor would refuse.
        while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
            t.pop_back();
        if (auto dev = parseMajorMinor(t))
            out.push_back(*dev);
    }
    return out;
}

// Matches by source name or by device number. The numbers let a whole disk match through a mounted
// partition: 8:0 also covers 8:1. If the path is no block device, only the names are compared.
bool findDeviceMount(const std::string &path, bool writableOnly, const MountSources &sources)
{
    std::string device = canonical(resolveDeviceNode(path));
    auto text = readFileText(sources.mountInfoPath);
    if (!text)
        return false;
    std::vector<dev_t> numbers;
    if (auto dev = blockDeviceNumber(device))
        numbers = deviceAndPartitions(*dev, sources.sysfsRoot);
    for (const MountEntry &m : parseMountInfo(*text)) {
        if (writableOnly && m.readOnly)
            continue;
        if (m.source == device || m.source == path)
            return true;
        for (dev_t n : numbers) {
            if (m.device == n)
                return true;
        }
    }
    return false;
}

// Paths that begin with "/dev" are returned as they are. Others are matched by the file system
// they lie on, and the answer is the source as the mount list names it.
std::string devicePathForMount(const std::string &path, const MountSources &sources)
{
    if (path.starts_with("/dev"))
        return path;
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0)
        return path;
    auto text = readFileText(sources.mountInfoPath);
    if (!text)
        return path;
    // The last matching entry is the one on top.
    std::string found;
    for (const MountEntry &m : parseMountInfo(*text)) {
        if (m.device == st.st_dev)
            found = m.source;
    }
    return found.empty() ? path : found;
}

// The block node also serves as the raw device, so rawDeviceForPath gives the same result as
// devicePathForMount.
std::string rawDevicePath(const std::string &device)
{
    return device;
}

std::string rawDeviceForPath(const std::string &path, const MountSources &sources)
{
    return rawDevicePath(devicePathForMount(path, sources));
}

} // namespace kr::toolcommon
