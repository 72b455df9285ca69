#pragma once

// Texts the daemon sends to a client for display. They are English and
// double as keys into the strings table of the daemon's own bundle, or of
// the installed one (daemon/trustedbundles.h): never a client's, since
// every client is shown them. In the minimal system, without such a
// bundle, or when the table has no entry, the English text itself is used.
//
// Threads: any; the table is reloaded when the bundle changes.

#include "tools/common/localizer.h"

#include <initializer_list>
#include <string>

namespace kr {

std::string localizedDaemonString(const std::string &key);

// A printf-style English text with its values, through its translation only
// when the translation's placeholders match the English ones.
std::string localizedDaemonFormat(const std::string &format,
                                  std::initializer_list<toolcommon::FormatArg> args);

// Forgets the loaded table (it is read again at the next text).
void resetDaemonStrings();

} // namespace kr
