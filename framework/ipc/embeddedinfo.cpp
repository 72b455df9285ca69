/*
 * Pulls one named section out of an ELF file and decodes it as a property list. It reads only what
 * it needs: the 64-byte file header, the section header table, the section name table, then the
 * section itself. Each read supplies the offsets and sizes of the next, so their order is fixed.
 * Nothing is kept between calls.
 */
#include "framework/ipc/embeddedinfo.h"

#include "platform/fileio.h"
#include "platform/plist.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace kr {

namespace {

// 1 MiB, the limit for the two buffers sized by a section's own header: the name table and the
// property list. Fitting inside the file is no limit when the file itself is huge.
constexpr uint64_t kMaxSectionSize = 1 << 20;

uint64_t le(const unsigned char *p, int bytes)
{
    uint64_t v = 0;
    // Starts at the most significant byte, which is stored last: 34 12 gives 0x12, then 0x1234.
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

Error notElf(const std::string &path)
{
    return Error::posix(EINVAL, "The program is not a readable ELF file.", path);
}

} // namespace

Result<Value> embeddedInfoPlist(const std::string &path)
{
    Result<UniqueFd> fd = openFile(path, O_RDONLY);
    if (!fd)
        return fd.error();
    struct stat st;
    if (::fstat(fd->get(), &st) != 0)
        return Error::fromErrno("Cannot read the program.", path);
    const uint64_t fileSize = uint64_t(st.st_size);

    unsigned char eh[64];
    Result<size_t> got = preadFull(fd->get(), eh, sizeof eh, 0);
    if (!got)
        return got.error();
    // The length is tested first, so the later tests only see bytes that were read. The magic is
    // two literals because E is a hex digit and would be taken into the \x7f escape.
    if (*got != sizeof eh
        || std::memcmp(eh,
                       "\x7f"
                       "ELF",
                       4)
               != 0
        || eh[4] != 2 /* 64-bit */
        || eh[5] != 1 /* little-endian */)
        return notElf(path);
    const uint64_t shoff = le(eh + 0x28, 8);
    const uint64_t shentsize = le(eh + 0x3a, 2);
    const uint64_t shnum = le(eh + 0x3c, 2);
    const uint64_t shstrndx = le(eh + 0x3e, 2);
    // An entry under 64 bytes would let section() read past the end of the table. shoff is
    // compared with fileSize before the subtraction, which would otherwise wrap; the product stays
    // below 4096 * 65536, so it cannot overflow.
    if (shentsize < 64 || shnum == 0 || shnum > 4096 || shstrndx >= shnum || shoff > fileSize
        || shnum * shentsize > fileSize - shoff)
        return notElf(path);

    std::string table(shnum * shentsize, '\0');
    if (Result<size_t> n = preadFull(fd->get(), table.data(), table.size(), shoff);
        !n || *n != table.size())
        return notElf(path);
    auto section = [&](uint64_t i, uint64_t &nameOff, uint64_t &offset, uint64_t &size) {
        const auto *s = reinterpret_cast<const unsigned char *>(table.data() + i * shentsize);
        nameOff = le(s + 0x00, 4);
        offset = le(s + 0x18, 8);
        size = le(s + 0x20, 8);
        // Compares size with the room left after offset, because offset + size could wrap around.
        return offset <= fileSize && size <= fileSize - offset;
    };

    uint64_t nameOff, strOff, strSize;
    if (!section(shstrndx, nameOff, strOff, strSize) || strSize > kMaxSectionSize)
        return notElf(path);
    std::string names(strSize, '\0');
    if (Result<size_t> n = preadFull(fd->get(), names.data(), names.size(), strOff);
        !n || *n != names.size())
        return notElf(path);

    const std::string wanted = kInfoPlistSection;
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t offset, size;
        if (!section(i, nameOff, offset, size) || nameOff >= names.size())
            continue;
        const size_t end = names.find('\0', nameOff);
        // With names "\0.text\0__info_plist\0" and nameOff 7, end is 19 and exactly 12 characters
        // are compared, so a longer name with the same beginning does not match.
        if (end == std::string::npos || names.compare(nameOff, end - nameOff, wanted) != 0)
            continue;
        if (size > kMaxSectionSize)
            return Error::posix(E2BIG, "The embedded property list is too large.", path);
        std::string bytes(size, '\0');
        if (Result<size_t> n = preadFull(fd->get(), bytes.data(), bytes.size(), offset);
            !n || *n != bytes.size())
            return notElf(path);
        Result<Value> plist = decodePlist(bytes);
        if (!plist)
            return plist.error();
        return plist;
    }
    return Error::posix(ENOENT, "The program carries no information property list.", path);
}

std::string embeddedBundleVersion(const std::string &path)
{
    // A file that cannot be read, a missing section and a version that is not a string all end as
    // "", so callers cannot tell them apart.
    Result<Value> info = embeddedInfoPlist(path);
    if (!info)
        return {};
    const Value &version = (*info)["CFBundleVersion"];
    return version.isString() ? version.asString() : std::string();
}

} // namespace kr
