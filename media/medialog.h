#pragma once

// The media model's log lines ("ExtFS: ..."). They go to the application
// object's log when there is one; debug lines only when the log level asks
// for them (setMediaDebugLogging). Tests may catch every line with a sink.

#include <functional>
#include <string>

namespace kr::media {

void mediaLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void mediaDebugLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

void setMediaDebugLogging(bool enabled);
// Receives every line (debug lines marked) in place of the application's
// log; an empty function restores the default.
void setMediaLogSink(std::function<void(bool debug, const std::string &line)> sink);

} // namespace kr::media
