#pragma once

// A device source for tests: a set of drives, partitions and mounts read
// from a property-list fixture, changed by the test while the controller
// runs. It shows what loop devices cannot: USB, SATA, optical, RAID and RAM
// disks, private images, startup volumes.
//
// Fixture: a dictionary with
//   "devices": array of dictionaries, each with "name", "major", "minor",
//       "properties" (the device's property dictionary; "BSD Name" defaults
//       to the name), and optionally "parent", "serviceName",
//       "interconnect", "location", "vendor", "product", "serial",
//       "mediumType", "backingFile", "optical" ("CD", "DVD", "BD"),
//       "statistics";
//   "mounts": array of dictionaries with "device" (a device's name),
//       "mountPoint", "fsType", and optionally "readOnly", "hidden",
//       "journaled", "root", "blockSize", "blocks", "freeBlocks",
//       "availableBlocks", "files", "freeFiles";
//   "bootTime": seconds since 1970.
//
// Threads: the change functions may be called from any thread; the events
// reach the controller on its disk-monitor thread.

#include "media/devicesource.h"

#include <map>
#include <mutex>

namespace kr::media {

class FakeDeviceSource final : public DeviceSource
{
public:
    static Result<std::unique_ptr<FakeDeviceSource>> fromPlist(std::string_view bytes);
    static Result<std::unique_ptr<FakeDeviceSource>> fromValue(const Value &fixture);
    static DeviceRecord recordFromValue(const Value &device);

    std::vector<DeviceRecord> enumerate() override;
    std::optional<DeviceRecord> read(const std::string &name) override;
    std::vector<MountEntry> mounts() override;
    Result<FsStats> statFileSystem(const std::string &path) override;
    int64_t bootTime() override;
    Status start(RunLoop &loop, Handler handler) override;
    void stop() override;

    // Changes, each reported to the controller as its event.
    // Without `announce` the device is only there to be read (a disk the
    // kernel reports only through its partition).
    void addDevice(DeviceRecord record, bool announce = true);
    void changeDevice(DeviceRecord record);
    void removeDevice(const std::string &name);
    // Replaces the mount table (entries name their device by major:minor).
    void setMounts(std::vector<MountEntry> mounts);
    // New figures of the file system mounted at `mountPoint`, as the file
    // system changes by itself: no event is reported.
    void setFileSystemStats(const std::string &mountPoint, const FsStats &stats);
    // A mount entry for a device of the fixture.
    std::optional<MountEntry> mountEntryFor(const std::string &device,
                                            const std::string &mountPoint,
                                            const std::string &fsType,
                                            const FsStats &stats = {}) const;

private:
    struct Shared;
    FakeDeviceSource();
    void report(std::vector<DeviceEvent> events);

    std::shared_ptr<Shared> m_shared;
};

} // namespace kr::media
