#pragma once

// Telling the kernel about one partition of a disk after its table changed
// (BLKPG on the whole disk's descriptor): works whether or not the kernel
// reads partition tables itself. Offsets and lengths in bytes.

#include "platform/error.h"

#include <cstdint>
#include <string>

namespace kr {

// Removes partition `number`; a partition the kernel does not know is fine.
Status kernelDeletePartition(int diskFd, int number);
Status kernelAddPartition(int diskFd, int number, uint64_t start, uint64_t length);
// Puts partition `newNumber` at its new place after the table moved
// partition `oldNumber`: first removes the old one and every partition the
// kernel knows that has the new number or overlaps the new range (free
// space entries of an Apple map, renumbered by the change).
Status kernelReplacePartition(int diskFd,
                              const std::string &diskName,
                              int oldNumber,
                              int newNumber,
                              uint64_t start,
                              uint64_t length);

} // namespace kr
