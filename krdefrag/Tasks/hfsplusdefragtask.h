#pragma once

// "DEFRAG [-q|--quiet] [-p|--profile app,boot]" and "COMPACT [-q|--quiet]":
// the commands that rewrite an unmounted, writable volume. DEFRAG rewrites
// every fork from the first out-of-order place on as one contiguous run, the
// forks of the chosen profiles first; COMPACT slides every extent from the
// first free block on towards the start, so the free space gathers at the
// end. Both work in rounds through one copy buffer.

#include "krdefrag/HFSPlus/krdefragerror.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct HFSPlusDefragOptions
{
    bool verbose = true;
    bool useAppProfile = false;
    bool useBootProfile = false;
};

// Reads the options after the command word; the first error ends the
// reading.
std::optional<KRDefragError> HFSPlusParseDefragOptions(const std::vector<std::string> &words,
                                                       bool compact,
                                                       HFSPlusDefragOptions &options);

// The copy buffer for a machine with that much memory (0: unknown, taken
// as 256 MiB): a sixteenth below 1 GiB, 64 MiB from there on.
uint64_t HFSPlusDefragCopyBufferSize(uint64_t memoryBytes);
// The machine's memory, 0 when it cannot be read.
uint64_t HFSPlusPhysicalMemory();
