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

} // namespace kr
