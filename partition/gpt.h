#pragma once

// The GUID partition table with its protective or hybrid MBR.
//
// GptDisk holds one disk's table in memory: it is read from both copies,
// every header field and entry checked, and all edits (create, add, remove,
// hybrid-MBR upkeep) change only the memory image. commit() checks the
// planned table with the same checks as a read, writes the backup copy,
// then the primary, then the MBR, with a flush between, and reads everything
// back to compare. A write cut short at any step leaves at least one valid
// copy; opening read-write restores the other from it.
//
// All LBAs and counts here are device sectors. A GptDisk borrows its
// BlockDevice and is used by one thread at a time; it keeps no state
// outside the object.

#include "partition/blockdevice.h"
#include "partition/endian.h"
#include "partition/mbr.h"
#include "partition/ptentry.h"

#include <optional>
#include <string_view>
#include <vector>

namespace kr::partition {

struct GptHeader
{
    char signature[8];
    LittleEndian<uint32_t> revision;
    LittleEndian<uint32_t> headerSize;
    LittleEndian<uint32_t> headerCrc;
    LittleEndian<uint32_t> reserved;
    LittleEndian<uint64_t> myLba;
    LittleEndian<uint64_t> alternateLba;
    LittleEndian<uint64_t> firstUsableLba;
    LittleEndian<uint64_t> lastUsableLba;
    uint8_t diskGuid[16];
    LittleEndian<uint64_t> partitionEntryLba;
    LittleEndian<uint32_t> numberOfEntries;
    LittleEndian<uint32_t> entrySize;
    LittleEndian<uint32_t> entryArrayCrc;
};
static_assert(sizeof(GptHeader) == 92);

struct GptEntry
{
    uint8_t typeGuid[16];
    uint8_t uniqueGuid[16];
    LittleEndian<uint64_t> startingLba;
    LittleEndian<uint64_t> endingLba; // inclusive
    LittleEndian<uint64_t> attributes;
    uint8_t name[72]; // UTF-16LE
};
static_assert(sizeof(GptEntry) == 128);

// GUIDs on disk keep their first three fields little-endian.
Uuid guidFromDisk(const uint8_t disk[16]);
void guidToDisk(const Uuid &guid, uint8_t disk[16]);

// A partition type the library can create.
struct GptTypeInfo
{
    Uuid typeGuid;
    std::optional<uint8_t> mbrType; // for the hybrid MBR
    bool bootableHonoured;
};
// "hfs", "Apple_HFS", "MSDOS", "linux", ... (names are exact, "ExFAT" is
// matched ignoring case). None for any other name.
std::optional<GptTypeInfo> gptTypeForName(std::string_view name);
// The listing name of a type GUID ("Apple_HFS", "EFI System Partition",
// "MSDOS", "Apple_Free" for the null GUID, "Unknown" otherwise).
std::string gptTypeNameForGuid(const Uuid &guid);

namespace gptguid {
extern const Uuid kEfiSystem;
extern const Uuid kAppleHfs;
extern const Uuid kHiddenHfs;
extern const Uuid kAppleUfs;
extern const Uuid kBasicData;
} // namespace gptguid

// One region of the disk, in LBA order.
struct GptRegion
{
    enum Type {
        Free = 0,
        Mbr = 1,
        MbrPartition = 2,
        PrimaryHeader = 3,
        SecondaryHeader = 4,
        PrimaryTable = 5,
        SecondaryTable = 6,
        GptPartition = 7,
        ProtectiveMbr = 8,
    };
    uint64_t start = 0;
    uint64_t count = 0;
    Type type = Free;
    uint32_t entry = 0; // 1-based entry number, GptPartition only
};

class GptDisk
{
public:
    // What opening found and mended.
    struct OpenReport
    {
        bool primaryValid = false;
        bool backupValid = false;
        std::string primaryProblem; // empty when valid
        std::string backupProblem;
        bool primaryRestored = false; // rewritten from the backup (read-write opens)
        bool backupRestored = false;  // rewritten from the primary (read-write opens)
    };

    // Reads and checks the table. Opens from the backup copy when the primary
    // is damaged; read-write opens then write the damaged or missing copy
    // (also at the new end of a disk that has grown). Fails when neither copy
    // is valid.
    static Result<GptDisk> open(BlockDevice &device, OpenMode mode);
    // Plans a new table with `entryCount` entries and a protective MBR (the
    // disk signature is kept) and commits it. The old table stays readable
    // until the new one is complete.
    static Result<GptDisk> create(BlockDevice &device, uint32_t entryCount = 128);

    // Adds a partition of the named type (in memory). `part.start` and
    // `part.size` in sectors; `part.uniqueGuid` is used when not null, else a
    // fresh one; `part.gptName` is copied; Bootable in `part.flags` marks the
    // hybrid-MBR entry active where the type allows. Answers the new number.
    Result<uint32_t> addPartition(const pt_entry &part);
    // Marks partition `number` unused (in memory); its hybrid-MBR entry goes.
    Status removePartition(uint32_t number);
    // Rebuilds the hybrid MBR from the GPT (in memory).
    Status makeHybridMbr();
    // Replaces the MBR sector to be written by commit() (in memory), for a
    // rebuild that puts a saved MBR back in the same commit.
    void setMbrSector(const MbrSector &sector);
    // Sets the attribute bits of partition `number` (in memory).
    Status setAttributes(uint32_t number, uint64_t attributes);

    // Writes the planned table and MBR (see class comment).
    Status commit();

    // One row per partition, and per free range of the usable area when
    // `includeFree` (number 0, "Apple_Free"), in LBA order; sectors.
    std::vector<pt_entry> partitions(bool includeFree) const;
    std::vector<GptRegion> map() const;
    // The map as a text table ("start", "size", "index", "contents").
    std::string mapDump() const;

    const OpenReport &report() const { return m_report; }
    const GptHeader &header() const { return m_header; }
    const MbrSector &mbrSector() const { return m_mbr; }
    uint64_t lastLba() const { return m_lastLba; }
    uint64_t arraySectors() const;
    const GptEntry &entry(uint32_t index) const;
    uint32_t entryCount() const { return m_header.numberOfEntries; }

private:
    GptDisk(BlockDevice &device, OpenMode mode);

    GptEntry &entryAt(uint32_t index);
    // Header and array images of one copy as they will be written.
    std::vector<uint8_t> headerSector(bool primary) const;
    std::vector<uint8_t> arrayImage() const;
    uint64_t backupArrayLba() const;
    Status checkPlan() const;
    Status verifyOnDisk() const;

    BlockDevice *m_device;
    OpenMode m_mode;
    uint32_t m_sectorSize;
    uint64_t m_lastLba;
    MbrSector m_mbr{};
    bool m_mbrDirty = false;
    GptHeader m_header{};         // primary header fields (CRCs recomputed on commit)
    std::vector<uint8_t> m_array; // numberOfEntries × entrySize bytes
    OpenReport m_report;
};

} // namespace kr::partition
