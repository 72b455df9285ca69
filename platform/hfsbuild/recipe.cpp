/*
 * Turns recipe text into a VolumeSpec, one statement per line. parseRecipe cuts a line into words
 * with split, chooses a branch by the first word, and for statements with key=value words collects
 * those into Options, which remembers the keys asked for so that a leftover one is refused. The
 * value parsers report errors without a position, and parseRecipe adds the line number through
 * lineError. The first error ends parsing. Statements take effect in order, which matters to
 * xattr, since its path must already have an entry.
 */
#include "platform/hfsbuild/recipe.h"

#include "platform/hfsbuild/hfsformat.h"

#include <cstdio>
#include <map>

namespace kr::hfsbuild {

namespace {

Error lineError(size_t line, const std::string &msg)
{
    return Error::posix(EINVAL, msg, "recipe line " + std::to_string(line));
}

// Cuts a line at blanks and tabs. Quotes may open and close anywhere inside a word and are
// dropped, so name="My Disk" is the single word name=My Disk, and a bare pair of quotes gives an
// empty word. A # starts a comment just where a word would begin, so a#b stays whole. A blank or
// comment line gives no words.
Result<std::vector<std::string>> split(std::string_view line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        std::string w;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            char c = line[i++];
            if (c == '"') {
                quoted = !quoted;
            } else if (quoted && c == '\\' && i < line.size()) {
                w += line[i++];
            } else {
                w += c;
            }
        }
        if (quoted)
            return Error::posix(EINVAL, "unterminated quote");
        words.push_back(std::move(w));
    }
    return words;
}

// Accepts decimal digits and nothing else: no sign, blank, hex prefix or suffix. parseSize handles
// suffixes before calling this.
Result<uint64_t> number(std::string_view s)
{
    if (s.empty())
        return Error::posix(EINVAL, "a number is missing");
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return Error::posix(EINVAL, "not a number: " + std::string(s));
        // Tested before multiplying, so v * 10 + 9 cannot wrap around.
        if (v > (UINT64_MAX - 9) / 10)
            return Error::posix(ERANGE, "number too large: " + std::string(s));
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

Result<uint32_t> number32(std::string_view s)
{
    auto v = number(s);
    if (!v)
        return v.error();
    if (*v > 0xFFFFFFFFull)
        return Error::posix(ERANGE, "number too large: " + std::string(s));
    return uint32_t(*v);
}

// Reads KIND:REST. The split is at the first colon, so text:a:b is the literal a:b. A missing
// colon leaves REST empty, which gives empty content for text and hex but an error for zero and
// seed.
Result<Content> parseContent(const std::string &s)
{
    auto colon = s.find(':');
    std::string kind = s.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : s.substr(colon + 1);
    if (kind == "text")
        return Content::literal(rest);
    if (kind == "zero") {
        auto n = parseSize(rest);
        if (!n)
            return n.error();
        return Content::zeros(*n);
    }
    if (kind == "seed") {
        auto c2 = rest.find(':');
        if (c2 == std::string::npos)
            return Error::posix(EINVAL, "seed content is seed:N:SIZE");
        // For seed:7:1M the seed is 7 and the size 1048576; the seed is a plain number, while the
        // size may carry a suffix.
        auto seed = number(rest.substr(0, c2));
        auto n = parseSize(rest.substr(c2 + 1));
        if (!seed)
            return seed.error();
        if (!n)
            return n.error();
        return Content::seeded(*seed, *n);
    }
    if (kind == "hex") {
        if (rest.size() % 2)
            return Error::posix(EINVAL, "hex content needs an even number of digits");
        std::string bytes;
        // Two digits make one byte, so 4a4B yields the two bytes J and K. The even length checked
        // above means substr never returns a single digit.
        for (size_t i = 0; i < rest.size(); i += 2) {
            unsigned v = 0;
            if (std::sscanf(rest.substr(i, 2).c_str(), "%2x", &v) != 1)
                return Error::posix(EINVAL, "bad hex digits");
            bytes += char(v);
        }
        return Content::literal(bytes);
    }
    return Error::posix(EINVAL, "unknown content kind: " + kind);
}

// Reads START+COUNT items separated by commas, so 10+4,20+2 gives {10, 4} and {20, 2} in the order
// written. An empty string gives an empty list. Just the syntax and the 32-bit range are checked
// here, not overlap or the volume's bounds.
Result<std::vector<Extent>> parseExtents(const std::string &s)
{
    std::vector<Extent> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t comma = s.find(',', i);
        std::string item = s.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
        auto plus = item.find('+');
        if (plus == std::string::npos)
            return Error::posix(EINVAL, "extents are START+COUNT: " + item);
        auto a = number32(item.substr(0, plus));
        auto b = number32(item.substr(plus + 1));
        if (!a)
            return a.error();
        if (!b)
            return b.error();
        out.push_back({*a, *b});
        if (comma == std::string::npos)
            break;
        i = comma + 1;
    }
    return out;
}

