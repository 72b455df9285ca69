/*
 * Walks UTF-8 text one character at a time to compare, filter, trim and clean it, and formats time
 * intervals. The scanning functions share one decoder: it gives a value and a byte length, and
 * each loop advances by that length, so an invalid byte is stepped over singly instead of ending
 * the scan. Comparison adds a second stage, a reader that folds the decoded characters and hands
 * them out in step for both strings. Functions that filter or trim copy the original bytes of what
 * they keep, while text from outside is encoded anew from its code points.
 */
#include "platform/strings.h"

#include "platform/hooks.h"
#include "platform/unicodefold.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kr {

namespace {

// One decoded character: its code point and how many bytes it took. A byte
// that does not start valid UTF-8 decodes alone to a value above the Unicode
// range, so it equals only the same invalid byte.
struct Char
{
    char32_t cp;
    size_t len;
};

// First value past U+10FFFF. Adding the byte keeps invalid bytes apart from each other and from
// real characters: 0xFF becomes 0x1100FF, so one test against this base tells valid from invalid.
constexpr char32_t kInvalidBase = 0x110000;

// Needs i < s.size(). The lead byte gives the length and the top bits of the code point, and each
// continuation byte adds six more: C3 A9 starts as 3, then (3 << 6) | 0x29 gives U+00E9. The
// length is at least 1, invalid input included, which is what lets the callers' loops end.
Char decode(std::string_view s, size_t i)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const Char invalid{kInvalidBase + c, 1};
    if (c < 0x80)
        return {c, 1};
    size_t len;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return invalid;
    }
    // Must come before the loop below, which reads up to len - 1 bytes past i; a sequence cut off
    // by the end of the text is invalid.
    if (i + len > s.size())
        return invalid;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return invalid;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms, values above the Unicode range and surrogates. C0 80 would decode to
    // 0, but 0 is below the two-byte minimum of 0x80, so it cannot pass as a NUL.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return invalid;
    return {cp, len};
}

std::vector<char32_t> decodeSet(std::string_view set)
{
    std::vector<char32_t> out;
    for (size_t i = 0; i < set.size();) {
        Char c = decode(set, i);
        // Invalid bytes in the set are dropped here, so an invalid byte in the text finds no equal
        // in the set and is kept.
        if (c.cp < kInvalidBase)
            out.push_back(c.cp);
        i += c.len;
    }
    return out;
}

bool inSet(const std::vector<char32_t> &set, char32_t cp)
{
    for (char32_t c : set)
        if (c == cp)
            return true;
    return false;
}

// White space and newlines as Unicode counts them.
bool isWhitespaceOrNewline(char32_t cp)
{
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // The run of fixed-width spaces. A stray byte 0x85 or 0xA0 does not count as white space,
        // because it decodes to 0x110085 or 0x1100A0.
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool isDigit(char32_t cp)
{
    return cp >= '0' && cp <= '9';
}

// Reads the folded characters of a string one at a time, skipping combining
// marks and expanding letters that fold to two.
class FoldedReader
{
public:
    explicit FoldedReader(std::string_view s)
        : m_s(s)
    {}

    // Loads the next character if none is pending, so trailing combining marks are used up before
    // the end is judged.
    bool atEnd()
    {
        fill();
        return m_pending == 0;
    }
    char32_t peek()
    {
        fill();
        return m_buf[m_next];
    }
    // Call only after atEnd() has answered false: pop() does not fill the buffer itself, and
    // m_pending is unsigned and would wrap below zero.
    void pop()
    {
        ++m_next;
        --m_pending;
    }

private:
    void fill()
    {
        // A loop rather than a single step, because a character that folds to nothing leaves
        // m_pending at 0 and the next one must be read.
        while (m_pending == 0 && m_pos < m_s.size()) {
            Char c = decode(m_s, m_pos);
            m_pos += c.len;
            m_next = 0;
            // Invalid bytes bypass folding and stand for themselves.
            m_pending = c.cp >= kInvalidBase ? (m_buf[0] = c.cp, 1) : unicode::fold(c.cp, m_buf);
        }
    }

    std::string_view m_s;
    size_t m_pos = 0;
    char32_t m_buf[2] = {};
    size_t m_next = 0;
    size_t m_pending = 0;
};

// Takes a run of digits, without its leading zeros.
std::string digitRun(FoldedReader &r)
{
    std::string digits;
    while (!r.atEnd() && isDigit(r.peek())) {
        char d = static_cast<char>(r.peek());
        // Zeros are skipped only until the first other digit: "007" gives "7", "100" stays "100",
        // and "000" gives an empty run.
        if (!(digits.empty() && d == '0'))
            digits.push_back(d);
        r.pop();
    }
    return digits;
}

} // namespace

int caseInsensitiveNumericCompare(std::string_view a, std::string_view b)
{
    FoldedReader ra(a), rb(b);
    for (;;) {
        const bool endA = ra.atEnd(), endB = rb.atEnd();
        // When one string runs out first it sorts first, so "ab" comes before "abc".
        if (endA || endB)
            return endA && endB ? 0 : (endA ? -1 : 1);
        const char32_t ca = ra.peek(), cb = rb.peek();
        if (isDigit(ca) && isDigit(cb)) {
            const std::string na = digitRun(ra), nb = digitRun(rb);
            // Without leading zeros the longer run is the larger number, so "9" sorts before "10".
            // Working on strings avoids overflow however long the runs are.
            if (na.size() != nb.size())
                return na.size() < nb.size() ? -1 : 1;
            // For equal lengths the order of the digits is also the numeric order. Equal runs,
            // such as "07" and "7", have already been consumed, so the loop goes on behind them.
            if (int c = na.compare(nb))
                return c < 0 ? -1 : 1;
            continue;
        }
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ra.pop();
        rb.pop();
    }
}

