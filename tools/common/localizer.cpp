/*
 * Turns English printf formats into text in the user's language without letting a translation
 * decide how an argument is read. preferredLanguagesFromEnvironment gives an ordered list,
 * loadBundle uses such a list to pick one .lproj folder, and parseStringsFile turns that folder's
 * strings file into a map from English text to translation. Localizer::format looks the English
 * format up there; parseFormat splits both texts into conversions, formatTranslation pairs each
 * translated conversion with its English counterpart, and render writes the result through
 * formatOne. A missing or refused translation falls back to the English format. loadBundle
 * replaces the table only after the whole file has parsed.
 */
#include "tools/common/localizer.h"

#include "platform/fileio.h"
#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <plist/plist.h>

namespace kr::toolcommon {

namespace {

// The kind of value a conversion reads. formatTranslation compares classes and not letters, so %d
// agrees with %i and %s with %@, while %d and %u do not match.
enum class ArgClass { Signed, Unsigned, Real, String, Char };

// One conversion of a printf format.
struct Conversion
{
    size_t begin = 0; // offset of '%'
    size_t end = 0;   // one past the conversion character
    int position = 0; // explicit "n$", or 0
    std::string flags;
    std::string width;
    std::string precision; // with its '.', or empty
    // Length modifier, with "q" already rewritten to "ll"; empty when the conversion has none. A
    // translation must carry the same one as the English text.
    std::string length;
    char conv = 0;
    ArgClass cls = ArgClass::Signed;
};

// When ok is false, the conversions found before the bad one are still in the list, so callers
// must test ok before using it.
struct ParsedFormat
{
    std::vector<Conversion> conversions; // "%%" not included
    bool ok = true;
};

// Scans the format once from left to right and records each conversion with its offsets, so that
// render can copy the literal text between them. It stops at the first conversion outside the
// accepted set. A text without any '%' is valid and gives an empty list.
ParsedFormat parseFormat(std::string_view f)
{
    ParsedFormat out;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%')
            continue;
        Conversion c;
        c.begin = i;
        size_t j = i + 1;
        if (j < f.size() && f[j] == '%') {
            i = j;
            continue;
        }
        // Digits are an argument number only if '$' follows them, so they are looked over first
        // without moving j. "%2$s" gives position 2; in "%05d" no '$' follows, j stays put, and
        // the steps below read flag "0" and width "5".
        size_t digits = j;
        while (digits < f.size() && std::isdigit(uint8_t(f[digits])))
            ++digits;
        if (digits > j && digits < f.size() && f[digits] == '$') {
            c.position = std::atoi(std::string(f.substr(j, digits - j)).c_str());
            if (c.position <= 0 || c.position > 64) {
                out.ok = false;
                return out;
            }
            j = digits + 1;
        }
        while (j < f.size() && std::strchr("-+ #0", f[j]) != nullptr)
            c.flags.push_back(f[j++]);
        while (j < f.size() && std::isdigit(uint8_t(f[j])))
            c.width.push_back(f[j++]);
        if (j < f.size() && f[j] == '.') {
            c.precision.push_back(f[j++]);
            while (j < f.size() && std::isdigit(uint8_t(f[j])))
                c.precision.push_back(f[j++]);
        }
        // The precision string includes its '.', so both limits allow four digits: "%9999d" passes
        // and "%10000d" does not.
        if (c.width.size() > 4 || c.precision.size() > 5) {
            out.ok = false; // no huge paddings from outside
            return out;
        }
        // The two-letter modifiers must be tried before the one-letter ones, otherwise "%hhd"
        // would match "h" and leave the second 'h' to be taken for the conversion character.
        for (const char *len : {"hh", "ll", "h", "l", "q", "z", "j", "t", "L"}) {
            if (f.substr(j).starts_with(len)) {
                c.length = len;
                j += std::strlen(len);
                break;
            }
        }
        if (c.length == "q")
            c.length = "ll";
        // A '%' that runs to the end of the text without a conversion character, as in "50%",
        // makes the whole format invalid; a literal percent sign has to be written "%%".
        if (j >= f.size()) {
            out.ok = false;
            return out;
        }
        c.conv = f[j];
        switch (c.conv) {
        case 'd':
        case 'i':
            c.cls = ArgClass::Signed;
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            c.cls = ArgClass::Unsigned;
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            c.cls = ArgClass::Real;
            break;
        case 's':
        case '@':
            c.cls = ArgClass::String;
            break;
        case 'c':
            c.cls = ArgClass::Char;
            break;
        default: // %n, %p, '*' and everything unknown
            out.ok = false;
            return out;
        }
        // Only modifiers that formatOne can honour pass: reals take none, "l" or "L", integers
        // take anything but "L", and strings and characters take none, so the wide forms %ls and
        // %lc are refused.
        if ((c.cls == ArgClass::Real && !c.length.empty() && c.length != "L" && c.length != "l")
            || (c.cls != ArgClass::Real && c.length == "L")
            || ((c.cls == ArgClass::String || c.cls == ArgClass::Char) && !c.length.empty())) {
            out.ok = false;
            return out;
        }
        c.end = j + 1;
        out.conversions.push_back(c);
        // Leaves i on the conversion character; the loop's own increment then steps past it.
        i = j;
    }
    return out;
}

// Reads any stored number as a signed 64-bit value. An unsigned value above the signed maximum
// wraps to a negative one, and formatOne's cast back to an unsigned type restores it:
// 18446744073709551615 becomes -1 and prints as itself with %llu. A string gives 0.
int64_t asSigned(const FormatArg &a)
{
    const auto &v = a.value();
    if (auto p = std::get_if<int64_t>(&v))
        return *p;
    if (auto p = std::get_if<uint64_t>(&v))
        return int64_t(*p);
    if (auto p = std::get_if<double>(&v))
        return int64_t(*p);
    return 0;
}

// Counterpart of asSigned for real conversions: integers are converted, so passing 3 to "%.1f"
// gives "3.0", and a string gives 0.
double asReal(const FormatArg &a)
{
    const auto &v = a.value();
    if (auto p = std::get_if<double>(&v))
        return *p;
    if (auto p = std::get_if<uint64_t>(&v))
        return double(*p);
    if (auto p = std::get_if<int64_t>(&v))
        return double(*p);
    return 0;
}

// Formats one value with a conversion that parseFormat accepted, narrowing
// the value to the C type the conversion names.
std::string formatOne(const Conversion &c, const FormatArg *arg)
{
    // The argument number is left out because snprintf gets exactly one value: "%2$-5s" becomes
    // "%-5s". A null arg, meaning the caller passed too few values, is formatted as an empty
    // string or zero in the branches below.
    std::string spec = "%" + c.flags + c.width + c.precision;
    char buf[512];
    int n = 0;
    if (c.cls == ArgClass::String) {
        // Always 's', since '@' is accepted by parseFormat but is no standard printf conversion.
        spec += 's';
        std::string s;
        if (arg) {
            if (auto p = std::get_if<std::string>(&arg->value()))
                s = *p;
        }
        n = std::snprintf(buf, sizeof buf, spec.c_str(), s.c_str());
        // n is the length of the complete text, so from 512 on buf holds only its first 511 bytes;
        // a plain %s then returns the string itself.
        if (n >= int(sizeof buf)) {
            // Long strings: pad by hand is not needed, padding fits in buf.
            return c.width.empty() && c.precision.empty() ? s : std::string(buf);
        }
    } else if (c.cls == ArgClass::Char) {
        spec += 'c';
        n = std::snprintf(buf, sizeof buf, spec.c_str(), int(arg ? asSigned(*arg) : 0));
    } else if (c.cls == ArgClass::Real) {
        // An "l" is dropped here because it changes nothing for a real conversion; "L" must stay,
        // as it goes with the long double passed below.
        spec += c.length == "L" ? "L" : "";
        spec += c.conv;
        if (c.length == "L")
            n = std::snprintf(
                buf, sizeof buf, spec.c_str(), (long double) (arg ? asReal(*arg) : 0));
        else
            n = std::snprintf(buf, sizeof buf, spec.c_str(), arg ? asReal(*arg) : 0.0);
    } else {
        // Signed and unsigned values share one 64-bit variable; the casts below pick out the bits
        // that the conversion's type keeps.
        int64_t v = arg ? asSigned(*arg) : 0;
        spec += c.length;
        spec += c.conv;
        const char *f = spec.c_str();
        const std::string &l = c.length;
        bool sign = c.cls == ArgClass::Signed;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // Each branch passes exactly the type that the modifier and the signedness call for,
        // because a mismatch in a variadic call is undefined behaviour. The cast also narrows: 300
        // with "%hhu" prints 44, and -1 with "%hu" prints 65535. The last branch is reached only
        // by "t", since parseFormat lets no other modifier through for integers.
        if (l == "hh")
            n = sign ? std::snprintf(buf, sizeof buf, f, int((signed char) v))
                     : std::snprintf(buf, sizeof buf, f, unsigned((unsigned char) v));
        else if (l == "h")
            n = sign ? std::snprintf(buf, sizeof buf, f, int(short(v)))
                     : std::snprintf(buf, sizeof buf, f, unsigned((unsigned short) v));
        else if (l.empty())
            n = sign ? std::snprintf(buf, sizeof buf, f, int(v))
                     : std::snprintf(buf, sizeof buf, f, unsigned(v));
        else if (l == "l")
            n = sign ? std::snprintf(buf, sizeof buf, f, long(v))
                     : std::snprintf(buf, sizeof buf, f, (unsigned long) v);
        else if (l == "ll")
            n = sign ? std::snprintf(buf, sizeof buf, f, (long long) v)
                     : std::snprintf(buf, sizeof buf, f, (unsigned long long) v);
        else if (l == "z")
            n = sign ? std::snprintf(buf, sizeof buf, f, ssize_t(v))
                     : std::snprintf(buf, sizeof buf, f, size_t(v));
        else if (l == "j")
            n = sign ? std::snprintf(buf, sizeof buf, f, intmax_t(v))
                     : std::snprintf(buf, sizeof buf, f, uintmax_t(v));
        else
            n = sign ? std::snprintf(buf, sizeof buf, f, ptrdiff_t(v))
                     : std::snprintf(buf, sizeof buf, f, size_t(v));
#pragma GCC diagnostic pop
    }
    if (n < 0)
        return {};
    // snprintf reports the length the full text would have had, which can exceed the buffer, so
    // the copy is capped at the 511 bytes stored before the terminator.
    return std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

// Writes `text` with its conversions replaced; `source` maps each
// conversion of `text` to the English conversion that says how to format.
std::string render(std::string_view text,
                   const std::vector<Conversion> &convs,
                   const std::vector<const Conversion *> &englishSpec,
                   std::initializer_list<FormatArg> args)
{
    // Pointers into the caller's argument list, which outlives this call; they give indexed access
    // that an initializer_list lacks.
    std::vector<const FormatArg *> argv;
    for (const FormatArg &a : args)
        argv.push_back(&a);
    std::string out;
    size_t pos = 0;
    for (size_t k = 0; k < convs.size(); ++k) {
        const Conversion &c = convs[k];
        // Copies the literal text before the conversion and writes each "%%" as a single '%'.
        // parseFormat has already made sure that no lone '%' can stand in this stretch.
        for (size_t i = pos; i < c.begin; ++i) {
            out.push_back(text[i]);
            if (text[i] == '%' && i + 1 < c.begin && text[i + 1] == '%')
                ++i;
        }
        // A numbered conversion picks its argument by number, counted from 1; a plain one takes
        // the argument at its own place in the text.
        int index = c.position > 0 ? c.position - 1 : int(k);
        // The type and length come from the English conversion, the appearance from the text being
        // written. If the English has "%d" and the translation "%5d", the value is read as an int
        // and padded to five characters.
        Conversion shaped = *englishSpec[k];
        shaped.flags = c.flags;
        shaped.width = c.width;
        shaped.precision = c.precision;
        out += formatOne(shaped, index < int(argv.size()) ? argv[size_t(index)] : nullptr);
        pos = c.end;
    }
    for (size_t i = pos; i < text.size(); ++i) {
        out.push_back(text[i]);
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%')
            ++i;
    }
    return out;
}

} // namespace

// Each conversion serves as its own specification here. A format that parseFormat refuses is
// returned unformatted, with its placeholders still in it.
std::string formatTrusted(std::string_view format, std::initializer_list<FormatArg> args)
{
    ParsedFormat p = parseFormat(format);
    if (!p.ok)
        return std::string(format);
    // These pointers refer into p.conversions, so that vector must not change until render is
    // done.
    std::vector<const Conversion *> self;
    for (const Conversion &c : p.conversions)
        self.push_back(&c);
    return render(format, p.conversions, self, args);
}

// Checks every conversion of the translation before anything is formatted. A translation may
// reorder, repeat or leave out arguments, but it cannot use one that the English text does not
// name. Nothing is returned when either text fails to parse or a placeholder disagrees.
std::optional<std::string> formatTranslation(std::string_view english,
                                             std::string_view translation,
                                             std::initializer_list<FormatArg> args)
{
    ParsedFormat e = parseFormat(english);
    ParsedFormat t = parseFormat(translation);
    if (!e.ok || !t.ok)
        return std::nullopt;
    // The English conversion that each argument number stands for.
    std::vector<const Conversion *> byIndex;
    // Sorts the English conversions by argument number. "%2$s" on its own makes the vector two
    // long and leaves slot 0 null, which marks an argument of unknown type.
    for (const Conversion &c : e.conversions) {
        size_t index = c.position > 0 ? size_t(c.position - 1) : byIndex.size();
        if (index >= byIndex.size())
            byIndex.resize(index + 1, nullptr);
        byIndex[index] = &c;
    }
    std::vector<const Conversion *> spec;
    // The first placeholder settles whether the translation is numbered; the loop holds all the
    // others to that style.
    bool positional = !t.conversions.empty() && t.conversions.front().position > 0;
    for (size_t k = 0; k < t.conversions.size(); ++k) {
        const Conversion &c = t.conversions[k];
        if ((c.position > 0) != positional)
            return std::nullopt; // mixed numbered and plain placeholders
        // With the English "%s has %d", the translation "%2$d: %1$s" looks up slot 1 and then slot
        // 0, so spec becomes {%d, %s}, in the order of the translation as render expects.
        size_t index = positional ? size_t(c.position - 1) : k;
        if (index >= byIndex.size() || byIndex[index] == nullptr)
            return std::nullopt;
        const Conversion &ec = *byIndex[index];
        // The length must match as well as the class: "%ld" in place of "%d" is refused.
        if (ec.cls != c.cls || ec.length != c.length)
            return std::nullopt;
        spec.push_back(&ec);
    }
    return render(translation, t.conversions, spec, args);
}

// ---- strings files --------------------------------------------------------

namespace {

// Appends one code point as one to four bytes: the lead byte carries the top bits and each
// following byte six more. U+00E9 gives C3 A9, and U+20AC gives E2 82 AC.
void appendUtf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Converts UTF-16 whose byte-order mark the caller has already removed. An odd number of bytes or
// a surrogate without its partner fails the whole conversion.
std::optional<std::string> utf16ToUtf8(std::string_view data, bool bigEndian)
{
    if (data.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < data.size(); i += 2) {
        uint8_t a = uint8_t(data[i]), b = uint8_t(data[i + 1]);
        uint32_t u = bigEndian ? (a << 8 | b) : (b << 8 | a);
        if (u >= 0xD800 && u < 0xDC00) {
            if (i + 3 >= data.size())
                return std::nullopt;
            uint8_t c = uint8_t(data[i + 2]), d = uint8_t(data[i + 3]);
            uint32_t lo = bigEndian ? (c << 8 | d) : (d << 8 | c);
            if (lo < 0xDC00 || lo >= 0xE000)
                return std::nullopt;
            // Each surrogate contributes ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400
            // + 0x200 = 0x1F600. The extra step of i skips the low half.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u < 0xE000) {
            return std::nullopt;
        }
        appendUtf8(out, u);
    }
    return out;
}

// Recursive-free reader of the text form, with one cursor m_i that moves forward only. It views
// the caller's string without owning it, so that string must outlive the parser, and parse() is
// meant for one run per object.
class TextStringsParser
{
public:
    explicit TextStringsParser(std::string_view s)
        : m_s(s)
    {}

