#pragma once

// The space-recovery archive image. An archive job copies the items into a
// working folder of the user (copies that are the user's own,
// daemon/archivecopy.h); the image of that folder is made by a worker with
// the user's rights (daemon/callerwork.h): a squashfs image of the working
// folder, not compressed, written by mksquashfs into a file the worker
// creates beside the archive, checked with unsquashfs, given the mode 0600
// and renamed to the archive path. The working folder is removed, by the
// worker, only after that. Nothing of the user's is opened, changed or
// removed as root.
//
// Only a folder an archive job of the same user filled is accepted
// (recorded by device and inode when the job opened it), and the archive
// path's folder must be one the user may change; nothing may be at the path
// itself (no file, folder or link is ever replaced). No shell runs; the
// programs get their arguments as a vector, the folder as their working
// folder by descriptor and the image file as a descriptor.
//
// Progress through the engine's block (spacerecovery.h), on the main
// thread: {"percent": image bytes over the folder's bytes, below 100} while
// mksquashfs runs, {"verifying": YES} before the check, then the end (no
// dictionary). A failure sends {"error": "failed", "info": "IMAGE",
// "fspath": the archive path, "RSError"} before the end; it removes the new
// file and leaves the archive path and the working folder alone (the folder
// may then be made into an image again).

#include "daemon/server.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace kr {

// The working folders archive jobs opened, per user.
void recordArchiveFolder(uid_t uid, const struct stat &folder);
bool isArchiveFolderOf(uid_t uid, const struct stat &folder);
void forgetArchiveFolder(const struct stat &folder);

class CallerChannel;

// The worker's job (daemon/callerwork.h).
inline constexpr const char *kArchiveImageJob = "archiveImage";
int archiveImageWork(CallerChannel &channel, const Value &arguments);

} // namespace kr
