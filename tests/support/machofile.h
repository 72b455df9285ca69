#pragma once

// Mach-O and universal files made by tests: thin headers with load commands
// in either byte order, and universal files that join slices at aligned
// offsets. The bytes are built here from the format, so the executable
// header reader and the daemon's thinning are tested on the same files.

#include <cstdint>
#include <string>
#include <vector>

namespace kr::test {

inline constexpr uint32_t kMachI386 = 7;
inline constexpr uint32_t kMachX86_64 = 0x01000007;
inline constexpr uint32_t kMachPPC = 18;
inline constexpr uint32_t kMachPPC64 = 0x01000012;

// One slice of a universal file.
struct SliceSpec
{
    uint32_t cpuType;
    uint32_t align; // power of two
    std::string bytes;
};

// `size` bytes of a repeating pattern that starts at `tag`.
std::string bytePattern(char tag, size_t size);

// Writes `v` big-endian at `at` (the string must be long enough).
void putBig32(std::string &out, size_t at, uint32_t v);

// A universal file: header, table, slices at offsets aligned as given. The
// table's subtype is 3 for every slice.
std::string universalFile(const std::vector<SliceSpec> &slices);

// A thin Mach-O file.
struct ThinSpec
{
    uint32_t cpuType = kMachX86_64;
    bool is64 = true;                        // magic 0xFEEDFACF and a 32-byte header
    bool bigEndian = false;                  // big-endian words (as PowerPC files have them)
    uint32_t fileType = 2;                   // executable
    std::vector<uint32_t> commands = {0x19}; // one 16-byte command per type
    // When set, the header's count and size of the load commands.
    int64_t commandCount = -1;
    int64_t commandBytes = -1;
    size_t padTo = 0; // zero bytes appended up to this size
};
std::string thinMachO(const ThinSpec &spec);

} // namespace kr::test
