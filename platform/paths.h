#pragma once

// Where the suite keeps its files on Linux. Every system path goes through
// systemPath(), which puts the KORVANE_ROOT prefix (empty by default) in
// front, so tests and CI never touch the machine's real /var, /etc or /run.

#include <string>
#include <string_view>

namespace kr::paths {

// The KORVANE_ROOT prefix without a trailing slash ("" when unset).
std::string rootPrefix();
// `absolute` (starting with "/") below the prefix.
std::string systemPath(std::string_view absolute);

// Shared application-support folder (root-owned): installed daemon, tools,
// "Korvane.alias".
std::string sharedSupportFolder();  // /var/lib/korvane
std::string daemonLogFolder();      // /var/log/korvane
std::string systemSettingsFolder(); // /etc/korvane
std::string runtimeFolder();        // /run/korvaned

// Replaces "Korvane.alias" in `folder` with a link to the bundle folder
// `bundlePath` (made beside it and renamed over the old one). Best effort:
// any failure leaves things as they were.
void writeProductAlias(const std::string &bundlePath, const std::string &folder);

// The user's folders, from the XDG variables with their standard fallbacks
// below $HOME.
std::string homeFolder();
std::string configHome();        // $XDG_CONFIG_HOME or ~/.config
std::string dataHome();          // $XDG_DATA_HOME or ~/.local/share
std::string stateHome();         // $XDG_STATE_HOME or ~/.local/state
std::string preferencesFolder(); // <configHome>/quenmoor
std::string userSupportFolder(); // <dataHome>/Korvane
std::string userLogFolder();     // <stateHome>/korvane

// The running program's own path (from /proc/self/exe).
std::string executablePath();

// Joins two path pieces with exactly one slash between them.
std::string join(std::string_view a, std::string_view b);
// Last path component, and everything before it ("." when none).
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
// Whether the absolute `path` names something inside /dev (read lexically:
// "//dev/./x" is, "/dev/../x" and "/dev" itself are not). Nodes there are
// the kernel's to make; a tool that finds one missing must not create a
// regular file in its place.
bool inDeviceFolder(std::string_view path);

} // namespace kr::paths
