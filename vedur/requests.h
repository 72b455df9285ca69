#pragma once

// The installer helper's requests: "QMinstall" and "QMuninstall" for the
// bundle named by "QMurl", answered with "QMresponse" ("_err_" on failure).
// After a successful install (its notification) "Korvane.alias" in the shared support folder
// becomes a link to the installed bundle; after a successful uninstall with
// "QMuninstallHost" the bundle goes to the console user's Trash.

#include "vedur/userdatabase.h"

#include <optional>
#include <string>

#include <sys/types.h>

namespace kr {

class QMSMJobServer;

inline constexpr const char *kInstallType = "QMinstall";
inline constexpr const char *kUninstallType = "QMuninstall";
inline constexpr const char *kResponseType = "QMresponse";
inline constexpr const char *kURLKey = "QMurl";
inline constexpr const char *kUninstallHostKey = "QMuninstallHost";
inline constexpr const char *kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char *kAliasName = "Korvane.alias";
// Posted in the helper after a successful install; user info {"QMurl": the
// bundle path (std::string)}. Its observer writes the alias.
inline constexpr const char *kInstallDidInstallNotification = "QMInstallDidInstallNotification";

void registerTrustedInstallHandlers(QMSMJobServer &server);

// Replaces `folder`/Korvane.alias with a link to `bundlePath` (best effort).
void QMWriteInstalledAlias(const std::string &bundlePath, const std::string &folder);

// The user at the active seat (logind), else `fallback`.
uid_t consoleUser(uid_t fallback);

// Moves `bundlePath` to the Trash of `user` (freedesktop layout): the home's
// Trash on the home's volume, else <mount point>/.Trash-<uid> on a volume
// other than the root volume. Folders are made and checked without following
// links. Answers the path it moved to, none when it did not move.
std::optional<std::string> moveToTrash(const std::string &bundlePath, const QMUserRecord &user);

} // namespace kr