// Counts bytes, not characters, so a non-ASCII letter in UTF-8 takes more than one of the four
// places. The first byte goes to the top: TEXT becomes 0x54455854.
Result<uint32_t> parseFourCC(const std::string &s)
{
    if (s.size() != 4)
        return Error::posix(EINVAL, "type and creator codes are four characters: " + s);
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16
           | uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// key=value options after the positional words; bare words are flags.
struct Options
{
    // A key given twice keeps its last value, and a bare word is stored with an empty value.
    std::map<std::string, std::string> values;
    // Keys that flag or get found; unused compares values against it.
    std::map<std::string, bool> used;

    // Presence alone decides the result; the value, if there is one, is not looked at.
    bool flag(const std::string &k)
    {
        auto it = values.find(k);
        if (it == values.end())
            return false;
        used[k] = true;
        return true;
    }
    // Null means the key was not given. The pointer refers into values, so it is valid no longer
    // than the Options object.
    const std::string *get(const std::string &k)
    {
        auto it = values.find(k);
        if (it == values.end())
            return nullptr;
        used[k] = true;
        return &it->second;
    }
    // Must run after all flag and get calls of a statement, since a key not yet asked for counts
    // as unknown. Gives the first leftover in key order; callers take an empty result as nothing
    // left.
    std::string unused() const
    {
        for (const auto &[k, v] : values) {
            if (!used.count(k))
                return k;
        }
        return {};
    }
};

Options options(const std::vector<std::string> &w, size_t from)
{
    Options o;
    for (size_t i = from; i < w.size(); ++i) {
        // Splitting at the first = keeps later ones in the value: data=text:a=b has the key data
        // and the value text:a=b.
        auto eq = w[i].find('=');
        if (eq == std::string::npos)
            o.values[w[i]] = "";
        else
            o.values[w[i].substr(0, eq)] = w[i].substr(eq + 1);
    }
    return o;
}

} // namespace

// Reads a number with an optional K, M, G or T suffix in powers of 1024, so 8M is 8388608. A
// suffix on its own fails in number, which then sees an empty string.
Result<uint64_t> parseSize(std::string_view text)
{
    if (text.empty())
        return Error::posix(EINVAL, "a size is missing");
    uint64_t mult = 1;
    char last = text.back();
    if (last == 'K' || last == 'k' || last == 'M' || last == 'm' || last == 'G' || last == 'g'
        || last == 'T' || last == 't') {
        // Setting bit 0x20 lowers an ASCII letter, so four cases cover both spellings; the default
        // case is t.
        switch (last | 0x20) {
        case 'k':
            mult = 1ull << 10;
            break;
        case 'm':
            mult = 1ull << 20;
            break;
        case 'g':
            mult = 1ull << 30;
            break;
        default:
            mult = 1ull << 40;
        }
        text.remove_suffix(1);
    }
    auto v = number(text);
    if (!v)
        return v.error();
    // Dividing instead of multiplying keeps the test itself from overflowing: 16777215T passes,
    // while 16777216T would be 2 to the 64th and is refused.
    if (*v > UINT64_MAX / mult)
        return Error::posix(ERANGE, "size too large");
    return *v * mult;
}

