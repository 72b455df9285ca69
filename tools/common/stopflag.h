#pragma once

// The tools' stop flag: set by SIGHUP, SIGTERM, SIGINT or SIGQUIT, tested by
// long loops between transfers. The handler only sets the flag; it is
// installed without SA_RESTART so that a blocking wait returns early.

namespace kr::toolcommon {

void installStopHandlers();
bool stopRequested();
// For tests and for callers that end work on their own.
void requestStop();
void clearStopForTests();

} // namespace kr::toolcommon
