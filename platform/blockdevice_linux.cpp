/*
 * Carries out block I/O on Linux descriptors at two levels. Opening or adopting a device checks
 * its type with fstat and wraps the descriptor in an object whose reads and writes are single
 * pread and pwrite calls, with alignment left to the caller. The descriptor functions accept any
 * byte range and, under O_DIRECT, widen it to whole blocks in a temporary aligned buffer. Sizes
 * come from ioctls for devices and from fstat for regular files, while sysfs tells transfer limits
 * and whether a medium takes writes.
 */
#include "platform/blockdevice.h"
#include "platform/fileio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kr {

AlignedBuffer::AlignedBuffer(size_t size, size_t alignment, Fill fill)
{
    void *p = nullptr;
    // posix_memalign wants a power of two that is also a multiple of the pointer size, so smaller
    // alignments are raised to that size. For size 0 or a failed allocation both members keep
    // their defaults, which empty() reports.
    if (size > 0
        && ::posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size)
               == 0) {
        m_data = static_cast<uint8_t *>(p);
        m_size = size;
        if (fill == Fill::Zeros)
            std::memset(m_data, 0, size);
    }
}

// The source is left null and empty, so its destructor frees nothing and the bytes have one owner.
AlignedBuffer::AlignedBuffer(AlignedBuffer &&o) noexcept
    : m_data(std::exchange(o.m_data, nullptr))
    , m_size(std::exchange(o.m_size, 0))
{}

AlignedBuffer &AlignedBuffer::operator=(AlignedBuffer &&o) noexcept
{
    // Without this test, moving a buffer onto itself would free the bytes and then keep the
    // pointer to them.
    if (this != &o) {
        std::free(m_data);
        m_data = std::exchange(o.m_data, nullptr);
        m_size = std::exchange(o.m_size, 0);
    }
    return *this;
}

AlignedBuffer::~AlignedBuffer()
{
    std::free(m_data);
}

namespace {

// Finds the device by number, so the name of its node does not matter: device 8:1 gives
// "/sys/dev/block/8:1".
std::string sysfsBlockFolder(dev_t dev, const std::string &sysfsRoot)
{
    return sysfsRoot + "/dev/block/" + std::to_string(major(dev)) + ":"
           + std::to_string(minor(dev));
}

// Answers an empty string when the attribute cannot be read, which callers use to try another
// place. The trailing newline has to go for comparisons such as == "1" to work.
std::string readAttribute(const std::string &path)
{
    auto text = readFileText(path);
    if (!text)
        return {};
    std::string t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    return t;
}

// Type questions are answered from the fstat result taken when the device was opened. Transfers
// pass their own offset to pread and pwrite and leave the descriptor's shared position alone, so
// reads on two threads do not disturb each other.
class LinuxBlockDevice : public BlockDevice
{
public:
    LinuxBlockDevice(std::string path, UniqueFd fd, struct stat st, bool direct)
        : m_path(std::move(path))
        , m_fd(std::move(fd))
        , m_st(st)
        , m_direct(direct)
    {}

    const std::string &path() const override { return m_path; }

    DeviceKind kind() const override
    {
        if (S_ISBLK(m_st.st_mode))
            return DeviceKind::Block;
        if (S_ISCHR(m_st.st_mode))
            return DeviceKind::Character;
        return DeviceKind::File;
    }

    Result<uint32_t> blockSize() override
    {
        if (kind() == DeviceKind::File)
            return uint32_t(m_st.st_blksize > 0 ? m_st.st_blksize : 512);
        auto size = driverBlockSize(m_fd.get());
        // driverBlockSize knows only the descriptor, so its errno is wrapped again with the
        // request's name and the path.
        if (!size)
            return Error::posix(size.error().code, "BLKSSZGET", m_path);
        return *size;
    }

    Result<uint64_t> blockCount() override
    {
        auto bs = blockSize();
        if (!bs)
            return bs.error();
        if (kind() == DeviceKind::File) {
            // The file's length, not its allocated blocks: image files are
            // usually sparse, and a scan must cover every byte a reader sees.
            struct stat st
            {};
            if (::fstat(m_fd.get(), &st) != 0)
                return Error::fromErrno("fstat", m_path);
            return uint64_t(st.st_size) / *bs;
        }
        auto bytes = driverSizeBytes(m_fd.get());
        if (!bytes)
            return Error::posix(bytes.error().code, "BLKGETSIZE64", m_path);
        return *bytes / *bs;
    }

