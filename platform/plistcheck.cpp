// Structural check of a binary property list before the parser sees it.
//
// Layout: "bplist00", the objects, an offset table (one big-endian offset of
// `offsetSize` bytes per object) and a 32-byte trailer: 6 unused bytes, the
// offset size, the object-reference size, the object count, the top object
// and the offset of the offset table (three 64-bit big-endian numbers).
//
// Every object reachable from the top is checked once; the walk is
// iterative, so no input can exhaust the stack here.

#include "platform/bplist.h"
#include "platform/plist.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kr {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = detail::kBplistTrailerSize;
using detail::readBigEndian;

// Writers use any width from 1 to 8 bytes (libplist itself writes 3).
bool validSize(unsigned n)
{
    return n >= 1 && n <= 8;
}

Error malformed(const std::string &what, uint64_t object)
{
    return Error::posix(EINVAL,
                        "Malformed binary property list: " + what + ".",
                        "object " + std::to_string(object));
}

// What the check learned about one object.
struct ObjectInfo
{
    uint8_t kind = 0;    // high nibble of the marker
    uint64_t count = 0;  // items of an array, entries of a dictionary
    size_t refs = 0;     // position of the first object reference
    bool hasNul = false; // a string holding a NUL character
};

// Object kinds as recorded during the walk; a string with a NUL is marked,
// since such a string cannot be a dictionary key.
constexpr uint8_t kStringWithNul = 0x10;

class Checker
{
public:
    explicit Checker(std::string_view bytes)
        : m_data(reinterpret_cast<const uint8_t *>(bytes.data()))
        , m_size(bytes.size())
    {}

    Status run();

private:
    Status readTrailer();
    Status object(uint64_t index, ObjectInfo &info);
    Status count(uint64_t index, size_t &pos, uint8_t low, uint64_t &result);
    uint64_t reference(size_t pos) const { return readBigEndian(m_data + pos, m_refSize); }

    const uint8_t *m_data;
    size_t m_size;
    unsigned m_offsetSize = 0;
    unsigned m_refSize = 0;
    uint64_t m_objects = 0;
    uint64_t m_top = 0;
    uint64_t m_tableOffset = 0;
};

Status Checker::readTrailer()
{
    if (m_size < kHeaderSize + 1 + 1 + kTrailerSize)
        return malformed("too short", 0);
    if (std::memcmp(m_data, "bplist00", kHeaderSize) != 0)
        return malformed("wrong header", 0);
    const uint8_t *t = m_data + m_size - kTrailerSize;
    m_offsetSize = t[6];
    m_refSize = t[7];
    m_objects = readBigEndian(t + 8, 8);
    m_top = readBigEndian(t + 16, 8);
    m_tableOffset = readBigEndian(t + 24, 8);
    if (!validSize(m_offsetSize) || !validSize(m_refSize))
        return malformed("bad offset or reference size", 0);
    if (m_objects == 0 || m_top >= m_objects)
        return malformed("bad object count or top object", m_top);
    if (m_objects > kPlistMaxObjects)
        return Error::posix(E2BIG, "Binary property list has too many objects.");
    const uint64_t tableEnd = m_size - kTrailerSize;
    if (m_tableOffset <= kHeaderSize || m_tableOffset >= tableEnd
        || m_objects > (tableEnd - m_tableOffset) / m_offsetSize)
        return malformed("offset table outside the data", 0);
    // A reference must be able to name every object.
    if (m_refSize < 8 && m_objects > (uint64_t(1) << (8 * m_refSize)))
        return malformed("reference size too small for the object count", 0);
    return {};
}

// Reads an object's length: the marker's low nibble, or 0xF followed by an
// integer object holding it.
Status Checker::count(uint64_t index, size_t &pos, uint8_t low, uint64_t &result)
{
    if (low != 0xF) {
        result = low;
        return {};
    }
    if (pos >= m_tableOffset)
        return malformed("length past the object area", index);
    uint8_t marker = m_data[pos];
    if ((marker >> 4) != 0x1 || (marker & 0xF) > 3)
        return malformed("bad length", index);
    unsigned n = 1u << (marker & 0xF);
    if (m_tableOffset - pos - 1 < n)
        return malformed("length past the object area", index);
    result = readBigEndian(m_data + pos + 1, n);
    pos += 1 + n;
    return {};
}

