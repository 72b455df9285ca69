/*
 * Turns an open descriptor into a FileBlockDevice. fstat decides between two paths: a block device
 * is asked for its sector size and length, an image file takes the first from the caller and the
 * second from its file size, and other kinds are refused before the descriptor is handed over.
 */
#include "partition/blockdevice.h"

#include <cerrno>

#include <sys/stat.h>

namespace kr::partition {

Result<std::unique_ptr<FileBlockDevice>>
FileBlockDevice::fromFd(UniqueFd fd, std::string path, bool writable, uint32_t imageSectorSize)
{
    struct stat st
    {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::fromErrno("cannot examine the device", path);
    uint32_t sectorSize = 0;
    uint64_t size = 0;
    bool regular = false;
    if (S_ISBLK(st.st_mode)) {
        auto ss = driverBlockSize(fd.get());
        if (!ss)
            return Error::posix(ss.error().code, "cannot query the sector size", path);
        auto bytes = driverSizeBytes(fd.get());
        if (!bytes)
            return Error::posix(bytes.error().code, "cannot query the device size", path);
        if (*ss < 512 || (*ss & (*ss - 1)) != 0)
            return Error::posix(EINVAL, "the device reports an unusable sector size", path);
        sectorSize = *ss;
        size = *bytes - *bytes % *ss;
    } else if (S_ISREG(st.st_mode)) {
        // A value such as 3072 passes the lower bound but fails the mask: 3072 & 3071 is 2048.
        if (imageSectorSize < 512 || (imageSectorSize & (imageSectorSize - 1)) != 0)
            return Error::posix(
                EINVAL, "image sector size must be a power of two of at least 512", path);
        // An image of 6144 bytes passes with 512-byte sectors and fails with 4096-byte ones.
        if (uint64_t(st.st_size) % imageSectorSize != 0)
            return Error::posix(EINVAL,
                                "image size is not a whole number of "
                                    + std::to_string(imageSectorSize) + "-byte sectors",
                                path);
        sectorSize = imageSectorSize;
        size = uint64_t(st.st_size);
        regular = true;
    } else {
        return Error::posix(ENOTBLK, "not a block device or image file", path);
    }
    auto device = adoptBlockDevice(fd.release(), path);
    if (!device)
        return device.error();
    // writable must match the mode fd was opened in, as it is passed on without a check.
    return std::unique_ptr<FileBlockDevice>(new FileBlockDevice(
        std::move(*device), std::move(path), sectorSize, size, writable, regular));
}

} // namespace kr::partition
