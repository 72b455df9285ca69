#pragma once

// The application bundles the daemon takes. A bundle's texts are read as
// root, shown to every client and handed to the tools ("-B"), and the
// product alias that points at one starts programs at every user's login
// and in the minimal environment; so a bundle counts only where the
// installer put it:
// - the daemon's own bundle: the one whose Contents/SharedSupport holds the
//   running program (the build's bundle, or a bundle root starts it from);
// - the installed bundle: the one the installer helper installed from and
//   linked as "Korvane.alias" in the shared support folder. Only the
//   installer writes that link; the daemon only reads it.
// Either must also lie where root alone can change it, reached without a
// link (platform/trustedpath.h), on a file system mounted neither nosuid nor
// nodev. Every volume the daemon mounts for a user is mounted nosuid and
// nodev, so a user's own medium, whose files may carry any owner and mode
// the user gave them, never holds a trusted bundle.
//
// Nothing is kept: an installation may change the alias while the daemon
// runs. Threads: any.

#include <string>

#include <sys/types.h>

namespace kr {

// `path` when it is a trusted place for a bundle: absolute, without a link,
// "." or ".." in any component, writable by root alone on the way, on a
// trusted file system; normalised. "" when it is not.
std::string trustedBundleFolder(const std::string &path);

// The daemon's own bundle, when trusted; "" otherwise.
std::string ownBundle();
// The installed bundle (the target of the shared support folder's
// "Korvane.alias", which must be root's link in a folder root alone may
// change), when trusted; "" otherwise.
std::string installedBundle();
// Where the daemon's own texts come from: its own bundle, else the
// installed one; "" when there is neither.
std::string daemonBundle();

// A client's bundle as the daemon takes it from a client running as `uid`
// (normalised), or "" when it is refused. A user other than root may name
// only the daemon's own or the installed bundle; root may name any trusted
// bundle, since what is done with it is done for root alone.
std::string acceptedClientBundle(const std::string &path, uid_t uid);

} // namespace kr
