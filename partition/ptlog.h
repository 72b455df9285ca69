#pragma once

// Log lines of the partition library. The daemon installs its logger once at
// start; without one the lines are dropped. Debug lines are passed on only
// when the debug level is above 0.

#include <functional>
#include <string>

namespace kr::partition {

using PtLogSink = std::function<void(const std::string &line)>;

void setPtLogSink(PtLogSink sink);
void setPtDebugLevel(int level);
int ptDebugLevel();

void ptLog(const std::string &line);
void ptDebug(const std::string &line);

} // namespace kr::partition
