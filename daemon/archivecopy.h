#pragma once

// The space-recovery archive: a metadata-preserving copy (data with its
// holes, the user's extended attributes and POSIX access lists, group,
// permission bits, access and modification times) and the walk that
// rebuilds an item's folder chain below the archive folder before copying
// the item into it.
//
// The copy is made by the process that calls it, which for a client is a
// worker with the client's rights (daemon/callerwork.h): what it makes is
// that process's own. Root's copy keeps the originals' owners; anyone
// else's copy belongs to its maker, keeps the original's group where the
// maker is a member of it, and gets the owner's read right (and for a
// folder the owner's write and search rights) beside the original's bits,
// so the user can read, image and take apart its own archive.
//
// The archive lies in a user's folder, so a copy never grants more than
// the user could make by itself: set-user-id and set-group-id bits are
// dropped, security labels, file capabilities and "trusted." attributes
// are not copied, and device nodes, pipes and sockets are left out (one
// archived as an item by itself fails with EPERM).
//
// Nothing follows a link: the source and the archive are walked with
// directory descriptors and O_NOFOLLOW, links are copied as links, and the
// copy never overwrites (O_EXCL, mkdirat): an entry that is already there
// fails the copy with EEXIST. A link planted in the archive's folder chain
// makes the walk fail (ELOOP or ENOTDIR) instead of writing through it.
//
// Answers are 0, kArchiveStopped (the stop check asked to stop) or an
// errno. The functions run on the caller's thread.

#include "platform/packages.h"

#include <functional>
#include <string>

namespace kr {

inline constexpr int kArchiveStopped = 10001;

// Asked at the start of every file, folder and link the copy makes; true
// stops the copy with kArchiveStopped.
using ArchiveStopCheck = std::function<bool()>;

// A package (platform/packages.h) is kept whole by the archive.

// Copies `srcName` in the folder `srcDir` to `dstName` in `dstDir` with all
// its metadata; folders with everything below them. What the copy made is
// left in place when it fails (the caller removes it).
int copyItemWithMetadata(int srcDir,
                         const std::string &srcName,
                         int dstDir,
                         const std::string &dstName,
                         const ArchiveStopCheck &stop);

// Copies every extended attribute of the open file `from` to `to` (for a
// file rewritten in place, which keeps its identity; the archive copy
// takes fewer).
int copyExtendedAttributes(int from, int to);

// Copies the item at the absolute `path` into the archive folder
// `archiveFolder` (an open folder descriptor) at the same path below it.
// Folders on the way are made with their originals' group and permission
// bits (and owner, as above). The item is copied whole, and so is the first
// package on the way (a file inside a bundle archives the bundle). An item
// whose copy already exists is not copied again. A failed copy is removed.
// Everything the copy would take (the item, or the package around it, with
// all it holds) must be readable by this process, folders also searchable,
// or nothing is copied and the answer is EACCES: a user's archive never
// holds what the user could not read, and never half of an item.
int archiveItem(const std::string &path, int archiveFolder, const ArchiveStopCheck &stop);

// Could this process read `name` in `folder` and, for a folder, everything
// below it (no link followed)? The kernel judges, access lists included.
// 0, EACCES or another errno.
int mayReadTree(int folder, const std::string &name);

} // namespace kr
