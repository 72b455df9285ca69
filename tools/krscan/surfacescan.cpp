#include "tools/krscan/surfacescan.h"

#include "platform/uuid.h"
#include "tools/common/options.h"
#include "tools/common/stopflag.h"

#include <cstring>
#include <thread>

#include <sys/stat.h>

namespace kr::krscan {

using namespace toolcommon;

namespace {
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint32_t MaxChunkBytes = 1024 * 1024;
constexpr int MaxReadRetries = 3;
} // namespace

SurfaceScan::SurfaceScan(std::shared_ptr<BlockDevice> device,
                         ToolEnvironment &env,
                         ScanOptions options,
                         ScanTimings timings)
    : m_device(std::move(device))
    , m_env(env)
    , m_options(options)
    , m_timings(timings)
{}

void SurfaceScan::pause(std::chrono::milliseconds d)
{
    // Sleep in small steps so that a stop is not held up.
    auto end = std::chrono::steady_clock::now() + d;
    while (!stopRequested()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end)
            break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, 20ms));
    }
}

TimedReader::Outcome SurfaceScan::timedRead(TimedReader &reader,
                                            size_t size,
                                            uint64_t offset,
                                            std::chrono::milliseconds timeout,
                                            size_t ahead)
{
    TimedReader::Outcome r = reader.read(size, offset, timeout, ahead);
    if (r.plainRead)
        m_env.record("DEBUG,READ SLOW READ:%lu,%lld", {size, (long long) offset});
    if (r.timedOut)
        m_env.record("DEBUG,READ TIMEOUT:%lu,%lld", {size, (long long) offset});
    return r;
}

void SurfaceScan::chooseRange()
{
    const uint64_t bs = m_blockSize;
    if (m_options.quick) {
        uint64_t limit = m_blockCount * bs <= 10ull * 1024 * MiB ? 512 * MiB : 2048 * MiB;
        m_first = 0;
        m_planned = std::min(m_blockCount, limit / bs);
    } else if (m_options.randomWindow) {
        uint64_t r = 0;
        randomBytes(&r, sizeof r);
        static constexpr uint64_t windows[] = {128, 256, 512, 1024};
        uint64_t window = windows[r & 3] * MiB / bs;
        if (window < m_blockCount) {
            uint64_t start = 0;
            randomBytes(&start, sizeof start);
            m_first = start % (m_blockCount - window);
            m_planned = window;
        } else {
            m_first = 0;
            m_planned = m_blockCount;
        }
    } else {
        long long b = m_options.startBlock;
        m_first = b > 0 && uint64_t(b) < m_blockCount ? uint64_t(b) : 0;
        m_planned = m_blockCount - m_first;
    }
    m_current = m_first;
    m_remaining = m_planned;
}

