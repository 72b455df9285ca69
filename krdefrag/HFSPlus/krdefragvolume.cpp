/*
 * Turns reads and writes at arbitrary byte offsets into transfers of whole device blocks. Opening
 * settles the access mode, geometry and size, probes the volume format and hands the device on to
 * the volume object. After that read() and write() check a range against the size and cut it into
 * pieces, and the piece functions widen each one to whole blocks through a bounce buffer where
 * needed. Both process-wide flags must be set before a device is opened.
 */
#include "krdefrag/HFSPlus/krdefragvolume.h"

#include "krdefrag/HFSPlus/deviceio.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

namespace {

// Read while a device is being opened; changing either flag later has no effect on a device that
// is already open.
std::atomic<bool> g_safeBoot{false};
std::atomic<bool> g_claimHeld{false};

constexpr size_t kPiece = 1 << 20;
constexpr size_t kMemoryAlign = 4096;

// Owns memory aligned for direct transfers. A size of 0 still allocates 4096 bytes, so a null p
// means that the allocation failed, and users must test for it.
struct AlignedBuffer
{
    uint8_t *p = nullptr;
    explicit AlignedBuffer(size_t n)
    {
        void *mem = nullptr;
        if (posix_memalign(&mem, kMemoryAlign, n ? n : kMemoryAlign) == 0)
            p = static_cast<uint8_t *>(mem);
    }
    ~AlignedBuffer() { free(p); }
};

KRDefragError openError(int err, const std::string &path)
{
    if (err == EBUSY)
        return KRDefragError::withFormat("The device is busy.");
    if (err == EACCES || err == EPERM)
        return KRDefragError::withFormat("Permission was denied.");
    return KRDefragError::withFormat("Unable to open %1$@. An error %2$d occurred.", {path, err});
}

} // namespace

void KRDefragVolume::setSafeBoot(bool on)
{
    g_safeBoot = on;
}

bool KRDefragVolume::safeBoot()
{
    return g_safeBoot;
}

void KRDefragVolume::setClaimHeld(bool on)
{
    g_claimHeld = on;
}

bool KRDefragVolume::claimHeld()
{
    return g_claimHeld;
}

// Takes the descriptor and leaves -1 behind, so just one of the two objects closes it. The gate,
// the counters and the write fault are not carried over: the new object starts with its own gate,
// zero counts and no fault.
KRDefragVolume::KRDefragVolume(KRDefragVolume &&other)
    : m_path(other.m_path)
    , m_voldes(std::exchange(other.m_voldes, -1))
    , m_direct(other.m_direct)
    , m_mounted(other.m_mounted)
    , m_mountedSafe(other.m_mountedSafe)
    , m_writable(other.m_writable)
    , m_deviceBlockSize(other.m_deviceBlockSize)
    , m_deviceBlockCount(other.m_deviceBlockCount)
    , m_deviceSizeBytes(other.m_deviceSizeBytes)
{}

KRDefragVolume::~KRDefragVolume()
{
    if (m_voldes >= 0)
        ::close(m_voldes);
}

bool KRDefragVolume::mounted(bool *readOnly) const
{
    auto st = deviceio::mountState(m_path);
    if (readOnly)
        *readOnly = st.readOnly;
    return st.mounted;
}

KRResult<std::unique_ptr<HFSPlusVolume>> KRDefragVolume::initWithDevice(const std::string &path)
{
    std::unique_ptr<KRDefragVolume> dev(new KRDefragVolume());
    dev->m_path = path;
    auto st = deviceio::mountState(path);
    dev->m_mounted = st.mounted;
    dev->m_mountedSafe = st.mounted && st.readOnly && g_safeBoot;

    bool permissionFallback = false;
    deviceio::Opened o;
    if (!dev->m_mounted) {
        o = deviceio::open(path, true, !g_claimHeld);
        // The device may still be readable when read-write access is refused. The retry asks for
        // neither write access nor a claim, and m_writable stays false, so write() would panic and
        // synchronize() does nothing.
        if (o.fd < 0 && (o.error == EACCES || o.error == EPERM || o.error == EROFS)) {
            permissionFallback = true;
            o = deviceio::open(path, false, false);
        } else if (o.fd < 0) {
            return openError(o.error, path);
        } else {
            bool writable = false;
            int err = deviceio::isWritable(o.fd, writable);
            // dev does not own the descriptor yet, so it is closed by hand here.
            if (err) {
                ::close(o.fd);
                return openError(err, path);
            }
            dev->m_writable = writable;
        }
    } else {
        // Mounted, also read-only with "--safe-boot": never written beneath
        // its file system.
        o = deviceio::open(path, false, false);
    }
    if (o.fd < 0)
        return permissionFallback ? KRDefragError::withFormat("Permission was denied.")
                                  : openError(o.error, path);
    // From here on the destructor of dev closes the descriptor on the error returns below.
    dev->m_voldes = o.fd;
    dev->m_direct = o.direct;

    int err = deviceio::geometry(o.fd, dev->m_deviceBlockSize, dev->m_deviceBlockCount);
    if (err)
        return permissionFallback ? KRDefragError::withFormat("Permission was denied.")
                                  : openError(err, path);
    // Must be set before the probe, because read() rejects any non-empty range while the size is
    // 0. With 2048 blocks of 512 bytes the limit is 1048576.
    dev->m_deviceSizeBytes = uint64_t(dev->m_deviceBlockSize) * dev->m_deviceBlockCount;
    QFLog(QFLogInfo,
          "Device info         = %s, %s (block size = %lu, total blocks = %llu)\n",
          path.c_str(),
          QFPrettySize(dev->m_deviceSizeBytes).c_str(),
          (unsigned long) dev->m_deviceBlockSize,
          (unsigned long long) dev->m_deviceBlockCount);

    bool valid = false;
    KRStatus probed = HFSPlusVolume::probe(*dev, valid);
    if (!probed)
        return probed.error();
    if (!valid)
        return KRDefragError::withFormat("Unsupported volume format.");
    // dev is destroyed on return; once the move constructor has taken the descriptor, dev holds -1
    // and closes nothing.
    return HFSPlusVolume::initWithVolume(std::move(*dev));
}

