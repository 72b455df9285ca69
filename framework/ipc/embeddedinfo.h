#pragma once

// The information property list a program carries inside itself: on Linux
// an ELF section named "__info_plist" holding an XML or binary property list
// (added at link time, or with objcopy --add-section __info_plist=Info.plist).
// The installer compares the "CFBundleVersion" of the helper in the bundle
// with that of the installed copy.
//
// The file is outside input: every header field is checked against the file
// size before it is used.

#include "platform/error.h"
#include "platform/value.h"

#include <string>

namespace kr {

inline constexpr const char *kInfoPlistSection = "__info_plist";

// The embedded property list; ENOENT when the program has none, EINVAL when
// the file is not a well-formed 64-bit little-endian ELF file.
Result<Value> embeddedInfoPlist(const std::string &executablePath);
// Its "CFBundleVersion", or "" when there is none.
std::string embeddedBundleVersion(const std::string &executablePath);

} // namespace kr
