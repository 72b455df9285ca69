#pragma once

// Where the media model learns about block devices and mounts.
//
// A DeviceSource lists every medium of the machine (disks, partitions, loop
// devices, RAM disks), reads one device's facts on demand, reads the mount
// table and file-system figures, and reports changes: devices that came,
// went or changed, and a changed mount table. The media controller runs it on
// its disk-monitor thread; nothing here is called from another thread.
//
// A DeviceRecord carries two kinds of facts. `properties` holds what the
// media object stores as it stands, under the keys the rest of the model
// reads ("BSD Name", "Size" in bytes, "Preferred Block Size" in bytes,
// "Writable", "Ejectable", "Removable", "Whole", "Leaf", "Content",
// "Content Hint", "RAID", "UUID", "Type"); the other fields describe the
// device's place and hardware (parent, transport texts, vendor, serial,
// backing file, statistics), from which the media object derives its
// attributes.
//
// The Linux source reads sysfs, the kernel's uevents and
// /proc/self/mountinfo (devicesource_linux.cpp); the fake source replays a
// property-list fixture and events a test injects (devicesource_fake.h).

#include "media/mediacontent.h"
#include "platform/error.h"
#include "platform/value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {
class RunLoop;
}

namespace kr::media {

enum class OpticalClass { None, CD, DVD, BD };

struct DeviceRecord
{
    std::string name; // kernel device name, "sda1"
    uint32_t major = 0;
    uint32_t minor = 0;
    Value::Dictionary properties;

    // The whole disk a partition lies in; empty for a whole disk.
    std::string parent;
    // The device's own name as the system shows it (a drive's vendor and
    // model, a partition's name in its table, else the kernel name).
    std::string serviceName;
    // Interconnect and location texts ("USB", "SATA", "Virtual Interface",
    // "RAM"; "Internal", "External", "File"); empty when not known.
    std::string interconnect;
    std::string location;
    std::string vendor;
    std::string product;
    std::string serial;
    // "Solid State" or "Rotational"; none when the device does not say.
    std::optional<std::string> mediumType;
    // The file behind a loop device.
    std::string backingFile;
    OpticalClass optical = OpticalClass::None;
    // Transfer statistics ("Operations (Read)", "Bytes (Read)", ...).
    Value::Dictionary statistics;
};

// File-system figures of a mounted volume (statfs); counts in blocks of
// `blockSize` bytes.
struct FsStats
{
    uint64_t blockSize = 0;
    uint64_t blocks = 0;
    uint64_t freeBlocks = 0;
    uint64_t availableBlocks = 0; // free blocks an ordinary user may take
    uint64_t files = 0;
    uint64_t freeFiles = 0;
};

// One line of the mount table.
struct MountEntry
{
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string source;     // as the table names it, "/dev/loop0p2"
    std::string mountPoint; // unescaped
    std::string root;       // the mounted folder of the file system, "/" for all of it
    std::string fsType;     // "ext4", "vfat", ...
    bool readOnly = false;
    // A system-private mount, kept from browsing (under /run, /snap, ...).
    bool hidden = false;
    // The file system's journal is active, where the type alone does not
    // say (HFS+).
    bool journaled = false;
    FsStats stats; // read when the table was read
};

struct DeviceEvent
{
    enum class Kind { Add, Remove, Change };
    Kind kind = Kind::Change;
    std::string name;
};

class DeviceSource
{
public:
    struct Handler
    {
        // A batch of device events, in the order they happened.
        std::function<void(const std::vector<DeviceEvent> &)> devices;
        // The mount table changed.
        std::function<void()> mountsChanged;
    };

    virtual ~DeviceSource() = default;

    // Every medium present now: whole disks first, each followed by nothing;
    // partitions after all disks. Devices without a medium (an unattached
    // loop device, an empty drive) are left out.
    virtual std::vector<DeviceRecord> enumerate() = 0;
    // One device's facts now; none when it is gone or holds no medium.
    virtual std::optional<DeviceRecord> read(const std::string &name) = 0;
    // The mount table now, with each entry's file-system figures.
    virtual std::vector<MountEntry> mounts() = 0;
    virtual Result<FsStats> statFileSystem(const std::string &path) = 0;
    // The kernel's boot time, seconds since 1970.
    virtual int64_t bootTime() = 0;

    // Starts reporting changes through `handler` on `loop` (the calling
    // thread's loop). stop() ends it; both on the loop's thread.
    virtual Status start(RunLoop &loop, Handler handler) = 0;
    virtual void stop() = 0;
};

struct LinuxSourceOptions
{
    // The kernel does not announce every change (partitions added with
    // BLKPG come without an event on some kernels), so the device list is
    // also compared with sysfs this often.
    std::chrono::milliseconds rescanInterval{1000};
    // Partition tables are read to name the content of disks and
    // partitions; this needs read access to the device nodes. A process
    // that is not root asks the daemon, while connected, instead.
    bool readPartitionTables = true;
    // Reads the table of a whole disk (by name); unset: as above.
    std::function<Result<DiskContent>(const std::string &disk)> readContent;
};

std::unique_ptr<DeviceSource> makeLinuxDeviceSource(const LinuxSourceOptions &options = {});

} // namespace kr::media
