#pragma once

// 128-bit UUIDs: random (version 4) generation, parsing and the upper-case
// text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" used in settings, tool
// identifiers and GPT partitions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

struct Uuid
{
    std::array<uint8_t, 16> bytes{};

    static Uuid random();
    // Accepts upper or lower case, with the four dashes in place.
    static std::optional<Uuid> parse(std::string_view text);
    std::string toString() const; // upper case
    std::string toLowerString() const;
    bool isNull() const;

    friend bool operator==(const Uuid &, const Uuid &) = default;
    friend auto operator<=>(const Uuid &, const Uuid &) = default;
};

// Fills `size` bytes from the kernel's random source (getrandom); falls back
// to nothing: an error here is a broken system and aborts.
void randomBytes(void *buf, size_t size);

} // namespace kr
