#pragma once

// The daemon's disk helpers: which file systems are mounted from a device or
// from any partition of a disk (from /proc/self/mountinfo, matched by device
// number, and FUSE mounts by their source, with no limit on the number of
// mounts), and the ordinary unmount of them. Also the real implementation of the partition library's
// DiskHelpers.

#include "partition/diskhelpers.h"
#include "platform/uniquefd.h"

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr {

struct MountEntry
{
    dev_t device = 0;
    // The mount's number in the table (its line's first field).
    uint64_t id = 0;
    std::string mountPoint;
    // What was mounted, as mountinfo names it ("/dev/sdb1"; a FUSE mount's
    // device number is its own, so its source is what names the device).
    std::string source;
};

// Parses mountinfo text; malformed lines are skipped. Mount points and
// sources have their octal escapes ("\040") decoded.
std::vector<MountEntry> parseMountInfo(const std::string &text);

// The mount point of the file system on `devicePath` itself; none when it
// is not mounted.
std::optional<std::string> mountPointOfDevice(const std::string &devicePath);

// The root folder of the file system mounted from `devicePath` itself, open
// for reading, and its mount point as the table names it. The mount point is
// opened without following a link anywhere on the way, and what was opened
// must be that very mount (its number in the table), of that device, and the
// mount's root: a folder renamed, or a link put in its place, on the way to a
// mount point in a user's own folder cannot lead root's work to another
// volume. ENOENT when nothing is mounted from the device, EXDEV when the
// mount point leads elsewhere now.
struct PinnedMount
{
    UniqueFd root;
    std::string mountPoint;
};
Result<PinnedMount> openMountRootOfDevice(const std::string &devicePath);

// Whether a file system is mounted from the kernel device `dev` ("sdb2"),
// or, for a whole disk, from the disk or any of its partitions.
bool isMountedVolume(const std::string &dev);

class DaemonDiskHelpers : public partition::DiskHelpers
{
public:
    Result<std::vector<std::string>> mountedVolumesOfDisk(const std::string &devicePath) override;
    // No force; a volume still busy after unmountAt's tries stays and the
    // call fails.
    Status unmountVolumes(const std::string &devicePath) override;
};

} // namespace kr
