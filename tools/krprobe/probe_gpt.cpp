// GUID partition tables: the header in device block 1.
#include "tools/krprobe/probes.h"

#include <cstring>

namespace kr::krprobe {

int probeGpt(const ProbeContext &c, ProbeResult &r)
{
    const size_t at = c.geometry.blockSize ? c.geometry.blockSize : 512;
    if (at + 72 > c.head.size())
        return 1;
    if (std::memcmp(c.head.data() + at, "EFI PART", 9) != 0) // with its zero byte
        return 1;
    // The disk GUID is stored with its first three fields little-endian.
    const uint8_t *g = c.head.data() + at + 56;
    const uint8_t ordered[16] = {g[3],
                                 g[2],
                                 g[1],
                                 g[0],
                                 g[5],
                                 g[4],
                                 g[7],
                                 g[6],
                                 g[8],
                                 g[9],
                                 g[10],
                                 g[11],
                                 g[12],
                                 g[13],
                                 g[14],
                                 g[15]};
    r.type = FsType::Unknown;
    r.uuid = uuidText(ordered);
    r.uuidGenerated = true;
    return 0;
}

} // namespace kr::krprobe
