/*
 * Decides whether a caller may describe, read or change a block device. deviceFactsFor gathers the
 * facts: the device node and, for a loop device, whether the caller may read or write the image
 * file behind it. decideDeviceUse then judges those facts without touching the system. Facts that
 * cannot be established stay false, so a failed lookup grants nothing.
 */
#include "daemon/devicerights.h"

#include "daemon/authority.h"
#include "daemon/devicenames.h"
#include "platform/fileio.h"
#include "platform/strings.h"

#include <optional>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kr {

DeviceDecision decideDeviceUse(const CallerRights &rights, const DeviceFacts &facts, DeviceUse use)
{
    if (rights.isRoot())
        return DeviceDecision::Allow;
    if (!facts.found)
        return DeviceDecision::Refuse;
    const bool nodeRead = rights.mayRead(facts.node);
    // Writing counts only together with reading: a node the caller may write but not read gives
    // neither right.
    const bool nodeWrite = nodeRead && rights.mayWrite(facts.node);
    switch (use) {
    case DeviceUse::Describe:
        return !facts.image || nodeRead || facts.imageReadable ? DeviceDecision::Allow
                                                               : DeviceDecision::Refuse;
    case DeviceUse::Read:
        return nodeRead || facts.imageReadable ? DeviceDecision::Allow
                                               : DeviceDecision::AskAuthority;
    case DeviceUse::Write:
        return nodeWrite || facts.imageWritable ? DeviceDecision::Allow
                                                : DeviceDecision::AskAuthority;
    }
    // Reached only by a value outside the enumeration, which is refused.
    return DeviceDecision::Refuse;
}

namespace {

// The file behind loop device `disk`, when it is one: its path as the
// kernel recorded it and the device and inode it has.
struct LoopBacking
{
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<LoopBacking> loopBackingOf(const std::string &disk)
{
    auto text = readFileText("/sys/class/block/" + disk + "/loop/backing_file");
    // Without this sysfs file the disk is not a loop device with a file behind it, and the caller
    // treats it as an ordinary drive.
    if (!text)
        return std::nullopt;
    LoopBacking backing;
    backing.path = stringByTrimmingWhitespace(*text);
    UniqueFd fd(::open(("/dev/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    loop_info64 info{};
    // If the open or the ioctl fails, the backing is still returned, so the disk still counts as
    // an image. Its device and inode stay 0, which an ordinary file does not match.
    if (fd && ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0) {
        backing.device = static_cast<dev_t>(info.lo_device);
        backing.inode = static_cast<ino_t>(info.lo_inode);
    }
    return backing;
}

} // namespace

DeviceFacts deviceFactsFor(const CallerRights &rights, const std::string &dev)
{
    DeviceFacts facts;
    if (!isPlausibleDeviceName(dev))
        return facts;
    facts.found = ::stat(("/dev/" + dev).c_str(), &facts.node) == 0 && S_ISBLK(facts.node.st_mode);
    if (!facts.found)
        return facts;
    // Partitions have no loop folder of their own, so "loop3p1" is judged by the backing file of
    // "loop3".
    std::string disk = wholeDiskOf(dev);
    if (disk.empty())
        disk = dev;
    auto backing = loopBackingOf(disk);
    if (!backing)
        return facts;
    facts.image = true;
    // decideDeviceUse allows root before it looks at any fact, so the file need not be examined.
    if (rights.isRoot())
        return facts;
    UniqueFd parent;
    std::string leaf;
    if (openParentFolder(backing->path, &rights, parent, leaf) != 0)
        return facts;
    struct stat file
    {};
    // The recorded path may by now name another file, so the rights of what lies there count only
    // if its device and inode are those the loop device reported. A link in the last place is not
    // followed and fails the regular-file test.
    if (::fstatat(parent.get(), leaf.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(file.st_mode) || file.st_dev != backing->device
        || file.st_ino != backing->inode)
        return facts;
    facts.imageReadable = rights.mayRead(file);
    facts.imageWritable = facts.imageReadable && rights.mayWrite(file);
    return facts;
}

const char *deviceUseWord(DeviceUse use)
{
    switch (use) {
    case DeviceUse::Describe:
        return "describe";
    case DeviceUse::Read:
        return "read";
    case DeviceUse::Write:
        return "change";
    }
    return "use";
}

const char *authorityActionFor(DeviceUse use)
{
    return use == DeviceUse::Write ? kChangeDeviceAction : kReadDeviceAction;
}

} // namespace kr
