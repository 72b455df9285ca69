/*
 * Cuts text at separator characters and turns byte counts and printf formats into text. The
 * functions share no state, and each result owns its characters, so the text behind the views
 * passed in may go away after the call.
 */
#include "krdefrag/QFKit/qfstring.h"

#include <cstdarg>
#include <cstdio>

std::string QFFirstComponent(std::string_view s, std::string_view set)
{
    size_t b = s.find_first_not_of(set);
    // Empty text and text of separators alone end here, so the search from the end below always
    // finds a character.
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(set);
    std::string_view t = s.substr(b, e - b + 1);
    // Both ends are trimmed, so a hit is an inner separator: " a b " with set " " gives t = "a b",
    // cut = 1 and the result "a".
    size_t cut = t.find_first_of(set);
    return std::string(cut == std::string_view::npos ? t : t.substr(0, cut));
}

std::vector<std::string> QFTrimmedComponents(std::string_view s, std::string_view set)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t b = s.find_first_not_of(set, i);
        if (b == std::string_view::npos)
            break;
        size_t e = s.find_first_of(set, b);
        if (e == std::string_view::npos)
            e = s.size();
        out.emplace_back(s.substr(b, e - b));
        // Leaves i on the separator; the next search skips the whole run, so doubled separators
        // add no empty piece.
        i = e;
    }
    return out;
}

std::string QFPrettySize(uint64_t bytes)
{
    const char *unit;
    unsigned shift;
    if (bytes < (1ull << 10))
        return std::to_string(bytes) + "B";
    if (bytes < (1ull << 20)) {
        unit = "KiB";
        shift = 10;
    } else if (bytes < (1ull << 30)) {
        unit = "MiB";
        shift = 20;
    } else {
        unit = "GiB";
        shift = 30;
    }
    const uint64_t whole = bytes >> shift;
    const uint64_t rest = bytes - (whole << shift);
    // Thousandths of the unit, truncated; computed without overflow.
    const uint64_t d = (rest * 1000) >> shift;
    char buf[64];
    // Trailing zeros are dropped by choosing the width: 1536 bytes give rest 512 and d = 500,
    // printed as "1.5KiB", while d = 50 prints as ".05".
    if (d == 0)
        snprintf(buf, sizeof buf, "%llu%s", (unsigned long long) whole, unit);
    else if (d % 100 == 0)
        snprintf(buf,
                 sizeof buf,
                 "%llu.%01llu%s",
                 (unsigned long long) whole,
                 (unsigned long long) (d / 100),
                 unit);
    else if (d % 10 == 0)
        snprintf(buf,
                 sizeof buf,
                 "%llu.%02llu%s",
                 (unsigned long long) whole,
                 (unsigned long long) (d / 10),
                 unit);
    else
        snprintf(buf,
                 sizeof buf,
                 "%llu.%03llu%s",
                 (unsigned long long) whole,
                 (unsigned long long) d,
                 unit);
    return buf;
}

std::string QFFormat(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // This pass only measures, and it uses up its argument list, hence the copy. A negative result
    // (a formatting error) gives an empty string.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(size_t(n) + 1);
        vsnprintf(out.data(), out.size(), format, args);
        out.resize(size_t(n));
    }
    va_end(args);
    return out;
}