    // Reads entries up to the end of the input, or up to the closing brace if the text opened with
    // one. Any syntax error discards the whole table. Empty input gives an empty table, and a
    // repeated key keeps its last value.
    std::optional<std::map<std::string, std::string>> parse()
    {
        std::map<std::string, std::string> table;
        skipSpace();
        bool braced = peek() == '{';
        if (braced) {
            ++m_i;
        }
        for (;;) {
            skipSpace();
            if (m_i >= m_s.size())
                return braced ? std::nullopt : std::optional(table);
            if (braced && peek() == '}') {
                ++m_i;
                skipSpace();
                // After the closing brace only blanks and comments may follow.
                return m_i == m_s.size() ? std::optional(table) : std::nullopt;
            }
            auto key = token();
            if (!key)
                return std::nullopt;
            skipSpace();
            // An entry without '=' stands for itself: "Cancel"; maps Cancel to Cancel.
            std::string value = *key;
            if (peek() == '=') {
                ++m_i;
                skipSpace();
                auto v = token();
                if (!v)
                    return std::nullopt;
                value = *v;
                skipSpace();
            }
            if (peek() != ';')
                return std::nullopt;
            ++m_i;
            table[*key] = value;
        }
    }

private:
    // Answers NUL at the end of the input, which equals none of the characters compared against,
    // so callers need no bounds check of their own.
    char peek() const { return m_i < m_s.size() ? m_s[m_i] : '\0'; }

