/*
 * Turns message formats and typed values into error texts, looking translations up in a
 * process-wide table first. A localized message passes through three steps: the key is looked up,
 * the translation is compared with the key by parsing both, and the chosen format is parsed again
 * and rendered one placeholder at a time. The table is the only shared state and sits behind one
 * mutex, held just for a look-up or replacement and not while formatting. The last function is
 * separate: it escapes text for comma-separated output.
 */
#include "krdefrag/HFSPlus/krdefragerror.h"

#include "krdefrag/QFKit/qflog.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// One placeholder of a format.
struct Spec
{
    size_t begin = 0, end = 0; // byte range in the format
    // Stays -1 until the parser gives an unpositioned placeholder the next free index.
    int argIndex = -1;         // 0-based
    std::string flags;
    std::string width, precision;
    std::string length;
    char conv = 0;
};

// Conversions of one kind may replace each other in a translation, so "%x" can stand for "%u" but
// not for "%d". The 0 for other characters is what makes the parser refuse them.
char kindOf(char conv)
{
    switch (conv) {
    case '@':
    case 's':
        return 's';
    case 'd':
    case 'i':
        return 'i';
    case 'u':
    case 'x':
    case 'X':
        return 'u';
    default:
        return 0;
    }
}

// Parses the placeholders; false when the format holds anything but the
// supported conversions (a '*', "%n", a stray '%').
bool parse(std::string_view f, std::vector<Spec> &out)
{
    int next = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%')
            continue;
        Spec s;
        s.begin = i;
        size_t j = i + 1;
        if (j < f.size() && f[j] == '%') {
            i = j;
            continue;
        }
        // Position.
        size_t k = j;
        // Digits count as a position only when a '$' follows. In "%2$u" they give index 1; in
        // "%08x" they are dropped here and read again below as flag 0 and width 8.
        while (k < f.size() && isdigit((unsigned char) f[k]))
            ++k;
        if (k > j && k < f.size() && f[k] == '$') {
            s.argIndex = std::stoi(std::string(f.substr(j, k - j))) - 1;
            if (s.argIndex < 0 || s.argIndex > 31)
                return false;
            j = k + 1;
        }
        while (j < f.size() && std::string_view("-+ #0'").find(f[j]) != std::string_view::npos)
            s.flags += f[j++];
        while (j < f.size() && isdigit((unsigned char) f[j]))
            s.width += f[j++];
        if (j < f.size() && f[j] == '.') {
            ++j;
            while (j < f.size() && isdigit((unsigned char) f[j]))
                s.precision += f[j++];
        }
        while (j < f.size() && std::string_view("hlqzjt").find(f[j]) != std::string_view::npos)
            s.length += f[j++];
        // Three digits limit a width or precision to 999, which the buffer for padded text in
        // render() relies on.
        if (j >= f.size() || !kindOf(f[j]) || s.width.size() > 3 || s.precision.size() > 3)
            return false;
        s.conv = f[j];
        // Only placeholders without a position advance the counter, so "%2$s %s" uses arguments 1
        // and then 0.
        if (s.argIndex < 0)
            s.argIndex = next++;
        s.end = j + 1;
        out.push_back(s);
        i = j;
    }
    return true;
}

// Formats one value according to its own type, so a number under "%s" is converted to text and a
// text under "%d" prints as 0. A placeholder without an argument yields an empty string.
std::string render(const Spec &s, const KRFormatArg *arg)
{
    std::string fmt = "%" + s.flags + s.width
                      + (s.precision.empty() && s.conv != 's' && s.conv != '@' ? "" : "");
    if (!s.precision.empty())
        fmt += "." + s.precision;
    char buf[128];
    if (!arg)
        return {};
    const auto &v = arg->value();
    if (kindOf(s.conv) == 's') {
        std::string text;
        if (auto p = std::get_if<std::string>(&v))
            text = *p;
        else if (auto i = std::get_if<int64_t>(&v))
            text = std::to_string(*i);
        else
            text = std::to_string(std::get<uint64_t>(v));
        if (s.width.empty() && s.precision.empty())
            return text;
        fmt += "s";
        // The 1024 spare bytes hold the padding of the largest width, 999, and the final NUL.
        std::vector<char> big(text.size() + 1024);
        snprintf(big.data(), big.size(), fmt.c_str(), text.c_str());
        return big.data();
    }
    // Integers: narrowed as the length modifier says.
    const bool wide
        = s.length.find('l') != std::string::npos || s.length.find('q') != std::string::npos
          || s.length.find('z') != std::string::npos || s.length.find('j') != std::string::npos;
    // Both integer types are carried as the same 64 bits, and the conversion decides later how
    // they are read.
    uint64_t raw = 0;
    if (auto i = std::get_if<int64_t>(&v))
        raw = uint64_t(*i);
    else if (auto u = std::get_if<uint64_t>(&v))
        raw = *u;
    else
        raw = 0;
    // The value is always passed as a long long, so the format gets "ll" whatever modifier was
    // written. The written one only selects the narrowing: 4294967297 prints as 1 with "%u" and in
    // full with "%llu".
    fmt += "ll";
    fmt += s.conv;
    if (kindOf(s.conv) == 'i') {
        long long x = wide ? (long long) int64_t(raw) : (long long) int32_t(uint32_t(raw));
        snprintf(buf, sizeof buf, fmt.c_str(), x);
    } else {
        unsigned long long x = wide ? (unsigned long long) raw : (unsigned long long) uint32_t(raw);
        snprintf(buf, sizeof buf, fmt.c_str(), x);
    }
    return buf;
}

