/*
 * Measures how fast a drive moves a fixed amount of data. Control starts in runKrbench, which
 * turns the command line into options, rejects bad input, sets priorities, checks user, file type
 * and mounts, then opens the device and hands it to a Benchmark. Its run() sizes the work from the
 * device geometry, picks offsets, and sends each measured transfer through timedTransfer, which
 * brackets the call with clock samples and lets transferNanoseconds remove user time. The times
 * add up in m_total, which becomes the single PROGRESS record unless a stop was requested.
 */
#include "tools/krbench/benchmark.h"

#include "platform/uuid.h"
#include "tools/common/options.h"
#include "tools/common/stopflag.h"

#include <cstring>
#include <ctime>

#include <sys/resource.h>
#include <sys/stat.h>

namespace kr::krbench {

using namespace toolcommon;

namespace {
constexpr uint64_t TestBytes = 32 * 1024 * 1024;

uint64_t monotonicNs()
{
    struct timespec ts
    {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The calling thread's CPU time, user and system together, from the
// scheduler's own clock (not sampled at the tick).
uint64_t threadCpuNs()
{
    struct timespec ts
    {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Covers the whole process, unlike threadCpuNs, and its user share is an estimate; timedTransfer
// therefore passes a bound along with it.
struct timeval userTime()
{
    struct rusage ru
    {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime;
}

// Both run() and runKrbench ask this, so the open mode, the mount check and the write path agree
// on which tests write.
bool isWriteTest(TestType t)
{
    return t == TestType::SustainedWrite || t == TestType::RandomWrite;
}

bool isRandomTest(TestType t)
{
    return t == TestType::RandomRead || t == TestType::RandomWrite;
}
} // namespace

double transferNanoseconds(uint64_t elapsedNs,
                           const struct timeval &userBefore,
                           const struct timeval &userAfter,
                           bool adjust,
                           double userBoundNs)
{
    // The microsecond difference may be negative when a second boundary lies between the samples:
    // from 1 s 999999 µs to 2 s 1 µs gives 1e9 - 999998000 = 2000 ns. Doubles keep that
    // intermediate value signed.
    double user = (double(userAfter.tv_sec) - double(userBefore.tv_sec)) * 1e9
                  + (double(userAfter.tv_usec) - double(userBefore.tv_usec)) * 1e3;
    double elapsed = double(elapsedNs);
    if (user < 0)
        user = 0;
    // A negative bound means none was given; zero is a real bound and removes the user time
    // entirely.
    if (userBoundNs >= 0 && user > userBoundNs)
        user = userBoundNs;
    // Keeps the result from going below zero: 1000 ns elapsed with 500000 ns of user time gives 0.
    if (user > elapsed)
        user = elapsed;
    double t = elapsed - user;
    // Since t exceeds four times the user time here, more than twice the user time is left
    // afterwards. With 10 ms elapsed and 1 ms user, t is 9 ms and drops to 7 ms; with 3 ms
    // elapsed, t is 2 ms and stays.
    if (adjust && t > 4 * user)
        t -= 2 * user;
    return t;
}

Benchmark::Benchmark(std::shared_ptr<BlockDevice> device,
                     ToolEnvironment &env,
                     BenchOptions options)
    : m_device(std::move(device))
    , m_env(env)
    , m_options(options)
{}

// Callers reduce the value modulo a span, so they must handle a span of zero themselves.
uint64_t Benchmark::randomValue()
{
    uint64_t r = 0;
    randomBytes(&r, sizeof r);
    return r;
}

// Makes one transfer of blockSize bytes and repeats it once if it fails with EIO. Both the result
// and the time come from the last attempt, so a failed first try adds nothing to the total. A
// short transfer counts as a result here; run() checks the length.
Benchmark::Timed Benchmark::timedTransfer(bool write, void *buf, uint64_t offset)
{
    Timed t;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The thread's CPU time around the clock samples and around the
        // transfer call: what it spent in the window outside the call
        // bounds the user time in the window, since the call itself runs
        // in the kernel.
        struct timeval u0 = userTime();
        // The samples nest: the thread clock is read before c0 and again after c1, so the CPU time
        // found outside the call covers all such time within the measured window. Reordering them
        // would make the bound too small.
        const uint64_t w0 = threadCpuNs();
        uint64_t c0 = monotonicNs();
        const uint64_t k0 = threadCpuNs();
        t.result = write ? m_device->writeAt(buf, m_options.blockSize, offset)
                         : m_device->readAt(buf, m_options.blockSize, offset);
        const uint64_t k1 = threadCpuNs();
        uint64_t c1 = monotonicNs();
        const uint64_t w1 = threadCpuNs();
        struct timeval u1 = userTime();
        // With 1200 ns before the call and 800 ns after it, at most 2000 ns can be taken off as
        // user time.
        const double outside = double(k0 - w0) + double(w1 - k1);
        t.ns = transferNanoseconds(c1 - c0, u0, u1, m_options.adjustLongTimings, outside);
        if (t.result || t.result.error().code != EIO)
            break;
    }
    return t;
}

int Benchmark::run()
{
    const uint32_t bs = m_options.blockSize;
    const bool write = isWriteTest(m_options.test);
    AlignedBuffer buffer(bs, m_device->bufferAlignment());
    AlignedBuffer pattern;
    AlignedBuffer scratch;
    if (buffer.empty())
        return m_env.fatal(ToolCode::NoMemory, "Memory allocation failure.");
    if (write) {
        pattern = AlignedBuffer(bs, m_device->bufferAlignment());
        if (pattern.empty())
            return m_env.fatal(ToolCode::NoMemory, "Memory allocation failure.");
        std::memset(pattern.data(), 0x55, bs);
        scratch = AlignedBuffer(bs, m_device->bufferAlignment());
        if (scratch.empty())
            return m_env.fatal(ToolCode::NoMemory, "Memory allocation failure.");
    }

    auto count = m_device->blockCount();
    if (!count)
        return m_env.fatal(count.error().code, "Failed to obtain device block count.");
    auto size = m_device->blockSize();
    if (!size || *size == 0)
        return m_env.fatal(size ? EINVAL : size.error().code,
                           "Failed to obtain device block size.");
    const uint64_t deviceBlocks = *count;
    const uint64_t deviceBlockSize = *size;
    if (m_device->kind() != DeviceKind::File) {
        uint64_t max = m_device->maxTransferBytes();
        if (max == 0)
            max = UINT64_MAX;
        m_env.record("DEBUG,%s: max read = %llu, max write = %llu",
                     {m_device->path(), (unsigned long long) max, (unsigned long long) max});
    }

    const uint64_t deviceBytes = deviceBlocks * deviceBlockSize;
    if (deviceBytes < bs)
        return m_env.fatal(ToolCode::TooLarge, "The device is smaller than the given block size.");
    // Blocks above 32 MiB would give zero operations, hence the minimum of one. Blocks of 4096
    // bytes give 8192 operations, cut to 2048 on an 8 MiB device.
    m_operations = std::max<uint64_t>(1, TestBytes / bs);
    if (m_operations * bs > deviceBytes)
        m_operations = std::max<uint64_t>(1, deviceBytes / bs);

    struct timespec res
    {};
    // Asked once before any timing, because monotonicNs does not look at the result of its clock
    // call.
    if (::clock_getres(CLOCK_MONOTONIC, &res) != 0)
        return m_env.fatal(ToolCode::BadUsage, "Could not obtain timebase information.");

    // Blocks of the device that one test block and the whole test cover;
    // when the test covers the whole device there is one place to start.
    const uint64_t blocksPerOperation = (bs + deviceBlockSize - 1) / deviceBlockSize;
    // Rounded up to whole device blocks, so that a run starting at the highest chosen block still
    // ends within the device.
    const uint64_t coveredBlocks = (m_operations * bs + deviceBlockSize - 1) / deviceBlockSize;
    uint64_t offset = 0;
    if (!isRandomTest(m_options.test)) {
        // A span of zero must not reach the modulo; the test then starts at offset 0.
        uint64_t span = deviceBlocks > coveredBlocks ? deviceBlocks - coveredBlocks : 0;
        offset = span ? (randomValue() % span) * deviceBlockSize : 0;
    }

    (void) m_device->readAt(buffer.data(), bs, 0); // wake the drive; not timed

    // The stop flag is looked at only between operations, so a block that has been overwritten
    // gets its data back before the loop ends.
    for (uint64_t op = 0; op < m_operations && !stopRequested(); ++op) {
        if (isRandomTest(m_options.test)) {
            uint64_t span
                = deviceBlocks > blocksPerOperation ? deviceBlocks - blocksPerOperation : 0;
            offset = span ? (randomValue() % span) * deviceBlockSize : 0;
        }
        Timed t;
        bool reading = !write;
        if (!write) {
            t = timedTransfer(false, buffer.data(), offset);
        } else {
            auto saved = m_device->readAt(buffer.data(), bs, offset);
            if (!saved && saved.error().code == EIO)
                saved = m_device->readAt(buffer.data(), bs, offset);
            // After a short read part of the block would be unknown and could not be put back, so
            // the test ends before the pattern is written.
            if (saved && *saved != bs) {
                return m_env.fatal(ToolCode::BadUsage,
                                   "%u bytes read at %lld does not match requested size of %u.",
                                   {unsigned(*saved), (long long) offset, bs});
            }
            // Nothing has been written yet. The error goes to the common check below, with the
            // verb set to "read" although this is a write test.
            if (!saved) {
                t.result = saved;
                reading = true;
            } else {
                t = timedTransfer(true, pattern.data(), offset);
                // The block gets its data back even when the pattern write
                // failed part-way.
                auto restored = m_device->writeAt(buffer.data(), bs, offset);
                if (!restored && restored.error().code == EIO)
                    restored = m_device->writeAt(buffer.data(), bs, offset);
                // The restored data counts as back only once the flush succeeds too.
                auto flushed = m_device->flush();
                bool intact = restored && *restored == bs && flushed;
                if (!intact) {
                    // The pattern write may have failed before touching the
                    // block; a read tells whether the data is still there.
                    auto check = m_device->readAt(scratch.data(), bs, offset);
                    intact = check && *check == bs
                             && std::memcmp(scratch.data(), buffer.data(), bs) == 0;
                }
                if (!intact) {
                    // The restore error takes precedence over the flush error; a restore that was
                    // merely short has no error code of its own and gets IoError.
                    int code = !restored  ? restored.error().code
                               : !flushed ? flushed.error().code
                                          : int(ToolCode::IoError);
                    return m_env.fatal(code,
                                       "The %u bytes at %lld could not be restored after the "
                                       "write test; they may hold the test pattern.",
                                       {bs, (long long) offset});
                }
            }
        }
        // Judged only after the restore, so a failed pattern write is reported with the block's
        // data already back in place.
        if (!t.result || *t.result != bs) {
            int code = t.result ? ToolCode::IoError : t.result.error().code;
            if (code == EIO)
                return m_env.fatal(
                    code, "Bad block in the %u bytes at %lld.", {bs, (long long) offset});
            std::string verb = m_env.localizer->localized(reading ? "read" : "write");
            return m_env.fatal(
                code, "Failed to %s %u bytes at %lld.", {verb, bs, (long long) offset});
        }
        m_total += t.ns;
        ++m_done;
        // Moves a sequential test to the next block; a random test replaces the offset at the top
        // of the loop.
        offset += bs;
    }

    // A partial sum would not be comparable with a full run, so a stop drops it: no PROGRESS
    // record is written and the exit code is still 0.
    if (stopRequested())
        m_total = 0;
    if (m_total > 0)
        m_env.record("PROGRESS,%.0f", {m_total / 1000.0});
    return 0;
}

int runKrbench(const std::vector<std::string> &args, ToolEnvironment &env)
{
    ParsedCommandLine cl = parseOptions(args, "B:Lb:st:");
    BenchOptions options;
    // Zero here and the largest unsigned value for the test both fail the range checks below, so
    // leaving out -b or -t is reported as an invalid value.
    long long blockSize = 0;
    unsigned test = 4294967295u;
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
            blockSize = parseDecimal(o.value);
            break;
        case 's':
            options.adjustLongTimings = true;
            break;
        case 't':
            test = unsigned(parseDecimal(o.value));
            break;
        }
    }
    if (cl.error || cl.operands.size() != 1)
        return exitStatusForCode(env.fatal(ToolCode::BadUsage, "Device path not supplied."));
    // The multiple-of-512 rule makes 1073741312 the largest size accepted; 1000 fails because it
    // leaves a remainder of 488.
    if (blockSize < 1 || blockSize > 1073741823 || blockSize % 512 != 0)
        return exitStatusForCode(
            env.fatal(ToolCode::BadUsage, "Invalid block size (%d)", {int(blockSize)}));
    if (test > 3)
        return exitStatusForCode(env.fatal(ToolCode::BadUsage, "Invalid test (%u).", {test}));
    options.blockSize = uint32_t(blockSize);
    options.test = TestType(test);

    if (env.changePriority) {
        if (lowPriority)
            setLowIoPriority();
        else
            (void) ::setpriority(PRIO_PROCESS, 0, -10);
    }
    // Returns without any record, after the options have been checked, so a bad option is reported
    // to ordinary users as well.
    if (env.effectiveUid != 0)
        return ToolCode::NotRoot;
    if (env.installSignalHandlers)
        installStopHandlers();

    const std::string path = resolveDeviceNode(cl.operands[0]);
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0)
        return exitStatusForCode(env.fatal(errno, "Failed to query device."));
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode))
        return exitStatusForCode(
            env.fatalUnlocalized(ToolCode::NotSupported, "File type not supported."));
    const bool write = isWriteTest(options.test);
    // Only a read-write mount stops a write test; read tests run on mounted devices. The check
    // comes before the device is opened for writing.
    if (write && isDeviceMountedReadWrite(path, env.mounts))
        return exitStatusForCode(env.fatal(ToolCode::Mounted, "The device is mounted."));

    auto device = env.openDevice(path, write ? OpenMode::ReadWrite : OpenMode::ReadOnly);
    if (!device)
        return exitStatusForCode(env.fatal(device.error().code, "Failed to open the device."));
    Benchmark bench(*device, env, options);
    return exitStatusForCode(bench.run());
}

} // namespace kr::krbench
