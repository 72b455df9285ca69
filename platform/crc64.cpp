/*
 * Computes the checksum most significant bit first, through tables built at compile time: eight
 * bytes per step, then one byte at a time for the last zero to seven. The finished value of one
 * call can be passed to the next, so a chain of calls over consecutive pieces gives the same
 * answer as one call over the whole.
 */
#include "platform/crc64.h"

namespace kr {

namespace {

// Eight tables: t[0] advances the CRC by one byte, t[k] by one byte
// followed by k zero bytes, so that eight bytes are taken per step.
struct Crc64Tables
{
    uint64_t t[8][256];
    constexpr Crc64Tables()
        : t()
    {
        for (uint64_t i = 0; i < 256; ++i) {
            uint64_t crc = i << 56;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & (uint64_t(1) << 63)) ? (crc << 1) ^ 0x42F0E1EBA9EA3693ull : crc << 1;
            t[0][i] = crc;
        }
        // One more zero byte: the top byte is shifted out and its table value folded back in.
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i < 256; ++i)
                t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 56];
    }
};

constexpr Crc64Tables kTables;

} // namespace

uint64_t crc64weUpdate(uint64_t crc, const void *bytes, size_t size)
{
    // Undoes the inversion of the previous result; 0 becomes the all-ones start value.
    crc = ~crc;
    const auto *p = static_cast<const unsigned char *>(bytes);
    const auto &t = kTables.t;
    for (; size >= 8; size -= 8, p += 8) {
        const uint64_t x = crc
                           ^ (uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40
                              | uint64_t(p[3]) << 32 | uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16
                              | uint64_t(p[6]) << 8 | uint64_t(p[7]));
        // The top byte of x has seven bytes after it and takes t[7]; the lowest has none and takes
        // t[0].
        crc = t[7][x >> 56] ^ t[6][(x >> 48) & 0xff] ^ t[5][(x >> 40) & 0xff]
              ^ t[4][(x >> 32) & 0xff] ^ t[3][(x >> 24) & 0xff] ^ t[2][(x >> 16) & 0xff]
              ^ t[1][(x >> 8) & 0xff] ^ t[0][x & 0xff];
    }
    for (; size > 0; --size, ++p)
        crc = (crc << 8) ^ t[0][((crc >> 56) ^ *p) & 0xff];
    return ~crc;
}

uint64_t crc64we(std::string_view bytes)
{
    return crc64weUpdate(0, bytes.data(), bytes.size());
}

} // namespace kr
