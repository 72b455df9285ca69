// FAT12, FAT16 and FAT32 boot sectors. A boot sector with the 0x55AA mark
// but no FAT signature goes on to NTFS and exFAT, and is otherwise taken as
// a master boot record.
#include "tools/krprobe/probes.h"

#include <cstdio>

namespace kr::krprobe {

namespace {

std::string serialText(uint32_t serial)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    return text;
}

int probeMbr(const ProbeContext &c, ProbeResult &r)
{
    const uint32_t signature = le32(c.head, 440);
    r.type = FsType::Unknown;
    if (signature == 0) {
        r.uuid = generatedUuid(c.head.first(1024));
        r.uuidGenerated = true;
    } else {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", signature);
        r.uuid = text;
    }
    return 0;
}

} // namespace

int probeFat(const ProbeContext &c, ProbeResult &r)
{
    const auto &b = c.head;
    if (b[510] != 0x55 || b[511] != 0xAA)
        return 1;
    const bool fat32 = le16(b, 17) == 0; // no fixed root directory
    const uint8_t extSig = fat32 ? b[66] : b[38];
    if (extSig != 0x28 && extSig != 0x29) {
        if (probeNtfs(c, r) == 0 || probeExFat(c, r) == 0)
            return 0;
        return probeMbr(c, r);
    }
    const uint32_t total = le16(b, 19) ? le16(b, 19) : le32(b, 32);
    const uint32_t sectorsPerCluster = b[13];
    const uint32_t bytesPerSector = le16(b, 11);
    if (total == 0 || sectorsPerCluster == 0 || bytesPerSector == 0)
        return 1;
    r.type = FsType::Fat;
    r.fsBlockCount = total / sectorsPerCluster;
    // The FAT's entry size, by the count of data clusters for FAT12 and
    // FAT16: a volume made again in its place is made of the same kind.
    if (fat32) {
        r.extras["fatBits"] = uint64_t(32);
    } else {
        const uint64_t rootSectors
            = (uint64_t(le16(b, 17)) * 32 + bytesPerSector - 1) / bytesPerSector;
        const uint64_t metadata
            = uint64_t(le16(b, 14)) + uint64_t(b[16]) * le16(b, 22) + rootSectors;
        const uint64_t clusters = total > metadata ? (total - metadata) / sectorsPerCluster : 0;
        r.extras["fatBits"] = uint64_t(clusters < 4085 ? 12 : 16);
    }
    r.fsBlockSize = sectorsPerCluster * bytesPerSector;
    // Blank and NUL padding goes; NUL and other control bytes are left out.
    std::string label = oemText(b, fat32 ? 71 : 43, 11);
    while (!label.empty() && label.back() == ' ')
        label.pop_back();
    if (!label.empty())
        r.name = label;
    const uint32_t serial = le32(b, fat32 ? 67 : 39);
    if (serial == 0) {
        r.uuid = generatedUuid(b.first(512));
        r.uuidGenerated = true;
    } else {
        r.uuid = serialText(serial);
    }
    return 0;
}

} // namespace kr::krprobe
