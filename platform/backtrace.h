#pragma once

// Call stacks as text for the exception logger: return addresses in order,
// innermost first, each as "0x%lx".

#include <string>
#include <vector>

namespace kr {

// The calling thread's return addresses (backtrace(3)), innermost first,
// without this function's own frame.
std::vector<void *> callStackReturnAddresses(int maxFrames = 128);

std::vector<std::string> qm_formattedCallStackReturnAddresses(const std::vector<void *> &addresses);
// The calling thread's stack, formatted.
std::vector<std::string> qm_formattedCallStackReturnAddresses();

} // namespace kr
