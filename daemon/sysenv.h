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
#include "platform/value.h"

#include <optional>
#include <string>

#include <sys/types.h>

namespace kr {

inline constexpr const char *kBackgroundMonitorEntry = "com.quenmoor.KRMonitor.desktop";
inline constexpr const char *kMinimalSystemScript = "rc.cdrom";

// Copies the master entry from `supportFolder` to
// <home>/.config/autostart/com.quenmoor.KRMonitor.desktop (owner root, mode
// 0644), making the folders (owned by uid:gid) where missing. Nothing is
// copied when the entry already has the master's contents. For root (uid 0)
// the computer-wide entry in /etc/xdg/autostart goes first; any other
// user's request leaves it. False (logged) on failure, and for a link at
// the entry or on the way.
bool installBackgroundMonitorEntry(const std::string &home,
                                   uid_t uid,
                                   gid_t gid,
                                   const std::string &supportFolder);
// Removes the entry; failures are ignored.
void uninstallBackgroundMonitorEntry(const std::string &home);
// The entry as written for a daemon whose support folder is `supportFolder`:
// the master starts the agent through the product alias in
// /var/lib/korvane; a support folder elsewhere (below KORVANE_ROOT) names
// its own alias instead (when its path needs no quoting in an entry).
std::string backgroundMonitorEntryText(const std::string &master, const std::string &supportFolder);

// Installs the script (root, 0500) and the drop-in, records the current
// default.target link (or its absence) once, and points default.target at
// the rescue target. A failure undoes what was done and answers false.
bool setupMinimalSystem(const std::string &supportFolder);

// The largest playlist or settings snapshot taken, in bytes of its stored
// form.
inline constexpr size_t kMinimalSystemFileLimit = size_t(1) << 20;

// The playlist as the shell gets it, or none when it is not one: a
// dictionary with a "pid" text and a non-empty "actions" array of action
// identifiers (texts, or dictionaries with an "action" text); its
// "description" is left out.
std::optional<Value::Dictionary> minimalSystemPlaylist(const Value &playlist);

// Writes the playlist and, when given, the settings snapshot (each an XML
// property list under kMinimalSystemFileLimit) into the minimal
// environment's folder, owned by root with mode 0600: each into a new file
// beside its place, then renamed over it, so a link planted there is
// replaced and never followed; the folder must be root's alone. A settings
// snapshot that cannot be written is logged and left out. A playlist that
// is not one or cannot be written takes the environment down and answers
// false.
bool writeMinimalSystemFiles(const Value &playlist, const std::optional<Value> &settings);
} // namespace kr
