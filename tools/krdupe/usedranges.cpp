/*
 * Turns an allocation bitmap into byte ranges in ascending order, one per run of set bits, in a
 * single pass over the blocks. Beside the real vector it tracks a notional list size in bytes;
 * that figure feeds the debug records alone and does not limit the result.
 */
#include "tools/krdupe/usedranges.h"

#include "tools/common/localizer.h"

#include <algorithm>
#include <climits>

namespace kr::krdupe {

namespace {
constexpr uint64_t EntryBytes = 16;
} // namespace

Result<std::vector<ByteRange>> usedRanges(std::span<const uint8_t> bitmap,
                                          const BitmapGeometry &geometry,
                                          const std::function<void(std::string_view)> &debug)
{
    if (geometry.blockSize == 0)
        return Error::posix(EINVAL, "the volume's block size is 0");
    auto say = [&](std::string_view format, std::initializer_list<toolcommon::FormatArg> args) {
        if (debug)
            debug(toolcommon::formatTrusted(format, args));
    };

    // The first guess: about one entry per 256 free blocks.
    uint64_t a = (uint64_t(geometry.freeBlocks) / 256) & ~uint64_t(0xf);
    // Steps to the next multiple of 4096 above a, with 8192 as the least: 2,000,000 free blocks
    // give 7808 and so 8192, while an exact 8192 moves on to 12288.
    uint64_t listBytes = a <= 4096 ? 8192 : a + 4096 - (a & 0xff0);
    say("DEBUG,%u initial range bytes", {unsigned(listBytes)});

    std::vector<ByteRange> ranges;
    const uint64_t blocks = std::min<uint64_t>(geometry.totalBlocks, uint64_t(bitmap.size()) * 8);
    const uint64_t bs = geometry.blockSize;
    bool inRun = false;
    for (uint64_t n = 0; n < blocks; ++n) {
        bool used = bitmap[n / 8] & (0x80u >> (n % 8));
        if (used) {
            if (inRun) {
                ranges.back().length += bs;
            } else {
                // Keep room for the closing entry of length 0.
                if ((ranges.size() + 2) * EntryBytes > listBytes) {
                    // 8192 bytes hold 512 entries, so the 512th range, which needs 8208 together
                    // with the closing entry, grows the list to 12288.
                    uint64_t grown = listBytes + listBytes / 2;
                    if (grown > uint64_t(INT_MAX))
                        grown = listBytes + 4096;
                    listBytes = grown;
                    say("DEBUG,%u new range bytes", {unsigned(listBytes)});
                }
                ranges.push_back({n * bs, bs});
                inRun = true;
            }
        } else {
            inRun = false;
        }
    }
    const uint64_t usedBytes = (ranges.size() + 1) * EntryBytes;
    // Growth keeps listBytes at or above usedBytes, so the subtraction cannot wrap.
    if (listBytes - usedBytes >= 1024 * 1024)
        listBytes = (usedBytes + 4095) / 4096 * 4096;
    say("DEBUG,block ranges: %u (%u bytes)", {unsigned(ranges.size()), unsigned(listBytes)});
    return ranges;
}

} // namespace kr::krdupe
