#pragma once

// CRC-64 of the duplication tool's chunk verification: the ECMA-182
// polynomial processed most significant bit first, initial value all ones,
// no final inversion. Pass the previous result to continue a sum.

#include <cstddef>
#include <cstdint>

namespace kr::krdupe {

inline constexpr uint64_t Crc64Initial = ~uint64_t(0);

uint64_t crc64(const void *data, size_t size, uint64_t crc = Crc64Initial);

} // namespace kr::krdupe
