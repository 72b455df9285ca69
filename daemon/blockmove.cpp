/*
 * Copies a run of blocks to another place on the same descriptor, one chunk at a time through a
 * single buffer. moveBlocks first settles everything that depends on the request: the byte ranges,
 * whether O_DIRECT can stay on, the chunk size and the direction. Its loop then reads a whole
 * chunk and writes it with transferAll, and only after that counts the chunk and reports progress.
 * Once the loop has begun, stops and errors leave it by break, not return, so that the flush at
 * the end still runs.
 */
#include "daemon/blockmove.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr auto kRetryDelay = std::chrono::milliseconds(200);
// O_DIRECT needs the memory address aligned as well as the offsets.
constexpr size_t kAlignment = 4096;

// The buffer comes from aligned_alloc, so it must go back through free; the default delete would
// be undefined behaviour.
struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};

// The arguments pass through C varargs: give strings as char pointers and match each type to its
// specifier. Text beyond 511 characters is cut off.
std::string format(const char *fmt, auto... args)
{
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// Reads or writes all of `n` bytes at `offset`; a call that fails with EIO
// is tried once more after a pause. Answers the bytes moved and sets
// `error` when fewer than `n` could be moved (0 at the end of the device).
template<typename Transfer>
size_t transferAll(Transfer transfer, uint8_t *buffer, size_t n, uint64_t offset, int &error)
{
    size_t done = 0;
    // One retry covers the whole call, not each piece: a second EIO within the same chunk ends the
    // transfer.
    bool retried = false;
    error = 0;
    // A short transfer goes on where it stopped: if 65536 of 1048576 bytes arrive, the next call
    // asks for 983040 bytes at offset + 65536.
    while (done < n) {
        const ssize_t r = transfer(buffer + done, n - done, off_t(offset + done));
        if (r > 0) {
            done += size_t(r);
            continue;
        }
        // An interrupted call is repeated without limit and does not use up the EIO retry.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EIO && !retried) {
            retried = true;
            std::this_thread::sleep_for(kRetryDelay);
            continue;
        }
        // A result of 0 leaves `error` at 0, which is how moveBlocks tells the end of the device
        // from a failed read.
        error = r < 0 ? errno : 0;
        break;
    }
    return done;
}

// True when the product fits in 64 bits. After an overflow `out` holds the wrapped value, so test
// the result before using it.
bool product(uint64_t a, uint64_t b, uint64_t &out)
{
    return !__builtin_mul_overflow(a, b, &out);
}

} // namespace

