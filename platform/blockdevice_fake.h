#pragma once

// A block device for tests with chosen faults, for error paths without root
// or special hardware: faults per block (failing, slow, healing reads;
// failing or dropped writes), and a cut after the Nth write to show what an
// interrupted disk leaves behind. The medium is sparse memory (blocks never
// written read as zeros, so a 3 TB disk costs a few kilobytes) or another
// device (an image file) the faults are put in front of. Thread-safe: the
// timed reader reads from a worker thread.

#include "platform/blockdevice.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace kr {

struct BlockFault
{
    // Reads touching the block that fail with EIO before one succeeds;
    // -1: every read fails.
    int failingReads = 0;
    // The errno of those failures.
    int readError = EIO;
    // A successful write of the block clears failingReads (a drive that
    // reallocates a sector on write).
    bool healedByWrite = false;
    // Each read touching the block takes this long.
    std::chrono::milliseconds readDelay{0};
    // Writes that succeed before writes fail with EIO; -1: writes never fail.
    int goodWrites = -1;
    // Writes report success but the medium keeps the old bytes.
    bool dropsWrites = false;
};

class FakeBlockDevice : public BlockDevice
{
public:
    FakeBlockDevice(uint32_t blockSize, uint64_t blockCount, std::string path = "/dev/fake");
    // The faults in front of the first `blockCount` blocks of `blockSize`
    // bytes of `medium`; the raw accessors below (contents, fill, checksum,
    // poke, peek, resizedCopy) see only a memory medium.
    FakeBlockDevice(std::shared_ptr<BlockDevice> medium, uint32_t blockSize, uint64_t blockCount);
    ~FakeBlockDevice() override;

    void setFault(uint64_t block, BlockFault fault);
    // The Nth write from now on (1-based) and every later one fail with EIO;
    // 0: writes fail no more. Tests walk every N of an operation's writes,
    // counted with totalWrites().
    void failWritesFrom(uint64_t n);
    void setMaxTransferBytes(uint64_t bytes) { m_maxTransfer = bytes; }
    // Every read and write waits this long, like a drive (not CPU time).
    void setLatency(std::chrono::microseconds latency) { m_latency = latency; }
    // Queries of size and count fail with this errno (0: they work).
    void failGeometry(int countErrno, int sizeErrno);
    // Ends every pending delay at once (a test's way out of a "hung" read).
    void releaseDelays();

    // The medium's bytes (blocks never written read as zeros), and counters.
    std::vector<uint8_t> contents() const;
    void fill(const std::vector<uint8_t> &bytes);
    // A digest of the whole medium, for devices too large to copy.
    uint64_t checksum() const;
    // Raw access at any byte offset for building and damaging fixtures; no
    // fault applies and nothing is counted.
    void poke(uint64_t offset, const void *data, size_t size);
    std::vector<uint8_t> peek(uint64_t offset, size_t size) const;
    // A fault-free copy of the medium with another size (a disk image copied
    // onto a larger or smaller disk).
    std::shared_ptr<FakeBlockDevice> resizedCopy(uint64_t blockCount) const;
    uint64_t writesTo(uint64_t block) const;
    uint64_t totalReads() const; // read calls, also failed ones
    uint64_t totalWrites() const;
    uint64_t flushes() const;

    const std::string &path() const override { return m_path; }
    DeviceKind kind() const override { return DeviceKind::Block; }
    Result<uint32_t> blockSize() override;
    Result<uint64_t> blockCount() override;
    uint64_t maxTransferBytes() override { return m_maxTransfer; }
    Result<size_t> readAt(void *buf, size_t size, uint64_t offset) override;
    Result<size_t> writeAt(const void *buf, size_t size, uint64_t offset) override;
    Status flush() override;
    size_t bufferAlignment() const override { return 4096; }

private:
    const uint32_t m_blockSize;
    const uint64_t m_blockCount;
    const std::string m_path;
    const std::shared_ptr<BlockDevice> m_medium; // none: the sparse memory below
    uint64_t m_maxTransfer = 0;
    std::chrono::microseconds m_latency{0};
    int m_countErrno = 0;
    int m_sizeErrno = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    std::map<uint64_t, std::vector<uint8_t>> m_blocks; // sparse: only written blocks
    std::map<uint64_t, BlockFault> m_faults;
    std::map<uint64_t, uint64_t> m_writes;
    uint64_t m_totalReads = 0;
    uint64_t m_totalWrites = 0;
    uint64_t m_failWritesAt = 0; // 0: never; else the value of m_totalWrites that fails first
    uint64_t m_flushes = 0;
};

} // namespace kr
