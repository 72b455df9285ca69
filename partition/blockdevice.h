#pragma once

// The partition-table library's view of a disk, a partition or an image
// file: the platform's block device (platform/blockdevice.h) addressed in
// sectors, with every range checked against the device. Transfers move
// whole sectors (readSectors/writeSectors); readAt/writeAt on top deblock
// any byte range, reading and rewriting whole sectors around a partial one,
// so the table drivers can work in 512-byte records on a disk with
// 4096-byte sectors. Buffers need no alignment: the view bounces them when
// the device asks for aligned ones (uncached I/O).
//
// A BlockDevice is used by one thread at a time. It does not own a claim on
// the disk by itself; whoever opened it read-write holds the descriptor that
// is the claim (see openBlockDevice), and every write goes through it.

#include "platform/blockdevice.h"
#include "platform/error.h"
#include "platform/uniquefd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kr::partition {

class BlockDevice
{
public:
    // Sectors of `sectorSize` bytes (a multiple of the device's transfer
    // unit) over `device`; `sizeBytes` is cut to whole sectors. `name`
    // names the disk in messages.
    BlockDevice(std::shared_ptr<kr::BlockDevice> device,
                std::string name,
                uint32_t sectorSize,
                uint64_t sizeBytes,
                bool writable);
    virtual ~BlockDevice() = default;

    // Bytes per sector (logical block size): 512 or 4096 for real disks.
    uint32_t sectorSize() const { return m_sectorSize; }
    // Size in bytes, a whole number of sectors.
    uint64_t sizeBytes() const { return m_size; }
    bool writable() const { return m_writable; }
    void setWritable(bool writable) { m_writable = writable; }
    // The path or display name used in messages.
    const std::string &name() const { return m_name; }
    kr::BlockDevice &device() { return *m_device; }
    const std::shared_ptr<kr::BlockDevice> &sharedDevice() const { return m_device; }

    // Whole sectors; `first` and `count` in sectors, inside the device.
    Status readSectors(uint64_t first, uint64_t count, void *buf);
    Status writeSectors(uint64_t first, uint64_t count, const void *buf);
    // Makes earlier writes durable before later ones (fsync / flush).
    Status flush();

    uint64_t sectorCount() const { return sizeBytes() / sectorSize(); }

    // Any byte range inside the device; partial sectors are read, merged and
    // written back whole.
    Status readAt(uint64_t offset, void *buf, size_t size);
    Status writeAt(uint64_t offset, const void *buf, size_t size);
    Result<std::vector<uint8_t>> readBytes(uint64_t offset, size_t size);

private:
    // EINVAL for a range outside the device, EBADF for a write to a
    // read-only device.
    Status checkRange(uint64_t first, uint64_t count, bool forWrite) const;

    std::shared_ptr<kr::BlockDevice> m_device;
    std::string m_name;
    uint32_t m_sectorSize;
    uint64_t m_size;
    bool m_writable;
};

// The platform's open modes: one ReadOnly and ReadWrite for every layer.
using kr::OpenMode;

// A device node or a regular image file opened as a BlockDevice. A block
// device takes its sector size and size from the kernel; an image file has
// 512-byte sectors unless `imageSectorSize` says otherwise (4096 for images
// of 4Kn disks) and its size must be a whole number of sectors.
class FileBlockDevice : public BlockDevice
{
public:
    // Takes over `fd`; `path` names it in messages.
    static Result<std::unique_ptr<FileBlockDevice>>
    fromFd(UniqueFd fd, std::string path, bool writable, uint32_t imageSectorSize = 512);

    bool isRegularFile() const { return m_regular; }
    int fd() const { return sharedDevice()->descriptor(); }

private:
    FileBlockDevice(std::shared_ptr<kr::BlockDevice> device,
                    std::string path,
                    uint32_t sectorSize,
                    uint64_t sizeBytes,
                    bool writable,
                    bool regular)
        : BlockDevice(std::move(device), std::move(path), sectorSize, sizeBytes, writable)
        , m_regular(regular)
    {}

    bool m_regular = false;
};

} // namespace kr::partition
