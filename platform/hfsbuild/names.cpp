/*
 * Converts names between UTF-8 and the volume's UTF-16 form and compares them in the two catalog
 * key orders. toHfsName decomposes through ICU but copies certain code point ranges unchanged.
 * compareFolding and foldUnit read one shared table, built on first use and not modified
 * afterwards, while compareBinary works on the raw units. The table does not fold precomposed
 * letters, so the folding order relies on names having gone through toHfsName first.
 */
#include "platform/hfsbuild/names.h"

#include <array>
#include <mutex>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace kr::hfsbuild {

namespace {

// The lower-case table of the case-folding order, built once from its
// rules: most units fold to themselves; the entries below fold elsewhere.
// Precomposed letters are absent on purpose (names are stored decomposed).
struct FoldTable
{
    // Indexed by the unit itself, so all 65536 values have a slot and a lookup needs no bounds
    // check. A slot holding 0 marks a unit that comparisons skip.
    std::array<char16_t, 65536> map{};

    void range(char16_t first, char16_t last, int delta)
    {
        // c is wider than char16_t so that a range ending at 0xFFFF would still terminate.
        for (uint32_t c = first; c <= last; ++c)
            map[c] = char16_t(int(c) + delta);
    }
    // Pairs where the even unit folds to the odd one after it.
    void evenPairs(char16_t first, char16_t last)
    {
        for (uint32_t c = first; c <= last; c += 2)
            map[c] = char16_t(c + 1);
    }
    void one(char16_t from, char16_t to) { map[from] = to; }

    FoldTable()
    {
        // Identity comes first because the later steps overwrite just the units that fold
        // elsewhere.
        for (uint32_t c = 0; c < 65536; ++c)
            map[c] = char16_t(c);
        // 0 is the mark for ignorable units, so U+0000 needs another value; 0xFFFF puts it at the
        // end of the order.
        map[0] = 0xFFFF;
        // Basic Latin and Latin-1.
        range(0x0041, 0x005A, 0x20);
        one(0x00C6, 0x00E6);
        one(0x00D0, 0x00F0);
        one(0x00D8, 0x00F8);
        one(0x00DE, 0x00FE);
        // Latin Extended-A and -B letters without a decomposition.
        static const char16_t latinExt[][2] = {
            {0x0110, 0x0111}, {0x0126, 0x0127}, {0x0132, 0x0133}, {0x013F, 0x0140},
            {0x0141, 0x0142}, {0x014A, 0x014B}, {0x0152, 0x0153}, {0x0166, 0x0167},
            {0x0181, 0x0253}, {0x0182, 0x0183}, {0x0184, 0x0185}, {0x0186, 0x0254},
            {0x0187, 0x0188}, {0x0189, 0x0256}, {0x018A, 0x0257}, {0x018B, 0x018C},
            {0x018E, 0x01DD}, {0x018F, 0x0259}, {0x0190, 0x025B}, {0x0191, 0x0192},
            {0x0193, 0x0260}, {0x0194, 0x0263}, {0x0196, 0x0269}, {0x0197, 0x0268},
            {0x0198, 0x0199}, {0x019C, 0x026F}, {0x019D, 0x0272}, {0x019F, 0x0275},
            {0x01A2, 0x01A3}, {0x01A4, 0x01A5}, {0x01A7, 0x01A8}, {0x01A9, 0x0283},
            {0x01AC, 0x01AD}, {0x01AE, 0x0288}, {0x01B1, 0x028A}, {0x01B2, 0x028B},
            {0x01B3, 0x01B4}, {0x01B5, 0x01B6}, {0x01B7, 0x0292}, {0x01B8, 0x01B9},
            {0x01BC, 0x01BD}, {0x01C4, 0x01C6}, {0x01C5, 0x01C6}, {0x01C7, 0x01C9},
            {0x01C8, 0x01C9}, {0x01CA, 0x01CC}, {0x01CB, 0x01CC}, {0x01E4, 0x01E5},
            {0x01F1, 0x01F3}, {0x01F2, 0x01F3},
        };
        for (const auto &p : latinExt)
            one(p[0], p[1]);
        // Greek capitals (U+03A2 is unassigned) and Coptic pairs.
        range(0x0391, 0x03A1, 0x20);
        range(0x03A3, 0x03A9, 0x20);
        evenPairs(0x03E2, 0x03EE);
        // Cyrillic letters without a decomposition.
        one(0x0402, 0x0452);
        range(0x0404, 0x0406, 0x50);
        range(0x0408, 0x040B, 0x50);
        one(0x040F, 0x045F);
        // U+0419 is left out between these two ranges because it decomposes into U+0418 and
        // U+0306; U+0476 is missing below for the same reason.
        range(0x0410, 0x0418, 0x20);
        range(0x041A, 0x042F, 0x20);
        evenPairs(0x0460, 0x0474);
        evenPairs(0x0478, 0x0480);
        evenPairs(0x0490, 0x04BE);
        one(0x04C3, 0x04C4);
        one(0x04C7, 0x04C8);
        one(0x04CB, 0x04CC);
        // Armenian, Georgian, Roman numerals, full-width Latin.
        range(0x0531, 0x0556, 0x30);
        range(0x10A0, 0x10C5, 0x30);
        range(0x2160, 0x216F, 0x10);
        range(0xFF21, 0xFF3A, 0x20);
        // Ignorable formatting characters.
        for (char16_t c : {0x200C,
                           0x200D,
                           0x200E,
                           0x200F,
                           0x202A,
                           0x202B,
                           0x202C,
                           0x202D,
                           0x202E,
                           0x206A,
                           0x206B,
                           0x206C,
                           0x206D,
                           0x206E,
                           0x206F,
                           0xFEFF})
            map[c] = 0;
    }
};

const FoldTable &foldTable()
{
    static const FoldTable table;
    return table;
}

bool keepsComposition(UChar32 c)
{
    return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF)
           || (c >= 0x2F800 && c <= 0x2FAFF);
}

} // namespace

