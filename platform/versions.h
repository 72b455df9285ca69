#pragma once

// Version texts packed into integers so that software-update checks can
// compare them: "3.2.1" packs to 0x030201FF; letters a, b and d separate
// components, so "3.2b4" reads as 3.2.4.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// The version's components: a, b and d act as separators (a run of them
// counts once, a run at the start is dropped), every other character but
// digits and "." is removed, then the text is split at ".". "1.0a" gives
// "1", "0", "". A null pointer gives no components.
std::vector<std::string> QMVersionComponents(const char *version);
std::vector<std::string> QMVersionComponents(std::string_view version);

// (c0 & 0xFFFFF) << 24 | (c1 & 255) << 16 | (c2 & 255) << 8 | 255, or 0 when
// the components are missing or all zero.
uint64_t QMVersionNumberFromString(std::string_view version);
// c0 << 24 | (c1 & 255) << 16 | (c2 & 255) << 8 | (c3 & 255), in 32 bits;
// the low byte is 255 without a fourth component.
uint32_t QMFullVersionNumberFromString(std::string_view version);
// The full number with the low byte cleared.
uint32_t QMBaseVersionNumberFromString(std::string_view version);

// The running kernel's version from uname's release ("6.1.0-18-amd64"), as
// major << 24 | minor << 16 | third << 8. Each field is capped at 255 so a
// large patch level never spills into the next field. Read once.
uint32_t QMSystemVersionNumber();
// The same packing of a given release text.
uint32_t systemVersionNumberFromRelease(std::string_view release);

// Every processor this suite runs on is 64-bit.
inline bool isProcessor64bitCapable()
{
    return true;
}

} // namespace kr
