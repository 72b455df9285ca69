#include "partition/blockdevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kr::partition {

Status BlockDevice::checkRange(uint64_t first, uint64_t count, bool forWrite) const
{
    if (forWrite && !writable())
        return Error::posix(EBADF, "device is open read-only", name());
    const uint64_t total = sectorCount();
    if (first > total || count > total - first)
        return Error::posix(EINVAL,
                            "sector range " + std::to_string(first) + "+" + std::to_string(count)
                                + " lies outside the device",
                            name());
    return {};
}

Status BlockDevice::readAt(uint64_t offset, void *buf, size_t size)
{
    const uint32_t ss = sectorSize();
    if (size == 0)
        return {};
    if (offset > sizeBytes() || size > sizeBytes() - offset)
        return Error::posix(EINVAL, "read beyond the end of the device", name());
    if (offset % ss == 0 && size % ss == 0)
        return readSectors(offset / ss, size / ss, buf);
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

} // namespace kr::partition