int SurfaceScan::run()
{
    auto count = m_device->blockCount();
    if (!count)
        return m_env.fatal(count.error().code, "Failed to obtain device block count.");
    auto size = m_device->blockSize();
    if (!size || *size == 0)
        return m_env.fatal(size ? EINVAL : size.error().code,
                           "Failed to obtain device block size.");
    m_blockCount = *count;
    m_blockSize = *size;

    uint64_t maxBlocks = m_device->maxTransferBytes() / m_blockSize;
    if (uint64_t(m_blockSize) * maxBlocks > MaxChunkBytes)
        maxBlocks = MaxChunkBytes / m_blockSize;
    if (maxBlocks == 0)
        maxBlocks = m_blockSize > 131071 ? 2 : 131072 / m_blockSize;
    if (maxBlocks == 0)
        maxBlocks = 1;
    if (maxBlocks * m_blockSize > UINT32_MAX)
        return m_env.fatal(ToolCode::NoMemory, "Memory allocation failure.");
    m_fullChunk = uint32_t(maxBlocks * m_blockSize);
    m_chunk = m_fullChunk;

    m_reader = std::make_unique<TimedReader>(m_device, m_fullChunk);
    m_verifyReader = std::make_unique<TimedReader>(m_device, m_blockSize);
    m_zeros = AlignedBuffer(m_blockSize, m_device->bufferAlignment());
    if (!m_reader->valid() || m_zeros.empty())
        return m_env.fatal(ToolCode::NoMemory, "Memory allocation failure.");

    m_env.record("PROGRESS,INFO,%u,%llu", {m_blockSize, (unsigned long long) m_blockCount});
    chooseRange();

    while (m_counts.bad < uint64_t(m_options.badBlockLimit) && m_remaining > 0
           && !stopRequested()) {
        if (m_current > uint64_t(INT64_MAX) / m_blockSize)
            return m_env.fatal(ToolCode::BadUsage,
                               "An overflow occurred due to the size of the disk.");
        const uint64_t offset = m_current * m_blockSize;
        const uint32_t length = uint32_t(std::min<uint64_t>(m_chunk, m_remaining * m_blockSize));

        // Whole chunks read the next chunk ahead while this one is handled.
        size_t ahead = 0;
        if (m_chunk == m_fullChunk && m_budget == 0 && m_remaining * m_blockSize > length)
            ahead = size_t(std::min<uint64_t>(m_chunk, m_remaining * m_blockSize - length));
        TimedReader::Outcome r = timedRead(*m_reader, length, offset, m_timings.readTimeout, ahead);
        if (r.error == 0 && r.bytes == length) {
            const uint32_t blocks = length / m_blockSize;
            m_current += blocks;
            m_retries = 0;
            Next next = Next::Continue;
            if (m_options.verifyByWrite)
                next = verifyBlocksByWrite(m_reader->data(), length, offset);
            m_remaining -= blocks;
            m_env.record("PROGRESS,%llu,%u,%llu",
                         {(unsigned long long) m_current, blocks, (unsigned long long) offset});
            if (next == Next::End)
                break;
            if (m_budget > 0) {
                m_budget -= length;
                if (m_budget > 0) {
                    m_chunk = m_blockSize;
                } else {
                    m_budget = 0;
                    m_chunk = m_fullChunk;
                }
            } else if (m_chunk != m_fullChunk) {
                m_chunk = m_fullChunk; // a retry with a smaller chunk worked
            }
            continue;
        }
        if (r.error == 0) {
            return m_env.fatal(ToolCode::BadUsage,
                               "%u bytes read at %lld does not match requested size of %u.",
                               {unsigned(r.bytes), (long long) offset, length});
        }
        if (r.error != EIO) {
            if (m_retries >= MaxReadRetries)
                return m_env.fatal(
                    r.error, "Failed to read %u bytes at %lld.", {length, (long long) offset});
            ++m_retries;
            pause(m_timings.retryPause);
            if (m_chunk > 2 * m_blockSize)
                m_chunk = (m_chunk / m_blockSize / 2) * m_blockSize;
            continue;
        }
        if (length > m_blockSize) {
            if (m_budget <= 0)
                m_budget = length;
            m_chunk = m_blockSize;
            continue;
        }
        if (handleOneBlockFailure(offset) == Next::End)
            break;
    }

    m_counts.scanned = m_planned - m_remaining;
    m_env.record("PROGRESS,FIN,%llu,%llu,%llu",
                 {(unsigned long long) m_counts.scanned,
                  (unsigned long long) m_counts.bad,
                  (unsigned long long) m_counts.spared});
    return m_failedCode;
}

void SurfaceScan::finishBlock()
{
    m_budget -= m_blockSize;
    if (m_budget <= 0) {
        m_budget = 0;
        m_chunk = m_fullChunk;
    }
    --m_remaining;
    ++m_current;
}

