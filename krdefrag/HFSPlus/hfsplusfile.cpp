/*
 * Reads and writes byte ranges of one file's data fork directly on the volume. Both paths check
 * the range against the logical size, then loop: translateOffset turns a fork offset into a device
 * offset and the length of the contiguous run there, and one volume transfer covers that run or
 * what is left. read() widens unaligned requests to whole blocks through a temporary buffer, while
 * write() passes its pieces on as they are.
 */
#include "krdefrag/HFSPlus/hfsplusfile.h"

#include "krdefrag/HFSPlus/hfsplusvolume.h"

#include <cstring>
#include <memory>
#include <vector>

HFSPlusFile::HFSPlusFile(HFSPlusVolume &volume, uint32_t fileID)
    : m_volume(volume)
    , m_fileID(fileID)
    , m_hostForkData(volume.hostForkData(fileID))
{}

// `offset` is both input and output, so callers pass a scratch copy. Without host fork data no
// offset can be translated.
KRResult<uint64_t> HFSPlusFile::translateOffset(uint64_t &offset) const
{
    if (!m_hostForkData)
        return KR_INTERNAL_ERROR();
    return m_volume.translateOffset(offset, m_fileID, hfs::kHFSDataForkType, *m_hostForkData);
}

KRStatus HFSPlusFile::read(void *buf, uint64_t nbyte, uint64_t offset) const
{
    const uint64_t size = logicalSize();
    // Comparing with `size - offset` avoids an overflow of `offset + nbyte`. An offset equal to
    // the size is refused even for zero bytes.
    if (offset >= size || nbyte > size - offset)
        return KRDefragError::withFormat(
            "Read of file ID %1$lu at offset %2$llu and size %3$llu was out of range.",
            {(unsigned long) m_fileID, (unsigned long long) offset, (unsigned long long) nbyte});
    const uint64_t bs = m_volume.blockSize();
    uint8_t *out = static_cast<uint8_t *>(buf);
    std::vector<uint8_t> bounce;
    uint64_t pos = offset, remaining = nbyte;
    uint8_t *target = out;
    if (offset % bs || nbyte % bs) {
        // With 4096-byte blocks, 100 bytes at offset 5000 become the block from 4096 to 8192, and
        // the final memcpy starts 904 bytes into it.
        pos = offset / bs * bs;
        const uint64_t end = (offset + nbyte + bs - 1) / bs * bs;
        remaining = end - pos;
        try {
            bounce.resize(remaining);
        } catch (const std::bad_alloc &) {
            return KRDefragError::withFormat("Out of memory.");
        }
        target = bounce.data();
    }
    uint64_t done = 0;
    while (remaining > 0) {
        uint64_t deviceOffset = pos + done;
        auto run = translateOffset(deviceOffset);
        if (!run)
            return run.error();
        uint64_t n = run.value();
        if (n % bs) {
            // Only the fork's last run may end inside a block.
            const uint64_t rounded = (n + bs - 1) / bs * bs;
            // The rounded length is usable only with the bounce buffer, which has room for the
            // whole block; a direct read must end within the run itself. Anything wanted beyond
            // that means the run wasn't the last one.
            if (!bounce.empty() && remaining > rounded)
                return KR_INTERNAL_ERROR();
            if (bounce.empty() && remaining > n)
                return KR_INTERNAL_ERROR();
            if (!bounce.empty())
                n = rounded;
        }
        n = std::min(n, remaining);
        KRStatus s = m_volume.read(target + done, size_t(n), deviceOffset);
        if (!s)
            return s;
        done += n;
        remaining -= n;
    }
    if (!bounce.empty())
        memcpy(out, bounce.data() + (offset - pos), size_t(nbyte));
    return {};
}

// The range check means a write can only replace existing bytes, never extend the file. If a later
// run fails, the earlier ones are already written.
KRStatus HFSPlusFile::write(const void *buf, uint64_t nbyte, uint64_t offset)
{
    const uint64_t size = logicalSize();
    if (offset >= size || nbyte > size - offset)
        return KRDefragError::withFormat(
            "Write of file ID %1$lu at offset %2$llu and size %3$llu was out of range.",
            {(unsigned long) m_fileID, (unsigned long long) offset, (unsigned long long) nbyte});
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    uint64_t done = 0;
    while (done < nbyte) {
        uint64_t deviceOffset = offset + done;
        auto run = translateOffset(deviceOffset);
        if (!run)
            return run.error();
        // A write of 10000 bytes over a run of 8192 goes out as 8192 and then 1808 bytes at the
        // next run's device offset.
        const uint64_t n = std::min(run.value(), nbyte - done);
        KRStatus s = m_volume.write(in + done, size_t(n), deviceOffset);
        if (!s)
            return s;
        done += n;
    }
    return {};
}
