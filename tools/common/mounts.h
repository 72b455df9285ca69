#pragma once

// Mount and device-name helpers of the tools. Mounts come from the kernel's
// mount table (/proc/self/mountinfo); a device counts as mounted when a
// mount's source names it or when a mount's device number is the device's,
// or, for a whole disk, one of its partitions' (from sysfs). Tools never
// open devices exclusively: the daemon's claim holds the disk's exclusive
// open, so this test is what keeps them off mounted file systems.
//
// Device names: the "raw" node /dev/r<name> of the other platform is
// /dev/<name> here, read with O_DIRECT; a /dev/r<name> path whose node does
// not exist stands for /dev/<name>.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kr::toolcommon {

struct MountEntry
{
    dev_t device = 0;       // major:minor of the mounted file system
    std::string mountPoint; // unescaped
    std::string source;     // unescaped mount source ("/dev/sda1", "tmpfs", ...)
    bool readOnly = false;  // per-mount or super-block "ro"
    std::string fsType;     // "ext4", "fuseblk", "tmpfs", ...
};

// Parses mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// Where the helpers look; tests point them at files of their own.
struct MountSources
{
    std::string mountInfoPath = "/proc/self/mountinfo";
    std::string sysfsRoot = "/sys";
};

// "/dev/r<name>" when no such node exists becomes "/dev/<name>"; any other
// path is returned unchanged.
std::string resolveDeviceNode(const std::string &path);

// The device numbers of a block device and, for a whole disk, of each of
// its partitions, read from <sysfs>/dev/block/<maj>:<min>.
std::vector<dev_t> deviceAndPartitions(dev_t device, const std::string &sysfsRoot);

// 1 when a mounted file system comes from the device at `path` (with
// `writableOnly`, read-only mounts do not count). A mount table that cannot
// be read counts as nothing mounted.
bool findDeviceMount(const std::string &path, bool writableOnly, const MountSources &sources = {});
inline bool isDeviceMounted(const std::string &path, const MountSources &sources = {})
{
    return findDeviceMount(path, false, sources);
}
inline bool isDeviceMountedReadWrite(const std::string &path, const MountSources &sources = {})
{
    return findDeviceMount(path, true, sources);
}

// The source device of the file system that holds `path`, or the path
// itself for a "/dev" path or when the file system cannot be found.
std::string devicePathForMount(const std::string &path, const MountSources &sources = {});

// The raw form of a device name. Here that is the block node itself.
std::string rawDevicePath(const std::string &device);

// devicePathForMount, then rawDevicePath.
std::string rawDeviceForPath(const std::string &path, const MountSources &sources = {});

} // namespace kr::toolcommon
