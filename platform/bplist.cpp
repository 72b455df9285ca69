// Binary property lists: "bplist00", the objects, an offset table and a
// 32-byte trailer (offset size, reference size, object count, top object,
// offset-table offset). Object markers: 0x08/0x09 booleans, 0x1n integers
// of 2^n bytes (8 bytes signed, 16 bytes for unsigned numbers above
// INT64_MAX), 0x2n reals, 0x33 dates (seconds since 2001 as a double), 0x4n
// data, 0x5n ASCII and 0x6n UTF-16 strings, 0xAn arrays, 0xDn dictionaries
// (n keys, then n values); a length of 15 or more follows the marker as an
// integer object.

#include "platform/bplist.h"

#include "platform/plist.h"
#include "platform/strings.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace kr::detail {

namespace {

// Writes the low `n` bytes of `v`, most significant first: (0x1234, 2) gives 12 34. Higher bytes
// are dropped without notice, so callers pick a width that holds the value.
void appendBigEndian(std::string &out, uint64_t v, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        out.push_back(char(uint8_t(v >> (8 * (n - 1 - i)))));
}

Error malformed(const char *what)
{
    return Error::posix(EINVAL, std::string("Malformed binary property list: ") + what + ".");
}

// ---- reading ------------------------------------------------------------

class Reader
{
public:
    // Keeps a pointer into `bytes`, so the buffer must outlive the Reader. The trailer is found by
    // counting back from the end, which needs at least 32 bytes; its first six bytes are skipped.
    explicit Reader(std::string_view bytes)
        : m_data(reinterpret_cast<const uint8_t *>(bytes.data()))
        , m_size(bytes.size())
    {
        const uint8_t *t = m_data + m_size - kBplistTrailerSize;
        m_offsetSize = t[6];
        m_refSize = t[7];
        m_objects = readBigEndian(t + 8, 8);
        m_top = readBigEndian(t + 16, 8);
        m_table = readBigEndian(t + 24, 8);
    }

    Result<Value> read() { return object(m_top, 0); }

private:
    // The table holds one fixed-width entry per object, so an index is a plain multiplication:
    // with 2-byte offsets and the table at 100, object 3 has its offset in bytes 106 and 107. The
    // index must be below the object count.
    uint64_t offsetOf(uint64_t index) const
    {
        return readBigEndian(m_data + m_table + index * m_offsetSize, m_offsetSize);
    }
    // Length from the marker's low nibble or the integer object after it.
    uint64_t length(size_t &pos, uint8_t low) const
    {
        if (low != 0xF)
            return low;
        unsigned n = 1u << (m_data[pos] & 0xF);
        uint64_t v = readBigEndian(m_data + pos + 1, n);
        pos += 1 + n;
        return v;
    }
    Result<Value> object(uint64_t index, size_t depth);

    const uint8_t *m_data;
    size_t m_size;
    unsigned m_offsetSize = 0;
    unsigned m_refSize = 0;
    uint64_t m_objects = 0;
    uint64_t m_top = 0;
    uint64_t m_table = 0;
};

// The structure (bounds, references, cycles, depth, sizes, surrogates) was
// checked before; this only builds values.
Result<Value> Reader::object(uint64_t index, size_t depth)
{
    size_t pos = offsetOf(index);
    const uint8_t marker = m_data[pos++];
    const uint8_t low = marker & 0xF;
    switch (marker >> 4) {
    case 0x0:
        return Value(low == 0x9);
    case 0x1: {
        const unsigned n = 1u << low;
        // The high eight bytes are skipped, since the writer's 16-byte form carries its number in
        // the low eight. The unsigned result keeps values above INT64_MAX from turning negative.
        if (n == 16)
            return Value(readBigEndian(m_data + pos + 8, 8));
        uint64_t v = readBigEndian(m_data + pos, n);
        // Eight-byte integers are signed; shorter ones unsigned.
        return Value(static_cast<int64_t>(v));
    }
    case 0x2: {
        // Only a 4-byte real needs this branch: its bits must pass through a float before widening
        // to double. memcpy moves the bit pattern without breaking the aliasing rules.
        if (low == 2) {
            uint32_t bits = uint32_t(readBigEndian(m_data + pos, 4));
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return Value(double(f));
        }
        uint64_t bits = readBigEndian(m_data + pos, 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Value(d);
    }
    case 0x3: {
        uint64_t bits = readBigEndian(m_data + pos, 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Value(Value::Date{d});
    }
    case 0x4: {
        uint64_t n = length(pos, low);
        return Value(Value::Data(m_data + pos, m_data + pos + n));
    }
    case 0x5: {
        uint64_t n = length(pos, low);
        return Value(std::string(reinterpret_cast<const char *>(m_data + pos), n));
    }
    case 0x6: {
        // The length counts 16-bit units, not characters or bytes, hence the steps of two bytes.
        // The reserve is only a starting size, as a unit can need up to three bytes in UTF-8.
        uint64_t n = length(pos, low);
        std::string text;
        text.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t unit = uint32_t(readBigEndian(m_data + pos + 2 * i, 2));
            // A high surrogate takes the following unit with it, and the extra ++i keeps that unit
            // from being read again. D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                uint32_t next = uint32_t(readBigEndian(m_data + pos + 2 * (++i), 2));
                unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
            }
            appendUtf8(text, unit);
        }
        return Value(std::move(text));
    }
    case 0xA: {
        uint64_t n = length(pos, low);
        Value::Array items;
        items.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            Result<Value> item
                = object(readBigEndian(m_data + pos + i * m_refSize, m_refSize), depth + 1);
            if (!item)
                return item;
            items.push_back(std::move(*item));
        }
        return Value(std::move(items));
    }
    case 0xD: {
        uint64_t n = length(pos, low);
        Value::Dictionary entries;
        for (uint64_t i = 0; i < n; ++i) {
            Result<Value> key
                = object(readBigEndian(m_data + pos + i * m_refSize, m_refSize), depth + 1);
            if (!key)
                return key;
            if (!key->isString())
                return malformed("dictionary key is not a string");
            // Values follow all the keys, so the value of key i is reference n + i: with three
            // entries, key 0 goes with reference 3.
            Result<Value> item
                = object(readBigEndian(m_data + pos + (n + i) * m_refSize, m_refSize), depth + 1);
            if (!item)
                return item;
            // When two keys are equal, the later entry replaces the earlier one.
            entries.insert_or_assign(key->asString(), std::move(*item));
        }
        return Value(std::move(entries));
    }
    default:
        return malformed("unsupported object type");
    }
}