    // Skips blanks and both comment styles in any mixture. An unclosed block comment swallows the
    // rest of the input.
    void skipSpace()
    {
        while (m_i < m_s.size()) {
            char c = m_s[m_i];
            if (std::isspace(uint8_t(c))) {
                ++m_i;
            } else if (m_s.substr(m_i).starts_with("//")) {
                while (m_i < m_s.size() && m_s[m_i] != '\n')
                    ++m_i;
            } else if (m_s.substr(m_i).starts_with("/*")) {
                size_t end = m_s.find("*/", m_i + 2);
                m_i = end == std::string_view::npos ? m_s.size() : end + 2;
            } else {
                break;
            }
        }
    }

    // Reads a quoted string or a bare word and leaves the cursor just behind it. A quoted string
    // may be empty, a bare word may not. Because '/' belongs to bare words, a comment directly
    // after one has to be set off by a blank.
    std::optional<std::string> token()
    {
        std::string out;
        if (peek() != '"') {
            while (m_i < m_s.size()
                   && (std::isalnum(uint8_t(m_s[m_i])) || std::strchr("_$+/:.-", m_s[m_i])))
                out.push_back(m_s[m_i++]);
            if (out.empty())
                return std::nullopt;
            return out;
        }
        ++m_i;
        while (m_i < m_s.size()) {
            char c = m_s[m_i++];
            if (c == '"')
                return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_i >= m_s.size())
                return std::nullopt;
            char e = m_s[m_i++];
            switch (e) {
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'U':
            case 'u': {
                uint32_t cp = 0;
                for (int k = 0; k < 4; ++k) {
                    if (m_i >= m_s.size() || !std::isxdigit(uint8_t(m_s[m_i])))
                        return std::nullopt;
                    char h = m_s[m_i++];
                    cp = cp * 16
                         + uint32_t(std::isdigit(uint8_t(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                out.push_back(e); // \" \\ and anything else stand for themselves
            }
        }
        // The input ended before the closing quote.
        return std::nullopt;
    }

    std::string_view m_s;
    size_t m_i = 0;
};

// Takes the top-level string entries of an XML or binary property list; values of other types are
// skipped. A root that is not a dictionary gives nothing, which differs from the empty table of an
// empty dictionary.
std::optional<std::map<std::string, std::string>> parsePlistDictionary(std::string_view data)
{
    plist_t root = nullptr;
    plist_from_memory(data.data(), uint32_t(data.size()), &root);
    if (!root)
        return std::nullopt;
    std::optional<std::map<std::string, std::string>> out;
    if (plist_get_node_type(root) == PLIST_DICT) {
        out.emplace();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            // The key is a copy that must be freed here, while the value still belongs to root and
            // must not be freed on its own.
            plist_dict_next_item(root, it, &key, &value);
            if (!key)
                break;
            if (value && plist_get_node_type(value) == PLIST_STRING) {
                char *text = nullptr;
                plist_get_string_val(value, &text);
                if (text)
                    (*out)[key] = text;
                std::free(text);
            }
            std::free(key);
        }
        std::free(it);
    }
    plist_free(root);
    return out;
}

} // namespace

// Picks the format from the leading bytes. The size limit comes first and also keeps the length
// within the 32 bits that parsePlistDictionary passes on.
std::optional<std::map<std::string, std::string>> parseStringsFile(std::string_view data)
{
    if (data.size() > 16 * 1024 * 1024)
        return std::nullopt;
    if (data.starts_with("bplist00"))
        return parsePlistDictionary(data);
    std::string text;
    if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF")) {
        // The mark FE FF means big-endian and FF FE little-endian; its two bytes are cut off
        // before the conversion.
        auto t = utf16ToUtf8(data.substr(2), data[0] == '\xFE');
        if (!t)
            return std::nullopt;
        text = *t;
    } else {
        text = std::string(data.starts_with("\xEF\xBB\xBF") ? data.substr(3) : data);
    }
    // Leading blanks are passed over only to recognise XML; the text goes on to its parser
    // unchanged.
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text.compare(first, 5, "<?xml") == 0)
        return parsePlistDictionary(text);
    if (first != std::string::npos && text.compare(first, 6, "<plist") == 0)
        return parsePlistDictionary(text);
    return TextStringsParser(text).parse();
}

std::vector<std::string> preferredLanguagesFromEnvironment()
{
    std::vector<std::string> out;
    // Adds a locale name without its encoding or modifier, then its bare language, leaving out
    // what is already listed. The order of the calls is therefore the order of preference.
    auto add = [&out](std::string name) {
        size_t cut = name.find_first_of(".@");
        if (cut != std::string::npos)
            name.resize(cut);
        if (name.empty() || name == "C" || name == "POSIX")
            return;
        for (const std::string &have : out) {
            if (have == name)
                return;
        }
        out.push_back(name);
        size_t sep = name.find_first_of("_-");
        if (sep != std::string::npos) {
            std::string base = name.substr(0, sep);
            for (const std::string &have : out) {
                if (have == base)
                    return;
            }
            out.push_back(base);
        }
    };
    const char *locale = nullptr;
    // The first variable that is set and not empty decides; an empty LC_ALL counts as unset.
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *v = std::getenv(var);
        if (v && *v) {
            locale = v;
            break;
        }
    }
    std::string loc = locale ? locale : "";
    if (loc.empty() || loc == "C" || loc == "POSIX" || loc.starts_with("C."))
        return out; // LANGUAGE is ignored in the C locale, as gettext does
    if (const char *language = std::getenv("LANGUAGE")) {
        std::string list = language;
        size_t start = 0;
        // An empty piece, as from "de::fr" or a trailing colon, is dropped by add. With LANGUAGE
        // "de_AT:fr" and LANG "en_US.UTF-8" the result is de_AT, de, fr, en_US, en.
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos)
                end = list.size();
            add(list.substr(start, end - start));
            start = end + 1;
        }
    }
    add(loc);
    return out;
}

