#pragma once

// String helpers of the tool kit. Character sets are given as the set of
// their (ASCII) characters, e.g. " \t".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The string trimmed of the set's characters at both ends, up to (not
// including) its first character from the set.
std::string QFFirstComponent(std::string_view s, std::string_view set);

// The non-empty pieces between runs of the set's characters, in order.
std::vector<std::string> QFTrimmedComponents(std::string_view s, std::string_view set);

// A byte count for people: "1023B", "1KiB", "1.5KiB", "1.05MiB", "3072GiB".
std::string QFPrettySize(uint64_t bytes);

// printf into a std::string; the format is always one of this program's.
std::string QFFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