// ---- writing ------------------------------------------------------------

// Appends UTF-16BE units of valid UTF-8 text; false for invalid text.
bool appendUtf16(std::string &out, std::string_view s, uint64_t &units)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    units = 0;
    while (p < end) {
        uint32_t c = *p++;
        int more = 0;
        uint32_t min = 0;
        if (c >= 0x80) {
            // The lead byte gives the number of continuation bytes, its own payload bits and the
            // smallest code point that needs this length.
            if ((c & 0xE0) == 0xC0)
                more = 1, min = 0x80, c &= 0x1F;
            else if ((c & 0xF0) == 0xE0)
                more = 2, min = 0x800, c &= 0x0F;
            else if ((c & 0xF8) == 0xF0)
                more = 3, min = 0x10000, c &= 0x07;
            else
                return false;
            // Checked before the loop below, which would otherwise read past the end of a
            // truncated sequence.
            if (end - p < more)
                return false;
            for (int i = 0; i < more; ++i) {
                if ((p[i] & 0xC0) != 0x80)
                    return false;
                c = (c << 6) | (p[i] & 0x3F);
            }
            p += more;
            // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence
            // must reach. Surrogate code points are refused as well, because in UTF-16 they would
            // read as halves of a pair.
            if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                return false;
        }
        if (c >= 0x10000) {
            // For U+1F600 the remainder is 0xF600; its upper ten bits, 0x3D, give D83D and its
            // lower ten, 0x200, give DE00.
            c -= 0x10000;
            appendBigEndian(out, 0xD800 + (c >> 10), 2);
            appendBigEndian(out, 0xDC00 + (c & 0x3FF), 2);
            units += 2;
        } else {
            appendBigEndian(out, c, 2);
            units += 1;
        }
    }
    return true;
}

// Works in two passes: flatten() gives each object an index and records the container references,
// then write() emits the objects in index order. The split is needed because the width of a
// reference depends on the final object count. Entries point into the caller's tree, which must
// stay unchanged until write() returns.
class Writer
{
public:
    Result<std::string> write(const Value &top);

private:
    // One object to write: a value, or a dictionary key (a plain string).
    struct Entry
    {
        // Exactly one of the two pointers is set.
        const Value *value = nullptr;
        const std::string *key = nullptr;
        size_t firstRef = 0; // into m_refs, for containers
    };

    Result<uint64_t> flatten(const Value &v, size_t depth);
    uint64_t stringIndex(const std::string &s, const Value *value);
    Status writeObject(const Entry &e);
    void writeMarker(uint8_t kind, uint64_t count);
    Status writeString(const std::string &s);

    std::vector<Entry> m_entries;
    // The references of all containers, each container's in one unbroken run that starts at its
    // `firstRef`.
    std::vector<uint64_t> m_refs;
    // Finds the entry of a string already seen. The views borrow the characters of the caller's
    // strings.
    std::unordered_map<std::string_view, uint64_t> m_strings;
    std::string m_out;
    unsigned m_refSize = 1;
};

