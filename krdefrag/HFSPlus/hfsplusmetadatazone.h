#pragma once

// The size of the metadata zone the system keeps at the start of a
// journaled HFS Plus volume of 10 GiB or more, in allocation blocks (0 when
// there is none). The zone's blocks are 1 to m - 1; ordinary file data
// starts at block m.

#include <cstdint>

uint32_t hfsMetadataZoneBlocks(uint32_t blockSize, uint32_t totalBlocks, bool journaled);
