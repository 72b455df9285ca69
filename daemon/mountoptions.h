#pragma once

// The file-system options of the daemon's mounts, per type, and the
// allow-list they are held to. The daemon takes no mount option from a
// client: it builds each mount's options from its type here, and a mount
// whose options hold one outside its type's list is refused before anything
// is mounted.
//
// ext2, ext3 and ext4 are always mounted errors=remount-ro: a damaged volume
// turns read-only instead of taking the machine down or going on writing,
// whatever behaviour its superblock asks for (tune2fs -e panic, or
// "errors=" among its own mount options); the kernel applies the options
// given to the mount after the superblock's, so this one holds.
//
// Options are "key" or "key=value", as the kernel and the FUSE programs
// take them joined with commas.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr {

using MountOptionList = std::vector<std::string>;

// The data options of a kernel mount of `type` for the user uid/gid (the
// owner of every file where the file system keeps no owners).
MountOptionList kernelMountOptions(const std::string &type, uid_t uid, gid_t gid);

// The options of a mount through a FUSE program for `type` ("exfat" through
// mount.exfat-fuse, "vfat" through fusefat, read-only) for the user
// uid/gid; `devicePath` names the source in the mount table.
MountOptionList
fuseMountOptions(const std::string &type, const std::string &devicePath, uid_t uid, gid_t gid);

// The first of `options` that a mount of `type` (kernel, or through its
// FUSE program with `fuse`) may not carry; none when every one may. An
// empty option, or one holding a comma, is never allowed.
std::optional<std::string>
optionOutsideAllowList(const std::string &type, bool fuse, const MountOptionList &options);

// The options joined with commas.
std::string joinMountOptions(const MountOptionList &options);

} // namespace kr
