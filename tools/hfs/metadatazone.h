#pragma once

// The size of the HFS Plus metadata zone: the area after the volume header
// that a journaled volume of 10 GiB or more keeps for its allocation file,
// extents overflow file, journal, catalog, hot files and quota files, each
// share capped. The defragmenter links this alone (kr::hfszone), so it has
// no other dependency.
//
// With m = hfs_metadata_zone_size(size, B) / B, the zone is the blocks 1 to
// m - 1 and the first data block is m.

#include <cstdint>

namespace kr::hfs {

// `volumeBytes`: the volume's size; `blockSize`: its allocation block size
// in bytes (0 answers 0). The result is a multiple of 8 * blockSize^2 bytes.
uint64_t hfs_metadata_zone_size(uint64_t volumeBytes, uint32_t blockSize);

} // namespace kr::hfs
