/*
 * Rewrites a universal executable without the slices of one processor family. thin_universal_file
 * opens the item and passes it to thinUniversalFileAt, which reads the slice table, selects the
 * slices to keep and has thinInto write them to a temporary file. Ownership, attributes, mode and
 * times are then copied in that order, and a rename puts the result in place. Errors travel as
 * plain integers, and the first one stops the remaining steps and leads to the removal of the
 * temporary file.
 */
#include "daemon/universalbinary.h"

#include "daemon/archivecopy.h"
#include "daemon/callerrights.h"
#include "platform/fileio.h"
#include "platform/uniquefd.h"

#include <array>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr size_t kFatHeaderSize = kUniversalHeaderSize;
constexpr size_t kEntrySize = kUniversalEntrySize;
constexpr uint32_t kMaxSlices = kUniversalMaxSlices;
constexpr size_t kChunk = 131072;
// Alignments above 2^30 are not real executables.
constexpr uint32_t kMaxAlignShift = 30;

// The fields stand in the order of the table entry's five words; thinUniversalFileAt fills them by
// position, so reordering them would mix up the values.
struct Slice
{
    uint32_t cpuType;
    uint32_t cpuSubtype;
    uint32_t offset;
    uint32_t size;
    uint32_t align;
};

uint32_t readBig32(const uint8_t *p)
{
    // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted left
    // by 24 would not fit a signed int.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void writeBig32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Copies one slice; kThinShortTransfer when the source ends early.
int copySlice(int in, int out, uint64_t from, uint64_t to, uint64_t size)
{
    std::vector<uint8_t> buffer(kChunk);
    while (size > 0) {
        // The last chunk may be smaller: 300000 bytes are copied as 131072, 131072 and 37856.
        const size_t want = size < kChunk ? size_t(size) : kChunk;
        auto got = preadFull(in, buffer.data(), want, from);
        if (!got)
            return got.error().code;
        if (*got != want)
            return kThinShortTransfer;
        if (auto put = pwriteFull(out, buffer.data(), want, to); !put)
            return put.error().code;
        from += want;
        to += want;
        size -= want;
    }
    return 0;
}

int thinInto(int in, int out, const std::vector<Slice> &kept)
{
    // A single slice is written from offset 0 without a universal header or table.
    if (kept.size() == 1) {
        if (const int err = copySlice(in, out, kept[0].offset, 0, kept[0].size))
            return err;
        return 0;
    }
    // Space for the table is reserved at the front but filled in memory and written last, once
    // each slice has its new offset.
    std::vector<uint8_t> table(kFatHeaderSize + kEntrySize * kept.size());
    writeBig32(table.data(), kUniversalMagic);
    writeBig32(table.data() + 4, uint32_t(kept.size()));
    uint64_t next = table.size();
    for (size_t i = 0; i < kept.size(); ++i) {
        const Slice &s = kept[i];
        const uint64_t alignment = uint64_t(1) << s.align;
        // Rounds up to the slice's alignment: with next at 48 and align 12, the alignment is 4096
        // and (48 + 4095) / 4096 * 4096 gives 4096.
        const uint64_t offset = (next + alignment - 1) / alignment * alignment;
        // The sum is formed in 64 bits and cannot wrap; keeping it within 32 bits also ensures
        // that the offset fits its table field.
        if (offset + s.size > UINT32_MAX)
            return EFBIG;
        if (const int err = copySlice(in, out, s.offset, offset, s.size))
            return err;
        uint8_t *entry = table.data() + kFatHeaderSize + kEntrySize * i;
        writeBig32(entry, s.cpuType);
        writeBig32(entry + 4, s.cpuSubtype);
        writeBig32(entry + 8, uint32_t(offset));
        writeBig32(entry + 12, s.size);
        writeBig32(entry + 16, s.align);
        next = offset + s.size;
    }
    if (auto put = pwriteFull(out, table.data(), table.size(), 0); !put)
        return put.error().code;
    return 0;
}

} // namespace