// Reads one piece, straight into buf when the offset, the size and, for direct I/O, the memory are
// aligned, and through a bounce buffer otherwise.
KRStatus KRDefragVolume::readPiece(uint8_t *buf, size_t nbyte, uint64_t offset) const
{
    const uint64_t bs = m_deviceBlockSize;
    const bool aligned = offset % bs == 0 && nbyte % bs == 0;
    const bool memAligned = !m_direct || uintptr_t(buf) % kMemoryAlign == 0;
    uint64_t start = offset, len = nbyte;
    std::unique_ptr<AlignedBuffer> bounce;
    uint8_t *target = buf;
    if (!aligned || !memAligned) {
        // Round the start down and the end up to whole blocks. With bs 512, offset 1000 and nbyte
        // 100, start is 512 and the end 1100 becomes 1536, so len is 1024 and the wanted bytes
        // begin 488 into the buffer.
        start = offset / bs * bs;
        len = (offset + nbyte + bs - 1) / bs * bs - start;
        bounce = std::make_unique<AlignedBuffer>(len);
        if (!bounce->p)
            return KRDefragError::withFormat(
                "Read failed with an error %d at offset %llu and size %lu.",
                {ENOMEM, (unsigned long long) offset, (unsigned long) nbyte});
        target = bounce->p;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(m_voldes, target + done, len - done, off_t(start + done));
        if (n < 0 && errno == EINTR)
            continue;
        ++m_readCount;
        // A read of 0 bytes means the device ended early. It has no errno, so it gets ERANGE;
        // without an error the loop would never finish.
        int err = n < 0 ? errno : n == 0 ? ERANGE : 0;
        if (err)
            return KRDefragError::withFormat(
                "Read failed with an error %d at offset %llu and size %lu.",
                {err, (unsigned long long) offset, (unsigned long) nbyte});
        done += size_t(n);
    }
    if (bounce)
        memcpy(buf, target + (offset - start), nbyte);
    return {};
}

KRStatus KRDefragVolume::read(void *buf, size_t nbyte, uint64_t offset) const
{
    // The first test catches a sum that wraps past 64 bits, which would otherwise look like a
    // small, valid end.
    if (offset + nbyte < offset || offset + nbyte > m_deviceSizeBytes)
        return KRDefragError::withFormat("Out of range read failed at offset %llu and size %lu.",
                                         {(unsigned long long) offset, (unsigned long) nbyte});
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < nbyte) {
        size_t n = std::min(kPiece, nbyte - done);
        KRStatus s = readPiece(p + done, n, offset + done);
        if (!s)
            return s;
        done += n;
    }
    return {};
}

KRStatus
KRDefragVolume::readGathered(const KRReadPiece *pieces, size_t count, uint64_t offset) const
{
    const uint64_t bs = m_deviceBlockSize;
    uint64_t nbyte = 0;
    size_t gap = 0;
    // preadv takes at most IOV_MAX pieces, so a longer list is read one by one.
    bool aligned = offset % bs == 0 && count <= IOV_MAX;
    for (size_t i = 0; i < count; ++i) {
        const KRReadPiece &p = pieces[i];
        nbyte += p.size;
        if (!p.into)
            gap = std::max(gap, p.size);
        aligned = aligned && p.size % bs == 0
                  && (!m_direct || !p.into || uintptr_t(p.into) % kMemoryAlign == 0);
    }
    if (offset + nbyte < offset || offset + nbyte > m_deviceSizeBytes)
        return KRDefragError::withFormat("Out of range read failed at offset %llu and size %lu.",
                                         {(unsigned long long) offset, (unsigned long) nbyte});
    // Goes through read(), whose bounce buffer copes with unaligned pieces. The position also
    // moves on over unwanted pieces, which keeps the later ones at their right offsets.
    auto oneByOne = [&]() -> KRStatus {
        uint64_t at = offset;
        for (size_t i = 0; i < count; ++i) {
            if (pieces[i].into)
                if (KRStatus s = read(pieces[i].into, pieces[i].size, at); !s)
                    return s;
            at += pieces[i].size;
        }
        return {};
    };
    // The unwanted bytes all land in one scratch buffer.
    AlignedBuffer scratch(gap);
    if (!aligned || !scratch.p)
        return oneByOne();
    std::vector<struct iovec> iov(count);
    for (size_t i = 0; i < count; ++i)
        iov[i] = {pieces[i].into ? pieces[i].into : scratch.p, pieces[i].size};
    ssize_t n;
    do {
        n = ::preadv(m_voldes, iov.data(), int(count), off_t(offset));
    } while (n < 0 && errno == EINTR);
    ++m_readCount;
    // A failed or short answer: piece by piece, so that bytes read over in
    // a gap cost nothing and a failing piece reports its own error.
    return n >= 0 && uint64_t(n) == nbyte ? KRStatus{} : oneByOne();
}