BlockMoveOutcome moveBlocks(int fd,
                            uint64_t deviceSize,
                            uint32_t sectorSize,
                            const BlockMoveRequest &request,
                            const BlockMoveHooks &hooks)
{
    auto log = [&](const std::string &line) {
        if (hooks.log)
            hooks.log(line);
    };
    BlockMoveOutcome outcome;
    const char *dev = request.device.c_str();

    // Both ranges must lie inside the device before anything is written.
    uint64_t source = 0, target = 0, total = 0, sourceEnd = 0, targetEnd = 0;
    // The order matters: the ends are added up only from products known to fit. With from=10,
    // to=12, nblocks=8 and size=4096, source is 40960, target 49152, total 32768, and the ends are
    // 73728 and 81920. Refusing size 0 also protects the division by it further down. A request
    // for 0 blocks passes and ends as Done with nothing written.
    const bool valid = request.size > 0 && product(request.from, request.size, source)
                       && product(request.to, request.size, target)
                       && product(request.nblocks, request.size, total)
                       && !__builtin_add_overflow(source, total, &sourceEnd)
                       && !__builtin_add_overflow(target, total, &targetEnd)
                       && sourceEnd <= deviceSize && targetEnd <= deviceSize;
    if (!valid) {
        log(format("blockMove: %s bad offsets (blocks=%" PRIu64 ", from=%" PRIu64 ", to=%" PRIu64
                   ", size=%u, device=%" PRIu64 ")",
                   dev,
                   request.nblocks,
                   request.from,
                   request.to,
                   request.size,
                   deviceSize));
        outcome.kind = BlockMoveOutcome::Kind::Failed;
        outcome.info = "The blocks to move lie outside the device.";
        return outcome;
    }

    // Uncached transfers need every offset and length on a sector boundary.
    const uint64_t sector = sectorSize ? sectorSize : 512;
    const bool aligned = source % sector == 0 && target % sector == 0 && total % sector == 0;
    if (!aligned) {
        // F_SETFL replaces the whole set of status flags, so the current ones are read first and
        // only O_DIRECT is taken out. The change outlasts this call.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_DIRECT))
            ::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);

    // Where the ranges overlap, no chunk spans more than the distance between
    // them: a write that fails part way then lands only on source blocks
    // whose copy is already in place, so the blocks the outcome counts as
    // moved are all a move back has to restore.
    uint64_t chunk = kBlockMoveChunk;
    // With source 40960, target 49152 and total 32768 the distance is 8192, so chunks shrink to
    // 8192 bytes. The first one writes 73728 to 81920, past the source; the second writes 65536 to
    // 73728, which the first has already copied.
    const uint64_t distance = source > target ? source - target : target - source;
    if (distance > 0 && distance < total)
        chunk = std::min(chunk, distance);
    const size_t bufferSize = size_t(std::min<uint64_t>(total, chunk));
    std::unique_ptr<uint8_t, FreeDeleter> buffer;
    if (bufferSize > 0) {
        // aligned_alloc expects a size that is a multiple of the alignment, so the size is rounded
        // up: 5000 becomes 8192.
        buffer.reset(static_cast<uint8_t *>(std::aligned_alloc(
            kAlignment, (bufferSize + kAlignment - 1) / kAlignment * kAlignment)));
        if (!buffer) {
            outcome.kind = BlockMoveOutcome::Kind::Failed;
            outcome.info = "out of memory";
            return outcome;
        }
    }

    // When the target lies higher, going forwards would overwrite source blocks not yet read, so
    // the copy starts at the end.
    const bool backwards = request.from < request.to;
    // Going backwards, src and dst mark the end of what is left and are lowered before each
    // transfer; going forwards they mark its start and are raised afterwards.
    uint64_t src = backwards ? sourceEnd : source;
    uint64_t dst = backwards ? targetEnd : target;
    if (hooks.verbose)
        log(format("blockMove: %s will move %" PRIu64 " bytes from %" PRIu64 " to %" PRIu64
                   " in %u byte chunks",
                   dev,
                   total,
                   src,
                   dst,
                   unsigned(bufferSize)));

    bool wrote = false;
    uint64_t remaining = total;
    while (remaining > 0) {
        // Asked only between chunks, so a stop never cuts one in half.
        if (hooks.shouldStop && hooks.shouldStop()) {
            outcome.kind = BlockMoveOutcome::Kind::Cancelled;
            break;
        }
        const size_t n = size_t(std::min<uint64_t>(remaining, chunk));
        if (backwards) {
            src -= n;
            dst -= n;
        }
        int error = 0;
        const size_t got = transferAll(
            [fd](uint8_t *p, size_t len, off_t at) { return ::pread(fd, p, len, at); },
            buffer.get(),
            n,
            src,
            error);
        // After a short read nothing of this chunk is written, so its target stays as it was.
        if (got < n) {
            outcome.kind = BlockMoveOutcome::Kind::Failed;
            if (error != 0) {
                outcome.info = format(
                    "Error reading from offset %llu (%d)", (unsigned long long) (src + got), error);
                log(format("%s: Error reading from offset %llu (%d)",
                           dev,
                           (unsigned long long) (src + got),
                           error));
            } else {
                outcome.info = "End-Of-File encountered before the move completed.";
                log(format("%s: Read EOF.", dev));
            }
            break;
        }
        const size_t put = transferAll(
            [fd](uint8_t *p, size_t len, off_t at) { return ::pwrite(fd, p, len, at); },
            buffer.get(),
            n,
            dst,
            error);
        // A write that fails part way still counts, as its bytes need the flush too.
        wrote = wrote || put > 0;
        if (put < n) {
            // pwrite can move nothing without setting an error; the message then still gets a
            // non-zero number.
            if (error == 0)
                error = EINVAL;
            log(format("blockMove: %s bytes written < bytes read (w=%zu, r=%zu, from=%" PRIu64
                       ", to=%" PRIu64 ")",
                       dev,
                       put,
                       n,
                       src,
                       dst));
            outcome.kind = BlockMoveOutcome::Kind::Failed;
            outcome.info = format(
                "Error writing to offset %llu (%d)", (unsigned long long) (dst + put), error);
            log(format(
                "%s: Writing to offset %llu (%d)", dev, (unsigned long long) (dst + put), error));
            break;
        }
        if (!backwards) {
            src += n;
            dst += n;
        }
        remaining -= n;
        // Rounds down to whole blocks: with 2 MiB blocks, the first 1 MiB chunk reports 0 and the
        // second reports 1.
        outcome.moved = int64_t((total - remaining) / request.size);
        if (hooks.progress)
            hooks.progress(outcome.moved);
    }

    // What was written reaches the medium, also after an early stop; fsync
    // of a block device also flushes the drive's cache.
    if (wrote && ::fsync(fd) != 0) {
        // Saved at once, as the logging below may change errno.
        const int error = errno;
        log(format("blockMove: %s flush failed (%d)", dev, error));
        // An earlier failure or cancellation keeps its own kind and text; only a move that had
        // succeeded so far turns into a failure here.
        if (outcome.kind == BlockMoveOutcome::Kind::Done) {
            outcome.kind = BlockMoveOutcome::Kind::Failed;
            outcome.info
                = format("Error writing to offset %llu (%d)", (unsigned long long) dst, error);
        }
    }
    return outcome;
}

} // namespace kr
