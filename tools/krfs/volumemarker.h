#pragma once

// The shell's own volume marker value: the shell writes it with krfs -M on
// the startup volume's device before it restarts into the minimal
// environment, as "0x" and 16 hexadecimal digits. krfs itself gives the
// value no meaning and writes whatever value -M is given.

#include <cstdint>

namespace kr::krfs {

inline constexpr uint64_t kVolumeMarkerGuard = 0x4B52564E4D524B31ull; // "KRVNMRK1"
inline constexpr const char *kVolumeMarkerGuardText = "0x4B52564E4D524B31";

} // namespace kr::krfs
