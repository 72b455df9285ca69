#pragma once

// The classic MBR in sector 0: its layout, CHS encoding, and reading and
// writing it on a GPT disk (protective or hybrid). Disks with only an MBR
// are recognised but not edited by this library.

#include "partition/blockdevice.h"
#include "partition/endian.h"

#include <array>
#include <optional>

namespace kr::partition {

struct MbrPartitionEntry
{
    uint8_t bootIndicator;
    uint8_t startChs[3];
    uint8_t type;
    uint8_t endChs[3];
    LittleEndian<uint32_t> startLba;
    LittleEndian<uint32_t> sectorCount;

    bool used() const { return type != 0; }
};
static_assert(sizeof(MbrPartitionEntry) == 16);

struct MbrSector
{
    uint8_t bootCode[440];
    LittleEndian<uint32_t> diskSignature;
    uint8_t reserved[2];
    MbrPartitionEntry entries[4];
    uint8_t signature[2];

    bool hasSignature() const { return signature[0] == 0x55 && signature[1] == 0xAA; }
    void setSignature()
    {
        signature[0] = 0x55;
        signature[1] = 0xAA;
    }
};
static_assert(sizeof(MbrSector) == 512);

namespace mbr {

constexpr uint8_t kProtectiveType = 0xEE;
constexpr uint32_t kMaxHybridStart = 0x7FFFFFFF;
constexpr uint32_t kMaxHybridCount = 0x7FFFFFFE;

// The Windows types that make an MBR hybrid by themselves.
bool isWindowsType(uint8_t type);

// CHS with 255 heads and 63 sectors per track; an LBA past what CHS can
// address is written as cylinder 1023, head 254, sector 63.
std::array<uint8_t, 3> encodeChs(uint64_t lba);
// Fills an entry with type, range and CHS fields.
void setEntry(MbrPartitionEntry &entry, uint8_t type, uint64_t start, uint64_t count, bool boot);

enum class Kind { None, Protective, Other };
// None without the 0x55AA signature; Protective when the used entries (up to
// the first used one of another type) are all 0xEE; Other otherwise.
Kind classify(const MbrSector &sector);
// A valid MBR whose entry 0 is an 0xEE entry from LBA 1 and whose entries
// 1 to 3 (the hybrid part) lie inside the disk without overlapping.
bool isGptMbr(const MbrSector &sector, uint64_t sectorCount);
// A GPT MBR with at least one used entry among entries 1 to 3.
bool isHybrid(const MbrSector &sector, uint64_t sectorCount);
// Entry 1 to 3 covering exactly (start, count), if any.
std::optional<int> findHybridEntry(const MbrSector &sector, uint64_t start, uint64_t count);
// Clears the four entries and sets entry 0 to an 0xEE entry from LBA 1 over
// every sector but the first (at most 0xFFFFFFFF); boot code and disk
// signature stay.
void makeProtective(MbrSector &sector, uint64_t sectorCount);

// Reads the first 512 bytes of sector 0.
Result<MbrSector> read(BlockDevice &device);
// Reads sector 0 and accepts it only as a GPT MBR (isGptMbr).
Result<MbrSector> mbr_mbr(BlockDevice &device);
// Writes the 512 bytes as given (the disk signature is kept, whatever it
// is), rewriting the whole first sector on disks with larger sectors.
Status mbr_write(BlockDevice &device, const MbrSector &sector);
// For a rebuild: the MBR of a hybrid disk, or none.
std::optional<MbrSector> mbr_save(BlockDevice &device);
// Writes a saved MBR back when it is still a valid hybrid MBR for the disk.
Status mbr_restore(BlockDevice &device, const MbrSector &saved);

} // namespace mbr
} // namespace kr::partition