// Writes one piece. An unaligned one becomes a read, a merge and a write of the covering blocks,
// so two such writes to the same block must not run at once, or one puts old bytes back over the
// other's. The gate that callers hold keeps them apart.
KRStatus KRDefragVolume::writePiece(const uint8_t *buf, size_t nbyte, uint64_t offset)
{
    const uint64_t bs = m_deviceBlockSize;
    const bool aligned = offset % bs == 0 && nbyte % bs == 0;
    const bool memAligned = !m_direct || uintptr_t(buf) % kMemoryAlign == 0;
    uint64_t start = offset, len = nbyte;
    std::unique_ptr<AlignedBuffer> bounce;
    const uint8_t *source = buf;
    auto fail = [&](int err) -> KRStatus {
        if (err)
            return KRDefragError::withFormat(
                "Write failed with an error %d at offset %llu and size %lu.",
                {err, (unsigned long long) offset, (unsigned long) nbyte});
        return KRDefragError::withFormat("Write failed at offset %llu and size %lu.",
                                         {(unsigned long long) offset, (unsigned long) nbyte});
    };
    if (!aligned || !memAligned) {
        start = offset / bs * bs;
        len = (offset + nbyte + bs - 1) / bs * bs - start;
        bounce = std::make_unique<AlignedBuffer>(len);
        if (!bounce->p)
            return fail(ENOMEM);
        // When only the memory is misaligned, the range already consists of whole blocks and all
        // of their bytes are replaced, so nothing has to be read first.
        if (!aligned) {
            // Read the covering blocks, then lay the caller's bytes over them.
            size_t got = 0;
            while (got < len) {
                ssize_t n = ::pread(m_voldes, bounce->p + got, len - got, off_t(start + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return fail(0);
                got += size_t(n);
            }
        }
        memcpy(bounce->p + (offset - start), buf, nbyte);
        source = bounce->p;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(m_voldes, source + done, len - done, off_t(start + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that accepts 0 bytes is reported as ENOSPC instead of being tried for ever.
        // Blocks written earlier in the loop stay written.
        if (n <= 0)
            return fail(n < 0 ? errno : ENOSPC);
        done += size_t(n);
    }
    return {};
}

KRStatus KRDefragVolume::write(const void *buf, size_t nbyte, uint64_t offset)
{
    // QFPanic does not return, so nothing below runs for a device opened read-only.
    if (!m_writable)
        QFPanic("write on a device that is not writable");
    if (offset + nbyte < offset || offset + nbyte > m_deviceSizeBytes)
        return KRDefragError::withFormat("Out of range write failed at offset %llu and size %lu.",
                                         {(unsigned long long) offset, (unsigned long) nbyte});
    ++m_writeCount;
    if (m_writeFault) {
        std::unique_lock lock(m_writeFaultLock);
        // The hook sees the caller's whole range once, before any piece is written. The lock
        // covers only this call, so the hook has to be installed before other threads write.
        if (int err = m_writeFault(offset, nbyte))
            return KRDefragError::withFormat(
                "Write failed with an error %d at offset %llu and size %lu.",
                {err, (unsigned long long) offset, (unsigned long) nbyte});
    }
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < nbyte) {
        size_t n = std::min(kPiece, nbyte - done);
        KRStatus s = writePiece(p + done, n, offset + done);
        if (!s)
            return s;
        done += n;
    }
    return {};
}

KRStatus KRDefragVolume::synchronize()
{
    // Without write access there is nothing of ours to flush, so this counts as success.
    if (!m_writable)
        return {};
    int err = 0;
    if (m_writeFault) {
        std::unique_lock lock(m_writeFaultLock);
        err = m_writeFault(0, 0);
    }
    if (!err)
        err = deviceio::synchronize(m_voldes);
    if (err)
        return KRDefragError::withFormat("Synchronize failed with an error %d.", {err});
    return {};
}
