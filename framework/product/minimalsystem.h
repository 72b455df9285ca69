#pragma once

// The files of the minimal environment, the single-user start into which the
// computer is restarted to work on its startup volume: the start-up script,
// systemd's rescue-service drop-in running it, the default.target link and
// the record of its former value, and the two files the main application
// leaves for the shell there (the action playlist and a snapshot of its
// settings). The daemon sets the environment up; the daemon and the shell
// take it down with teardownMinimalSystem(), so that the next start is an
// ordinary one.
//
// Every path goes through paths::systemPath (the KORVANE_ROOT prefix).
// Debian empties /tmp at boot, so the shell's two files live beside the
// default.target record in /etc/korvane/minsys.

#include <functional>
#include <string>

namespace kr {

inline constexpr const char *kMinimalSystemFolder = "/etc/korvane/minsys";
inline constexpr const char *kSettingsSnapshotPath
    = "/etc/korvane/minsys/com.quenmoor.Korvane2.plist";
inline constexpr const char *kRescueTarget = "/lib/systemd/system/rescue.target";
// The default.target record when there was no link.
inline constexpr const char *kDefaultTargetNoLink = "none\n";

std::string minimalSystemScriptPath(); // /etc/korvane/rc.cdrom
std::string minimalSystemDropInPath(); // /etc/systemd/system/rescue.service.d/korvane.conf
std::string defaultTargetPath();       // /etc/systemd/system/default.target
std::string defaultTargetBackupPath(); // /etc/korvane/minsys/default.target
std::string actionPlaylistPath();      // kActionPlaylistPath
std::string settingsSnapshotPath();    // kSettingsSnapshotPath

// Removes the script, the drop-in, the playlist and the settings snapshot,
// and puts the recorded default.target back exactly (the old link, or no
// link); without a record default.target stays as it is. Failures go to
// `log` (none: dropped) and the rest goes on.
void teardownMinimalSystem(const std::function<void(const std::string &)> &log = nullptr);

} // namespace kr