Result<VolumeSpec> parseRecipe(std::string_view text)
{
    VolumeSpec spec;
    size_t lineNo = 0;
    size_t pos = 0;
    // Group numbers handed to generate statements, one per interleaved statement. Numbers below
    // 1000000 on file lines therefore cannot coincide with a generated group.
    uint32_t nextGroup = 1000000;
    // The bound is inclusive and the last line sets pos to size + 1, which ends the loop. For "a"
    // newline "b" pos runs 0, 2, 4, so a last line without a newline is still read, and empty text
    // gives the default spec.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line
            = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the line in the recipe.
        ++lineNo;
        auto words = split(line);
        if (!words)
            return lineError(lineNo, words.error().message);
        auto &w = *words;
        if (w.empty())
            continue;
        const std::string &cmd = w[0];
        auto fail = [&](const std::string &m) { return lineError(lineNo, m); };
        // n includes the statement word itself, so need(2) asks for one argument.
        auto need = [&](size_t n) { return w.size() >= n; };

        if (cmd == "volume") {
            Options o = options(w, 1);
            if (auto v = o.get("size")) {
                auto s = parseSize(*v);
                if (!s)
                    return fail(s.error().message);
                spec.sizeBytes = *s;
            }
            if (auto v = o.get("block-size")) {
                auto s = parseSize(*v);
                // The || reads *s just when parsing succeeded. The upper bound also makes the
                // narrowing to 32 bits below lossless; no other property of the size is checked
                // here.
                if (!s || *s > 65536)
                    return fail("bad block size");
                spec.blockSize = uint32_t(*s);
            }
            if (auto v = o.get("name"))
                spec.name = *v;
            // Flags are assigned outright, so a second volume line that omits one clears it,
            // whereas a keyed option such as size keeps its earlier value when omitted.
            spec.hfsx = o.flag("hfsx");
            spec.caseSensitive = o.flag("case-sensitive");
            // Case sensitivity implies HFSX, but hfsx on its own leaves caseSensitive off.
            if (spec.caseSensitive)
                spec.hfsx = true;
            // This assignment has to stay ahead of journal-needs-init, journal-size and
            // journal-order, each of which switches journaling on; placed after them it would undo
            // that whenever the word journal is absent.
            spec.journaled = o.flag("journal");
            spec.journalNeedsInit = o.flag("journal-needs-init");
            if (spec.journalNeedsInit)
                spec.journaled = true;
            spec.wrapper = o.flag("wrapper");
            if (auto v = o.get("journal-size")) {
                auto s = parseSize(*v);
                if (!s)
                    return fail(s.error().message);
                spec.journalBytes = *s;
                spec.journaled = true;
            }
            if (auto v = o.get("journal-order")) {
                if (*v != "little" && *v != "big")
                    return fail("journal-order is little or big");
                spec.journalLittleEndian = *v == "little";
                spec.journaled = true;
            }
            // This is the 8-byte volume identifier, two hex digits per byte, and not the dashed
            // UUID that volumeUuid derives from such an identifier.
            if (auto v = o.get("uuid")) {
                if (v->size() != 16)
                    return fail("uuid is 16 hex digits (the volume identifier)");
                std::array<uint8_t, 8> id{};
                for (size_t i = 0; i < 8; ++i) {
                    unsigned b = 0;
                    if (std::sscanf(v->substr(2 * i, 2).c_str(), "%2x", &b) != 1)
                        return fail("uuid is 16 hex digits");
                    id[i] = uint8_t(b);
                }
                spec.volumeId = id;
            }
            // The recipe counts seconds from 1970 and the spec holds seconds from 1904, so date=0
            // is stored as 2082844800.
            if (auto v = o.get("date")) {
                auto d = number(*v);
                if (!d || *d + kHFSEpochDelta > 0xFFFFFFFFull)
                    return fail("bad date");
                spec.date = uint32_t(*d + kHFSEpochDelta);
            }
            struct NodeOpt
            {
                const char *key;
                uint32_t *field;
            };
            // Pairs each option with the field it sets so the three share one check. BTHeaderRec
            // keeps the node size in 16 bits, and 32768 is the largest power of two that fits
            // there.
            for (NodeOpt n : {NodeOpt{"catalog-node-size", &spec.catalogNodeSize},
                              NodeOpt{"extents-node-size", &spec.extentsNodeSize},
                              NodeOpt{"attributes-node-size", &spec.attributesNodeSize}}) {
                if (auto v = o.get(n.key)) {
                    auto s = parseSize(*v);
                    if (!s || *s > 32768)
                        return fail(std::string("bad ") + n.key);
                    *n.field = uint32_t(*s);
                }
            }
            struct SizeOpt
            {
                const char *key;
                uint64_t *field;
            };
            // Same scheme for the tree sizes, but these fields are 64 bits wide and take whatever
            // parseSize accepts.
            for (SizeOpt n : {SizeOpt{"catalog-size", &spec.catalogBytes},
                              SizeOpt{"extents-size", &spec.extentsBytes},
                              SizeOpt{"attributes-size", &spec.attributesBytes}}) {
                if (auto v = o.get(n.key)) {
                    auto s = parseSize(*v);
                    if (!s)
                        return fail(s.error().message);
                    *n.field = *s;
                }
            }
            // Comes after the last get and flag above; a new option must be read before this point
            // or it will be refused as unknown.
            if (auto u = o.unused(); !u.empty())
                return fail("unknown volume option: " + u);
        } else if (cmd == "folder") {
            if (!need(2) || w.size() > 2)
                return fail("folder takes a path");
            EntrySpec e;
            e.path = w[1];
            e.kind = EntryKind::Folder;
            spec.entries.push_back(std::move(e));
        } else if (cmd == "file") {
            if (!need(2))
                return fail("file takes a path");
            EntrySpec e;
            e.path = w[1];
            Options o = options(w, 2);
            // One pass per fork, reading data and data-extents, then rsrc and rsrc-extents. The
            // pointers refer to the local e, which is moved into the list only after all options
            // are read.
            for (auto [key, fork] : {std::pair{"data", &e.data}, std::pair{"rsrc", &e.rsrc}}) {
                if (auto v = o.get(key)) {
                    auto c = parseContent(*v);
                    if (!c)
                        return fail(c.error().message);
                    fork->content = *c;
                }
                if (auto v = o.get(std::string(key) + "-extents")) {
                    auto x = parseExtents(*v);
                    if (!x)
                        return fail(x.error().message);
                    fork->extents = *x;
                }
            }
            if (auto v = o.get("pieces")) {
                auto n = number32(*v);
                if (!n || *n == 0)
                    return fail("pieces is a positive number");
                e.data.pieces = *n;
            }
            if (auto v = o.get("rsrc-pieces")) {
                auto n = number32(*v);
                if (!n || *n == 0)
                    return fail("rsrc-pieces is a positive number");
                e.rsrc.pieces = *n;
            }
            if (auto v = o.get("interleave")) {
                auto n = number32(*v);
                // Group 0 is refused because generate uses that value for files that are not
                // interleaved. The option applies to the data fork.
                if (!n || *n == 0)
                    return fail("interleave names a group number");
                e.data.interleaveGroup = *n;
            }
            if (auto v = o.get("type")) {
                auto t = parseFourCC(*v);
                if (!t)
                    return fail(t.error().message);
                e.fileType = *t;
            }
            if (auto v = o.get("creator")) {
                auto t = parseFourCC(*v);
                if (!t)
                    return fail(t.error().message);
                e.creator = *t;
            }
            if (auto v = o.get("hot")) {
                auto t = number32(*v);
                // The top 32-bit value is kHotFileThreadTemperature, reserved for thread records,
                // so a file may not claim it.
                if (!t || *t == kHotFileThreadTemperature)
                    return fail("hot takes a temperature below 4294967295");
                e.hotTemperature = *t;
            }
            if (auto u = o.unused(); !u.empty())
                return fail("unknown file option: " + u);
            spec.entries.push_back(std::move(e));
        } else if (cmd == "symlink") {
            if (w.size() != 3)
                return fail("symlink takes a path and a target");
            EntrySpec e;
            e.path = w[1];
            e.kind = EntryKind::Symlink;
            e.linkTarget = w[2];
            spec.entries.push_back(std::move(e));
        } else if (cmd == "xattr") {
            if (w.size() != 4)
                return fail("xattr takes a path, a name and content");
            auto c = parseContent(w[3]);
            if (!c)
                return fail(c.error().message);
            // Checked before the string below is allocated, so oversized content is refused
            // without reserving memory for it. Exactly 65536 bytes is accepted.
            if (c->size() > 65536)
                return fail("attribute content is too large");
            std::string value(size_t(c->size()), '\0');
            c->fill(0, reinterpret_cast<uint8_t *>(value.data()), value.size());
            EntrySpec *target = nullptr;
            // Compares paths as exact text and keeps the last match, so with two entries of one
            // path the later one receives the attribute. Files made by an earlier generate count
            // too, for example /d/f000003 after generate /d count=5 size=1K.
            for (auto &e : spec.entries) {
                if (e.path == w[1])
                    target = &e;
            }
            if (!target)
                return fail("xattr names a path no earlier line creates");
            target->xattrs.push_back({w[2], value});
        } else if (cmd == "generate") {
            if (!need(2))
                return fail("generate takes a folder");
            Options o = options(w, 2);
            const std::string *count = o.get("count");
            const std::string *size = o.get("size");
            if (!count || !size)
                return fail("generate needs count= and size=");
            auto n = number32(*count);
            auto s = parseSize(*size);
            if (!n || !s)
                return fail("bad count or size");
            uint32_t pieces = 1;
            if (auto v = o.get("pieces")) {
                auto k = number32(*v);
                if (!k || *k == 0)
                    return fail("pieces is a positive number");
                pieces = *k;
            }
            uint64_t seed = 1;
            if (auto v = o.get("seed")) {
                auto k = number(*v);
                if (!k)
                    return fail(k.error().message);
                seed = *k;
            }
            // One group number serves all files of this statement, and nextGroup moves on so that
            // the next interleaved statement gets its own.
            uint32_t group = o.flag("interleave") ? nextGroup++ : 0;
            if (auto u = o.unused(); !u.empty())
                return fail("unknown generate option: " + u);
            // The folder gets its own entry, placed in the list ahead of its files.
            EntrySpec folder;
            folder.path = w[1];
            folder.kind = EntryKind::Folder;
            spec.entries.push_back(folder);
            for (uint32_t i = 0; i < *n; ++i) {
                EntrySpec e;
                char nm[32];
                // Numbering starts at 0, so count=3 gives f000000 to f000002. Six digits is a
                // minimum width; even a ten-digit index fits in the 32 bytes.
                std::snprintf(nm, sizeof nm, "/f%06u", i);
                e.path = w[1] + nm;
                // Gives each file its own seed. Consecutive statement seeds lie 1000003 apart:
                // seed 1 starts at 1000003 and seed 2 at 2000006, so their files share no content
                // seed up to that count.
                e.data.content = Content::seeded(seed * 1000003 + i, *s);
                e.data.pieces = pieces;
                e.data.interleaveGroup = group;
                spec.entries.push_back(std::move(e));
            }
        } else if (cmd == "hotfiles") {
            // hot= on a file line stores a temperature but does not set this; the statement has to
            // be given as well.
            spec.hotFiles = true;
        } else if (cmd == "bootcache") {
            if (!need(2))
                return fail("bootcache takes a path");
            Options o = options(w, 2);
            BootCacheEntry b;
            // The path is taken as written and, unlike in xattr, not looked up among the earlier
            // entries.
            b.path = w[1];
            if (auto v = o.get("batch")) {
                auto n = number32(*v);
                if (!n)
                    return fail(n.error().message);
                b.batch = *n;
            }
            if (auto u = o.unused(); !u.empty())
                return fail("unknown bootcache option: " + u);
            spec.bootCache.push_back(b);
        } else if (cmd == "bootcache-order") {
            if (w.size() != 2 || (w[1] != "little" && w[1] != "big"))
                return fail("bootcache-order is little or big");
            // Independent of journal-order, which sets the byte order of the journal alone.
            spec.playlistLittleEndian = w[1] == "little";
        } else if (cmd == "corrupt") {
            if (!need(2))
                return fail("corrupt takes a kind");
            // The names a recipe may ask for. A new kind has to be added here as well, or parsing
            // refuses it before the spec is returned.
            static const char *kinds[] = {"free-count",
                                          "bitmap-bit",
                                          "btree-header",
                                          "key-order",
                                          "overlap",
                                          "unmounted-bit",
                                          "inconsistent-bit",
                                          "alternate-header-missing",
                                          "valence",
                                          "thread-missing",
                                          "extent-record-missing",
                                          "journal-dirty",
                                          "thread-extra",
                                          "extent-outside",
                                          "extent-record-orphan",
                                          "header-counts",
                                          "node-bitmap",
                                          "alternate-header-signature",
                                          "folder-count"};
            bool known = false;
            for (const char *k : kinds)
                known = known || w[1] == k;
            if (!known)
                return fail("unknown corruption: " + w[1]);
            // Words after the kind are passed on uninterpreted; with none, the range is empty and
            // so is the argument list.
            spec.corruptions.push_back({w[1], std::vector<std::string>(w.begin() + 2, w.end())});
        } else {
            return fail("unknown statement: " + cmd);
        }
    }
    return spec;
}

} // namespace kr::hfsbuild
