// exFAT boot sectors; the volume label is the first entry of the root
// directory.
#include "tools/krprobe/probes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kr::krprobe {

int probeExFat(const ProbeContext &c, ProbeResult &r)
{
    const auto &b = c.head;
    if (std::memcmp(b.data() + 3, "EXFAT   ", 8) != 0)
        return 1;
    const uint8_t sectorShift = b[108];
    const uint8_t clusterShift = b[109];
    // Sectors of 512 bytes to 4 KiB, clusters up to 32 MiB.
    if (sectorShift < 9 || sectorShift > 12 || clusterShift > 25 - sectorShift)
        return 1;
    r.type = FsType::ExFat;
    r.fsBlockCount = le64(b, 72);
    r.fsBlockSize = 1u << sectorShift;

    const uint64_t heapOffset = le32(b, 88);
    const uint64_t rootCluster = le32(b, 96);
    const uint32_t deviceBlock = c.geometry.blockSize ? c.geometry.blockSize : 512;
    if (rootCluster >= 2 && deviceBlock <= 65536) {
        const uint64_t sector = heapOffset + ((rootCluster - 2) << clusterShift);
        const uint64_t offset = sector << sectorShift;
        if (sector < (uint64_t(1) << 40) && offset + deviceBlock <= c.geometry.bytes) {
            std::vector<uint8_t> block(deviceBlock);
            if (c.read(block.data(), block.size(), offset) == 0 && (block[0] & 0x83) == 0x83
                && le32(block, 0) >= 0x10000) {
                // The label entry: its character count, then at most 11
                // UTF-16 units.
                const std::string name = utf16LeText(block, 2, std::min<size_t>(block[1], 11));
                if (!name.empty())
                    r.name = name;
            }
        }
    }
    const uint32_t serial = le32(b, 100);
    if (serial == 0) {
        r.uuid = generatedUuid(b.first(512));
        r.uuidGenerated = true;
    } else {
        char text[16];
        std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
        r.uuid = text;
    }
    return 0;
}

} // namespace kr::krprobe
