/*
 * Simulates a drive that fails, stalls or loses writes on request. Each transfer is first checked
 * for alignment, then matched against the faults of the blocks it touches, and only then reaches
 * the data, which lives in a sparse map or in a wrapped device. Blocks, faults and counters are
 * shared under one mutex; a delayed read gives that mutex up while it waits, so other threads can
 * still work with the device or end the delay.
 */
#include "platform/blockdevice_fake.h"

#include <cstring>
#include <thread>

namespace kr {

FakeBlockDevice::FakeBlockDevice(uint32_t blockSize, uint64_t blockCount, std::string path)
    : m_blockSize(blockSize)
    , m_blockCount(blockCount)
    , m_path(std::move(path))
{}

// Members are initialized in the order the class declares them, m_path before m_medium, so the
// path is read while `medium` still holds its pointer. Swapping the two declarations would make
// this dereference a moved-from pointer.
FakeBlockDevice::FakeBlockDevice(std::shared_ptr<BlockDevice> medium,
                                 uint32_t blockSize,
                                 uint64_t blockCount)
    : m_blockSize(blockSize)
    , m_blockCount(blockCount)
    , m_path(medium->path())
    , m_medium(std::move(medium))
{}

FakeBlockDevice::~FakeBlockDevice()
{
    releaseDelays();
}

void FakeBlockDevice::setFault(uint64_t block, BlockFault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults[block] = fault;
}

// Turns a count relative to now into an absolute one: after 5 writes, n = 2 stores 7, so the sixth
// write still gets through and the seventh is the first to fail.
void FakeBlockDevice::failWritesFrom(uint64_t n)
{
    std::lock_guard lock(m_mutex);
    m_failWritesAt = n == 0 ? 0 : m_totalWrites + n;
}

void FakeBlockDevice::failGeometry(int countErrno, int sizeErrno)
{
    m_countErrno = countErrno;
    m_sizeErrno = sizeErrno;
}

// The flag is not reset, so read delays met after this call end at once too. The fixed latency is
// a plain sleep and is not cut short.
void FakeBlockDevice::releaseDelays()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
}

std::vector<uint8_t> FakeBlockDevice::contents() const
{
    std::lock_guard lock(m_mutex);
    std::vector<uint8_t> out(size_t(m_blockSize) * m_blockCount);
    for (const auto &[block, bytes] : m_blocks)
        std::memcpy(out.data() + block * m_blockSize, bytes.data(), m_blockSize);
    return out;
}

// Copies whole blocks only: 1300 bytes on 512-byte blocks fill blocks 0 and 1 and leave the last
// 276 bytes out. Blocks beyond the input keep what they had.
void FakeBlockDevice::fill(const std::vector<uint8_t> &bytes)
{
    std::lock_guard lock(m_mutex);
    for (uint64_t b = 0; b < m_blockCount && (b + 1) * m_blockSize <= bytes.size(); ++b)
        m_blocks[b].assign(bytes.begin() + long(b * m_blockSize),
                           bytes.begin() + long((b + 1) * m_blockSize));
}

// The map iterates in block order, so the digest does not depend on the order of writes. The block
// number is mixed in so that equal bytes at another place count as a different medium.
uint64_t FakeBlockDevice::checksum() const
{
    std::lock_guard lock(m_mutex);
    uint64_t h = 1469598103934665603ull;
    for (const auto &[block, bytes] : m_blocks) {
        bool zero = true;
        for (uint8_t c : bytes)
            zero = zero && c == 0;
        // A block written with zeros must match one that was never written, since both read the
        // same.
        if (zero)
            continue;
        h = (h ^ block) * 1099511628211ull;
        for (uint8_t c : bytes)
            h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

void FakeBlockDevice::poke(uint64_t offset, const void *data, size_t size)
{
    std::lock_guard lock(m_mutex);
    const auto *in = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) {
        // Offset 1000 with 512-byte blocks lands in block 1 at byte 488. A block touched for the
        // first time starts out as zeros around the poked bytes.
        auto &block = m_blocks[(offset + i) / m_blockSize];
        if (block.empty())
            block.assign(m_blockSize, 0);
        block[(offset + i) % m_blockSize] = in[i];
    }
}

std::vector<uint8_t> FakeBlockDevice::peek(uint64_t offset, size_t size) const
{
    std::lock_guard lock(m_mutex);
    std::vector<uint8_t> out(size, 0);
    for (size_t i = 0; i < size; ++i) {
        // Looks up with find, because operator[] would add an empty entry for a block nobody
        // wrote.
        auto it = m_blocks.find((offset + i) / m_blockSize);
        if (it != m_blocks.end())
            out[i] = it->second[(offset + i) % m_blockSize];
    }
    return out;
}

// Blocks at or past the new count are left behind, and a larger copy reads as zeros there.
// Counters and latency start afresh. Only the source is locked: no other thread knows the copy
// yet.
std::shared_ptr<FakeBlockDevice> FakeBlockDevice::resizedCopy(uint64_t blockCount) const
{
    auto copy = std::make_shared<FakeBlockDevice>(m_blockSize, blockCount, m_path);
    std::lock_guard lock(m_mutex);
    for (const auto &[block, bytes] : m_blocks)
        if (block < blockCount)
            copy->m_blocks[block] = bytes;
    return copy;
}

uint64_t FakeBlockDevice::writesTo(uint64_t block) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_writes.find(block);
    return it == m_writes.end() ? 0 : it->second;
}