// Makes folder names and locale names comparable: "pt-BR" and "pt_BR" both become "pt_br".
static std::string normalizeLanguage(std::string name)
{
    for (char &c : name)
        c = c == '-' ? '_' : char(std::tolower(uint8_t(c)));
    return name;
}

bool Localizer::loadBundle(const std::string &bundlePath, const std::vector<std::string> &preferred)
{
    namespace fs = std::filesystem;
    if (bundlePath.empty())
        return false;
    std::error_code ec;
    fs::path resources = fs::path(bundlePath) / "Contents" / "Resources";
    if (!fs::is_directory(resources, ec))
        return false;
    std::map<std::string, fs::path> localizations; // normalized name -> folder
    for (const auto &entry : fs::directory_iterator(resources, ec)) {
        std::string name = entry.path().filename().string();
        // The suffix is six characters long, so a folder named just ".lproj" has no language and
        // is left out. If two names normalize alike, emplace keeps the first one met.
        if (name.size() > 6 && name.ends_with(".lproj") && entry.is_directory(ec))
            localizations.emplace(normalizeLanguage(name.substr(0, name.size() - 6)), entry.path());
    }
    for (const std::string &lang : preferred) {
        auto it = localizations.find(normalizeLanguage(lang));
        if (it == localizations.end())
            continue;
        // The first language with a folder is final: if its file cannot be read or parsed, later
        // preferences are not tried and the old table stays.
        auto text = readFileText((it->second / "Localizable.strings").string());
        if (!text)
            return false;
        auto table = parseStringsFile(*text);
        if (!table)
            return false;
        m_table = std::move(*table);
        return true;
    }
    return false;
}

std::string Localizer::localized(std::string_view key) const
{
    auto it = m_table.find(std::string(key));
    return it == m_table.end() ? std::string(key) : it->second;
}

// The lookup needs the exact English format, placeholders included, as the key.
std::string Localizer::format(std::string_view format, std::initializer_list<FormatArg> args) const
{
    auto it = m_table.find(std::string(format));
    if (it != m_table.end()) {
        if (auto text = formatTranslation(format, it->second, args))
            return *text;
    }
    return formatTrusted(format, args);
}

} // namespace kr::toolcommon
