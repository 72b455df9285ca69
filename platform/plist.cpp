// Property-list codecs: the XML form over libplist 2.2, the binary form by
// our own reader and writer (bplist.cpp) after validateBinaryPlist().
//
// libplist keeps every integer as a uint64_t plus a width: 8 bytes for
// numbers up to INT64_MAX and for negatives (two's complement), 16 bytes for
// unsigned numbers above INT64_MAX. The width has no accessor, but the XML
// writer shows it (a negative prints with its sign), so a number with the
// top bit set is told apart by printing a copy of its node; a wide node is
// made by parsing it from text. Dates have a 32-bit accessor; dates beyond
// it are read back from their XML text and written through a one-object
// binary plist that carries the exact seconds.
//
// libplist trusts its input (it follows binary references without bounds
// and recurses once per nesting level), so binary input passes
// validateBinaryPlist() first and XML input a nesting scan.

#include "platform/plist.h"

#include "platform/bplist.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <plist/plist.h>

namespace kr {

namespace {

// plist_free() releases a node with everything below it, so a Node may hold only a root or a node
// not yet attached to a parent.
struct NodeFree
{
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeFree>;

// For the dictionary keys the libplist iterator hands out, which the caller must release with
// free().
struct MallocFree
{
    void operator()(char *p) const { std::free(p); }
};
using CText = std::unique_ptr<char, MallocFree>;

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool validUtf8(std::string_view s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        // The lead byte gives the number of continuation bytes and the smallest value that needs
        // that length. E2 82 AC has two to follow and yields 0x20AC, which passes its minimum of
        // 0x800; C0 80 yields 0, below 0x80, and is refused as overlong.
        unsigned c = *p++;
        if (c < 0x80)
            continue;
        int more;
        unsigned min;
        if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, c &= 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // text is refused without reading past it.
        if (end - p < more)
            return false;
        for (int i = 0; i < more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        p += more;
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
    }
    return true;
}

Error malformed(const std::string &what)
{
    return Error::posix(EINVAL, "Malformed property list: " + what + ".");
}

// The XML text libplist writes for a copy of one node.
std::string nodeXml(plist_t node)
{
    Node copy(plist_copy(node));
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(copy.get(), &xml, &length);
    // If libplist gives no text the result is empty; fromNode() then finds no minus sign in it,
    // and parseXmlDate() finds no date.
    std::string text = xml ? std::string(xml, length) : std::string();
    if (xml)
        plist_to_xml_free(xml);
    return text;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 is the day number of 1970-01-01 on this count.
    // That date becomes year 1969 in era 4, with yoe 369, doy 306 and doe 135080, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Seconds since 2001 from libplist's "<date>YYYY-MM-DDTHH:MM:SSZ</date>".
bool parseXmlDate(const std::string &xml, double &seconds)
{
    size_t at = xml.find("<date>");
    if (at == std::string::npos)
        return false;
    long long y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(xml.c_str() + at + 6, "%lld-%u-%uT%u:%u:%uZ", &y, &mo, &d, &h, &mi, &s) != 6)
        return false;
    // A second of 60 is let through, as a leap second is written that way. On any false return
    // `seconds` is left untouched.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    const double unix = double(daysFromCivil(y, mo, d)) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
    seconds = unix - Value::Date::kUnixOffset;
    return true;
}

// Copies a libplist tree into a Value, recursing once per container level. `node` stays owned by
// the caller, and `depth` is the number of containers around it: the root has 0, so a container at
// depth 511 is accepted and one at 512 is refused. The first error met below ends the whole
// conversion.
Result<Value> fromNode(plist_t node, size_t depth)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Values up to INT64_MAX read the same signed or unsigned, so the costlier text check is
        // left to numbers with the top bit set. For example, -1 arrives here as 2^64 - 1 and only
        // its printed "-1" tells it from the unsigned number.
        if (v <= uint64_t(std::numeric_limits<int64_t>::max()))
            return Value(int64_t(v));
        // Top bit set: a negative number or an unsigned one above INT64_MAX.
        if (nodeXml(node).find("<integer>-") != std::string::npos)
            return Value(static_cast<int64_t>(v));
        return Value(v);
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char *p = plist_get_string_ptr(node, &length);
        // The length comes from libplist rather than from a search for a NUL; a null pointer gives
        // an empty string.
        std::string text(p ? p : "", p ? length : 0);
        if (!validUtf8(text))
            return malformed("string is not valid UTF-8");
        return Value(std::move(text));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char *p = plist_get_data_ptr(node, &length);
        const auto *b = reinterpret_cast<const uint8_t *>(p);
        return Value(Value::Data(b, b + (p ? length : 0)));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        double seconds = double(sec) + double(usec) / 1e6;
        // The two ends of the int32_t range are taken as a sign that the date did not fit, so even
        // a date exactly there is read from the text. toNode() keeps both ends out of the 32-bit
        // form for the same reason.
        if (sec == std::numeric_limits<int32_t>::min()
            || sec == std::numeric_limits<int32_t>::max()) {
            // Beyond the accessor's range: take the whole seconds from the text.
            if (!parseXmlDate(nodeXml(node), seconds))
                return malformed("unreadable date");
        }
        return Value(Value::Date{seconds});
    }
    case PLIST_ARRAY: {
        if (depth >= kPlistMaxDepth)
            return Error::posix(E2BIG, "Property list nested too deeply.");
        Value::Array items;
        items.reserve(plist_array_get_size(node));
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        for (;;) {
            plist_t item = nullptr;
            // The item is borrowed from the array and must not be freed here. The iterator is a
            // separate allocation, so each way out of the loop has to free it.
            plist_array_next_item(node, it, &item);
            if (!item)
                break;
            Result<Value> v = fromNode(item, depth + 1);
            if (!v) {
                std::free(it);
                return v;
            }
            items.push_back(std::move(*v));
        }
        std::free(it);
        return Value(std::move(items));
    }
    case PLIST_DICT: {
        if (depth >= kPlistMaxDepth)
            return Error::posix(E2BIG, "Property list nested too deeply.");
        Value::Dictionary entries;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *rawKey = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &rawKey, &item);
            // Takes ownership before any test, so the key is released on the error returns as well
            // as after a normal pass.
            CText key(rawKey);
            if (!item)
                break;
            if (!key || !validUtf8(key.get())) {
                std::free(it);
                return malformed("key is not valid UTF-8");
            }
            Result<Value> v = fromNode(item, depth + 1);
            if (!v) {
                std::free(it);
                return v;
            }
            // Should a key come up twice, the later value replaces the earlier one.
            entries.insert_or_assign(std::string(key.get()), std::move(*v));
        }
        std::free(it);
        return Value(std::move(entries));
    }
    default:
        return Error::posix(EINVAL, "Property list holds an unsupported object type.");
    }
}

