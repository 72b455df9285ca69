/*
 * Turns a byte count into a number and a unit by repeated division. The decimal and binary entry
 * points differ only in the unit table and base they hand to QMByteCountString(), which falls back
 * on one shared formatter when given none.
 */
#include "platform/bytecount.h"

#include "platform/hooks.h"

namespace kr {

namespace {

constexpr const char *kDecimalUnits[]
    = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", "BB"};
constexpr const char *kBinaryUnits[]
    = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB", "BiB"};

} // namespace

ByteCountUnits decimalByteCountUnits()
{
    return kDecimalUnits;
}

ByteCountUnits binaryByteCountUnits()
{
    return kBinaryUnits;
}

const NumberFormatter &byteCountFormatter()
{
    // A function-local static is initialised once, and concurrent first
    // callers wait for it.
    static const NumberFormatter formatter(2);
    return formatter;
}

std::string QMByteCountString(uint64_t count,
                              ByteCountUnits units,
                              unsigned base,
                              const NumberFormatter *formatter)
{
    if (!formatter)
        formatter = &byteCountFormatter();
    double value = static_cast<double>(count);
    size_t index = 0;
    // A base of 0 or 1 would never end the division; no unit table is that
    // short either.
    if (base > 1) {
        // The comparison is strict, so 1000 in base 1000 stays "1,000 bytes", while 1536 in base
        // 1024 becomes 1.5 at index 1. Writing index + 1 keeps an empty table from wrapping around
        // below zero.
        while (value > base && index + 1 < units.size()) {
            value /= base;
            ++index;
        }
    }
    std::string unit;
    // Only the undivided unit is looked up as a localized word; larger units are used as they
    // stand.
    if (index == 0)
        unit = localizedString(count == 1 ? "byte" : (units.empty() ? "bytes" : units[0]));
    else
        unit = units[index];
    return formatter->stringFromDouble(value) + " " + unit;
}

std::string humanReadableStringFromByteCount(uint64_t count, const NumberFormatter *formatter)
{
    return QMByteCountString(count, decimalByteCountUnits(), 1000, formatter);
}

std::string binaryHumanReadableStringFromByteCount(uint64_t count, const NumberFormatter *formatter)
{
    return QMByteCountString(count, binaryByteCountUnits(), 1024, formatter);
}

} // namespace kr
