#pragma once

// Descriptor I/O with short transfers and EINTR handled once, here. Every
// function either moves all the bytes asked for or answers an Error; a read
// that meets the end of the file answers the bytes it got (readFull,
// preadFull) so callers can tell a short file from a failure.

#include "platform/error.h"
#include "platform/uniquefd.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace kr {

// open(2) with O_CLOEXEC added and EINTR retried.
Result<UniqueFd> openFile(const std::string &path, int flags, mode_t mode = 0644);

// Opens a regular file for reading without disturbing it: no link is
// followed (ELOOP), a FIFO or device never blocks the open (O_NONBLOCK; the
// caller checks the type), and the access date is not updated (O_NOATIME,
// dropped when the system refuses it for a file the caller does not own,
// which then updates the access date as any reader would). The kernel is
// told the file is read straight through. `folder` is a descriptor the
// path is relative to, or AT_FDCWD.
Result<UniqueFd> openFileUntouched(const std::string &path, int folder = -100 /* AT_FDCWD */);

// Reads up to `size` bytes, stopping early only at end of file.
Result<size_t> readFull(int fd, void *buf, size_t size);
Result<size_t> preadFull(int fd, void *buf, size_t size, uint64_t offset);
// Writes all `size` bytes or fails.
Status writeFull(int fd, const void *buf, size_t size);
Status pwriteFull(int fd, const void *buf, size_t size, uint64_t offset);

// Whole-file helpers for small files (settings, sysfs attributes).
Result<std::string> readFileText(const std::string &path);
// Writes through a temporary file in the same folder and renames it into
// place, so readers see the old or the new contents, never a mix.
Status writeFileAtomic(const std::string &path, const void *data, size_t size, mode_t mode = 0644);
inline Status writeFileAtomic(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    return writeFileAtomic(path, text.data(), text.size(), mode);
}

// Creates the folder and its parents (mkdir -p); existing folders are fine.
Status makeDirectories(const std::string &path, mode_t mode = 0755);

} // namespace kr