uint64_t unsignedLongLongValue(std::string_view text)
{
    // strtoull needs a terminating NUL, which a string_view does not promise. Reading stops at the
    // first character that is not a digit, and a number too large gives ULLONG_MAX.
    const std::string s(text);
    return std::strtoull(s.c_str(), nullptr, 10);
}

std::string qm_stringByRemovingCharactersInSet(std::string_view text, std::string_view set)
{
    const auto members = decodeSet(set);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        Char c = decode(text, i);
        if (!inSet(members, c.cp))
            out.append(text.substr(i, c.len));
        i += c.len;
    }
    return out;
}

std::string qm_stringByReplacingCharactersInSet(std::string_view text,
                                                std::string_view set,
                                                std::string_view replacement)
{
    const auto members = decodeSet(set);
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    for (size_t i = 0; i < text.size();) {
        Char c = decode(text, i);
        if (inSet(members, c.cp)) {
            inRun = true;
        } else {
            // The replacement waits until a kept character follows the run; an empty result means
            // the run stood at the start.
            if (inRun && !out.empty())
                out.append(replacement);
            inRun = false;
            out.append(text.substr(i, c.len));
        }
        i += c.len;
    }
    // A run at the end has no kept character after it to trigger the replacement above. Text made
    // only of set characters still gives an empty string.
    if (inRun && !out.empty())
        out.append(replacement);
    return out;
}

std::string stringByTrimmingWhitespace(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        Char c = decode(text, begin);
        if (!isWhitespaceOrNewline(c.cp))
            break;
        begin += c.len;
    }
    // Find the end by walking forward, since UTF-8 is read left to right.
    size_t end = begin;
    // The end moves only past characters that are not white space, so inner spaces stay: for " a b
    // " begin is 1, end becomes 2 and then 4, giving "a b". If all is white space, end stays at
    // begin.
    for (size_t i = begin; i < text.size();) {
        Char c = decode(text, i);
        i += c.len;
        if (!isWhitespaceOrNewline(c.cp))
            end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

void trimWhitespace(std::string &text)
{
    text = stringByTrimmingWhitespace(text);
}

std::optional<std::string> safeFileSystemRepresentation(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        Char c = decode(text, i);
        // A NUL would cut the name short in calls that take C strings.
        if (c.cp == 0 || c.cp >= kInvalidBase)
            return std::nullopt;
        i += c.len;
    }
    return std::string(text);
}

std::string stringWithTimeInterval(double seconds, int format)
{
    // Beyond this the counts below no longer fit a 64-bit integer.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15)
        return {};
    char buf[64];
    if (format == 0) {
        // Each unit is taken from the rounded total: 3723 gives 3723 / 3600 = 1, 62 % 60 = 2 and
        // 3723 % 60 = 3, so "1:02:03".
        const long long n = std::llround(seconds);
        if (seconds < 60)
            std::snprintf(buf, sizeof buf, "0:%02lld", n);
        else if (seconds < 3600)
            std::snprintf(buf, sizeof buf, "%lld:%02lld", n / 60, n % 60);
        else
            std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", n / 3600, (n / 60) % 60, n % 60);
        return buf;
    }
    if (format == 1) {
        if (seconds < 60) {
            const long long n = static_cast<long long>(seconds);
            if (n == 1)
                return localizedString("1 second");
            // From 46 seconds the answer is already "1 minute"; 45.9 truncates to 45 and is still
            // given in seconds.
            if (n >= 46)
                return localizedString("1 minute");
            return formatCount(localizedString("%d seconds"), n);
        }
        if (seconds < 3600) {
            const long long minutes = static_cast<long long>(seconds / 60);
            return minutes == 1 ? localizedString("1 minute")
                                : formatCount(localizedString("%d minutes"), minutes);
        }
        const long long hours = static_cast<long long>(seconds / 3600);
        return hours == 1 ? localizedString("1 hour")
                          : formatCount(localizedString("%d hours"), hours);
    }
    return {};
}

void appendUtf8(std::string &out, char32_t cp)
{
    // The ranges choose one to four bytes: U+20AC takes three, E2 82 AC. Surrogates are not
    // checked here, so appendOutsideCodePoint replaces them before it calls this.
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

void appendOutsideCodePoint(std::string &out, char32_t cp)
{
    // Tabs and line breaks are dropped too, not turned into spaces.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
        return;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF)
        cp = 0xFFFD;
    appendUtf8(out, cp);
}

std::string outsideUtf8Text(std::string_view bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const Char c = decode(bytes, i);
        // A sequence cut short gives one U+FFFD for each of its bytes: E2 82 at the end becomes
        // two.
        appendOutsideCodePoint(out, c.cp < kInvalidBase ? c.cp : char32_t(0xFFFD));
        i += c.len;
    }
    return out;
}

} // namespace kr
