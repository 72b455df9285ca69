#pragma once

// Patient opening of disk devices and recognition of a disk's partitioning
// scheme from its first sectors.
//
// A device that is busy right after an unmount, a partition change or a
// tool's exit is retried for a while. When it stays busy because volumes of
// the disk are mounted, they are unmounted the ordinary way (never forced)
// and the open is tried once more. An open for writing of a block device is
// exclusive (O_EXCL): it is the claim on the disk. On a disk the daemon has
// already claimed for the caller, the access says so (underClaim): no second
// exclusive open is made (the claim refuses it and already keeps everyone
// else out), and volumes of the disk that are mounted are unmounted first.

#include "partition/blockdevice.h"
#include "partition/diskhelpers.h"

#include <chrono>
#include <functional>

namespace kr::partition {

// Table-type codes shared with the daemon's clients.
enum class TableType : int32_t {
    None = 0,
    AppleMap = 1,
    Gpt = 2, // GPT with a protective MBR
    MbrOnly = 3,
    GptHybrid = 4, // GPT with a hybrid MBR
};
const char *tableTypeName(TableType type);

// How devices are opened; tests replace the system calls and the clock.
struct DeviceAccess
{
    std::function<Result<UniqueFd>(const std::string &path, int flags)> open;
    std::function<void(std::chrono::milliseconds)> sleep;
    DiskHelpers *helpers = nullptr; // none: no volume is ever unmounted
    int busyTries = 50;             // opens while the device answers EBUSY
    int waitTries = 30;             // opens while waiting for a device
    std::chrono::milliseconds interval{100};
    // The caller's claim holds the disk's exclusive open: opens are made
    // without O_EXCL, after an ordinary unmount of the disk's mounted
    // volumes (a volume that stays mounted refuses the open with EBUSY).
    bool underClaim = false;

    DeviceAccess(); // system open(2) and sleep
};

// Opens `path` with `flags`, retrying while it is busy; then, when volumes
// of its disk are mounted, unmounts them and tries once more. A device that
// stays busy answers EBUSY with the message "device is busy".
Result<UniqueFd>
pt_retry_open(const std::string &path, int flags, const DeviceAccess &access = DeviceAccess());
// Waits (up to waitTries × interval) until `path` opens for reading and
// writing; answers that descriptor.
Result<UniqueFd> pt_waitopen(const std::string &path, const DeviceAccess &access = DeviceAccess());
Status pt_wait_openable(const std::string &path, const DeviceAccess &access = DeviceAccess());

// Opens a device node or image file as a BlockDevice. A bare name ("sdb")
// means "/dev/sdb"; "/dev/r" + name means "/dev/" + name where the raw node
// does not exist. Read-write opens of block devices are exclusive.
Result<std::unique_ptr<FileBlockDevice>> openBlockDevice(const std::string &path,
                                                         OpenMode mode,
                                                         const DeviceAccess &access
                                                         = DeviceAccess(),
                                                         uint32_t imageSectorSize = 512);

// The scheme of a disk from its first 8 KiB. Answers None for a disk too
// small to hold a table or with sectors above 4096 bytes, and an error when
// the sectors cannot be read.
Result<TableType> pt_detect_type(BlockDevice &device);
// Opens `path` read-only, detects, closes; None when it cannot be opened.
TableType pt_detect_type_at(const std::string &path, uint32_t imageSectorSize = 512);

} // namespace kr::partition
