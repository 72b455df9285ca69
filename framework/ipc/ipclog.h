#pragma once

// Where the message IPC writes its log lines. The IPC sits below the
// application object, so it logs through one process-wide hook that the
// program binds to its own logger at start-up (the application's log and
// logWithLevel). Until a hook is bound, lines go to standard error.
//
// Levels follow the application's log: 1 for failures, 3 for the plain log,
// 15 for detail.
//
// Threads: bind the hook before other threads use the IPC; logging is safe
// from any thread.

#include <functional>
#include <string>

namespace kr {

using QMIPCLogHook = std::function<void(unsigned level, const std::string &line)>;

// Replaces the hook; an empty function restores standard error.
void setIPCLogHook(QMIPCLogHook hook);

void ipcLog(unsigned level, const std::string &line);
// printf-style; the texts of the IPC are fixed formats.
void ipcLogf(unsigned level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Logs the exception being handled (call it inside a catch block) at level 1
// as "Exception @ <location>: <what> Backtrace: (<addresses>)". Never throws.
void ipcLogCaughtException(unsigned location) noexcept;

} // namespace kr
