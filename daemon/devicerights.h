#pragma once

// Who may make the daemon use a device, and how far. The daemon runs as
// root; a client gets no more than its user's own rights on the device:
//
//   Describe  what a listing shows (format probe, partition table, volume
//             header information, S.M.A.R.T. status): every client for the
//             machine's drives; for a disk image (a loop device over a
//             file) only a caller who may read the device node or the
//             image file, so attaching a private image shows nothing of it
//             to other users.
//   Read      the device's contents: the caller's read right on the node,
//             or on the image file behind it.
//   Write     any change (and unmounting or ejecting another user's
//             mount): read and write rights on the node or the image file.
//
// Where Read or Write is lacking the system's authority may still allow it
// (an administrator's authentication, see daemon/authority.h); Describe is
// never asked for. Root may do anything.
//
// An image file is judged only when it is the very file the loop device
// uses (same device and inode), reached from "/" without following links
// and with every folder on the way searchable by the caller.

#include "daemon/callerrights.h"

#include <string>

#include <sys/stat.h>

namespace kr {

enum class DeviceUse { Describe, Read, Write };

enum class DeviceDecision {
    Allow,
    AskAuthority, // the caller's own rights are not enough
    Refuse,
};

// What the decision rests on, gathered for one caller and device.
struct DeviceFacts
{
    bool found = false; // the node exists and is a block device
    struct stat node
    {};
    bool image = false; // the device (or its disk) is a loop device over a file
    bool imageReadable = false;
    bool imageWritable = false;
};

// The pure decision.
DeviceDecision decideDeviceUse(const CallerRights &rights, const DeviceFacts &facts, DeviceUse use);

// The facts for the kernel device `dev` ("sdb", "loop3p1") and `rights`.
DeviceFacts deviceFactsFor(const CallerRights &rights, const std::string &dev);

// "describe", "read" or "change", for the log.
const char *deviceUseWord(DeviceUse use);
// The authority's action for a use it may allow (Read or Write).
const char *authorityActionFor(DeviceUse use);

} // namespace kr