// The deepest element nesting of an XML text, counted conservatively over
// tags; comments, processing instructions and declarations do not count.
size_t xmlNesting(std::string_view text)
{
    // Counts every open element, not just containers:
    // "<plist><array><string>x</string></array></plist>" gives 3. The text need not be well
    // formed, as the parser has not seen it yet.
    size_t depth = 0, deepest = 0;
    size_t i = 0;
    // A construct without its end mark moves `i` to the end of the text, which finishes the scan.
    auto skipPast = [&](std::string_view end) {
        size_t at = text.find(end, i);
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    while (i < text.size()) {
        size_t lt = text.find('<', i);
        if (lt == std::string_view::npos)
            break;
        i = lt + 1;
        std::string_view rest = text.substr(lt);
        // The comment and CDATA tests must come before the plain "<!" test, which would match them
        // too and stop at the first ">" inside them. Tags within a comment or CDATA section are
        // thereby not counted.
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else if (rest.starts_with("</")) {
            // A stray closing tag at depth 0 is ignored; otherwise the unsigned counter would wrap
            // to a huge value.
            if (depth > 0)
                --depth;
            skipPast(">");
        } else {
            size_t gt = text.find('>', i);
            // An element such as "<true/>" opens and closes at once and adds no level. A tag with
            // no ">" at all counts as opened.
            const bool selfClosing
                = gt != std::string_view::npos && gt > lt + 1 && text[gt - 1] == '/';
            if (!selfClosing)
                deepest = std::max(deepest, ++depth);
            i = gt == std::string_view::npos ? text.size() : gt + 1;
        }
    }
    return deepest;
}

// A node parsed from a one-object binary plist: "bplist00", the object, a
// one-entry offset table and the trailer.
Node nodeFromObject(const uint8_t *object, size_t size)
{
    std::string b("bplist00");
    b.append(reinterpret_cast<const char *>(object), size);
    // The offset has to fit in the trailer's last byte. The largest object passed in has 17 bytes,
    // which puts the table at 8 + 17 = 25.
    const size_t tableOffset = b.size();
    // The single table entry: the object starts right after the 8-byte header.
    b.push_back(char(8));
    // The fields in order are six unused bytes, an offset size of 1, a reference size of 1, an
    // object count of 1, top object 0 and the table's offset, the last three as 64-bit big-endian
    // numbers.
    const uint8_t trailer[32] = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(tableOffset)};
    b.append(reinterpret_cast<const char *>(trailer), sizeof trailer);
    plist_t node = nullptr;
    // If parsing fails `node` stays null, and the callers test the returned Node for that.
    plist_from_bin(b.data(), uint32_t(b.size()), &node);
    return Node(node);
}

