#pragma once

// Positioned I/O and geometry for the descriptors the volume library and
// the format probe are handed. A descriptor may be a block device, a
// character device or a regular file (an image); it may be opened with
// O_DIRECT, in which case reads go through an aligned bounce buffer, so
// callers can read any byte range. Short transfers count as failures.

#include <cstddef>
#include <cstdint>

namespace kr::hfs {

struct DeviceGeometry
{
    // Logical block size in bytes and the size in bytes. A regular file
    // acts as a device of 512-byte blocks and its length. A block size of
    // 0 means the device cannot say; the size then falls back to the
    // descriptor's length, or 0.
    uint32_t blockSize = 0;
    uint64_t bytes = 0;
    uint64_t blockCount() const { return blockSize ? bytes / blockSize : 0; }
};

DeviceGeometry deviceGeometry(int fd);

// Reads exactly `size` bytes at `offset`: 0, or the errno of the failure
// (EIO for a short read: the end of the device was reached).
int readExact(int fd, void *buf, size_t size, uint64_t offset);
// Writes exactly `size` bytes at `offset`: 0 or the errno. Descriptors
// opened with O_DIRECT get a read-modify-write of the aligned blocks.
int writeExact(int fd, const void *buf, size_t size, uint64_t offset);
// Flushes written data to the medium, and the drive's cache.
int flushDevice(int fd);

} // namespace kr::hfs
