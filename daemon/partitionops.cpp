/*
 * Turns a disk's partition table into a dictionary, rebuilds tables in place and keeps the
 * kernel's partition devices in step with a list of rows; it also describes HFS volumes and finds
 * the processes that use a path. No state is kept here between calls: a function works from the
 * device, descriptor or dictionary it is given. Table failures travel back as dictionaries with
 * "error" and "info", and kernel changes as a Status. A volume that cannot be read gives an empty
 * dictionary, which hfsInfoSummary, working on what volumeInformation made, turns into an error
 * answer.
 */
#include "daemon/partitionops.h"

#include "daemon/devicenames.h"
#include "daemon/processes.h"
#include "partition/apm.h"
#include "partition/deviceopen.h"
#include "partition/gpt.h"
#include "partition/pttable.h"
#include "platform/blockdevice.h"
#include "platform/fileio.h"
#include "platform/spawn.h"
#include "tools/common/mounts.h"
#include "tools/hfs/hfsvolume.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <dirent.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace kr {

using namespace partition;

namespace {

Value failedWith(const std::string &info)
{
    return Value::dictionary({{"error", "failed"}, {"info", info}});
}

} // namespace

// --- Partition tables ------------------------------------------------------

Value partitionRow(const pt_entry &entry, const std::string &diskName)
{
    std::string name = entry.name;
    // The entry's own name wins; the GUID table's name fills in only when that one is empty.
    if (name.empty())
        name = entry.gptNameUtf8();
    // The flags are cut to their low 24 bits, so 0x01000003 is reported as 3.
    Value row = Value::dictionary({
        {"index", static_cast<int64_t>(entry.number)},
        {"type", entry.type},
        {"name", name},
        {"start", entry.start},
        {"size", entry.size},
        {"bsdname", partitionDeviceName(diskName, entry.number)},
        {"flags", static_cast<int64_t>(entry.flags & 0xFFFFFF)},
    });
    // A GUID table's entry also carries its type GUID: a type without a name
    // here ("Unknown") is made again by it.
    if (!entry.typeGuid.isNull())
        row.set("type_guid", entry.typeGuid.toString());
    return row;
}

Value partitionTableAnswer(partition::BlockDevice &device, const std::string &diskName)
{
    // The answer starts out as a failure with an empty table and is turned into a success by the
    // last two settings, so an early return needs to add only its "info".
    Value answer = Value::dictionary({{"error", "failed"}, {"table", Value::Array{}}});
    auto detected = pt_detect_type(device);
    // A failed detection is handled like a disk without a table; the "info" text below then says
    // that the type is unknown.
    const TableType type = detected ? *detected : TableType::None;
    answer.set("table_type", static_cast<int64_t>(type));
    auto table = pt_open_table(device, type, OpenMode::ReadOnly);
    if (!table) {
        answer.set("info",
                   type == TableType::None ? "Unknown partition table type" : "Can't open device");
        return answer;
    }
    // The rows are read first and the table is closed before the result is looked at, so it is
    // closed whether or not the reading worked.
    auto rows = pt_read_entries(**table);
    (void) pt_close_table(std::move(*table));
    if (!rows) {
        answer.set("info", "Can't read partition table");
        return answer;
    }
    Value::Array list;
    // Asked once for the whole list, so that no log text is put together for the rows when
    // debugging is off.
    const bool debug = server().debugLevel() > 0;
    for (const pt_entry &row : *rows) {
        Value v = partitionRow(row, diskName);
        if (debug)
            server().log(3,
                         "index=" + std::to_string(row.number) + ", start="
                             + std::to_string(row.start) + ", size=" + std::to_string(row.size)
                             + ", dev=" + v["bsdname"].toString() + ", type=" + row.type
                             + ", pname=" + v["name"].toString());
        list.push_back(std::move(v));
    }
    answer.set("table", Value(std::move(list)));
    answer.set("error", "");
    return answer;
}

