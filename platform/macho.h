#pragma once

// The Mach-O constants shared by the executable header reader and the
// daemon's thinning of universal files: the magic numbers of thin and
// universal files, the processor types the suite knows, and the sizes of the
// fixed records. A thin file starts with a header of seven 32-bit words
// (magic, processor type, subtype, file type, number of load commands, size
// of the load commands, flags), eight for the 64-bit magic; a universal file
// starts with a big-endian magic and slice count, followed by one 20-byte
// record per slice (processor type, subtype, offset, size, alignment as a
// power of two).

#include <cstddef>
#include <cstdint>

namespace kr {

inline constexpr uint32_t kUniversalMagic = 0xCAFEBABE;
inline constexpr uint32_t kThinMagic32 = 0xFEEDFACE;
inline constexpr uint32_t kThinMagic64 = 0xFEEDFACF;

inline constexpr size_t kUniversalHeaderSize = 8;
inline constexpr size_t kUniversalEntrySize = 20;
inline constexpr uint32_t kUniversalMaxSlices = 8;
inline constexpr size_t kThinHeaderSize32 = 28;
inline constexpr size_t kThinHeaderSize64 = 32;

inline constexpr uint32_t kCpuArchAbi64 = 0x01000000;
inline constexpr uint32_t kCpuTypeX86 = 7;
inline constexpr uint32_t kCpuTypePowerPC = 18;
inline constexpr uint32_t kCpuTypeX86_64 = kCpuTypeX86 | kCpuArchAbi64;
inline constexpr uint32_t kCpuTypePowerPC64 = kCpuTypePowerPC | kCpuArchAbi64;

inline constexpr uint32_t kFileTypeCore = 4;
inline constexpr uint32_t kLoadCommandCodeSignature = 0x1D;

// A static library stored as a slice starts with this text.
inline constexpr char kArchiveMagic[] = "!<arch>";

} // namespace kr
