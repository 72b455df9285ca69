#pragma once

// CRC-64/WE: polynomial 0x42F0E1EBA9EA3693, initial value and final XOR all
// ones, no reflection ("123456789" gives 0x62EC59E3F1A4F00A). Used by the
// daemon connection's digests and by the duplicate search's first-block
// comparison.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kr {

uint64_t crc64we(std::string_view bytes);

// Continues a running CRC-64/WE: `crc` is the value of the bytes before
// (0 for none), the answer is the value of those bytes and `bytes`.
uint64_t crc64weUpdate(uint64_t crc, const void *bytes, size_t size);

} // namespace kr
