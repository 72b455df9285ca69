/*
 * Opens an HFS Plus volume on a descriptor, checks it, and changes its size, name, icon and
 * identifier in place. hfs_open_volume reads the header into an hfs_volume; later steps work on
 * that in-memory header, whose fork data map file blocks to device offsets, and
 * hfs_write_header_copies puts it back on the disk. Changes to the bitmap load it whole, edit it
 * in memory and write it by an hfs_write_plan. Resizing, renaming and setting the icon first
 * require hfs_check_clean. In functions that return a status 0 means success, except in
 * hfs_consolidate_allocation, where 1 reports a change.
 */
#include "tools/hfs/hfsvolume.h"

#include "platform/blockdevice.h"
#include "platform/strings.h"
#include "platform/uuid.h"
#include "tools/hfs/hfsnames.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include <openssl/evp.h>

namespace kr::hfs {
namespace {

constexpr uint64_t kMaxBitmapBytes = 536870912; // 512 MiB
constexpr uint32_t kCatalogHeaderArea = 32768;
constexpr uint32_t kMaxNodeSize = 32768;

std::function<void(std::string_view)> &debugSink()
{
    static std::function<void(std::string_view)> sink = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
    return sink;
}

// Lines are cut to 255 characters: snprintf returns the length it wanted to write, so the view is
// clamped to what the buffer holds. An empty sink turns the output off.
template<class... Args>
void debugLine(const char *format, Args... args)
{
    char line[256];
    int n = std::snprintf(line, sizeof line, format, args...);
    if (n > 0 && debugSink())
        debugSink()(std::string_view(line, std::min<size_t>(size_t(n), sizeof line - 1)));
}

// A run of allocation blocks as a fork record stores it. end() is 64-bit so that a damaged start
// and count near 2^32 cannot wrap.
struct Extent
{
    uint32_t start = 0;
    uint32_t count = 0;
    bool empty() const { return start == 0 && count == 0; }
    uint64_t end() const { return uint64_t(start) + count; }
};

Extent extentAt(const uint8_t *fork, int i)
{
    const uint8_t *p = fork + fork::extents + 8 * i;
    return {be32At(p), be32At(p + 4)};
}

void setExtent(uint8_t *fork, int i, Extent e)
{
    uint8_t *p = fork + fork::extents + 8 * i;
    putBe32(p, e.start);
    putBe32(p + 4, e.count);
}

uint32_t forkTotalBlocks(const uint8_t *fork)
{
    return be32At(fork + fork::totalBlocks);
}

uint64_t forkLogicalSize(const uint8_t *fork)
{
    return be64At(fork + fork::logicalSize);
}

bool isHfsPlusSignature(uint16_t sig)
{
    return sig == kSignatureHfsPlus || sig == kSignatureHfsx;
}

// Block 0 is the highest bit of byte 0, so block 10 is tested in byte 1 with mask 0x20. The index
// is not checked here; callers keep `block` below eight times the size.
bool bitSet(const std::vector<uint8_t> &bytes, uint64_t block)
{
    return bytes[block / 8] & (0x80u >> (block % 8));
}

// Allocated blocks in [first, first + count), clamped to the bitmap.
uint64_t countSet(const std::vector<uint8_t> &bytes, uint64_t first, uint64_t count)
{
    uint64_t end = std::min<uint64_t>(first + count, uint64_t(bytes.size()) * 8);
    uint64_t n = 0;
    // Single bits up to a byte boundary, then 64 blocks at a time, then bytes, then the bits left
    // over. The word's byte order does not matter, because only the number of set bits is used.
    uint64_t b = first;
    while (b < end && b % 8)
        n += bitSet(bytes, b++);
    while (b + 64 <= end) {
        uint64_t word = 0;
        std::memcpy(&word, bytes.data() + b / 8, 8);
        n += uint64_t(std::popcount(word));
        b += 64;
    }
    while (b + 8 <= end) {
        n += uint64_t(std::popcount(unsigned(bytes[b / 8])));
        b += 8;
    }
    while (b < end)
        n += bitSet(bytes, b++);
    return n;
}

int md5(const void *a, size_t an, const void *b, size_t bn, uint8_t out[16])
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return ENOMEM;
    unsigned len = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(ctx, a, an) == 1
              && EVP_DigestUpdate(ctx, b, bn) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? 0 : EIO;
}

// Bitmap write plans are built from byte ranges; neighbours and overlaps
// merge so the 17 entries always suffice for the resize.
class PlanBuilder
{
public:
    // Byte ranges that touch or overlap become one entry: {100, 10} and then {110, 5} give {100,
    // 15}.
    void add(uint64_t offset, uint64_t length)
    {
        if (length == 0)
            return;
        for (auto &e : m_ranges) {
            if (offset <= e.offset + e.length && e.offset <= offset + length) {
                uint64_t end = std::max(e.offset + e.length, offset + length);
                e.offset = std::min(e.offset, offset);
                e.length = end - e.offset;
                return;
            }
        }
        m_ranges.push_back({offset, length});
    }
    bool fill(hfs_write_plan &plan) const
    {
        plan = {};
        // One entry is kept free, because hfs_write_bitmap stops at the first entry of length 0.
        if (m_ranges.size() >= hfs_write_plan::kMaxEntries)
            return false;
        std::copy(m_ranges.begin(), m_ranges.end(), plan.entries.begin());
        return true;
    }

private:
    std::vector<hfs_write_plan::Entry> m_ranges;
};

int readAllocationInto(const hfs_volume &volume, std::unique_ptr<hfs_bitmap> &bitmap)
{
    bitmap = hfs_alloc_bitmap(volume);
    if (!bitmap)
        return 22;
    return hfs_read_allocation(volume, *bitmap);
}

} // namespace

void hfs_set_debug_output(std::function<void(std::string_view)> sink)
{
    debugSink() = std::move(sink);
}

// A name-based UUID of version 3: MD5 over the namespace bytes and the 8 identifier bytes. The
// same identifier gives the same UUID; a digest failure gives all zeros.
std::array<uint8_t, 16> hfs_uuid_from_identifier(const uint8_t *identifier)
{
    static const uint8_t kNamespace[16] = {0xB3,
                                           0xE2,
                                           0x0F,
                                           0x39,
                                           0xF2,
                                           0x92,
                                           0x11,
                                           0xD6,
                                           0x97,
                                           0xA4,
                                           0x00,
                                           0x30,
                                           0x65,
                                           0x43,
                                           0xEC,
                                           0xAC};
    std::array<uint8_t, 16> uuid{};
    if (md5(kNamespace, sizeof kNamespace, identifier, 8, uuid.data()) != 0)
        return {};
    // The high nibble of byte 6 becomes the version, 3, and the top two bits of byte 8 become
    // binary 10, the variant. Digest bytes of 0xFF would turn into 0x3F and 0xBF.
    uuid[6] = uint8_t((uuid[6] & 0x0F) | 0x30);
    uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);
    return uuid;
}

std::string hfs_uuid_text(const std::array<uint8_t, 16> &uuid)
{
    Uuid u;
    u.bytes = uuid;
    return u.toString();
}

// Finds the header either directly at byte 1024 or through an HFS wrapper. The three outputs are
// optional and are cleared first, so no old contents survive a failure. A wrapper without an HFS
// Plus volume inside counts as success only when the caller passed `wrapper`; the header is then
// all zeros, which is how hfs_open_volume recognizes the case.
int hfs_read_volume_header(int fd, uint64_t *volumeStart, uint8_t *header, uint8_t *wrapper)
{
    if (volumeStart)
        *volumeStart = 0;
    if (header)
        std::memset(header, 0, kHeaderSize);
    if (wrapper)
        std::memset(wrapper, 0, kWrapperBlockSize);

    DeviceGeometry geometry = deviceGeometry(fd);
    uint32_t deviceBlock = geometry.blockSize ? geometry.blockSize : 512;
    // One device block when that is larger than the first 2 KiB; device
    // blocks are powers of two up to 64 KiB on every driver we meet.
    size_t areaSize = deviceBlock >= 1025 ? std::min<uint32_t>(deviceBlock, 65536) : 2048;
    std::vector<uint8_t> area(areaSize);
    if (int err = readExact(fd, area.data(), area.size(), 0))
        return err;

    bool wrapperFound = false;
    if (be16At(area.data() + kHeaderOffset) == kSignatureHfs) {
        wrapperFound = true;
        const uint8_t *m = area.data() + kHeaderOffset;
        if (wrapper)
            std::memcpy(wrapper, m, kWrapperBlockSize);
        if (be16At(m + mdb::embedSignature) != 0) {
            // The embedded volume's byte offset: the wrapper's first allocation block, counted in
            // 512-byte sectors, plus embedStart wrapper blocks. With 16, 4096 and 10 that is 16 *
            // 512 + 4096 * 10 = 49152.
            uint64_t start
                = uint64_t(be16At(m + mdb::firstAllocBlock)) * 512
                  + uint64_t(be32At(m + mdb::allocBlockSize)) * be16At(m + mdb::embedStart);
            if (volumeStart)
                *volumeStart = start;
            if (int err = readExact(fd, area.data(), area.size(), start))
                return err;
        }
    }
    if (isHfsPlusSignature(be16At(area.data() + kHeaderOffset))) {
        if (header)
            std::memcpy(header, area.data() + kHeaderOffset, kHeaderSize);
        return 0;
    }
    if (volumeStart)
        *volumeStart = 0;
    return wrapper && wrapperFound ? 0 : 22;
}

// The result can be 0 with `volume` still null: a plain HFS volume. The descriptor is stored, not
// duplicated, so it must stay open as long as the volume is used. The block size and count are
// copied as read; hfs_check_volume is what tests them.
int hfs_open_volume(int fd, std::unique_ptr<hfs_volume> &volume, uint8_t *wrapper)
{
    volume.reset();
    std::unique_ptr<hfs_volume> v(new (std::nothrow) hfs_volume);
    if (!v)
        return 12;
    int err = hfs_read_volume_header(fd, &v->volumeStart, v->header.data(), wrapper);
    if (err != 0)
        return err;
    if (be16At(v->header.data() + vh::signature) == 0)
        return 0; // a plain HFS volume, reported through the wrapper block
    v->descriptor = fd;
    DeviceGeometry geometry = deviceGeometry(fd);
    v->deviceBlockSize = geometry.blockSize;
    v->deviceSize = geometry.bytes;
    v->blockSize = v->field32(vh::blockSize);
    v->totalBlocks = v->field32(vh::totalBlocks);
    volume = std::move(v);
    return 0;
}

// Checks the eight extents held in the fork data itself. The logical size must come to exactly
// totalBlocks blocks, each extent must lie inside the volume and not start at block 0, and
// neighbouring extents must not overlap. The sum may fall short of totalBlocks, since the rest can
// be in the extents overflow file. A fork of zeros passes.
int hfs_fork_extents_valid(const hfs_volume &volume, const uint8_t *forkData)
{
    const uint32_t B = volume.blockSize;
    const uint32_t T = volume.totalBlocks;
    if (B == 0)
        return 30;
    const uint32_t total = forkTotalBlocks(forkData);
    if (forkLogicalSize(forkData) / B != total)
        return 30;
    uint64_t sum = 0;
    for (int i = 0; i < kExtentsPerRecord; ++i) {
        Extent e = extentAt(forkData, i);
        if (e.empty())
            break;
        Extent next = i + 1 < kExtentsPerRecord ? extentAt(forkData, i + 1) : Extent{};
        // With T = 1000 an extent {990, 9} passes and {990, 10} does not: a fork may not include
        // the volume's last block. The subtraction runs only once e.start < T is known, so it
        // cannot wrap.
        if (e.start >= T || e.count >= T - e.start)
            return 30;
        if (e.start == 0 || e.count == 0)
            return 30;
        // Compared with the next extent in both directions, because extents need not be in
        // ascending order. When `next` is all zeros, neither test can be true.
        if (next.start > e.start && next.start < e.end())
            return 30;
        if (next.start < e.start && next.end() > e.start)
            return 30;
        sum += e.count;
    }
    return sum <= total ? 0 : 30;
}

