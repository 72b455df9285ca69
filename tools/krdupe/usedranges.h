#pragma once

// The range list of a volume copy: one entry per run of allocated blocks of
// an HFS Plus volume, in bytes from the start of the volume. Built from the
// allocation bitmap alone (bit 0x80 >> (n % 8) of byte n / 8 is block n).

#include "platform/error.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace kr::krdupe {

struct ByteRange
{
    uint64_t offset = 0;
    uint64_t length = 0;

    bool operator==(const ByteRange &) const = default;
};

struct BitmapGeometry
{
    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    uint32_t freeBlocks = 0;
};

// Walks blocks 0 up to the smaller of the total block count and the
// bitmap's bit count. `debug` receives the "DEBUG,..." records that tell
// the list's size as it grows (the list is sized like a C array of 16-byte
// entries: a first guess from the free count, growing by half). Fails with
// 22 for a block size of 0.
Result<std::vector<ByteRange>> usedRanges(std::span<const uint8_t> bitmap,
                                          const BitmapGeometry &geometry,
                                          const std::function<void(std::string_view)> &debug);

} // namespace kr::krdupe