namespace {

Value rebuildAppleMap(partition::BlockDevice &device)
{
    // The old map stays open to the end of the function, because its entries are the source for
    // the new one.
    auto old = ApmMap::open(device, OpenMode::ReadWrite);
    if (!old)
        return failedWith("Can't read partition table: " + old.error().describe());
    auto fresh = ApmMap::init(device, &*old);
    if (!fresh)
        return failedWith("Can't make a new partition table: " + fresh.error().describe());
    for (const auto *entry : old->byStart()) {
        if (entry->isFree() || entry->isMap())
            continue; // the new map has its own map entry and free space
        // Name, type, start and count are carried over but no number is passed, so callers should
        // not count on a partition keeping the number it had.
        auto added = fresh->add(
            entry->data.nameText(), entry->data.typeText(), entry->start(), entry->count());
        if (!added)
            return failedWith("Can't re-create partition " + std::to_string(entry->number) + ": "
                              + added.error().describe());
    }
    // This is the one write in the function; the returns above it happen while the new map exists
    // only in memory.
    if (auto st = fresh->write(); !st)
        return failedWith("Can't write partition table: " + st.error().describe());
    return Value::dictionary({{"error", ""}});
}

Value rebuildGuidTable(partition::BlockDevice &device)
{
    auto disk = GptDisk::open(device, OpenMode::ReadWrite);
    if (!disk)
        return failedWith("Can't read partition table: " + disk.error().describe());
    // A copy by value, which the removals below cannot change. Those removals empty the table
    // while this list still says what to put back.
    const std::vector<pt_entry> saved = disk->partitions(false);
    const MbrSector savedMbr = disk->mbrSector();
    std::vector<uint64_t> attributes;
    // The attribute bits are not taken from the rows, so they are fetched here while the entries
    // still exist. Partition numbers count from 1 and entries from 0: partition 3 is entry 2. The
    // vector runs parallel to `saved`, which is why the loop below goes by index.
    for (const pt_entry &row : saved)
        attributes.push_back(disk->entry(row.number - 1).attributes);
    for (const pt_entry &row : saved)
        if (auto st = disk->removePartition(row.number); !st)
            return failedWith("Can't rebuild partition table: " + st.error().describe());
    for (size_t i = 0; i < saved.size(); ++i) {
        const pt_entry &row = saved[i];
        // Re-created by type GUID, so the MBR is left to the saved copy.
        pt_entry again;
        // Only these five fields are filled in. Copying the unique GUID matters because boot
        // loaders and mount tables may find a partition by it.
        again.start = row.start;
        again.size = row.size;
        again.typeGuid = row.typeGuid;
        again.uniqueGuid = row.uniqueGuid;
        again.gptName = row.gptName;
        auto added = disk->addPartition(again);
        // Attributes are set through the value addPartition returned, not through the old number.
        // A failure here is put into `added`, so the check below reports both kinds of failure.
        if (added)
            if (auto st = disk->setAttributes(*added, attributes[i]); !st)
                added = st.error();
        if (!added)
            return failedWith("Can't re-create partition " + std::to_string(row.number) + ": "
                              + added.error().describe());
    }
    // Put back after the removals and additions, so whatever they did to the MBR sector is
    // replaced before the commit writes it out.
    disk->setMbrSector(savedMbr);
    if (auto st = disk->commit(); !st)
        return failedWith("Can't write partition table: " + st.error().describe());
    return Value::dictionary({{"error", ""}});
}

} // namespace

Value rebuildPartitionTable(partition::BlockDevice &device)
{
    if (server().debugLevel() > 0)
        server().log(3, "Rebuilding partition table for " + device.name());
    // A detection error means the device could not be examined, while a device without a known
    // table detects as None and ends in the last return.
    auto type = pt_detect_type(device);
    if (!type)
        return failedWith("Can't open device");
    switch (*type) {
    case TableType::AppleMap:
        return rebuildAppleMap(device);
    case TableType::Gpt:
    // A hybrid disk takes the same path as a plain GUID table, since the saved MBR sector brings
    // its MBR partitions back as they were.
    case TableType::GptHybrid:
        return rebuildGuidTable(device);
    // A disk with only an MBR is not rebuilt and gets the same answer as one without a table.
    case TableType::None:
    case TableType::MbrOnly:
        break;
    }
    return failedWith("Unrecognized partition table format");
}

