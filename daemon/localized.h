#pragma once

// Texts the daemon sends to a client for display. They are English and
// double as keys into the client bundle's strings table (the bundle of the
// latest setUIProxy:bundlePath:). In the minimal system, without a bundle,
// or when the table has no entry, the English text itself is used.
//
// Threads: any; the table is reloaded when the client bundle changes.

#include "tools/common/localizer.h"

#include <initializer_list>
#include <string>

namespace kr {

std::string localizedDaemonString(const std::string &key);

// A printf-style English text with its values, through its translation only
// when the translation's placeholders match the English ones.
std::string localizedDaemonFormat(const std::string &format,
                                  std::initializer_list<toolcommon::FormatArg> args);

// Forgets the loaded table (the bundle changed, or for tests).
void resetDaemonStrings();

} // namespace kr