char16_t foldUnit(char16_t c)
{
    return foldTable().map[c];
}

// Each turn takes the next non-ignorable folded unit from both sides and leaves 0 for a side that
// has run out. Since 0 is below every other folded value, a prefix sorts first: "ab" against "ABC"
// matches twice, then compares 0 with c and returns -1. The sequence a, U+200D, b equals "AB".
int compareFolding(const char16_t *a, size_t na, const char16_t *b, size_t nb)
{
    const auto &t = foldTable().map;
    size_t i = 0, j = 0;
    for (;;) {
        char16_t c1 = 0, c2 = 0;
        while (c1 == 0 && i < na)
            c1 = t[a[i++]];
        while (c2 == 0 && j < nb)
            c2 = t[b[j++]];
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (c1 == 0)
            return 0;
    }
}

int compareBinary(const char16_t *a, size_t na, const char16_t *b, size_t nb)
{
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    if (na == nb)
        return 0;
    return na < nb ? -1 : 1;
}

Result<Name> toHfsName(std::string_view utf8)
{
    icu::UnicodeString in
        = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    // fromUTF8 turns invalid sequences into U+FFFD; refuse those instead of
    // storing a different name than the one asked for.
    std::string back;
    // A genuine U+FFFD in the input survives this round trip and is accepted; a substituted one
    // makes the bytes differ.
    in.toUTF8String(back);
    if (back != utf8)
        return Error::posix(EINVAL, "name is not valid UTF-8", std::string(utf8));

    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return Error::posix(EIO, "Unicode decomposition is unavailable");

    icu::UnicodeString out;
    // Collects the code points between kept ones; flush decomposes the run, appends it to out and
    // empties it. Working run by run also stops combining marks from being reordered across a kept
    // code point.
    icu::UnicodeString run;
    auto flush = [&]() -> bool {
        if (run.isEmpty())
            return true;
        UErrorCode st = U_ZERO_ERROR;
        icu::UnicodeString d = nfd->normalize(run, st);
        if (U_FAILURE(st))
            return false;
        out += d;
        run.remove();
        return true;
    };
    for (int32_t i = 0; i < in.length();) {
        UChar32 c = in.char32At(i);
        if (keepsComposition(c)) {
            // The run goes out before c so the name keeps its order. For U+00E9 followed by
            // U+212B, out receives e, U+0301 and then U+212B unchanged, where plain NFD would
            // split the latter into A and U+030A.
            if (!flush())
                return Error::posix(EINVAL, "name cannot be decomposed", std::string(utf8));
            out.append(c);
        } else {
            run.append(c);
        }
        i += U16_LENGTH(c);
    }
    if (!flush())
        return Error::posix(EINVAL, "name cannot be decomposed", std::string(utf8));
    // The limit applies to the decomposed length: 200 letters U+00E9 are 200 units on input but
    // 400 here, and are refused.
    if (out.length() > 255)
        return Error::posix(
            ENAMETOOLONG, "name is longer than 255 UTF-16 units", std::string(utf8));
    return Name(reinterpret_cast<const char16_t *>(out.getBuffer()), size_t(out.length()));
}

std::string toUtf8(const Name &name)
{
    icu::UnicodeString s(reinterpret_cast<const UChar *>(name.data()), int32_t(name.size()));
    std::string out;
    s.toUTF8String(out);
    return out;
}

} // namespace kr::hfsbuild
