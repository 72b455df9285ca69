#pragma once

// The IEEE 802.3 CRC-32 (reflected, initial value all ones, final
// complement) that GPT headers and entry arrays carry.

#include <cstddef>
#include <cstdint>

namespace kr::partition {

uint32_t crc32(const void *data, size_t size);

} // namespace kr::partition
