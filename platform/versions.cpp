/*
 * Packs version texts into integers. A text is first split into digit-only components, which are
 * then read as numbers, masked to their bit fields and joined with the major number on top. The
 * kernel release takes a path of its own: it is scanned in place, and its fields are capped at 255
 * rather than masked.
 */
#include "platform/versions.h"

#include "platform/strings.h"

#include <algorithm>
#include <cstdlib>

#include <sys/utsname.h>

namespace kr {

namespace {

// A component as a 64-bit integer (strtoll: saturating, 0 for none).
uint64_t componentValue(const std::vector<std::string> &c, size_t i)
{
    if (i >= c.size())
        return 0;
    return static_cast<uint64_t>(std::strtoll(c[i].c_str(), nullptr, 10));
}

} // namespace

std::vector<std::string> QMVersionComponents(const char *version)
{
    // A string_view must not be built from a null pointer, so null is answered first.
    if (!version)
        return {};
    return QMVersionComponents(std::string_view(version));
}

std::vector<std::string> QMVersionComponents(std::string_view version)
{
    // Letters become dots before the filter runs; the other way round "3.2b4" would end as 3.24.
    std::string text = qm_stringByReplacingCharactersInSet(version, "abd", ".");
    std::erase_if(text, [](char c) { return !(c == '.' || (c >= '0' && c <= '9')); });
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        out.push_back(text.substr(start, dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return out;
}

uint64_t QMVersionNumberFromString(std::string_view version)
{
    const auto c = QMVersionComponents(version);
    const uint64_t n = ((componentValue(c, 0) & 0xFFFFF) << 24)
                       | ((componentValue(c, 1) & 255) << 16) | ((componentValue(c, 2) & 255) << 8);
    return n == 0 ? 0 : n | 255;
}

uint32_t QMFullVersionNumberFromString(std::string_view version)
{
    const auto c = QMVersionComponents(version);
    if (c.empty())
        return 255;
    const uint64_t low = c.size() > 3 ? (componentValue(c, 3) & 255) : 255;
    return static_cast<uint32_t>((componentValue(c, 0) << 24) | ((componentValue(c, 1) & 255) << 16)
                                 | ((componentValue(c, 2) & 255) << 8) | low);
}

uint32_t QMBaseVersionNumberFromString(std::string_view version)
{
    return QMFullVersionNumberFromString(version) & ~uint32_t(255);
}

uint32_t systemVersionNumberFromRelease(std::string_view release)
{
    uint32_t fields[3] = {0, 0, 0};
    size_t i = 0;
    for (int f = 0; f < 3; ++f) {
        if (i >= release.size() || release[i] < '0' || release[i] > '9')
            break;
        // Capping at each digit keeps v * 10 from overflowing; "5.15.300" gives 5, 15, 255 and
        // packs to 0x050FFF00.
        uint32_t v = 0;
        for (; i < release.size() && release[i] >= '0' && release[i] <= '9'; ++i)
            v = std::min<uint32_t>(v * 10 + (release[i] - '0'), 255);
        fields[f] = v;
        if (i >= release.size() || release[i] != '.')
            break;
        ++i;
    }
    return fields[0] << 24 | fields[1] << 16 | fields[2] << 8;
}

uint32_t QMSystemVersionNumber()
{
    // A failed uname() is remembered as 0 too.
    static const uint32_t number = [] {
        struct utsname u;
        return ::uname(&u) == 0 ? systemVersionNumberFromRelease(u.release) : 0u;
    }();
    return number;
}

} // namespace kr
