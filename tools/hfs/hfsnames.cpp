/*
 * Converts names between UTF-8 and UTF-16, decomposes them with ICU and orders them in two ways.
 * The UTF conversions do not refuse bad input: a piece that cannot be decoded becomes U+FFFD and
 * reading goes on. Only decompose can report a failure, when ICU does. The comparisons work on
 * single UTF-16 units, so a surrogate pair counts as two; the folding one first looks each unit up
 * in kHFSPlusCaseFoldTable.
 */
#include "tools/hfs/hfsnames.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

extern const uint16_t kHFSPlusCaseFoldTable[2816];

namespace hfsunicode {

namespace {

void appendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool excluded(char32_t cp)
{
    return (cp >= 0x2000 && cp <= 0x2FFF) || (cp >= 0xF900 && cp <= 0xFAFF)
           || (cp >= 0x2F800 && cp <= 0x2FAFF);
}

// Two-step lookup: the high byte selects an entry that is either 0, meaning the units of that page
// fold to themselves, or the index where the page's 256 results begin. A result of 0 marks a unit
// that compareFolding skips.
inline uint16_t foldUnit(uint16_t c)
{
    const uint16_t page = kHFSPlusCaseFoldTable[c >> 8];
    return page ? kHFSPlusCaseFoldTable[page + (c & 0xFF)] : c;
}

} // namespace

std::string toUtf8(const uint16_t *units, size_t count, bool slashToColon)
{
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        char32_t c = units[i];
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra increment steps over
        // the low half.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00
            && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        } else if (c == '/' && slashToColon) {
            c = ':';
        }
        appendUtf8(out, c);
    }
    return out;
}

std::u16string fromUtf8(std::string_view s)
{
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        char32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = char32_t(c & 0x1F) << 6 | (s[i + 1] & 0x3F);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = char32_t(c & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = char32_t(c & 0x07) << 18 | char32_t(s[i + 1] & 0x3F) << 12
                 | char32_t(s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
            len = 4;
        }
        // A byte that is not a continuation ends the sequence early and is read again as a lead
        // byte: E2 82 41 gives one U+FFFD and then 'A'.
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                cp = 0xFFFD;
                len = k;
                break;
            }
        if (cp > 0x10FFFF)
            cp = 0xFFFD;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        i += len;
    }
    return out;
}

std::optional<std::u16string> decompose(const std::u16string &name)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::u16string out;
    // Units waiting to be normalized. They are gathered up to the next excluded character, so ICU
    // sees marks together with their base letters, and flush puts the result in `out` before that
    // character is copied, which keeps the order.
    std::u16string run;
    auto flush = [&]() -> bool {
        if (run.empty())
            return true;
        icu::UnicodeString src(run.data(), int32_t(run.size()));
        UErrorCode st = U_ZERO_ERROR;
        icu::UnicodeString dst = nfd->normalize(src, st);
        if (U_FAILURE(st))
            return false;
        out.append(reinterpret_cast<const char16_t *>(dst.getBuffer()), size_t(dst.length()));
        run.clear();
        return true;
    };
    for (size_t i = 0; i < name.size(); ++i) {
        char32_t cp = name[i];
        size_t len = 1;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00
            && name[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            len = 2;
        }
        if (excluded(cp)) {
            if (!flush())
                return std::nullopt;
            out.append(name, i, len);
        } else {
            run.append(name, i, len);
        }
        i += len - 1;
    }
    if (!flush())
        return std::nullopt;
    return out;
}

int compareFolding(const uint16_t *a, size_t na, const uint16_t *b, size_t nb)
{
    size_t i = 0, j = 0;
    for (;;) {
        uint16_t c1 = 0, c2 = 0;
        // Units that fold to 0 are passed over here and below, so names that differ only in such
        // units compare equal. If c1 is still 0 after the loop, the name has ended.
        while (i < na) {
            c1 = foldUnit(a[i++]);
            if (c1)
                break;
        }
        while (j < nb) {
            c2 = foldUnit(b[j++]);
            if (c2)
                break;
        }
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (c1 == 0)
            return 0; // both ended
    }
}

int compareBinary(const uint16_t *a, size_t na, const uint16_t *b, size_t nb)
{
    const size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return na == nb ? 0 : na < nb ? -1 : 1;
}

} // namespace hfsunicode
