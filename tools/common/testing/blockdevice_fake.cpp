/*
 * Simulates a block device in memory, with faults and delays set per block. Transfers check
 * alignment first, then take the mutex that guards the data, the fault table and the write
 * counters. Reads and writes look up the faults of the blocks they cover and use up their counters
 * as they go. A test sets faults beforehand and afterwards inspects contents, write counts and
 * flushes.
 */
#include "tools/common/testing/blockdevice_fake.h"

#include <cstring>

namespace kr::toolcommon {

FakeBlockDevice::FakeBlockDevice(uint32_t blockSize, uint64_t blockCount, std::string path)
    : m_blockSize(blockSize)
    , m_blockCount(blockCount)
    , m_path(std::move(path))
    , m_data(size_t(blockSize) * blockCount)
{}

FakeBlockDevice::~FakeBlockDevice()
{
    releaseDelays();
}

// Replaces the block's whole earlier fault, including counters that were partly used up.
void FakeBlockDevice::setFault(uint64_t block, BlockFault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults[block] = fault;
}

// Zero for either value makes that query work again.
void FakeBlockDevice::failGeometry(int countErrno, int sizeErrno)
{
    m_countErrno = countErrno;
    m_sizeErrno = sizeErrno;
}

void FakeBlockDevice::releaseDelays()
{
    std::lock_guard lock(m_mutex);
    // The flag is not reset, so later delayed reads do not wait either.
    m_released = true;
    m_cv.notify_all();
}

std::vector<uint8_t> FakeBlockDevice::contents() const
{
    std::lock_guard lock(m_mutex);
    return m_data;
}

void FakeBlockDevice::fill(const std::vector<uint8_t> &bytes)
{
    std::lock_guard lock(m_mutex);
    // Shorter input leaves the tail as it was and longer input is cut. Faults and write counters
    // are not involved.
    std::memcpy(m_data.data(), bytes.data(), std::min(bytes.size(), m_data.size()));
}

uint64_t FakeBlockDevice::writesTo(uint64_t block) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_writes.find(block);
    return it == m_writes.end() ? 0 : it->second;
}

uint64_t FakeBlockDevice::totalWrites() const
{
    std::lock_guard lock(m_mutex);
    return m_totalWrites;
}

uint64_t FakeBlockDevice::flushes() const
{
    std::lock_guard lock(m_mutex);
    return m_flushes;
}

Result<uint32_t> FakeBlockDevice::blockSize()
{
    if (m_sizeErrno)
        return Error::posix(m_sizeErrno);
    return m_blockSize;
}

Result<uint64_t> FakeBlockDevice::blockCount()
{
    if (m_countErrno)
        return Error::posix(m_countErrno);
    return m_blockCount;
}

Result<size_t> FakeBlockDevice::readAt(void *buf, size_t size, uint64_t offset)
{
    // Offset, size and buffer address must all be aligned, as direct I/O demands, so a careless
    // caller fails here too.
    if (offset % m_blockSize || size % m_blockSize
        || reinterpret_cast<uintptr_t>(buf) % bufferAlignment())
        return Error::posix(EINVAL, "unaligned transfer");
    std::unique_lock lock(m_mutex);
    if (offset >= m_data.size())
        return size_t(0);
    // A read across the end is shortened. On a device of 4096 bytes with 512-byte blocks, 1024
    // bytes at 3584 become 512, and the blocks covered are first 7 up to, but not including, last
    // 8.
    size = std::min<uint64_t>(size, m_data.size() - offset);
    uint64_t first = offset / m_blockSize, last = (offset + size) / m_blockSize;
    std::chrono::milliseconds delay{0};
    bool failed = false;
    // The longest delay among the covered blocks applies, not their sum. One failing block fails
    // the whole read, yet the counters of all failing blocks in range go down.
    for (auto it = m_faults.lower_bound(first); it != m_faults.end() && it->first < last; ++it) {
        BlockFault &f = it->second;
        delay = std::max(delay, f.readDelay);
        if (f.failingReads != 0) {
            failed = true;
            // A negative count is never used up, so such a block fails until a healing write or a
            // new fault.
            if (f.failingReads > 0)
                --f.failingReads;
        }
    }
    if (delay.count() > 0)
        m_cv.wait_for(lock, delay, [this] { return m_released; });
    if (failed)
        return Error::posix(EIO, "injected read error");
    std::memcpy(buf, m_data.data() + offset, size);
    return size;
}

Result<size_t> FakeBlockDevice::writeAt(const void *buf, size_t size, uint64_t offset)
{
    if (offset % m_blockSize || size % m_blockSize
        || reinterpret_cast<uintptr_t>(buf) % bufferAlignment())
        return Error::posix(EINVAL, "unaligned transfer");
    std::lock_guard lock(m_mutex);
    if (offset + size > m_data.size())
        return Error::posix(ENOSPC);
    uint64_t first = offset / m_blockSize, last = (offset + size) / m_blockSize;
    // Attempts are counted before the faults are checked, so writes that fail by injection count
    // as well. Misaligned or oversized ones do not.
    ++m_totalWrites;
    for (uint64_t b = first; b < last; ++b)
        ++m_writes[b];
    // This pass runs before any byte or fault counter changes, so an injected failure leaves the
    // data untouched, with no partial write.
    for (auto it = m_faults.lower_bound(first); it != m_faults.end() && it->first < last; ++it) {
        BlockFault &f = it->second;
        if (f.goodWrites == 0)
            return Error::posix(EIO, "injected write error");
    }
    for (uint64_t b = first; b < last; ++b) {
        auto it = m_faults.find(b);
        if (it != m_faults.end()) {
            BlockFault &f = it->second;
            if (f.goodWrites > 0)
                --f.goodWrites;
            if (f.healedByWrite)
                f.failingReads = 0;
            // A dropped write still uses up goodWrites, heals reads and reports full success; only
            // the stored bytes stay old.
            if (f.dropsWrites)
                continue;
        }
        std::memcpy(m_data.data() + b * m_blockSize,
                    static_cast<const uint8_t *>(buf) + (b - first) * m_blockSize,
                    m_blockSize);
    }
    return size;
}

Status FakeBlockDevice::flush()
{
    std::lock_guard lock(m_mutex);
    ++m_flushes;
    return {};
}

} // namespace kr::toolcommon
