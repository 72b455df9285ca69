#pragma once

// Base64 with the standard alphabet and "=" padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// One line of Base64 text, padded; the empty string for empty data.
std::string base64Encoding(std::span<const uint8_t> data);

// Decodes Base64 text. White space and "=" anywhere are skipped. None when
// any other character is outside the alphabet (text that is not ASCII
// included) or the last group holds a single character. Empty text gives
// empty data. A null pointer throws std::invalid_argument("Input string
// cannot be nil.").
std::optional<std::vector<uint8_t>> dataWithBase64EncodedString(const char *text);
std::optional<std::vector<uint8_t>> dataWithBase64EncodedString(std::string_view text);

} // namespace kr
