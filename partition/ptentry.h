#pragma once

// One partition (or free range) as the partition library hands it over.
// Start and size are counted in 512-byte units whenever a pt_entry leaves or
// enters the table front end; inside a driver they are device sectors.

#include "platform/uuid.h"

#include <array>
#include <cstdint>
#include <string>

namespace kr::partition {

struct pt_entry
{
    enum Flags : uint32_t {
        Bootable = 1u << 0,    // the hybrid MBR marks it active
        GptRequired = 1u << 1, // GPT attribute bit 0 (platform required)
    };

    int64_t start = 0;
    int64_t size = 0;
    uint32_t number = 0;               // 0 for free space
    std::string name;                  // Apple-map partition name (at most 39 characters)
    std::string type;                  // type name ("Apple_HFS", "MSDOS", "Apple_Free", ...)
    std::array<uint8_t, 72> gptName{}; // UTF-16LE as on disk
    Uuid typeGuid;
    Uuid uniqueGuid;
    uint32_t flags = 0;

    // The GPT name as UTF-8, and set from UTF-8 (cut at 36 UTF-16 units).
    std::string gptNameUtf8() const;
    void setGptName(const std::string &utf8);
};

} // namespace kr::partition
