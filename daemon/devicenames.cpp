/*
 * Checks the spelling of block-device names and turns them into device paths, partition names and
 * whole-disk names. The functions that look a name up in /sys or /dev check its spelling first,
 * because they join it to a path as it is. Building a partition name is plain text work and asks
 * the kernel nothing.
 */
#include "daemon/devicenames.h"

#include "platform/paths.h"

#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace kr {

bool isPlausibleDeviceName(std::string_view name)
{
    if (name.empty() || name.size() > 31 || name[0] == '.' || name[0] == '-')
        return false;
    for (char c : name) {
        // A slash is not among the accepted characters, so a name stays a single path component.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                        || c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return name != "..";
}

Result<std::string> devicePathForName(const std::string &name)
{
    if (!isPlausibleDeviceName(name))
        return Error::posix(EINVAL, "not a device name", name);
    struct stat st
    {};
    if (::stat(("/sys/class/block/" + name).c_str(), &st) != 0)
        return Error::posix(ENODEV, "no such block device", name);
    const std::string path = "/dev/" + name;
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return Error::posix(ENODEV, "no device node", path);
    return path;
}

std::string partitionDeviceName(const std::string &disk, uint32_t number)
{
    if (number == 0 || disk.empty())
        return {};
    const char last = disk.back();
    return disk + (last >= '0' && last <= '9' ? "p" : "") + std::to_string(number);
}

std::string wholeDiskOf(const std::string &name)
{
    if (!isPlausibleDeviceName(name))
        return {};
    const std::string link = "/sys/class/block/" + name;
    char resolved[PATH_MAX];
    if (!::realpath(link.c_str(), resolved))
        return {};
    struct stat st
    {};
    if (::stat((link + "/partition").c_str(), &st) != 0)
        return name;
    // The link resolves to a folder inside the disk's own: for "loop4p1" it ends in
    // "loop4/loop4p1", so the parent's base name is "loop4".
    return paths::baseName(paths::dirName(resolved));
}

} // namespace kr
