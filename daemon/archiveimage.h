#pragma once

// The space-recovery archive image. An archive job copies the items into a
// working folder as root, with their originals' owners and modes, so the
// user who asked for it cannot read every copy; the image is therefore
// made here, as root: a squashfs image of the working folder, not
// compressed, written by mksquashfs into a file this job creates beside the
// archive, checked with unsquashfs, then given to the user (owner, mode
// 0600) and renamed to the archive path. The working folder is removed
// only after that.
//
// Only a folder an archive job of the same user filled is accepted
// (recorded by device and inode when the job opened it), and the archive
// path is judged as the user: its folder must be one the user may change,
// and nothing may be at the path itself (no file, folder or link is ever
// replaced). While the image is made the working folder belongs to root,
// so the user cannot change what root reads. No shell runs; the programs
// get their arguments as a vector, the folder as their working folder by
// descriptor and the image file as a descriptor.
//
// Progress through the engine's block (spacerecovery.h), on the main
// thread: {"percent": image bytes over the folder's bytes, below 100} while
// mksquashfs runs, {"verifying": YES} before the check, then the end (no
// dictionary). A failure sends {"error": "failed", "info": "IMAGE",
// "fspath": the archive path, "RSError"} before the end; it removes the new
// file, leaves the archive path alone and gives the working folder back to
// its owner as it was.

#include "daemon/server.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace kr {

// The working folders archive jobs opened, per user.
void recordArchiveFolder(uid_t uid, const struct stat &folder);
bool isArchiveFolderOf(uid_t uid, const struct stat &folder);
void forgetArchiveFolder(const struct stat &folder);

} // namespace kr
