#pragma once

// Telling the kernel about a disk's new partitions, one by one (BLKPG), so
// the partition devices follow a table the daemon wrote whether or not the
// kernel reads partition tables itself.

#include "platform/error.h"

#include <cstdint>
#include <vector>

namespace kr {

struct KernelPartition
{
    int number = 0;          // 1-based, as in the table
    uint64_t startBytes = 0; // from the start of the disk
    uint64_t sizeBytes = 0;
};

// Removes every partition device of the disk open on `diskFd` (numbers 1
// to 128; a busy one fails the call) and adds `partitions`.
Status replaceKernelPartitions(int diskFd, const std::vector<KernelPartition> &partitions);

} // namespace kr