int thinUniversalFileAt(int folder, const std::string &name, int file, int family, int wordSize)
{
    // The family argument names what is removed, so the kept type is the other one.
    uint32_t keptType;
    if (family == kThinFamilyPowerPC)
        keptType = kCpuTypeX86;
    else if (family == kThinFamilyIntel)
        keptType = kCpuTypePowerPC;
    else
        return EINVAL;
    // Taken before the first read, so the access time put on the new file is the one from before
    // thinning.
    struct stat st
    {};
    if (::fstat(file, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return kThinNotUniversal;
    // Read once, straight through: ask for read-ahead now and drop the
    // pages when done, so thinning many files does not flush the cache.
    ::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::array<uint8_t, kFatHeaderSize> header{};
    auto got = preadFull(file, header.data(), header.size(), 0);
    if (!got)
        return got.error().code;
    const uint32_t count = readBig32(header.data() + 4);
    // The count is checked before it sizes the table below.
    if (*got != header.size() || readBig32(header.data()) != kUniversalMagic || count < 1
        || count > kMaxSlices)
        return kThinNotUniversal;
    if (count == 1)
        return kThinNothingToThin;
    std::vector<uint8_t> table(kEntrySize * count);
    got = preadFull(file, table.data(), table.size(), kFatHeaderSize);
    if (!got)
        return got.error().code;
    if (*got != table.size())
        return kThinShortTransfer;
    std::vector<Slice> slices;
    bool has32 = false, has64 = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = table.data() + kEntrySize * i;
        Slice s{
            readBig32(e), readBig32(e + 4), readBig32(e + 8), readBig32(e + 12), readBig32(e + 16)};
        // This limit also keeps the shift by align in thinInto within range.
        if (s.align > kMaxAlignShift)
            return kThinNotUniversal;
        // Masking off the 64-bit flag lets both word sizes of the kept family match, while the
        // flag itself selects which of the two booleans is set.
        if ((s.cpuType & ~kCpuArchAbi64) == keptType)
            ((s.cpuType & kCpuArchAbi64) ? has64 : has32) = true;
        slices.push_back(s);
    }
    std::vector<Slice> kept;
    for (const Slice &s : slices) {
        if ((s.cpuType & ~kCpuArchAbi64) != keptType)
            continue;
        const bool is64 = s.cpuType & kCpuArchAbi64;
        // A word size is dropped only when the kept family has both. Removing PowerPC and 32-bit
        // from a file with 32-bit Intel, 64-bit Intel and PowerPC slices leaves the 64-bit one;
        // without that slice, the 32-bit one stays.
        if (has32 && has64
            && ((wordSize == kThinWordSize32 && !is64) || (wordSize == kThinWordSize64 && is64)))
            continue;
        kept.push_back(s);
    }
    if (kept.size() == slices.size())
        return kThinNothingToThin;
    if (kept.empty())
        return kThinNoKeptSlice;
    const std::string tempName = name + "_temp";
    if (tempName.size() > kThinMaxPath)
        return ENAMETOOLONG;
    // If the temporary name already exists, the open fails and the function returns before the
    // unlink below, so a file it did not create is left alone. Mode 0600 keeps the partial
    // contents private until fchmod.
    UniqueFd out(::openat(
        folder, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return errno;
    int err = thinInto(file, out.get(), kept);
    // The item's identity as far as Linux lets it move to a new inode.
    if (err == 0 && ::fchown(out.get(), st.st_uid, st.st_gid) != 0)
        err = errno;
    if (err == 0)
        err = copyExtendedAttributes(file, out.get());
    // The mode follows fchown because a change of owner can clear the set-user-ID and set-group-ID
    // bits.
    if (err == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0)
        err = errno;
    const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
    // The times are set after the data is written, since later writes would change the
    // modification time again.
    if (err == 0 && ::futimens(out.get(), times.data()) != 0)
        err = errno;
    // The new contents reach the disk before they replace the old.
    if (err == 0 && ::fdatasync(out.get()) != 0)
        err = errno;
    ::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
    ::posix_fadvise(out.get(), 0, 0, POSIX_FADV_DONTNEED);
    out.reset();
    if (err == 0 && ::renameat(folder, tempName.c_str(), folder, name.c_str()) != 0)
        err = errno;
    // Reached only after this call created the temporary file; a failed rename is cleaned up here
    // too.
    if (err != 0)
        ::unlinkat(folder, tempName.c_str(), 0);
    return err;
}

int thin_universal_file(const std::string &path, int family, int wordSize)
{
    UniqueFd folder;
    std::string name;
    if (const int err = openParentFolder(path, nullptr, folder, name))
        return err;
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the
    // regular-file test in thinUniversalFileAt then turns it away.
    UniqueFd file(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return errno;
    return thinUniversalFileAt(folder.get(), name, file.get(), family, wordSize);
}

} // namespace kr
