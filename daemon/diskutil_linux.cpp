/*
 * Finds what is mounted from a device or from a whole disk, opens a mount's root folder and
 * unmounts a disk's volumes. Lookups start from a fresh read of /proc/self/mountinfo, parsed into
 * entries that are matched by device number and, for whole disks, also by source path. The table
 * may change after it is read, so openMountRootOfDevice checks what it opened against the entry,
 * and unmountVolumes passes the mount's number along with its path.
 */
#include "daemon/devicenames.h"
#include "daemon/diskutil.h"
#include "platform/fileio.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kr {

namespace {

std::string unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // An escape needs three more characters after the backslash. "my\040disk" becomes "my
        // disk", as octal 040 is 32, a space; a backslash without three octal digits after it is
        // kept as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string oct = field.substr(i + 1, 3);
            if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(oct.c_str(), nullptr, 8));
                // Skips the three digits; the loop's own step passes the backslash.
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<MountEntry> currentMounts()
{
    // A table that cannot be read is treated as an empty one.
    return parseMountInfo(readFileText("/proc/self/mountinfo").valueOr(""));
}

std::optional<dev_t> deviceNumber(const std::string &path)
{
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    // st_rdev is the device the node stands for; st_dev would be the file system that holds the
    // node.
    return st.st_rdev;
}

// A disk and each of its partitions (sysfs): their device numbers and their
// nodes' paths.
struct DiskNodes
{
    std::vector<dev_t> devices;
    std::vector<std::string> paths;
};

DiskNodes diskAndPartitions(const std::string &devicePath)
{
    DiskNodes nodes;
    const std::string disk = wholeDiskOf(paths::baseName(devicePath));
    // A name sysfs does not know has no partitions to list, so just the given path is matched,
    // with its device number if it is a block device.
    if (disk.empty()) {
        if (auto d = deviceNumber(devicePath))
            nodes.devices.push_back(*d);
        nodes.paths.push_back(devicePath);
        return nodes;
    }
    if (auto d = deviceNumber("/dev/" + disk))
        nodes.devices.push_back(*d);
    nodes.paths.push_back("/dev/" + disk);
    const std::string sys = "/sys/class/block/" + disk;
    if (DIR *dir = ::opendir(sys.c_str())) {
        while (dirent *e = ::readdir(dir)) {
            const std::string name = e->d_name;
            // The disk's folder also holds attributes such as "size" and "queue". Partitions are
            // the entries whose names begin with the disk's, as "sdb1" does in "sdb".
            if (name.rfind(disk, 0) != 0 || name == disk)
                continue;
            auto text = readFileText(sys + "/" + name + "/dev");
            unsigned maj = 0, min = 0;
            // The "dev" file reads like "8:17", major and minor. An entry without a readable one
            // is not taken as a partition.
            if (text && std::sscanf(text->c_str(), "%u:%u", &maj, &min) == 2) {
                nodes.devices.push_back(makedev(maj, min));
                nodes.paths.push_back("/dev/" + name);
            }
        }
        ::closedir(dir);
    }
    return nodes;
}

} // namespace

std::vector<MountEntry> parseMountInfo(const std::string &text)
{
    std::vector<MountEntry> entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, majmin, root, point;
        if (!(fields >> id >> parent >> majmin >> root >> point))
            continue;
        unsigned maj = 0, min = 0;
        if (std::sscanf(majmin.c_str(), "%u:%u", &maj, &min) != 2)
            continue;
        // Optional fields end at "-", then the type and the source.
        std::string word, type, source;
        // The number of optional fields varies, so the source cannot be found by counting. In "29
        // 1 8:17 / /mnt/a rw shared:5 - ext4 /dev/sdb1 rw" this skips "rw" and "shared:5" and
        // stops at "-"; the entry gets device 8:17, number 29, mount point "/mnt/a" and source
        // "/dev/sdb1".
        while (fields >> word && word != "-") {
        }
        fields >> type >> source;
        entries.push_back({makedev(maj, min),
                           std::strtoull(id.c_str(), nullptr, 10),
                           unescape(point),
                           unescape(source)});
    }
    return entries;
}

std::optional<std::string> mountPointOfDevice(const std::string &devicePath)
{
    auto dev = deviceNumber(devicePath);
    if (!dev)
        return std::nullopt;
    // The first entry in the table wins when the device is mounted in several places. The source
    // is not compared here, so a FUSE mount, which has a device number of its own, is not found.
    for (const MountEntry &m : currentMounts())
        if (m.device == *dev)
            return m.mountPoint;
    return std::nullopt;
}

