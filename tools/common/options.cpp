/*
 * Splits a tool's arguments into options and operands and reads decimal values. parseOptions keeps
 * its whole state in locals, so calls do not affect one another. One index walks the arguments
 * through the option loop, and the operand loop continues from wherever it stopped.
 */
#include "tools/common/options.h"

#include <cstdlib>

namespace kr::toolcommon {

// On an error the options read so far stay in the result and operands stays empty, so callers
// check error first. With "ab:" and the arguments "-ab5" "x", the result is a, then b with "5",
// then the operand "x".
ParsedCommandLine parseOptions(const std::vector<std::string> &args, std::string_view optionString)
{
    ParsedCommandLine out;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        // A lone "-" is too short to be an option and becomes the first operand.
        if (a.size() < 2 || a[0] != '-')
            break;
        for (size_t k = 1; k < a.size(); ++k) {
            char c = a[k];
            size_t at = optionString.find(c);
            // ':' only marks a value in the option string, so it is refused as a letter although
            // find would locate it.
            if (c == ':' || at == std::string_view::npos) {
                out.error = std::string("unknown option -") + c;
                return out;
            }
            bool takesValue = at + 1 < optionString.size() && optionString[at + 1] == ':';
            if (!takesValue) {
                out.options.push_back({c, {}});
                continue;
            }
            // The rest of the word is the value. Failing that, the next argument is taken whatever
            // it looks like, even "--".
            if (k + 1 < a.size()) {
                out.options.push_back({c, a.substr(k + 1)});
            } else if (i + 1 < args.size()) {
                out.options.push_back({c, args[++i]});
            } else {
                out.error = std::string("option -") + c + " needs a value";
                return out;
            }
            break;
        }
    }
    for (; i < args.size(); ++i)
        out.operands.push_back(args[i]);
    return out;
}

long long parseDecimal(const std::string &text)
{
    // Out-of-range text gives the nearest long long limit.
    return std::strtoll(text.c_str(), nullptr, 10);
}

} // namespace kr::toolcommon
