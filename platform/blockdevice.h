#pragma once

// Block I/O: one interface for a device node or an image file, with the
// Linux implementation (blockdevice_linux.cpp) and a fault-injecting fake
// for tests (blockdevice_fake.h).
//
// The object interface (BlockDevice) moves whole blocks at byte offsets.
// Reads and writes bypass the page cache where the file allows it, so every
// block really comes from the medium; buffers must then be aligned to
// bufferAlignment(). One device object may be read from two threads (a
// timed reader hands a read to a worker and may give up waiting), so
// implementations keep no per-call state.
//
// The descriptor functions further down serve code that is handed a
// descriptor rather than a device object (the HFS Plus volume library and
// the format probe): any byte range, through an aligned bounce buffer when
// the descriptor is uncached.
//
// Nothing here opens a device exclusively: whoever changes a disk opens it
// with the claim rule's flags (openDeviceDescriptor takes them).

#include "platform/error.h"
#include "platform/uniquefd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

namespace kr {

enum class DeviceKind { Block, Character, File };

class BlockDevice
{
public:
    virtual ~BlockDevice() = default;

    virtual const std::string &path() const = 0;
    virtual DeviceKind kind() const = 0;

    // Logical block size in bytes, and the device size in those blocks. For
    // a file: its preferred I/O size, and its length in such blocks.
    virtual Result<uint32_t> blockSize() = 0;
    virtual Result<uint64_t> blockCount() = 0;
    // Largest single transfer the driver takes, in bytes; 0 when unknown.
    virtual uint64_t maxTransferBytes() = 0;

    // One positioned transfer; answers the bytes moved (fewer only at the
    // end of the device) or the errno of the failure.
    virtual Result<size_t> readAt(void *buf, size_t size, uint64_t offset) = 0;
    virtual Result<size_t> writeAt(const void *buf, size_t size, uint64_t offset) = 0;
    // Flushes the drive's write cache.
    virtual Status flush() = 0;

    // Alignment of buffer addresses that readAt/writeAt need.
    virtual size_t bufferAlignment() const = 0;

    // The open descriptor behind the device, for the kernel requests this
    // interface does not carry (partition updates); -1 when there is none.
    // The device keeps owning it.
    virtual int descriptor() const { return -1; }
};

// Memory aligned for direct I/O; owns its bytes, movable.
class AlignedBuffer
{
public:
    // Whether a new buffer's bytes are zeros, or left as they come (for a
    // buffer every byte of which is written before it is read).
    enum class Fill { Zeros, None };

    AlignedBuffer() = default;
    // Empty (no bytes) when the allocation fails.
    AlignedBuffer(size_t size, size_t alignment, Fill fill = Fill::Zeros);
    AlignedBuffer(AlignedBuffer &&o) noexcept;
    AlignedBuffer &operator=(AlignedBuffer &&o) noexcept;
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    ~AlignedBuffer();

    uint8_t *data() { return m_data; }
    const uint8_t *data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_data == nullptr; }

private:
    uint8_t *m_data = nullptr;
    size_t m_size = 0;
};

enum class OpenMode { ReadOnly, ReadWrite };

// Opens `path` with `flags` (O_CLOEXEC added). When `flags` ask for
// O_DIRECT and the file system refuses it (tmpfs), the open is made again
// without it; `direct`, when given, says which it was. The caller adds
// O_EXCL when the claim rule asks for it.
Result<UniqueFd> openDeviceDescriptor(const std::string &path, int flags, bool *direct = nullptr);

// Opens a block device, character device or regular file for block I/O
// without the page cache (O_DIRECT; a file system that refuses it gets
// buffered I/O with read-ahead off). Never opens exclusively.
Result<std::shared_ptr<BlockDevice>> openBlockDevice(const std::string &path, OpenMode mode);

// Block I/O over a descriptor the caller opened itself (for example with
// openat inside a folder's descriptor); direct when it was opened with
// O_DIRECT. `path` only names it in errors. Takes ownership of `fd`.
Result<std::shared_ptr<BlockDevice>> adoptBlockDevice(int fd, const std::string &path);

// Whether the medium behind `path` takes writes: a block device that is not
// read-only and not an optical (ROM) drive. Files and character devices
// answer false: the tools spare and verify only real block devices.
bool mediumIsWritable(const std::string &path, const std::string &sysfsRoot = "/sys");

// Asks the kernel to treat this process's I/O as idle-class (low priority).
void setLowIoPriority();

// ---- Descriptor functions ----

// The driver's own answers for a block device: its logical block size
// (positive) and its size in bytes. Anything else (a file, a driver that
// cannot say) answers the errno.
Result<uint32_t> driverBlockSize(int fd);
Result<uint64_t> driverSizeBytes(int fd);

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
// (EIO for a short read: the end of the device was reached). Descriptors
// opened with O_DIRECT read through an aligned bounce buffer.
int readExact(int fd, void *buf, size_t size, uint64_t offset);
// Writes exactly `size` bytes at `offset`: 0 or the errno. Descriptors
// opened with O_DIRECT get a read-modify-write of the aligned blocks.
int writeExact(int fd, const void *buf, size_t size, uint64_t offset);
// Flushes written data to the medium, and the drive's cache.
int flushDevice(int fd);

} // namespace kr
