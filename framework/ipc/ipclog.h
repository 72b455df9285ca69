#pragma once

// Where the message IPC writes its log lines: the application's log
// (QMApp()->logWithLevel) once there is an application object, else
// standard error. A hook set here replaces both (tests record the lines).
//
// Levels follow the application's log: 1 for failures, 3 for the plain log,
// 15 for detail.
//
// Threads: set the hook before other threads use the IPC; logging is safe
// from any thread.

#include <functional>
#include <string>

namespace kr {

using QMIPCLogHook = std::function<void(unsigned level, const std::string &line)>;

// Replaces the hook; an empty function restores the default.
void setIPCLogHook(QMIPCLogHook hook);

void ipcLog(unsigned level, const std::string &line);
// printf-style; the texts of the IPC are fixed formats.
void ipcLogf(unsigned level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Logs the exception being handled (call it inside a catch block) at level 1
// as "Exception @ <location>: <what> Backtrace: (<addresses>)". Never throws.
void ipcLogCaughtException(unsigned location) noexcept;

} // namespace kr
