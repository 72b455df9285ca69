/*
 * Converts between Unix time and the 1904-based date form and orders such dates.
 */
#include "app/spacerecovery/cataloginfo.h"

#include <cmath>

namespace kr {

UTCDateTime UTCDateTime::fromUnix(int64_t seconds, uint32_t nanoseconds)
{
    const int64_t since1904 = seconds + kUnixOffset;
    // A time at or before the start of 1904 becomes the zero date.
    if (since1904 <= 0)
        return {};
    UTCDateTime d;
    d.highSeconds = uint16_t(uint64_t(since1904) >> 32);
    d.lowSeconds = uint32_t(since1904);
    // Scales nanoseconds to 1/65536 second: 500000000 gives 32768.
    d.fraction = uint16_t((uint64_t(nanoseconds) << 16) / 1000000000u);
    return d;
}

double UTCDateTime::seconds1904() const
{
    return double((uint64_t(highSeconds) << 32) | lowSeconds) + fraction / 65536.0;
}

double UTCDateTime::unixTime() const
{
    if (isZero())
        return NAN;
    return seconds1904() - double(kUnixOffset);
}

UTCDateTime UTCDateTime::fromUnixTime(double unixSeconds)
{
    if (std::isnan(unixSeconds))
        return {};
    // Rounding down keeps the fraction positive before 1970: -0.25 becomes second -1 plus 0.75.
    const double whole = std::floor(unixSeconds);
    return fromUnix(int64_t(whole), uint32_t((unixSeconds - whole) * 1e9));
}

int compareDates(const UTCDateTime &a, const UTCDateTime &b)
{
    const uint64_t sa = (uint64_t(a.highSeconds) << 32) | a.lowSeconds;
    const uint64_t sb = (uint64_t(b.highSeconds) << 32) | b.lowSeconds;
    if (sa != sb)
        return sa < sb ? -1 : 1;
    if (a.fraction != b.fraction)
        return a.fraction < b.fraction ? -1 : 1;
    return 0;
}

} // namespace kr
