#pragma once

// Writes a complete HFS Plus or HFSX volume from a VolumeSpec onto an image
// file, a slice of one, or a block device. The volume is planned whole in
// memory (layout, B-trees, bitmap, headers), then written in one pass: file
// data first, then the metadata that points at it, the headers last.
//
// Block devices are opened exclusively (O_EXCL), so a mounted or claimed
// device is refused; when the caller's claim already holds the disk's
// exclusive open (claimHeld), the device is opened without O_EXCL and a
// mounted file system on it, or on one of its partitions, is refused here. A regular file is created when missing; with a size in
// the VolumeSpec it is extended to hold the volume (sparsely), and blocks the
// builder leaves all-zero are not written when the file was new.

#include "platform/error.h"
#include "platform/hfsbuild/manifest.h"
#include "platform/hfsbuild/volumespec.h"

#include <string>

namespace kr::hfsbuild {

struct Target
{
    std::string path;
    uint64_t offset = 0;    // bytes into the file or device where the volume begins
    uint64_t size = 0;      // 0: the VolumeSpec's size, else to the end of the file or device
    bool claimHeld = false; // the disk's exclusive open is held for us (see above)
};

// Plans and writes the volume; answers what was written.
Result<Manifest> buildVolume(const VolumeSpec &spec, const Target &target);

// The metadata zone the system reserves on a journaled volume of at least
// 10 GiB (in allocation blocks; 0 when there is none).
uint32_t metadataZoneBlocks(uint64_t volumeBytes, uint32_t blockSize, bool journaled);

} // namespace kr::hfsbuild
