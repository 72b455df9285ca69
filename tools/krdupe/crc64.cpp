#include "tools/krdupe/crc64.h"

#include <array>

namespace kr::krdupe {

namespace {

constexpr uint64_t Polynomial = 0x42F0E1EBA9EA3693ull;

// Eight tables so that eight bytes are folded per step (slicing by eight):
// the verification reads every copied byte once more and must not be the
// slow part of a copy.
struct Tables
{
    std::array<std::array<uint64_t, 256>, 8> t{};
    constexpr Tables()
    {
        for (unsigned i = 0; i < 256; ++i) {
            uint64_t c = uint64_t(i) << 56;
            for (int b = 0; b < 8; ++b)
                c = (c & (uint64_t(1) << 63)) ? (c << 1) ^ Polynomial : c << 1;
            t[0][i] = c;
        }
        for (unsigned i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k)
                t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 56];
    }
};

constexpr Tables tables;

} // namespace

uint64_t crc64(const void *data, size_t size, uint64_t crc)
{
    const auto *p = static_cast<const uint8_t *>(data);
    const auto &t = tables.t;
    while (size >= 8) {
        uint64_t x = crc
                     ^ (uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40
                        | uint64_t(p[3]) << 32 | uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16
                        | uint64_t(p[6]) << 8 | uint64_t(p[7]));
        crc = t[7][x >> 56] ^ t[6][(x >> 48) & 0xff] ^ t[5][(x >> 40) & 0xff]
              ^ t[4][(x >> 32) & 0xff] ^ t[3][(x >> 24) & 0xff] ^ t[2][(x >> 16) & 0xff]
              ^ t[1][(x >> 8) & 0xff] ^ t[0][x & 0xff];
        p += 8;
        size -= 8;
    }
    while (size--)
        crc = (crc << 8) ^ t[0][((crc >> 56) ^ *p++) & 0xff];
    return crc;
}

} // namespace kr::krdupe