Result<PinnedMount> openMountRootOfDevice(const std::string &devicePath)
{
    auto dev = deviceNumber(devicePath);
    if (!dev)
        return Error::posix(ENODEV, "not a block device", devicePath);
    std::optional<MountEntry> mount;
    for (MountEntry &m : currentMounts())
        if (m.device == *dev) {
            mount = std::move(m);
            break;
        }
    if (!mount)
        return Error::posix(ENOENT, "nothing is mounted from the device", devicePath);
    // The table names the mount point by its real path: no link lies on it.
    open_how how{};
    // O_PATH only pins the place and gives no right to read it. The checks below run on this
    // descriptor, and the folder is opened for reading after they pass.
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // O_NOFOLLOW covers only the last component; these flags refuse a link in any component.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = int(::syscall(SYS_openat2, AT_FDCWD, mount->mountPoint.c_str(), &how, sizeof how));
    // Only a kernel that lacks the call gets the plain open. Other errors, such as ELOOP for a
    // link on the way, must stay failures, or the fallback would follow that link.
    if (fd < 0 && errno == ENOSYS)
        fd = ::open(mount->mountPoint.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Error::fromErrno("cannot open the mount point", mount->mountPoint);
    UniqueFd place(fd);
    // What was opened is judged, not the name (a kernel without openat2
    // holds only the last step of the way to no link).
    struct statx found
    {};
    // The empty path with AT_EMPTY_PATH examines the descriptor itself, so the name is not looked
    // up a second time.
    if (::statx(
            place.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MNT_ID, &found)
        != 0)
        return Error::fromErrno("cannot read the mount point", mount->mountPoint);
    const bool sameDevice = makedev(found.stx_dev_major, found.stx_dev_minor) == *dev;
    // The mount number and the mount-root attribute are compared only when the kernel reports
    // them; an older kernel leaves just the device comparison to decide.
    const bool sameMount = !(found.stx_mask & STATX_MNT_ID) || found.stx_mnt_id == mount->id;
    const bool mountRoot = !(found.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
                           || (found.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (!sameDevice || !sameMount || !mountRoot)
        return Error::posix(EXDEV,
                            "the mount point no longer leads to the volume of " + devicePath,
                            mount->mountPoint);
    // Opened for reading as the folder it is, without a name.
    UniqueFd root(::openat(place.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The folder was opened as "." relative to the checked descriptor, so a change to the path
    // since then cannot redirect it.
    if (!root)
        return Error::fromErrno("cannot open the mount point", mount->mountPoint);
    return PinnedMount{std::move(root), mount->mountPoint};
}

bool isMountedVolume(const std::string &dev)
{
    const std::string path = "/dev/" + dev;
    // A partition is looked up by its own device number alone. A name unknown to sysfs also goes
    // this way, because its whole disk is "".
    if (wholeDiskOf(dev) != dev)
        return mountPointOfDevice(path).has_value();
    auto points = DaemonDiskHelpers().mountedVolumesOfDisk(path);
    return points && !points->empty();
}

namespace {

// The mounts of a disk and its partitions (`node`: the block device's path),
// in the table's order.
std::vector<MountEntry> mountsOfDisk(const std::string &node)
{
    const DiskNodes nodes = diskAndPartitions(node);
    std::vector<MountEntry> found;
    for (MountEntry &m : currentMounts()) {
        // Either match is enough: the number finds ordinary mounts, whatever name their source
        // has, and the source finds FUSE mounts. The entry is moved out only after both
        // comparisons.
        const bool byNumber = std::find(nodes.devices.begin(), nodes.devices.end(), m.device)
                              != nodes.devices.end();
        const bool bySource
            = std::find(nodes.paths.begin(), nodes.paths.end(), m.source) != nodes.paths.end();
        if (byNumber || bySource)
            found.push_back(std::move(m));
    }
    return found;
}

} // namespace

Result<std::vector<std::string>>
DaemonDiskHelpers::mountedVolumesOfDisk(const std::string &devicePath)
{
    std::vector<std::string> points;
    for (const MountEntry &m : mountsOfDisk(blockDeviceName(devicePath)))
        points.push_back(m.mountPoint);
    return points;
}

Status DaemonDiskHelpers::unmountVolumes(const std::string &devicePath)
{
    const std::vector<MountEntry> mounts = mountsOfDisk(blockDeviceName(devicePath));
    Status result;
    // Deepest mounts first; each where the table showed it (a mount point
    // may lie in a user's own folder, which the user may change meanwhile).
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        if (int error = unmountMount(it->mountPoint, it->id, 0); error != 0 && result)
            result = Error::posix(error, "cannot unmount", it->mountPoint);
    return result;
}

} // namespace kr