    uint64_t maxTransferBytes() override
    {
        if (kind() != DeviceKind::Block)
            return 0;
        // Tries the device's own queue, then its parent's, then the ioctl. The sysfs value is in
        // KiB (1280 becomes 1310720 bytes), the ioctl's in 512-byte sectors. The "/.." works
        // because the numbered entry is a link to the partition's folder, which lies inside the
        // disk's.
        std::string folder = sysfsBlockFolder(m_st.st_rdev, "/sys");
        std::string kb = readAttribute(folder + "/queue/max_sectors_kb");
        if (kb.empty()) // a partition: the queue belongs to its disk
            kb = readAttribute(folder + "/../queue/max_sectors_kb");
        if (!kb.empty())
            return std::strtoull(kb.c_str(), nullptr, 10) * 1024;
        unsigned short sectors = 0;
        if (::ioctl(m_fd.get(), BLKSECTGET, &sectors) == 0)
            return uint64_t(sectors) * 512;
        return 0;
    }

    Result<size_t> readAt(void *buf, size_t size, uint64_t offset) override
    {
        // Only an interruption by a signal before any byte moved is retried. A short count goes
        // back to the caller as it is.
        for (;;) {
            ssize_t n = ::pread(m_fd.get(), buf, size, off_t(offset));
            if (n >= 0)
                return size_t(n);
            if (errno != EINTR)
                return Error::fromErrno("read", m_path);
        }
    }

    Result<size_t> writeAt(const void *buf, size_t size, uint64_t offset) override
    {
        for (;;) {
            ssize_t n = ::pwrite(m_fd.get(), buf, size, off_t(offset));
            if (n >= 0)
                return size_t(n);
            if (errno != EINTR)
                return Error::fromErrno("write", m_path);
        }
    }

    Status flush() override
    {
        // fsync answers EINVAL for special files that do not support syncing; there is nothing to
        // flush then, so it counts as success.
        if (::fsync(m_fd.get()) != 0 && errno != EINVAL)
            return Error::fromErrno("fsync", m_path);
        return {};
    }

    size_t bufferAlignment() const override { return m_direct ? 4096 : 64; }
    int descriptor() const override { return m_fd.get(); }

private:
    std::string m_path;
    UniqueFd m_fd;
    // Taken at open; blockCount() asks again for a file, whose length can change.
    struct stat m_st;
    bool m_direct;
};

} // namespace

Result<UniqueFd> openDeviceDescriptor(const std::string &path, int flags, bool *direct)
{
    auto fd = openFile(path, flags);
    bool isDirect = (flags & O_DIRECT) != 0;
    // Only EINVAL leads to a second try; other errors, such as a missing path or a denied
    // permission, are returned at once.
    if (!fd && isDirect && fd.error().isPosix(EINVAL)) {
        // tmpfs and a few other file systems refuse O_DIRECT.
        isDirect = false;
        fd = openFile(path, flags & ~O_DIRECT);
    }
    // On failure `*direct` keeps the value the caller gave it.
    if (fd && direct)
        *direct = isDirect;
    return fd;
}

Result<std::shared_ptr<BlockDevice>> openBlockDevice(const std::string &path, OpenMode mode)
{
    const int flags = mode == OpenMode::ReadWrite ? O_RDWR : O_RDONLY;
    bool direct = false;
    auto fd = openDeviceDescriptor(path, flags | O_DIRECT, &direct);
    if (!fd)
        return fd.error();
    struct stat st
    {};
    // Examines the open descriptor rather than the path, so the type belongs to what was really
    // opened even if the path now leads elsewhere.
    if (::fstat(fd->get(), &st) != 0)
        return Error::fromErrno("fstat", path);
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode))
        return Error::posix(ENODEV, "not a device or file", path);
    // No read-ahead: a scan or benchmark must see each block's own cost.
    (void) ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_RANDOM);
    return std::shared_ptr<BlockDevice>(
        std::make_shared<LinuxBlockDevice>(path, std::move(*fd), st, direct));
}

Result<std::shared_ptr<BlockDevice>> adoptBlockDevice(int fd, const std::string &path)
{
    // Ownership is taken before the first check, so the error returns below do not hand the
    // descriptor back to the caller.
    UniqueFd owned(fd);
    struct stat st
    {};
    if (::fstat(owned.get(), &st) != 0)
        return Error::fromErrno("fstat", path);
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode))
        return Error::posix(ENODEV, "not a device or file", path);
    // The descriptor's own flags decide which buffer alignment the device will ask for. If they
    // cannot be read, it is treated as buffered.
    int flags = ::fcntl(owned.get(), F_GETFL);
    bool direct = flags >= 0 && (flags & O_DIRECT);
    return std::shared_ptr<BlockDevice>(
        std::make_shared<LinuxBlockDevice>(path, std::move(owned), st, direct));
}

