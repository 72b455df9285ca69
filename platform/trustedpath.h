#pragma once

// Whether root may trust a path: a program or folder it runs or reads with
// root's rights. The path must be absolute; links are resolved first (with
// `followLink` false a link as the item itself is refused); the resolved
// path and every folder above it must be owned by root and writable by
// nobody else, except that a root-owned sticky folder (/tmp) may lie on the
// way: others may add entries there but never rename or remove root's.

#include <string>

namespace kr {

bool isTrustedPath(const std::string &path, bool followLink = true);

// Whether root may run what the file system holding `path` holds: it is
// mounted neither nosuid nor nodev. Removable media are mounted so, and so
// is every volume the daemon mounts for a user, whose files (owners and
// modes included) the user may have made as it liked. False when the file
// system cannot be asked.
bool isOnTrustedFileSystem(const std::string &path);

} // namespace kr