uint64_t FakeBlockDevice::totalReads() const
{
    std::lock_guard lock(m_mutex);
    return m_totalReads;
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
    if (offset % m_blockSize || size % m_blockSize
        || reinterpret_cast<uintptr_t>(buf) % bufferAlignment())
        return Error::posix(EINVAL, "unaligned transfer");
    std::unique_lock lock(m_mutex);
    ++m_totalReads;
    const uint64_t total = uint64_t(m_blockSize) * m_blockCount;
    // Starting at or past the end is a successful read of 0 bytes, though it has been counted.
    if (offset >= total)
        return size_t(0);
    size = std::min<uint64_t>(size, total - offset);
    uint64_t first = offset / m_blockSize, last = (offset + size) / m_blockSize;
    std::chrono::milliseconds delay{0};
    int failed = 0;
    // All fault state is settled before the wait below releases the mutex. Several slow blocks
    // cost the longest delay, not the sum, and one failed call uses up a failing read of each
    // faulty block it touches. If their errnos differ, the highest block's is reported.
    for (auto it = m_faults.lower_bound(first); it != m_faults.end() && it->first < last; ++it) {
        BlockFault &f = it->second;
        delay = std::max(delay, f.readDelay);
        if (f.failingReads != 0) {
            failed = f.readError;
            if (f.failingReads > 0)
                --f.failingReads;
        }
    }
    // Waiting on the condition variable unlocks the mutex, which is what lets releaseDelays() get
    // in and wake this read.
    if (delay.count() > 0)
        m_cv.wait_for(lock, delay, [this] { return m_released; });
    if (m_latency.count() > 0)
        std::this_thread::sleep_for(m_latency);
    if (failed)
        return Error::posix(failed, "injected read error");
    if (m_medium)
        return m_medium->readAt(buf, size, offset);
    auto *out = static_cast<uint8_t *>(buf);
    for (uint64_t b = first; b < last; ++b) {
        auto it = m_blocks.find(b);
        uint8_t *dst = out + (b - first) * m_blockSize;
        if (it == m_blocks.end())
            std::memset(dst, 0, m_blockSize);
        else
            std::memcpy(dst, it->second.data(), m_blockSize);
    }
    return size;
}

Result<size_t> FakeBlockDevice::writeAt(const void *buf, size_t size, uint64_t offset)
{
    if (offset % m_blockSize || size % m_blockSize
        || reinterpret_cast<uintptr_t>(buf) % bufferAlignment())
        return Error::posix(EINVAL, "unaligned transfer");
    if (m_latency.count() > 0)
        std::this_thread::sleep_for(m_latency);
    std::lock_guard lock(m_mutex);
    if (offset + size > uint64_t(m_blockSize) * m_blockCount)
        return Error::posix(ENOSPC);
    uint64_t first = offset / m_blockSize, last = (offset + size) / m_blockSize;
    // Counted before the faults are looked at, so failed writes are in the totals as well. Writes
    // past the end were refused above and are not.
    ++m_totalWrites;
    for (uint64_t b = first; b < last; ++b)
        ++m_writes[b];
    if (m_failWritesAt != 0 && m_totalWrites >= m_failWritesAt)
        return Error::posix(EIO, "injected write error");
    // A pass of its own before anything changes: one exhausted block fails the whole write, with
    // no data stored and no other block's goodWrites used up. With goodWrites = 2, two writes pass
    // and the third stops here.
    for (auto it = m_faults.lower_bound(first); it != m_faults.end() && it->first < last; ++it) {
        BlockFault &f = it->second;
        if (f.goodWrites == 0)
            return Error::posix(EIO, "injected write error");
    }
    bool dropped = false;
    for (uint64_t b = first; b < last; ++b) {
        auto it = m_faults.find(b);
        if (it != m_faults.end()) {
            BlockFault &f = it->second;
            if (f.goodWrites > 0)
                --f.goodWrites;
            if (f.healedByWrite)
                f.failingReads = 0;
            if (f.dropsWrites) {
                dropped = true;
                continue;
            }
        }
        if (!m_medium) {
            const auto *src = static_cast<const uint8_t *>(buf) + (b - first) * m_blockSize;
            m_blocks[b].assign(src, src + m_blockSize);
        }
    }
    // With nothing dropped, the wrapped device gets the transfer in one piece, as the caller made
    // it.
    if (m_medium && !dropped)
        return m_medium->writeAt(buf, size, offset);
    if (m_medium) {
        // Block by block, leaving out the ones that drop their writes.
        for (uint64_t b = first; b < last; ++b) {
            auto it = m_faults.find(b);
            if (it != m_faults.end() && it->second.dropsWrites)
                continue;
            const auto *src = static_cast<const uint8_t *>(buf) + (b - first) * m_blockSize;
            // An error here leaves the earlier blocks of this write already on the wrapped device.
            auto done = m_medium->writeAt(src, m_blockSize, b * m_blockSize);
            if (!done)
                return done.error();
        }
    }
    return size;
}

Status FakeBlockDevice::flush()
{
    std::lock_guard lock(m_mutex);
    ++m_flushes;
    return m_medium ? m_medium->flush() : Status();
}

} // namespace kr