bool mediumIsWritable(const std::string &path, const std::string &sysfsRoot)
{
    struct stat st
    {};
    // Uses stat, so the answer does not require opening the device.
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    std::string folder = sysfsBlockFolder(st.st_rdev, sysfsRoot);
    // A missing attribute reads as empty and does not count as read-only.
    if (readAttribute(folder + "/ro") == "1")
        return false;
    // SCSI peripheral type 5 is a CD/DVD drive; a partition's device is its disk's.
    std::string type = readAttribute(folder + "/device/type");
    if (type.empty())
        type = readAttribute(folder + "/../device/type");
    // Devices without a type attribute end up here with an empty string and count as writable.
    return type != "5";
}

void setLowIoPriority()
{
    // ioprio_set(IOPRIO_WHO_PROCESS, self, IOPRIO_CLASS_IDLE << 13).
    constexpr int whoProcess = 1;
    // The class sits above 13 bits of level, so the value passed is 3 << 13 = 24576, level 0. A
    // refusal by the kernel is ignored and the priority stays as it was.
    constexpr int classIdle = 3;
    (void) ::syscall(SYS_ioprio_set, whoProcess, 0, classIdle << 13);
}

// ---- Descriptor functions ----

Result<uint32_t> driverBlockSize(int fd)
{
    // The request fills in a signed int, hence the check for a positive value before the
    // conversion to unsigned.
    int size = 0;
    if (::ioctl(fd, BLKSSZGET, &size) != 0)
        return Error::fromErrno();
    if (size <= 0)
        return Error::posix(EINVAL);
    return uint32_t(size);
}

Result<uint64_t> driverSizeBytes(int fd)
{
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        return Error::fromErrno();
    return bytes;
}

namespace {

bool isDirect(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT);
}

// Regular files refuse the ioctl and get 4096, a multiple of the smaller power-of-two sector
// sizes. The power-of-two test matters because the result is also passed to posix_memalign.
uint32_t directAlignment(int fd)
{
    int sector = 0;
    if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector >= 512 && (sector & (sector - 1)) == 0)
        return uint32_t(sector);
    return 4096;
}

// Memory from posix_memalign must be released with free, not with the delete a unique_ptr uses by
// default.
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

// Rounds the start down and the end up: offset 1000, size 100, alignment 512 gives start 512, end
// 1536 and length 1024. Callers have bounded the offset first, so that the sum does not wrap.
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
    // Zero means success to the callers, so an error that carries no code becomes EIO.
    if (!got)
        return got.error().code ? got.error().code : EIO;
    // The span may come back short, as at the end of a file, provided the requested part is there.
    // In the example of offset 1000 and size 100, 488 + 100 = 588 of the 1024 bytes are enough.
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
    // A descriptor that cannot be examined gives zeros for both size and block size.
    if (::fstat(fd, &st) != 0)
        return g;
    if (S_ISREG(st.st_mode)) {
        g.blockSize = 512;
        g.bytes = uint64_t(st.st_size);
        return g;
    }
    auto sector = driverBlockSize(fd);
    // If the first request failed, the second is not made and takes over its error; a geometry is
    // filled in only when both succeed.
    auto bytes = sector ? driverSizeBytes(fd) : Result<uint64_t>(sector.error());
    if (sector && bytes) {
        g.blockSize = *sector;
        g.bytes = *bytes;
        return g;
    }
    // The driver cannot say: the descriptor's own length, when it has one.
    off_t end = ::lseek(fd, 0, SEEK_END);
    // The block size stays 0 here, which makes blockCount() answer 0 even when a length was found.
    // The seek moves the descriptor's position, which positioned reads and writes do not use.
    g.bytes = end > 0 ? uint64_t(end) : 0;
    return g;
}

int readExact(int fd, void *buf, size_t size, uint64_t offset)
{
    if (size == 0)
        return 0;
    // Offsets are signed 64-bit for the kernel. Subtracting here, rather than adding, keeps a huge
    // offset from wrapping around and passing the test.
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
    // The old contents are needed only if the range leaves part of a block untouched. A range of
    // whole blocks overwrites the entire buffer and skips the read.
    if (span.start != offset || span.length != size) {
        auto got = preadFull(fd, bounce.get(), span.length, span.start);
        if (!got)
            return got.error().code ? got.error().code : EIO;
        // Stricter than readDirect: the whole span is written back, so bytes that were not read
        // would put uninitialized memory on the medium.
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
    // For a block device the kernel's cached buffers are dropped as well, so later buffered reads
    // fetch from the device. This comes after fsync has reported any write error, and its own
    // result does not change the answer.
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode))
        (void) ::ioctl(fd, BLKFLSBUF, 0);
    return 0;
}

} // namespace kr
