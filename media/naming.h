#pragma once

// Device names and paths. Kernel device names stand for the BSD names of the
// media model; the raw device "/dev/r" + name is the block device itself
// (opened with O_DIRECT by whoever needs uncached I/O).

#include <string>

namespace kr::media {

// "/dev/" + name.
std::string devicePathForBSDName(const std::string &bsdName);
// The raw device: also "/dev/" + name.
std::string rawDevicePathForBSDName(const std::string &bsdName);
// Partition n of disk D: D + n, or D + "p" + n when D ends in a digit.
std::string partitionBSDName(const std::string &disk, unsigned number);
// A name is a plain kernel device name: letters, digits, '-', '_', '.', '!'
// (sysfs spells '/' as '!'), not empty, not "." or "..".
bool isPlainDeviceName(const std::string &name);
// A whole disk's name as the system shows it: its vendor and model; a loop
// device's backing file's name; else the kernel name. A vendor given as a
// bus vendor number ("0x1af4", as virtio disks give it) names nothing.
std::string diskTitle(const std::string &vendor,
                      const std::string &product,
                      const std::string &backingFile,
                      const std::string &kernelName);
// Whether a device's vendor text is a bus vendor number ("0x" and hex
// digits) rather than a name.
bool isVendorNumber(const std::string &vendor);

} // namespace kr::media