// Keys and string values share one table, so {"a": "a"} writes a single string that both
// references name. The first occurrence decides whether the entry holds a value or a key; both are
// written alike.
uint64_t Writer::stringIndex(const std::string &s, const Value *value)
{
    auto [it, added] = m_strings.try_emplace(std::string_view(s), m_entries.size());
    if (added)
        m_entries.push_back(Entry{value, value ? nullptr : &s, 0});
    return it->second;
}

// Returns the index of `v` after adding it and everything below it. A container takes its index
// before its children, which makes the top object index 0.
Result<uint64_t> Writer::flatten(const Value &v, size_t depth)
{
    switch (v.type()) {
    case Value::Type::Null:
        return Error::posix(EINVAL, "A property list cannot hold an empty value.");
    case Value::Type::String:
        return stringIndex(v.asString(), &v);
    case Value::Type::Array:
    case Value::Type::Dictionary: {
        // Only containers are limited, so a scalar may still sit at the maximum depth itself.
        if (depth >= kPlistMaxDepth)
            return Error::posix(E2BIG, "Property list nested too deeply.");
        const uint64_t index = m_entries.size();
        m_entries.push_back(Entry{&v, nullptr, 0});
        // References are collected in a buffer of their own first, since
        // children append theirs while we walk.
        std::vector<uint64_t> refs;
        if (v.isArray()) {
            refs.reserve(v.asArray().size());
            for (const Value &item : v.asArray()) {
                Result<uint64_t> child = flatten(item, depth + 1);
                if (!child)
                    return child;
                refs.push_back(*child);
            }
        } else {
            const auto &dict = v.asDictionary();
            refs.reserve(2 * dict.size());
            // Both loops walk the same unchanged dictionary and so meet the entries in the same
            // order, which keeps key i and value n + i together.
            for (const auto &entry : dict)
                refs.push_back(stringIndex(entry.first, nullptr));
            for (const auto &entry : dict) {
                Result<uint64_t> child = flatten(entry.second, depth + 1);
                if (!child)
                    return child;
                refs.push_back(*child);
            }
        }
        // The entry is looked up again by index because the recursion may have reallocated
        // `m_entries`. Inner containers finish first: for [[a], b] the inner run starts at 0 and
        // the outer one at 1.
        m_entries[index].firstRef = m_refs.size();
        m_refs.insert(m_refs.end(), refs.begin(), refs.end());
        return index;
    }
    default:
        // Values other than strings are not shared; two equal integers become two objects.
        m_entries.push_back(Entry{&v, nullptr, 0});
        return m_entries.size() - 1;
    }
}

// Counts up to 14 fit in the marker, so 14 bytes of data begin with 4E. From 15 on the nibble is F
// and the smallest fitting integer object follows: 15 gives 4F 10 0F, and 300 gives 4F 11 01 2C.
void Writer::writeMarker(uint8_t kind, uint64_t count)
{
    if (count < 15) {
        m_out.push_back(char((kind << 4) | count));
        return;
    }
    m_out.push_back(char((kind << 4) | 0xF));
    if (count < 0x100) {
        m_out.push_back(char(0x10));
        appendBigEndian(m_out, count, 1);
    } else if (count < 0x10000) {
        m_out.push_back(char(0x11));
        appendBigEndian(m_out, count, 2);
    } else if (count < 0x100000000ULL) {
        m_out.push_back(char(0x12));
        appendBigEndian(m_out, count, 4);
    } else {
        m_out.push_back(char(0x13));
        appendBigEndian(m_out, count, 8);
    }
}

Status Writer::writeString(const std::string &s)
{
    if (s.find('\0') != std::string::npos)
        return Error::posix(EINVAL, "A property-list string cannot hold a NUL character.");
    // An empty string stays ASCII and is written as the single byte 50.
    bool ascii = true;
    for (unsigned char c : s)
        ascii &= c < 0x80;
    if (ascii) {
        writeMarker(0x5, s.size());
        m_out += s;
        return {};
    }
    // The units go to a buffer of their own because their count has to be written before them.
    std::string units;
    units.reserve(2 * s.size());
    uint64_t count = 0;
    if (!appendUtf16(units, s, count))
        return Error::posix(EINVAL, "A property-list string must be valid UTF-8.");
    writeMarker(0x6, count);
    m_out += units;
    return {};
}

