/*
 * Turns argument words into a key-to-value map in one left-to-right walk. A word holding "=" is
 * split on the spot; a word starting with "-" looks at the word after it to decide between a value
 * and a flag. The walk ends at "--" or at the first word that is neither. Keys pass through
 * trimmedKey and values through trimmed, so dashes are stripped from keys only.
 */
#include "framework/options.h"

#include "platform/strings.h"

namespace kr {

namespace {

std::string trimmed(const std::string &word)
{
    return stringByTrimmingWhitespace(word);
}

// Trims white space, newlines and "-" at both ends, in any mix.
std::string trimmedKey(const std::string &word)
{
    std::string key = stringByTrimmingWhitespace(word);
    for (;;) {
        size_t begin = key.find_first_not_of('-');
        if (begin == std::string::npos)
            return {};
        size_t end = key.find_last_not_of('-');
        // Trimming can expose further dashes, so the loop repeats until nothing changes: "- -v"
        // becomes "-v", then "v".
        std::string next = stringByTrimmingWhitespace(key.substr(begin, end - begin + 1));
        if (next == key)
            return key;
        key = std::move(next);
    }
}

bool startsWithDash(const std::string &word)
{
    return !word.empty() && word.front() == '-';
}

} // namespace

std::optional<OptionDictionary> parseOptions(const std::vector<std::string> &arguments)
{
    OptionDictionary options;
    const size_t count = arguments.size();
    for (size_t i = 1; i < count; ++i) {
        const std::string &word = arguments[i];
        const size_t eq = word.find('=');
        if (eq != std::string::npos) {
            // key=value, taken whether or not the word starts with "-"; the
            // value keeps any further "=".
            options[trimmedKey(word.substr(0, eq))] = trimmed(word.substr(eq + 1));
            continue;
        }
        if (word == "--" || !startsWithDash(word))
            break;
        std::string key = trimmedKey(word);
        if (i + 1 >= count) {
            options[key] = key;
            break;
        }
        const std::string &next = arguments[i + 1];
        if (next == "=") {
            if (i + 2 >= count)
                break; // "-key =" at the end stores nothing
            options[key] = trimmed(arguments[i + 2]);
            i += 2;
        } else if (!startsWithDash(next)) {
            options[key] = trimmed(next);
            ++i;
        } else {
            // A value cannot start with a dash: "-n -5" gives "n" the value "n", and "-5" is then
            // read as a key of its own.
            options[key] = key;
        }
    }
    return options;
}

} // namespace kr
