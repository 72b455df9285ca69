#pragma once

// The processor flavors of an executable as the space-recovery results show
// them ("KRBinaryFlavors"): the names of the flavor bits found, in a fixed
// order, joined with ", ".

#include <cstdint>
#include <string>

namespace kr {

// "Intel", "Intel 64-bit", "PowerPC", "PowerPC 64-bit", then the localized
// "Unknown processor", for the bits of `flavors` that are set.
std::string binaryFlavorNames(uint32_t flavors);

} // namespace kr
