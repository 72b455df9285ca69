// HFS, HFS Plus and HFSX volumes, also an HFS Plus volume inside an HFS
// wrapper, and the alternate volume header at the end of the device.
#include "tools/hfs/hfsvolume.h"
#include "tools/krprobe/probes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace kr::krprobe {

namespace {

using namespace kr::hfs;

// The name from the catalog of the volume whose header is `header`.
std::optional<std::string>
catalogName(const ProbeContext &c, const uint8_t *header, uint64_t volumeStart)
{
    hfs_volume v;
    std::memcpy(v.header.data(), header, kHeaderSize);
    v.volumeStart = volumeStart;
    v.deviceSize = c.geometry.bytes;
    v.deviceBlockSize = c.geometry.blockSize;
    v.descriptor = c.fd;
    v.blockSize = v.field32(vh::blockSize);
    v.totalBlocks = v.field32(vh::totalBlocks);
    if (v.blockSize < 512 || !std::has_single_bit(v.blockSize))
        return std::nullopt;
    std::unique_ptr<hfs_catalog> catalog;
    if (hfs_open_catalog(v, catalog) != 0)
        return std::nullopt;
    c.extraReads += 2;
    if (hfs_check_catalog_header(*catalog, nullptr) != 0)
        return std::nullopt;
    return hfs_volume_name(*catalog);
}

int probeHfsPlusHeader(const ProbeContext &c,
                       const uint8_t *h,
                       uint64_t volumeStart,
                       ProbeResult &r)
{
    const uint16_t sig = be16At(h + vh::signature);
    if (sig != kSignatureHfsPlus && sig != kSignatureHfsx)
        return 1;
    const uint32_t attributes = be32At(h + vh::attributes);
    r.type = FsType::HfsPlus;
    if (attributes & kAttrJournaled) {
        r.type = FsType::HfsPlusJournaled;
        r.journaled = true;
    }
    if (sig == kSignatureHfsx)
        r.type = FsType::Hfsx;
    r.uuid = hfs_uuid_text(hfs_uuid_from_identifier(h + vh::finderInfo + 24));
    r.fsBlockCount = be32At(h + vh::totalBlocks);
    r.fsBlockSize = be32At(h + vh::blockSize);
    r.blessed = be32At(h + vh::finderInfo + 20) != 0;
    r.hardwareLocked = attributes & kAttrHardwareLock;
    r.softwareLocked = attributes & kAttrSoftwareLock;
    r.extras["fsFreeBlockCount"] = uint64_t(be32At(h + vh::freeBlocks));
    r.name = catalogName(c, h, volumeStart);
    if (r.name && r.name->empty())
        r.name.reset();
    return 0;
}

} // namespace

int probeHfsArea(const ProbeContext &c, std::span<const uint8_t> area, ProbeResult &r)
{
    if (area.size() < kHeaderOffset + kHeaderSize)
        return 1;
    const uint8_t *h = area.data() + kHeaderOffset;
    const uint16_t sig = be16At(h);
    if (sig == kSignatureHfsPlus || sig == kSignatureHfsx)
        return probeHfsPlusHeader(c, h, 0, r);
    if (sig != kSignatureHfs)
        return 1;

    r.type = FsType::Hfs;
    if (be16At(h + mdb::embedSignature) != 0) {
        const uint64_t start
            = uint64_t(be16At(h + mdb::firstAllocBlock)) * 512
              + uint64_t(be32At(h + mdb::allocBlockSize)) * be16At(h + mdb::embedStart);
        std::vector<uint8_t> inner(4096);
        if (c.read(inner.data(), inner.size(), start) != 0)
            return 1;
        r.wrapperOffset = start;
        const int32_t before = r.type;
        if (probeHfsPlusHeader(c, inner.data() + kHeaderOffset, start, r) != 0)
            return 1;
        if (r.type != before)
            r.embedded = true;
        return 0;
    }
    r.fsBlockCount = be16At(h + mdb::allocBlocks);
    r.fsBlockSize = be32At(h + mdb::allocBlockSize);
    r.uuid = hfs_uuid_text(hfs_uuid_from_identifier(h + mdb::finderInfo + 24));
    return 0;
}

int probeHfs(const ProbeContext &c, ProbeResult &r)
{
    return probeHfsArea(c, c.head, r);
}

int probeHfsAlternate(const ProbeContext &c, ProbeResult &r)
{
    // An Apple partition map starts with 'ER': its last blocks are not a
    // volume's.
    if (c.head[0] == 'E' && c.head[1] == 'R')
        return 1;
    if (c.geometry.bytes < 4096 || c.geometry.blockSize == 0)
        return 1;
    std::vector<uint8_t> tail(4096);
    if (c.read(tail.data(), tail.size(), c.geometry.bytes - 4096) != 0)
        return 1;
    // The alternate header is at 3072 of the last 4 KiB: an area of 2 KiB
    // starting at 2048 has it at its byte 1024.
    if (probeHfsArea(c, std::span<const uint8_t>(tail).subspan(2048), r) != 0)
        return 1;

    const uint64_t deviceBlocks = c.geometry.blockCount();
    const uint64_t volumeBlocks = uint64_t(r.fsBlockSize) * r.fsBlockCount / c.geometry.blockSize;
    uint64_t remainder = deviceBlocks > volumeBlocks ? deviceBlocks - volumeBlocks : 0;
    const uint64_t wrapperBlocks = r.wrapperOffset / c.geometry.blockSize;
    remainder = remainder > wrapperBlocks ? remainder - wrapperBlocks : 0;
    if (be32At(tail.data() + 1044) / c.geometry.blockSize >= remainder)
        remainder = 0;
    if (remainder == 0)
        return 0;
    // The header belongs to a volume that does not end where the device
    // does: nothing of it describes this device.
    ProbeResult cleared;
    cleared.deviceBlockCount = r.deviceBlockCount;
    cleared.deviceBlockSize = r.deviceBlockSize;
    cleared.type = FsType::Unknown;
    r = cleared;
    return 0;
}

} // namespace kr::krprobe
