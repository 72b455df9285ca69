#include "partition/blockdevice.h"
#include "platform/fileio.h"

#include <cerrno>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::partition {

Result<std::unique_ptr<FileBlockDevice>>
FileBlockDevice::fromFd(UniqueFd fd, std::string path, bool writable, uint32_t imageSectorSize)
{
    struct stat st
    {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::fromErrno("cannot examine the device", path);
    std::unique_ptr<FileBlockDevice> dev(new FileBlockDevice);
    if (S_ISBLK(st.st_mode)) {
        int ss = 0;
        uint64_t bytes = 0;
        if (::ioctl(fd.get(), BLKSSZGET, &ss) != 0)
            return Error::fromErrno("cannot query the sector size", path);
        if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0)
            return Error::fromErrno("cannot query the device size", path);
        if (ss < 512 || (ss & (ss - 1)) != 0)
            return Error::posix(EINVAL, "the device reports an unusable sector size", path);
        dev->m_sectorSize = uint32_t(ss);
        dev->m_size = bytes - bytes % uint32_t(ss);
    } else if (S_ISREG(st.st_mode)) {
        if (imageSectorSize < 512 || (imageSectorSize & (imageSectorSize - 1)) != 0)
            return Error::posix(
                EINVAL, "image sector size must be a power of two of at least 512", path);
        if (uint64_t(st.st_size) % imageSectorSize != 0)
            return Error::posix(EINVAL,
                                "image size is not a whole number of "
                                    + std::to_string(imageSectorSize) + "-byte sectors",
                                path);
        dev->m_sectorSize = imageSectorSize;
        dev->m_size = uint64_t(st.st_size);
        dev->m_regular = true;
    } else {
        return Error::posix(ENOTBLK, "not a block device or image file", path);
    }
    dev->m_fd = std::move(fd);
    dev->m_path = std::move(path);
    dev->m_writable = writable;
    return dev;
}

Status FileBlockDevice::readSectors(uint64_t first, uint64_t count, void *buf)
{
    if (auto st = checkRange(first, count, false); !st)
        return st;
    const size_t bytes = size_t(count * m_sectorSize);
    auto got = preadFull(m_fd.get(), buf, bytes, first * m_sectorSize);
    if (!got)
        return Error::posix(got.error().code,
                            "read of " + std::to_string(count) + " sectors at sector "
                                + std::to_string(first) + " failed",
                            m_path);
    if (*got != bytes)
        return Error::posix(EIO, "short read at sector " + std::to_string(first), m_path);
    return {};
}

Status FileBlockDevice::writeSectors(uint64_t first, uint64_t count, const void *buf)
{
    if (auto st = checkRange(first, count, true); !st)
        return st;
    if (auto st = pwriteFull(m_fd.get(), buf, size_t(count * m_sectorSize), first * m_sectorSize);
        !st)
        return Error::posix(st.error().code,
                            "write of " + std::to_string(count) + " sectors at sector "
                                + std::to_string(first) + " failed",
                            m_path);
    return {};
}

Status FileBlockDevice::flush()
{
    if (!m_writable)
        return {};
    if (::fsync(m_fd.get()) != 0)
        return Error::fromErrno("flush failed", m_path);
    return {};
}

} // namespace kr::partition
