/*
 * Reads, repairs, edits and writes the GUID partition table of a disk, with the MBR in sector 0
 * kept in step. Opening loads both on-disk copies, checks them and takes one as the in-memory
 * header and entry array; creating builds these afresh. Edits change just that memory and the MBR
 * image, and reach the disk when commit() is called. commit() derives both copies from the single
 * header, runs the reader's own checks on them, writes, then reads back. Placement of new
 * partitions, listings and the hybrid MBR build on the sorted region list from map().
 */
#include "partition/gpt.h"

#include "partition/crc32.h"
#include "partition/ptlog.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace kr::partition {

namespace gptguid {
// These are built by dynamic initialisation at program start, so static initialisers in other
// source files must not rely on them.
const Uuid kEfiSystem = *Uuid::parse("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const Uuid kAppleHfs = *Uuid::parse("48465300-0000-11AA-AA11-00306543ECAC");
const Uuid kHiddenHfs = *Uuid::parse("48AB5423-983E-4181-B04E-302B613618B5");
const Uuid kAppleUfs = *Uuid::parse("55465300-0000-11AA-AA11-00306543ECAC");
const Uuid kBasicData = *Uuid::parse("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
// This type and kAppleBoot are known to gptTypeNameForGuid() but not to gptTypeForName(). Creating
// such a partition therefore needs pt_entry::typeGuid to be set; the name alone is refused.
const Uuid kCoreStorage = *Uuid::parse("53746F72-6167-11AA-AA11-00306543ECAC");
const Uuid kAppleBoot = *Uuid::parse("426F6F74-0000-11AA-AA11-00306543ECAC");
} // namespace gptguid

// On disk the first three GUID fields are little-endian and the last eight bytes are stored in
// order. EFI's C12A7328 is thus found as 28 73 2A C1 and turned round here.
Uuid guidFromDisk(const uint8_t d[16])
{
    Uuid u;
    const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        u.bytes[i] = d[order[i]];
    return u;
}

void guidToDisk(const Uuid &guid, uint8_t d[16])
{
    // The permutation is its own inverse, so the table used for reading serves for writing as
    // well. Both must stay identical or GUIDs would not survive a round trip.
    const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        d[order[i]] = guid.bytes[i];
}

// Maps a partition type name to its type GUID, the MBR type for a hybrid entry, and whether a
// requested boot flag is honoured there. Names match case-sensitively, "exfat" excepted. An
// unknown name gives nullopt, and addPartition() then falls back to the caller's GUID.
std::optional<GptTypeInfo> gptTypeForName(std::string_view name)
{
    auto is = [&](std::string_view n) { return name == n; };
    if (is("efi") || is("EFI System Partition"))
        return GptTypeInfo{gptguid::kEfiSystem, std::nullopt, false};
    if (is("hfs") || is("Apple_HFS") || is("Apple_HFSX"))
        return GptTypeInfo{gptguid::kAppleHfs, 0xAF, false};
    if (is("Hidden_HFS"))
        return GptTypeInfo{gptguid::kHiddenHfs, 0x17, false};
    if (is("ufs") || is("Apple_UFS"))
        return GptTypeInfo{gptguid::kAppleUfs, 0xA8, false};
    // Linux, Windows, NTFS and exFAT names share one type GUID, so the MBR type is what tells them
    // apart: 0x83, 0x0B or 0x07.
    if (is("linux"))
        return GptTypeInfo{gptguid::kBasicData, 0x83, true};
    if (is("windows") || is("MSDOS"))
        return GptTypeInfo{gptguid::kBasicData, 0x0B, true};
    const bool exfat
        = name.size() == 5 && std::equal(name.begin(), name.end(), "exfat", [](char a, char b) {
              // The cast to uint8_t matters: std::tolower is undefined for negative values, which
              // a plain char can hold for non-ASCII bytes.
              return char(std::tolower(uint8_t(a))) == b;
          });
    if (is("NTFS") || exfat)
        return GptTypeInfo{gptguid::kBasicData, 0x07, true};
    return std::nullopt;
}

// The reverse lookup is lossy: basic data comes back as "MSDOS" whichever name created it.
// partitions() refines that to "linux" or "NTFS" when the hybrid MBR holds a matching entry.
std::string gptTypeNameForGuid(const Uuid &g)
{
    if (g == gptguid::kAppleHfs)
        return "Apple_HFS";
    if (g == gptguid::kCoreStorage)
        return "Apple_CoreStorage";
    if (g == gptguid::kEfiSystem)
        return "EFI System Partition";
    if (g == gptguid::kAppleBoot)
        return "Apple_Boot";
    if (g == gptguid::kHiddenHfs)
        return "Hidden_HFS";
    if (g == gptguid::kAppleUfs)
        return "Apple_UFS";
    if (g == gptguid::kBasicData)
        return "MSDOS";
    if (g.isNull())
        return "Apple_Free";
    return "Unknown";
}

namespace {

constexpr uint64_t kMaxArrayBytes = 4u << 20; // far above any real table (128 entries: 16 KiB)
// Revision 1.0, stamped on each header written. checkHeader() compares just the upper 16 bits, so
// a header with another minor revision is still read.
constexpr uint32_t kRevision = 0x00010000;

bool isNullGuid(const uint8_t g[16])
{
    for (int i = 0; i < 16; ++i)
        if (g[i])
            return false;
    return true;
}

// EINVAL marks bad table content. GptDisk::open() relies on this code to tell an invalid copy from
// a failed read, so content checks must not answer with another one.
Error tableError(const std::string &device, const std::string &message)
{
    return Error::posix(EINVAL, message, device);
}

// Rounds up, as a partly filled sector still has to be read and written whole: 6 entries of 128
// bytes are 768 bytes, which take 2 sectors of 512. The divisor must not be zero.
uint64_t ceilDiv(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// One on-disk copy of the table after its checks. The array holds exactly numberOfEntries ×
// entrySize bytes, without the padding of the last sector.
struct Copy
{
    GptHeader header;
    std::vector<uint8_t> array;
};

// Checks one header (the first headerSize bytes of `sector`) as the copy at
// `myLba` of a disk whose last sector is `lastLba`. Empty when sound.
std::string
checkHeader(const uint8_t *sector, uint32_t sectorSize, uint64_t lastLba, uint64_t myLba)
{
    GptHeader h;
    std::memcpy(&h, sector, sizeof h);
    if (std::memcmp(h.signature, "EFI PART", 8) != 0)
        return "no GPT header signature";
    if (h.revision >> 16 != 1)
        return "unsupported GPT revision";
    const uint32_t hs = h.headerSize;
    // The size must be bounded before the next step uses it as a copy length; beyond sectorSize
    // the copy would run past the sector buffer.
    if (hs < sizeof(GptHeader) || hs > sectorSize)
        return "bad GPT header size " + std::to_string(hs);
    // The header CRC is defined with its own field taken as zero, so it is computed on a copy. It
    // covers headerSize bytes, which may be more than the structure known here.
    std::vector<uint8_t> tmp(sector, sector + hs);
    std::memset(tmp.data() + offsetof(GptHeader, headerCrc), 0, 4);
    if (crc32(tmp.data(), hs) != h.headerCrc)
        return "bad GPT header CRC";
    // Tells the two copies apart: a primary header copied to the last sector has a good CRC but
    // still names LBA 1.
    if (h.myLba != myLba)
        return "GPT header names LBA " + std::to_string(h.myLba.get()) + " as its own";
    const uint32_t es = h.entrySize;
    // The size must be a power of two from 128 to 4096; the last test clears the lowest set bit,
    // so 128 passes and 192 does not. The lower bound also keeps the GptEntry overlay inside its
    // slot.
    if (es < 128 || es > 4096 || (es & (es - 1)) != 0)
        return "bad GPT entry size " + std::to_string(es);
    const uint64_t n = h.numberOfEntries;
    // Both factors come from 32-bit fields, so the 64-bit product cannot overflow. The cap stops a
    // damaged count from causing a huge allocation in readCopy().
    if (n == 0 || n * es > kMaxArrayBytes)
        return "absurd GPT entry count " + std::to_string(n);
    const uint64_t t = ceilDiv(n * es, sectorSize);
    const uint64_t pel = h.partitionEntryLba;
    // The order of the tests matters: once pel is known not to exceed lastLba, the subtraction
    // cannot wrap, whereas pel + t could for a huge pel.
    if (pel == 0 || pel > lastLba || t > lastLba - pel + 1)
        return "GPT entry array lies outside the disk";
    const uint64_t pelEnd = pel + t - 1;
    if (myLba >= pel && myLba <= pelEnd)
        return "GPT entry array overlaps its header";
    const uint64_t fu = h.firstUsableLba, lu = h.lastUsableLba;
    // For 128 entries of 128 bytes and 512-byte sectors the array takes 32 sectors, so the usable
    // area normally starts at LBA 34 (MBR, header, array). The last sector can never be usable,
    // since the backup header goes there.
    if (fu < 2 || fu > lu || lu >= lastLba)
        return "bad GPT usable area " + std::to_string(fu) + "-" + std::to_string(lu);
    if (myLba >= fu && myLba <= lu)
        return "GPT header lies inside the usable area";
    if (pel <= lu && pelEnd >= fu)
        return "GPT entry array overlaps the usable area";
    return {};
}

// Checks the entry array of a sound header: CRC, every partition inside the
// usable area, no two overlapping.
std::string checkEntries(const GptHeader &h, const std::vector<uint8_t> &array)
{
    const uint64_t n = h.numberOfEntries, es = h.entrySize;
    // Guards the CRC and the entry reads below, both of which trust n × es as the length of the
    // buffer.
    if (array.size() < n * es)
        return "GPT entry array is short";
    // The CRC covers the entries alone, not the padding up to the sector boundary.
    if (crc32(array.data(), n * es) != h.entryArrayCrc)
        return "bad GPT entry array CRC";
    struct Used
    {
        uint64_t start, end;
        uint32_t number;
    };
    std::vector<Used> used;
    for (uint64_t i = 0; i < n; ++i) {
        GptEntry e;
        std::memcpy(&e, array.data() + i * es, sizeof e);
        // A null type GUID marks a free slot. Its other fields are ignored, so leftovers in them
        // do not make the table invalid.
        if (isNullGuid(e.typeGuid))
            continue;
        const uint64_t s = e.startingLba, end = e.endingLba;
        if (s > end || s < h.firstUsableLba || end > h.lastUsableLba)
            return "partition " + std::to_string(i + 1) + " lies outside the usable area";
        used.push_back({s, end, uint32_t(i + 1)});
    }
    // After sorting by start, comparing neighbours is enough: as long as no pair overlaps, the
    // ends rise too. Ends are inclusive, so a partition ending at 99 may be followed by one
    // starting at 100, but not at 99.
    std::sort(used.begin(), used.end(), [](auto &a, auto &b) { return a.start < b.start; });
    for (size_t i = 1; i < used.size(); ++i)
        if (used[i].start <= used[i - 1].end)
            return "partitions " + std::to_string(used[i - 1].number) + " and "
                   + std::to_string(used[i].number) + " overlap";
    return {};
}

// Loads and checks the copy whose header is at myLba. The header is checked first because its
// fields then decide where and how much to read for the array.
Result<Copy> readCopy(BlockDevice &dev, uint64_t myLba, uint64_t lastLba)
{
    const uint32_t ss = dev.sectorSize();
    std::vector<uint8_t> sector(ss);
    if (auto st = dev.readSectors(myLba, 1, sector.data()); !st)
        return st.error();
    if (auto problem = checkHeader(sector.data(), ss, lastLba, myLba); !problem.empty())
        return tableError(dev.name(), problem);
    Copy c;
    std::memcpy(&c.header, sector.data(), sizeof c.header);
    const uint64_t bytes = uint64_t(c.header.numberOfEntries) * c.header.entrySize;
    const uint64_t t = ceilDiv(bytes, ss);
    c.array.resize(t * ss);
    if (auto st = dev.readSectors(c.header.partitionEntryLba, t, c.array.data()); !st)
        return st.error();
    if (auto problem = checkEntries(c.header, c.array); !problem.empty())
        return tableError(dev.name(), problem);
    // Cuts off the sector padding, so that sameTable() compares entries alone and headerSector()
    // can take the CRC over the whole of m_array.
    c.array.resize(bytes);
    return c;
}

// Decides whether the backup can stay as it is. Besides equal contents, the headers must point at
// each other: on a disk that has grown, the primary still names the old last sector, which fails
// the first test and makes open() rebuild the backup.
bool sameTable(const Copy &p, const Copy &s, uint64_t lastLba)
{
    const auto &a = p.header, &b = s.header;
    return a.alternateLba == lastLba && b.alternateLba == 1
           && std::memcmp(a.diskGuid, b.diskGuid, 16) == 0 && a.firstUsableLba == b.firstUsableLba
           && a.lastUsableLba == b.lastUsableLba && a.numberOfEntries == b.numberOfEntries
           && a.entrySize == b.entrySize && p.array == s.array;
}

} // namespace

// An empty device gets last LBA 0 rather than a wrapped-around value. open() and create() refuse
// devices of five sectors or fewer before a table is used.
GptDisk::GptDisk(BlockDevice &device, OpenMode mode)
    : m_device(&device)
    , m_mode(mode)
    , m_sectorSize(device.sectorSize())
    , m_lastLba(device.sectorCount() ? device.sectorCount() - 1 : 0)
{}

uint64_t GptDisk::arraySectors() const
{
    return ceilDiv(uint64_t(m_header.numberOfEntries) * m_header.entrySize, m_sectorSize);
}

// The backup array ends directly before the backup header. With last LBA 999 and a 32-sector array
// it occupies 967 to 998, and the header is at 999.
uint64_t GptDisk::backupArrayLba() const
{
    return m_lastLba - arraySectors();
}

// The step between entries is the header's entrySize, which may be larger than GptEntry. The index
// is not checked, so callers keep it below entryCount(). The reference points into m_array and
// dies when that is reassigned.
const GptEntry &GptDisk::entry(uint32_t index) const
{
    return *reinterpret_cast<const GptEntry *>(m_array.data() + size_t(index) * m_header.entrySize);
}

GptEntry &GptDisk::entryAt(uint32_t index)
{
    return *reinterpret_cast<GptEntry *>(m_array.data() + size_t(index) * m_header.entrySize);
}

// Loads the table from whichever copy is sound, preferring the primary. In read-write mode a
// missing or differing copy is rewritten at once; in read-only mode the correction stays in memory
// and the disk is untouched.
Result<GptDisk> GptDisk::open(BlockDevice &device, OpenMode mode)
{
    if (device.sectorCount() <= 5)
        return Error::posix(ENODEV, "device is too small for a partition table", device.name());
    if (mode == OpenMode::ReadWrite && !device.writable())
        return Error::posix(EBADF, "device is open read-only", device.name());
    GptDisk disk(device, mode);
    const uint64_t last = disk.m_lastLba;
    auto mbr = mbr::read(device);
    if (!mbr)
        return mbr.error();
    disk.m_mbr = *mbr;

    auto primary = readCopy(device, 1, last);
    auto backup = readCopy(device, last, last);
    auto &rep = disk.m_report;
    rep.primaryValid = primary.ok();
    rep.backupValid = backup.ok();
    if (!primary) {
        if (primary.error().code != EINVAL)
            return primary.error(); // an I/O failure is not a missing table
        rep.primaryProblem = primary.error().message;
    }
    if (!backup) {
        // Unlike for the primary, a failed read of the backup is logged and then treated as an
        // invalid copy, so a disk with a bad last sector can still be opened through its primary.
        if (backup.error().code != EINVAL)
            ptLog(device.name() + ": cannot read the backup GPT: " + backup.error().describe());
        rep.backupProblem = backup.error().message;
    }
    if (!primary && !backup)
        return tableError(device.name(),
                          "no valid GPT (primary: " + rep.primaryProblem
                              + "; backup: " + rep.backupProblem + ")");

    bool writeNeeded = false;
    if (primary) {
        const bool backupMatches = backup && sameTable(*primary, *backup, last);
        disk.m_header = primary->header;
        disk.m_array = std::move(primary->array);
        if (!backupMatches) {
            // Rebuild the backup at the last sector (also after the disk grew),
            // unless the new usable end would cut off a partition.
            const uint64_t t = disk.arraySectors();
            // Leaves room for the backup array and header: with last LBA 1000 and 32 array sectors
            // the usable area ends at 967, the array fills 968 to 999 and the header takes 1000.
            const uint64_t newLast = last - t - 1;
            uint64_t maxEnd = 0;
            for (uint32_t i = 0; i < disk.entryCount(); ++i)
                if (!isNullGuid(disk.entry(i).typeGuid))
                    maxEnd = std::max<uint64_t>(maxEnd, disk.entry(i).endingLba);
            // A read-only open goes on with the primary as found, because nothing will be written
            // over the partition that is in the way.
            if (newLast < maxEnd || newLast < disk.m_header.firstUsableLba) {
                if (mode == OpenMode::ReadWrite)
                    return tableError(device.name(),
                                      "the backup GPT cannot be rebuilt: a partition reaches past "
                                      "the end of the usable area");
            } else {
                disk.m_header.alternateLba = last;
                disk.m_header.lastUsableLba = newLast;
                writeNeeded = true;
                rep.backupRestored = mode == OpenMode::ReadWrite;
            }
        }
    } else {
        // A backup header describes itself, with its own LBA and its own array position. These
        // fields are turned into the primary's, since m_header holds the primary's view and
        // headerSector() derives the backup from it.
        disk.m_header = backup->header;
        disk.m_array = std::move(backup->array);
        disk.m_header.myLba = 1;
        disk.m_header.alternateLba = last;
        disk.m_header.partitionEntryLba = 2;
        // The array will occupy LBA 2 up to 2 + arraySectors() - 1, and the first usable sector
        // has to lie behind it: 32 sectors need a first usable LBA of at least 34.
        if (2 + disk.arraySectors() > disk.m_header.firstUsableLba)
            return tableError(device.name(),
                              "the primary GPT cannot be rebuilt from the backup: no room before "
                              "the first usable sector");
        writeNeeded = true;
        rep.primaryRestored = mode == OpenMode::ReadWrite;
    }
    if (writeNeeded && mode == OpenMode::ReadWrite) {
        ptLog(device.name() + ": rewriting the "
              + std::string(rep.primaryRestored ? "primary GPT from the backup"
                                                : "backup GPT from the primary"));
        if (auto st = disk.commit(); !st)
            return st.error();
    }
    return disk;
}

// Writes a new empty table to the disk at once, replacing any GPT already there. It refuses a disk
// whose MBR holds real partitions unless a valid GPT exists beside them, as on a hybrid disk.
Result<GptDisk> GptDisk::create(BlockDevice &device, uint32_t entryCount)
{
    const uint64_t sectors = device.sectorCount();
    if (sectors <= 5)
        return Error::posix(ENODEV, "device is too small for a partition table", device.name());
    if (!device.writable())
        return Error::posix(EBADF, "device is open read-only", device.name());
    auto old = mbr::read(device);
    if (!old)
        return old.error();
    bool mbrPartitions = false;
    if (old->hasSignature())
        for (const auto &e : old->entries)
            mbrPartitions |= e.used() && e.type != mbr::kProtectiveType;
    // The probe opens read-only so that it cannot trigger a repair of the old table, which would
    // write to the disk.
    if (mbrPartitions && !GptDisk::open(device, OpenMode::ReadOnly))
        return tableError(device.name(), device.name() + ": error: device contains a MBR");

    GptDisk disk(device, OpenMode::ReadWrite);
    const uint32_t ss = disk.m_sectorSize;
    const uint64_t last = disk.m_lastLba;
    const uint64_t entries = std::max<uint32_t>(entryCount, 1);
    // 128 entries of 128 bytes need 32 sectors of 512 bytes, or 4 of 4096. The cap at half the
    // disk bounds an excessive request, and the test below then rejects what does not fit.
    const uint64_t t = std::min<uint64_t>(ceilDiv(entries * 128, ss), sectors / 2);
    // Refuses a layout without at least one usable sector. With t = 32 the usable area is 34 to
    // last - 33, so last must be 67 or more.
    if (t == 0 || 2 + t + 1 > last - t)
        return Error::posix(
            ENOSPC, device.name() + ": error: no room for the GPT table", device.name());

    auto &h = disk.m_header;
    std::memcpy(h.signature, "EFI PART", 8);
    h.revision = kRevision;
    h.headerSize = sizeof(GptHeader);
    h.myLba = 1;
    h.alternateLba = last;
    h.firstUsableLba = 2 + t;
    h.lastUsableLba = last - t - 1;
    guidToDisk(Uuid::random(), h.diskGuid);
    h.partitionEntryLba = 2;
    // Not rounded up to fill the last sector: a request for 5 entries gives 5, although 2 sectors
    // of 512 bytes would hold 8.
    h.numberOfEntries = uint32_t(std::min<uint64_t>(entries, t * ss / 128));
    h.entrySize = 128;
    disk.m_array.assign(size_t(h.numberOfEntries) * 128, 0);

    // Protective MBR: boot code cleared, disk signature kept.
    MbrSector &m = disk.m_mbr;
    std::memset(&m, 0, sizeof m);
    if (old->hasSignature())
        m.diskSignature = old->diskSignature.get();
    auto &pe = m.entries[0];
    std::memset(pe.startChs, 0xFF, 3);
    std::memset(pe.endChs, 0xFF, 3);
    pe.type = mbr::kProtectiveType;
    pe.startLba = 1;
    // The protective entry starts at LBA 1, so its length equals the last LBA: 999 on a disk of
    // 1000 sectors. The MBR field has 32 bits, hence the cap on larger disks.
    pe.sectorCount = uint32_t(std::min<uint64_t>(last, 0xFFFFFFFF));
    m.setSignature();
    disk.m_mbrDirty = true;

    if (auto st = disk.commit(); !st)
        return st.error();
    // commit() has read both copies back and compared them, so they can be reported as valid.
    disk.m_report.primaryValid = disk.m_report.backupValid = true;
    return disk;
}

// The entry array padded with zeros to whole sectors, as it is written to disk and compared
// afterwards.
std::vector<uint8_t> GptDisk::arrayImage() const
{
    std::vector<uint8_t> img(arraySectors() * m_sectorSize, 0);
    std::memcpy(img.data(), m_array.data(), m_array.size());
    return img;
}

// Builds the header sector of either copy from the one header in memory. The copies differ in
// their own LBA, the alternate LBA and the array position, and consequently in the header CRC.
std::vector<uint8_t> GptDisk::headerSector(bool primary) const
{
    GptHeader h = m_header;
    h.revision = kRevision;
    h.headerSize = sizeof(GptHeader);
    h.reserved = 0;
    h.myLba = primary ? 1 : m_lastLba;
    h.alternateLba = primary ? m_lastLba : 1;
    if (!primary)
        h.partitionEntryLba = backupArrayLba();
    // The array CRC has to be set before the header CRC, which covers it. The header CRC field
    // must be zero while its own value is computed.
    h.entryArrayCrc = crc32(m_array.data(), m_array.size());
    h.headerCrc = 0;
    h.headerCrc = crc32(&h, sizeof h);
    std::vector<uint8_t> sector(m_sectorSize, 0);
    std::memcpy(sector.data(), &h, sizeof h);
    return sector;
}

// Runs the planned sectors through the same checks a later open() would apply. A table that could
// not be read back is therefore refused while the disk is still unchanged.
Status GptDisk::checkPlan() const
{
    const auto array = arrayImage();
    for (bool primary : {false, true}) {
        const auto sector = headerSector(primary);
        const uint64_t myLba = primary ? 1 : m_lastLba;
        std::string problem = checkHeader(sector.data(), m_sectorSize, m_lastLba, myLba);
        if (problem.empty()) {
            GptHeader h;
            std::memcpy(&h, sector.data(), sizeof h);
            problem = checkEntries(h, array);
            // checkHeader() sees one copy at a time and cannot notice that the two arrays collide,
            // so their order is compared here.
            if (problem.empty() && !primary && h.partitionEntryLba <= m_header.partitionEntryLba)
                problem = "backup entry array would overlap the primary";
        }
        if (!problem.empty())
            return tableError(m_device->name(), "refusing to write an invalid table: " + problem);
    }
    // An MBR that was not changed is not going to be written, so its state does not block the
    // commit.
    if (m_mbrDirty && !mbr::isGptMbr(m_mbr, m_lastLba + 1))
        return tableError(m_device->name(), "refusing to write an invalid MBR");
    return {};
}

// Writes the table in memory to disk and verifies it. An error before the first write leaves the
// disk as it was; a later one can leave the copies differing, which the next read-write open()
// settles from a valid copy.
Status GptDisk::commit()
{
    if (m_mode != OpenMode::ReadWrite)
        return Error::posix(EBADF, "table was opened read-only", m_device->name());
    if (auto st = checkPlan(); !st)
        return st;
    const auto array = arrayImage();
    const uint64_t t = arraySectors();
    auto &dev = *m_device;
    // Backup first: until the primary is replaced, readers keep seeing the old
    // table; once the backup is new, a damaged primary falls back to it.
    if (auto st = dev.writeSectors(backupArrayLba(), t, array.data()); !st)
        return st;
    if (auto st = dev.writeSectors(m_lastLba, 1, headerSector(false).data()); !st)
        return st;
    // The flush keeps the order real: without it the device could store the new primary before the
    // backup, and an interruption might leave neither copy whole.
    if (auto st = dev.flush(); !st)
        return st;
    if (auto st = dev.writeSectors(m_header.partitionEntryLba, t, array.data()); !st)
        return st;
    if (auto st = dev.writeSectors(1, 1, headerSector(true).data()); !st)
        return st;
    if (auto st = dev.flush(); !st)
        return st;
    if (m_mbrDirty) {
        if (auto st = mbr::mbr_write(dev, m_mbr); !st)
            return st;
        // Cleared after a successful write, so that a failed commit still has the MBR pending when
        // it is tried again.
        m_mbrDirty = false;
    }
    return verifyOnDisk();
}

// Reads back both headers, both arrays and the MBR and compares them byte for byte. A failed read
// counts as a difference. The MBR is compared even if this commit did not write it, so a change
// made on disk since open() is reported too.
Status GptDisk::verifyOnDisk() const
{
    auto &dev = *m_device;
    const uint64_t t = arraySectors();
    const auto array = arrayImage();
    auto differs = [&](uint64_t lba, uint64_t count, const std::vector<uint8_t> &want) {
        std::vector<uint8_t> got(count * m_sectorSize);
        auto st = dev.readSectors(lba, count, got.data());
        return !st || got != want;
    };
    MbrSector onDisk;
    const bool mbrBad = !dev.readAt(0, &onDisk, sizeof onDisk)
                        || std::memcmp(&onDisk, &m_mbr, sizeof onDisk) != 0;
    if (differs(1, 1, headerSector(true)) || differs(m_header.partitionEntryLba, t, array)
        || differs(m_lastLba, 1, headerSector(false)) || differs(backupArrayLba(), t, array)
        || mbrBad)
        return Error::posix(
            EIO, "the partition table read back differs from what was written", dev.name());
    return {};
}

// Lists the whole disk as regions in ascending order, with gaps filled by Free regions. Free ones
// may lie outside the usable area, such as sector 0 when no MBR is recognised, so users clip them
// to it.
std::vector<GptRegion> GptDisk::map() const
{
    std::vector<GptRegion> used;
    switch (mbr::classify(m_mbr)) {
    case mbr::Kind::Protective:
        used.push_back({0, 1, GptRegion::ProtectiveMbr, 0});
        break;
    case mbr::Kind::Other:
        used.push_back({0, 1, GptRegion::Mbr, 0});
        break;
    case mbr::Kind::None:
        break;
    }
    const uint64_t t = arraySectors();
    used.push_back({1, 1, GptRegion::PrimaryHeader, 0});
    used.push_back({m_header.partitionEntryLba, t, GptRegion::PrimaryTable, 0});
    for (uint32_t i = 0; i < entryCount(); ++i) {
        const auto &e = entry(i);
        // The end is inclusive, hence the + 1. The region carries the entry number counted from 1,
        // and 0 stands for "not a partition".
        if (!isNullGuid(e.typeGuid))
            used.push_back(
                {e.startingLba, e.endingLba - e.startingLba + 1, GptRegion::GptPartition, i + 1});
    }
    used.push_back({backupArrayLba(), t, GptRegion::SecondaryTable, 0});
    used.push_back({m_lastLba, 1, GptRegion::SecondaryHeader, 0});
    std::sort(used.begin(), used.end(), [](auto &a, auto &b) { return a.start < b.start; });

    std::vector<GptRegion> out;
    uint64_t next = 0;
    for (const auto &r : used) {
        if (r.start > next)
            out.push_back({next, r.start - next, GptRegion::Free, 0});
        out.push_back(r);
        // The maximum keeps the position from moving backwards if a region ends before an earlier
        // one, which would invent free space in used sectors.
        next = std::max(next, r.start + r.count);
    }
    if (next <= m_lastLba)
        out.push_back({next, m_lastLba + 1 - next, GptRegion::Free, 0});
    return out;
}

std::string GptDisk::mapDump() const
{
    // Indexed by the numeric value of the region type, so the order has to follow the GptRegion
    // enumerators.
    static const char *names[] = {"Unused",
                                  "MBR",
                                  "MBR part",
                                  "Pri GPT header",
                                  "Sec GPT header",
                                  "Pri GPT table",
                                  "Sec GPT table",
                                  "GPT part",
                                  "PMBR"};
    std::ostringstream out;
    char line[160];
    std::snprintf(line, sizeof line, "%12s %12s %5s %s\n", "start", "size", "index", "contents");
    out << line;
    for (const auto &r : map()) {
        std::string contents = names[r.type];
        if (r.type == GptRegion::GptPartition)
            contents += " - " + guidFromDisk(entry(r.entry - 1).typeGuid).toString();
        std::snprintf(line,
                      sizeof line,
                      "%12llu %12llu %5s %s\n",
                      (unsigned long long) r.start,
                      (unsigned long long) r.count,
                      r.entry ? std::to_string(r.entry).c_str() : "",
                      contents.c_str());
        out << line;
    }
    return out.str();
}

// Turns the region list into rows in disk order, not table order. The row number is the table slot
// plus one, so it can be out of sequence when slots were freed and used again.
std::vector<pt_entry> GptDisk::partitions(bool includeFree) const
{
    std::vector<pt_entry> rows;
    const uint64_t fu = m_header.firstUsableLba, lu = m_header.lastUsableLba;
    const bool gptMbr = mbr::isGptMbr(m_mbr, m_lastLba + 1);
    for (const auto &r : map()) {
        pt_entry row;
        if (r.type == GptRegion::Free) {
            if (!includeFree)
                continue;
            // Clips the gap to the usable area, so the rows offer space that addPartition() can
            // hand out. A gap lying wholly outside it yields no row.
            const uint64_t s = std::max(r.start, fu);
            const uint64_t e = std::min(r.start + r.count - 1, lu);
            if (s > e)
                continue;
            row.start = int64_t(s);
            row.size = int64_t(e - s + 1);
            row.type = "Apple_Free";
            rows.push_back(row);
            continue;
        }
        if (r.type != GptRegion::GptPartition)
            continue;
        const auto &e = entry(r.entry - 1);
        row.start = int64_t(r.start);
        row.size = int64_t(r.count);
        row.number = r.entry;
        row.typeGuid = guidFromDisk(e.typeGuid);
        row.uniqueGuid = guidFromDisk(e.uniqueGuid);
        row.type = gptTypeNameForGuid(row.typeGuid);
        // The GPT name field is 72 bytes, 36 UTF-16 units, and is copied raw; a name of full
        // length has no terminator.
        std::memcpy(row.gptName.data(), e.name, 72);
        if (e.attributes & 1)
            row.flags |= pt_entry::GptRequired;
        if (gptMbr) {
            if (auto i = mbr::findHybridEntry(m_mbr, r.start, r.count)) {
                const auto &me = m_mbr.entries[*i];
                if (me.bootIndicator == 0x80)
                    row.flags |= pt_entry::Bootable;
                // The type GUID is the same for these systems, so the type in the matching hybrid
                // MBR entry decides the name. Without such an entry the row stays "MSDOS".
                if (row.typeGuid == gptguid::kBasicData && me.type == 0x83)
                    row.type = "linux";
                if (row.typeGuid == gptguid::kBasicData && me.type == 0x07)
                    row.type = "NTFS";
            }
        }
        rows.push_back(row);
    }
    return rows;
}

// Adds a partition in memory and answers its number; commit() makes it permanent. A start of 0
// means "anywhere" and a size of 0 "the rest of the free range". The refusals all come before the
// first change, so an error leaves the table as it was.
Result<uint32_t> GptDisk::addPartition(const pt_entry &part)
{
    const std::string dev = m_device->name();
    auto info = gptTypeForName(part.type);
    if (!info && !part.typeGuid.isNull())
        info = GptTypeInfo{part.typeGuid, std::nullopt, false}; // re-created by its type GUID
    if (!info)
        return Error::posix(EINVAL, "unknown partition type \"" + part.type + "\"", dev);
    if (part.start < 0 || part.size < 0)
        return Error::posix(EINVAL, "negative partition start or size", dev);
    std::optional<uint32_t> slot;
    for (uint32_t i = 0; i < entryCount() && !slot; ++i)
        if (isNullGuid(entry(i).typeGuid))
            slot = i;
    if (!slot)
        return Error::posix(ENOSPC, dev + ": error: no available table entries", dev);

    // The free range that holds the request (or the first free range when no
    // start is given), inside the usable area.
    const uint64_t want = uint64_t(part.start), count = uint64_t(part.size);
    std::optional<std::pair<uint64_t, uint64_t>> placed;
    for (const auto &r : map()) {
        if (r.type != GptRegion::Free)
            continue;
        const uint64_t s = std::max<uint64_t>(r.start, m_header.firstUsableLba);
        const uint64_t e = std::min<uint64_t>(r.start + r.count - 1, m_header.lastUsableLba);
        if (s > e)
            continue;
        // With no start given, a range too small for the size is passed over and the next one is
        // tried. For a free range of 34 to 1000, start 100 and size 0 give 901 sectors.
        const uint64_t start = want ? want : s;
        if (start < s || start > e)
            continue;
        const uint64_t avail = e - start + 1;
        if (count > avail)
            continue;
        placed = {start, count ? count : avail};
        break;
    }
    if (!placed)
        return Error::posix(ENOSPC, dev + ": error: no space available on device", dev);

    Uuid unique = part.uniqueGuid.isNull() ? Uuid::random() : part.uniqueGuid;
    // Matters mostly when the caller supplies the GUID to re-create a partition. Free slots are
    // skipped, since their GUID bytes mean nothing.
    for (uint32_t i = 0; i < entryCount(); ++i)
        if (!isNullGuid(entry(i).typeGuid) && guidFromDisk(entry(i).uniqueGuid) == unique)
            return Error::posix(
                EEXIST, "unique GUID " + unique.toString() + " is already in use", dev);

    // A fresh entry: nothing of a deleted partition's name, GUID or
    // attributes survives into the new one.
    std::memset(m_array.data() + size_t(*slot) * m_header.entrySize, 0, m_header.entrySize);
    GptEntry &e = entryAt(*slot);
    guidToDisk(info->typeGuid, e.typeGuid);
    guidToDisk(unique, e.uniqueGuid);
    e.startingLba = placed->first;
    e.endingLba = placed->first + placed->second - 1;
    std::memcpy(e.name, part.gptName.data(), 72);
    const uint32_t number = *slot + 1;

    // The hybrid MBR is a best-effort addition: if it cannot take the partition, the reason is
    // logged and the GPT entry stays. Types without an MBR type leave the MBR untouched.
    if (info->mbrType) {
        const uint64_t start = placed->first, size = placed->second;
        bool ok = false;
        if (start > mbr::kMaxHybridStart) {
            ptLog(dev + ": offset too large");
        } else if (size >= 0x80000000ull) {
            ptLog(dev + ": size too large");
        } else if (!mbr::isGptMbr(m_mbr, m_lastLba + 1)) {
            ptLog("mbr_mbr: " + dev + ": invalid mbr!");
        } else if (!mbr::isHybrid(m_mbr, m_lastLba + 1) && !mbr::isWindowsType(*info->mbrType)) {
            ok = true; // a plain protective MBR stays as it is
        } else {
            // makeHybridMbr() replaces the MBR image and sets the dirty flag, so both are saved
            // and put back if the new partition did not get an entry.
            const MbrSector before = m_mbr;
            const bool dirtyBefore = m_mbrDirty;
            // The GPT entry must already be filled in, because the rebuild picks up partitions
            // through map(). A new one can still be left out, for instance when three earlier ones
            // took the slots.
            if (makeHybridMbr()) {
                if (auto i = mbr::findHybridEntry(m_mbr, start, size)) {
                    // The rebuild can tell basic data only as 0x0B, so the type for the requested
                    // name is set afterwards, such as 0x07 for NTFS.
                    m_mbr.entries[*i].type = *info->mbrType;
                    const bool boot = info->bootableHonoured && (part.flags & pt_entry::Bootable);
                    m_mbr.entries[*i].bootIndicator = boot ? 0x80 : 0x00;
                    ok = true;
                } else {
                    ptLog(dev + ": new partition was not added when creating bootcmap mbr");
                }
            }
            if (!ok) {
                m_mbr = before;
                m_mbrDirty = dirtyBefore;
            }
        }
        if (!ok)
            ptLog(dev + ": partition not added to mbr");
    }
    return number;
}

Status GptDisk::removePartition(uint32_t number)
{
    const std::string dev = m_device->name();
    if (number == 0 || number > entryCount() || isNullGuid(entry(number - 1).typeGuid))
        return Error::posix(ENOENT, "no partition " + std::to_string(number), dev);
    GptEntry &e = entryAt(number - 1);
    std::optional<int> mbrEntry;
    // The MBR entry is looked up by the partition's range and so must be found before the GPT
    // entry is cleared.
    if (mbr::isHybrid(m_mbr, m_lastLba + 1))
        mbrEntry = mbr::findHybridEntry(m_mbr, e.startingLba, e.endingLba - e.startingLba + 1);
    // The whole entry goes: fdisk and sfdisk still list an entry of the null
    // type whose range is left, as a partition.
    std::memset(&e, 0, sizeof e);
    ptDebug(dev + "s" + std::to_string(number) + " removed");

    if (mbrEntry) {
        bool otherWindows = false;
        // Entry 0 is skipped because it holds the protective range. If no other Windows type
        // remains, the hybrid MBR has no more use and becomes a plain protective one.
        for (int i = 1; i < 4; ++i)
            if (i != *mbrEntry && mbr::isWindowsType(m_mbr.entries[i].type))
                otherWindows = true;
        if (otherWindows) {
            const MbrSector before = m_mbr;
            // If the rebuild fails, the old MBR is kept and just the removed partition's entry is
            // cleared, so the MBR no longer names a range that the GPT counts as free.
            if (!makeHybridMbr()) {
                m_mbr = before;
                std::memset(&m_mbr.entries[*mbrEntry], 0, sizeof(MbrPartitionEntry));
            }
        } else {
            mbr::makeProtective(m_mbr, m_lastLba + 1);
        }
        m_mbrDirty = true;
    }
    return {};
}

// Takes the sector without checking it; checkPlan() tests it at the next commit() and refuses one
// that is not a GPT MBR.
void GptDisk::setMbrSector(const MbrSector &sector)
{
    m_mbr = sector;
    m_mbrDirty = true;
}

// Replaces all 64 attribute bits. To change one flag, the caller has to pass the other bits along.
Status GptDisk::setAttributes(uint32_t number, uint64_t attributes)
{
    if (number == 0 || number > entryCount() || isNullGuid(entry(number - 1).typeGuid))
        return Error::posix(ENOENT, "no partition " + std::to_string(number), m_device->name());
    entryAt(number - 1).attributes = attributes;
    return {};
}

// Rebuilds the MBR from the GPT entries: entry 0 protects the area from LBA 1, and up to three
// partitions behind it follow in disk order. The result replaces m_mbr at the very end, so an
// error leaves the old MBR in place.
Status GptDisk::makeHybridMbr()
{
    const std::string dev = m_device->name();
    // The protective entry starts at LBA 1, so a first usable LBA of 34 gives 33 sectors, 1 to 33.
    // With an EFI partition it extends to that partition's end: an ending LBA of 409639 gives a
    // count of 409639.
    uint64_t protectiveCount = m_header.firstUsableLba - 1;
    for (uint32_t i = 0; i < entryCount(); ++i) {
        if (guidFromDisk(entry(i).typeGuid) != gptguid::kEfiSystem)
            continue;
        // The EFI partition is accepted in the first two table slots alone; in a later one the
        // rebuild is refused.
        if (i > 1) {
            ptLog(dev + ": invalid EFI partition");
            return tableError(dev, "invalid EFI partition");
        }
        if (entry(i).endingLba > mbr::kMaxHybridStart) {
            ptLog(dev + ": EFI part is too big");
            return tableError(dev, "EFI partition is too big");
        }
        protectiveCount = entry(i).endingLba;
        break;
    }
    const bool oldIsGpt = mbr::isGptMbr(m_mbr, m_lastLba + 1);
    // Starting from a copy keeps the boot code and disk signature. The old entries stay readable
    // in m_mbr, where their types and boot flags are looked up below.
    MbrSector m = m_mbr;
    std::memset(m.entries, 0, sizeof m.entries);
    mbr::setEntry(m.entries[0], mbr::kProtectiveType, 1, protectiveCount, false);
    m.setSignature();

    int next = 1;
    for (const auto &r : map()) {
        if (next > 3)
            break;
        // Partitions starting inside the protective range, the EFI partition among them, are
        // covered by entry 0 and get no entry of their own.
        if (r.type != GptRegion::GptPartition || r.start <= protectiveCount)
            continue;
        const Uuid type = guidFromDisk(entry(r.entry - 1).typeGuid);
        uint8_t mbrType;
        if (type == gptguid::kEfiSystem || type.isNull())
            continue;
        if (type == gptguid::kAppleHfs)
            mbrType = 0xAF;
        else if (type == gptguid::kHiddenHfs)
            mbrType = 0x17;
        else if (type == gptguid::kAppleUfs)
            mbrType = 0xA8;
        else if (type == gptguid::kBasicData)
            mbrType = 0x0B;
        else {
            mbrType = 0xDA;
            ptLog("GPT Warning: (" + dev + ") part at index " + std::to_string(r.entry - 1)
                  + " with type " + type.toString() + " added to MBR as an unknown type");
        }
        // Such a partition is left out without using up an entry, so one further along can still
        // take the place.
        if (r.start > mbr::kMaxHybridStart || r.count > mbr::kMaxHybridCount) {
            ptLog(dev + ": offset or size is too large");
            continue;
        }
        // A partition already in the hybrid MBR keeps its type and boot flag
        // (an NTFS volume must not turn into FAT32 when another is added).
        bool boot = false;
        if (oldIsGpt)
            if (auto i = mbr::findHybridEntry(m_mbr, r.start, r.count);
                i && m_mbr.entries[*i].used()) {
                mbrType = m_mbr.entries[*i].type;
                boot = m_mbr.entries[*i].bootIndicator == 0x80;
            }
        mbr::setEntry(m.entries[next++], mbrType, r.start, r.count, boot);
    }
    // Finding nothing to add is not an error: the new MBR then holds the protective entry alone,
    // and the caller notices by looking for its partition.
    if (next == 1)
        ptLog(dev + ": no paritions added!");
    m_mbr = m;
    m_mbrDirty = true;
    return {};
}

} // namespace kr::partition
