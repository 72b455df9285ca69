#pragma once

// The one option syntax of every program that starts through
// QMApplicationMain: "-key value", "-key=value", "--key = value", a bare
// "-flag" (its value is its own name) and "name=value". Dashes around a key
// are dropped ("-v", "--v" and "-v-" all give "v"); dashes inside it stay
// ("-tool-path" gives "tool-path"). The walk stops at "--" and at the first
// word that neither starts with "-" nor holds "=", so positional words hide
// every option behind them. A later occurrence of a key replaces an earlier
// one.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr {

using OptionDictionary = std::map<std::string, std::string>;

// Parses argument words, argv[0] first (it is skipped). Answers none only
// when the words cannot be read at all; malformed words stop the walk or
// become flags, never errors.
std::optional<OptionDictionary> parseOptions(const std::vector<std::string> &arguments);

} // namespace kr