Status Checker::object(uint64_t index, ObjectInfo &info)
{
    const uint64_t offset
        = readBigEndian(m_data + m_tableOffset + index * m_offsetSize, m_offsetSize);
    if (offset < kHeaderSize || offset >= m_tableOffset)
        return malformed("offset outside the object area", index);
    const uint8_t marker = m_data[offset];
    const uint8_t kind = marker >> 4;
    const uint8_t low = marker & 0xF;
    size_t pos = offset + 1;
    const uint64_t room = m_tableOffset - pos; // bytes left for the payload
    info.kind = kind;

    switch (kind) {
    case 0x0:
        if (low == 0x8 || low == 0x9)
            return {};
        return malformed("unsupported null or fill object", index);
    case 0x1: {
        if (low > 4)
            return malformed("bad integer size", index);
        unsigned n = 1u << low;
        if (room < n)
            return malformed("integer past the object area", index);
        // 128-bit integers carry unsigned 64-bit numbers; anything wider
        // does not fit a Value.
        if (n == 16 && readBigEndian(m_data + pos, 8) != 0)
            return malformed("integer out of range", index);
        return {};
    }
    case 0x2:
        if (low != 2 && low != 3)
            return malformed("bad real size", index);
        if (room < (1u << low))
            return malformed("real past the object area", index);
        return {};
    case 0x3: {
        if (low != 3 || room < 8)
            return malformed("bad date", index);
        uint64_t bits = readBigEndian(m_data + pos, 8);
        double seconds;
        std::memcpy(&seconds, &bits, sizeof seconds);
        if (!std::isfinite(seconds) || std::fabs(seconds) > detail::kPlistMaxDateSeconds)
            return malformed("date out of range", index);
        return {};
    }
    case 0x4:
    case 0x5:
    case 0x6:
    case 0xA:
    case 0xD:
        break;
    default:
        return malformed("unsupported object type", index);
    }

    uint64_t n = 0;
    if (Status s = count(index, pos, low, n); !s)
        return s;
    const uint64_t left = m_tableOffset - pos;
    const uint8_t *p = m_data + pos;
    switch (kind) {
    case 0x4:
        if (n > left)
            return malformed("data past the object area", index);
        return {};
    case 0x5:
        if (n > left)
            return malformed("string past the object area", index);
        for (uint64_t i = 0; i < n; ++i) {
            if (p[i] & 0x80)
                return malformed("non-ASCII byte in an ASCII string", index);
            info.hasNul |= p[i] == 0;
        }
        return {};
    case 0x6:
        if (n > left / 2)
            return malformed("string past the object area", index);
        for (uint64_t i = 0; i < n; ++i) {
            unsigned unit = readBigEndian(p + 2 * i, 2);
            info.hasNul |= unit == 0;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                unsigned next = i + 1 < n ? readBigEndian(p + 2 * (i + 1), 2) : 0;
                if (next < 0xDC00 || next > 0xDFFF)
                    return malformed("unpaired surrogate in a string", index);
                ++i;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return malformed("unpaired surrogate in a string", index);
            }
        }
        return {};
    default:
        break;
    }

    // Array or dictionary: n (array) or 2n (dictionary) references.
    const uint64_t refs = kind == 0xD ? 2 : 1;
    if (n > left / m_refSize / refs)
        return malformed("references past the object area", index);
    info.count = n;
    info.refs = pos;
    for (uint64_t i = 0; i < refs * n; ++i) {
        if (reference(pos + i * m_refSize) >= m_objects)
            return malformed("reference to a missing object", index);
    }
    return {};
}

Status Checker::run()
{
    if (Status s = readTrailer(); !s)
        return s;

    enum : uint8_t { Unseen, Open, Done };
    std::vector<uint8_t> state(m_objects, Unseen);
    // Number of nodes an object expands to, saturating at the limit.
    std::vector<uint64_t> expanded(m_objects, 0);
    std::vector<uint8_t> kinds(m_objects, 0);

    struct Frame
    {
        uint64_t index;
        ObjectInfo info;
        uint64_t next = 0; // next reference to follow
        uint64_t total = 1;
    };
    std::vector<Frame> stack;

    auto enter = [&](uint64_t index) -> Status {
        ObjectInfo info;
        if (Status s = object(index, info); !s)
            return s;
        kinds[index] = info.kind | (info.hasNul ? kStringWithNul : 0);
        if (info.kind == 0xA || info.kind == 0xD) {
            if (stack.size() >= kPlistMaxDepth)
                return Error::posix(E2BIG,
                                    "Binary property list nested too deeply.",
                                    "object " + std::to_string(index));
            state[index] = Open;
            stack.push_back(Frame{index, info});
        } else {
            state[index] = Done;
            expanded[index] = 1;
        }
        return {};
    };

    if (Status s = enter(m_top); !s)
        return s;
    while (!stack.empty()) {
        Frame &f = stack.back();
        const uint64_t refCount = f.info.kind == 0xD ? 2 * f.info.count : f.info.count;
        if (f.next == refCount) {
            state[f.index] = Done;
            expanded[f.index] = f.total;
            uint64_t total = f.total;
            stack.pop_back();
            if (!stack.empty()) {
                Frame &parent = stack.back();
                parent.total = std::min(parent.total + total, kPlistMaxObjects + 1);
            }
            if (total > kPlistMaxObjects)
                return Error::posix(E2BIG, "Binary property list expands to too many objects.");
            continue;
        }
        const uint64_t child = reference(f.info.refs + f.next * m_refSize);
        const bool isKey = f.info.kind == 0xD && f.next < f.info.count;
        ++f.next;
        if (state[child] == Open)
            return Error::posix(
                ELOOP, "Binary property list refers to itself.", "object " + std::to_string(child));
        if (state[child] == Unseen) {
            const uint64_t parentIndex = f.index; // `f` dies if enter() grows the stack
            if (Status s = enter(child); !s)
                return s;
            if (state[child] == Open) {
                if (isKey)
                    return malformed("dictionary key is not a string", parentIndex);
                continue;
            }
        }
        Frame &top = stack.back();
        if (isKey) {
            // Keys were entered as leaves; they must be strings.
            if (kinds[child] != 0x5 && kinds[child] != 0x6)
                return malformed(kinds[child] & kStringWithNul ? "dictionary key holds a NUL"
                                                               : "dictionary key is not a string",
                                 top.index);
        }
        top.total = std::min(top.total + expanded[child], kPlistMaxObjects + 1);
        if (top.total > kPlistMaxObjects)
            return Error::posix(E2BIG, "Binary property list expands to too many objects.");
    }
    return {};
}

} // namespace

Status validateBinaryPlist(std::string_view bytes)
{
    if (bytes.size() > kPlistMaxInput)
        return Error::posix(E2BIG, "Property list too large.");
    return Checker(bytes).run();
}

} // namespace kr
