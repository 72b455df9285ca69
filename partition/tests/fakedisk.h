#pragma once

// The partition tests' disks: the platform's fake block device seen in
// sectors. MemoryBlockDevice is a sparse disk in memory of any size and
// sector size; FaultyBlockDevice puts the fake's faults (a cut after the
// Nth write, unreadable sectors) in front of another disk, an image file
// included, and counts its writes.

#include "partition/blockdevice.h"
#include "platform/blockdevice_fake.h"

#include <memory>
#include <string>
#include <vector>

namespace kr::partition {

class MemoryBlockDevice : public BlockDevice
{
public:
    MemoryBlockDevice(uint64_t sizeBytes, uint32_t sectorSize = 512, std::string name = "memdisk")
        : MemoryBlockDevice(
            std::make_shared<FakeBlockDevice>(sectorSize, sizeBytes / sectorSize, name), name)
    {}

    FakeBlockDevice &fake() { return *m_fake; }
    // A copy with the same contents and a different size (a disk image copied
    // onto a larger or smaller disk).
    std::unique_ptr<MemoryBlockDevice> resizedCopy(uint64_t sizeBytes) const
    {
        return std::unique_ptr<MemoryBlockDevice>(
            new MemoryBlockDevice(m_fake->resizedCopy(sizeBytes / sectorSize()), name()));
    }
    // Raw access for building and corrupting fixtures.
    void poke(uint64_t offset, const void *data, size_t size) { m_fake->poke(offset, data, size); }
    std::vector<uint8_t> peek(uint64_t offset, size_t size) const
    {
        return m_fake->peek(offset, size);
    }

private:
    MemoryBlockDevice(std::shared_ptr<FakeBlockDevice> fake, std::string name)
        : BlockDevice(fake,
                      std::move(name),
                      fake->blockSize().valueOr(512),
                      fake->blockSize().valueOr(512) * fake->blockCount().valueOr(0),
                      true)
        , m_fake(std::move(fake))
    {}

    std::shared_ptr<FakeBlockDevice> m_fake;
};

class FaultyBlockDevice : public BlockDevice
{
public:
    explicit FaultyBlockDevice(BlockDevice &inner)
        : FaultyBlockDevice(std::make_shared<FakeBlockDevice>(
                                inner.sharedDevice(), inner.sectorSize(), inner.sectorCount()),
                            inner)
    {}

    // The Nth write from now on (1-based) and every later one fail with EIO.
    void failWritesFrom(int n) { m_fake->failWritesFrom(uint64_t(n)); }
    void addBadSector(uint64_t sector) { m_fake->setFault(sector, BlockFault{.failingReads = -1}); }
    int writeCount() const { return int(m_fake->totalWrites()); }

private:
    FaultyBlockDevice(std::shared_ptr<FakeBlockDevice> fake, BlockDevice &inner)
        : BlockDevice(fake, inner.name(), inner.sectorSize(), inner.sizeBytes(), inner.writable())
        , m_fake(std::move(fake))
    {}

    std::shared_ptr<FakeBlockDevice> m_fake;
};

} // namespace kr::partition
