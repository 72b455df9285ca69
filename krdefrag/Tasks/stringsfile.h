#pragma once

// Strings tables: a file holding an XML or binary property list whose top
// level is a dictionary of strings, or the text form of a strings file
// ("key" = "value"; with comments, in UTF-8 or UTF-16 with a byte-order
// mark). Anything else is refused.

#include <map>
#include <optional>
#include <string>
#include <string_view>

std::optional<std::map<std::string, std::string>> KRParseStringsData(std::string_view data);
std::optional<std::map<std::string, std::string>> KRLoadStringsFile(const std::string &path);
