#pragma once

// Whether root may run programs from a folder: the folder and every folder
// above it are owned by root, not links, and writable by nobody else (a
// root-owned sticky folder such as /tmp may lie on the way).

#include <string>

namespace kr::shell {

bool isTrustedFolder(const std::string &path);

} // namespace kr::shell