Status Writer::writeObject(const Entry &e)
{
    if (e.key)
        return writeString(*e.key);
    const Value &v = *e.value;
    switch (v.type()) {
    case Value::Type::String:
        return writeString(v.asString());
    case Value::Type::Bool:
        m_out.push_back(char(v.toBool() ? 0x09 : 0x08));
        return {};
    case Value::Type::Integer: {
        int64_t n = v.toInt64();
        // Negative numbers take eight bytes whatever their size, because the reader treats shorter
        // integers as unsigned: FF in one byte would come back as 255, not -1.
        if (n < 0) {
            m_out.push_back(char(0x13));
            appendBigEndian(m_out, uint64_t(n), 8);
            return {};
        }
        [[fallthrough]];
    }
    case Value::Type::UnsignedInteger: {
        uint64_t n = v.isSigned() ? uint64_t(v.toInt64()) : v.toUInt64();
        if (n < 0x100) {
            m_out.push_back(char(0x10));
            appendBigEndian(m_out, n, 1);
        } else if (n < 0x10000) {
            m_out.push_back(char(0x11));
            appendBigEndian(m_out, n, 2);
        } else if (n < 0x100000000ULL) {
            m_out.push_back(char(0x12));
            appendBigEndian(m_out, n, 4);
        } else if (n <= uint64_t(std::numeric_limits<int64_t>::max())) {
            m_out.push_back(char(0x13));
            appendBigEndian(m_out, n, 8);
        } else {
            // Eight zero bytes in front make the 16-byte form; with the eight-byte marker the
            // number would be read as negative.
            m_out.push_back(char(0x14));
            appendBigEndian(m_out, 0, 8);
            appendBigEndian(m_out, n, 8);
        }
        return {};
    }
    case Value::Type::Real: {
        double d = v.toReal();
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        m_out.push_back(char(0x23));
        appendBigEndian(m_out, bits, 8);
        return {};
    }
    case Value::Type::Date: {
        double d = v.toDate().sinceReferenceDate;
        // NaN needs the isfinite test, since its comparison with the limit is false. The limit
        // itself is accepted on either side of 2001.
        if (!std::isfinite(d) || std::fabs(d) > kPlistMaxDateSeconds)
            return Error::posix(EINVAL, "Date out of the range a property list can hold.");
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        m_out.push_back(char(0x33));
        appendBigEndian(m_out, bits, 8);
        return {};
    }
    case Value::Type::Data: {
        const Value::Data &d = v.asData();
        writeMarker(0x4, d.size());
        m_out.append(reinterpret_cast<const char *>(d.data()), d.size());
        return {};
    }
    case Value::Type::Array:
    case Value::Type::Dictionary: {
        const bool dict = v.isDictionary();
        const uint64_t n = v.size();
        writeMarker(dict ? 0xD : 0xA, n);
        const uint64_t refs = dict ? 2 * n : n;
        // A dictionary has two references per entry, already laid out as keys, then values, by
        // flatten().
        for (uint64_t i = 0; i < refs; ++i)
            appendBigEndian(m_out, m_refs[e.firstRef + i], m_refSize);
        return {};
    }
    case Value::Type::Null:
        break;
    }
    return Error::posix(EINVAL, "A property list cannot hold an empty value.");
}

unsigned widthFor(uint64_t v)
{
    if (v < 0x100)
        return 1;
    if (v < 0x10000)
        return 2;
    if (v < 0x100000000ULL)
        return 4;
    return 8;
}

Result<std::string> Writer::write(const Value &top)
{
    Result<uint64_t> root = flatten(top, 0);
    if (!root)
        return root.error();
    // Must be set before the first object is written, as containers use it for their references.
    // The count is one more than the highest index, so it fits each of them.
    m_refSize = widthFor(m_entries.size());
    m_out.reserve(64 + m_entries.size() * 8);
    m_out = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.reserve(m_entries.size());
    for (const Entry &e : m_entries) {
        // Offsets count from the start of the output, header included, so the first is 8.
        offsets.push_back(m_out.size());
        if (Status s = writeObject(e); !s)
            return s.error();
    }
    const uint64_t table = m_out.size();
    // The table begins after the last object, so a width that holds its position holds each object
    // offset too.
    const unsigned offsetSize = widthFor(table);
    for (uint64_t off : offsets)
        appendBigEndian(m_out, off, offsetSize);
    // These fields must match the positions the Reader constructor uses: 6 and 7 for the sizes,
    // then 8, 16 and 24 for the three numbers.
    m_out.append(6, '\0');
    m_out.push_back(char(offsetSize));
    m_out.push_back(char(m_refSize));
    appendBigEndian(m_out, m_entries.size(), 8);
    appendBigEndian(m_out, *root, 8);
    appendBigEndian(m_out, table, 8);
    // A member is not moved implicitly on return; without std::move the whole output would be
    // copied.
    return std::move(m_out);
}

} // namespace

Result<Value> readBinaryPlist(std::string_view bytes)
{
    return Reader(bytes).read();
}

// Each call needs a new Writer, because write() does not clear the tables it fills.
Result<std::string> writeBinaryPlist(const Value &value)
{
    return Writer().write(value);
}

} // namespace kr::detail
