/*
 * Decides from a file's first bytes whether it is a Mach-O executable, and gathers the processor
 * flavors and the presence of a code signature over its slices. A thin file becomes a single slice
 * at offset 0 and a universal file the slices its table lists, so one loop serves both. A slice's
 * header is validated first; its words are then read in the byte order that check reported, and
 * its load commands are walked only when a signature is asked for. Reads are positioned, so the
 * descriptor's file position plays no part.
 */
#include "platform/executableheader.h"

#include "platform/fileio.h"
#include "platform/macho.h"

#include <array>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace kr {

namespace {

// Universal headers are big-endian on every host, so the value is put together byte by byte: 00 00
// 00 02 gives 2 everywhere.
uint32_t big32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint32_t host32(const uint8_t *p)
{
    // Copied rather than cast, since the bytes need not be aligned for a 32-bit load.
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// `index` counts 32-bit words: index 3 reads bytes 12 to 15, and a 28-byte block holds indexes 0
// to 6.
uint32_t word(const uint8_t *block, size_t index, bool swap)
{
    const uint32_t v = host32(block + 4 * index);
    return swap ? __builtin_bswap32(v) : v;
}

// The load-command area is read in one piece up to this size; larger areas
// are walked command by command so that a bogus size never turns into a
// large allocation.
constexpr uint32_t kWholeAreaLimit = 256 * 1024;

struct Slice
{
    // Where the slice starts in the file. Its load commands are located from here, not from the
    // start of the file.
    uint64_t offset = 0;
    std::array<uint8_t, kExecutableHeaderBlockSize> block{};
};

// Whether the load commands of a valid thin header at `offset` hold a code
// signature. A short read or an area past the end of the file skips them.
bool hasCodeSignature(int fd, uint64_t fileSize, const Slice &slice)
{
    bool swap = false;
    // Called for the byte order alone; the caller has already found this header valid.
    isValidExecutableHeader(slice.block.data(), &swap);
    const uint32_t magic = word(slice.block.data(), 0, swap);
    const uint32_t count = word(slice.block.data(), 4, swap);
    const uint32_t total = word(slice.block.data(), 5, swap);
    const uint64_t start
        = slice.offset + (magic == kThinMagic64 ? kThinHeaderSize64 : kThinHeaderSize32);
    // `start` is checked first so that the subtraction cannot wrap below zero.
    if (start > fileSize || total > fileSize - start)
        return false;
    std::vector<uint8_t> area;
    if (total <= kWholeAreaLimit) {
        area.resize(total);
        auto got = preadFull(fd, area.data(), area.size(), start);
        if (!got || *got != area.size())
            return false;
    }
    uint64_t position = 0;
    // A command opens with two words, its type and its size, so 8 bytes must be left in the area.
    // The count and the area's end both bound the walk.
    for (uint32_t i = 0; i < count && position + 8 <= total; ++i) {
        std::array<uint8_t, 8> command{};
        // An empty area means one above kWholeAreaLimit; an area of 0 bytes never gets here,
        // because 0 + 8 <= 0 fails.
        if (!area.empty()) {
            std::memcpy(command.data(), area.data() + position, 8);
        } else {
            auto got = preadFull(fd, command.data(), 8, start + position);
            if (!got || *got != 8)
                return false;
        }
        if (word(command.data(), 0, swap) == kLoadCommandCodeSignature)
            return true;
        const uint32_t size = word(command.data(), 1, swap);
        // A zero size would leave `position` in place and read the same command again until the
        // count ran out.
        if (size == 0)
            break;
        position += size;
    }
    return false;
}

} // namespace

uint32_t binaryFlavorOfCpuType(uint32_t cpuType)
{
    switch (cpuType) {
    case kCpuTypeX86:
        return KRBinaryFlavorIntel;
    case kCpuTypePowerPC:
        return KRBinaryFlavorPowerPC;
    case kCpuTypeX86_64:
        return KRBinaryFlavorIntel64;
    case kCpuTypePowerPC64:
        return KRBinaryFlavorPowerPC64;
    default:
        return KRBinaryFlavorUnknown;
    }
}

bool isValidExecutableHeader(const uint8_t *block, bool *needsSwap)
{
    if (needsSwap)
        *needsSwap = false;
    const uint32_t magic = host32(block);
    bool swap;
    if (magic == kThinMagic32 || magic == kThinMagic64)
        swap = false;
    else if (__builtin_bswap32(magic) == kThinMagic32 || __builtin_bswap32(magic) == kThinMagic64)
        swap = true;
    else if (big32(block) == kUniversalMagic) {
        // The processor type of the first table entry sits at byte 8, right after the magic and
        // the slice count, so the block is enough to judge the table's start.
        const uint32_t slices = big32(block + 4);
        const uint32_t firstType = big32(block + 8) & 0x00FFFFFF;
        return slices >= 1 && slices <= kUniversalMaxSlices && firstType >= 1 && firstType <= 25;
    } else
        return false;
    // The mask drops the top byte, so 0x01000007 is tested as 7 and 64-bit types share the range
    // of the 32-bit ones.
    const uint32_t cpuType = word(block, 1, swap) & 0x00FFFFFF;
    const uint32_t fileType = word(block, 3, swap);
    const uint32_t commands = word(block, 4, swap);
    if (fileType == kFileTypeCore || cpuType < 1 || cpuType > 24 || commands < 1 || commands > 4095)
        return false;
    if (needsSwap)
        *needsSwap = swap;
    return true;
}

bool readExecutableHeaderOfFile(int fd, bool *isSigned, uint32_t *flavors)
{
    struct stat st
    {};
    // Asked of the open descriptor, so a FIFO or device is turned away before anything is read
    // from it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const uint64_t fileSize = uint64_t(st.st_size);
    Slice first;
    auto got = preadFull(fd, first.block.data(), first.block.size(), 0);
    if (!got || *got != first.block.size() || !isValidExecutableHeader(first.block.data()))
        return false;
    if (isSigned)
        *isSigned = false;
    if (flavors)
        *flavors = 0;

    std::vector<Slice> slices;
    if (big32(first.block.data()) == kUniversalMagic) {
        const uint32_t count = big32(first.block.data() + 4);
        // The header check has already limited `count` to kUniversalMaxSlices, which keeps this
        // allocation small.
        std::vector<uint8_t> records(kUniversalEntrySize * count);
        got = preadFull(fd, records.data(), records.size(), kUniversalHeaderSize);
        bool whole = got && *got == records.size();
        for (uint32_t i = 0; whole && i < count; ++i) {
            Slice slice;
            slice.offset = big32(records.data() + kUniversalEntrySize * i + 8);
            got = preadFull(fd, slice.block.data(), slice.block.size(), slice.offset);
            // The archive magic is compared without its terminating NUL. One archive or one short
            // slice drops the whole list, and the function then answers false.
            if (!got || *got != slice.block.size()
                || std::memcmp(slice.block.data(), kArchiveMagic, sizeof kArchiveMagic - 1) == 0)
                whole = false;
            else
                slices.push_back(slice);
        }
        if (!whole)
            slices.clear();
    } else {
        slices.push_back(first);
    }

    bool anyValid = false;
    bool signedSeen = false;
    uint32_t bits = 0;
    for (const Slice &slice : slices) {
        bool swap = false;
        // A universal file inside a universal file is no slice.
        if (big32(slice.block.data()) == kUniversalMagic
            || !isValidExecutableHeader(slice.block.data(), &swap))
            continue;
        anyValid = true;
        // The full type is passed on, unmasked, because the 64-bit types have flavor bits of their
        // own.
        bits |= binaryFlavorOfCpuType(word(slice.block.data(), 1, swap));
        // Once one slice proved signed, the load commands of the later ones are not read.
        if (isSigned && !signedSeen)
            signedSeen = hasCodeSignature(fd, fileSize, slice);
    }
    if (flavors)
        *flavors = bits;
    if (isSigned)
        *isSigned = signedSeen;
    return anyValid;
}

bool readExecutableHeader(const std::string &path, bool *isSigned, uint32_t *flavors)
{
    auto file = openFileUntouched(path);
    if (!file)
        return false;
    return readExecutableHeaderOfFile(file->get(), isSigned, flavors);
}

} // namespace kr
