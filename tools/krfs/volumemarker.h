#pragma once

// The volume marker value that krfs -M accepts: the shell writes it on the
// startup volume's device before it restarts into the minimal environment,
// as "0x" and 16 hexadecimal digits. krfs writes the marker for this value
// only, so a wrong caller cannot scribble on the end of a device.

#include <cstdint>

namespace kr::krfs {

inline constexpr uint64_t kVolumeMarkerGuard = 0x4B52564E4D524B31ull; // "KRVNMRK1"
inline constexpr const char *kVolumeMarkerGuardText = "0x4B52564E4D524B31";

} // namespace kr::krfs
