#pragma once

// Names on an HFS Plus volume: UTF-16 in the decomposed form the format
// prescribes, and the two orders catalog keys sort in (case-folding for HFS
// Plus and HFSX 0xCF, binary for HFSX 0xBC).

#include "platform/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kr::hfsbuild {

using Name = std::u16string;

// UTF-8 to the on-disk name: canonical decomposition, except for the ranges
// U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF, which stay as they are.
// Fails on invalid UTF-8 or a name longer than 255 UTF-16 units.
Result<Name> toHfsName(std::string_view utf8);
// UTF-16 to UTF-8 (for reports); unpaired surrogates become U+FFFD.
std::string toUtf8(const Name &name);

// The case-folding order: each unit is folded through the format's lower-case
// table, ignorable units are skipped, and U+0000 sorts after everything.
int compareFolding(const char16_t *a, size_t na, const char16_t *b, size_t nb);
// Units compared as unsigned numbers, shorter name first on a tie.
int compareBinary(const char16_t *a, size_t na, const char16_t *b, size_t nb);
// The folded value of one unit (0 for ignorable units).
char16_t foldUnit(char16_t c);

inline int compareNames(bool binary, const Name &a, const Name &b)
{
    return binary ? compareBinary(a.data(), a.size(), b.data(), b.size())
                  : compareFolding(a.data(), a.size(), b.data(), b.size());
}

} // namespace kr::hfsbuild