std::mutex g_tableLock;
std::map<std::string, std::string> g_table;

} // namespace

std::string KRFormat(std::string_view format, std::initializer_list<KRFormatArg> args)
{
    std::vector<Spec> specs;
    // A format that does not parse is returned unfilled, with its "%%" pairs left as they are.
    if (!parse(format, specs))
        return std::string(format);
    std::string out;
    size_t pos = 0;
    const KRFormatArg *argv = args.begin();
    for (const Spec &s : specs) {
        // Copy the literal text, turning "%%" into "%".
        for (size_t i = pos; i < s.begin; ++i) {
            out += format[i];
            if (format[i] == '%' && i + 1 < s.begin && format[i + 1] == '%')
                ++i;
        }
        out += render(s, size_t(s.argIndex) < args.size() ? argv + s.argIndex : nullptr);
        pos = s.end;
    }
    for (size_t i = pos; i < format.size(); ++i) {
        out += format[i];
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%')
            ++i;
    }
    return out;
}

bool KRFormatsCompatible(std::string_view english, std::string_view translation)
{
    std::vector<Spec> a, b;
    if (!parse(english, a) || !parse(translation, b))
        return false;
    // Maps from argument index to kind make the order irrelevant: "%1$s:%2$u" and "%2$u %1$s" both
    // give {0: s, 1: u}. A translation that drops or adds an argument compares unequal.
    std::map<int, char> ka, kb;
    for (auto &s : a)
        ka[s.argIndex] = kindOf(s.conv);
    for (auto &s : b) {
        auto it = kb.find(s.argIndex);
        // A translation that uses one argument twice must use it with the same kind, since the map
        // keeps only the last one.
        if (it != kb.end() && it->second != kindOf(s.conv))
            return false;
        kb[s.argIndex] = kindOf(s.conv);
    }
    return ka == kb;
}

void KRDefragStrings::setTable(std::map<std::string, std::string> table)
{
    std::lock_guard lock(g_tableLock);
    g_table = std::move(table);
}

void KRDefragStrings::clear()
{
    std::lock_guard lock(g_tableLock);
    g_table.clear();
}

std::string KRDefragStrings::localizedStringForKey(std::string_view key)
{
    std::lock_guard lock(g_tableLock);
    auto it = g_table.find(std::string(key));
    // Returns a copy, because another thread may replace the table as soon as the lock is
    // released.
    return it == g_table.end() ? std::string(key) : it->second;
}

std::string KRDefragStrings::localizedFormat(std::string_view key,
                                             std::initializer_list<KRFormatArg> args)
{
    std::string translated = localizedStringForKey(key);
    // A translation that does not match falls back to the key, so the message appears in English
    // with its values filled in.
    if (translated != key && !KRFormatsCompatible(key, translated))
        translated = std::string(key);
    return KRFormat(translated, args);
}

KRDefragError KRDefragError::withFormat(std::string_view key,
                                        std::initializer_list<KRFormatArg> args)
{
    return KRDefragError(KRDefragStrings::localizedFormat(key, args));
}

KRDefragError KRDefragError::unlocalized(std::string_view format,
                                         std::initializer_list<KRFormatArg> args)
{
    return KRDefragError(KRFormat(format, args));
}

KRDefragError KRDefragError::userCancelled()
{
    // The flag lets callers recognise a cancellation whatever language the text is in.
    return KRDefragError(KRDefragStrings::localizedStringForKey("User cancelled."), true);
}

KRDefragError KRDefragError::internal(const char *file, unsigned line)
{
    std::string path = QFRelativeSourcePath(file);
    QFLog(QFLogErr, "Internal error at %s:%u\n", path.c_str(), line);
    return withFormat("Internal error: %1$s:%2$u", {path, line});
}

std::string KROutputSafeString(std::string_view s)
{
    // The length 3 is given explicitly because the NUL is one of the characters searched for and
    // would otherwise end the set.
    if (s.find_first_of(std::string_view("\\,\0", 3)) == std::string_view::npos)
        return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == ',')
            out += "\\,";
        else if (c == '\0')
            out += "\\xC0\\x80";
        else
            out += c;
    }
    return out;
}
