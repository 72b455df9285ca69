#pragma once

// Localized texts of the tools. Every user-visible text is an English printf
// format that doubles as the key into the client bundle's
// "Localizable.strings" table (the bundle comes with -B). A translation comes
// from outside the tool, so it is never handed to printf: its placeholders
// are checked against the English format (same argument numbers, same
// types, no %n, no '*'), and a translation that does not match is ignored in
// favour of the English text.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kr::toolcommon {

// One value for a format. Integers are widened here and narrowed to the
// type that the English format names when the text is made.
class FormatArg
{
public:
    FormatArg(int v)
        : m_v(int64_t(v))
    {}
    FormatArg(long v)
        : m_v(int64_t(v))
    {}
    FormatArg(long long v)
        : m_v(int64_t(v))
    {}
    FormatArg(unsigned v)
        : m_v(uint64_t(v))
    {}
    FormatArg(unsigned long v)
        : m_v(uint64_t(v))
    {}
    FormatArg(unsigned long long v)
        : m_v(uint64_t(v))
    {}
    FormatArg(double v)
        : m_v(v)
    {}
    FormatArg(const char *v)
        : m_v(std::string(v ? v : ""))
    {}
    FormatArg(std::string v)
        : m_v(std::move(v))
    {}

    const std::variant<int64_t, uint64_t, double, std::string> &value() const { return m_v; }

private:
    std::variant<int64_t, uint64_t, double, std::string> m_v;
};

// Formats a trusted (built-in) printf format with the values, using only
// the conversions this module understands. Exposed for tests.
std::string formatTrusted(std::string_view format, std::initializer_list<FormatArg> args);

// The text for `translation` when its placeholders match `english`
// (the values are those of `english`), otherwise nothing.
std::optional<std::string> formatTranslation(std::string_view english,
                                             std::string_view translation,
                                             std::initializer_list<FormatArg> args);

// A strings table read from a ".strings" file: the old-style text form
// ("key" = "value"; with comments, UTF-8 or UTF-16 with a byte-order mark),
// or an XML or binary property list whose top level is a dictionary.
std::optional<std::map<std::string, std::string>> parseStringsFile(std::string_view data);

// The user's preferred languages, most preferred first, from LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG ("de_DE.UTF-8" gives "de_DE" then "de"). The
// C and POSIX locales give none.
std::vector<std::string> preferredLanguagesFromEnvironment();

class Localizer
{
public:
    // Loads <bundle>/Contents/Resources/<lang>.lproj/Localizable.strings for
    // the first preferred language the bundle has. An empty path, a path
    // that is not a bundle, no matching language or an unreadable table
    // leaves the previous table in place; answers whether a table was taken.
    bool loadBundle(const std::string &bundlePath, const std::vector<std::string> &preferred);
    void setTable(std::map<std::string, std::string> table) { m_table = std::move(table); }

    // The translation for the key, or the key itself.
    std::string localized(std::string_view key) const;
    // The English format `format` with the values, through its translation
    // when that one is safe to use.
    std::string format(std::string_view format, std::initializer_list<FormatArg> args) const;

private:
    std::map<std::string, std::string> m_table;
};

} // namespace kr::toolcommon
