#pragma once

// Thinning of universal executables: a universal file (big-endian header
// 0xCAFEBABE, a slice count, then 20-byte entries of processor type,
// subtype, offset, size and alignment as a power of two) is rewritten
// without the slices of one processor family, and optionally without the
// slices of one word size of the kept family. One kept slice gives a plain
// single-architecture file.
//
// The new file is made beside the item as "<name>_temp" (O_EXCL, never
// through a link), gets the item's owner, group, permission bits, extended
// attributes and access and modification times, is flushed, and is renamed
// over the item: the item's inode number changes (Linux cannot exchange two
// files' contents in place). On any failure the item is left as it was and
// the new file is removed. The process that thins is the one whose rights
// count: for a client a worker with the client's rights, which can give the
// new file only its own owner and a group it is in, so it thins only what
// it could have rewritten that way itself (anything else fails with EPERM).

#include "platform/macho.h"

#include <cerrno>
#include <cstdint>
#include <string>

namespace kr {

// The family to remove.
inline constexpr int kThinFamilyPowerPC = 1;
inline constexpr int kThinFamilyIntel = 2;
// The word size to remove (0: none).
inline constexpr int kThinWordSize32 = 32;
inline constexpr int kThinWordSize64 = 15;

// Answers besides 0 (thinned) and errno values of the system.
inline constexpr int kThinNothingToThin = 2;      // one slice, or every slice kept
inline constexpr int kThinNotUniversal = ENOEXEC; // no universal header, or a bad table
inline constexpr int kThinNoKeptSlice = ENODATA;  // only slices of the removed family
inline constexpr int kThinShortTransfer = ERANGE; // a slice lies past the end of the file
inline constexpr size_t kThinMaxPath = 1024;

// Thins the file `name` in the folder `folder`, already open as `file`
// (read-only, a regular file). 0, kThinNothingToThin, or an error.
int thinUniversalFileAt(int folder, const std::string &name, int file, int family, int wordSize);

// The same by path (opened without following a link). 0,
// kThinNothingToThin, or an error.
int thin_universal_file(const std::string &path, int family, int wordSize);

} // namespace kr
