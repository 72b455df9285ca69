#pragma once

// The daemon's media operations: mount, unmount and eject of a client's
// media, and exclusive claims of whole disks.
//
// Mount, unmount, eject and claim answer at once whether the request was
// taken (0, or an errno: ENOENT for a device the kernel does not know,
// EINVAL for nothing to unmount, EPERM for a caller without the right,
// EAGAIN when the daemon has no room for more work now), then do the work
// on the disk's work queue (daemon/devicequeue.h), after the work asked for
// the disk and its partitions before, and send the requesting client "mediaOperationDidComplete:" with
// {"op": "mount" | "unmount" | "eject" | "claim", "dev", "status"} and,
// after a mount, "path". A status is 0, a POSIX error in the system error
// scheme (3 << 14 | errno), or 0xF8DA0004 (exclusive access) for a disk
// another client has claimed.
//
// Mounts: mount(2) with nosuid and nodev and the type the device holds (read
// with blkid), or the FUSE program for FAT and exFAT where the kernel has no
// driver, loaded or loadable. The default place is
// <KORVANE_ROOT>/media/korvane/<volume label or device name>, made unique; it
// is created here and removed after the unmount. A place the client names must be an empty folder it owns.
//
// Rights: mounting and claiming change what others may do with the device
// and need the right to change it (daemon/devicerights.h); unmounting and
// ejecting need it too, unless every mount they take down was made by the
// daemon for the same user.
//
// Claims (daemon/claims.h): the daemon's counted exclusive open of the
// whole disk for one connection. Another client's mount, eject or claim of a
// claimed disk is refused with 0xF8DA0004. The holder's own mount runs with
// the claim set aside; when the claim cannot be taken back afterwards (the
// mounted volume now holds the disk), the outcome also carries
// "claimLost": true. A release of a claim is answered after the disk's
// queued work too, so it never overtakes the claim it releases.
//
// Threads: the operations are performed on the main thread; their work runs
// on the disk's queue and hands its outcome back to the main thread.

#include "daemon/claims.h"
#include "media/daemonclient/protocol.h"
#include "platform/value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kr {

class Controller;

// Performs `op` when it is one of the media operations; none for any other
// operation. The inner optional is the answer (none for operations that
// answer nothing).
std::optional<std::optional<Value>>
performMediaOperation(Controller &controller, const OperationInfo &op, const Value::Array &args);

// The connection of `controller` has ended: its claims are released.
void releaseMediaClaimsOf(const Controller *controller);

// Whether the kernel mounts file systems of `type`: its driver is in
// `filesystems` (as /proc/filesystems lists them), or `moduleAliases` (the
// running kernel's modules.alias) names the module the mount loads for it
// ("fs-<type>").
bool kernelMounts(const std::string &type,
                  const std::string &filesystems,
                  const std::string &moduleAliases);

// A volume label made into one safe folder name: no "/", no control
// characters, no leading dot, at most 200 bytes; `fallback` when nothing is
// left.
std::string safeMountFolderName(const std::string &label, const std::string &fallback);

} // namespace kr
