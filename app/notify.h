#pragma once

// Posting on the default notification centre where an observer's exception
// is logged at level 1 with the poster's own location number
// ("Exception @ <location>: ... Backtrace: ...") and swallowed.

#include "platform/notificationcenter.h"

namespace kr::app {

void postLoggingAt(unsigned location, const Notification &notification);
// The same from the main queue, after the current event.
void postOnMainLoggingAt(unsigned location, Notification notification);

} // namespace kr::app