namespace {

// Where one partition lies, either as sysfs reports it or as the caller wants it; both sides use
// the same unit, so they can be compared directly.
struct KernelPartition
{
    uint64_t start = 0; // 512-byte units
    uint64_t size = 0;
};

// Reads a decimal number from the start of a small sysfs file. Text after the digits is accepted,
// so "2048" followed by a line break gives 2048. `out` may be changed even when the answer is
// false.
bool readNumber(const std::string &path, uint64_t &out)
{
    auto text = readFileText(path);
    if (!text)
        return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    out = std::strtoull(text->c_str(), &end, 10);
    // `end` still at the start of the text means there were no digits at all.
    return errno == 0 && end != text->c_str();
}

// Maps partition number to position for what the kernel currently knows about the disk. A missing
// sysfs folder gives an empty map, which syncKernelPartitions takes as a disk without partition
// devices.
std::map<uint32_t, KernelPartition> kernelPartitions(const std::string &diskName)
{
    std::map<uint32_t, KernelPartition> found;
    const std::string folder = "/sys/class/block/" + diskName;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return found;
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string sub = folder + "/" + e->d_name;
        uint64_t number = 0;
        KernelPartition p;
        // Only a partition's folder has a "partition" file, so other entries, such as "queue",
        // fail the first read and drop out. The range test keeps the cast to 32 bits exact.
        if (readNumber(sub + "/partition", number) && readNumber(sub + "/start", p.start)
            && readNumber(sub + "/size", p.size) && number > 0 && number <= 0xFFFFFFFF)
            found[uint32_t(number)] = p;
    }
    ::closedir(dir);
    return found;
}

// Issues one add or delete request to the kernel. Start and size come in 512-byte units; for a
// delete both are 0, because the kernel finds the partition by its number.
Status blkpg(int fd, int op, uint32_t number, uint64_t start, uint64_t size)
{
    blkpg_partition part{};
    part.pno = int(number);
    // BLKPG counts in bytes: a start of 2048 units becomes 1048576.
    part.start = static_cast<long long>(start * 512);
    part.length = static_cast<long long>(size * 512);
    blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.datalen = sizeof part;
    arg.data = &part;
    if (::ioctl(fd, BLKPG, &arg) != 0)
        return Error::fromErrno(op == BLKPG_DEL_PARTITION ? "cannot remove partition device"
                                                          : "cannot add partition device",
                                std::to_string(number));
    return {};
}

} // namespace

