#pragma once

// System files the daemon changes for the main application: the agent's
// autostart entry in a user's home, and the minimal environment (systemd's
// rescue target running our start-up script) into which the computer is
// restarted to work on its start-up volume.
//
// In the user's home nothing is followed through a link: every folder and
// the entry are reached with openat and O_NOFOLLOW from the home's
// descriptor, and the entry is replaced by a rename, never written through.
// System paths go through paths::systemPath (the KORVANE_ROOT prefix). The
// environment's paths and its teardown are the product layer's.

#include "framework/product/minimalsystem.h"

#include <string>

#include <sys/types.h>

namespace kr {

inline constexpr const char *kBackgroundMonitorEntry = "com.quenmoor.KRMonitor.desktop";
inline constexpr const char *kMinimalSystemScript = "rc.cdrom";

// Copies the master entry from `supportFolder` to
// <home>/.config/autostart/com.quenmoor.KRMonitor.desktop (owner root, mode
// 0644), making the folders (owned by uid:gid) where missing. Nothing is
// copied when the entry already has the master's contents. False (logged)
// on failure, and for a link at the entry or on the way.
bool installBackgroundMonitorEntry(const std::string &home,
                                   uid_t uid,
                                   gid_t gid,
                                   const std::string &supportFolder);
// Removes the entry; failures are ignored.
void uninstallBackgroundMonitorEntry(const std::string &home);

// Installs the script (root, 0500) and the drop-in, records the current
// default.target link (or its absence) once, and points default.target at
// the rescue target. A failure undoes what was done and answers false.
bool setupMinimalSystem(const std::string &supportFolder);
} // namespace kr
