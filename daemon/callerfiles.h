#pragma once

// The small file requests of a client, each done by a worker with the
// client's rights (daemon/callerwork.h): the bytes of a file for the sector
// editor, a write into one, which programs use a path, and the comparison of
// the files of two folders.
//
// A file for the sector editor is named by an absolute path reached without
// following a link; it is looked at (O_PATH) before it is opened, so a
// device node, pipe or socket in its place is refused without being opened,
// and it is opened only as a regular file, by the client's process, which
// the kernel judges with the file's access list. A write stays inside the
// file's size and is made by that process, so set-id bits fall and the
// file system's reserve for root stays untouched.
//
// The calls block until the worker has answered: never on the main thread.

#include "daemon/callerwork.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kr {

inline constexpr const char *kCallerFileJob = "callerFile";

// readSector:'s answer for a file: {"error": "", "data"}, or "file_open"
// (the file cannot be opened as a regular file by the client) or
// "file_read" (outside the file, more than `limit` bytes, or a failed
// read).
Value readCallerFile(
    const ClientIdentity &who, const std::string &path, int64_t addr, int64_t size, int64_t limit);

// writeSector:'s answer for a file: {"error": ""}, "file_open" or
// "file_write" (outside the file, or a failed write or flush).
Value writeCallerFile(const ClientIdentity &who,
                      const std::string &path,
                      int64_t addr,
                      const Value::Data &data);

// The programs using `path` as the client could find them itself: lsof run
// by the client's process, which sees only what the client may see.
std::vector<std::string> applicationsUsingPathFor(const ClientIdentity &who,
                                                  const std::string &path);

// compareFiles:directory1:directory2:'s comparison of the named files (or
// their bundles' executables) in two folders, read by a worker with the
// client's rights: true when every pair is equal. With `debug` the first
// difference goes to the log.
bool compareCallerFiles(const ClientIdentity &who,
                        const std::vector<std::string> &names,
                        const std::string &directory1,
                        const std::string &directory2,
                        bool debug);

// The worker's side of these requests.
int callerFileWork(CallerChannel &channel, const Value &arguments);

} // namespace kr