Status deletePartitionDevice(int fd,
                             const std::string &diskName,
                             uint32_t number,
                             const std::function<void()> &whileBusy)
{
    // udev's and blkid's probes open a partition for a moment after every
    // change; the kernel refuses to drop a partition that is open. A mounted
    // one stays busy, so that is answered at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The wait doubles from 5 ms and is capped: 5, 10, 20, 40, 80, then 100 ms for the remaining
    // tries. Short probes are thus noticed quickly without spinning through the whole deadline.
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        Status st = blkpg(fd, BLKPG_DEL_PARTITION, number, 0, 0);
        // Success, any error other than EBUSY and a passed deadline all end the loop with the last
        // status. The deadline is tested after the attempt, so at least one attempt is made.
        if (st || !st.error().isPosix(EBUSY) || std::chrono::steady_clock::now() >= deadline)
            return st;
        // Checked after each busy answer, so a partition that gets mounted during the waiting also
        // ends it.
        if (toolcommon::isDeviceMounted("/dev/" + partitionDeviceName(diskName, number)))
            return st;
        if (whileBusy)
            whileBusy();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// Works in two passes over the difference between `rows` and sysfs. If partition 1 is wanted at
// 2048 with size 8192 but the kernel has size 4096, the first pass deletes it and the second adds
// it again at the new size.
Status syncKernelPartitions(int fd, const std::string &diskName, const std::vector<pt_entry> &rows)
{
    std::map<uint32_t, KernelPartition> wanted;
    // Unused rows, with no number or size, are left out, and a negative start is dropped before
    // the casts to unsigned could turn it into a huge one.
    for (const pt_entry &row : rows)
        if (row.number > 0 && row.size > 0 && row.start >= 0)
            wanted[row.number] = {uint64_t(row.start), uint64_t(row.size)};
    auto present = kernelPartitions(diskName);
    Status result;
    for (const auto &[number, part] : present) {
        auto it = wanted.find(number);
        // A partition that already matches is taken off the list and its device left alone. This
        // lets a disk with mounted partitions be synchronised as long as those did not change.
        if (it != wanted.end() && it->second.start == part.start && it->second.size == part.size) {
            wanted.erase(it);
            continue;
        }
        if (auto st = deletePartitionDevice(fd, diskName, number); !st) {
            server().log(1, diskName + ": " + st.error().describe());
            wanted.erase(number); // its number stays taken
            // The first failure is the one returned; later ones are only logged.
            if (result)
                result = st;
        }
    }
    // Adding starts after all the deletions, because the kernel refuses a partition that overlaps
    // an existing one, and a new partition may lie where an old one was.
    for (const auto &[number, part] : wanted) {
        if (auto st = blkpg(fd, BLKPG_ADD_PARTITION, number, part.start, part.size); !st) {
            server().log(1, diskName + ": " + st.error().describe());
            if (result)
                result = st;
        }
    }
    return result;
}

// --- Volume information ----------------------------------------------------

namespace {

using namespace kr::hfs;

// The prefixes of the dictionary keys for the four special files. The array runs parallel to
// kForkOffsets, so an entry added or moved in one must be added or moved in the other.
const char *const kForkNames[] = {"allocationFile", "extentsFile", "catalogFile", "attributesFile"};
const size_t kForkOffsets[]
    = {vh::allocationFile, vh::extentsFile, vh::catalogFile, vh::attributesFile};

// Gives the order in which the dictionary's keys are to be shown, as a dictionary has no display
// order of its own. The list is the same for all volumes, so it can name keys that are absent,
// such as "embedExtent_offset" on a volume without a wrapper.
Value sortedKeys()
{
    Value::Array keys;
    for (const char *k : {"signature",           "version",
                          "attributes",          "lastMountedVersion",
                          "journalInfoBlock",    "createDate",
                          "modifyDate",          "backupDate",
                          "checkedDate",         "fileCount",
                          "folderCount",         "blockSize",
                          "totalBlocks",         "freeBlocks",
                          "nextAllocation",      "rsrcClumpSize",
                          "dataClumpSize",       "nextCatalogID",
                          "writeCount",          "encodingsBitmap",
                          "finderInfo_volumeID", "finderInfo_blessedFolderID"})
        keys.push_back(k);
    for (const char *fork : kForkNames)
        for (const char *field :
             {"logicalSize", "clumpSize", "totalBlocks", "startBlock", "extentsCount"})
            keys.push_back(std::string(fork) + "_" + field);
    for (const char *k : {"embedExtent_offset",
                          "lastUsedBlock",
                          "metadataZone_startBlock",
                          "metadataZone_blockCount"})
        keys.push_back(k);
    return Value(std::move(keys));
}

// Counts the extents in use in a fork's own record. The answer is a number, or text ending in "+"
// when the record is full and yet too small for the file, which means more extents are held
// elsewhere.
Value extentsCount(const uint8_t *fork, uint32_t blockSize)
{
    uint32_t used = 0;
    uint64_t blocks = 0;
    for (int i = 0; i < kExtentsPerRecord; ++i) {
        // An extent is 8 bytes, a start block and then a block count, so the count lies 4 bytes
        // in. A count of zero ends the list.
        const uint32_t count = be32At(fork + fork::extents + 8 * i + 4);
        if (count == 0)
            break;
        ++used;
        blocks += count;
    }
    // With all 8 extents used for 100 blocks of 4096 bytes they cover 409600 bytes; a logical size
    // of 500000 then gives "8+". The product is taken in 64 bits because it can pass 4 GiB.
    if (used == kExtentsPerRecord
        && uint64_t(blockSize) * blocks < be64At(fork + fork::logicalSize))
        return Value(std::to_string(used) + "+");
    return Value(static_cast<uint64_t>(used));
}

// Fills the dictionary from the raw big-endian volume header and then adds the allocation figures.
// With `scan` these come from hfs_volume_info; without it, or when it fails, only the metadata
// zone's place is known.
void addHfsPlusKeys(Value &info, const hfs_volume &volume, bool wrapped, bool scan)
{
    const uint8_t *h = volume.header.data();
    auto u16 = [&](size_t o) { return static_cast<uint64_t>(be16At(h + o)); };
    auto u32 = [&](size_t o) { return static_cast<uint64_t>(be32At(h + o)); };
    info.set("signature", u16(0));
    info.set("version", u16(2));
    info.set("attributes", u32(4));
    // Read in little-endian order, unlike the other fields here, so the first byte on disk becomes
    // the number's lowest byte.
    info.set("lastMountedVersion", static_cast<uint64_t>(le32At(h + 8)));
    info.set("journalInfoBlock", u32(12));
    info.set("createDate", u32(16));
    info.set("modifyDate", u32(20));
    info.set("backupDate", u32(24));
    info.set("checkedDate", u32(28));
    info.set("fileCount", u32(32));
    info.set("folderCount", u32(36));
    info.set("blockSize", u32(40));
    info.set("totalBlocks", u32(44));
    info.set("freeBlocks", u32(48));
    info.set("nextAllocation", u32(52));
    info.set("rsrcClumpSize", u32(56));
    info.set("dataClumpSize", u32(60));
    info.set("nextCatalogID", u32(64));
    info.set("writeCount", u32(68));
    info.set("encodingsBitmap", u32(72));
    // The volume id fills the last two 32-bit words of the Finder information and is read as one
    // 64-bit number.
    info.set("finderInfo_volumeID", be64At(h + vh::finderInfo + 24));
    info.set("finderInfo_blessedFolderID", u32(vh::finderInfo + 20));
    const uint32_t blockSize = be32At(h + vh::blockSize);
    for (size_t i = 0; i < 4; ++i) {
        const uint8_t *fork = h + kForkOffsets[i];
        const std::string name = kForkNames[i];
        info.set(name + "_logicalSize", be64At(fork + fork::logicalSize));
        info.set(name + "_clumpSize", static_cast<uint64_t>(be32At(fork + fork::clumpSize)));
        info.set(name + "_totalBlocks", static_cast<uint64_t>(be32At(fork + fork::totalBlocks)));
        // The first extent's start block is the first field of the extent record, so the record's
        // own offset is enough.
        info.set(name + "_startBlock", static_cast<uint64_t>(be32At(fork + fork::extents)));
        info.set(name + "_extentsCount", extentsCount(fork, blockSize));
    }
    // The key is present only for a volume inside an HFS wrapper. Its value is in bytes;
    // hfsInfoSummary divides it by 512.
    if (wrapped)
        info.set("embedExtent_offset", volume.volumeStart);
    hfs_volume_information vi;
    uint64_t lastUsed = 0, zoneStart = 0, zoneCount = 0, zoneUsed = 0;
    if (scan && hfs_volume_info(volume, &vi) == 0) {
        lastUsed = vi.lastUsedBlock;
        zoneStart = vi.zoneStart;
        zoneCount = vi.zoneCount;
        zoneUsed = vi.zoneUsed;
    } else {
        // On this path the last used block and the zone's used count stay 0, so the summary treats
        // the whole zone as unused.
        hfs_block_range zone;
        hfs_metadata_zone(volume, &zone);
        zoneStart = zone.start;
        zoneCount = zone.count;
    }
    // Without a zone the start and the used count mean nothing, so they are cleared rather than
    // passed on.
    if (zoneCount == 0)
        zoneStart = zoneUsed = 0;
    info.set("lastUsedBlock", lastUsed);
    info.set("metadataZone_startBlock", zoneStart);
    info.set("metadataZone_blockCount", zoneCount);
    // Needed by hfsInfoSummary to work out the zone's free part.
    info.set("metadataZone_usedBlocks", zoneUsed);
}

// The same keys as far as a plain HFS volume has them, taken from its master directory block.
// Block counts are 16 bits wide there, so the total is at most 65535.
void addHfsKeys(Value &info, const uint8_t *m)
{
    info.set("signature", static_cast<uint64_t>(be16At(m + 0)));
    info.set("createDate", static_cast<uint64_t>(be32At(m + 2)));
    info.set("modifyDate", static_cast<uint64_t>(be32At(m + 6)));
    info.set("attributes", static_cast<uint64_t>(be16At(m + 10)));
    info.set("nextCatalogID", static_cast<uint64_t>(be32At(m + 30)));
    info.set("blockSize", static_cast<uint64_t>(be32At(m + mdb::allocBlockSize)));
    info.set("totalBlocks", static_cast<uint64_t>(be16At(m + mdb::allocBlocks)));
    info.set("freeBlocks", static_cast<uint64_t>(be16At(m + 34)));
    info.set("writeCount", static_cast<uint64_t>(be32At(m + 70)));
    info.set("fileCount", static_cast<uint64_t>(be32At(m + 84)));
    info.set("folderCount", static_cast<uint64_t>(be32At(m + 88)));
}

} // namespace

// Opening may yield an HFS Plus volume, only a wrapper block with the HFS signature, or both. A
// volume together with the signature is HFS Plus embedded in HFS; the signature alone is a plain
// HFS volume.
Value volumeInformation(int fd, bool scan)
{
    Value info = Value(Value::Dictionary{});
    std::unique_ptr<hfs_volume> volume;
    uint8_t wrapper[kWrapperBlockSize] = {};
    if (hfs_open_volume(fd, volume, wrapper) != 0)
        return info;
    const bool wrapped = be16At(wrapper) == kSignatureHfs;
    if (volume)
        addHfsPlusKeys(info, *volume, wrapped, scan);
    else if (wrapped)
        addHfsKeys(info, wrapper);
    // Neither kind was found. Returning before the two extra keys are set keeps the dictionary
    // empty, which is how hfsInfoSummary recognises an unsupported volume.
    if (info.asDictionary().empty())
        return info;
    info.set("qm_sortedKeys", sortedKeys());
    const DeviceGeometry geometry = deviceGeometry(fd);
    // A geometry without a block size is taken as unknown, and the size is then given as 0.
    info.set("_deviceSize", geometry.blockSize ? geometry.bytes : uint64_t(0));
    return info;
}

Value hfsInfoSummary(const Value &vinfo)
{
    if (!vinfo.isDictionary() || vinfo.asDictionary().empty())
        return failedWith("The volume format is not supported.");
    const uint64_t bs = vinfo["blockSize"].toUInt64();
    // Converts allocation blocks to 512-byte units: 1000 blocks of 4096 bytes become 8000.
    const uint64_t total = bs * vinfo["totalBlocks"].toUInt64() / 512;
    const uint64_t embedded = vinfo["embedExtent_offset"].toUInt64() / 512;
    uint64_t free = bs * vinfo["freeBlocks"].toUInt64();
    const uint64_t zoneCount = vinfo["metadataZone_blockCount"].toUInt64();
    if (zoneCount != 0) {
        const uint64_t zoneUsed = vinfo["metadataZone_usedBlocks"].toUInt64();
        // With 4096-byte blocks, 500 of them free, and a zone of 100 with 40 used, the zone's 60
        // unused blocks are taken off. That leaves 440 blocks, or 3520 units. A used count above
        // the zone's size gives 0 instead of wrapping round.
        const uint64_t zoneFree = zoneCount > zoneUsed ? bs * (zoneCount - zoneUsed) : 0;
        // The zone's unused blocks are not free for files; a header whose
        // free count is below them has none.
        free = free > zoneFree ? free - zoneFree : 0;
    }
    return Value::dictionary({
        {"error", ""},
        {"block_size", bs},
        {"totalBlocks", total},
        {"embedded_start", embedded},
        {"embedded_total_blocks", embedded ? total : uint64_t(0)},
        {"free_blocks", free / 512},
        {"lastused", vinfo["lastUsedBlock"].toUInt64()},
    });
}

// --- Processes -------------------------------------------------------------

std::vector<std::string> applicationsUsingPath(const std::string &path, const std::string &lsof)
{
    std::vector<std::string> names;
    struct stat st
    {};
    // A path that cannot be examined counts as a file, and lsof is still asked about it.
    const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    SpawnOptions options;
    // "-Fp" asks for output made for programs, with process ids on lines such as "p1234". "+d"
    // covers a folder and its direct entries without descending further; for a file, "--" keeps a
    // path that begins with a dash from being read as an option.
    options.argv = {lsof, "-Fp", "-f", "-V", folder ? "+d" : "--", path};
    options.stderrMode = ChildIo::Null;
    auto output = captureOutput(options);
    if (!output) {
        server().log(1, "applicationsUsingPath: " + output.error().describe());
        return names;
    }
    size_t start = 0;
    const std::string &text = output->out;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Other fields and messages are skipped, as is a "p" with nothing after it.
        if (line.size() < 2 || line[0] != 'p')
            continue;
        const long long pid = std::atoll(line.c_str() + 1);
        // Drops ids that are not positive or would not fit pid_t, before the cast below.
        if (pid <= 0 || pid > 0x7FFFFFFF)
            continue;
        auto exe = executablePathOfProcess(static_cast<pid_t>(pid));
        names.push_back(exe ? *exe : std::to_string(pid));
    }
    return names;
}

} // namespace kr
