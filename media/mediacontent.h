#pragma once

// What a disk's partition table says about its content, in the words the
// media model uses: for a whole disk the scheme ("GUID_partition_scheme",
// "Apple_partition_scheme", "FDisk_partition_scheme"), for each partition
// its GPT type GUID in upper case, its Apple-map type name, or its MBR type.
//
// Reading needs read access to the device node (root). Nothing is written.

#include "platform/error.h"
#include "platform/value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kr::media {

struct DiskContent
{
    struct Partition
    {
        uint64_t start = 0; // 512-byte units
        std::string content;
        std::string name; // the name in the table, empty when none
    };
    // Empty when the disk has no partition table the library knows.
    std::string scheme;
    std::vector<Partition> partitions;
};

// Reads the table of the disk at `devicePath` (read-only).
Result<DiskContent> readDiskContent(const std::string &devicePath);

// The content as it travels between the daemon and a front end:
// {"scheme", "partitions": [{"start", "content", "name"}]}.
Value diskContentToValue(const DiskContent &content);
// Entries that are not dictionaries are skipped; missing texts are empty.
DiskContent diskContentFromValue(const Value &value);

// The content word of an MBR partition type ("DOS_FAT_32", "Linux", ...;
// "0xNN" for a type without a name).
std::string mbrContentName(uint8_t type);

} // namespace kr::media
