#include "platform/backtrace.h"

#include <algorithm>
#include <cstdio>

#include <execinfo.h>

namespace kr {

namespace {

// The stack from the frame that returns to `caller` outwards. Searching for
// the caller's return address, rather than skipping a count of frames, stays
// right when backtrace(3) is wrapped (sanitizers do) or calls get inlined.
std::vector<void *> stackFrom(void *caller, int maxFrames)
{
    // Room for the frames above the caller that are dropped.
    std::vector<void *> frames(static_cast<size_t>(std::max(maxFrames, 0)) + 8);
    const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    frames.resize(static_cast<size_t>(std::max(n, 0)));
    auto start = std::find(frames.begin(), frames.end(), caller);
    if (start == frames.end())
        start = frames.begin() + std::min<size_t>(frames.size(), 1);
    std::vector<void *> out(start, frames.end());
    if (out.size() > static_cast<size_t>(std::max(maxFrames, 0)))
        out.resize(static_cast<size_t>(std::max(maxFrames, 0)));
    return out;
}

} // namespace

__attribute__((noinline)) std::vector<void *> callStackReturnAddresses(int maxFrames)
{
    return stackFrom(__builtin_return_address(0), maxFrames);
}

std::vector<std::string> qm_formattedCallStackReturnAddresses(const std::vector<void *> &addresses)
{
    std::vector<std::string> out;
    out.reserve(addresses.size());
    char buf[32];
    for (void *a : addresses) {
        std::snprintf(buf, sizeof buf, "0x%lx", reinterpret_cast<unsigned long>(a));
        out.emplace_back(buf);
    }
    return out;
}

__attribute__((noinline)) std::vector<std::string> qm_formattedCallStackReturnAddresses()
{
    return qm_formattedCallStackReturnAddresses(stackFrom(__builtin_return_address(0), 128));
}

} // namespace kr
