#pragma once

// Block devices for tests: a sparse in-memory disk of any size and sector
// size, and a wrapper that fails a chosen write (or reads of chosen sectors)
// to show what an interrupted or failing disk leaves behind.

#include "partition/blockdevice.h"

#include <map>
#include <set>

namespace kr::partition {

// Sectors never written read as zeros; only written sectors take memory, so
// a 3 TB disk costs a few kilobytes.
class MemoryBlockDevice : public BlockDevice
{
public:
    MemoryBlockDevice(uint64_t sizeBytes, uint32_t sectorSize = 512, std::string name = "memdisk");

    uint32_t sectorSize() const override { return m_sectorSize; }
    uint64_t sizeBytes() const override { return m_size; }
    bool writable() const override { return m_writable; }
    std::string name() const override { return m_name; }
    Status readSectors(uint64_t first, uint64_t count, void *buf) override;
    Status writeSectors(uint64_t first, uint64_t count, const void *buf) override;
    Status flush() override { return {}; }

    void setWritable(bool writable) { m_writable = writable; }
    // A copy with the same contents and a different size (a disk image copied
    // onto a larger or smaller disk).
    std::unique_ptr<MemoryBlockDevice> resizedCopy(uint64_t sizeBytes) const;
    // Raw access for building and corrupting fixtures.
    void poke(uint64_t offset, const void *data, size_t size);
    std::vector<uint8_t> peek(uint64_t offset, size_t size) const;

private:
    uint64_t m_size;
    uint32_t m_sectorSize;
    std::string m_name;
    bool m_writable = true;
    std::map<uint64_t, std::vector<uint8_t>> m_sectors;
};

// Forwards to another device; the Nth write from now on (1-based) and every
// later one fail with EIO, as does a read touching any sector in
// `badSectors`. Counts writes so tests can walk every write step.
class FaultyBlockDevice : public BlockDevice
{
public:
    explicit FaultyBlockDevice(BlockDevice &inner)
        : m_inner(inner)
    {}

    uint32_t sectorSize() const override { return m_inner.sectorSize(); }
    uint64_t sizeBytes() const override { return m_inner.sizeBytes(); }
    bool writable() const override { return m_inner.writable(); }
    std::string name() const override { return m_inner.name(); }
    Status readSectors(uint64_t first, uint64_t count, void *buf) override;
    Status writeSectors(uint64_t first, uint64_t count, const void *buf) override;
    Status flush() override { return m_inner.flush(); }

    void failWritesFrom(int n) { m_failFrom = n; }
    void addBadSector(uint64_t sector) { m_badSectors.insert(sector); }
    int writeCount() const { return m_writes; }

private:
    BlockDevice &m_inner;
    int m_failFrom = 0; // 0: never
    int m_writes = 0;
    std::set<uint64_t> m_badSectors;
};

} // namespace kr::partition
