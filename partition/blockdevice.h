#pragma once

// Block I/O for the partition-table library: a disk, a partition or an image
// file, addressed in bytes but moved in whole sectors. Implementations give
// sector-aligned transfers (readSectors/writeSectors); readAt/writeAt on top
// deblock any byte range, reading and rewriting whole sectors around a
// partial one, so the table drivers can work in 512-byte records on a disk
// with 4096-byte sectors.
//
// A BlockDevice is used by one thread at a time. It does not own a claim on
// the disk by itself; whoever opened it read-write holds the descriptor that
// is the claim (see openBlockDevice), and every write goes through it.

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
    virtual ~BlockDevice() = default;

    // Bytes per sector (logical block size): 512 or 4096 for real disks.
    virtual uint32_t sectorSize() const = 0;
    // Size in bytes, a whole number of sectors.
    virtual uint64_t sizeBytes() const = 0;
    virtual bool writable() const = 0;
    // The path or display name used in messages.
    virtual std::string name() const = 0;

    // Whole sectors; `first` and `count` in sectors, inside the device.
    virtual Status readSectors(uint64_t first, uint64_t count, void *buf) = 0;
    virtual Status writeSectors(uint64_t first, uint64_t count, const void *buf) = 0;
    // Makes earlier writes durable before later ones (fsync / flush).
    virtual Status flush() = 0;

    uint64_t sectorCount() const { return sizeBytes() / sectorSize(); }

    // Any byte range inside the device; partial sectors are read, merged and
    // written back whole.
    Status readAt(uint64_t offset, void *buf, size_t size);
    Status writeAt(uint64_t offset, const void *buf, size_t size);
    Result<std::vector<uint8_t>> readBytes(uint64_t offset, size_t size);

protected:
    // Shared argument check for implementations: EINVAL for a range outside
    // the device, EBADF for a write to a read-only device.
    Status checkRange(uint64_t first, uint64_t count, bool forWrite) const;
};

enum class OpenMode { ReadOnly, ReadWrite };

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

    uint32_t sectorSize() const override { return m_sectorSize; }
    uint64_t sizeBytes() const override { return m_size; }
    bool writable() const override { return m_writable; }
    std::string name() const override { return m_path; }
    Status readSectors(uint64_t first, uint64_t count, void *buf) override;
    Status writeSectors(uint64_t first, uint64_t count, const void *buf) override;
    Status flush() override;

    bool isRegularFile() const { return m_regular; }
    int fd() const { return m_fd.get(); }

private:
    FileBlockDevice() = default;

    UniqueFd m_fd;
    std::string m_path;
    uint32_t m_sectorSize = 512;
    uint64_t m_size = 0;
    bool m_writable = false;
    bool m_regular = false;
};

} // namespace kr::partition