// Runs the numbered checks in order and stops at the first that fails, with its text in `message`.
// The order matters: later checks divide by the block size and allocate by the fork sizes that
// earlier ones have bounded. Nothing is written to the volume.
int hfs_check_volume(const hfs_volume *volume, std::string *message)
{
    if (message)
        message->clear();
    if (!volume)
        return 22;
    auto fail = [&](int code, const char *text) {
        if (message)
            *message = text;
        return code;
    };
    const hfs_volume &v = *volume;
    const uint32_t B = v.blockSize;
    const uint32_t T = v.totalBlocks;
    const uint32_t F = v.field32(vh::freeBlocks);

    // 1. Counts and block size.
    if (T == 0 || B < 512 || F > T || !std::has_single_bit(B))
        return fail(30, message::Counts);
    // 2. The volume fits its device.
    if (v.deviceBlockSize) {
        // Divided rather than multiplied, so large counts cannot overflow. With 512-byte device
        // blocks and B = 4096, a room of 1,000,000 bytes is 1953 sectors or 244 volume blocks, and
        // T may be at most 244.
        const uint64_t room = v.deviceSize > v.volumeStart ? v.deviceSize - v.volumeStart : 0;
        if (B < v.deviceBlockSize || room / v.deviceBlockSize / (B / v.deviceBlockSize) < T)
            return fail(30, message::LargerThanDevice);
    }
    // 3. Left dirty.
    if ((v.field32(vh::attributes) & kAttrInconsistent)
        || v.field32(vh::lastMountedVersion) == kFsckMark)
        return fail(30, message::NotShutDown);
    // 4. The alternate header, at the device's end or the volume's.
    {
        std::vector<uint8_t> area(4096);
        // Reads the 4096 bytes before `end`; a header 1024 bytes before that end is then at 3072.
        // The block count must match too, so a copy left from another size is not taken for the
        // alternate.
        auto altFoundAt = [&](uint64_t end) {
            if (end < area.size() || end > v.deviceSize)
                return false;
            if (readExact(v.descriptor, area.data(), area.size(), end - area.size()) != 0)
                return false;
            const uint8_t *h = area.data() + 3072;
            return isHfsPlusSignature(be16At(h)) && be32At(h + vh::totalBlocks) == T;
        };
        if (!altFoundAt(v.deviceSize) && !altFoundAt(uint64_t(T) * B + v.volumeStart))
            return fail(30, message::BackupHeader);
    }
    // 5, 6. The allocation file: its extents and its size, which must cover
    // every block of the volume and stay within what we read into memory.
    if (hfs_fork_extents_valid(v, v.forkData(vh::allocationFile)) != 0)
        return fail(30, message::AllocationExtents);
    {
        const uint64_t bytes = uint64_t(B) * forkTotalBlocks(v.forkData(vh::allocationFile));
        if (bytes >= kMaxBitmapBytes || bytes * 8 < T)
            return fail(30, message::AllocationSize);
    }
    // 7, 8. The extents overflow and catalog files.
    if (hfs_fork_extents_valid(v, v.forkData(vh::extentsFile)) != 0)
        return fail(30, message::OverflowExtents);
    if (hfs_fork_extents_valid(v, v.forkData(vh::catalogFile)) != 0)
        return fail(30, message::CatalogExtents);
    // 9. The catalog's header node.
    {
        std::unique_ptr<hfs_catalog> catalog;
        int err = hfs_open_catalog(v, catalog);
        // 27 means that the inline extents ended before the header area was filled. It does not
        // count as damage here, and the node checks are left out.
        if (err != 0 && err != 27)
            return fail(30, message::CatalogUnreadable);
        if (err == 0) {
            std::string why;
            if (hfs_check_catalog_header(*catalog, &why) != 0)
                return fail(30, message::CatalogStructure);
        }
    }
    // 10. The attributes file.
    if (hfs_fork_extents_valid(v, v.forkData(vh::attributesFile)) != 0)
        return fail(30, message::AttributesExtents);
    // 11, 12. The bitmap's free blocks against the header's count.
    std::unique_ptr<hfs_bitmap> bitmap = hfs_alloc_bitmap(v);
    if (!bitmap)
        return fail(12, message::Internal);
    if (hfs_read_allocation(v, *bitmap) != 0)
        return fail(30, message::AllocationUnreadable);
    // The free blocks are the zero bits among the first T; bits beyond T are slack and are not
    // looked at. A difference of one block is already a failure.
    if (T - countSet(bitmap->bytes, 0, T) != F)
        return fail(30, message::FreeCount);
    return 0;
}

// The blocks for metadata at the front of the volume. The zone is {1, 0}, that is empty, unless
// the volume is journaled and has at least 10 GiB; hfs_consolidate_allocation then finds no room
// and changes nothing.
void hfs_metadata_zone(const hfs_volume &volume, hfs_block_range *zone)
{
    if (!zone)
        return;
    *zone = {1, 0};
    const uint64_t bytes = uint64_t(volume.blockSize) * volume.totalBlocks;
    if (!(volume.field32(vh::attributes) & kAttrJournaled) || bytes < 10ull * 1073741824)
        return;
    const uint64_t firstDataBlock
        = hfs_metadata_zone_size(bytes, volume.blockSize) / volume.blockSize;
    // Block 0 is not part of the zone, hence the minus one: a size of 4096 blocks gives {1, 4095}.
    // The second bound keeps the zone inside the volume.
    if (firstDataBlock > 1)
        zone->count = uint32_t(std::min<uint64_t>(firstDataBlock - 1, volume.totalBlocks - 1));
}

