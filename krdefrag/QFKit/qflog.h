#pragma once

// Leveled logging of krdefrag on standard error, and the panic path for
// programming errors. The threshold comes from the environment variable
// QFDebugLevel ("panic", "err", "warn", "info", "debug", "debug_more",
// case ignored; default "warn"). Every line starts with the local time to
// the millisecond, the program name and process id, and "PANIC: ",
// "ERROR: " or "WARNING: " for the three lowest levels. Each thread buffers
// its own partial line, so lines of different threads never mix.
//
// Formats are printf formats written in this program, never outside text.

#include <cstdarg>
#include <string>

enum QFLogLevel : int {
    QFLogPanic = 1,
    QFLogErr = 2,
    QFLogWarn = 3,
    QFLogInfo = 4,
    QFLogDebug = 5,
    QFLogDebugMore = 6,
};

void QFLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void QFLogv(int level, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
// Whether a message of this level would be written.
bool QFLogEnabled(int level);
// Re-reads QFDebugLevel (tests change it).
void QFLogResetLevel();

// Lists the caller's stack at `level`, outermost frame first, leaving out the
// `skip` innermost frames.
void QFLogBacktrace(int level, int skip);

// A programming error: logs the message and the stack at the panic level and
// stops the process. No input can lead here.
[[noreturn]] void QFPanic(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Whether a debugger traces this process.
bool QFIsBeingDebugged();

// The part of a source path below the kit's parent folder:
// ".../krdefrag/HFSPlus/hfsplusfile.cpp" gives "HFSPlus/hfsplusfile.cpp".
std::string QFRelativeSourcePath(const char *path);