SurfaceScan::Next SurfaceScan::handleOneBlockFailure(uint64_t offset)
{
    const uint64_t block = m_current;
    pause(m_timings.rereadPause);
    if (stopRequested())
        return Next::End;
    TimedReader::Outcome r = timedRead(*m_reader, m_blockSize, offset, m_timings.rereadTimeout);
    if (r.error == EIO) {
        if (m_options.spare) {
            std::memset(m_zeros.data(), 0, m_blockSize);
            if (spareBlock(m_zeros.data(), block, offset) == Next::End)
                return Next::End;
        } else {
            m_env.record("PROGRESS,BAD,%llu,%llu",
                         {(unsigned long long) block, (unsigned long long) offset});
            ++m_counts.bad;
        }
    } else if (r.error != 0 || r.bytes != m_blockSize) {
        if (r.error == EINTR && stopRequested())
            return Next::End;
        m_env.error(r.error ? r.error : ToolCode::BadUsage,
                    "Unknown error attempting to verify block at %lld. %u bytes does not match "
                    "requested size of %u.",
                    {(long long) offset, unsigned(r.error ? -1 : int(r.bytes)), m_blockSize});
        return Next::End;
    } else if (m_options.spare) {
        if (spareBlock(m_reader->data(), block, offset) == Next::End)
            return Next::End;
    } else {
        m_env.record("PROGRESS,WARN,%llu,%llu",
                     {(unsigned long long) block, (unsigned long long) offset});
    }
    finishBlock();
    return Next::Continue;
}

SurfaceScan::Next SurfaceScan::spareBlock(const uint8_t *data, uint64_t block, uint64_t offset)
{
    auto w = m_device->writeAt(data, m_blockSize, offset);
    if (!w && w.error().code == EIO)
        w = m_device->writeAt(data, m_blockSize, offset);
    int err = 0;
    long long got = -1;
    if (w && *w == m_blockSize) {
        TimedReader::Outcome r = timedRead(*m_reader, m_blockSize, offset, m_timings.rereadTimeout);
        if (r.error == 0 && r.bytes == m_blockSize) {
            m_env.record("PROGRESS,SPARED,%llu,%llu",
                         {(unsigned long long) block, (unsigned long long) offset});
            ++m_counts.spared;
            if (m_options.verifyByWrite)
                return verifyBlocksByWrite(m_reader->data(), m_blockSize, offset);
            return Next::Continue;
        }
        err = r.error;
        got = r.error ? -1 : (long long) r.bytes;
    } else {
        err = w ? 0 : w.error().code;
        got = w ? (long long) *w : -1;
    }
    if (err == EIO) {
        m_env.record("PROGRESS,BAD,%llu,%llu",
                     {(unsigned long long) block, (unsigned long long) offset});
        m_env.error(ToolCode::IoError,
                    "Attempt to spare block %llu (%u bytes) failed.",
                    {(unsigned long long) block, m_blockSize});
        ++m_counts.bad;
        // The block is done, and the scan ends here.
        --m_remaining;
        ++m_current;
        return Next::End;
    }
    if (err == EINTR && stopRequested())
        return Next::End;
    m_env.error(err ? err : ToolCode::BadUsage,
                "Unknown error attempting to spare block at %lld. %u bytes does not match "
                "requested size of %u.",
                {(long long) offset, unsigned(got), m_blockSize});
    return Next::End;
}

bool SurfaceScan::blockHolds(const uint8_t *data, uint64_t offset)
{
    // A failed write may have left the block untouched; only a read can tell.
    TimedReader::Outcome r
        = timedRead(*m_verifyReader, m_blockSize, offset, m_timings.rereadTimeout);
    return r.error == 0 && r.bytes == m_blockSize
           && std::memcmp(m_verifyReader->data(), data, m_blockSize) == 0;
}

