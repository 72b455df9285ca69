/*
 * Checked sector transfers over the platform device, with byte-range access built on top and a
 * factory for descriptors. readAt and writeAt turn a byte range into a sector range and hand it to
 * readSectors and writeSectors, which call checkRange before they touch the device; readBytes is
 * readAt into a fresh vector. The transfers loop until the full length has moved, through an
 * aligned bounce buffer when the caller's pointer does not suit the device. fromFd settles sector
 * size and length from the descriptor before the object is built.
 */
#include "partition/blockdevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace kr::partition {

// sectorSize must not be zero, because the size is rounded down with a modulo: 1300 bytes in
// 512-byte sectors become 1024.
BlockDevice::BlockDevice(std::shared_ptr<kr::BlockDevice> device,
                         std::string name,
                         uint32_t sectorSize,
                         uint64_t sizeBytes,
                         bool writable)
    : m_device(std::move(device))
    , m_name(std::move(name))
    , m_sectorSize(sectorSize)
    , m_size(sizeBytes - sizeBytes % sectorSize)
    , m_writable(writable)
{}

Status BlockDevice::checkRange(uint64_t first, uint64_t count, bool forWrite) const
{
    if (forWrite && !writable())
        return Error::posix(EBADF, "device is open read-only", name());
    // The bound is tested by subtraction because first + count could wrap around. With 100
    // sectors, 90+10 passes, 90+11 fails, and an empty range at 100 passes.
    const uint64_t total = sectorCount();
    if (first > total || count > total - first)
        return Error::posix(EINVAL,
                            "sector range " + std::to_string(first) + "+" + std::to_string(count)
                                + " lies outside the device",
                            name());
    return {};
}

Status BlockDevice::readSectors(uint64_t first, uint64_t count, void *buf)
{
    if (auto st = checkRange(first, count, false); !st)
        return st;
    // Neither product can overflow 64 bits, since checkRange has kept the range within the device
    // size.
    const size_t bytes = size_t(count * m_sectorSize);
    const uint64_t offset = first * m_sectorSize;
    auto failed = [&](int code) {
        return Error::posix(code,
                            "read of " + std::to_string(count) + " sectors at sector "
                                + std::to_string(first) + " failed",
                            m_name);
    };
    const size_t align = m_device->bufferAlignment();
    AlignedBuffer bounce;
    uint8_t *to = static_cast<uint8_t *>(buf);
    // A misaligned buffer gets its data only after the full read, so a failure leaves it
    // untouched; an aligned one may already hold part of the data.
    if (reinterpret_cast<uintptr_t>(buf) % align != 0) {
        bounce = AlignedBuffer(bytes, align);
        if (bounce.empty())
            return failed(ENOMEM);
        to = bounce.data();
    }
    // One call may move fewer bytes than asked, so each pass resumes at done. A result of zero
    // ends in EIO, as the same request would otherwise repeat for ever.
    for (size_t done = 0; done < bytes;) {
        auto got = m_device->readAt(to + done, bytes - done, offset + done);
        if (!got)
            return failed(got.error().code);
        if (*got == 0)
            return Error::posix(EIO, "short read at sector " + std::to_string(first), m_name);
        done += *got;
    }
    if (!bounce.empty())
        std::memcpy(buf, bounce.data(), bytes);
    return {};
}

Status BlockDevice::writeSectors(uint64_t first, uint64_t count, const void *buf)
{
    if (auto st = checkRange(first, count, true); !st)
        return st;
    const size_t bytes = size_t(count * m_sectorSize);
    const uint64_t offset = first * m_sectorSize;
    auto failed = [&](int code) {
        return Error::posix(code,
                            "write of " + std::to_string(count) + " sectors at sector "
                                + std::to_string(first) + " failed",
                            m_name);
    };
    const size_t align = m_device->bufferAlignment();
    AlignedBuffer bounce;
    const uint8_t *from = static_cast<const uint8_t *>(buf);
    if (reinterpret_cast<uintptr_t>(buf) % align != 0) {
        bounce = AlignedBuffer(bytes, align);
        if (bounce.empty())
            return failed(ENOMEM);
        // Unlike in a read, the bounce buffer has to be filled before the first transfer.
        std::memcpy(bounce.data(), buf, bytes);
        from = bounce.data();
    }
    // An error partway leaves the bytes already written on the device; nothing here rolls them
    // back.
    for (size_t done = 0; done < bytes;) {
        auto put = m_device->writeAt(from + done, bytes - done, offset + done);
        if (!put)
            return failed(put.error().code);
        if (*put == 0)
            return failed(EIO);
        done += *put;
    }
    return {};
}

