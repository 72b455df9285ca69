#pragma once

// The platform calls under the defragmenter's device access: the mount
// test, opening with or without an exclusive claim, the writable and
// geometry questions and switching off read-ahead. One Linux
// implementation (deviceio_linux.cpp); tests use image files and loop
// devices, which it serves as well.

#include <cstdint>
#include <string>

namespace deviceio {

struct MountState
{
    bool mounted = false;
    bool readOnly = false;
};

// Whether a file system on the device (or, for a whole disk, on one of its
// partitions) is mounted, and whether read-only. A path that cannot be
// resolved counts as not mounted. "/dev/rNAME" stands for "/dev/NAME".
MountState mountState(const std::string &path);

// "/dev/rNAME" becomes "/dev/NAME" when the first does not exist and the
// second does; other paths are returned as they are.
std::string resolveRawPath(const std::string &path);

struct Opened
{
    int fd = -1;
    int error = 0;       // errno when fd < 0
    bool direct = false; // opened without the system's data cache
};

// Opens for reading and writing (exclusive: claims a block device with
// O_EXCL) or reading only, close-on-exec, bypassing the page cache where
// the file system allows it, with read-ahead off.
Opened open(const std::string &path, bool readWrite, bool exclusive);

// 0 and sets `writable`, or an errno.
int isWritable(int fd, bool &writable);

// 0 and the geometry, or an errno. A regular file counts as 512-byte blocks.
int geometry(int fd, uint32_t &blockSize, uint64_t &blockCount);

// Makes the device's written data durable (a cache flush); 0 or an errno.
int synchronize(int fd);

} // namespace deviceio
