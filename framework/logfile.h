#pragma once

// The product's log file: a small C-style interface around an opaque handle.
// Entries are formatted and written on the handle's own serial queue, in the
// order they were submitted, one write call each, so callers never wait for
// the disk. A file begins with the UTF-8 byte-order mark; every hour (and
// every change of the UTC offset) gets a date line
// "2024-05-01 14:00:00 +530", and each entry reads
// ":MM:SS.mmm: [tag] text".
//
// Opening is safe in a root-owned folder that others can read: the file is
// opened by name inside the folder without following a link and refused
// unless it is a regular file with one link; rotation renames names inside
// that folder, never through a link.
//
// Handles are never freed: a handle and its file stay open for the life of
// the process. Every function may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

struct qmlog_handle;

namespace kr {

// Opening flags.
enum : uint32_t {
    QMLogOpenHeader = 1,        // write the banner as the first entry
    QMLogOpenRotate = 2,        // shift the numbered copies before opening
    QMLogOpenByteOrderMark = 4, // start a new file with EF BB BF
    QMLogOpenPrivate = 8,       // mode 0640 (an existing file is set to it)
};

// Levels: lower is more important. Tags: 0 [C], 1 [E], 2 [W], 3 [I], 4 [U],
// 10 [V], 15 [D], 16 and above [T], the others none.
inline constexpr unsigned QMLogLevelDefault = 3;
inline constexpr unsigned QMLogLevelMax = 16;

// Opens (creating it with mode 0644, or 0640 with QMLogOpenPrivate) the file
// at `path`; none when it cannot be opened or is refused. When the process
// runs as root for another real user, the new file is given to that user.
qmlog_handle *QMLogFileCreate(const char *path, uint32_t flags);

// Gives a private log (QMLogOpenPrivate) to the group `readers`, so that its
// members may read it: the file, its numbered copies (also those an earlier
// run left) and each file that takes its place at a later rotation are in
// that group with mode 0640. Nothing for a log that is not private.
void QMLogFileSetReaderGroup(qmlog_handle *handle, gid_t readers);

// Keeps the file below about `bytes`: when an entry takes it to the limit,
// the numbered copies are shifted as at opening and a new file begins. 0
// (the default) never rotates.
void QMLogFileSetSizeLimit(qmlog_handle *handle, uint64_t bytes);

// Queues one entry; the time is taken now.
void QMLogFileWrite(qmlog_handle *handle, unsigned level, std::string_view text);
// Formats and queues one entry when `level` passes the handle's level; the
// text is cut at 4095 bytes.
void QMLogFileWritef(qmlog_handle *handle, unsigned level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

unsigned QMLogFileLevel(qmlog_handle *handle);
// Levels above 16 are ignored; otherwise the level changes on the queue and
// "log level changed" is written at the new level.
void QMLogFileSetLevel(qmlog_handle *handle, unsigned level);

qmlog_handle *QMLogFileRetain(qmlog_handle *handle);
void QMLogFileRelease(qmlog_handle *handle);

// Waits until every entry queued before the call is written.
void QMLogFileFlush(qmlog_handle *handle);

// Shifts the numbered copies of <folder>/<base>.<ext> (no ".<ext>" when
// `extension` is null): copy `highest` is deleted, copies below move up by
// one and the current file becomes copy 0 ("<base>0.<ext>"). Names are
// handled inside the folder; links are renamed as the links they are.
// Errors are ignored.
void QMLogFileRotate(const char *folder, const char *base, const char *extension, int highest);

// The banner line (with its newline), built once per process:
// "**** <product version> - <system> <release> (<architecture>) ****".
const std::string &QMLogFileBanner();

// Pieces of the format, for the application's machine line and for tests.
const char *QMLogLevelTag(unsigned level);
// The date line for a local time with its UTC offset in seconds.
std::string QMLogDateLine(int year, int month, int day, int hour, long utcOffsetSeconds);

} // namespace kr
