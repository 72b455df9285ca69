#include "krdefrag/HFSPlus/hfsplusmetadatazone.h"

#include "tools/hfs/metadatazone.h"

// The zone is the one the tools compute; the defragmenter only decides when
// a volume has one (journaled, 10 GiB or more).
uint32_t hfsMetadataZoneBlocks(uint32_t blockSize, uint32_t totalBlocks, bool journaled)
{
    const uint64_t bytes = uint64_t(blockSize) * totalBlocks;
    if (!journaled || blockSize == 0 || bytes < 10ull * (1ull << 30))
        return 0;
    return uint32_t(kr::hfs::hfs_metadata_zone_size(bytes, blockSize) / blockSize);
}
