#pragma once

// A loop device over an image file, for tests.
//
// attach() runs `losetup --find --show` (or attaches the device asked
// for). These kernels parse no partition tables, so `losetup -P` would make
// no partition devices: addPartitions() runs `partx -a` and waits for the
// /dev/loopNpK nodes (their creation in /dev, watched with inotify). The
// destructor (or detach()) removes the partition devices (BLKPG, as
// `partx -d`) and then detaches, also when the test failed half-way. A
// partition that udev's or blkid's probe holds open for a moment answers
// busy; the removal (or partx -a, whose partition number is still taken
// then) is tried again, for up to 10 seconds. Test programs using it take
// the CTest resource lock "loop". Movable, not copyable; not thread-safe.

#include "platform/error.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kr::test {

struct LoopOptions
{
    bool readOnly = false;
    // Logical sector size in bytes (512 or 4096); 0 keeps the default, 512.
    unsigned sectorSize = 0;
    // --direct-io=on: I/O goes to the backing file without the page cache,
    // so errors of the backing file reach the loop device's reader.
    bool directIo = false;
    // The loop device to use ("/dev/loopN"); empty: the first free one.
    // Attaching fails when that device is in use.
    std::string device;
};

class LoopDevice
{
public:
    static Result<LoopDevice> attach(const std::string &image, const LoopOptions &options = {});

    LoopDevice(LoopDevice &&other) noexcept;
    LoopDevice &operator=(LoopDevice &&other) noexcept;
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    ~LoopDevice();

    // "/dev/loopN" and "loopN".
    const std::string &path() const { return m_path; }
    std::string name() const;
    // "/dev/loopNpK" (the node exists only after addPartitions()).
    std::string partitionPath(int number) const;

    // Tells the kernel about the partitions of the table on the device
    // (partx -a) and answers their device paths in table order, once their
    // nodes exist. Fails when the device has no partition table.
    Result<std::vector<std::string>> addPartitions();
    // Removes every partition device of this loop device (as partx -d does);
    // fine when there are none. `whileBusy`, when set, is called after each busy
    // answer before partx runs again.
    Status removePartitions(const std::function<void()> &whileBusy = {});
    // Removes partition device `number` alone (as partx -d --nr does), tried
    // again while another program holds it; fine when it is gone.
    Status removePartition(int number, const std::function<void()> &whileBusy = {});
    // Flushes what is cached for the whole device and each partition device
    // (fsync of each node). A writer's last close flushes its node's cache
    // only when no one else holds the node open at that moment (udev and
    // blkid probe after every change), and a node's cache is not seen
    // through the other nodes: flush before reading what another process
    // wrote through a different node.
    Status flush() const;
    // Removes the partitions and detaches. Idempotent.
    Status detach();

private:
    explicit LoopDevice(std::string path);
    std::vector<std::string> partitionNamesInSysfs() const;

    std::string m_path;
};

} // namespace kr::test
