#include "platform/dates.h"

#include <ctime>

namespace kr {

namespace {

SystemTime startOfDay(std::tm tm)
{
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return std::chrono::system_clock::from_time_t(t);
}

std::tm localParts(SystemTime when)
{
    // Floor to whole seconds so that times before 1970 keep their day.
    const auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch());
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

} // namespace

SystemTime midnightOfDay(SystemTime day)
{
    return startOfDay(localParts(day));
}

SystemTime midnightAfter(SystemTime now)
{
    // Calendar arithmetic, not 86,400 seconds: days around a clock change
    // are 23 or 25 hours long.
    std::tm tm = localParts(now);
    tm.tm_mday += 1;
    return startOfDay(tm);
}

SystemTime midnight()
{
    return midnightAfter(std::chrono::system_clock::now());
}

} // namespace kr
