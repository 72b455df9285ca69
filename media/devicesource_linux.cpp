// The device source of a Linux machine: sysfs for the devices, kernel
// uevents (netlink) for changes, /proc/self/mountinfo for mounts, statvfs
// for the figures of mounted file systems. No udev daemon is assumed: as
// udev's watch does, the device nodes are watched (inotify) for a close
// after writing, so that a device another program has written (a new file
// system, a new partition table) is read again.

#include "media/daemonmediaservices.h"
#include "media/devicesource.h"
#include "media/extfsmedia.h"
#include "media/mediacontent.h"
#include "media/naming.h"
#include "platform/blockdevice.h"
#include "platform/fileio.h"
#include "platform/runloop.h"
#include "platform/strings.h"
#include "platform/uniquefd.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kr::media {

namespace {

// Lists disks and partitions side by side as links, so a partition is reached by its bare name.
// Its place under its disk shows only once realPath() has followed the link.
const char *const kSysClassBlock = "/sys/class/block/";

// None means the file could not be read, while an empty file gives an empty text. Callers rely on
// the difference: many sysfs files exist only for certain kinds of device. Trimming drops the
// newline the kernel puts at the end.
std::optional<std::string> readSys(const std::string &path)
{
    auto text = readFileText(path);
    if (!text)
        return std::nullopt;
    return stringByTrimmingWhitespace(*text);
}

// The fallback stands in for a missing file and for an empty one alike, so a caller cannot tell
// these from a file that really holds that number.
uint64_t readSysNumber(const std::string &path, uint64_t fallback = 0)
{
    auto text = readSys(path);
    if (!text || text->empty())
        return fallback;
    return unsignedLongLongValue(*text);
}

bool exists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// Empty when the path does not resolve, for instance because the device went away in the meantime.
std::string realPath(const std::string &path)
{
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
        return {};
    return buf;
}

// Names come in the order the kernel hands them out, which is not sorted. A folder that cannot be
// opened gives an empty list, so a disk that has just vanished simply has no partitions.
std::vector<std::string> listDirectory(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return names;
    while (dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// The partitions of a whole disk, by their sysfs folders.
std::vector<std::string> partitionsOf(const std::string &disk)
{
    std::vector<std::string> parts;
    // A disk's folder also holds entries such as "queue" and "holders"; only a partition's folder
    // contains a file named "partition".
    for (const std::string &entry : listDirectory(kSysClassBlock + disk))
        if (exists(kSysClassBlock + disk + "/" + entry + "/partition"))
            parts.push_back(entry);
    return parts;
}

// Unescapes the octal escapes of mountinfo ("\040" for a space).
std::string unescapeMountField(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Checks the bounds too, so a backslash near the end of the text is copied as it stands
        // instead of reading past it.
        auto octal = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '7'; };
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            // Three octal digits make one byte: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space, and
            // "\134" gives 64 + 24 + 4 = 92, the backslash itself.
            out.push_back(
                char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// Runs of spaces count as one separator and no empty field is produced. The kernel pads the
// numbers of a "stat" file, so "   12    0   96" must still give 12 as field 0 and 96 as field 2.
std::vector<std::string> splitSpaces(const std::string &line)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ')
            ++j;
        if (j > i)
            fields.push_back(line.substr(i, j - i));
        i = j;
    }
    return fields;
}

// Matches from the start of the path, with the closing slash: "/run/media/disk" is hidden, while
// "/runner" and "/run" itself are not.
bool isHiddenMountPoint(const std::string &path)
{
    for (const char *prefix : {"/run/", "/snap/", "/var/lib/", "/sys/", "/proc/", "/dev/"})
        if (path.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The journal bit of an HFS+ volume header (offset 1024, attribute bit 13).
bool hfsPlusJournaled(uint32_t major, uint32_t minor)
{
    // Resolves the device number to a kernel name: the link for 8:1 ends in ".../sda/sda1", and
    // the part after the last slash is the name of the node to open.
    std::string path = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    std::string name = realPath(path);
    if (name.empty())
        return false;
    name = name.substr(name.find_last_of('/') + 1);
    auto fd = openDeviceDescriptor(devicePathForBSDName(name), O_RDONLY | O_NONBLOCK);
    if (!fd)
        return false;
    // Two bytes of signature, two of version and four of attributes. A failed open or read, or a
    // foreign signature, counts as not journaled.
    uint8_t header[8];
    if (readExact(fd->get(), header, sizeof header, 1024) != 0)
        return false;
    if (!((header[0] == 'H' && header[1] == '+') || (header[0] == 'H' && header[1] == 'X')))
        return false;
    // The header is big-endian whatever the machine, so the number is put together byte by byte.
    // Bytes 00 00 20 00 give 0x2000, which is exactly bit 13.
    uint32_t attributes = uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16
                          | uint32_t(header[6]) << 8 | header[7];
    return attributes & (1u << 13);
}

// What the comparison with sysfs looks at. A partition deleted and made
// again at another place keeps its name and often its device number, so its
// start counts too.
struct Signature
{
    std::string parent; // the whole disk of a partition
    // The "major:minor" text as sysfs writes it, compared but never taken apart here.
    std::string dev;
    uint64_t start = 0; // a partition's first sector
    // In 512-byte sectors, straight from sysfs; it may be 0 for a device without a medium.
    uint64_t size = 0;
    bool readOnly = false;
    bool operator==(const Signature &) const = default;
};

// Three reporters feed the handler's device events: uevents, closes after writing and the periodic
// comparison with sysfs. They share m_signatures (what is known to exist) and m_contentCache (the
// tables read so far), and each brings the cached tables up to date before handing a batch on. No
// member is locked, so every call must come on the loop's thread.
class LinuxDeviceSource final : public DeviceSource
{
public:
    explicit LinuxDeviceSource(LinuxSourceOptions options)
        : m_options(options)
    {}
    // The callbacks registered in start() capture `this`, so they have to leave the loop before
    // the object goes. The loop must therefore still exist here unless stop() was called earlier.
    ~LinuxDeviceSource() override { stop(); }

    std::vector<DeviceRecord> enumerate() override
    {
        std::vector<std::string> names = listDirectory(kSysClassBlock);
        std::vector<DeviceRecord> disks, parts;
        // A fresh listing forgets the cached tables, so each disk is read anew, once for itself
        // and its partitions together.
        m_contentCache.clear();
        m_signatures.clear();
        for (const std::string &name : names) {
            if (!isPlainDeviceName(name))
                continue;
            // Recorded even when read() then finds no medium. An empty drive or unattached loop
            // device is thus known with size 0, and a medium arriving later shows up as a change
            // of size.
            if (auto sig = signature(name))
                m_signatures[name] = *sig;
            auto record = read(name);
            if (!record)
                continue;
            (record->parent.empty() ? disks : parts).push_back(std::move(*record));
        }
        auto byName = [](const DeviceRecord &a, const DeviceRecord &b) {
            return compareBSDNames(a.name, b.name) < 0;
        };
        std::sort(disks.begin(), disks.end(), byName);
        std::sort(parts.begin(), parts.end(), byName);
        disks.insert(disks.end(),
                     std::make_move_iterator(parts.begin()),
                     std::make_move_iterator(parts.end()));
        return disks;
    }

    std::optional<DeviceRecord> read(const std::string &name) override
    {
        if (!isPlainDeviceName(name))
            return std::nullopt;
        const std::string dir = kSysClassBlock + name;
        auto dev = readSys(dir + "/dev");
        if (!dev)
            return std::nullopt;
        // Sysfs counts in 512-byte sectors whatever the device's logical block size: 2097152
        // sectors are 1073741824 bytes, even on a drive with blocks of 4096 bytes.
        const uint64_t size = readSysNumber(dir + "/size") * 512;
        if (size == 0)
            return std::nullopt; // no medium: an unattached loop device, an empty drive

        DeviceRecord r;
        r.name = name;
        // "8:1" gives major 8 and minor 1. Without a colon, substr() takes the whole text as the
        // major number and the minor stays 0.
        size_t colon = dev->find(':');
        r.major = uint32_t(unsignedLongLongValue(dev->substr(0, colon)));
        r.minor = colon == std::string::npos
                      ? 0
                      : uint32_t(unsignedLongLongValue(dev->substr(colon + 1)));
        const bool isPartition = exists(dir + "/partition");
        const std::string path = realPath(dir);
        std::string disk = name;
        // The resolved path puts the partition inside its disk: ".../block/sda/sda1" loses its
        // last part, and the last part of what remains is "sda". Cutting digits off the name
        // instead would go wrong for names such as "nvme0n1p2".
        if (isPartition) {
            std::string parentPath = path.substr(0, path.find_last_of('/'));
            disk = parentPath.substr(parentPath.find_last_of('/') + 1);
            r.parent = disk;
        }
        // From here on, facts of the drive are read from the disk's folder, because a partition's
        // folder has no "queue", "device" or "removable" of its own. For a whole disk both folders
        // are the same.
        const std::string diskDir = kSysClassBlock + disk;
        const std::string diskPath = isPartition ? realPath(diskDir) : path;

        const bool readOnly = readSysNumber(dir + "/ro") != 0;
        const bool removable = readSysNumber(diskDir + "/removable") != 0;
        const uint64_t blockSize = readSysNumber(diskDir + "/queue/logical_block_size", 512);

        Value::Dictionary &p = r.properties;
        p["BSD Name"] = Value(name);
        p["Size"] = Value(size);
        p["Preferred Block Size"] = Value(blockSize);
        p["Writable"] = Value(!readOnly);
        p["Ejectable"] = Value(removable);
        p["Removable"] = Value(removable);
        p["Whole"] = Value(!isPartition);
        // A partition is always a leaf; a disk is one only while it has no partitions. This is why
        // a disk must be read again when its partitions come or go.
        p["Leaf"] = Value(isPartition || partitionsOf(name).empty());

        // Hardware facts of the whole disk.
        if (auto vendor = readSys(diskDir + "/device/vendor"); vendor && !isVendorNumber(*vendor))
            r.vendor = *vendor;
        if (auto model = readSys(diskDir + "/device/model"))
            r.product = *model;
        r.serial = readSerial(diskDir);
        // Without this file the type stays unset, which means that the device does not say.
        if (auto rot = readSys(diskDir + "/queue/rotational"))
            r.mediumType = *rot == "0" ? "Solid State" : "Rotational";
        if (auto backing = readSys(diskDir + "/loop/backing_file"))
            r.backingFile = *backing;
        transport(disk, diskPath, r);
        if (exists(diskDir + "/md/level")) {
            auto level = readSys(diskDir + "/md/level");
            if (level && !level->empty())
                p["RAID"] = Value(int64_t(1));
            if (auto uuid = readSys(diskDir + "/md/uuid"))
                p["UUID"] = Value(*uuid);
        }

        // The content words come from the partition table.
        std::string partName;
        if (m_options.readPartitionTables) {
            const DiskContent *content = diskContent(disk);
            // With no readable table the two content keys are left out altogether. A table that
            // was read but does not list the partition gives empty texts instead, so a reader can
            // tell the two cases apart.
            if (content) {
                if (!isPartition) {
                    p["Content"] = Value(content->scheme);
                    p["Content Hint"] = Value(std::string());
                } else {
                    // The kernel's partition is matched to its table entry by first sector, not by
                    // number or position, and the first entry with that start wins.
                    const uint64_t start = readSysNumber(dir + "/start");
                    for (const auto &part : content->partitions) {
                        if (part.start == start) {
                            p["Content"] = Value(part.content);
                            p["Content Hint"] = Value(part.content);
                            partName = part.name;
                            break;
                        }
                    }
                    if (!p.count("Content")) {
                        // A partition the table does not list (made by hand):
                        // nothing known about its content.
                        p["Content"] = Value(std::string());
                        p["Content Hint"] = Value(std::string());
                    }
                }
            }
        }

        if (isPartition) {
            r.serviceName = partName.empty() ? name : partName;
        } else {
            r.serviceName = diskTitle(r.vendor, r.product, r.backingFile, name);
        }

        if (auto stat = readSys(dir + "/stat")) {
            auto fields = splitSpaces(*stat);
            // A missing column counts as 0, so a shorter "stat" file does no harm.
            auto field = [&](size_t i) {
                return i < fields.size() ? unsignedLongLongValue(fields[i]) : 0;
            };
            // Columns 0 to 3 are for reads and 4 to 7 for writes: operations, merged operations
            // (not used), sectors and milliseconds. Sectors of 512 bytes become bytes, and
            // milliseconds become nanoseconds: 96 sectors are 49152 bytes, and 250 ms are
            // 250000000 ns.
            r.statistics["Operations (Read)"] = Value(field(0));
            r.statistics["Bytes (Read)"] = Value(field(2) * 512);
            r.statistics["Total Time (Read)"] = Value(field(3) * 1000000);
            r.statistics["Operations (Write)"] = Value(field(4));
            r.statistics["Bytes (Write)"] = Value(field(6) * 512);
            r.statistics["Total Time (Write)"] = Value(field(7) * 1000000);
        }
        return r;
    }

    std::vector<MountEntry> mounts() override
    {
        std::vector<MountEntry> entries;
        auto text = readFileText("/proc/self/mountinfo");
        if (!text)
            return entries;
        size_t pos = 0;
        while (pos < text->size()) {
            size_t end = text->find('\n', pos);
            if (end == std::string::npos)
                end = text->size();
            std::string line = text->substr(pos, end - pos);
            pos = end + 1;
            // Split before unescaping: a space inside a path is still "\040" here and cannot break
            // the fields apart.
            auto fields = splitSpaces(line);
            // A varying number of optional fields precedes the dash, so what follows is counted
            // from it. In "29 1 8:2 / /home rw,relatime shared:1 - ext4 /dev/sda2 rw" the dash is
            // field 7, the type field 8 and the source field 9; without "shared:1" each would be
            // one lower. Both type and source must be there, hence the distance of at least 3.
            auto dash = std::find(fields.begin(), fields.end(), "-");
            if (fields.size() < 7 || dash == fields.end() || fields.end() - dash < 3)
                continue;
            MountEntry e;
            const std::string &mm = fields[2];
            size_t colon = mm.find(':');
            if (colon == std::string::npos)
                continue;
            e.major = uint32_t(unsignedLongLongValue(mm.substr(0, colon)));
            e.minor = uint32_t(unsignedLongLongValue(mm.substr(colon + 1)));
            e.root = unescapeMountField(fields[3]);
            e.fsType = *(dash + 1);
            e.source = unescapeMountField(*(dash + 2));
            if (e.major == 0) {
                // A FUSE file system of a block device names the device as
                // its source; anything else without a device (proc, tmpfs,
                // network file systems) is left out.
                struct stat st
                {};
                if (e.fsType.rfind("fuse", 0) != 0 || e.source.rfind("/dev/", 0) != 0
                    || ::stat(e.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
                    continue;
                // The block device's own numbers replace the 0 of the table, so the entry can be
                // matched to a DeviceRecord like any other mount.
                e.major = major(st.st_rdev);
                e.minor = minor(st.st_rdev);
            }
            e.mountPoint = unescapeMountField(fields[4]);
            const std::string &options = fields[5];
            // These are the options of this mount, where "ro" or "rw" comes first. Testing the
            // start keeps a later option that merely contains "ro" from counting.
            e.readOnly = options == "ro" || options.rfind("ro,", 0) == 0;
            e.hidden = isHiddenMountPoint(e.mountPoint);
            if (e.fsType == "hfsplus")
                e.journaled = hfsPlusJournaled(e.major, e.minor);
            // When the figures cannot be read, the entry is kept with zeros, as the mount itself
            // is still a fact.
            if (auto stats = statFileSystem(e.mountPoint))
                e.stats = *stats;
            entries.push_back(std::move(e));
        }
        return entries;
    }

    Result<FsStats> statFileSystem(const std::string &path) override
    {
        struct statvfs st
        {};
        if (::statvfs(path.c_str(), &st) != 0)
            return Error::fromErrno("cannot read the file system's figures", path);
        FsStats s;
        // statvfs counts its blocks in units of f_frsize, which may be smaller than the preferred
        // transfer size f_bsize; the latter serves only when f_frsize is 0.
        s.blockSize = st.f_frsize ? st.f_frsize : st.f_bsize;
        s.blocks = st.f_blocks;
        s.freeBlocks = st.f_bfree;
        s.availableBlocks = st.f_bavail;
        s.files = st.f_files;
        s.freeFiles = st.f_ffree;
        return s;
    }

    int64_t bootTime() override
    {
        auto text = readFileText("/proc/stat");
        if (!text)
            return 0;
        // The leading newline makes the match start at the beginning of a line. The pattern is 7
        // characters long, hence the offset to the number. 0 is returned when the time cannot be
        // found.
        size_t at = text->find("\nbtime ");
        if (at == std::string::npos)
            return 0;
        return int64_t(unsignedLongLongValue(text->substr(at + 7)));
    }

    // The netlink socket, the mount table and inotify may each fail without failing the start,
    // since the timer's comparison with sysfs still finds devices that come, go or change. Only a
    // missing timer is an error. What was registered before it stays on the loop until stop() or
    // the destructor runs.
    Status start(RunLoop &loop, Handler handler) override
    {
        m_loop = &loop;
        m_handler = std::move(handler);

        int nl = ::socket(
            AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (nl >= 0) {
            m_netlink = UniqueFd(nl);
            sockaddr_nl addr{};
            addr.nl_family = AF_NETLINK;
            addr.nl_groups = 1; // the kernel's own uevents
            if (::bind(nl, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                auto id = loop.addFd(nl, FdEvent::Readable, [this](unsigned) { readUevents(); });
                if (id)
                    m_sources.push_back(*id);
            }
        }

        auto mi = openFile("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (mi) {
            m_mountinfo = std::move(*mi);
            // The kernel marks the table changed with POLLERR | POLLPRI.
            auto id = loop.addFd(m_mountinfo.get(), 0, [this](unsigned) {
                if (m_handler.mountsChanged)
                    m_handler.mountsChanged();
            });
            if (id)
                m_sources.push_back(*id);
        }

        // Skipped when enumerate() has already filled the map: a change between that listing and
        // this start must still differ from it, so that the first rescan() reports it. Without a
        // listing, the present state becomes the starting point and is not announced.
        if (m_signatures.empty())
            for (const std::string &name : listDirectory(kSysClassBlock))
                if (auto sig = signature(name))
                    m_signatures[name] = *sig;
        const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (in >= 0) {
            m_inotify = UniqueFd(in);
            auto id = loop.addFd(in, FdEvent::Readable, [this](unsigned) { readNodeWrites(); });
            if (id)
                m_sources.push_back(*id);
            syncNodeWatches();
        }
        auto timer = loop.addTimer(
            m_options.rescanInterval, m_options.rescanInterval, [this] { rescan(); });
        if (timer)
            m_sources.push_back(*timer);
        else
            return timer.error();
        return {};
    }

    void stop() override
    {
        // The sources leave the loop before their descriptors are closed below; otherwise the loop
        // would go on polling closed numbers, which the system may hand to other files. A second
        // call finds no loop and nothing left to close.
        if (m_loop)
            for (auto id : m_sources)
                m_loop->remove(id);
        m_sources.clear();
        m_loop = nullptr;
        m_netlink.reset();
        m_mountinfo.reset();
        m_inotify.reset();
        m_watches.clear();
    }

private:
    std::string readSerial(const std::string &diskDir)
    {
        // The first file with a text in it wins; an empty one does not end the search.
        for (const char *file : {"/device/serial", "/serial"})
            if (auto s = readSys(diskDir + file); s && !s->empty())
                return *s;
        // SCSI unit serial number page: 4-byte header, then the text.
        if (auto raw = readFileText(diskDir + "/device/vpd_pg80"); raw && raw->size() > 4) {
            // Byte 3 holds the length of the text, bounded by what was really read: a length of 20
            // in a file of 14 bytes takes only the 10 after the header. The cast keeps a value
            // above 127 from turning negative.
            size_t length = std::min<size_t>(uint8_t((*raw)[3]), raw->size() - 4);
            return stringByTrimmingWhitespace(raw->substr(4, length));
        }
        return {};
    }

    // Interconnect and location from the device's place in sysfs.
    static void transport(const std::string &disk, const std::string &path, DeviceRecord &r)
    {
        // The order of the tests counts, as one path can match several. A USB disk and an ATA disk
        // also have "/host" and "/target" in their paths, so both must be tested before the SAS
        // branch, which would otherwise claim them.
        auto starts = [&](const char *prefix) { return disk.rfind(prefix, 0) == 0; };
        auto has = [&](const char *part) { return path.find(part) != std::string::npos; };
        if (starts("loop")) {
            r.interconnect = "Virtual Interface";
            r.location = "File";
        } else if (starts("zram") || starts("ram")) {
            r.interconnect = "RAM";
        } else if (has("/usb")) {
            r.interconnect = "USB";
            r.location = "External";
        } else if (starts("sr")) {
            r.interconnect = has("/ata") ? "ATAPI" : "SCSI Parallel Interface";
            r.location = "Internal";
            r.optical = OpticalClass::CD;
        } else if (has("/ata")) {
            r.interconnect = "SATA";
            r.location = "Internal";
        } else if (has("/mmc")) {
            r.interconnect = "Secure Digital";
            r.location = "Internal";
        } else if (has("/thunderbolt")) {
            r.interconnect = "Thunderbolt";
            r.location = "External";
        } else if (has("/host") && has("/target")) {
            r.interconnect = "SAS";
            r.location = "Internal";
        } else {
            // NVMe, virtio, device-mapper: no bus of the table.
            r.location = "Internal";
        }
    }

    Result<DiskContent> readContent(const std::string &disk)
    {
        // A reader given in the options goes before both the daemon and the raw device, also for
        // root.
        if (m_options.readContent)
            return m_options.readContent(disk);
        // The table is read on the raw device: only root reads it itself;
        // others ask the daemon while it is connected.
        if (::geteuid() != 0)
            if (auto requests = DaemonMediaRequests::overHelperProxy())
                return readDiskContentThroughDaemon(*requests, disk);
        return readDiskContent(devicePathForBSDName(disk));
    }

    // The table of `disk` as the last listing or batch of events found it,
    // read now when it was not read before.
    const DiskContent *diskContent(const std::string &disk)
    {
        // A failed read is stored too, as an empty value, so a disk whose table cannot be read is
        // not tried again for each of its partitions. The pointer returned stays valid until that
        // disk's entry is erased or the cache cleared, as a std::map does not move its elements.
        auto it = m_contentCache.find(disk);
        if (it != m_contentCache.end())
            return it->second ? &*it->second : nullptr;
        auto content = readContent(disk);
        std::optional<DiskContent> stored;
        if (content)
            stored = std::move(*content);
        auto &slot = m_contentCache[disk] = std::move(stored);
        return slot ? &*slot : nullptr;
    }

    // None when the device is not in sysfs, which is also how the callers learn that it is gone.
    // Unlike read(), it accepts a device of size 0.
    std::optional<Signature> signature(const std::string &name)
    {
        const std::string dir = kSysClassBlock + name;
        auto dev = readSys(dir + "/dev");
        if (!dev)
            return std::nullopt;
        Signature s;
        s.dev = *dev;
        if (exists(dir + "/partition")) {
            std::string path = realPath(dir);
            std::string parentPath = path.substr(0, path.find_last_of('/'));
            s.parent = parentPath.substr(parentPath.find_last_of('/') + 1);
        }
        if (!s.parent.empty())
            s.start = readSysNumber(dir + "/start");
        s.size = readSysNumber(dir + "/size");
        s.readOnly = readSysNumber(dir + "/ro") != 0;
        return s;
    }

    void readUevents()
    {
        std::vector<DeviceEvent> events;
        char buf[8192];
        for (;;) {
            // One byte is kept free for the terminator set below, so strlen() cannot run past the
            // message. The socket does not block, so the loop takes in what is queued and ends
            // when nothing is left.
            ssize_t n = ::recv(m_netlink.get(), buf, sizeof buf - 1, 0);
            if (n <= 0)
                break;
            buf[n] = '\0';
            std::string action, subsystem, devname;
            // A message is a row of zero-terminated "KEY=value" texts after a heading such as
            // "add@/devices/...", which matches none of the keys and is passed over. Each step
            // skips a text and its terminator.
            for (ssize_t i = 0; i < n;) {
                const char *field = buf + i;
                size_t length = std::strlen(field);
                std::string_view f(field, length);
                if (f.rfind("ACTION=", 0) == 0)
                    action = f.substr(7);
                else if (f.rfind("SUBSYSTEM=", 0) == 0)
                    subsystem = f.substr(10);
                else if (f.rfind("DEVNAME=", 0) == 0)
                    devname = f.substr(8);
                i += ssize_t(length) + 1;
            }
            if (subsystem != "block" || !isPlainDeviceName(devname))
                continue;
            size_t slash = devname.find_last_of('/');
            if (slash != std::string::npos)
                devname = devname.substr(slash + 1);
            DeviceEvent event;
            event.name = devname;
            if (action == "add")
                event.kind = DeviceEvent::Kind::Add;
            else if (action == "remove")
                event.kind = DeviceEvent::Kind::Remove;
            else if (action == "change")
                event.kind = DeviceEvent::Kind::Change;
            else
                continue;
            // The old signature is asked first because, after a removal, sysfs no longer tells
            // which disk the partition lay in. A device still present corrects the answer.
            std::string parent;
            if (auto it = m_signatures.find(devname); it != m_signatures.end())
                parent = it->second.parent;
            if (auto sig = signature(devname)) {
                parent = sig->parent;
                m_signatures[devname] = *sig;
            } else {
                m_signatures.erase(devname);
            }
            // A partition that came or went may change whether its disk is a leaf. The disk is put
            // aside rather than added at once, so that several partitions in one batch lead to a
            // single refresh after them.
            if (!parent.empty() && event.kind != DeviceEvent::Kind::Change)
                m_refreshOnly.push_back({DeviceEvent::Kind::Change, parent});
            // Worked out before `event` is moved away. The signature is present for a removal only
            // when sysfs shows the device again.
            const bool backAlready
                = event.kind == DeviceEvent::Kind::Remove && m_signatures.count(devname);
            events.push_back(std::move(event));
            // Removed and made again before this event was read (a partition
            // deleted and added back with BLKPG, whose add some kernels do
            // not announce): the device is there, and the comparison with
            // sysfs, which now starts from it, would never bring it back.
            if (backAlready)
                events.push_back({DeviceEvent::Kind::Add, devname});
        }
        // The order matters: the disks put aside join the batch first, so that refreshTables()
        // sees them as listed and does not add them twice. The watches follow the signatures
        // updated above.
        appendDiskRefreshes(events);
        refreshTables(events);
        syncNodeWatches();
        if (!events.empty() && m_handler.devices)
            m_handler.devices(events);
    }

    // Keeps one watch for a close after writing on each device's node.
    void syncNodeWatches()
    {
        if (!m_inotify)
            return;
        for (auto it = m_watches.begin(); it != m_watches.end();) {
            // Forgetting the watch here means that the IN_IGNORED notice the kernel sends for it
            // later finds no entry and is passed over.
            if (!m_signatures.count(it->second)) {
                (void) ::inotify_rm_watch(m_inotify.get(), it->first);
                it = m_watches.erase(it);
            } else {
                ++it;
            }
        }
        std::set<std::string> watched;
        for (const auto &[wd, name] : m_watches)
            watched.insert(name);
        for (const auto &[name, sig] : m_signatures) {
            if (watched.count(name))
                continue;
            // Fails while the node does not exist yet; the name then stays unwatched and is tried
            // again at the next call, at the latest by the next rescan().
            const int wd = ::inotify_add_watch(
                m_inotify.get(), ("/dev/" + name).c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW);
            if (wd >= 0)
                m_watches[wd] = name;
        }
    }

    // Devices whose node was closed after writing: read again, with the
    // partition table of their disk.
    void readNodeWrites()
    {
        std::vector<DeviceEvent> events;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_inotify.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            // Records vary in length: a fixed head followed by `len` bytes of name. `at` moves on
            // before any `continue`, so no record is handled twice.
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buf + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                auto it = m_watches.find(event->wd);
                if (it == m_watches.end())
                    continue;
                // The kernel has dropped the watch itself, as it does when the node is deleted.
                // Erasing the entry lets syncNodeWatches() watch a node made anew under the same
                // name.
                if (event->mask & IN_IGNORED) {
                    m_watches.erase(it);
                    continue;
                }
                const std::string &name = it->second;
                if (!m_signatures.count(name))
                    continue;
                // A tool may open and close the node many times while it writes; one event for
                // each device is enough.
                const bool listed
                    = std::any_of(events.begin(), events.end(), [&](const DeviceEvent &e) {
                          return e.name == name;
                      });
                if (!listed)
                    events.push_back({DeviceEvent::Kind::Change, name});
            }
        }
        if (events.empty())
            return;
        refreshTables(events);
        if (m_handler.devices)
            m_handler.devices(events);
    }

    // Disks whose partitions came or went changed too (they are leaves or
    // not); they are read again after their partitions.
    void appendDiskRefreshes(std::vector<DeviceEvent> &events)
    {
        // A disk already in the batch as added or changed is not repeated: when sda1 and sda2 both
        // came, the first refresh of sda is appended and the second finds it listed. A disk that
        // is gone itself gets none. m_signatures must be up to date before this runs.
        for (const DeviceEvent &refresh : m_refreshOnly) {
            bool listed = std::any_of(events.begin(), events.end(), [&](const DeviceEvent &e) {
                return e.name == refresh.name && e.kind != DeviceEvent::Kind::Remove;
            });
            if (!listed && m_signatures.count(refresh.name))
                events.push_back(refresh);
        }
        m_refreshOnly.clear();
    }

    // Reads again the table of every disk a batch concerns (the disk or one
    // of its partitions came, went or changed) before the batch is handed
    // on, so that each read of the batch sees the table as it is now rather
    // than as an earlier batch found it. A partition whose entry differs
    // from the one read before (another type or name at its start) joins the
    // batch as changed, and so does a disk whose scheme changed: a table
    // rewritten in place changes nothing the kernel reports of them.
    void refreshTables(std::vector<DeviceEvent> &events)
    {
        std::vector<std::string> disks;
        std::set<std::string> listed;
        for (const DeviceEvent &e : events) {
            if (e.kind == DeviceEvent::Kind::Remove) {
                // A name removed and made again keeps its cached table for now, so that the
                // comparison below still has something to compare with.
                if (!m_signatures.count(e.name))
                    m_contentCache.erase(e.name);
                continue;
            }
            listed.insert(e.name);
            auto it = m_signatures.find(e.name);
            if (it == m_signatures.end())
                continue;
            // A partition leads to its disk, as the table belongs to the disk; several events of
            // one disk cause a single read.
            const std::string disk = it->second.parent.empty() ? e.name : it->second.parent;
            if (std::find(disks.begin(), disks.end(), disk) == disks.end())
                disks.push_back(disk);
        }
        if (!m_options.readPartitionTables)
            return;
        for (const std::string &disk : disks) {
            auto cached = m_contentCache.find(disk);
            if (cached == m_contentCache.end())
                continue; // nothing was read from it yet
            // Taken out before the entry is erased, which in turn makes diskContent() read the
            // disk instead of answering from the cache.
            const std::optional<DiskContent> before = std::move(cached->second);
            m_contentCache.erase(cached);
            const DiskContent *now = diskContent(disk);
            // A table that cannot be read gives no value, which differs from a readable table with
            // an empty scheme. A disk that becomes readable or unreadable thus counts as changed.
            auto scheme = [](const DiskContent *c) {
                return c ? std::optional<std::string>(c->scheme) : std::nullopt;
            };
            if (!listed.count(disk) && scheme(before ? &*before : nullptr) != scheme(now))
                events.push_back({DeviceEvent::Kind::Change, disk});
            for (const std::string &part : partitionsOf(disk)) {
                // Partitions the batch already adds or changes will be read anyway. One without a
                // signature is not known yet and is left to its own add event.
                if (listed.count(part) || !m_signatures.count(part))
                    continue;
                const uint64_t start = readSysNumber(kSysClassBlock + part + "/start");
                // The partition's present start is looked up in both tables. If its name went from
                // "data" to "backup", the entries differ and a change is added; if neither table
                // lists that start, nothing is.
                if (!sameEntry(entryAt(before ? &*before : nullptr, start), entryAt(now, start)))
                    events.push_back({DeviceEvent::Kind::Change, part});
            }
        }
    }

    static const DiskContent::Partition *entryAt(const DiskContent *content, uint64_t start)
    {
        if (!content)
            return nullptr;
        for (const auto &part : content->partitions)
            if (part.start == start)
                return &part;
        return nullptr;
    }

    static bool sameEntry(const DiskContent::Partition *a, const DiskContent::Partition *b)
    {
        // With an entry missing on one side the two are equal only if both are missing, so an
        // entry that appears or vanishes counts as a difference.
        if (!a || !b)
            return a == b;
        return a->content == b->content && a->name == b->name;
    }

    // Compares sysfs with what was seen last; new, gone and changed devices
    // become events. Disks come before their partitions, removals of
    // partitions before their disks.
    void rescan()
    {
        // A node made after its device's event is watched from now.
        syncNodeWatches();
        std::map<std::string, Signature> now;
        for (const std::string &name : listDirectory(kSysClassBlock))
            if (isPlainDeviceName(name))
                if (auto sig = signature(name))
                    now[name] = *sig;
        std::vector<DeviceEvent> removed, added;
        // A set, so that a disk with several partitions come or gone is refreshed once.
        std::set<std::string> touchedDisks;
        for (const auto &[name, sig] : m_signatures)
            if (!now.count(name)) {
                removed.push_back({DeviceEvent::Kind::Remove, name});
                if (!sig.parent.empty())
                    touchedDisks.insert(sig.parent);
            }
        for (const auto &[name, sig] : now) {
            auto it = m_signatures.find(name);
            if (it == m_signatures.end()) {
                added.push_back({DeviceEvent::Kind::Add, name});
                if (!sig.parent.empty())
                    touchedDisks.insert(sig.parent);
            } else if (!(it->second == sig)) {
                // The same name with another number, start, size or write protection is reported
                // as one change, not as a removal and an addition.
                added.push_back({DeviceEvent::Kind::Change, name});
            }
        }
        for (const std::string &disk : touchedDisks)
            m_refreshOnly.push_back({DeviceEvent::Kind::Change, disk});
        if (removed.empty() && added.empty())
            return;
        // Must come before the two calls below: both look up in m_signatures which devices exist
        // and which disk a partition belongs to.
        m_signatures = std::move(now);
        auto isPart
            = [](const std::string &name) { return exists(kSysClassBlock + name + "/partition"); };
        std::stable_sort(removed.begin(), removed.end(), [&](const auto &a, const auto &b) {
            return isPart(a.name) > isPart(b.name);
        });
        std::stable_sort(added.begin(), added.end(), [&](const auto &a, const auto &b) {
            bool pa = isPart(a.name), pb = isPart(b.name);
            // When just one of the two is a partition, the disk goes first, so a partition's add
            // event finds its disk already announced. Within each group the order is by name.
            if (pa != pb)
                return pb;
            return compareBSDNames(a.name, b.name) < 0;
        });
        // From here `removed` holds the whole batch: removals, then additions and changes, then
        // the disks to refresh. No name is in both lists, as one holds names missing from `now`
        // and the other names found in it.
        removed.insert(removed.end(), added.begin(), added.end());
        appendDiskRefreshes(removed);
        refreshTables(removed);
        if (m_handler.devices)
            m_handler.devices(removed);
    }

    LinuxSourceOptions m_options;
    // Not owned; set from start() until stop().
    RunLoop *m_loop = nullptr;
    Handler m_handler;
    UniqueFd m_netlink;
    UniqueFd m_mountinfo;
    UniqueFd m_inotify;
    // Watch descriptor -> device name.
    std::map<int, std::string> m_watches;
    std::vector<RunLoop::SourceId> m_sources;
    // The state last seen, by device name. Besides serving the comparison, it decides which nodes
    // are watched and which names count as existing when a batch is put together.
    std::map<std::string, Signature> m_signatures;
    // Whole disks whose partitions came or went, waiting for appendDiskRefreshes() to add them to
    // the batch and empty the list.
    std::vector<DeviceEvent> m_refreshOnly;
    // By whole disk. No entry means the table was not read yet; an empty value means that reading
    // it failed.
    std::map<std::string, std::optional<DiskContent>> m_contentCache;
};

} // namespace

std::unique_ptr<DeviceSource> makeLinuxDeviceSource(const LinuxSourceOptions &options)
{
    return std::make_unique<LinuxDeviceSource>(options);
}

} // namespace kr::media
