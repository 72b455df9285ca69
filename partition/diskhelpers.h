#pragma once

// What the partition library needs from the daemon's disk helpers: the
// block-device name of a raw device path, and the volumes mounted from a
// disk with a way to unmount them. The daemon supplies its own
// implementation; NoDiskHelpers knows of no mounted volumes, and
// FakeDiskHelpers scripts answers for tests.

#include "platform/error.h"

#include <string>
#include <vector>

namespace kr::partition {

class DiskHelpers
{
public:
    virtual ~DiskHelpers() = default;

    // "/dev/r" + name -> "/dev/" + name; any other path unchanged. Linux has
    // no separate raw nodes.
    virtual std::string blockDeviceName(const std::string &rawPath) const;
    // Mount points of every file system on the disk of `devicePath` (the
    // whole disk or any of its partitions).
    virtual Result<std::vector<std::string>> mountedVolumesOfDisk(const std::string &devicePath)
        = 0;
    // An ordinary unmount of each volume of the disk; never forced, so a
    // volume with open files stays mounted and the call fails.
    virtual Status unmountVolumes(const std::string &devicePath) = 0;
};

class NoDiskHelpers : public DiskHelpers
{
public:
    Result<std::vector<std::string>> mountedVolumesOfDisk(const std::string &) override
    {
        return std::vector<std::string>{};
    }
    Status unmountVolumes(const std::string &) override { return {}; }
};

class FakeDiskHelpers : public DiskHelpers
{
public:
    std::vector<std::string> mounted;
    bool unmountSucceeds = true;
    int unmountCalls = 0;

    Result<std::vector<std::string>> mountedVolumesOfDisk(const std::string &) override
    {
        return mounted;
    }
    Status unmountVolumes(const std::string &path) override
    {
        ++unmountCalls;
        if (!unmountSucceeds)
            return Error::posix(EBUSY, "volume is in use", path);
        mounted.clear();
        return {};
    }
};

} // namespace kr::partition
