#pragma once

// gzip streams in memory and from files (zlib).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kr {

// The data as one gzip stream (deflate at the default level, 32 KiB window,
// memory level 8). None for empty data or when zlib cannot start.
std::optional<std::vector<uint8_t>> gzipCompressed(std::span<const uint8_t> data);

// The uncompressed contents of a gzip file (a file that is not gzip reads as
// it is). None when the file cannot be opened, yields nothing, or is damaged:
// a partial result is never answered as the whole.
std::optional<std::vector<uint8_t>> dataWithDecompressedContentsOfGzipFile(const std::string &path);

} // namespace kr
