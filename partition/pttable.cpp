/*
 * Carries out each table operation by branching on the table's type, so a caller uses the same
 * functions for Apple maps and GPT disks. Ranges change units here: toDevice() turns the caller's
 * 512-byte units into the table's own blocks before a change, and toUnits() turns rows back after
 * a listing. openOn() fixes the type, block size and device that later calls rely on. A rebuild
 * runs through pt_save_entries(), pt_init_table() and pt_rewrite_entries() in that order, sharing
 * savedMbr and the KeepMbr flag kept in the table.
 */
#include "partition/pttable.h"

#include "partition/gpt.h"
#include "partition/ptlog.h"

namespace kr::partition {

namespace {

bool isGptType(TableType t)
{
    return t == TableType::Gpt || t == TableType::GptHybrid;
}

uint32_t unitFactor(const pt_table &t)
{
    // 4096-byte blocks give 8. Sizes of 512 or less, zero included, and sizes that are not a
    // multiple of 512 give 1, so the factor is never zero and can be divided by.
    return t.blockSize > 512 && t.blockSize % 512 == 0 ? t.blockSize / 512 : 1;
}

// 512-byte units to the table's own units; a range that does not fall on
// the disk's block boundaries is refused rather than silently moved.
Result<int64_t> toDevice(pt_table &t, int64_t units)
{
    const uint32_t f = unitFactor(t);
    // With 4096-byte blocks 2048 units become block 256, while 2050 is refused because 2050 % 8 is
    // 2.
    if (units < 0 || units % f != 0)
        return Error::posix(EINVAL,
                            std::to_string(units) + " is not a whole number of "
                                + std::to_string(t.blockSize) + "-byte blocks",
                            t.path);
    return units / f;
}

void toUnits(pt_table &t, std::vector<pt_entry> &rows)
{
    // The reverse of toDevice(), done in place on start and size alone: block 256 of a 4096-byte
    // disk becomes 2048. Run it once per listing, as a second pass would multiply again.
    const uint32_t f = unitFactor(t);
    for (auto &r : rows) {
        r.start *= f;
        r.size *= f;
    }
}

Error unsupported(const pt_table &t)
{
    ptLog("Unknown table type " + std::to_string(int(t.type)));
    return Error::posix(ENOTSUP, "Unknown table type " + std::to_string(int(t.type)), t.path);
}

std::string cut(const std::string &s, size_t n)
{
    return s.size() > n ? s.substr(0, n) : s;
}

const char *apmTypeFor(const std::string &type, bool rebuild)
{
    // Null means the type is stored under the name it has. A rebuild also maps NTFS, because
    // listApm() shows Windows_NTFS under that name and the saved row has to turn back into the
    // stored type.
    if (type == "MSDOS")
        return "DOS_FAT_32";
    if (rebuild && (type == "ExFAT" || type == "NTFS"))
        return "Windows_NTFS";
    return nullptr;
}

} // namespace

namespace {

// A null `owned` marks a borrowed device, which must then outlive the table. Otherwise `device`
// points at the object `owned` holds. An error return destroys the half-built table and an owned
// device with it.
Result<std::unique_ptr<pt_table>> openOn(std::unique_ptr<BlockDevice> owned,
                                         BlockDevice *device,
                                         std::string path,
                                         TableType type,
                                         OpenMode mode)
{
    auto t = std::make_unique<pt_table>();
    t->m_owned = std::move(owned);
    t->m_device = device;
    t->path = std::move(path);
    t->mode = mode;
    // Only None is detected. A named type is taken as given, which lets a caller open a map that
    // detection would not find.
    if (type == TableType::None) {
        auto detected = pt_detect_type(*device);
        if (!detected)
            return detected.error();
        type = *detected;
    }
    t->type = type;
    t->blockSize = device->sectorSize();
    if (type == TableType::AppleMap) {
        ptDebug("Opening Apple partition table " + t->path);
        auto map = ApmMap::open(*device, mode);
        if (!map) {
            ptDebug("Failed");
            return map.error();
        }
        // The map's logical block size replaces the sector size, since its entries count in
        // logical blocks: a disk with 2048-byte sectors may hold a map in 512-byte blocks, and the
        // factor is then 1. It is read before the map is moved away.
        t->blockSize = map->logicalBlockSize();
        t->m_apm.emplace(std::move(*map));
    } else if (isGptType(type)) {
        // Nothing is read from the GPT at this point. Each operation runs GptDisk::open() itself,
        // so a damaged table of a named type shows up there and not here.
        ptDebug("Opening GUID partition table " + t->path);
    } else {
        return unsupported(*t);
    }
    return t;
}

} // namespace

Result<std::unique_ptr<pt_table>> pt_open_table(const std::string &path,
                                                TableType type,
                                                OpenMode mode,
                                                const DeviceAccess &access,
                                                uint32_t imageSectorSize)
{
    auto dev = openBlockDevice(path, mode, access, imageSectorSize);
    if (!dev)
        return dev.error();
    // Pointer and name are taken before the move below leaves `*dev` empty. The device object
    // itself stays where it is, so the pointer remains good inside the table.
    BlockDevice *raw = dev->get();
    const std::string name = raw->name();
    auto t = openOn(std::move(*dev), raw, name, type, mode);
    if (t) {
        (*t)->m_access = access;
        (*t)->m_imageSectorSize = imageSectorSize;
    }
    return t;
}

Result<std::unique_ptr<pt_table>> pt_open_table(BlockDevice &device, TableType type, OpenMode mode)
{
    return openOn(nullptr, &device, device.name(), type, mode);
}

Status pt_close_table(std::unique_ptr<pt_table> table)
{
    if (!table)
        return {};
    ptDebug("Closing partition table " + table->path);
    // Everything the wait needs is copied out before reset() frees the table. A borrowed device is
    // still held by its owner, so there is nothing to wait for.
    const bool waitForDevice = table->m_owned && table->mode == OpenMode::ReadWrite;
    const std::string path = table->path;
    const DeviceAccess access = table->m_access;
    // An owned device has to be released before the wait, which would otherwise run against our
    // own open handle. Changes to an Apple map are not written here; pt_write_table() comes first.
    table.reset();
    // Let the system see the change before the next step opens the disk.
    if (waitForDevice)
        return pt_wait_openable(path, access);
    return {};
}

Result<std::unique_ptr<pt_table>> pt_reopen_table(std::unique_ptr<pt_table> table, OpenMode mode)
{
    // The table is consumed, so what must survive is copied first; it must not be null. The type
    // is passed on, so nothing is detected again, while lastAdded starts over at 0.
    const std::string path = table->path;
    const TableType type = table->type;
    const auto saved = table->savedMbr;
    const uint32_t flags = table->flags;
    const DeviceAccess access = table->m_access;
    const uint32_t sectorSize = table->m_imageSectorSize;
    // A borrowed device is used again as it is, because opening its path would make a second open
    // beside the owner's.
    BlockDevice *borrowed = table->m_owned ? nullptr : table->m_device;
    // When closing fails the old table is already gone, and the caller is left with the error
    // only.
    if (auto st = pt_close_table(std::move(table)); !st)
        return st.error();
    access.sleep(std::chrono::milliseconds(300));
    auto reopened = borrowed ? pt_open_table(*borrowed, type, mode)
                             : pt_open_table(path, type, mode, access, sectorSize);
    if (reopened) {
        (*reopened)->savedMbr = saved;
        (*reopened)->flags = flags;
    }
    return reopened;
}

Status pt_write_table(pt_table &t)
{
    if (t.type == TableType::AppleMap) {
        if (!t.m_apm->changed())
            return {};
        return t.m_apm->write();
    }
    if (isGptType(t.type))
        return {};
    return unsupported(t);
}

void pt_set_flags(pt_table &t, uint32_t bits)
{
    if (bits == 0)
        t.flags = 0;
    else
        t.flags |= bits;
}

namespace {

Result<std::vector<pt_entry>> listApm(pt_table &t, bool forRebuild)
{
    std::vector<pt_entry> rows;
    for (const auto *e : t.m_apm->byStart()) {
        const std::string type = e->data.typeText();
        const bool isFree = e->isFree();
        if (forRebuild) {
            if (isFree)
                continue;
        } else {
            const bool known = type == "Apple_HFS" || type == "Apple_HFSX" || type == "Apple_UFS"
                               || type == "DOS_FAT_32" || type == "Windows_NTFS";
            // Sizes count in the map's own blocks, and exactly 10000 is still hidden. A 100-block
            // Apple_Driver43 is left out, a 20000-block entry of an unknown type is shown, and a
            // 100-block Windows_NTFS is shown because its type is known.
            if (!isFree && !known && e->count() <= 10000)
                continue; // the map itself, drivers, patches
        }
        pt_entry row;
        row.number = e->number;
        row.start = int64_t(e->start());
        row.size = int64_t(e->count());
        row.name = e->data.nameText();
        row.type = type == "DOS_FAT_32" ? "MSDOS" : type == "Windows_NTFS" ? "NTFS" : type;
        rows.push_back(row);
    }
    toUnits(t, rows);
    return rows;
}

Result<std::vector<pt_entry>> listGpt(pt_table &t, bool includeFree)
{
    auto disk = GptDisk::open(*t.m_device, OpenMode::ReadOnly);
    if (!disk)
        return disk.error();
    auto rows = disk->partitions(includeFree);
    // Listing has a side effect: each GPT listing takes the MBR anew or drops the saved one,
    // depending on the flag. Between pt_init_table() and pt_rewrite_entries() no listing may run,
    // or the MBR saved from the old table is lost.
    if (t.flags & pt_table::KeepMbr)
        t.savedMbr = mbr::mbr_save(*t.m_device);
    else
        t.savedMbr.reset();
    toUnits(t, rows);
    return rows;
}

} // namespace

Result<std::vector<pt_entry>> pt_read_entries(pt_table &t)
{
    if (t.type == TableType::AppleMap)
        return listApm(t, false);
    if (isGptType(t.type))
        return listGpt(t, true);
    return unsupported(t);
}

Result<std::vector<pt_entry>> pt_save_entries(pt_table &t)
{
    if (t.type == TableType::AppleMap)
        return listApm(t, true);
    if (isGptType(t.type))
        return listGpt(t, false);
    return unsupported(t);
}

Result<uint32_t> pt_add_partition(pt_table &t,
                                  const std::string &name,
                                  const std::string &type,
                                  int64_t start,
                                  int64_t size,
                                  bool bootable,
                                  const Uuid *uniqueGuid)
{
    ptDebug("Adding partition name=" + name + ", type=" + type + ", start=" + std::to_string(start)
            + ", size=" + std::to_string(size));
    auto s = toDevice(t, start);
    auto n = toDevice(t, size);
    if (!s || !n)
        return (!s ? s : n).error();
    pt_entry e;
    e.name = cut(name, 39);
    // A GUID table keeps the name in its entry: a partition made again in
    // place (resized, moved, hidden) keeps the name it had, and a new one
    // gets the name it was made with.
    e.setGptName(name);
    // A GUID in its usual 36-character text fits within the 39 bytes, so it can still be parsed
    // below.
    e.type = cut(type, 39);
    e.start = *s;
    e.size = *n;
    e.flags = bootable ? uint32_t(pt_entry::Bootable) : 0u;
    if (uniqueGuid)
        e.uniqueGuid = *uniqueGuid;
    // A type the listing has no name for comes as its GUID (a partition
    // made again where it was, moved or resized keeps its type). Only a GUID
    // partition table holds such a type; a null GUID would be no entry.
    std::optional<Uuid> typeGuid;
    // Text that is neither a known name nor a GUID leaves typeGuid empty and goes on as a plain
    // type name, which an Apple map stores as it stands.
    if (!gptTypeForName(e.type))
        typeGuid = Uuid::parse(e.type);
    if (typeGuid && (typeGuid->isNull() || !isGptType(t.type)))
        return Error::posix(EINVAL, "partition type " + e.type + " can't be made here", t.path);
    if (typeGuid)
        e.typeGuid = *typeGuid;

    // Starts as an error because there is no number yet; both supported branches replace it.
    Result<uint32_t> number = Error::posix(EINVAL, {}, t.path);
    if (t.type == TableType::AppleMap) {
        const char *apmType = apmTypeFor(e.type, false);
        number
            = t.m_apm->add(e.name, apmType ? apmType : e.type, uint64_t(e.start), uint64_t(e.size));
    } else if (isGptType(t.type)) {
        auto disk = GptDisk::open(*t.m_device, OpenMode::ReadWrite);
        if (!disk)
            return disk.error();
        number = disk->addPartition(e);
        // The number counts only once the commit has succeeded. A failed commit turns it into an
        // error, and lastAdded keeps its former value.
        if (number)
            if (auto st = disk->commit(); !st)
                number = st.error();
    } else {
        return unsupported(t);
    }
    if (!number) {
        ptDebug("Failed");
        return number;
    }
    t.lastAdded = *number;
    ptDebug("New partition number = " + std::to_string(*number));
    return number;
}

Status pt_delete_partition(pt_table &t, int64_t number)
{
    ptDebug("Deleting partition " + std::to_string(number));
    Status st;
    if (t.type == TableType::AppleMap) {
        // The range is checked before the cast to 32 bits: 4294967297 would otherwise wrap to 1
        // and delete the first partition.
        st = number > 0 && number <= 0xFFFFFFFF
                 ? t.m_apm->remove(uint32_t(number))
                 : Status(Error::posix(ENOENT, "no partition " + std::to_string(number), t.path));

    } else if (isGptType(t.type)) {
        // A negative number deletes nothing on a GPT disk: it writes the disk's map to the log and
        // answers ENOENT, so a read-only open is enough.
        auto disk
            = GptDisk::open(*t.m_device, number < 0 ? OpenMode::ReadOnly : OpenMode::ReadWrite);
        if (!disk)
            return disk.error();
        if (number < 0) {
            ptLog(disk->mapDump());
            return Error::posix(ENOENT, "no partition " + std::to_string(number), t.path);
        }
        st = number <= 0xFFFFFFFF ? disk->removePartition(uint32_t(number))
                                  : Status(Error::posix(ENOENT, "no such partition", t.path));
        if (st)
            st = disk->commit();
    } else {
        return unsupported(t);
    }
    if (!st)
        ptDebug("Failed");
    return st;
}

Status pt_init_table(pt_table &t)
{
    if (t.type == TableType::AppleMap) {
        auto fresh = ApmMap::init(*t.m_device, t.m_apm ? &*t.m_apm : nullptr);
        if (!fresh)
            return fresh.error();
        // The old map is replaced only after init() has succeeded, so a failure leaves the table
        // as it was. The block size is taken again because later conversions depend on it.
        t.m_apm.emplace(std::move(*fresh));
        t.blockSize = t.m_apm->logicalBlockSize();
        return {};
    }
    if (isGptType(t.type)) {
        auto disk = GptDisk::create(*t.m_device, 128);
        // The flag is cleared even when create() fails, but savedMbr stays. A rebuild that is to
        // keep the MBR, GUIDs and names must set KeepMbr again before pt_rewrite_entries().
        t.flags &= ~uint32_t(pt_table::KeepMbr);
        if (!disk)
            return disk.error();
        return {};
    }
    return unsupported(t);
}

Status pt_rewrite_entries(pt_table &t, const std::vector<pt_entry> &rows)
{
    Status result;
    // Each failure is logged, but only the first is kept as the result, since `result` tests true
    // only while no error is stored.
    auto rowFailed = [&](const pt_entry &row, const Error &e) {
        ptLog("Failed to re-create partition " + std::to_string(row.number) + ": " + e.describe());
        if (result)
            result = e;
    };
    if (t.type == TableType::AppleMap) {
        for (const auto &row : rows) {
            auto s = toDevice(t, row.start), n = toDevice(t, row.size);
            if (!s || !n) {
                rowFailed(row, (!s ? s : n).error());
                continue;
            }
            ptDebug("Creating Apple partition start=" + std::to_string(*s)
                    + ", size=" + std::to_string(*n) + ", type=" + row.type + ", name=" + row.name);
            const char *apmType = apmTypeFor(row.type, true);
            if (auto r
                = t.m_apm->add(row.name, apmType ? apmType : row.type, uint64_t(*s), uint64_t(*n));
                !r)
                rowFailed(row, r.error());
        }
        // The map is written even when some rows failed. An error from the write takes precedence
        // over a row's error.
        if (auto st = t.m_apm->write(); !st)
            return st;
        return result;
    }
    if (!isGptType(t.type))
        return unsupported(t);

    auto disk = GptDisk::open(*t.m_device, OpenMode::ReadWrite);
    if (!disk)
        return disk.error();
    const bool keep = t.flags & pt_table::KeepMbr;
    for (const auto &row : rows) {
        auto s = toDevice(t, row.start), n = toDevice(t, row.size);
        if (!s || !n) {
            rowFailed(row, (!s ? s : n).error());
            continue;
        }
        ptDebug("Creating GPT partition start=" + std::to_string(*s) + ", size="
                + std::to_string(*n) + ", type=" + row.type + ", name=" + row.gptNameUtf8());
        pt_entry e;
        e.start = *s;
        e.size = *n;
        e.type = row.type;
        e.typeGuid = row.typeGuid; // types without a creatable name come back by GUID
        e.flags = row.flags & pt_entry::Bootable;
        // Without the flag these fields stay at their defaults, so the new entry does not take
        // over the old one's identity.
        if (keep) {
            e.uniqueGuid = row.uniqueGuid;
            e.gptName = row.gptName;
        }
        if (auto r = disk->addPartition(e); !r)
            rowFailed(row, r.error());
    }
    if (auto st = disk->commit(); !st)
        return st;
    // The saved MBR goes back after the commit, so that the commit cannot overwrite it. A failure
    // here is only logged and the partitions still count as re-created.
    if (keep && t.savedMbr)
        if (auto st = mbr::mbr_restore(*t.m_device, *t.savedMbr); !st)
            ptLog(t.path + ": failed to write mbr");
    return result;
}

} // namespace kr::partition
