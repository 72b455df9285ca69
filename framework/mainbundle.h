#pragma once

// The bundle the running program belongs to, for the few facts the framework
// needs of it (the version in the log banner). A program runs from
// <bundle>/Contents/MacOS or <bundle>/Contents/SharedSupport; its information
// is <bundle>/Contents/Info.plist. Read once per process.

#include <string>

namespace kr {

// The bundle folder (".../Korvane.app"), or "" when the program is not in one.
std::string mainBundlePath();

// A string entry of the bundle's Info.plist; "" when missing.
std::string mainBundleInfoString(const std::string &key);

// "CFBundleShortVersionString/CFBundleVersion" when both are set, else
// whichever is set, else "".
std::string mainBundleVersionText();

} // namespace kr
