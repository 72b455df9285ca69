#pragma once

// krprobe: tells which file system or partition scheme a disk, partition
// or volume holds from its first 16 KiB (and a few more blocks where a
// format needs them) and prints what it found as one XML property list.
// Every probe treats the medium as hostile: each field is checked before it
// becomes a size, offset or shift, and a probe that fails in any way counts
// as "not recognized" without stopping the others.

#include "platform/blockdevice.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kr::krprobe {

// File-system type codes shared with the media model.
namespace FsType {
inline constexpr int32_t Unset = -1;
inline constexpr int32_t Ext2 = 0;
inline constexpr int32_t Ext3 = 1;
inline constexpr int32_t Hfs = 2;
inline constexpr int32_t HfsPlus = 3;
inline constexpr int32_t HfsPlusJournaled = 4;
inline constexpr int32_t Hfsx = 5;
inline constexpr int32_t Ufs = 6;
inline constexpr int32_t Fat = 10;
inline constexpr int32_t Ntfs = 11;
inline constexpr int32_t ExFat = 13;
inline constexpr int32_t Unknown = 32767;
inline constexpr int32_t AppleRaidMember = 32768;
} // namespace FsType

inline constexpr size_t kProbeBytes = 16384;

struct ProbeResult
{
    uint64_t deviceBlockCount = 0;
    uint32_t deviceBlockSize = 0;
    uint64_t fsBlockCount = 0;
    std::optional<std::string> name;
    std::optional<std::string> uuid;
    std::map<std::string, std::variant<std::string, uint64_t>> extras;
    uint32_t fsBlockSize = 0;
    uint64_t wrapperOffset = 0;
    int32_t type = FsType::Unset;
    bool journaled = false;
    bool blessed = false;
    bool softwareLocked = false;
    bool hardwareLocked = false;
    bool embedded = false;
    bool uuidGenerated = false;
};

// What every probe gets: the device (for the few extra reads), its
// geometry and the first 16 KiB.
struct ProbeContext
{
    int fd = -1;
    kr::DeviceGeometry geometry;
    std::span<const uint8_t> head; // kProbeBytes bytes
    // Counts the extra reads, for the benchmark.
    mutable unsigned extraReads = 0;
    // Reads exactly `size` bytes at `offset`: 0 or an errno.
    int read(void *buf, size_t size, uint64_t offset) const;
};

// Runs the probes in order on the first 16 KiB of the device and fills in
// a generated identifier when nothing matched.
ProbeResult probeMedium(const ProbeContext &context);

// The result as an XML property list; empty when serializing failed.
std::string propertyListXml(const ProbeResult &result);

// The name-based generated identifier: SHA-1 of the bytes, 40 lower-case
// hexadecimal digits.
std::string generatedUuid(std::span<const uint8_t> bytes);

// The command line: `krprobe <name>`, reading "/dev/<name>". Output and
// messages go to the streams; answers the exit status.
int runKrprobe(const std::vector<std::string> &argv, std::ostream &out, std::ostream &err);

} // namespace kr::krprobe
