#pragma once

// The two command-line front ends, kept in the library so tests can run them
// in-process.
//
//   newfs_hfs [-s] [-J [journal-size]] [-v name] [-b block-size]
//             [--size bytes] [--offset bytes] [--wrapper] [--recipe file]
//             [--manifest file] [--claim-held] device-or-image
//     -s        case-sensitive HFSX
//     -J        journaled (an optional size follows, e.g. 8M)
//     -v name   volume name (default "Untitled")
//     -b size   allocation block size (default 4096)
//     --recipe  volume and contents from a recipe; -s/-J/-v/-b override it
//     --manifest writes what was built, one line per item
//     --claim-held  korvaned holds the disk's exclusive open (its claim) for
//               this run: the device is opened without O_EXCL; a mounted
//               device is still refused
//   A "/dev/r"+name operand that does not exist is taken as "/dev/"+name.
//   Exit status 0 on success, 1 on a usage error, 2 when building failed.
//
//   hfsverify [--offset bytes] [--size bytes] [--codes] image-or-device
//     Prints the findings table (CODE<TAB>message<TAB>where) and exits 0
//     when the volume is consistent, 1 when there are findings, 2 when the
//     target cannot be read. --codes lists every code and its meaning.

#include <iosfwd>

namespace kr::hfsbuild {

int newfsMain(int argc, char **argv, std::ostream &out, std::ostream &err);
int verifyMain(int argc, char **argv, std::ostream &out, std::ostream &err);

} // namespace kr::hfsbuild
