/*
 * Builds small executables for tests in memory, as byte strings. A universal file starts as a
 * zeroed header and table, whose entries are patched in place as each slice gets its offset; a
 * thin file is only appended to, word by word. Nothing checks a spec for sense, so a test can ask
 * for a header that contradicts what follows it.
 */
#include "tests/support/machofile.h"

namespace kr::test {

std::string bytePattern(char tag, size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(tag + (i * 7) % 13);
    return s;
}

void putBig32(std::string &out, size_t at, uint32_t v)
{
    out[at] = char(v >> 24);
    out[at + 1] = char(v >> 16);
    out[at + 2] = char(v >> 8);
    out[at + 3] = char(v);
}

std::string universalFile(const std::vector<SliceSpec> &slices)
{
    std::string out(8 + 20 * slices.size(), '\0');
    putBig32(out, 0, 0xCAFEBABE);
    putBig32(out, 4, uint32_t(slices.size()));
    for (size_t i = 0; i < slices.size(); ++i) {
        const size_t alignment = size_t(1) << slices[i].align;
        // Rounds up to the next multiple: with one slice and align 12, the 28 bytes of header and
        // table put the slice at 4096.
        const size_t offset = (out.size() + alignment - 1) / alignment * alignment;
        out.resize(offset, '\0');
        const size_t entry = 8 + 20 * i;
        putBig32(out, entry, slices[i].cpuType);
        putBig32(out, entry + 4, 3);
        putBig32(out, entry + 8, uint32_t(offset));
        putBig32(out, entry + 12, uint32_t(slices[i].bytes.size()));
        putBig32(out, entry + 16, slices[i].align);
        out += slices[i].bytes;
    }
    return out;
}

std::string thinMachO(const ThinSpec &spec)
{
    std::string out;
    auto put = [&](uint32_t v) {
        if (spec.bigEndian) {
            out.push_back(char(v >> 24));
            out.push_back(char(v >> 16));
            out.push_back(char(v >> 8));
            out.push_back(char(v));
        } else {
            out.push_back(char(v));
            out.push_back(char(v >> 8));
            out.push_back(char(v >> 16));
            out.push_back(char(v >> 24));
        }
    };
    // A count or size that is set changes only the header; the commands written below stay the
    // same.
    const uint32_t count
        = spec.commandCount >= 0 ? uint32_t(spec.commandCount) : uint32_t(spec.commands.size());
    const uint32_t bytes = spec.commandBytes >= 0 ? uint32_t(spec.commandBytes)
                                                  : uint32_t(16 * spec.commands.size());
    put(spec.is64 ? 0xFEEDFACF : 0xFEEDFACE);
    put(spec.cpuType);
    put(3);
    put(spec.fileType);
    put(count);
    put(bytes);
    put(0);
    if (spec.is64)
        put(0);
    for (uint32_t type : spec.commands) {
        put(type);
        put(16);
        put(0);
        put(0);
    }
    if (out.size() < spec.padTo)
        out.resize(spec.padTo, '\0');
    return out;
}

} // namespace kr::test
