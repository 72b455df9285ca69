/*
 * Adds up capped shares of the volume's size and rounds the sum to whole spans of one bitmap
 * block.
 */
#include "krdefrag/HFSPlus/hfsplusmetadatazone.h"

#include <algorithm>

namespace {

uint64_t powerOfTwoAtLeast(uint64_t x)
{
    uint64_t p = 1;
    while (p < x)
        p <<= 1;
    return p;
}

} // namespace

uint32_t hfsMetadataZoneBlocks(uint32_t blockSize, uint32_t totalBlocks, bool journaled)
{
    const uint64_t B = blockSize;
    const uint64_t N = totalBlocks;
    const uint64_t S = B * N;
    if (!journaled || B == 0 || S < 10ull * (1ull << 30))
        return 0;
    const uint64_t G = S >> 30;
    const uint64_t MiB = 1ull << 20;
    const uint64_t Q
        = 64
          * ((powerOfTwoAtLeast(std::max<uint64_t>(2048, std::min<uint64_t>(256 * G, 2097152))) - 1)
             + (powerOfTwoAtLeast(std::max<uint64_t>(2048, std::min<uint64_t>(32 * G, 262144)))
                - 1));
    const uint64_t H = std::clamp<uint64_t>(S / 1024 * 5, 10 * MiB, 512 * MiB);
    const uint64_t C = std::min<uint64_t>(S / 1024 * 10, 1ull << 30) + 255;
    const uint64_t K = S / 107374182400ull + 1;
    const uint64_t J = std::min<uint64_t>(K * 8 * MiB, 512 * MiB);
    const uint64_t M = std::min<uint64_t>(K * 4 * MiB, 128 * MiB);
    const uint64_t A = (N / 8 + B - 1) / B * B;
    const uint64_t R = 8 * B * B;
    // R is the space one bitmap block describes; adding it first makes the cut below land on the
    // next multiple above the other terms. For 100 GiB in 4096-byte blocks, Z is 1737883775 and R
    // 134217728, which leaves 12 R or 393216 blocks.
    const uint64_t Z = Q + H + C + J + M + A + R;
    return uint32_t((Z - Z % R) / B);
}
