#pragma once

// The executable header reader: whether a file is a Mach-O executable (thin,
// in either byte order, or a universal file of up to eight slices), which
// processor flavors it holds and whether any slice carries a code
// signature. Only the headers and, when a signature is asked for, the
// load-command areas are read; nothing is written, and the file's access
// date is left alone where the system allows it (O_NOATIME).
//
// Every read or format problem answers NO; nothing is reported. Plain
// functions, safe on any thread.

#include <cstdint>
#include <string>

namespace kr {

// Processor flavor bits, OR-ed over the valid slices of a file.
enum KRBinaryFlavor : uint32_t {
    KRBinaryFlavorIntel = 0x2,
    KRBinaryFlavorPowerPC = 0x4,
    KRBinaryFlavorIntel64 = 0x10000,
    KRBinaryFlavorPowerPC64 = 0x20000,
    KRBinaryFlavorUnknown = 0x80000000,
};

// The first 28 bytes of a file or slice.
inline constexpr size_t kExecutableHeaderBlockSize = 28;

// Whether `block` (28 bytes) starts a thin executable (not a core file,
// processor type 1 to 24 with the top byte masked off, 1 to 4095 load
// commands) or a universal file (1 to 8 slices, first slice's processor type
// 1 to 25). `needsSwap` is set for a valid thin header in the other byte
// order than the host's, cleared otherwise.
bool isValidExecutableHeader(const uint8_t *block, bool *needsSwap = nullptr);

// The flavor bit of one processor type.
uint32_t binaryFlavorOfCpuType(uint32_t cpuType);

// Whether the file at `path` is an executable with at least one valid slice.
// `isSigned` and `flavors` are cleared as soon as the first header proved
// valid; the flavors are then the union of the valid slices' bits, and
// isSigned tells whether some slice has a code-signature load command. A
// link is not followed (answers NO).
bool readExecutableHeader(const std::string &path,
                          bool *isSigned = nullptr,
                          uint32_t *flavors = nullptr);

// The same on an open file, read with pread from offset 0.
bool readExecutableHeaderOfFile(int fd, bool *isSigned = nullptr, uint32_t *flavors = nullptr);

} // namespace kr
