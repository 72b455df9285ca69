/*
 * Reads and writes exact byte ranges on a descriptor, however it was opened. readExact and
 * writeExact refuse ranges past INT64_MAX, then ask fcntl whether the descriptor is O_DIRECT: if
 * not, the range goes straight to preadFull or pwriteFull; if so, it is widened to aligned blocks
 * and passes through an aligned heap buffer. No state is kept between calls, so the flags and the
 * alignment are queried anew for each direct transfer.
 */
#include "platform/fileio.h"
#include "tools/hfs/deviceio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::hfs {
namespace {

bool isDirect(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT);
}

// Falls back to 4096 when BLKSSZGET fails, as it does on a regular file. The power-of-two test
// also guarantees a value that posix_memalign accepts.
uint32_t directAlignment(int fd)
{
    int sector = 0;
    if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector >= 512 && (sector & (sector - 1)) == 0)
        return uint32_t(sector);
    return 4096;
}

struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};

// The aligned span that covers [offset, offset + size).
struct AlignedSpan
{
    uint64_t start;
    size_t length;
};

// Rounds the start down and the end up. For offset 1000, size 100 and align 512 the span starts at
// 512 and ends at 1536, so it has 1024 bytes.
AlignedSpan alignedSpan(uint64_t offset, size_t size, uint32_t align)
{
    uint64_t start = offset / align * align;
    uint64_t end = (offset + size + align - 1) / align * align;
    return {start, size_t(end - start)};
}

int readDirect(int fd, void *buf, size_t size, uint64_t offset)
{
    const uint32_t align = directAlignment(fd);
    AlignedSpan span = alignedSpan(offset, size, align);
    void *raw = nullptr;
    if (::posix_memalign(&raw, align, span.length) != 0)
        return ENOMEM;
    std::unique_ptr<void, FreeDeleter> bounce(raw);
    auto got = preadFull(fd, bounce.get(), span.length, span.start);
    if (!got)
        return got.error().code ? got.error().code : EIO;
    // The span may run past the end of an image whose length is not aligned, so a short read is
    // fine as long as it reaches the last byte asked for.
    if (*got < offset - span.start + size)
        return EIO;
    std::memcpy(buf, static_cast<uint8_t *>(bounce.get()) + (offset - span.start), size);
    return 0;
}

} // namespace

DeviceGeometry deviceGeometry(int fd)
{
    DeviceGeometry g;
    struct stat st
    {};
    if (::fstat(fd, &st) != 0)
        return g;
    if (S_ISREG(st.st_mode)) {
        g.blockSize = 512;
        g.bytes = uint64_t(st.st_size);
        return g;
    }
    int sector = 0;
    uint64_t bytes = 0;
    // Both queries must succeed; a sector size without a device size is not used.
    if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0
        && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0) {
        g.blockSize = uint32_t(sector);
        g.bytes = bytes;
        return g;
    }
    // The driver cannot say: the descriptor's own length, when it has one.
    off_t end = ::lseek(fd, 0, SEEK_END);
    g.bytes = end > 0 ? uint64_t(end) : 0;
    return g;
}

int readExact(int fd, void *buf, size_t size, uint64_t offset)
{
    if (size == 0)
        return 0;
    if (offset > uint64_t(INT64_MAX) - size)
        return EINVAL;
    if (isDirect(fd))
        return readDirect(fd, buf, size, offset);
    auto got = preadFull(fd, buf, size, offset);
    if (!got)
        return got.error().code ? got.error().code : EIO;
    return *got == size ? 0 : EIO;
}

int writeExact(int fd, const void *buf, size_t size, uint64_t offset)
{
    if (size == 0)
        return 0;
    if (offset > uint64_t(INT64_MAX) - size)
        return EINVAL;
    if (!isDirect(fd)) {
        auto done = pwriteFull(fd, buf, size, offset);
        return done ? 0 : (done.error().code ? done.error().code : EIO);
    }
    const uint32_t align = directAlignment(fd);
    AlignedSpan span = alignedSpan(offset, size, align);
    void *raw = nullptr;
    if (::posix_memalign(&raw, align, span.length) != 0)
        return ENOMEM;
    std::unique_ptr<void, FreeDeleter> bounce(raw);
    if (span.start != offset || span.length != size) {
        auto got = preadFull(fd, bounce.get(), span.length, span.start);
        if (!got)
            return got.error().code ? got.error().code : EIO;
        // Bytes that were not read would go back as whatever the fresh buffer held, so a partly
        // read span is not written.
        if (*got != span.length)
            return EIO;
    }
    std::memcpy(static_cast<uint8_t *>(bounce.get()) + (offset - span.start), buf, size);
    auto done = pwriteFull(fd, bounce.get(), span.length, span.start);
    return done ? 0 : (done.error().code ? done.error().code : EIO);
}

int flushDevice(int fd)
{
    if (::fsync(fd) != 0)
        return errno;
    struct stat st
    {};
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode))
        (void) ::ioctl(fd, BLKFLSBUF, 0);
    return 0;
}

} // namespace kr::hfs
