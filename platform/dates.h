#pragma once

// Calendar days in the local time zone (TZ).

#include <chrono>

namespace kr {

using SystemTime = std::chrono::system_clock::time_point;

// The start of the same calendar day, 00:00:00 local time (the first moment
// of the day where a clock change skips midnight).
SystemTime midnightOfDay(SystemTime day);
// The coming midnight: the start of tomorrow.
SystemTime midnight();
// The same, counted from `now`.
SystemTime midnightAfter(SystemTime now);

} // namespace kr
