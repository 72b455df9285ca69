/*
 * Sums a bitmap share and five others that grow with the volume up to a cap, then rounds up to
 * whole units of 8 * blockSize^2 bytes.
 */
#include "tools/hfs/metadatazone.h"

#include <algorithm>

namespace kr::hfs {
namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1073741824;

uint64_t powerOfTwoAtLeast(uint64_t n)
{
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

} // namespace

uint64_t hfs_metadata_zone_size(uint64_t volumeBytes, uint32_t blockSize)
{
    if (blockSize == 0)
        return 0;
    const uint64_t S = volumeBytes;
    const uint64_t B = blockSize;
    const uint64_t G = S / GiB;
    const uint64_t N = S / (100 * GiB) + 1;

    const uint64_t users
        = powerOfTwoAtLeast(std::max<uint64_t>(2048, std::min<uint64_t>(256 * G, 2097152)));
    const uint64_t groups
        = powerOfTwoAtLeast(std::max<uint64_t>(2048, std::min<uint64_t>(32 * G, 262144)));
    const uint64_t quota = ((users - 1) + (groups - 1)) * 64;

    const uint64_t catalog = std::max(std::min(5 * MiB * G, 512 * MiB), 10 * MiB);
    const uint64_t hotFiles = std::min(10 * MiB * G, GiB);
    const uint64_t overflow = std::min(4 * MiB * N, 128 * MiB);
    const uint64_t journal = std::min(8 * MiB * N, 512 * MiB);
    const uint64_t bitmap = ((S / B) / 8 + B - 1) / B * B;

    const uint64_t zone = bitmap + overflow + journal + catalog + hotFiles + quota + 255;
    const uint64_t unit = 8 * B * B;
    // One bitmap block of B bytes maps 8 * B blocks, hence the unit. The + 1 applies to exact
    // multiples too: with B = 4096 a sum of 128 MiB gives two units, 256 MiB.
    return (zone / unit + 1) * unit;
}

} // namespace kr::hfs
