/*
 * Keeps a disk's sectors in a map from sector number to contents, and wraps another device to
 * inject failures. MemoryBlockDevice's sector calls check the range and then read or fill that
 * map, while poke and peek reach the same map by byte offset with no such check. FaultyBlockDevice
 * tests its failure conditions first and passes the call to the inner device only if none applies.
 */
#include "partition/blockdevice_fake.h"

#include <cstring>

namespace kr::partition {

MemoryBlockDevice::MemoryBlockDevice(uint64_t sizeBytes, uint32_t sectorSize, std::string name)
    : m_size(sizeBytes - sizeBytes % sectorSize)
    , m_sectorSize(sectorSize)
    , m_name(std::move(name))
{}

Status MemoryBlockDevice::readSectors(uint64_t first, uint64_t count, void *buf)
{
    if (auto st = checkRange(first, count, false); !st)
        return st;
    auto *out = static_cast<uint8_t *>(buf);
    for (uint64_t i = 0; i < count; ++i) {
        // find leaves the map as it is; operator[] would add an empty sector, too short for the
        // copies made elsewhere.
        auto it = m_sectors.find(first + i);
        if (it == m_sectors.end())
            std::memset(out + i * m_sectorSize, 0, m_sectorSize);
        else
            std::memcpy(out + i * m_sectorSize, it->second.data(), m_sectorSize);
    }
    return {};
}

Status MemoryBlockDevice::writeSectors(uint64_t first, uint64_t count, const void *buf)
{
    if (auto st = checkRange(first, count, true); !st)
        return st;
    const auto *in = static_cast<const uint8_t *>(buf);
    for (uint64_t i = 0; i < count; ++i) {
        auto &sector = m_sectors[first + i];
        sector.assign(in + i * m_sectorSize, in + (i + 1) * m_sectorSize);
    }
    return {};
}

std::unique_ptr<MemoryBlockDevice> MemoryBlockDevice::resizedCopy(uint64_t sizeBytes) const
{
    auto copy = std::make_unique<MemoryBlockDevice>(sizeBytes, m_sectorSize, m_name);
    // A sector is kept only if its end fits the new size: at 1 MiB with 512-byte sectors, 2047
    // stays and 2048 goes.
    for (const auto &[lba, data] : m_sectors)
        if ((lba + 1) * m_sectorSize <= copy->m_size)
            copy->m_sectors[lba] = data;
    return copy;
}

void MemoryBlockDevice::poke(uint64_t offset, const void *data, size_t size)
{
    const auto *in = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) {
        auto &sector = m_sectors[(offset + i) / m_sectorSize];
        // For a new sector operator[] has just made an empty vector, which needs its full size
        // before a byte is set.
        if (sector.empty())
            sector.assign(m_sectorSize, 0);
        sector[(offset + i) % m_sectorSize] = in[i];
    }
}

std::vector<uint8_t> MemoryBlockDevice::peek(uint64_t offset, size_t size) const
{
    std::vector<uint8_t> out(size, 0);
    for (size_t i = 0; i < size; ++i) {
        auto it = m_sectors.find((offset + i) / m_sectorSize);
        if (it != m_sectors.end())
            out[i] = it->second[(offset + i) % m_sectorSize];
    }
    return out;
}

Status FaultyBlockDevice::readSectors(uint64_t first, uint64_t count, void *buf)
{
    for (uint64_t s : m_badSectors)
        if (s >= first && s < first + count)
            return Error::posix(EIO, "read error at sector " + std::to_string(s), name());
    return m_inner.readSectors(first, count, buf);
}

Status FaultyBlockDevice::writeSectors(uint64_t first, uint64_t count, const void *buf)
{
    ++m_writes;
    // The failed call is counted too. With m_failFrom at 3, writes 1 and 2 pass and 3 onward fail.
    if (m_failFrom > 0 && m_writes >= m_failFrom)
        return Error::posix(EIO, "write error at sector " + std::to_string(first), name());
    return m_inner.writeSectors(first, count, buf);
}

} // namespace kr::partition
