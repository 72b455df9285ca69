#pragma once

// Device names that clients send ("dev", "destdev"): checked before the
// daemon builds a path from them. A name is a kernel block-device name
// ("sdb", "sdb2", "nvme0n1p3", "loop4p1"): letters, digits, '.', '_' and '-',
// not starting with '.' or '-', and a block device the kernel knows
// (/sys/class/block/<name>). The device path is "/dev/" + name, which stands
// for the "/dev/r" + name of other systems.

#include "platform/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

// The pure part of the check: the spelling alone.
bool isPlausibleDeviceName(std::string_view name);

// "/dev/" + name for a known block device; EINVAL for a bad spelling,
// ENODEV for a device the kernel does not know.
Result<std::string> devicePathForName(const std::string &name);

// The kernel's name of partition `number` of disk `disk`: disk + number, or
// disk + "p" + number when the disk's name ends in a digit ("sdb" 2 ->
// "sdb2", "loop0" 2 -> "loop0p2"); "" for number 0.
std::string partitionDeviceName(const std::string &disk, uint32_t number);

// The whole disk of a partition ("loop4p1" -> "loop4"), from sysfs; the
// name itself for a whole disk; "" when unknown.
std::string wholeDiskOf(const std::string &name);

} // namespace kr