// Makes a 16-byte integer node, the width libplist uses for numbers above INT64_MAX;
// plist_new_uint() would store 8 bytes and the number would print as negative. Marker 0x14 means
// an integer of 2^4 bytes. The upper eight stay zero and the lower eight hold `v` big-endian, so
// 2^63 has 0x80 in object[9] and zeros after it.
Node wideUnsigned(uint64_t v)
{
    uint8_t object[17] = {0x14};
    for (int i = 0; i < 8; ++i)
        object[9 + i] = uint8_t(v >> (56 - 8 * i));
    return nodeFromObject(object, sizeof object);
}

// Makes a date node from the full double, for dates that plist_new_date() cannot take in its
// 32-bit seconds. Marker 0x33 is followed by the eight bytes of the double, highest first.
Node exactDate(double seconds)
{
    uint8_t object[9] = {0x33};
    uint64_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    for (int i = 0; i < 8; ++i)
        object[1 + i] = uint8_t(bits >> (56 - 8 * i));
    return nodeFromObject(object, sizeof object);
}

// Dates the encoders take: the range the decoder accepts.
constexpr double kMaxDateSeconds = detail::kPlistMaxDateSeconds;

// Builds the libplist tree for a value, children before they are attached to their parent. Until
// then each node is held by a Node, so an error deep in the tree frees all that was built so far.
// `depth` counts the enclosing containers as in fromNode(), and both directions refuse the same
// level.
Result<Node> toNode(const Value &value, size_t depth, bool xml)
{
    switch (value.type()) {
    case Value::Type::Null:
        return Error::posix(EINVAL, "A property list cannot hold an empty value.");
    case Value::Type::String: {
        const std::string &s = value.asString();
        // plist_new_string() takes a C string and would silently cut the text at the first NUL.
        if (s.find('\0') != std::string::npos)
            return Error::posix(EINVAL, "A property-list string cannot hold a NUL character.");
        if (!validUtf8(s))
            return Error::posix(EINVAL, "A property-list string must be valid UTF-8.");
        return Node(plist_new_string(s.c_str()));
    }
    case Value::Type::Integer:
        // The cast keeps the two's complement bits, which libplist prints with a minus sign at
        // this 8-byte width.
        return Node(plist_new_uint(static_cast<uint64_t>(value.toInt64())));
    case Value::Type::UnsignedInteger: {
        uint64_t v = value.toUInt64();
        // Small unsigned numbers use the ordinary width and so come back from fromNode() as signed
        // integers: an unsigned 5 is read as the integer 5.
        if (v <= uint64_t(std::numeric_limits<int64_t>::max()))
            return Node(plist_new_uint(v));
        Node n = wideUnsigned(v);
        if (!n)
            return Error::posix(EINVAL, "Could not encode an unsigned integer.");
        return n;
    }
    case Value::Type::Real:
        return Node(plist_new_real(value.toReal()));
    case Value::Type::Bool:
        return Node(plist_new_bool(value.toBool()));
    case Value::Type::Data: {
        const Value::Data &d = value.asData();
        return Node(plist_new_data(reinterpret_cast<const char *>(d.data()), d.size()));
    }
    case Value::Type::Date: {
        double seconds = value.toDate().sinceReferenceDate;
        // The finite test is needed on its own, since a NaN compares false with any limit and
        // would pass the range test.
        if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxDateSeconds)
            return Error::posix(EINVAL, "Date out of the range a property list can hold.");
        // The XML form has whole seconds; round down as other writers do.
        double whole = std::floor(seconds);
        int64_t usec = xml ? 0 : std::llround((seconds - whole) * 1e6);
        if (usec >= 1000000) {
            whole += 1;
            usec = 0;
        }
        // Leaves out INT32_MIN and INT32_MAX, which fromNode() reads as out of range. Dates there
        // or beyond are written through exactDate().
        if (whole >= std::numeric_limits<int32_t>::min() + 1.0
            && whole <= std::numeric_limits<int32_t>::max() - 1.0)
            return Node(plist_new_date(int32_t(whole), int32_t(usec)));
        Node n = exactDate(xml ? whole : seconds);
        if (!n)
            return Error::posix(EINVAL, "Could not encode a date.");
        return n;
    }
    case Value::Type::Array: {
        if (depth >= kPlistMaxDepth)
            return Error::posix(E2BIG, "Property list nested too deeply.");
        Node array(plist_new_array());
        for (const Value &item : value.asArray()) {
            Result<Node> child = toNode(item, depth + 1, xml);
            if (!child)
                return child.error();
            // The array takes over the child, so the Node must let go of it or the child would be
            // freed twice.
            plist_array_append_item(array.get(), child->release());
        }
        return array;
    }
    case Value::Type::Dictionary: {
        if (depth >= kPlistMaxDepth)
            return Error::posix(E2BIG, "Property list nested too deeply.");
        Node dict(plist_new_dict());
        for (const auto &[key, item] : value.asDictionary()) {
            // Keys are passed on as C strings, so a NUL would shorten one and could make two
            // different keys equal.
            if (key.find('\0') != std::string::npos || !validUtf8(key))
                return Error::posix(EINVAL, "A property-list key must be valid UTF-8 without NUL.");
            Result<Node> child = toNode(item, depth + 1, xml);
            if (!child)
                return child.error();
            plist_dict_set_item(dict.get(), key.c_str(), child->release());
        }
        return dict;
    }
    }
    return Error::posix(EINVAL, "Unknown value type.");
}

} // namespace

