#pragma once

// Block I/O of the tools: one interface for a device node or an image file,
// with a Linux implementation (below) and a fault-injecting fake for tests
// (tools/common/testing). Sizes and offsets are bytes; the block size is
// the device's logical block size. Reads and writes bypass the page cache
// where the file allows it, so every block really comes from the medium;
// buffers must then be aligned to bufferAlignment().
//
// One device object may be read from two threads (the timed reader hands a
// read to a worker and may give up waiting), so implementations keep no
// per-call state.

#include "platform/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

namespace kr::toolcommon {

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
};

// Memory aligned for direct I/O; owns its bytes, movable.
class AlignedBuffer
{
public:
    AlignedBuffer() = default;
    // Empty (no bytes) when the allocation fails.
    AlignedBuffer(size_t size, size_t alignment);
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

} // namespace kr::toolcommon
