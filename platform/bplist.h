#pragma once

// The binary property-list form ("bplist00"), read and written by our own
// code: libplist's writer slows down sharply on large trees and its reader
// rounds dates to microseconds. The XML form stays on libplist.

#include "platform/error.h"
#include "platform/value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kr::detail {

// The binary form's 32-byte trailer.
inline constexpr size_t kBplistTrailerSize = 32;
// Dates beyond this many seconds from 2001 (about 31,700 years) are refused
// by every codec.
inline constexpr double kPlistMaxDateSeconds = 1e12;

// An unsigned big-endian number of `n` bytes (1 to 8).
inline uint64_t readBigEndian(const uint8_t *p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Reads a binary property list that validateBinaryPlist() has accepted.
Result<Value> readBinaryPlist(std::string_view bytes);

// Writes `value` as a binary property list. Strings (and keys) are shared
// when equal; containers are written once per occurrence.
Result<std::string> writeBinaryPlist(const Value &value);

} // namespace kr::detail