Result<Value> decodePlist(std::string_view bytes)
{
    if (bytes.empty())
        return malformed("no data");
    // This limit of 2^30 bytes also makes the cast to uint32_t below lossless.
    if (bytes.size() > kPlistMaxInput)
        return Error::posix(E2BIG, "Property list too large.");
    plist_t root = nullptr;
    // Only "bplist" is compared, so data with another version after it still goes the binary way,
    // where validateBinaryPlist() refuses it for its header instead of it being tried as XML.
    if (bytes.starts_with("bplist")) {
        // Must come before readBinaryPlist(), which is given only data whose offsets, references
        // and nesting have passed this check.
        if (Status s = validateBinaryPlist(bytes); !s)
            return s.error();
        return detail::readBinaryPlist(bytes);
    } else {
        if (xmlNesting(bytes) > kPlistMaxDepth + 1)
            return Error::posix(E2BIG, "Property list nested too deeply.");
        plist_from_xml(bytes.data(), uint32_t(bytes.size()), &root);
    }
    if (!root)
        return malformed("not a property list");
    // Owns the whole tree while fromNode() walks it, and frees it on success and on error alike.
    Node owner(root);
    return fromNode(root, 0);
}

Result<std::string> encodeBinaryPlist(const Value &value)
{
    return detail::writeBinaryPlist(value);
}

Result<std::string> encodeXmlPlist(const Value &value)
{
    // With `true`, dates are rounded down to whole seconds: 10.9 is written as 10 and -0.5 as -1.
    Result<Node> root = toNode(value, 0, true);
    if (!root)
        return root.error();
    char *out = nullptr;
    uint32_t length = 0;
    plist_to_xml(root->get(), &out, &length);
    if (!out || length == 0)
        return Error::posix(EINVAL, "Could not encode the property list.");
    // The text is copied out first, because the buffer belongs to libplist and has to go back
    // through its own free function.
    std::string text(out, length);
    plist_to_xml_free(out);
    return text;
}

} // namespace kr
