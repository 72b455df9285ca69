/*
 * Converts a partition name between UTF-8 and the 72-byte little-endian UTF-16 field of a GPT
 * entry. Both directions go through whole code points and put U+FFFD in place of units or bytes
 * they cannot decode. A name shorter than the field ends at a zero unit, while one of 36 units has
 * no terminator.
 */
#include "partition/ptentry.h"

#include <vector>

namespace kr::partition {

std::string pt_entry::gptNameUtf8() const
{
    std::string out;
    for (size_t i = 0; i + 1 < gptName.size(); i += 2) {
        uint32_t c = gptName[i] | uint32_t(gptName[i + 1]) << 8;
        if (c == 0)
            break;
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < gptName.size()) {
            const uint32_t lo = gptName[i + 2] | uint32_t(gptName[i + 3]) << 8;
            if (lo >= 0xDC00 && lo < 0xE000) {
                // Each half gives ten bits: 0xD83D and 0xDE00 make 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The extra step then skips the second half.
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            } else {
                // Only the high half is replaced; the next unit is decoded on its own in the
                // following pass.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void pt_entry::setGptName(const std::string &utf8)
{
    std::vector<uint16_t> units;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = uint8_t(utf8[i]);
        // These defaults stand for a stray or cut-off lead byte, which becomes one U+FFFD and
        // advances by one byte, so the loop always moves on.
        uint32_t c = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            c = (b & 0x1F) << 6 | (uint8_t(utf8[i + 1]) & 0x3F);
            len = 2;
        } else if ((b & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
            c = (b & 0x0F) << 12 | (uint8_t(utf8[i + 1]) & 0x3F) << 6
                | (uint8_t(utf8[i + 2]) & 0x3F);
            len = 3;
        } else if ((b & 0xF8) == 0xF0 && i + 3 < utf8.size()) {
            c = (b & 0x07) << 18 | (uint8_t(utf8[i + 1]) & 0x3F) << 12
                | (uint8_t(utf8[i + 2]) & 0x3F) << 6 | (uint8_t(utf8[i + 3]) & 0x3F);
            len = 4;
        }
        i += len;
        if (c >= 0x10000) {
            c -= 0x10000;
            units.push_back(uint16_t(0xD800 + (c >> 10)));
            units.push_back(uint16_t(0xDC00 + (c & 0x3FF)));
        } else {
            units.push_back(uint16_t(c));
        }
    }
    // Clearing the field first keeps the tail of a longer old name from showing after the new one.
    gptName.fill(0);
    // A surrogate pair is never cut in half.
    size_t n = std::min<size_t>(units.size(), 36);
    // 35 single-unit characters and one pair make 37 units; unit 35 is the high half, so 35 units
    // are kept.
    if (n == 36 && n < units.size() && units[35] >= 0xD800 && units[35] < 0xDC00)
        --n;
    for (size_t i = 0; i < n; ++i) {
        gptName[2 * i] = uint8_t(units[i]);
        gptName[2 * i + 1] = uint8_t(units[i] >> 8);
    }
}

} // namespace kr::partition
