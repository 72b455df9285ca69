#pragma once

// plutil: the property-list checker the daemon runs over preference files.
//
//   plutil -lint file...
//
// One line per file, in order: the path followed by ": OK" when the file is
// a well-formed XML or binary property list, else the path, a colon, a blank
// and what is wrong (nothing for no files). Exit status 0 when every file is
// fine, 1 otherwise (2 for a usage error). Files are read, never changed; a
// file larger than the codec takes is refused unread.

#include <iosfwd>
#include <string>

namespace kr::plutil {

// The line for one file (without the line end).
std::string lintLine(const std::string &path, bool *ok = nullptr);

int plutilMain(int argc, char **argv, std::ostream &out, std::ostream &err);

} // namespace kr::plutil
