/*
 * Computes a CRC-32 with one table lookup per input byte, from a table built at compile time.
 */
#include "partition/crc32.h"

#include <array>

namespace kr::partition {

namespace {

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr auto kTable = makeTable();

} // namespace

uint32_t crc32(const void *data, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // The start value and the final complement cancel out for empty input, which gives 0.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

} // namespace kr::partition
