#pragma once

// Single-letter option parsing in the POSIX manner (no reordering: the
// first operand ends the options, "--" too), re-entrant so that tests can
// run a tool's front end many times in one process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::toolcommon {

struct ParsedOption
{
    char letter = 0;
    std::string value; // for letters followed by ':' in the option string
};

struct ParsedCommandLine
{
    std::vector<ParsedOption> options; // in the order given
    std::vector<std::string> operands;
    std::optional<std::string> error; // unknown option or missing value
};

// `args` excludes the program name.
ParsedCommandLine parseOptions(const std::vector<std::string> &args, std::string_view optionString);

// Decimal number as strtol/strtoll read it: leading blanks and a sign are
// accepted, trailing text is ignored, no digits give 0.
long long parseDecimal(const std::string &text);

} // namespace kr::toolcommon