Status BlockDevice::flush()
{
    if (!m_writable)
        return {};
    if (auto st = m_device->flush(); !st)
        return Error::posix(st.error().code, "flush failed", m_name);
    return {};
}

Status BlockDevice::readAt(uint64_t offset, void *buf, size_t size)
{
    const uint32_t ss = sectorSize();
    // Zero bytes must leave here: the last-sector sum below subtracts one and would wrap at offset
    // 0.
    if (size == 0)
        return {};
    if (offset > sizeBytes() || size > sizeBytes() - offset)
        return Error::posix(EINVAL, "read beyond the end of the device", name());
    if (offset % ss == 0 && size % ss == 0)
        return readSectors(offset / ss, size / ss, buf);
    // The sectors holding the first and last byte. With 4096-byte sectors, 512 bytes at offset
    // 4608 give first = last = 1 and are copied from 512 bytes into tmp.
    const uint64_t first = offset / ss;
    const uint64_t last = (offset + size - 1) / ss;
    std::vector<uint8_t> tmp((last - first + 1) * ss);
    if (auto st = readSectors(first, last - first + 1, tmp.data()); !st)
        return st;
    std::memcpy(buf, tmp.data() + (offset - first * ss), size);
    return {};
}

Status BlockDevice::writeAt(uint64_t offset, const void *buf, size_t size)
{
    const uint32_t ss = sectorSize();
    if (size == 0)
        return {};
    if (offset > sizeBytes() || size > sizeBytes() - offset)
        return Error::posix(EINVAL, "write beyond the end of the device", name());
    if (offset % ss == 0 && size % ss == 0)
        return writeSectors(offset / ss, size / ss, buf);
    const uint64_t first = offset / ss;
    const uint64_t last = (offset + size - 1) / ss;
    std::vector<uint8_t> tmp((last - first + 1) * ss);
    // Bytes outside the range share these sectors and go back with the values just read, so the
    // read must come first. With 4096-byte sectors, 1024 bytes at offset 3584 rewrite sectors 0
    // and 1 whole.
    if (auto st = readSectors(first, last - first + 1, tmp.data()); !st)
        return st;
    std::memcpy(tmp.data() + (offset - first * ss), buf, size);
    return writeSectors(first, last - first + 1, tmp.data());
}

Result<std::vector<uint8_t>> BlockDevice::readBytes(uint64_t offset, size_t size)
{
    std::vector<uint8_t> out(size);
    if (auto st = readAt(offset, out.data(), size); !st)
        return st.error();
    return out;
}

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
        // A power of two shares no bit with itself minus one: 4096 & 4095 is 0, while 520 & 519 is
        // 512. Zero would pass that test, so the lower bound catches it.
        if (*ss < 512 || (*ss & (*ss - 1)) != 0)
            return Error::posix(EINVAL, "the device reports an unusable sector size", path);
        sectorSize = *ss;
        // An odd tail on a block device is cut off, while an image with one is refused below.
        size = *bytes - *bytes % *ss;
    } else if (S_ISREG(st.st_mode)) {
        if (imageSectorSize < 512 || (imageSectorSize & (imageSectorSize - 1)) != 0)
            return Error::posix(
                EINVAL, "image sector size must be a power of two of at least 512", path);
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
    // release gives the descriptor up, so fd must not be used from here on. path is still needed
    // and is moved away only in the last step.
    auto device = adoptBlockDevice(fd.release(), path);
    if (!device)
        return device.error();
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<FileBlockDevice>(new FileBlockDevice(
        std::move(*device), std::move(path), sectorSize, size, writable, regular));
}

} // namespace kr::partition
