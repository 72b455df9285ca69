#pragma once

// Byte counts as text: "999 bytes", "1 byte", "1,000 KB", "1.5 KiB". The
// value is divided by the base while it is greater than the base, so the
// number before the unit reaches the base itself (1,000,000 bytes read
// "1,000 KB"). The number has at most two fraction digits, grouped as the
// locale groups digits; "bytes" and "byte" are localized words.

#include "platform/numberformat.h"

#include <cstdint>
#include <span>
#include <string>

namespace kr {

// Unit names by index; index 0 is the English word for many bytes, looked
// up as a localized word (and replaced by "byte" for a count of 1).
using ByteCountUnits = std::span<const char *const>;
ByteCountUnits decimalByteCountUnits(); // bytes, KB, MB, ... BB
ByteCountUnits binaryByteCountUnits();  // bytes, KiB, MiB, ... BiB

// The formatter every byte count shares: decimal style, at most two fraction
// digits, the user's locale. Made on first use.
const NumberFormatter &byteCountFormatter();

// "%@ %@" of number and unit. With no formatter given, the shared one.
std::string QMByteCountString(uint64_t count,
                              ByteCountUnits units,
                              unsigned base,
                              const NumberFormatter *formatter = nullptr);

// Decimal units, base 1000.
std::string humanReadableStringFromByteCount(uint64_t count,
                                             const NumberFormatter *formatter = nullptr);
inline std::string SIHumanReadableStringFromByteCount(uint64_t count,
                                                      const NumberFormatter *formatter = nullptr)
{
    return humanReadableStringFromByteCount(count, formatter);
}
// Binary units, base 1024.
std::string binaryHumanReadableStringFromByteCount(uint64_t count,
                                                   const NumberFormatter *formatter = nullptr);
inline std::string alternateHumanReadableStringFromByteCount(uint64_t count,
                                                             const NumberFormatter *formatter
                                                             = nullptr)
{
    return binaryHumanReadableStringFromByteCount(count, formatter);
}

} // namespace kr
