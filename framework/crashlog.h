#pragma once

// Crash logs: when a program of the suite dies of a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS), a handler running on
// an alternate stack writes "<program>_<YYYY-MM-DD-HHMMSS>_<host>.crash"
// into the crash-log folder, then lets the signal end the process as it
// would have without the handler. The log names the process, its path and
// versions, the time, the signal and the faulting address, the thread and
// its frames (return addresses as the exception logger writes them, each
// with the symbol the loader knows).
//
// The user's programs write into "DiagnosticReports" of the user's log
// folder, readable by the user alone; the root services ("korvaned",
// "vedur") into "DiagnosticReports" of the daemon log folder, readable by
// everyone (it holds the program's facts and frames, no data), so the
// front ends can offer them.
//
// Everything the handler needs is prepared at installation; the handler
// itself only makes async-signal-safe calls. The file is made anew
// (O_EXCL, never through a link); a name already taken gets the process
// id added.

#include <string>

namespace kr {

enum class CrashLogRole { User, RootService };

// The role of a program of that name run by this process's user: the root
// services when they run as root, else the user's.
CrashLogRole crashLogRoleForProgram(const std::string &program);
// <userLogFolder or daemonLogFolder>/DiagnosticReports.
std::string crashLogFolder(CrashLogRole role);

// Installs the handler for `program` (later calls replace what the first
// prepared). The folder is made when the first log is written.
void installCrashLogWriter(const std::string &program, CrashLogRole role);
// Whether a handler is installed.
bool crashLogWriterInstalled();

} // namespace kr
