#pragma once

// Identity of the tools and the parent-process check.
//
// Each tool carries its information property list ("CFBundleName" and
// "CFBundleIdentifier") in an ELF section of its own, ".kr_info_plist", put
// there by KR_TOOL_INFO in its main.cpp; readEmbeddedInfo() finds it again
// in any executable file.

#include <map>
#include <optional>
#include <string>

#define KR_TOOL_INFO_XML(identifier)                                                               \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                                 \
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "                                      \
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"                                        \
    "<plist version=\"1.0\"><dict>"                                                                \
    "<key>CFBundleName</key><string>Korvane</string>"                                              \
    "<key>CFBundleIdentifier</key><string>" identifier "</string>"                                 \
    "</dict></plist>\n"

#define KR_TOOL_INFO(identifier)                                                                   \
    __attribute__((section(".kr_info_plist"), used)) static const char kr_tool_info_plist[]        \
        = KR_TOOL_INFO_XML(identifier)

namespace kr::toolcommon {

// The string entries of the information list embedded in an executable,
// or nothing when it has none (or is no ELF file).
std::optional<std::map<std::string, std::string>> readEmbeddedInfo(const std::string &executable);

// The string entries of <bundle>/Contents/Info.plist.
std::optional<std::map<std::string, std::string>> readBundleInfo(const std::string &bundle);

// Whether `executable` is the expected program: with `name`, its file name
// equals it (case ignored); otherwise, with `bundleIdentifier`, the
// identifier of the bundle holding it (Contents/MacOS/<exe>) or, without
// a bundle, of its embedded information list, equals it (case ignored).
bool executableMatches(const std::string &executable,
                       const std::optional<std::string> &bundleIdentifier,
                       const std::optional<std::string> &name);

// executableMatches for the parent process, whose executable comes from
// /proc/<ppid>/exe (not from its argument area, which it can rewrite).
bool parentProcessMatches(const std::optional<std::string> &bundleIdentifier,
                          const std::optional<std::string> &name);

} // namespace kr::toolcommon