SurfaceScan::Next
SurfaceScan::verifyBlocksByWrite(const uint8_t *data, size_t size, uint64_t offset)
{
    if (m_pattern.empty()) {
        m_pattern = AlignedBuffer(m_blockSize, m_device->bufferAlignment());
        m_restore = AlignedBuffer(m_blockSize, m_device->bufferAlignment());
        if (m_pattern.empty() || m_restore.empty() || !m_verifyReader->valid())
            return Next::Continue; // nothing to verify with
        std::memset(m_pattern.data(), 0x55, m_blockSize);
    }
    Next next = Next::Continue;
    for (size_t at = 0; at < size; at += m_blockSize) {
        const uint64_t blockOffset = offset + at;
        const uint64_t block = blockOffset / m_blockSize;
        int err = 0;
        bool passed = false;
        auto w = m_device->writeAt(m_pattern.data(), m_blockSize, blockOffset);
        if (w && *w == m_blockSize) {
            (void) m_device->flush();
            TimedReader::Outcome r
                = timedRead(*m_verifyReader, m_blockSize, blockOffset, m_timings.rereadTimeout);
            passed = r.error == 0 && r.bytes == m_blockSize
                     && std::memcmp(m_verifyReader->data(), m_pattern.data(), m_blockSize) == 0;
            err = r.error;
        } else {
            err = w ? 0 : w.error().code;
        }
        bool stopped = err == EINTR && stopRequested();
        if (!passed && !stopped) {
            m_env.record("PROGRESS,WARN,%llu,%llu,%d",
                         {(unsigned long long) block,
                          (unsigned long long) blockOffset,
                          err ? err : ToolCode::BadUsage});
        }
        // Put the user's data back, whatever the verification said; a second
        // try after an input/output error.
        // (Copied first: a block inside the chunk need not meet the
        // device's buffer alignment.)
        std::memcpy(m_restore.data(), data + at, m_blockSize);
        auto restore = m_device->writeAt(m_restore.data(), m_blockSize, blockOffset);
        if (!restore && restore.error().code == EIO)
            restore = m_device->writeAt(m_restore.data(), m_blockSize, blockOffset);
        if ((!restore || *restore != m_blockSize) && !blockHolds(data + at, blockOffset)) {
            int code = restore ? ToolCode::IoError : restore.error().code;
            m_env.error(
                code,
                "The data of block %llu at %lld could not be restored after the write test.",
                {(unsigned long long) block, (long long) blockOffset});
            m_failedCode = code;
            next = Next::End;
            // Later blocks of the chunk still hold their data: the pattern
            // has not been written there.
            break;
        }
        if (stopped) {
            next = Next::End;
            break;
        }
    }
    (void) m_device->flush();
    return next;
}

int runKrscan(const std::vector<std::string> &args, ToolEnvironment &env, ScanTimings timings)
{
    ParsedCommandLine cl = parseOptions(args, "B:Lb:erst:z");
    ScanOptions options;
    bool lowPriority = false;
    for (const ParsedOption &o : cl.options) {
        switch (o.letter) {
        case 'B':
            env.loadStrings(o.value);
            break;
        case 'L':
            lowPriority = true;
            break;
        case 'b':
            options.startBlock = parseDecimal(o.value);
            break;
        case 'e':
            options.verifyByWrite = true;
            break;
        case 'r':
            options.randomWindow = true;
            break;
        case 's':
            options.spare = true;
            break;
        case 't': {
            long long n = parseDecimal(o.value);
            options.badBlockLimit = n <= 0 ? INT_MAX : n > 1024 ? 1024 : int(n);
            break;
        }
        case 'z':
            options.quick = true;
            options.randomWindow = options.spare = options.verifyByWrite = false;
            break;
        }
    }
    if (cl.error || cl.operands.size() != 1)
        return exitStatusForCode(env.fatal(ToolCode::BadUsage, "Device path not supplied."));
    if (env.effectiveUid != 0)
        return ToolCode::NotRoot;
    if (env.installSignalHandlers)
        installStopHandlers();
    if (lowPriority && env.changePriority)
        setLowIoPriority();

    const std::string path = resolveDeviceNode(cl.operands[0]);
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0)
        return exitStatusForCode(env.fatal(errno, "Failed to query device."));
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode))
        return exitStatusForCode(
            env.fatalUnlocalized(ToolCode::NotSupported, "File type not supported."));

    if (!env.mediumWritable(path))
        options.spare = options.verifyByWrite = false;
    bool writes = options.spare || options.verifyByWrite;
    if ((!lowPriority || writes) && isDeviceMountedReadWrite(path, env.mounts))
        return exitStatusForCode(env.fatal(ToolCode::Mounted, "The device is mounted."));

    auto device = env.openDevice(path, writes ? OpenMode::ReadWrite : OpenMode::ReadOnly);
    if (!device)
        return exitStatusForCode(env.fatal(device.error().code, "Failed to open the device."));

    SurfaceScan scan(*device, env, options, timings);
    return exitStatusForCode(scan.run());
}

} // namespace kr::krscan
