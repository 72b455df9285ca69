#pragma once

// Text conversions of HFS Plus names: UTF-16 units as stored (host order)
// to UTF-8 and back, and the decomposed form catalog names are stored in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hfsunicode {

// UTF-16 units to UTF-8. With `slashToColon`, "/" becomes ":" (the name as
// the POSIX side of the system shows it). Unpaired surrogates become U+FFFD.
std::string toUtf8(const uint16_t *units, size_t count, bool slashToColon);

// UTF-8 to UTF-16 (invalid bytes become U+FFFD).
std::u16string fromUtf8(std::string_view text);

// The decomposed form HFS Plus stores names in: canonical decomposition,
// except for the ranges U+2000..U+2FFF, U+F900..U+FAFF and U+2F800..U+2FAFF,
// which stay as they are. Nothing on a conversion failure.
std::optional<std::u16string> decompose(const std::u16string &name);

// Case-folding comparison of two names (the HFS Plus catalog order for
// HFS Plus and case-insensitive HFSX volumes).
int compareFolding(const uint16_t *a, size_t na, const uint16_t *b, size_t nb);
// Binary comparison: units as unsigned numbers, then the shorter first.
int compareBinary(const uint16_t *a, size_t na, const uint16_t *b, size_t nb);

} // namespace hfsunicode
