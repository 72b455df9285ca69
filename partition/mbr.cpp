/*
 * Builds, checks, reads and writes the 512-byte MBR of a GPT disk. The builders and checks work
 * only on the sector image passed in and keep nothing between calls, so a caller that edits an
 * image must write it itself. Validated reading, saving and restoring all rest on the same GPT
 * check, which compares the entries with the disk's sector count.
 */
#include "partition/mbr.h"

#include "partition/ptlog.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kr::partition::mbr {

bool isWindowsType(uint8_t type)
{
    return type == 0x07 || type == 0x0B || type == 0x0C || type == 0x0E;
}

std::array<uint8_t, 3> encodeChs(uint64_t lba)
{
    // 16450559 is 1023 * 16065 + 16064, the last LBA that 255 heads of 63 sectors can express.
    if (lba > 16450559)
        return {254, 0xFF, 0xFF}; // cylinder 1023, head 254, sector 63
    const uint64_t cylinder = lba / 16065;
    const uint64_t head = (lba % 16065) / 63;
    const uint64_t sector = lba % 63 + 1;
    // The sector byte carries cylinder bits 8 and 9 above its six sector bits: LBA 4819500 is
    // cylinder 300, head 0, sector 1, which gives the bytes 0, 65, 44.
    return {uint8_t(head), uint8_t(sector + (cylinder / 256) * 64), uint8_t(cylinder % 256)};
}

void setEntry(MbrPartitionEntry &entry, uint8_t type, uint64_t start, uint64_t count, bool boot)
{
    entry.bootIndicator = boot ? 0x80 : 0x00;
    const auto s = encodeChs(start);
    // With a zero count the end would fall before the start, so the start is used for both.
    const auto e = encodeChs(count ? start + count - 1 : start);
    std::memcpy(entry.startChs, s.data(), 3);
    std::memcpy(entry.endChs, e.data(), 3);
    entry.type = type;
    entry.startLba = uint32_t(std::min<uint64_t>(start, 0xFFFFFFFF));
    entry.sectorCount = uint32_t(std::min<uint64_t>(count, 0xFFFFFFFF));
}

Kind classify(const MbrSector &sector)
{
    if (!sector.hasSignature())
        return Kind::None;
    bool sawProtective = false;
    for (const auto &e : sector.entries) {
        if (!e.used())
            continue;
        // One used entry of another type settles the answer, so a hybrid MBR is Other here
        // although its entry 0 is 0xEE.
        if (e.type != kProtectiveType)
            return Kind::Other;
        sawProtective = true;
    }
    return sawProtective ? Kind::Protective : Kind::Other;
}

bool isGptMbr(const MbrSector &sector, uint64_t sectorCount)
{
    if (!sector.hasSignature())
        return false;
    const auto &pmbr = sector.entries[0];
    if (pmbr.type != kProtectiveType || pmbr.startLba != 1 || pmbr.sectorCount == 0)
        return false;
    struct Range
    {
        uint64_t start, end;
    };
    std::vector<Range> used;
    used.push_back({1, uint64_t(pmbr.sectorCount)}); // may exceed the disk: capped by design
    for (int i = 1; i < 4; ++i) {
        const auto &e = sector.entries[i];
        if (!e.used())
            continue;
        const uint64_t start = e.startLba, count = e.sectorCount;
        // Both values come from 32-bit fields, so the 64-bit sum cannot wrap.
        if (start == 0 || count == 0 || start + count > sectorCount)
            return false;
        used.push_back({start, start + count - 1});
    }
    if (used.size() > 1)
        used[0].end = std::min<uint64_t>(used[0].end, sectorCount - 1);
    // Once sorted by start, only neighbours need comparing. With 0xEE over sectors 1 to 409639, an
    // entry starting at 409640 passes and one at 409639 fails.
    std::sort(used.begin(), used.end(), [](auto &a, auto &b) { return a.start < b.start; });
    for (size_t i = 1; i < used.size(); ++i)
        if (used[i].start <= used[i - 1].end)
            return false;
    return true;
}

bool isHybrid(const MbrSector &sector, uint64_t sectorCount)
{
    if (!isGptMbr(sector, sectorCount))
        return false;
    for (int i = 1; i < 4; ++i)
        if (sector.entries[i].used())
            return true;
    return false;
}

std::optional<int> findHybridEntry(const MbrSector &sector, uint64_t start, uint64_t count)
{
    for (int i = 1; i < 4; ++i) {
        const auto &e = sector.entries[i];
        // A cleared slot holds start 0 and count 0, so a zero count must not match.
        if (e.startLba == start && e.sectorCount == count && count != 0)
            return i;
    }
    return std::nullopt;
}

void makeProtective(MbrSector &sector, uint64_t sectorCount)
{
    std::memset(sector.entries, 0, sizeof sector.entries);
    // A 1000-sector disk gets start 1 and count 999; setEntry caps counts that do not fit in 32
    // bits.
    setEntry(sector.entries[0], kProtectiveType, 1, sectorCount - 1, false);
    sector.setSignature();
}

Result<MbrSector> read(BlockDevice &device)
{
    MbrSector sector;
    if (auto st = device.readAt(0, &sector, sizeof sector); !st) {
        ptLog(device.name() + ": failed to read mbr");
        return st.error();
    }
    return sector;
}

Result<MbrSector> mbr_mbr(BlockDevice &device)
{
    auto sector = read(device);
    if (!sector)
        return sector.error();
    if (!isGptMbr(*sector, device.sectorCount())) {
        ptLog("mbr_mbr: " + device.name() + ": invalid mbr!");
        return Error::posix(EINVAL, "invalid mbr", device.name());
    }
    return sector;
}

Status mbr_write(BlockDevice &device, const MbrSector &sector)
{
    // writeAt rewrites the whole first sector on disks with larger sectors.
    if (auto st = device.writeAt(0, &sector, sizeof sector); !st) {
        ptLog("mbr_write: " + device.name() + ": failed to write MBR with "
              + std::to_string(st.error().code));
        return st;
    }
    // Success is reported only when the flush succeeds as well.
    return device.flush();
}

std::optional<MbrSector> mbr_save(BlockDevice &device)
{
    auto sector = read(device);
    // A failed read and an MBR that is not hybrid look the same to the caller.
    if (!sector || !isHybrid(*sector, device.sectorCount()))
        return std::nullopt;
    return *sector;
}

Status mbr_restore(BlockDevice &device, const MbrSector &saved)
{
    // Checked against the present sector count, so entries past the end of a smaller disk are
    // refused before anything is written.
    if (!isHybrid(saved, device.sectorCount()))
        return Error::posix(EINVAL, "saved MBR is not a hybrid MBR", device.name());
    if (auto st = mbr_write(device, saved); !st) {
        ptDebug(device.name() + ": failed to write mbr");
        return st;
    }
    return {};
}

} // namespace kr::partition::mbr