// A zeroed buffer of the allocation file's full length, slack included. Null stands for a size of
// 0, a size above kMaxBitmapBytes or a failed allocation, and callers cannot tell which. The upper
// bound keeps a damaged header from asking for a huge buffer.
std::unique_ptr<hfs_bitmap> hfs_alloc_bitmap(const hfs_volume &volume)
{
    const uint64_t bytes
        = uint64_t(volume.blockSize) * forkTotalBlocks(volume.forkData(vh::allocationFile));
    if (bytes == 0 || bytes > kMaxBitmapBytes)
        return nullptr;
    try {
        auto bitmap = std::make_unique<hfs_bitmap>();
        bitmap->bytes.assign(size_t(bytes), 0);
        return bitmap;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Fills the buffer from the allocation file's inline extents in order. The result is 27 when they
// hold fewer blocks than the fork's total, so a part kept in the overflow file is reported and not
// passed off as free blocks. The buffer must be a whole number of blocks long.
int hfs_read_allocation(const hfs_volume &volume, hfs_bitmap &bitmap)
{
    const uint32_t B = volume.blockSize;
    if (B == 0 || bitmap.bytes.empty() || bitmap.bytes.size() % B)
        return 22;
    const uint8_t *fork = volume.forkData(vh::allocationFile);
    uint64_t filled = 0;
    uint64_t blocksRead = 0;
    for (int i = 0; i < kExtentsPerRecord && filled < bitmap.bytes.size(); ++i) {
        Extent e = extentAt(fork, i);
        if (e.empty())
            break;
        const uint64_t want
            = std::min<uint64_t>(uint64_t(e.count) * B, bitmap.bytes.size() - filled);
        if (int err = readExact(volume.descriptor,
                                bitmap.bytes.data() + filled,
                                size_t(want),
                                uint64_t(e.start) * B + volume.volumeStart))
            return err;
        filled += want;
        blocksRead += want / B;
    }
    return blocksRead == forkTotalBlocks(fork) ? 0 : 27;
}

// The highest allocated block, not counting the reserved end: the search starts at totalBlocks -
// 2, or - 3 with 512-byte blocks, where the last 1024 bytes take two blocks. With 1000 blocks of
// 4096 bytes it begins at 998. The answer is 0 when no higher block is set, and also for an empty
// bitmap.
uint32_t hfs_last_used_block(const hfs_volume &volume, const hfs_bitmap &bitmap)
{
    const uint32_t back = volume.blockSize <= 512 ? 3 : 2;
    if (volume.totalBlocks < back || bitmap.bytes.empty())
        return 0;
    uint64_t block
        = std::min<uint64_t>(volume.totalBlocks - back, uint64_t(bitmap.bytes.size()) * 8 - 1);
    while (block > 0 && !bitSet(bitmap.bytes, block))
        --block;
    return uint32_t(block);
}

int hfs_volume_info(const hfs_volume &volume, hfs_volume_information *info)
{
    if (!info)
        return 22;
    *info = {};
    std::unique_ptr<hfs_bitmap> bitmap = hfs_alloc_bitmap(volume);
    if (!bitmap)
        return 22;
    if (int err = hfs_read_allocation(volume, *bitmap))
        return err;
    info->lastUsedBlock = hfs_last_used_block(volume, *bitmap);
    hfs_block_range zone;
    hfs_metadata_zone(volume, &zone);
    info->zoneStart = zone.start;
    info->zoneCount = zone.count;
    info->zoneUsed = zone.count ? uint32_t(countSet(bitmap->bytes, zone.start, zone.count)) : 0;
    // The identifier is the last two of the eight Finder info words, 8 bytes at offset 80 + 24 =
    // 104 of the header; hfs_new_volume_id replaces the same two.
    info->uuid = hfs_uuid_from_identifier(volume.header.data() + vh::finderInfo + 24);
    return 0;
}

// Reads `count` blocks of a fork from its block `firstBlock` on, walking the inline extents. With
// extents {100, 4} and {200, 8}, firstBlock 3 and count 4, it reads block 103 and then 200 to 202.
// A range that goes past the inline extents gives 27, with the blocks found so far already in the
// buffer.
int hfs_read_fork_blocks(const hfs_volume &volume,
                         const uint8_t *forkData,
                         std::span<uint8_t> buffer,
                         uint32_t firstBlock,
                         uint32_t count)
{
    const uint32_t B = volume.blockSize;
    if (B == 0 || uint64_t(count) * B > buffer.size())
        return 22;
    uint64_t forkBlock = 0;
    uint64_t first = firstBlock;
    uint64_t remaining = count;
    uint64_t done = 0;
    for (int i = 0; i < kExtentsPerRecord && remaining > 0; ++i) {
        Extent e = extentAt(forkData, i);
        if (e.count == 0)
            break;
        if (first < forkBlock + e.count) {
            if (e.end() > volume.totalBlocks)
                return 22;
            const uint64_t within = first - forkBlock;
            const uint64_t n = std::min<uint64_t>(e.count - within, remaining);
            if (int err = readExact(volume.descriptor,
                                    buffer.data() + done * B,
                                    size_t(n * B),
                                    uint64_t(B) * (e.start + within) + volume.volumeStart))
                return err;
            done += n;
            first += n;
            remaining -= n;
        }
        forkBlock += e.count;
    }
    return remaining ? 27 : 0;
}

// Sets or clears the bits of a block range, clamped to the bitmap. For first = 5 and count = 14 it
// marks 5 to 7 singly, byte 1 as a whole, and 16 to 18 singly. Only memory changes; the free count
// and the write plan are up to the caller.
void hfs_bitmap_set_range(std::span<uint8_t> bytes, uint32_t first, uint32_t count, bool set)
{
    uint64_t b = first;
    const uint64_t end = std::min<uint64_t>(uint64_t(first) + count, uint64_t(bytes.size()) * 8);
    auto mark = [&](uint64_t block) {
        const uint8_t bit = uint8_t(0x80u >> (block % 8));
        if (set)
            bytes[block / 8] |= bit;
        else
            bytes[block / 8] &= uint8_t(~bit);
    };
    while (b < end && b % 8)
        mark(b++);
    if (b + 8 <= end) {
        const uint64_t whole = (end - b) / 8;
        std::memset(bytes.data() + b / 8, set ? 0xFF : 0x00, size_t(whole));
        b += whole * 8;
    }
    while (b < end)
        mark(b++);
}

// The longest run of clear bits inside `range`, the first one when several are equally long, since
// only a strictly longer run replaces `best`. The result is {0, 0} when no block is free. A run is
// cut at the range's edges even when the free space goes on outside.
hfs_block_range hfs_largest_free_run(std::span<const uint8_t> bytes, hfs_block_range range)
{
    hfs_block_range best{0, 0};
    const uint64_t end
        = std::min<uint64_t>(uint64_t(range.start) + range.count, uint64_t(bytes.size()) * 8);
    uint64_t runStart = 0;
    uint64_t runLength = 0;
    for (uint64_t b = range.start; b < end;) {
        // Whole bytes at once where the run state cannot change inside them.
        if (b % 8 == 0 && b + 8 <= end) {
            const uint8_t byte = bytes[b / 8];
            if (byte == 0xFF) {
                runLength = 0;
                b += 8;
                continue;
            }
            if (byte == 0x00) {
                if (runLength == 0)
                    runStart = b;
                runLength += 8;
                if (runLength > best.count)
                    best = {uint32_t(runStart), uint32_t(runLength)};
                b += 8;
                continue;
            }
        }
        if (bytes[b / 8] & (0x80u >> (b % 8))) {
            runLength = 0;
        } else {
            if (runLength == 0)
                runStart = b;
            ++runLength;
            if (runLength > best.count)
                best = {uint32_t(runStart), uint32_t(runLength)};
        }
        ++b;
    }
    return best;
}

// Writes the parts of the in-memory bitmap named by the plan to the allocation file. Each byte
// range is widened to whole blocks: with B = 4096 the entry {5000, 10} writes all of block 1. The
// mapping uses the fork in the volume's header as it stands now, so after a change of the extents
// the bitmap goes to the new place. A failure leaves the blocks already written as they are.
int hfs_write_bitmap(const hfs_volume *volume, const hfs_bitmap *bitmap, const hfs_write_plan &plan)
{
    if (!volume || !bitmap || bitmap->bytes.empty() || volume->blockSize == 0
        || bitmap->bytes.size() % volume->blockSize)
        return 22;
    const hfs_volume &v = *volume;
    const uint32_t B = v.blockSize;
    const uint8_t *fork = v.forkData(vh::allocationFile);
    const uint64_t bitmapBlocks = bitmap->bytes.size() / B;
    for (const auto &entry : plan.entries) {
        if (entry.length == 0)
            break;
        if (entry.offset >= bitmap->bytes.size())
            return 22;
        const uint64_t last
            = std::min<uint64_t>(entry.offset + entry.length, bitmap->bytes.size()) - 1;
        uint64_t block = entry.offset / B;
        const uint64_t lastBlock = last / B;
        while (block <= lastBlock) {
            // The extent that holds this block of the allocation file.
            uint64_t base = 0;
            bool mapped = false;
            for (int i = 0; i < kExtentsPerRecord; ++i) {
                Extent e = extentAt(fork, i);
                if (e.count == 0)
                    break;
                if (block < base + e.count) {
                    if (e.end() > v.totalBlocks)
                        return 22;
                    const uint64_t n = std::min<uint64_t>(base + e.count, lastBlock + 1) - block;
                    if (block + n > bitmapBlocks)
                        return 22;
                    const uint64_t deviceOffset
                        = uint64_t(B) * (e.start + (block - base)) + v.volumeStart;
                    if (int err = writeExact(v.descriptor,
                                             bitmap->bytes.data() + block * B,
                                             size_t(n * B),
                                             deviceOffset)) {
                        debugLine("DEBUG,error %d writing bitmap: %u at %llu\n",
                                  err,
                                  unsigned(n * B),
                                  static_cast<unsigned long long>(deviceOffset));
                        return err;
                    }
                    debugLine("DEBUG,wrote {%u,%u}\n", unsigned(block * B), unsigned(n * B));
                    block += n;
                    mapped = true;
                    break;
                }
                base += e.count;
            }
            if (!mapped)
                return 22;
        }
    }
    return 0;
}

// Tries to gather a fragmented allocation file into one run in or near the metadata zone. Only the
// header and bitmap in memory change: moving an extent means clearing its old bits, setting new
// ones and rewriting the extent list. No file data has to be copied, because the file's content is
// this bitmap and the plan covers all of it. After a result of 1 the caller must write the bitmap
// and the header.
int hfs_consolidate_allocation(hfs_volume &volume, hfs_bitmap &bitmap, hfs_write_plan *plan)
{
    uint8_t *fork = volume.forkData(vh::allocationFile);
    hfs_block_range zone;
    hfs_metadata_zone(volume, &zone);
    const uint32_t s = zone.start;
    uint64_t c = zone.count;

    std::vector<Extent> extents;
    for (int i = 0; i < kExtentsPerRecord; ++i) {
        Extent e = extentAt(fork, i);
        if (e.empty())
            break;
        extents.push_back(e);
    }
    if (extents.empty())
        return 0;
    const uint64_t zoneLast = uint64_t(s) + c; // one past the zone
    // Nothing to do when no extent starts behind the zone; `start + 1 > zoneLast` is the same as
    // start >= zoneLast.
    if (std::none_of(extents.begin(), extents.end(), [&](const Extent &e) {
            return uint64_t(e.start) + 1 > zoneLast;
        }))
        return 0;

    const uint32_t total = forkTotalBlocks(fork);
    // The first extent is never moved, so only the blocks of the others need room. A file in one
    // piece needs 0 and leaves through the budget test below.
    const uint64_t need = total > extents[0].count ? total - extents[0].count : 0;
    auto searchRange = [&](uint64_t count) {
        return hfs_block_range{s,
                               uint32_t(std::min<uint64_t>(
                                   count, volume.totalBlocks - std::min(s, volume.totalBlocks)))};
    };
    hfs_block_range run = hfs_largest_free_run(bitmap.bytes, searchRange(c));
    uint64_t budget = need;
    // When the zone has no run long enough, the search covers twice its length, and then as much
    // as fits is moved. Without a zone the count is 0, doubling changes nothing and the budget
    // ends up as 0.
    if (run.count < need) {
        c *= 2;
        run = hfs_largest_free_run(bitmap.bytes, searchRange(c));
        budget = std::min<uint64_t>(need, run.count);
    }
    if (budget == 0)
        return 0;

    std::vector<bool> emptied(extents.size(), false);
    Extent dest{run.start, 0};
    // If the first extent ends where the free run begins, the run simply extends it; otherwise a
    // new extent grows from the start of the run.
    if (extents[0].end() == run.start) {
        dest = extents[0];
        emptied[0] = true;
    }
    bool changed = false;
    for (size_t i = 1; i < extents.size(); ++i) {
        const Extent e = extents[i];
        // An extent that ends right where `dest` begins is joined to it without moving, so its
        // bits stay and the budget is not charged.
        if (e.end() == dest.start) {
            dest.start = e.start;
            dest.count += e.count;
            emptied[i] = true;
            changed = true;
        } else if (e.start < dest.start) {
            continue;
        } else if (e.count <= budget) {
            hfs_bitmap_set_range(bitmap.bytes, e.start, e.count, false);
            hfs_bitmap_set_range(bitmap.bytes, uint32_t(dest.end()), e.count, true);
            dest.count += e.count;
            budget -= e.count;
            emptied[i] = true;
            changed = true;
        } else {
            // The first extent too large for what is left of the run ends the gathering; smaller
            // ones after it are not tried.
            break;
        }
    }
    if (!changed)
        return 0;

    std::vector<Extent> result;
    bool placed = false;
    // `dest` takes the slot of the first extent it replaced. The new list is never longer than the
    // old one, so it fits the eight slots, and the slots left over are cleared to end the list.
    for (size_t i = 0; i < extents.size(); ++i) {
        if (!emptied[i])
            result.push_back(extents[i]);
        else if (!placed) {
            result.push_back(dest);
            placed = true;
        }
    }
    for (int i = 0; i < kExtentsPerRecord; ++i)
        setExtent(fork, i, i < int(result.size()) ? result[size_t(i)] : Extent{});
    if (plan) {
        *plan = {};
        plan->entries[0] = {0, bitmap.bytes.size()};
    }
    return 1;
}

// The bitmap is written before the header copies that name its new extents. When nothing was
// moved, nothing is written.
int hfs_prepare_resize(hfs_volume &volume)
{
    std::unique_ptr<hfs_bitmap> bitmap = hfs_alloc_bitmap(volume);
    if (!bitmap)
        return 22;
    if (int err = hfs_read_allocation(volume, *bitmap))
        return err;
    hfs_write_plan plan;
    if (hfs_consolidate_allocation(volume, *bitmap, &plan) == 1) {
        if (int err = hfs_write_bitmap(&volume, bitmap.get(), plan))
            return err;
        return hfs_write_header_copies(volume, -1);
    }
    return 0;
}

std::vector<uint64_t> hfs_alternate_header_offsets(const hfs_volume &volume)
{
    // A volume that fills its device ends where the device ends, and its
    // last block may stop short of that when the device's size is not a
    // multiple of the block size: other tools then look for the alternate
    // header in the space after the last block. The copy at the end of the
    // last block, where the volume's own size puts it, is kept as well.
    const uint64_t blocksEnd = volume.volumeStart + uint64_t(volume.totalBlocks) * volume.blockSize;
    // For 1000 blocks of 4096 bytes on a device of 4097536 bytes, the copies go to 4096000 - 1024
    // = 4094976 and, because 1536 bytes are left over, to 4097536 - 1024 = 4096512.
    std::vector<uint64_t> out{blocksEnd - kHeaderOffset};
    if (volume.volumeStart == 0 && volume.deviceSize > blocksEnd
        && volume.deviceSize - blocksEnd < volume.blockSize)
        out.push_back(volume.deviceSize - kHeaderOffset);
    return out;
}

// `oldEnd` names one more end before which a copy is wanted, or is -1 for none. The stamp and the
// raised write count stay in the in-memory header even when a write fails. The primary is written
// last and is not flushed here.
int hfs_write_header_copies(hfs_volume &volume, int64_t oldEnd)
{
    if (volume.deviceBlockSize == 0)
        return 19;
    volume.setField32(vh::lastMountedVersion, kHeaderStamp);
    volume.setField32(vh::writeCount, volume.field32(vh::writeCount) + 1);

    // Only the 512 header bytes are written: the boot blocks before the
    // primary stay, and the alternate goes 1024 bytes before the end of
    // the volume (which may end before its device does). The alternates
    // go first and reach the disk before the primary: a volume whose
    // primary changed (its size above all) is never left without an
    // alternate that matches it, and when an alternate cannot be written
    // the primary is left as it was.
    const uint64_t volumeEnd = volume.volumeStart + uint64_t(volume.totalBlocks) * volume.blockSize;
    if (volumeEnd < 2 * kHeaderOffset || volumeEnd > volume.deviceSize)
        return 22;
    const std::vector<uint64_t> alternates = hfs_alternate_header_offsets(volume);
    for (uint64_t alternate : alternates)
        if (int err = writeExact(volume.descriptor, volume.header.data(), kHeaderSize, alternate))
            return err;
    const bool oldEndWritten
        = oldEnd >= 2 * int64_t(kHeaderOffset)
          && std::find(alternates.begin(), alternates.end(), uint64_t(oldEnd) - kHeaderOffset)
                 != alternates.end();
    if (oldEnd >= 0 && uint64_t(oldEnd) != volumeEnd && !oldEndWritten) {
        int err = uint64_t(oldEnd) >= 2 * kHeaderOffset && uint64_t(oldEnd) <= volume.deviceSize
                      ? writeExact(volume.descriptor,
                                   volume.header.data(),
                                   kHeaderSize,
                                   uint64_t(oldEnd) - kHeaderOffset)
                      : 22;
        // The copy before `oldEnd` is an extra: its failure is logged and the primary is still
        // written.
        if (err)
            debugLine("DEBUG,error %d writing header copy at %lld\n",
                      err,
                      static_cast<long long>(oldEnd));
    }
    if (int err = flushDevice(volume.descriptor))
        return err;
    return writeExact(
        volume.descriptor, volume.header.data(), kHeaderSize, volume.volumeStart + kHeaderOffset);
}

int hfs_update_header(hfs_volume &volume)
{
    if (volume.volumeStart != 0)
        return 45;
    return hfs_write_header_copies(volume, -1);
}

uint64_t hfs_volume_start(const hfs_volume &volume)
{
    return volume.volumeStart;
}

// Puts fresh random words where hfs_volume_info takes the identifier from, so the UUID changes
// with them. The draw repeats until neither word is 0.
int hfs_new_volume_id(hfs_volume &volume)
{
    if (volume.volumeStart != 0)
        return 45;
    uint32_t words[2] = {0, 0};
    while (words[0] == 0 || words[1] == 0)
        randomBytes(words, sizeof words);
    volume.setField32(vh::finderInfo + 24, words[0]);
    volume.setField32(vh::finderInfo + 28, words[1]);
    return hfs_write_header_copies(volume, -1);
}

namespace {

// The last block-size bytes of the device, where the marker lives.
int readMarkerBlock(const hfs_volume &volume, std::vector<uint8_t> &block, uint64_t *offset)
{
    const uint32_t B = volume.blockSize;
    if (volume.deviceSize < B)
        return 2;
    block.assign(B, 0);
    *offset = volume.deviceSize - B;
    return readExact(volume.descriptor, block.data(), B, *offset) == 0 ? 0 : 2;
}

} // namespace

// Compares `value` with the 8 bytes that start 16 bytes before the device's end. A block that
// cannot be read and a different value both give 2.
int hfs_check_marker(const hfs_volume &volume, uint64_t value)
{
    if (volume.blockSize < 1024)
        return 45;
    std::vector<uint8_t> block;
    uint64_t offset = 0;
    if (readMarkerBlock(volume, block, &offset) != 0)
        return 2;
    return be64At(block.data() + block.size() - 16) == value ? 0 : 2;
}

// Reads the last block and writes it back with only the 8 marker bytes changed. The alternate
// header of a volume that fills the device begins 1024 bytes before the end and takes 512, so the
// marker lies behind it. The write is not flushed here.
int hfs_set_marker(const hfs_volume &volume, uint64_t value)
{
    if (volume.blockSize < 1024)
        return 45;
    std::vector<uint8_t> block;
    uint64_t offset = 0;
    if (readMarkerBlock(volume, block, &offset) != 0)
        return 2;
    putBe64(block.data() + block.size() - 16, value);
    return writeExact(volume.descriptor, block.data(), block.size(), offset) == 0 ? 0 : 2;
}

// Decides whether the volume was unmounted properly and has no journal left to replay. The
// unmounted bit must be set and the inconsistent bit clear; an unjournaled volume passes with
// that. For a journaled one the path leads from the header to the journal info block and on to the
// journal header, and a step that cannot be read or makes no sense counts as not clean.
int hfs_check_clean(const hfs_volume &volume, std::string *message)
{
    auto fail = [&](const char *text) {
        if (message)
            *message = text;
        return 30;
    };
    const uint32_t attributes = volume.field32(vh::attributes);
    if (!(attributes & kAttrUnmounted) || (attributes & kAttrInconsistent))
        return fail(message::NotShutDown);
    if (!(attributes & kAttrJournaled))
        return 0;
    const uint32_t B = volume.blockSize;
    const uint32_t infoBlock = volume.field32(vh::journalInfoBlock);
    if (B == 0 || infoBlock == 0 || infoBlock >= volume.totalBlocks)
        return fail(message::JournalNotEmpty);
    uint8_t info[512];
    if (readExact(
            volume.descriptor, info, sizeof info, uint64_t(infoBlock) * B + volume.volumeStart)
        != 0)
        return fail(message::JournalNotEmpty);
    // A journal on another device cannot be seen from here: not clean.
    if (!(be32At(info + jib::flags) & kJournalInFileSystem))
        return fail(message::JournalNotEmpty);
    const uint64_t offset = be64At(info + jib::offset);
    // The offset comes from the disk and must leave room for 512 bytes inside the volume. It
    // counts from the volume's start, which is added for the read.
    if (offset > uint64_t(volume.totalBlocks) * B - 512)
        return fail(message::JournalNotEmpty);
    // A journal left for the first mount to set up (as a formatter leaves
    // it) has no header yet and nothing to replay.
    if (be32At(info + jib::flags) & kJournalNeedsInit)
        return 0;
    uint8_t header[512];
    if (readExact(volume.descriptor, header, sizeof header, offset + volume.volumeStart) != 0)
        return fail(message::JournalNotEmpty);
    // The header's writer chose its byte order (a little-endian host writes
    // it little-endian) and says which in the endian field; every other
    // field is read in that order.
    const bool little = le32At(header + jhdr::endian) == kJournalEndianTag;
    if (!little && be32At(header + jhdr::endian) != kJournalEndianTag)
        return fail(message::JournalNotEmpty);
    auto field32 = [&](size_t at) { return little ? le32At(header + at) : be32At(header + at); };
    auto field64 = [&](size_t at) { return little ? le64At(header + at) : be64At(header + at); };
    if (field32(jhdr::magic) != kJournalMagic)
        return fail(message::JournalNotEmpty);
    return field64(jhdr::start) == field64(jhdr::end) ? 0 : fail(message::JournalNotEmpty);
}

// Changes the volume to the number of whole blocks that fit in `newSize` bytes. T, F and R are the
// old block count, free count and reserved tail, g is the new block count and V its size in bytes.
// Bitmap and header are edited in memory first; if writing them fails before the primary header
// has the new size, `restore` brings back the old bitmap and in-memory header. Failures after that
// point are only logged, apart from that of the final flush.
int hfs_resize(hfs_volume &volume, uint64_t newSize)
{
    const uint64_t B = volume.blockSize;
    const uint32_t T = volume.totalBlocks;
    const uint32_t F = volume.field32(vh::freeBlocks);
    const uint32_t R = volume.reservedTailBlocks();
    const uint64_t S = newSize;

    // 1. Refusals, before anything is written.
    if (volume.deviceBlockSize == 0)
        return 19;
    if (B == 0 || T <= R || F > T)
        return 22;
    if (S > B * 4294967295ull)
        return 34;
    if (S % volume.deviceBlockSize)
        return 22;
    if (hfs_check_clean(volume, nullptr) != 0)
        return 30;
    // Rounded down to whole blocks: with B = 4096, a request for 10,000,000 bytes gives g = 2441
    // and V = 9,998,336.
    const uint64_t V = S / B * B;
    const uint64_t g = V / B;
    const uint64_t oldBytes = uint64_t(T) * B;
    if (uint64_t(T - F) * B > V || V == oldBytes)
        return 27;
    if (V + volume.volumeStart > volume.deviceSize || g <= R)
        return 27;
    const bool shrinking = V < oldBytes;
    const std::vector<uint64_t> oldAlternates = hfs_alternate_header_offsets(volume);

    // The shrink limit is tested on the bitmap as it is, before the
    // preparation may write anything: a refused shrink changes nothing.
    std::unique_ptr<hfs_bitmap> bitmap;
    // The highest allocated block below the old reserved tail, or 0. It reads `bitmap` by
    // reference, so after step 2 it sees the newly read one.
    auto lastAllocatedBelowTail = [&]() {
        uint64_t L = std::min<uint64_t>(T - R - 1, uint64_t(bitmap->bytes.size()) * 8 - 1);
        while (L > 0 && !bitSet(bitmap->bytes, L))
            --L;
        return L;
    };
    if (shrinking) {
        if (int err = readAllocationInto(volume, bitmap))
            return err;
        if (uint64_t(bitmap->bytes.size()) * 8 < T)
            return 22;
        // Everything up to the last allocated block, plus the tail, must fit: with that block at
        // 700 and a tail of 1, g must be at least 702.
        if (g < lastAllocatedBelowTail() + 1 + R)
            return 27;
    }

    // 2. Gather the allocation file into the metadata zone when it can be.
    (void) hfs_prepare_resize(volume);
    // The preparation worked on its own copy and may have changed bits and extents, so the bitmap
    // is read anew. The copies for `restore` are taken after that.
    bitmap = hfs_alloc_bitmap(volume);
    if (!bitmap)
        return 12;
    if (int err = hfs_read_allocation(volume, *bitmap))
        return err;
    if (uint64_t(bitmap->bytes.size()) * 8 < T)
        return 22;
    const std::array<uint8_t, kHeaderSize> oldHeader = volume.header;
    std::vector<uint8_t> oldBitmap;
    try {
        oldBitmap = bitmap->bytes;
    } catch (const std::bad_alloc &) {
        return 12;
    }

    uint8_t *allocFork = volume.forkData(vh::allocationFile);
    PlanBuilder plan;
    uint64_t newFree = 0;
    if (shrinking) {
        // 3. Everything allocated must stay below the new reserved tail.
        const uint64_t L = lastAllocatedBelowTail();
        if (g < L + 1 + R)
            return 27;
        if (volume.field32(vh::nextAllocation) > g - R)
            volume.setField32(vh::nextAllocation, uint32_t(L + 1));
        // The T - g blocks cut off were free, apart from the old tail, which the new one replaces
        // one for one: 300 free of 1000 blocks, cut to 900, leaves 200.
        newFree = F - (T - g);
    } else {
        // 4. Growing.
        const uint64_t add = (V - oldBytes) / B;
        if (uint64_t(T) + add >= 4294967296ull)
            return 27;
        newFree = F + add;
    }

    // 5. The old reserved tail (with the old alternate header) stays
    // allocated until the new size is in the primary header: the old
    // volume stays whole up to that point.

    if (!shrinking) {
        // 6. The allocation file may need more room for the new blocks.
        const uint64_t bytesNeeded = (g + 7) / 8;
        if (bytesNeeded > kMaxBitmapBytes)
            return 27;
        // One bit per block, rounded up to bytes and then to blocks: 100,000 blocks need 12,500
        // bytes, which take 4 blocks of 4096.
        const uint64_t blocksNeeded = (bytesNeeded + B - 1) / B;
        if (blocksNeeded >= newFree)
            return 27;
        const uint32_t oldAllocBlocks = forkTotalBlocks(allocFork);
        // The new blocks start free, whatever the slack of the allocation
        // file held.
        const uint64_t slackBits = uint64_t(bitmap->bytes.size()) * 8;
        // Bits from T up to the new end, as far as the present file has them. For T = 1003, g =
        // 2000 and 32768 bits, blocks 1003 to 1999 are cleared and the plan gets bytes 125 to 249.
        if (slackBits > T) {
            const uint64_t clearEnd = std::min<uint64_t>(g, slackBits);
            hfs_bitmap_set_range(bitmap->bytes, T, uint32_t(clearEnd - T), false);
            plan.add(T / 8, (clearEnd - 1) / 8 - T / 8 + 1);
        }
        if (blocksNeeded > oldAllocBlocks) {
            // A tenth more than needed, but at most 512 blocks, which leaves room for later growth
            // without another extent: 12208 needed blocks become 12720.
            const uint64_t newAllocBlocks
                = blocksNeeded + std::min<uint64_t>(blocksNeeded / 10, 512);
            const uint64_t added = newAllocBlocks - oldAllocBlocks;
            if (uint64_t(T) + added > g - R)
                return 27;
            // The added blocks start at T and need an extent slot of their own; the result is 2
            // when all eight are taken. The header gets its new values only after these refusals,
            // so they return without `restore`.
            int slot = -1;
            for (int i = 0; i < kExtentsPerRecord; ++i) {
                if (extentAt(allocFork, i).empty()) {
                    slot = i;
                    break;
                }
            }
            if (slot < 0)
                return 2;
            if (newAllocBlocks * B > kMaxBitmapBytes)
                return 27;
            try {
                bitmap->bytes.resize(size_t(newAllocBlocks * B), 0);
            } catch (const std::bad_alloc &) {
                return 12;
            }
            putBe32(allocFork + fork::totalBlocks, uint32_t(newAllocBlocks));
            putBe64(allocFork + fork::logicalSize, newAllocBlocks * B);
            setExtent(allocFork, slot, {T, uint32_t(added)});
            hfs_bitmap_set_range(bitmap->bytes, T, uint32_t(added), true);
            newFree -= added;
            plan.add(T / 8, bitmap->bytes.size() - T / 8);

            // Set before the consolidation, whose zone and search range depend on the block count.
            volume.setField32(vh::totalBlocks, uint32_t(g));
            volume.totalBlocks = uint32_t(g);
            hfs_write_plan whole;
            if (hfs_consolidate_allocation(volume, *bitmap, &whole) == 1)
                plan.add(0, bitmap->bytes.size());
        }
    }

    // 7. The new reserved tail.
    hfs_bitmap_set_range(bitmap->bytes, uint32_t(g - R), R, true);
    plan.add((g - R) / 8, (g - 1) / 8 - (g - R) / 8 + 1);

    // 8. The bitmap, then the headers that make it count. The blocks the
    // new size adds and the new tail are written and flushed before the
    // primary header takes the new size, last; until then the volume on
    // disk is the old one, and a failure puts back the bitmap as it was.
    hfs_write_plan written;
    // Nothing of the new size is on the disk yet, so putting back the in-memory header is enough.
    if (!plan.fill(written)) {
        volume.header = oldHeader;
        volume.totalBlocks = T;
        return 22;
    }
    // The old tail's blocks that the new volume holds as free blocks.
    std::vector<uint32_t> oldTailFreed;
    // Stays empty when shrinking, because g - R is then below T - R. Growing from 1000 to 1001
    // blocks with a tail of 2 frees only block 998; 999 belongs to both tails.
    for (uint64_t b = T - R; b < T; ++b)
        if (b < g - R)
            oldTailFreed.push_back(uint32_t(b));
    // The header goes back first, because hfs_write_bitmap finds the blocks through its extents,
    // and these must be the old ones. oldBitmap is moved out, so this can run only once; both
    // callers return right after it.
    auto restore = [&](int err) {
        volume.header = oldHeader;
        volume.totalBlocks = T;
        hfs_bitmap old;
        old.bytes = std::move(oldBitmap);
        hfs_write_plan whole;
        whole.entries[0] = {0, old.bytes.size()};
        if (int again = hfs_write_bitmap(&volume, &old, whole))
            debugLine("DEBUG,error %d restoring the bitmap\n", again);
        else
            (void) flushDevice(volume.descriptor);
        return err;
    };
    // hfs_write_bitmap refuses extents beyond totalBlocks, so the new count must be in place
    // before a grown allocation file is written.
    volume.totalBlocks = uint32_t(g);
    if (int err = hfs_write_bitmap(&volume, bitmap.get(), written))
        return restore(err);
    volume.setField32(vh::totalBlocks, uint32_t(g));
    // The old tail still has its bits set, so those blocks count as used until step 9 has cleared
    // them.
    volume.setField32(vh::freeBlocks, uint32_t(newFree - oldTailFreed.size()));
    // A size that is not a whole number of blocks is the size of the device
    // the volume is to fill (a partition about to shrink to it): the
    // alternate header also goes 1024 bytes before that end.
    const bool unevenEnd = volume.volumeStart == 0 && S != V;
    if (int err = hfs_write_header_copies(volume, unevenEnd ? int64_t(S) : -1))
        return restore(err);

    // 9. The volume has its new size. The old tail is freed; should that
    // fail, the volume stays consistent with those blocks counted as used.
    PlanBuilder freedPlan;
    // Clears the old tail block by block, skipping blocks that the new tail uses too. When
    // shrinking, the cleared bits lie beyond the new end and the free count does not change.
    for (uint64_t b = T - R; b < T; ++b) {
        if (b >= g - R && b < g)
            continue;
        hfs_bitmap_set_range(bitmap->bytes, uint32_t(b), 1, false);
        freedPlan.add(b / 8, 1);
    }
    hfs_write_plan freed;
    if (!freedPlan.fill(freed)) {
        debugLine("DEBUG,old tail left allocated\n");
    } else if (int err = hfs_write_bitmap(&volume, bitmap.get(), freed)) {
        debugLine("DEBUG,error %d freeing the old tail\n", err);
    } else if (!oldTailFreed.empty()) {
        // The free count is raised only after the cleared bits have been flushed, so the header
        // does not call a block free whose bit on the disk may still be set.
        if (int err2 = flushDevice(volume.descriptor)) {
            debugLine("DEBUG,error %d freeing the old tail\n", err2);
        } else {
            volume.setField32(vh::freeBlocks, uint32_t(newFree));
            if (int err3 = hfs_write_header_copies(volume, unevenEnd ? int64_t(S) : -1))
                debugLine("DEBUG,error %d counting the old tail free\n", err3);
        }
    }
    if (shrinking) {
        // The new alternate headers are in place; the old ones, now outside
        // the volume, go.
        std::vector<uint64_t> newAlternates = hfs_alternate_header_offsets(volume);
        // The copy at the uneven end was written in addition to the regular alternates and must
        // not be wiped.
        if (unevenEnd)
            newAlternates.push_back(S - kHeaderOffset);
        uint8_t zeros[kHeaderSize] = {};
        for (uint64_t oldAlternate : oldAlternates) {
            if (std::find(newAlternates.begin(), newAlternates.end(), oldAlternate)
                != newAlternates.end())
                continue;
            if (int err = writeExact(volume.descriptor, zeros, sizeof zeros, oldAlternate))
                debugLine("DEBUG,error %d writing header copy at %lld\n",
                          err,
                          static_cast<long long>(oldAlternate));
        }
    }
    return flushDevice(volume.descriptor);
}

// Reads up to the first 32 KiB of the catalog file and takes the node size and root node from the
// header node there. With 4096-byte blocks that is 8 blocks; blocks above 32 KiB give a quotient
// of 0, which is raised to 1. The catalog copies the fork data but keeps a pointer to `volume`, so
// the volume must outlive it.
int hfs_open_catalog(const hfs_volume &volume, std::unique_ptr<hfs_catalog> &catalog)
{
    catalog.reset();
    const uint32_t B = volume.blockSize;
    if (B < 512 || B > (1u << 20) || !std::has_single_bit(B))
        return 22;
    std::unique_ptr<hfs_catalog> c(new (std::nothrow) hfs_catalog);
    if (!c)
        return 12;
    c->volume = &volume;
    std::memcpy(c->fork.data(), volume.forkData(vh::catalogFile), kForkDataSize);
    const uint32_t total = forkTotalBlocks(c->fork.data());
    const uint32_t blocks
        = std::max<uint32_t>(1, std::min<uint32_t>(total, kCatalogHeaderArea / B));
    try {
        c->headerArea.assign(size_t(blocks) * B, 0);
    } catch (const std::bad_alloc &) {
        return 12;
    }
    if (int err = hfs_read_fork_blocks(volume, c->fork.data(), c->headerArea, 0, blocks))
        return err;
    const uint8_t *h = c->headerArea.data();
    c->nodeSize = be16At(h + bthdr::nodeSize);
    // Node sizes run from 4096 to 32768 in steps of 4096, so a node is small enough to buffer and
    // larger than its fixed fields.
    if (c->nodeSize == 0 || c->nodeSize > kMaxNodeSize || c->nodeSize % 4096)
        return 22;
    c->rootNode = be32At(h + bthdr::rootNode);
    catalog = std::move(c);
    return 0;
}

namespace {

// A name from the volume: unpaired surrogates become U+FFFD and control
// characters are left out, so the name is valid UTF-8 for any reader.
std::string utf16BigEndianToUtf8(const uint8_t *p, size_t units)
{
    std::string out;
    auto put = [&](uint32_t cp) { kr::appendOutsideCodePoint(out, cp); };
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = be16At(p + 2 * i);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            uint32_t low = be16At(p + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        put(u);
    }
    return out;
}

} // namespace

// Reads only the root node of the tree. The root folder's key, {parent 1, volume name}, is the
// smallest in the catalog and so appears in the root node even when that is an index node. The
// bytes are kept in catalog.node. Bad geometry, a failed read and a missing key all give nullopt.
std::optional<std::string> hfs_volume_name(hfs_catalog &catalog)
{
    if (!catalog.volume)
        return std::nullopt;
    const hfs_volume &v = *catalog.volume;
    const uint32_t B = v.blockSize;
    const uint32_t nodeSize = catalog.nodeSize;
    if (B == 0 || nodeSize < 512 || catalog.rootNode == 0)
        return std::nullopt;
    const uint64_t nodeOffset = uint64_t(catalog.rootNode) * nodeSize;
    if (nodeOffset + nodeSize > forkLogicalSize(catalog.fork.data()))
        return std::nullopt;
    // The blocks that cover the node: node 3 of 8192 bytes starts at 24576, which with 16384-byte
    // blocks is block 1, 8192 bytes in, and one block is enough.
    const uint64_t firstBlock = nodeOffset / B;
    const uint64_t within = nodeOffset % B;
    const uint64_t blocks = (within + nodeSize + B - 1) / B;
    if (firstBlock > UINT32_MAX)
        return std::nullopt;
    std::vector<uint8_t> area;
    try {
        area.assign(size_t(blocks * B), 0);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
    if (hfs_read_fork_blocks(v, catalog.fork.data(), area, uint32_t(firstBlock), uint32_t(blocks))
        != 0)
        return std::nullopt;
    catalog.node.assign(area.begin() + within, area.begin() + within + nodeSize);
    return hfs_node_root_name(catalog.node);
}

// Looks for a key with parent 1 and returns its name. Offsets and lengths come from the node
// itself and are checked against the offset table at its end before use; a record that does not
// fit is skipped, not treated as an error. `node` may be any byte range, even an empty one.
std::optional<std::string> hfs_node_root_name(std::span<const uint8_t> node)
{
    const size_t nodeSize = node.size();
    const uint8_t *n = node.data();
    if (nodeSize < kNodeDescriptorSize)
        return std::nullopt;
    const uint32_t records = be16At(n + node::numRecords);
    if (records == 0 || kNodeDescriptorSize + 2 * records > nodeSize)
        return std::nullopt;
    const size_t tableStart = nodeSize - 2 * records;
    for (uint32_t r = 0; r < records; ++r) {
        // Offsets are stored backwards from the end of the node: record 0 in the last two bytes,
        // record 1 in the two before.
        const size_t offset = be16At(n + nodeSize - 2 * (r + 1));
        if (offset < kNodeDescriptorSize || offset + 2 > tableStart)
            continue;
        const size_t keyLength = be16At(n + offset);
        if (keyLength < 6 || offset + 2 + keyLength > tableStart)
            continue;
        const uint8_t *key = n + offset + 2;
        const uint32_t parent = be32At(key);
        const size_t units = be16At(key + 4);
        if (parent != kRootParentId || units == 0 || units > 255 || 6 + 2 * units > keyLength)
            continue;
        return utf16BigEndianToUtf8(key + 6, units);
    }
    return std::nullopt;
}

// Tests the header node's fields against each other: no node before it, the header kind, height 0,
// a file length of whole nodes, and counts and leaf numbers within totalNodes. The big-keys bit
// must be set, which means that key lengths take two bytes, as the code here reads them.
int hfs_check_catalog_header(const hfs_catalog &catalog, std::string *message)
{
    const uint8_t *h = catalog.headerArea.data();
    const uint32_t nodeSize = catalog.nodeSize;
    const uint32_t totalNodes = be32At(h + bthdr::totalNodes);
    bool ok = catalog.headerArea.size() >= bthdr::end && nodeSize != 0
              && be32At(h + node::bLink) == 0 && int8_t(h[node::kind]) == kNodeKindHeader
              && h[node::height] == 0 && forkLogicalSize(catalog.fork.data()) % nodeSize == 0
              && be32At(h + bthdr::freeNodes) <= totalNodes
              && be32At(h + bthdr::firstLeafNode) <= totalNodes
              && be32At(h + bthdr::lastLeafNode) <= totalNodes
              && (be32At(h + bthdr::attributes) & kBTreeBigKeys);
    if (ok)
        return 0;
    if (message)
        *message = message::CatalogStructure;
    return 22;
}

// --- The volume's name ------------------------------------------------------

namespace {

constexpr uint32_t kRootFolderId = 2;
constexpr uint16_t kFolderThreadRecord = 3;
constexpr uint32_t kVariableIndexKeys = 4;
constexpr size_t kMdbVolumeName = 36; // a Pascal string of at most 27 bytes

// One catalog node held for a change, with the allocation blocks around it.
struct HeldNode
{
    uint32_t number = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> area; // the whole blocks that hold the node
    uint64_t firstBlock = 0;   // of the catalog file
    size_t within = 0;         // the node's offset in `area`
};

// The catalog node `number`, read through the catalog's extents.
int readCatalogNode(const hfs_catalog &catalog, uint32_t number, HeldNode &out)
{
    const hfs_volume &v = *catalog.volume;
    const uint32_t B = v.blockSize;
    const uint64_t offset = uint64_t(number) * catalog.nodeSize;
    if (B == 0 || offset + catalog.nodeSize > forkLogicalSize(catalog.fork.data()))
        return 22;
    out.firstBlock = offset / B;
    out.within = size_t(offset % B);
    const uint64_t blocks = (out.within + catalog.nodeSize + B - 1) / B;
    if (out.firstBlock + blocks > UINT32_MAX)
        return 22;
    out.area.assign(size_t(blocks * B), 0);
    if (int err = hfs_read_fork_blocks(
            v, catalog.fork.data(), out.area, uint32_t(out.firstBlock), uint32_t(blocks)))
        return err;
    out.number = number;
    out.bytes.assign(out.area.begin() + long(out.within),
                     out.area.begin() + long(out.within + catalog.nodeSize));
    return 0;
}

// Writes a held node back through the catalog's extents.
int writeCatalogNode(const hfs_catalog &catalog, HeldNode &node)
{
    const hfs_volume &v = *catalog.volume;
    const uint32_t B = v.blockSize;
    // Edits are made in `bytes`; they go into `area` first, because whole blocks are written.
    std::memcpy(node.area.data() + node.within, node.bytes.data(), node.bytes.size());
    const uint64_t blocks = node.area.size() / B;
    uint64_t done = 0, seen = 0;
    for (int i = 0; i < kExtentsPerRecord && done < blocks; ++i) {
        Extent e = extentAt(catalog.fork.data(), i);
        if (e.count == 0)
            break;
        // `seen` is the number of file blocks in the extents before this one. Blocks are written
        // one by one while the next lies in this extent, then the outer loop moves on; blocks that
        // the inline extents do not reach give 27.
        for (uint64_t b = node.firstBlock + done; done < blocks && b >= seen && b < seen + e.count;
             b = node.firstBlock + done) {
            if (e.end() > v.totalBlocks)
                return 22;
            const uint64_t at = uint64_t(B) * (e.start + (b - seen)) + v.volumeStart;
            if (int err = writeExact(v.descriptor, node.area.data() + done * B, B, at))
                return err;
            ++done;
        }
        seen += e.count;
    }
    return done == blocks ? 0 : 27;
}

// The records of a node: their offsets, with the free space's offset last.
bool recordOffsets(const HeldNode &node, std::vector<size_t> &offsets)
{
    const size_t size = node.bytes.size();
    const uint8_t *n = node.bytes.data();
    const size_t count = be16At(n + node::numRecords);
    if (size < kNodeDescriptorSize || kNodeDescriptorSize + 2 * (count + 1) > size)
        return false;
    offsets.clear();
    // Runs to `count` inclusive: the extra offset is where the free space starts, so a record's
    // length is the difference to the next offset. Offsets must not decrease or reach into the
    // table itself.
    for (size_t i = 0; i <= count; ++i) {
        const size_t o = be16At(n + size - 2 * (i + 1));
        if (o < kNodeDescriptorSize || o > size - 2 * (count + 1)
            || (!offsets.empty() && o < offsets.back()))
            return false;
        offsets.push_back(o);
    }
    return true;
}

// Replaces record `index` of the node with `record`, moving the records after
// it; false (nothing changed) when the node has no room.
bool replaceRecord(HeldNode &node, size_t index, const std::vector<uint8_t> &record)
{
    std::vector<size_t> offsets;
    if (!recordOffsets(node, offsets) || index + 1 >= offsets.size())
        return false;
    const size_t size = node.bytes.size();
    const size_t count = offsets.size() - 1;
    // With offsets 14, 60, 100 and 150, putting 50 bytes in place of record 0 moves bytes 60 to
    // 149 up to 64 and makes the offsets 14, 64, 104 and 154.
    const size_t oldLength = offsets[index + 1] - offsets[index];
    const size_t freeEnd = size - 2 * (count + 1);
    const size_t used = offsets[count];
    if (used - oldLength + record.size() > freeEnd)
        return false;
    // Copied out first, as a longer record overwrites the start of the records behind it.
    std::vector<uint8_t> tail(node.bytes.begin() + long(offsets[index + 1]),
                              node.bytes.begin() + long(used));
    uint8_t *n = node.bytes.data();
    std::memcpy(n + offsets[index], record.data(), record.size());
    std::memcpy(n + offsets[index] + record.size(), tail.data(), tail.size());
    const size_t newUsed = offsets[index] + record.size() + tail.size();
    if (newUsed < used)
        std::memset(n + newUsed, 0, used - newUsed);
    for (size_t i = index + 1; i <= count; ++i)
        putBe16(n + size - 2 * (i + 1), uint16_t(offsets[i] - oldLength + record.size()));
    return true;
}

// Record `index` of the node and its key's length (without the length field).
bool recordAt(const HeldNode &node, size_t index, size_t &offset, size_t &length, size_t &keyLength)
{
    std::vector<size_t> offsets;
    if (!recordOffsets(node, offsets) || index + 1 >= offsets.size())
        return false;
    offset = offsets[index];
    length = offsets[index + 1] - offset;
    // Eight bytes are the smallest catalog key with its length field: 2 for the length, 4 for the
    // parent, 2 for the name length. After a true result callers may read these without further
    // checks.
    if (length < 8)
        return false;
    keyLength = be16At(node.bytes.data() + offset);
    return keyLength >= 6 && 2 + keyLength <= length;
}

// The catalog key {parent, name} with its length field.
std::vector<uint8_t> catalogKey(uint32_t parent, const std::u16string &name)
{
    std::vector<uint8_t> key(8 + 2 * name.size());
    putBe16(key.data(), uint16_t(6 + 2 * name.size()));
    putBe32(key.data() + 2, parent);
    putBe16(key.data() + 6, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
        putBe16(key.data() + 8 + 2 * i, uint16_t(name[i]));
    return key;
}

} // namespace

// Renames the volume by replacing the root folder's key wherever it is stored: in the index nodes
// on the leftmost path and in the leaf, and the name in the folder's thread record. All changes
// are made in held copies, and the first write comes only when every one has fitted. 28 means that
// a node had no room, since nodes are not split. `name` is stored as given, so any decomposition
// is up to the caller.
int hfs_set_volume_name(hfs_volume &volume,
                        const std::u16string &name,
                        const std::string &wrapperName)
{
    if (name.empty() || name.size() > 255 || wrapperName.size() > 27)
        return 22;
    std::string why;
    if (hfs_check_clean(volume, &why) != 0)
        return 30;
    std::unique_ptr<hfs_catalog> catalog;
    if (int err = hfs_open_catalog(volume, catalog))
        return err;
    const uint8_t *h = catalog->headerArea.data();
    // With variable-length index keys an index record is just as long as its key needs, so it can
    // be rebuilt with a name of another length.
    if (!(be32At(h + bthdr::attributes) & kVariableIndexKeys) || catalog->rootNode == 0)
        return 22;
    const uint32_t depth = be16At(h + bthdr::treeDepth);
    const uint32_t totalNodes = be32At(h + bthdr::totalNodes);
    const std::vector<uint8_t> newKey = catalogKey(kRootParentId, name);

    // Down the leftmost path: the first record of each index node is the
    // smallest key below it, the root folder's, so it takes the new name.
    std::vector<HeldNode> changed;
    uint32_t number = catalog->rootNode;
    HeldNode node;
    for (uint32_t level = 0;; ++level) {
        // The depth from the header limits the descent, so child numbers that form a loop end with
        // 22.
        if (level > depth || number == 0 || number >= totalNodes)
            return 22;
        if (int err = readCatalogNode(*catalog, number, node))
            return err;
        const int8_t kind = int8_t(node.bytes[node::kind]);
        size_t offset = 0, length = 0, keyLength = 0;
        if (!recordAt(node, 0, offset, length, keyLength))
            return 22;
        const uint8_t *record = node.bytes.data() + offset;
        if (kind == kNodeKindLeaf)
            break;
        if (kind != kNodeKindIndex || 2 + keyLength + 4 > length)
            return 22;
        const uint32_t child = be32At(record + 2 + keyLength);
        // The root folder is the only item with parent 1, so its key stays the smallest whatever
        // the name, and no record has to change places.
        if (be32At(record + 2) == kRootParentId) {
            std::vector<uint8_t> replaced = newKey;
            replaced.insert(replaced.end(), record + 2 + keyLength, record + 2 + keyLength + 4);
            if (!replaceRecord(node, 0, replaced))
                return 28;
            changed.push_back(node);
        }
        number = child;
    }

    // The leaf: the root folder record first; its thread (key {2, ""}) after
    // it, here or at the start of the next leaf.
    size_t offset = 0, length = 0, keyLength = 0;
    if (!recordAt(node, 0, offset, length, keyLength)
        || be32At(node.bytes.data() + offset + 2) != kRootParentId)
        return 22;
    {
        const uint8_t *record = node.bytes.data() + offset;
        std::vector<uint8_t> replaced = newKey;
        replaced.insert(replaced.end(), record + 2 + keyLength, record + length);
        if (!replaceRecord(node, 0, replaced))
            return 28;
    }
    // Rewrites the name in the root folder's thread record. Returns 0 when done, an error number,
    // or -1 when this leaf has no such record, which sends the caller to the next leaf.
    auto setThread = [&](HeldNode &leaf) -> int {
        const size_t count = be16At(leaf.bytes.data() + node::numRecords);
        for (size_t i = 0; i < count; ++i) {
            size_t o = 0, l = 0, k = 0;
            if (!recordAt(leaf, i, o, l, k))
                return 22;
            const uint8_t *record = leaf.bytes.data() + o;
            if (be32At(record + 2) != kRootFolderId || be16At(record + 6) != 0)
                continue;
            if (2 + k + 10 > l || be16At(record + 2 + k) != kFolderThreadRecord)
                return 22;
            std::vector<uint8_t> replaced(record, record + 2 + k + 8);
            putBe32(replaced.data() + 2 + k + 4, kRootParentId);
            replaced.push_back(uint8_t(name.size() >> 8));
            replaced.push_back(uint8_t(name.size()));
            for (char16_t c : name) {
                replaced.push_back(uint8_t(c >> 8));
                replaced.push_back(uint8_t(c));
            }
            return replaceRecord(leaf, i, replaced) ? 0 : 28;
        }
        return -1;
    };
    int thread = setThread(node);
    changed.push_back(node);
    if (thread == -1) {
        const uint32_t next = be32At(node.bytes.data() + node::fLink);
        if (next == 0 || next >= totalNodes)
            return 22;
        HeldNode following;
        if (int err = readCatalogNode(*catalog, next, following))
            return err;
        thread = setThread(following);
        changed.push_back(following);
    }
    if (thread != 0)
        return thread == -1 ? 22 : thread;

    for (HeldNode &held : changed)
        if (int err = writeCatalogNode(*catalog, held))
            return err;

    // The wrapper's name, in its master directory block and the copy of it
    // before the wrapper's end.
    if (volume.volumeStart != 0 && !wrapperName.empty()) {
        uint8_t pascal[28] = {};
        pascal[0] = uint8_t(wrapperName.size());
        std::memcpy(pascal + 1, wrapperName.data(), wrapperName.size());
        for (uint64_t at :
             {kHeaderOffset, volume.deviceSize >= 1024 ? volume.deviceSize - 1024 : 0}) {
            if (at == 0)
                continue;
            uint8_t signature[2] = {};
            if (int err = readExact(volume.descriptor, signature, 2, at))
                return err;
            if (be16At(signature) != kSignatureHfs)
                continue;
            if (int err = writeExact(volume.descriptor, pascal, sizeof pascal, at + kMdbVolumeName))
                return err;
        }
    }
    return 0;
}

// --- The volume's icon --------------------------------------------------------

namespace {

constexpr uint16_t kFolderRecord = 1;
constexpr uint16_t kFileRecord = 2;
constexpr uint16_t kFileThreadRecord = 4;
constexpr size_t kFileRecordSize = 248;
constexpr size_t kFolderFinderFlags = 56; // in a folder record, after its key
constexpr uint16_t kHasCustomIcon = 0x0400;
constexpr uint16_t kIsInvisible = 0x4000;
constexpr uint8_t kBinaryCompare = 0xBC;
constexpr size_t kKeyCompareType = 51;   // in the header node
constexpr size_t kHeaderModifyDate = 20; // in the volume header
constexpr size_t kHeaderFileCount = 32;

// Compares two catalog keys (with their length fields).
int compareCatalogKeys(const uint8_t *a, size_t na, const uint8_t *b, size_t nb, bool binary)
{
    if (na < 8 || nb < 8)
        return na < nb ? -1 : na > nb;
    const uint32_t pa = be32At(a + 2), pb = be32At(b + 2);
    if (pa != pb)
        return pa < pb ? -1 : 1;
    // The stored name length is cut to the bytes the key really has: a key of 12 bytes that claims
    // 10 units is compared with 2.
    const size_t la = std::min<size_t>(be16At(a + 6), (na - 8) / 2);
    const size_t lb = std::min<size_t>(be16At(b + 6), (nb - 8) / 2);
    std::vector<uint16_t> ua(la), ub(lb);
    for (size_t i = 0; i < la; ++i)
        ua[i] = be16At(a + 8 + 2 * i);
    for (size_t i = 0; i < lb; ++i)
        ub[i] = be16At(b + 8 + 2 * i);
    return binary ? hfsunicode::compareBinary(ua.data(), la, ub.data(), lb)
                  : hfsunicode::compareFolding(ua.data(), la, ub.data(), lb);
}

// Inserts `record` as record `index` of the node; false (nothing changed)
// when the node has no room for it and its offset.
bool insertRecord(HeldNode &node, size_t index, const std::vector<uint8_t> &record)
{
    std::vector<size_t> offsets;
    if (!recordOffsets(node, offsets) || index >= offsets.size())
        return false;
    const size_t size = node.bytes.size();
    const size_t count = offsets.size() - 1;
    const size_t used = offsets[count];
    // One offset more at the end of the node.
    if (used + record.size() > size - 2 * (count + 2))
        return false;
    uint8_t *n = node.bytes.data();
    // With offsets 14, 60 and 100, 40 bytes inserted at index 1 move bytes 60 to 99 up to 100, and
    // the offsets become 14, 60, 100 and 140.
    std::memmove(n + offsets[index] + record.size(), n + offsets[index], used - offsets[index]);
    std::memcpy(n + offsets[index], record.data(), record.size());
    offsets.insert(offsets.begin() + long(index), offsets[index]);
    for (size_t i = index + 1; i < offsets.size(); ++i)
        offsets[i] += record.size();
    for (size_t i = 0; i < offsets.size(); ++i)
        putBe16(n + size - 2 * (i + 1), uint16_t(offsets[i]));
    putBe16(n + node::numRecords, uint16_t(count + 1));
    return true;
}

// Where `key` is or would go in the leaf: its record index, and whether it
// is there.
int locateInLeaf(
    const HeldNode &leaf, const std::vector<uint8_t> &key, bool binary, size_t &index, bool &found)
{
    const size_t count = be16At(leaf.bytes.data() + node::numRecords);
    found = false;
    // Stays at `count` when all records are smaller, which means append. Otherwise the loop stops
    // at the first key not below the one sought.
    index = count;
    for (size_t i = 0; i < count; ++i) {
        size_t o = 0, l = 0, k = 0;
        if (!recordAt(leaf, i, o, l, k))
            return 22;
        const int c
            = compareCatalogKeys(leaf.bytes.data() + o, 2 + k, key.data(), key.size(), binary);
        if (c >= 0) {
            index = i;
            found = c == 0;
            break;
        }
    }
    return 0;
}

// The number of the leaf that holds or would hold `key`, found from the root.
int findLeaf(const hfs_catalog &catalog,
             const std::vector<uint8_t> &key,
             bool binary,
             uint32_t &leafNumber)
{
    const uint8_t *h = catalog.headerArea.data();
    const uint32_t depth = be16At(h + bthdr::treeDepth);
    const uint32_t totalNodes = be32At(h + bthdr::totalNodes);
    uint32_t number = catalog.rootNode;
    HeldNode node;
    for (uint32_t level = 0;; ++level) {
        if (level > depth || number == 0 || number >= totalNodes)
            return 22;
        if (int err = readCatalogNode(catalog, number, node))
            return err;
        const int8_t kind = int8_t(node.bytes[node::kind]);
        if (kind == kNodeKindLeaf) {
            leafNumber = number;
            return 0;
        }
        const size_t count = be16At(node.bytes.data() + node::numRecords);
        if (kind != kNodeKindIndex || count == 0)
            return 22;
        uint32_t child = 0;
        // Takes the last child whose key is not above the one sought. The first child is taken
        // without a comparison, so even a key smaller than all others leads to a leaf.
        for (size_t i = 0; i < count; ++i) {
            size_t o = 0, l = 0, k = 0;
            if (!recordAt(node, i, o, l, k) || 2 + k + 4 > l)
                return 22;
            const uint8_t *record = node.bytes.data() + o;
            if (i > 0 && compareCatalogKeys(record, 2 + k, key.data(), key.size(), binary) > 0)
                break;
            child = be32At(record + 2 + k);
        }
        number = child;
    }
}

// The blocks of an icon of `bytes` bytes: a run of free blocks, after the
// metadata zone when one is there.
std::optional<uint32_t> findFreeRun(const hfs_volume &volume, const hfs_bitmap &bitmap, uint32_t n)
{
    hfs_block_range zone{};
    hfs_metadata_zone(volume, &zone);
    const uint64_t end = std::min<uint64_t>(volume.totalBlocks - volume.reservedTailBlocks(),
                                            uint64_t(bitmap.bytes.size()) * 8);
    const uint64_t afterZone = uint64_t(zone.start) + zone.count;
    // First the space behind the zone, then everything from block 1, so the zone is used only when
    // nothing behind it is long enough. For n = 3 and free blocks 50 to 52, the run reaches 3 at b
    // = 52 and the result is 50.
    for (uint64_t from : {afterZone, uint64_t(1)}) {
        uint64_t run = 0;
        for (uint64_t b = from; b < end; ++b) {
            run = bitSet(bitmap.bytes, b) ? 0 : run + 1;
            if (run == n)
                return uint32_t(b + 1 - n);
        }
    }
    return std::nullopt;
}

// Adds the bytes that hold the bits of the given blocks: blocks 10 to 20 are in bytes 1 and 2.
// `count` must be at least 1.
void addPlanEntry(hfs_write_plan &plan, uint32_t start, uint32_t count)
{
    for (auto &entry : plan.entries)
        if (entry.length == 0) {
            entry.offset = start / 8;
            entry.length = (uint64_t(start) + count - 1) / 8 - start / 8 + 1;
            return;
        }
}

} // namespace

// Creates or replaces the icon file in the root folder and sets that folder's custom-icon flag.
// The bitmap and catalog nodes are changed in memory, so a refusal before the first write leaves
// the disk as it was. The writes then go in the order icon data, flush, bitmap, catalog nodes,
// header. Nodes are not split and the icon must lie in one run: 28 means that a leaf or the volume
// has no such room.
int hfs_set_volume_icon(hfs_volume &volume, std::span<const uint8_t> icon, uint32_t now)
{
    if (volume.volumeStart != 0)
        return 45;
    const uint32_t B = volume.blockSize;
    if (icon.empty() || B == 0 || icon.size() > (64u << 20))
        return 22;
    std::string why;
    if (hfs_check_clean(volume, &why) != 0)
        return 30;
    std::unique_ptr<hfs_catalog> catalog;
    if (int err = hfs_open_catalog(volume, catalog))
        return err;
    const uint8_t *h = catalog->headerArea.data();
    if (!(be32At(h + bthdr::attributes) & kVariableIndexKeys) || catalog->rootNode == 0)
        return 22;
    const bool binary = h[kKeyCompareType] == kBinaryCompare;
    const uint32_t totalNodes = be32At(h + bthdr::totalNodes);

    // Every node changed is held here, changed in memory and written at the end.
    std::map<uint32_t, HeldNode> changed;
    HeldNode *node = nullptr;
    // The file's record, its thread and the root folder may be in the same leaf. Keying by node
    // number means that each node is read once and later edits see the earlier ones. `node` stays
    // valid when more are added, as std::map does not move its elements.
    auto hold = [&](uint32_t number) -> int {
        auto it = changed.find(number);
        if (it == changed.end()) {
            HeldNode read;
            if (int err = readCatalogNode(*catalog, number, read))
                return err;
            it = changed.emplace(number, std::move(read)).first;
        }
        node = &it->second;
        return 0;
    };

    // The icon file's record, when there is one.
    static const std::u16string kIconName = u".VolumeIcon.icns";
    const std::vector<uint8_t> fileKey = catalogKey(kRootFolderId, kIconName);
    uint32_t fileLeaf = 0;
    if (int err = findLeaf(*catalog, fileKey, binary, fileLeaf))
        return err;
    if (int err = hold(fileLeaf))
        return err;
    size_t fileIndex = 0;
    bool exists = false;
    if (int err = locateInLeaf(*node, fileKey, binary, fileIndex, exists))
        return err;
    // The root folder's thread {2, ""} comes before every item of the root.
    if (!exists && fileIndex == 0)
        return 22;

    auto bitmap = hfs_alloc_bitmap(volume);
    if (!bitmap)
        return 12;
    if (int err = hfs_read_allocation(volume, *bitmap))
        return err;
    const uint32_t n = uint32_t((icon.size() + B - 1) / B);
    hfs_write_plan plan;
    uint32_t freed = 0;
    uint32_t fileID = 0;
    std::vector<uint8_t> fileRecord;
    if (exists) {
        // The old icon's blocks are given back.
        size_t o = 0, l = 0, k = 0;
        if (!recordAt(*node, fileIndex, o, l, k) || 2 + k + kFileRecordSize > l)
            return 22;
        const uint8_t *record = node->bytes.data() + o + 2 + k;
        if (be16At(record) != kFileRecord)
            return 22;
        fileID = be32At(record + 8);
        // Only an icon file whose blocks are all in its record (no overflow
        // extents, no resource fork) is replaced.
        const uint8_t *fork = record + 88;
        uint64_t listed = 0;
        for (int i = 0; i < kExtentsPerRecord; ++i) {
            const Extent e = extentAt(fork, i);
            if (e.count != 0 && (e.start == 0 || uint64_t(e.start) + e.count > volume.totalBlocks))
                return 22;
            listed += e.count;
        }
        // The data fork begins at byte 88 of the record and the resource fork 80 bytes later, at
        // 168. If the listed blocks fell short of the total, the rest would be in the overflow
        // file and would stay allocated.
        if (listed != forkTotalBlocks(fork) || forkLogicalSize(fork) > listed * B
            || forkTotalBlocks(record + 168) != 0)
            return 22;
        for (int i = 0; i < kExtentsPerRecord; ++i) {
            const Extent e = extentAt(fork, i);
            if (e.count == 0)
                break;
            // Cleared before the search for the new run, so the old icon's blocks can be used
            // again.
            hfs_bitmap_set_range(bitmap->bytes, e.start, e.count, false);
            addPlanEntry(plan, e.start, e.count);
            freed += e.count;
        }
        fileRecord.assign(record, record + kFileRecordSize);
    } else {
        // The next free catalog id becomes the file's; the header's counter is raised at the end.
        // Ids below 16 are reserved in HFS Plus, and the largest value is refused because the
        // counter could not go beyond it.
        fileID = volume.field32(vh::nextCatalogId);
        if (fileID < 16 || fileID == UINT32_MAX)
            return 22;
        fileRecord.assign(kFileRecordSize, 0);
        uint8_t *r = fileRecord.data();
        putBe16(r, kFileRecord);
        putBe16(r + 2, 0x0002); // its thread exists
        putBe32(r + 8, fileID);
        for (size_t at = 12; at <= 28; at += 4)
            putBe32(r + at, now);
        putBe32(r + 32, 99); // owner and group "unknown", as other systems write
        putBe32(r + 36, 99);
        putBe16(r + 42, 0100644);
        std::memcpy(r + 48, "icnsicnC", 8);
        putBe16(r + 56, kIsInvisible);
    }
    const auto start = findFreeRun(volume, *bitmap, n);
    if (!start)
        return 28;
    hfs_bitmap_set_range(bitmap->bytes, *start, n, true);
    addPlanEntry(plan, *start, n);
    {
        // Only the data fork is set up anew. For an existing file the id and creation date, among
        // others, are kept.
        uint8_t *fork = fileRecord.data() + 88;
        std::memset(fork, 0, kForkDataSize);
        putBe64(fork + fork::logicalSize, icon.size());
        putBe32(fork + fork::totalBlocks, n);
        setExtent(fork, 0, Extent{*start, n});
        putBe32(fileRecord.data() + 16, now); // content changed
    }

    // The catalog's records.
    std::vector<uint8_t> fullRecord = fileKey;
    fullRecord.insert(fullRecord.end(), fileRecord.begin(), fileRecord.end());
    uint32_t leafRecordsAdded = 0;
    if (exists) {
        if (!replaceRecord(*node, fileIndex, fullRecord))
            return 28;
    } else {
        if (!insertRecord(*node, fileIndex, fullRecord))
            return 28;
        // Its thread {fileID, ""}: the parent and the name.
        std::vector<uint8_t> thread = catalogKey(fileID, u"");
        const size_t keyEnd = thread.size();
        // Behind the key come the type, 2 reserved bytes, the parent and the name length, 10 bytes
        // in all, and then 2 bytes for each unit of the name.
        thread.resize(keyEnd + 10 + 2 * kIconName.size(), 0);
        putBe16(thread.data() + keyEnd, kFileThreadRecord);
        putBe32(thread.data() + keyEnd + 4, kRootFolderId);
        putBe16(thread.data() + keyEnd + 8, uint16_t(kIconName.size()));
        for (size_t i = 0; i < kIconName.size(); ++i)
            putBe16(thread.data() + keyEnd + 10 + 2 * i, uint16_t(kIconName[i]));
        uint32_t threadLeaf = 0;
        if (int err = findLeaf(*catalog, thread, binary, threadLeaf))
            return err;
        if (int err = hold(threadLeaf))
            return err;
        size_t threadIndex = 0;
        bool threadFound = false;
        if (int err = locateInLeaf(*node, thread, binary, threadIndex, threadFound))
            return err;
        // A thread already there for an unused id means that the catalog and the id counter
        // disagree. Index 0 is refused because a new first record would change the leaf's smallest
        // key, which the index node above also holds.
        if (threadFound || threadIndex == 0)
            return 22;
        if (!insertRecord(*node, threadIndex, thread))
            return 28;
        leafRecordsAdded = 2;
    }

    // The root folder's record, the first of the first leaf: the custom-icon
    // flag and, for a new file, one item more.
    const uint32_t firstLeaf = be32At(h + bthdr::firstLeafNode);
    if (firstLeaf == 0 || firstLeaf >= totalNodes)
        return 22;
    if (int err = hold(firstLeaf))
        return err;
    {
        size_t o = 0, l = 0, k = 0;
        if (!recordAt(*node, 0, o, l, k) || be32At(node->bytes.data() + o + 2) != kRootParentId
            || 2 + k + 88 > l)
            return 22;
        uint8_t *record = node->bytes.data() + o + 2 + k;
        if (be16At(record) != kFolderRecord || be32At(record + 8) != kRootFolderId)
            return 22;
        putBe16(record + kFolderFinderFlags,
                uint16_t(be16At(record + kFolderFinderFlags) | kHasCustomIcon));
        if (!exists)
            putBe32(record + 4, be32At(record + 4) + 1);
        putBe32(record + 16, now);
    }
    // The header node's count of leaf records.
    if (leafRecordsAdded) {
        if (int err = hold(0))
            return err;
        putBe32(node->bytes.data() + bthdr::leafRecords,
                be32At(node->bytes.data() + bthdr::leafRecords) + leafRecordsAdded);
    }
    const uint32_t freeBlocks = volume.field32(vh::freeBlocks);
    // Compared in 64 bits first, so that the 32-bit free count written below cannot wrap.
    if (uint64_t(freeBlocks) + freed < n)
        return 22;

    // The data first, then what points at it.
    std::vector<uint8_t> data(size_t(n) * B, 0);
    std::memcpy(data.data(), icon.data(), icon.size());
    // The unused end of the last block is written as zeros. volumeStart is 0 here, so the block
    // number alone gives the device offset.
    if (int err = writeExact(volume.descriptor, data.data(), data.size(), uint64_t(*start) * B))
        return err;
    if (int err = flushDevice(volume.descriptor))
        return err;
    if (int err = hfs_write_bitmap(&volume, bitmap.get(), plan))
        return err;
    for (auto &entry : changed)
        if (int err = writeCatalogNode(*catalog, entry.second))
            return err;
    volume.setField32(vh::freeBlocks, freeBlocks + freed - n);
    volume.setField32(kHeaderModifyDate, now);
    if (!exists) {
        volume.setField32(kHeaderFileCount, volume.field32(kHeaderFileCount) + 1);
        volume.setField32(vh::nextCatalogId, fileID + 1);
    }
    // Comes last, because the header's counts describe what the bitmap and the catalog on the disk
    // now hold.
    return hfs_update_header(volume);
}

} // namespace kr::hfs
