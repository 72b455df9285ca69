#pragma once

// What the builder wrote: the volume's geometry and identity, and for every
// catalog entry and special file its forks' extents and content hash
// (SHA-256, lower-case hex). Tests compare a volume read back against it.

#include "platform/hfsbuild/volumespec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kr::hfsbuild {

struct ManifestFork
{
    uint64_t logicalSize = 0;
    uint32_t totalBlocks = 0;
    std::vector<Extent> extents;
    std::string sha256;
};

struct ManifestEntry
{
    std::string path; // "/" for the root folder; "(catalog)" etc. for special files
    uint32_t cnid = 0;
    uint32_t parent = 0;
    EntryKind kind = EntryKind::File;
    ManifestFork data;
    ManifestFork rsrc;
};

struct Manifest
{
    std::string name;
    uint16_t signature = 0;
    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    uint32_t freeBlocks = 0;
    uint64_t volumeOffset = 0; // where the HFS Plus volume starts in the target
    uint64_t volumeBytes = 0;
    bool journaled = false;
    bool wrapped = false;
    std::string uuid; // as blkid and the system show it, upper case
    std::vector<ManifestEntry> entries;
    std::vector<ManifestEntry> specialFiles;

    const ManifestEntry *find(const std::string &path) const;
    // One line per item, tab-separated key=value fields; stable order.
    std::string text() const;
};

std::string sha256Hex(const void *data, size_t size);

// The volume UUID: the name-based (MD5) UUID of the 8-byte identifier in the
// HFS Plus namespace.
std::string volumeUuid(const std::array<uint8_t, 8> &volumeId);

} // namespace kr::hfsbuild
