/*
 * Keeps the state of one disk or partition, turning device properties, kernel mount entries and
 * probe results into flags, sizes, names and file system types. updateProperties rebuilds the
 * basic flags, and updateAttributesFromDevice then relies on them to place the medium under its
 * parent and settle its bus. setIsMounted and applyProbeResult may come in either order and meet
 * in useExtSuperblockLocked for ext volumes. m_lock guards the plain fields, while a few atomics
 * can be read without it. Notices and controller calls are made after the lock is released. The
 * free functions near the top map codes, names and mount types to each other.
 */
#include "media/extfsmedia.h"

#include "media/extfsmediacontroller.h"
#include "media/medialog.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <utility>

namespace kr::media {

namespace {

int64_t nowSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// A missing key counts as false, so callers need not tell "absent" from "off".
bool propBool(const Value::Dictionary &d, const char *key)
{
    auto it = d.find(key);
    return it != d.end() && it->second.toBool();
}

// The pointer aims into the dictionary itself, so it is good only while that dictionary stays
// unchanged; updateProperties uses it on m_media with the lock held.
const Value *propFind(const Value::Dictionary &d, const char *key)
{
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char above 127 can be. The length check comes first, so bv[i] stays in range in the loop.
bool equalsIgnoringCase(const std::string &a, const char *b)
{
    std::string_view bv(b);
    if (a.size() != bv.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i]))
            != std::tolower(static_cast<unsigned char>(bv[i])))
            return false;
    return true;
}

// Partition content values that never hold a mountable file system.
constexpr const char *kNonMountableContent[] = {
    "024DEE41-33E7-11D3-9D69-0008C781F39F", // MBR partition scheme
    "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", // EFI system partition
    "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", // Linux swap
    "8DA63339-0007-60C0-C436-083AC8230908", // Linux reserved
    "4A6F7572-6E61-11AA-AA11-00306543ECAC", // Apple journal
    "52414944-0000-11AA-AA11-00306543ECAC", // Apple RAID
    "52414944-5F4F-11AA-AA11-00306543ECAC", // Apple RAID, offline
    "426F6F74-0000-11AA-AA11-00306543ECAC", // Apple boot
    "53746F72-6167-11AA-AA11-00306543ECAC", // Apple CoreStorage
};
// These are searched for anywhere in the content text, with case respected, unlike the list above,
// which must match in full. A text such as "GUID_partition_scheme" is caught by "partition".
constexpr const char *kNonMountableFragments[] = {"partition",
                                                  "Boot",
                                                  "Driver",
                                                  "Patches",
                                                  "CD_DA",
                                                  "Apple_Boot",
                                                  "Apple_RAID",
                                                  "Apple_Boot_RAID"};
// This value is also in kNonMountableContent. updateProperties relies on that: it sets
// CoreStorageMember only when CannotMount has been set, so dropping the entry there would lose the
// flag here too.
constexpr const char *kCoreStorageContent = "53746F72-6167-11AA-AA11-00306543ECAC";
// Matched in full to set RAIDMember. That flag does not depend on CannotMount, though the same
// texts are also refused as mountable by the lists above.
constexpr const char *kRAIDMemberContent[] = {"52414944-0000-11AA-AA11-00306543ECAC",
                                              "52414944-5F4F-11AA-AA11-00306543ECAC",
                                              "Apple_RAID",
                                              "Apple_Boot_RAID"};

bool inList(const std::string &text, std::initializer_list<const char *> list)
{
    return std::any_of(list.begin(), list.end(), [&](const char *s) { return text == s; });
}

// The array size is deduced from the argument, so entries can be added to the tables without a
// count to keep in step.
template<size_t N>
bool inArray(const std::string &text, const char *const (&list)[N])
{
    return std::any_of(std::begin(list), std::end(list), [&](const char *s) { return text == s; });
}

// Capability bits of a mounted Linux file system, in place of the volume
// attribute query the kernel does not have.
uint32_t capabilitiesForMountType(const std::string &type)
{
    // A journal is assumed for both types from the name alone. For an ext volume that has been
    // probed, useExtSuperblockLocked later corrects this from the superblock.
    if (type == "ext3" || type == "ext4")
        return VolCap::Journal | VolCap::JournalActive | VolCap::SparseFiles | VolCap::CaseSensitive
               | VolCap::CasePreserving;
    if (type == "ext2" || type == "xfs" || type == "btrfs")
        return VolCap::SparseFiles | VolCap::CaseSensitive | VolCap::CasePreserving;
    if (type == "ntfs" || type == "ntfs3")
        return VolCap::SparseFiles | VolCap::CasePreserving;
    if (type == "vfat" || type == "msdos" || type == "exfat" || type == "hfsplus" || type == "hfs")
        return VolCap::CasePreserving;
    return 0;
}

// The ext version a Linux mount type names; 0 for any other type.
int extVersionOfMountType(const std::string &type)
{
    // The result also serves as a yes or no answer: setIsMounted keeps it in m_extMountVersion,
    // where a value other than 0 means the volume is now mounted through an ext driver.
    if (type == "ext2")
        return 2;
    if (type == "ext3")
        return 3;
    if (type == "ext4")
        return 4;
    return 0;
}

// File systems without owners on Linux: everything belongs to the mounter.
bool ignoresOwnership(const std::string &type)
{
    return inList(type, {"vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk"});
}

} // namespace

// --- Tables --------------------------------------------------------------

std::optional<std::string> formatNameForFSType(int32_t type)
{
    // Codes from 32768 up are folded into "Unknown", whereas a smaller code without a case below
    // gives no name at all. Callers can therefore tell an unrecognised file system from a code
    // this table does not cover.
    if (type >= 32768)
        type = FSType::Unknown;
    switch (type) {
    case 0:
        return "Linux Ext2";
    case 1:
        return "Linux Ext3 (Journaled)";
    case 2:
        return "Mac OS Standard";
    case 3:
        return "Mac OS Extended";
    case 4:
        return "Mac OS Extended (Journaled)";
    case 5:
        return "Mac OS Extended (Case-sensitive, Journaled)";
    case 6:
        return "UNIX";
    case 7:
        return "ISO 9660";
    case 8:
        return "CD Audio";
    case 9:
        return "Universal Disk Format (UDF)";
    case 10:
        return "MSDOS (FAT)";
    case 11:
        return "Windows NTFS";
    case 12:
        return "ZFS";
    case 13:
        return "Extended FAT";
    case FSType::Unknown:
        return "Unknown";
    default:
        return std::nullopt;
    }
}

std::optional<std::string> transportNameForBus(uint32_t bus)
{
    // Values above BusUnknown are clamped to it and so get the name "Unknown"; a lower value that
    // matches no single bus gives no name.
    if (bus > Transport::BusUnknown)
        bus = Transport::BusUnknown;
    switch (bus) {
    case Transport::BusATA:
        return "ATA";
    case Transport::BusATAPI:
        return "ATAPI";
    case Transport::BusFireWire:
        return "FireWire";
    case Transport::BusUSB:
        return "USB";
    case Transport::BusSCSI:
        return "SCSI";
    case Transport::BusDiskImage:
        return "Disk Image";
    case Transport::BusSATA:
        return "SATA";
    case Transport::BusFibreChannel:
        return "Fibre Channel";
    case Transport::BusRAID:
        return "RAID";
    case Transport::BusThunderbolt:
        return "Thunderbolt";
    case Transport::BusSecureDigital:
        return "Secure Digital";
    case Transport::BusRAM:
        return "RAM";
    case Transport::BusUnknown:
        return "Unknown";
    default:
        return std::nullopt;
    }
}

// Maps a connection or location text to the transport word. Values 1 to 4 are location types and
// the larger ones are buses; "RAM" carries both, 0x80000 for the bus and 4 for the type. The match
// is exact, and the texts are not those of transportNameForBus: "SCSI" is not accepted here.
std::optional<uint32_t> transportValueForText(const std::string &text)
{
    static const std::pair<const char *, uint32_t> table[] = {
        {"Internal", 1},
        {"External", 2},
        {"Internal/External", 3},
        {"File", 4},
        {"RAM", 0x80004},
        {"ATA", 0x100},
        {"ATAPI", 0x200},
        {"FireWire", 0x400},
        {"USB", 0x800},
        {"SCSI Parallel Interface", 0x1000},
        {"SAS", 0x1000},
        {"Fibre Channel Interface", 0x8000},
        {"SATA", 0x4000},
        {"RAID", 0x10000},
        {"Thunderbolt", 0x20000},
        {"Secure Digital", 0x40000},
        {"Virtual Interface", 0x2000},
    };
    for (const auto &[name, value] : table)
        if (text == name)
            return value;
    return std::nullopt;
}

// ext3 and ext4 share code 1, so the code alone cannot tell them apart; volumeFormatName uses the
// ext version for that. "fuseblk" is left out and comes back as Unknown, a case setIsMounted
// handles itself.
int32_t fsTypeForMountType(const std::string &type)
{
    static const std::pair<const char *, int32_t> table[] = {
        {"ext2", 0},
        {"ext3", 1},
        {"ext4", 1},
        {"hfs", 2},
        {"hfsplus", 3},
        {"ufs", 6},
        {"iso9660", 7},
        {"cd9660", 7},
        {"udf", 9},
        {"vfat", 10},
        {"msdos", 10},
        {"ntfs", 11},
        {"ntfs3", 11},
        {"zfs", 12},
        {"exfat", 13},
        {"fuse.vfat", 10},
        {"fuse.exfat", 13},
    };
    for (const auto &[name, code] : table)
        if (type == name)
            return code;
    return FSType::Unknown;
}

int32_t opticalMediaTypeForName(const std::string &name)
{
    // HD DVD names share the codes of their DVD counterparts. The order matters beyond this table:
    // 0 to 2 are CDs, 3 to 8 DVDs and 9 to 11 BDs, and updateAttributesFromDevice tests those
    // ranges on the parent's type.
    static const std::pair<const char *, int32_t> table[] = {
        {"CD-ROM", 0},
        {"CD-R", 1},
        {"CD-RW", 2},
        {"DVD-ROM", 3},
        {"HD DVD-ROM", 3},
        {"DVD-R", 4},
        {"DVD-RW", 5},
        {"DVD+R", 6},
        {"HD DVD-R", 6},
        {"DVD+RW", 7},
        {"HD DVD-RW", 7},
        {"DVD-RAM", 8},
        {"HD DVD-RAM", 8},
        {"BD-ROM", 9},
        {"BD-R", 10},
        {"BD-RE", 11},
    };
    for (const auto &[text, code] : table)
        if (name == text)
            return code;
    // Unlisted text gets 0, the same code as "CD-ROM", so the result does not show whether the
    // name was found.
    return 0;
}

std::optional<std::string> opticalMediaNameForType(int32_t type)
{
    // Indexed directly by the type code, so the order must follow the codes of
    // opticalMediaTypeForName, and the bound in the check below must grow with the array.
    static const char *const names[] = {"CD-ROM",
                                        "CD-R",
                                        "CD-RW",
                                        "DVD-ROM",
                                        "DVD-R",
                                        "DVD-RW",
                                        "DVD+R",
                                        "DVD+RW",
                                        "DVD-RAM",
                                        "Blu-ray",
                                        "Blu-ray Recordable",
                                        "Blu-ray Record/Erase"};
    if (type >= 0 && type <= 11)
        return names[type];
    if (type == kOpticalUnknown)
        return "Unknown Optical Disc";
    return std::nullopt;
}

// Orders names so that runs of digits compare as numbers: "sda2" comes before "sda10", because the
// run "2" is shorter than "10". Other characters compare by byte value, and a name that is a
// prefix of the other comes first. Digits are never converted to an integer, so a long run cannot
// overflow.
int compareBSDNames(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = std::isdigit(static_cast<unsigned char>(a[i]));
        bool db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])))
                ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])))
                ++je;
            // Compare the runs by value: skip leading zeros, then length,
            // then digits.
            size_t is = i, js = j;
            // Stopping one digit before the end keeps a lone zero: "00" shrinks to "0" and not to
            // an empty run. Since leading zeros are ignored, "sda01" and "sda1" compare as equal.
            while (is + 1 < ie && a[is] == '0')
                ++is;
            while (js + 1 < je && b[js] == '0')
                ++js;
            // Without leading zeros the longer run is the larger number, so the digits need
            // comparing only when the lengths agree.
            if (ie - is != je - js)
                return ie - is < je - js ? -1 : 1;
            int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0)
                return c < 0 ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

// --- Construction --------------------------------------------------------

ExtFSMedia::ExtFSMedia(const Value::Dictionary &properties,
                       std::weak_ptr<ExtFSMediaController> controller)
    : m_controller(std::move(controller))
    , m_bsdName([&] {
        auto it = properties.find("BSD Name");
        return it == properties.end() ? std::string() : it->second.toString();
    }())
{
    // Set before updateProperties, which clears only the bits it decides itself, so both of these
    // survive it. DirCount stays until the first real refresh in fsInfoUsingCache drops it.
    m_attributeFlags = MediaAttr::DiskArb | MediaAttr::DirCount;
    updateProperties(properties);
}

// Makes a medium that has a name but no device properties and no controller. updateProperties is
// not run, so the property dictionary holds just "BSD Name".
ExtFSMedia::ExtFSMedia(std::string bsdName)
    : m_bsdName(std::move(bsdName))
{
    m_media["BSD Name"] = Value(m_bsdName);
}

ExtFSMedia::~ExtFSMedia()
{
    mediaDebugLog("ExtFS: Media <%s, %p> dealloc.\n", m_bsdName.c_str(), static_cast<void *>(this));
}

// Lets a caller hold the medium's lock across several steps. unlock must be given the same
// forWriting value, since a shared hold and an exclusive hold are released by different calls.
// Most methods here take the lock themselves, so they must not be called by a thread that holds it
// for writing.
void ExtFSMedia::lock(bool forWriting) const
{
    if (forWriting)
        m_lock.lock();
    else
        m_lock.lock_shared();
}

void ExtFSMedia::unlock(bool forWriting) const
{
    if (forWriting)
        m_lock.unlock();
    else
        m_lock.unlock_shared();
}

// --- Identity and tree ---------------------------------------------------

std::string ExtFSMedia::ioRegistryName() const
{
    std::shared_lock guard(m_lock);
    return m_ioregName;
}

std::shared_ptr<ExtFSMedia> ExtFSMedia::parent() const
{
    std::shared_lock guard(m_lock);
    return m_parent;
}

// Returns a copy of the list, so callers such as isRAIDMember and setPrivate can walk it without
// the lock while children come and go. A medium that has had no child yet gives an empty list.
std::vector<std::shared_ptr<ExtFSMedia>> ExtFSMedia::children() const
{
    std::shared_lock guard(m_lock);
    return m_children ? *m_children : std::vector<std::shared_ptr<ExtFSMedia>>{};
}

size_t ExtFSMedia::childCount() const
{
    std::shared_lock guard(m_lock);
    return m_children ? m_children->size() : 0;
}

// Adds a child, or swaps in the new object when an equal one is already listed, so the list holds
// no duplicates. A swap is logged but posts no notice. The child's own parent pointer is not
// touched; updateAttributesFromDevice sets that side.
void ExtFSMedia::addChild(const std::shared_ptr<ExtFSMedia> &child)
{
    bool replaced = false;
    {
        std::unique_lock guard(m_lock);
        if (!m_children)
            m_children.emplace();
        for (auto &existing : *m_children) {
            if (existing->isEqual(*child)) {
                existing = child;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            m_children->push_back(child);
    }
    if (replaced) {
        mediaDebugLog("ExtFS: Oops! Parent '%s' already contains child '%s'.\n",
                      m_bsdName.c_str(),
                      child->bsdName().c_str());
        return;
    }
    postNotification(kMediaChildChange, {{"add", std::any(child)}});
}

// Removes the listed child that equals the given one, which may be a different object. The notice
// carries the object that was in the list.
void ExtFSMedia::remChild(const std::shared_ptr<ExtFSMedia> &child)
{
    // Holding a reference here keeps the child alive past the erase, so its destructor cannot run
    // under this medium's lock and the notice below still has something to carry.
    std::shared_ptr<ExtFSMedia> removed;
    {
        std::unique_lock guard(m_lock);
        if (m_children) {
            auto it = std::find_if(m_children->begin(), m_children->end(), [&](const auto &c) {
                return c->isEqual(*child);
            });
            if (it != m_children->end()) {
                removed = *it;
                m_children->erase(it);
            }
        }
    }
    if (!removed) {
        mediaDebugLog("ExtFS: Oops! Parent '%s' does not contain child '%s'.\n",
                      m_bsdName.c_str(),
                      child->bsdName().c_str());
        return;
    }
    postNotification(kMediaChildChange, {{"remove", std::any(removed)}});
}

// Parents and children hold shared pointers to each other, a cycle that would keep both alive for
// good. Clearing both directions here lets them be freed.
void ExtFSMedia::forgetTree()
{
    // Declared outside the locked block so that the last references, and the destructors they may
    // start, are dropped after the lock is released.
    std::shared_ptr<ExtFSMedia> parent;
    std::optional<std::vector<std::shared_ptr<ExtFSMedia>>> children;
    {
        std::unique_lock guard(m_lock);
        parent = std::exchange(m_parent, nullptr);
        children = std::exchange(m_children, std::nullopt);
    }
}

// Goes by the device name alone, so two separate objects for the same device compare as equal.
// m_bsdName is read without the lock, here and in the log calls, which holds only as long as it
// stays fixed after construction.
int ExtFSMedia::compare(const ExtFSMedia &other) const
{
    if (this == &other)
        return 0;
    return compareBSDNames(m_bsdName, other.m_bsdName);
}

// Gives text such as "<sda1 (w), 0x55d0>", with "r" in place of "w" when the medium is not
// writable.
std::string ExtFSMedia::description() const
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void *>(this));
    return "<" + m_bsdName + " (" + (isMediaWritable() ? "w" : "r") + "), " + buf + ">";
}

std::any ExtFSMedia::representedObject() const
{
    std::shared_lock guard(m_lock);
    return m_object;
}

void ExtFSMedia::setRepresentedObject(std::any object)
{
    // The old object is destroyed after the lock is released, as its destructor may be arbitrary
    // code that calls back into this medium.
    std::any old;
    {
        std::unique_lock guard(m_lock);
        old = std::exchange(m_object, std::move(object));
    }
}

// Hands the notice to the controller, or drops it when there is none. shared_from_this needs the
// medium to be owned by a shared_ptr already, so this must not be called from a constructor.
void ExtFSMedia::postNotification(const std::string &name, std::map<std::string, std::any> userInfo)
{
    if (auto c = controller()) {
        MediaNotificationRequest request{name, std::any(shared_from_this()), std::move(userInfo)};
        if (name == kMediaChildChange) {
            // Child changes go straight to the centre: no coalescing and no
            // look-up of the medium.
            request.userInfo["$direct$"] = true;
        }
        c->postNotificationOnMain(std::move(request));
    }
}

// --- Attribute bits ------------------------------------------------------

uint32_t ExtFSMedia::attributeFlags() const
{
    std::shared_lock guard(m_lock);
    return m_attributeFlags;
}

// True if at least one of the given bits is set, not necessarily the whole mask; hasCap works the
// same way.
bool ExtFSMedia::hasAttr(uint32_t bits) const
{
    std::shared_lock guard(m_lock);
    return (m_attributeFlags & bits) != 0;
}

bool ExtFSMedia::hasCap(uint32_t bits) const
{
    std::shared_lock guard(m_lock);
    return (m_volCaps & bits) != 0;
}

// While mounted the volume's own flag decides, so a writable device mounted read-only gives false.
// Unmounted, the device flag decides.
bool ExtFSMedia::isWritable() const
{
    std::shared_lock guard(m_lock);
    if (m_attributeFlags & MediaAttr::Mounted)
        return m_attributeFlags & MediaAttr::VolumeWritable;
    return m_attributeFlags & MediaAttr::DeviceWritable;
}

bool ExtFSMedia::isMountedThroughUserSpace() const
{
    std::shared_lock guard(m_lock);
    return (m_attributeFlags & MediaAttr::Mounted) && m_userSpaceMount;
}

// Also true when a medium further down the tree is a member, so a whole disk counts as soon as one
// of its partitions does.
bool ExtFSMedia::isRAIDMember() const
{
    if (hasAttr(MediaAttr::RAIDMember))
        return true;
    for (const auto &child : children())
        if (child->isRAIDMember())
            return true;
    return false;
}

bool ExtFSMedia::isBlessed() const
{
    return probeValue("blessed").toBool();
}

Value ExtFSMedia::probeValue(const char *key) const
{
    std::shared_lock guard(m_lock);
    auto it = m_probedAttributes.find(key);
    return it == m_probedAttributes.end() ? Value() : it->second;
}

// --- Sizes and file system -----------------------------------------------

uint32_t ExtFSMedia::blockSize() const
{
    std::shared_lock guard(m_lock);
    return (m_attributeFlags & MediaAttr::Mounted) ? m_fsBlockSize : m_devBlockSize;
}

// Uses the count from the mount while there is one. Otherwise it is worked out from the device:
// 1048576 bytes in blocks of 512 give 2048. An unknown block size of 0 gives 0 instead of a
// division by zero.
uint64_t ExtFSMedia::blockCount() const
{
    std::shared_lock guard(m_lock);
    if (m_blockCount != 0)
        return m_blockCount;
    return m_devBlockSize == 0 ? 0 : m_size.load() / m_devBlockSize;
}

// May query the file system first, so it can block and can post kMediaUpdatedInfo. The figure can
// be up to about 15 seconds old, and it is 0 after an unmount, which zeroes both factors.
uint64_t ExtFSMedia::availableSize()
{
    fsInfoUsingCache(true);
    std::shared_lock guard(m_lock);
    return uint64_t(m_fsBlockSize) * m_blockAvail;
}

uint32_t ExtFSMedia::fileCount()
{
    fsInfoUsingCache(true);
    return m_fileCount.load();
}

// Refreshes before reading, because the refresh itself may change the answer.
bool ExtFSMedia::spaceKnown()
{
    if (!isMounted())
        return false;
    fsInfoUsingCache(true);
    return m_spaceKnown.load();
}

bool ExtFSMedia::fileCountKnown()
{
    if (!isMounted())
        return false;
    fsInfoUsingCache(true);
    return m_fileCountKnown.load();
}

bool ExtFSMedia::folderCountKnown()
{
    if (!isMounted())
        return false;
    fsInfoUsingCache(true);
    return hasAttr(MediaAttr::DirCount);
}

// Skips the refresh when folder counts are not offered, and then returns whatever number is
// stored.
uint32_t ExtFSMedia::dirCount()
{
    if (hasAttr(MediaAttr::DirCount))
        fsInfoUsingCache(true);
    return m_dirCount.load();
}

std::optional<std::string> ExtFSMedia::volumeFormatName() const
{
    // The type codes of the ext family tell only whether there is a
    // journal; the version is the volume's own.
    const int32_t type = fsType();
    // Type Ext3 with version 4 gives "Linux Ext4 (Journaled)", and type Ext2 with version 4 gives
    // "Linux Ext4". Versions 2 and 3 fall through to the plain table.
    if ((type == FSType::Ext2 || type == FSType::Ext3) && extVersion() == 4)
        return std::string(type == FSType::Ext3 ? "Linux Ext4 (Journaled)" : "Linux Ext4");
    return formatNameForFSType(type);
}

int ExtFSMedia::extVersion() const
{
    std::shared_lock guard(m_lock);
    return m_extVersion;
}

bool ExtFSMedia::isExtFS() const
{
    int32_t t = fsType();
    return t == FSType::Ext2 || t == FSType::Ext3;
}

std::optional<std::string> ExtFSMedia::mountPoint() const
{
    std::shared_lock guard(m_lock);
    return m_where;
}

std::optional<std::string> ExtFSMedia::volumeName() const
{
    std::shared_lock guard(m_lock);
    return m_volName;
}

std::optional<std::string> ExtFSMedia::uuidString() const
{
    std::shared_lock guard(m_lock);
    return m_uuid;
}

std::optional<std::string> ExtFSMedia::transportName() const
{
    return transportNameForBus(transportBus());
}

uint32_t ExtFSMedia::devBlockSize() const
{
    std::shared_lock guard(m_lock);
    return m_devBlockSize;
}

uint64_t ExtFSMedia::devBlockCount() const
{
    uint32_t bs = devBlockSize();
    return bs == 0 ? 0 : size() / bs;
}

uint32_t ExtFSMedia::fsBlockSizeMounted() const
{
    std::shared_lock guard(m_lock);
    return m_fsBlockSize;
}

uint64_t ExtFSMedia::blockAvail() const
{
    std::shared_lock guard(m_lock);
    return m_blockAvail;
}

uint32_t ExtFSMedia::volumeCapabilities() const
{
    std::shared_lock guard(m_lock);
    return m_volCaps;
}

Value::Dictionary ExtFSMedia::properties() const
{
    std::shared_lock guard(m_lock);
    return m_media;
}

Value::Dictionary ExtFSMedia::probedAttributes() const
{
    std::shared_lock guard(m_lock);
    return m_probedAttributes;
}

bool ExtFSMedia::probed() const
{
    std::shared_lock guard(m_lock);
    return m_probed;
}

uint32_t ExtFSMedia::deviceMajor() const
{
    std::shared_lock guard(m_lock);
    return m_major;
}

uint32_t ExtFSMedia::deviceMinor() const
{
    std::shared_lock guard(m_lock);
    return m_minor;
}

// Gives nothing when the last device record had no statistics. The result is a copy, so the extra
// key is not written back to the medium.
std::optional<Value::Dictionary> ExtFSMedia::ioStatistics() const
{
    Value::Dictionary stats;
    bool ejectable;
    {
        std::shared_lock guard(m_lock);
        if (m_statistics.empty())
            return std::nullopt;
        stats = m_statistics;
        ejectable = m_attributeFlags & MediaAttr::Ejectable;
    }
    // A device that cannot be ejected is taken to have been attached since boot, so the boot time
    // stands in for its attach time.
    if (!ejectable) {
        auto c = controller();
        if (c)
            stats["ExtFSMediaTimeAttached"] = Value(c->bootTime());
    }
    return stats;
}

// --- Value store ---------------------------------------------------------

Value ExtFSMedia::valueForKey(const std::string &key) const
{
    std::shared_lock guard(m_lock);
    auto it = m_values.find(key);
    return it == m_values.end() ? Value() : it->second;
}

// Storing a null value removes the key, so the map holds no nulls written through this method.
void ExtFSMedia::setValueForKey(const std::string &key, Value value)
{
    // Declared before the guard, so it is destroyed after it: the old value is freed once the lock
    // is released.
    Value old;
    std::unique_lock guard(m_lock);
    auto it = m_values.find(key);
    if (it != m_values.end()) {
        old = std::move(it->second);
        m_values.erase(it);
    }
    if (!value.isNull())
        m_values[key] = std::move(value);
}

// --- Updates from the device source --------------------------------------

void ExtFSMedia::updateProperties(const Value::Dictionary &properties)
{
    // Declared ahead of the guard for the same reason as in setValueForKey: the replaced
    // dictionary is freed outside the lock.
    Value::Dictionary old;
    std::unique_lock guard(m_lock);
    old = std::exchange(m_media, properties);
    const auto &d = m_media;
    if (const Value *v = propFind(d, "Size"))
        m_size.store(v->toUInt64());
    else
        m_size.store(0);
    // Stays 0 when the property is missing; blockCount and devBlockCount check for that before
    // dividing.
    m_devBlockSize = propFind(d, "Preferred Block Size")
                         ? uint32_t(propFind(d, "Preferred Block Size")->toUInt64())
                         : 0;
    // Unknown until updateAttributesFromDevice works it out again, so that call has to follow this
    // one for optical media.
    m_opticalType.store(kOpticalUnknown);

    uint32_t &f = m_attributeFlags;
    // Clears just the bits that are decided again below. Others, such as Mounted and Private,
    // belong to other methods and must survive a property update.
    f &= ~(MediaAttr::DeviceWritable | MediaAttr::Ejectable | MediaAttr::Whole | MediaAttr::Leaf
           | MediaAttr::CannotMount | MediaAttr::NoContent);
    if (propBool(d, "Ejectable"))
        f |= MediaAttr::Ejectable;
    if (propBool(d, "Writable"))
        f |= MediaAttr::DeviceWritable;
    if (propBool(d, "Whole"))
        f |= MediaAttr::Whole;
    if (propBool(d, "Leaf"))
        f |= MediaAttr::Leaf;

    const Value *contentValue = propFind(d, "Content");
    std::string content = contentValue ? contentValue->toString() : std::string();
    auto nonMountable = [](const std::string &text) {
        if (inArray(text, kNonMountableContent))
            return true;
        for (const char *fragment : kNonMountableFragments)
            if (text.find(fragment) != std::string::npos)
                return true;
        return false;
    };
    // A missing "Content" and an empty one differ: missing rules out mounting at once, while empty
    // sends the decision to "Content Hint".
    if (!contentValue || nonMountable(content)) {
        f |= MediaAttr::CannotMount;
    } else if (content.empty()) {
        const Value *hintValue = propFind(d, "Content Hint");
        std::string hint = hintValue ? hintValue->toString() : std::string();
        if (hintValue && hint.empty()) {
            // Both texts are present but empty, so the partition table says nothing about the
            // contents. The medium is then mountable only if its file system type is already
            // recognised; applyProbeResult looks at NoContent again when a probe finishes.
            f |= MediaAttr::NoContent;
            if (m_fsType.load() >= FSType::Unknown)
                f |= MediaAttr::CannotMount;
        } else if (!hintValue || inArray(hint, kNonMountableContent)
                   || hint.find("partition") != std::string::npos) {
            f |= MediaAttr::CannotMount;
        }
        // From here on the hint stands in for the empty content, so the member tests below see it
        // too. An empty content with the CoreStorage hint gets CannotMount above and
        // CoreStorageMember next.
        content = hint;
    }
    if ((f & MediaAttr::CannotMount) && content == kCoreStorageContent)
        f |= MediaAttr::CoreStorageMember;
    else
        f &= ~MediaAttr::CoreStorageMember;
    if (inArray(content, kRAIDMemberContent))
        f |= MediaAttr::RAIDMember;
    else
        f &= ~MediaAttr::RAIDMember;

    const Value *raid = propFind(d, "RAID");
    // "RAID" must be an integer above 0; another type, or 0, means this is not a set. The map is
    // written directly because setValueForKey would try to take the lock already held here.
    if (raid && raid->isInteger() && raid->toInt64() > 0) {
        f |= MediaAttr::RAIDSet;
        if (const Value *uuid = propFind(d, "UUID"))
            m_values["raiduuid"] = *uuid;
    } else {
        f &= ~MediaAttr::RAIDSet;
        m_values.erase("raiduuid");
    }
}

// Gathers facts from the device record and the parent without holding the lock, then commits them
// in one locked block, and last moves the medium between parents. It returns false, with this
// medium unchanged, when the record has no name or a needed parent cannot be had. It reads Whole,
// RAIDSet and DeviceWritable as well as the stored "Type", so updateProperties must have run
// first.
bool ExtFSMedia::updateAttributesFromDevice(const DeviceRecord &record)
{
    uint32_t flags = attributeFlags();
    if (record.name.empty()) {
        mediaDebugLog("ExtFS: device record without a name for %s\n", m_bsdName.c_str());
        return false;
    }
    auto ctrl = controller();

    // Parent medium.
    std::shared_ptr<ExtFSMedia> newParent;
    if (!(flags & MediaAttr::Whole) && !record.parent.empty()) {
        if (!ctrl)
            return false;
        // A known parent is looked up first, and only if that fails is the controller asked to
        // provide one.
        newParent = ctrl->mediaWithBSDName(record.parent);
        if (!newParent) {
            newParent = ctrl->ensureMedia(record.parent);
            if (!newParent) {
                mediaDebugLog("ExtFS: parent '%s' of '%s' is gone\n",
                              record.parent.c_str(),
                              m_bsdName.c_str());
                return false;
            }
        }
    }

    // Transport and related facts.
    uint32_t word = Transport::BusUnknown;
    bool solidState = false;
    bool solidStateKnown = false;
    OpticalClass optical = record.optical;
    uint32_t collected = 0;
    std::string serial;
    bool haveSerial = false;
    if (flags & MediaAttr::RAIDSet) {
        word = Transport::BusRAID | Transport::Virtual;
    } else if (newParent) {
        // A partition takes its bus and solid state flag from the parent instead of the record, so
        // the parent has to be up to date before its children. An optical type of 7 on the parent,
        // for instance, makes this medium a DVD; a type outside the three ranges leaves the
        // record's own class in place.
        word = newParent->m_ioTransport.load();
        solidState = newParent->isSolidState();
        solidStateKnown = true;
        int32_t pt = newParent->opticalMediaType();
        if (pt >= 0 && pt <= 2)
            optical = OpticalClass::CD;
        else if (pt >= 3 && pt <= 8)
            optical = OpticalClass::DVD;
        else if (pt >= 9 && pt <= 11)
            optical = OpticalClass::BD;
        collected |= newParent->attributeFlags() & (MediaAttr::Drobo | MediaAttr::Private);
    } else {
        // The word is built from a bus and a location type. Interconnect "USB" gives 0x800, and
        // location "External" then adds 2, making 0x802.
        if (auto v = transportValueForText(record.interconnect)) {
            if ((word & ~Transport::TypeMask) == Transport::BusUnknown)
                word = *v | (word & Transport::TypeMask);
        }
        if (auto v = transportValueForText(record.location)) {
            // A value below 8 is a pure location type and is added to the bus; a larger one brings
            // its own bus bits and replaces the word. Nothing is added when the interconnect
            // already supplied a type, as "RAM" does.
            if ((word & Transport::TypeMask) == 0)
                word = *v < 8 ? word + *v : *v;
            if ((word & Transport::TypeMask) == Transport::Virtual && record.location == "File"
                && !record.backingFile.empty()) {
                const std::string &path = record.backingFile;
                // Marks an image as private when its file name starts with a dot: for
                // "/tmp/.cache.img" the part after the last slash is ".cache.img". The other test
                // looks at the whole path, folders included.
                size_t slash = path.find_last_of('/');
                std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
                if ((!last.empty() && last[0] == '.')
                    || path.find("backupTargetTmp") != std::string::npos)
                    collected |= MediaAttr::Private;
            }
        }
        if (record.mediumType) {
            solidState = *record.mediumType == "Solid State";
            solidStateKnown = true;
        }
        if (equalsIgnoringCase(record.vendor, "drobo"))
            collected |= MediaAttr::Drobo;
        if (record.vendor == "AAPL" || equalsIgnoringCase(record.vendor, "apple"))
            collected |= MediaAttr::AppleVendor;
        if (!record.serial.empty()) {
            // The stored serial is vendor, product and serial joined without a separator. It is
            // gathered only in this branch, so partitions with a parent and RAID sets get none
            // from here.
            serial = record.vendor + record.product + record.serial;
            haveSerial = true;
        }
        // Without a location type the device counts as internal. This must come after the location
        // step, which adds a type only while there is none.
        if ((word & Transport::TypeMask) == 0)
            word |= Transport::Internal;
        // The device's name is a fallback, used only when the record did not state the medium
        // type.
        if (!solidStateKnown && record.serviceName.find("SSD") != std::string::npos)
            solidState = true;
        if (record.serviceName.find("[write once]") != std::string::npos)
            collected |= MediaAttr::Private;
    }
    if (equalsIgnoringCase(record.serviceName, "AAPL FireWire Target Media"))
        collected |= MediaAttr::TargetDiskMode;

    // Kept outside the locked block, since remChild and addChild take the parent's lock and post
    // notices and so have to wait until this lock is released.
    std::shared_ptr<ExtFSMedia> oldParent;
    bool parentChanged = false;
    {
        std::unique_lock guard(m_lock);
        m_ioTransport.store(word);
        m_ioregName = record.serviceName.empty() ? record.name : record.serviceName;
        if (newParent != m_parent) {
            oldParent = std::exchange(m_parent, newParent);
            parentChanged = true;
        }
        uint32_t &f = m_attributeFlags;
        // Optical media lose DeviceWritable whatever the properties said. This has to happen
        // before the ProbeBlocked test further down, which relies on that bit.
        if (optical == OpticalClass::BD || optical == OpticalClass::DVD) {
            f |= MediaAttr::DVDOrBD;
            f &= ~MediaAttr::DeviceWritable;
        } else if (optical == OpticalClass::CD) {
            f |= MediaAttr::CD;
            f &= ~MediaAttr::DeviceWritable;
        }
        // The "Type" property gives the exact kind when the medium is known to be optical.
        // Otherwise the parent's type is taken over, or unknown if there is no parent.
        auto type = m_media.find("Type");
        if (optical != OpticalClass::None && type != m_media.end())
            m_opticalType.store(opticalMediaTypeForName(type->second.toString()));
        else
            m_opticalType.store(newParent ? newParent->opticalMediaType() : kOpticalUnknown);
        if (solidState)
            f |= MediaAttr::SolidState;
        else
            f &= ~MediaAttr::SolidState;
        uint32_t ttype = word & Transport::TypeMask;
        // External and virtual media count as ejectable even when the properties said otherwise. A
        // fixed location does not clear the bit, so a "yes" from updateProperties stands.
        if (ttype == Transport::External || ttype == Transport::Virtual)
            f |= MediaAttr::Ejectable;
        if (f & MediaAttr::DeviceWritable)
            f &= ~MediaAttr::ProbeBlocked;
        else
            f |= MediaAttr::ProbeBlocked;
        // These bits are only ever added here, so a later record without them does not clear them.
        // Private can be taken back through setPrivate.
        f |= collected;
        if (collected & MediaAttr::Private)
            m_values["qmSupressGUI"] = Value(true);
        m_major = record.major;
        m_minor = record.minor;
        m_statistics = record.statistics;
    }
    // Has to wait until the block above has ended, because setValueForKey takes the same lock.
    if (haveSerial)
        setValueForKey("e_SerialNumber_", Value(serial));
    // Leaves the old parent before joining the new one, so listeners see the removal first.
    if (parentChanged) {
        if (oldParent) {
            oldParent->remChild(shared_from_this());
            mediaLog("ExtFS: '%s' removing self from parent '%s'\n",
                     m_bsdName.c_str(),
                     oldParent->bsdName().c_str());
        }
        if (newParent)
            newParent->addChild(shared_from_this());
    }
    return true;
}

// A null entry means unmounted; otherwise the entry describes the current mount, and the call may
// be repeated for a volume that is already mounted to refresh its facts.
void ExtFSMedia::setIsMounted(const MountEntry *entry)
{
    if (!entry) {
        std::optional<std::string> oldWhere;
        {
            std::unique_lock guard(m_lock);
            // Leaving early here means a repeated unmount posts no second notice.
            if (!(m_attributeFlags & MediaAttr::Mounted))
                return;
            m_attributeFlags &= ~(MediaAttr::Mounted | MediaAttr::Permissions
                                  | MediaAttr::VolumeWritable | MediaAttr::CustomIcon);
            m_fsBlockSize = 0;
            m_blockCount = 0;
            m_blockAvail = 0;
            m_spaceKnown.store(false);
            m_fileCountKnown.store(false);
            m_fileCount.store(0);
            m_lastFSUpdate = 0;
            m_extMountVersion = 0;
            // While mounted, m_size may hold the volume's size, so it goes back to the size in the
            // device properties, or 0 if they have none.
            auto it = m_media.find("Size");
            m_size.store(it == m_media.end() ? 0 : it->second.toUInt64());
            oldWhere = std::exchange(m_where, std::nullopt);
            m_hiddenMount = false;
            m_userSpaceMount = false;
        }
        postNotification(kMediaUnmounted);
        return;
    }

    int32_t type = fsTypeForMountType(entry->fsType);
    // A FUSE block file system does not say which it is: the probed type
    // stays.
    if (type == FSType::Unknown && entry->fsType == "fuseblk")
        type = m_fsType.load();
    if (type == FSType::Unknown)
        mediaLog("ExtFS: Unknown filesystem '%s'.\n", entry->fsType.c_str());
    bool wasMounted;
    {
        std::unique_lock guard(m_lock);
        // Remembered so that a repeated call updates the facts without announcing the mount again.
        wasMounted = m_attributeFlags & MediaAttr::Mounted;
        m_fsType.store(type);
        m_attributeFlags |= MediaAttr::Mounted;
        m_attributeFlags &= ~MediaAttr::CannotMount;
        if (entry->readOnly)
            m_attributeFlags &= ~MediaAttr::VolumeWritable;
        else
            m_attributeFlags |= MediaAttr::VolumeWritable;
        if (!ignoresOwnership(entry->fsType))
            m_attributeFlags |= MediaAttr::Permissions;
        m_fsBlockSize = uint32_t(entry->stats.blockSize);
        m_blockCount = entry->stats.blocks;
        m_blockAvail = entry->stats.availableBlocks;
        // A file system that answers no size keeps the device's size, and
        // its free space is not known.
        m_spaceKnown.store(entry->stats.blocks != 0 && entry->stats.blockSize != 0);
        // With blocks of 4096 bytes and a count of 262144 the size becomes 1073741824 bytes. For
        // ext volumes useExtSuperblockLocked may replace it below.
        if (m_spaceKnown.load())
            m_size.store(entry->stats.blockSize * entry->stats.blocks);
        else
            m_blockAvail = 0;
        m_where = entry->mountPoint;
        // Tests for the prefix only, so "fuseblk" and "fuse.exfat" both count as mounted through
        // user space.
        m_userSpaceMount = entry->fsType.rfind("fuse", 0) == 0;
        m_volCaps = capabilitiesForMountType(entry->fsType);
        if (entry->journaled)
            m_volCaps |= VolCap::Journal | VolCap::JournalActive;
        m_hiddenMount = entry->hidden;
        m_extMountVersion = extVersionOfMountType(entry->fsType);
        // Must stay last in this block: it corrects the type, capabilities, size and block count
        // set above, and would be overwritten if it ran earlier.
        if (m_extMountVersion)
            useExtSuperblockLocked();
    }
    // Skips the cache, since figures from before the mount say nothing about it. It takes the lock
    // itself, hence the gap between the two locked blocks.
    fsInfoUsingCache(false);
    {
        std::unique_lock guard(m_lock);
        // Moves a type up to its journaled form once the capabilities are settled: Ext2 with a
        // journal becomes Ext3, and HFSPlus with an active journal becomes HFSPlusJournaled.
        int32_t t = m_fsType.load();
        if (t == FSType::Ext2 && (m_volCaps & VolCap::Journal))
            m_fsType.store(FSType::Ext3);
        if (t == FSType::HFSPlus && (m_volCaps & VolCap::JournalActive))
            m_fsType.store(FSType::HFSPlusJournaled);
    }
    if (!wasMounted)
        postNotification(kMediaMounted);
}

// Sets or clears Private together with the bits in requirements, which act as the mark of who set
// it. Setting needs none of those bits, nor Private, to be present; clearing needs all of them. A
// caller that passes other bits than those present therefore cannot undo the setting. The change
// is passed down to the children only if it took effect here.
void ExtFSMedia::setPrivate(bool isPrivate, uint32_t requirements)
{
    bool changed = false;
    {
        std::unique_lock guard(m_lock);
        uint32_t &f = m_attributeFlags;
        if (isPrivate) {
            if (!(f & requirements) && !(f & MediaAttr::Private)) {
                f |= requirements | MediaAttr::Private;
                m_values["qmSupressGUI"] = Value(true);
                changed = true;
            }
        } else if ((f & MediaAttr::Private) && (f & requirements) == requirements) {
            f &= ~(requirements | MediaAttr::Private);
            m_values.erase("qmSupressGUI");
            changed = true;
        }
    }
    if (!changed)
        return;
    // description() and children() take the lock themselves, so this part runs after it has been
    // released.
    mediaDebugLog(isPrivate ? "%s set private\n" : "%s unset private\n", description().c_str());
    for (const auto &child : children())
        child->setPrivate(isPrivate, requirements);
}

// Refreshes free space and file count of a mounted volume. Returns 0 on success or when the cached
// figures are recent enough, 22 when there is no mount point, and -1 when the query fails. A real
// refresh posts kMediaUpdatedInfo; a cached answer does not.
int ExtFSMedia::fsInfoUsingCache(bool useCache)
{
    std::string path;
    {
        std::unique_lock guard(m_lock);
        if (!m_where)
            return 22;
        path = *m_where;
        int64_t now = nowSeconds();
        // If the last update was at second 100, calls up to second 114 use the cache and the one
        // at 115 asks again.
        if (useCache && now < m_lastFSUpdate + 15)
            return 0;
        // Stamped before the query, so other threads that arrive meanwhile and accept cached
        // figures return at once and do not start a second query.
        m_lastFSUpdate = now;
    }
    // The query runs without the lock, so a slow file system does not hold up readers of this
    // medium.
    auto c = controller();
    Result<FsStats> stats = c ? c->statFileSystem(path)
                              : Result<FsStats>(Error::posix(ENODEV, "no media controller"));
    {
        std::unique_lock guard(m_lock);
        if (stats) {
            // Besides a reported size, this needs a mounted block size other than 0, because the
            // conversion below divides by it.
            const bool spaceKnown = stats->blocks != 0 && m_fsBlockSize != 0;
            m_spaceKnown.store(spaceKnown);
            // Converts the count to the block size recorded at mount: 1000 free blocks of 1024
            // bytes become 250 blocks of 4096. availableSize multiplies by that same block size,
            // so the units must match.
            m_blockAvail
                = spaceKnown ? stats->availableBlocks * stats->blockSize / m_fsBlockSize : 0;
            const int32_t type = m_fsType.load();
            // The FAT family keeps no table of file entries with a fixed total, so its figures are
            // not used as a file count.
            const bool counted
                = stats->files != 0 && type != FSType::MSDOS && type != FSType::ExFAT;
            m_fileCountKnown.store(counted);
            // The min keeps the unsigned subtraction from wrapping: 100 entries with 120 reported
            // free give 0, not a huge number.
            m_fileCount.store(
                counted ? uint32_t(stats->files - std::min(stats->files, stats->freeFiles)) : 0);
        } else {
            // Cancels the stamp set above, so the next call tries again and does not wait out the
            // 15 seconds. The earlier figures stay in place.
            m_lastFSUpdate = 0;
        }
        // Linux has no folder count for a volume.
        m_attributeFlags &= ~MediaAttr::DirCount;
    }
    if (!stats)
        return -1;
    postNotification(kMediaUpdatedInfo);
    return 0;
}

// Lets the probed superblock override what the kernel reported for a mounted ext volume. The
// caller must hold m_lock for writing and should call it only while m_extMountVersion is set. Both
// setIsMounted and applyProbeResult call it, so the result is the same whether the probe or the
// mount came first.
void ExtFSMedia::useExtSuperblockLocked()
{
    auto version = m_probedAttributes.find("extVersion");
    if (version == m_probedAttributes.end()) {
        // Not probed (or not as ext): the kernel's word for it.
        m_extVersion = m_extMountVersion;
        return;
    }
    m_extVersion = int(version->second.toInt64());
    // The kernel's driver may be ext4's for any version; the superblock
    // says whether there is a journal.
    auto journal = m_probedAttributes.find("journaled");
    if (journal != m_probedAttributes.end()) {
        if (journal->second.toBool())
            m_volCaps |= VolCap::Journal | VolCap::JournalActive;
        else
            m_volCaps &= ~(VolCap::Journal | VolCap::JournalActive);
        // The type follows the journal, not the driver: a volume mounted as ext4 whose superblock
        // has no journal becomes Ext2, while m_extVersion keeps the version.
        m_fsType.store(journal->second.toBool() ? FSType::Ext3 : FSType::Ext2);
    }
    // The kernel counts the file system's own metadata (inode tables, the
    // journal) out of the blocks it reports; the volume's size is its
    // superblock's, the same mounted as unmounted.
    const uint64_t blocks = [&] {
        auto it = m_probedAttributes.find("fsBlockCount");
        return it == m_probedAttributes.end() ? uint64_t(0) : it->second.toUInt64();
    }();
    const uint64_t blockSize = [&] {
        auto it = m_probedAttributes.find("fsBlockSize");
        return it == m_probedAttributes.end() ? uint64_t(0) : it->second.toUInt64();
    }();
    // The division tests whether the product would exceed 64 bits without computing it. With
    // missing or oversized values the kernel's figures stay in place.
    if (blocks == 0 || blockSize == 0 || blocks > UINT64_MAX / blockSize)
        return;
    const uint64_t bytes = blocks * blockSize;
    m_size.store(bytes);
    // Recounted in the mounted block size so that count times block size still matches m_size:
    // 1073741824 bytes at 4096 per block give 262144.
    if (m_fsBlockSize != 0)
        m_blockCount = bytes / m_fsBlockSize;
}

// Takes over what a probe found. Keys missing from the result leave the journal capabilities, UUID
// and name as they were, while the file system type falls back to Unknown.
void ExtFSMedia::applyProbeResult(const Value::Dictionary &result)
{
    {
        std::unique_lock guard(m_lock);
        uint32_t &f = m_attributeFlags;
        auto fst = result.find("fstype");
        int64_t type = fst == result.end() ? FSType::Unknown : fst->second.toInt64(FSType::Unknown);
        // A RAID member is recorded through flags; the stored file system type is left alone,
        // because the medium has no volume of its own to mount.
        if (type == FSType::RAIDMember)
            f |= MediaAttr::RAIDMember | MediaAttr::CannotMount;
        else
            m_fsType.store(int32_t(type));
        // Settles what updateProperties left open for media whose content texts were empty: a
        // recognised file system makes them mountable, an unrecognised one does not.
        if (f & MediaAttr::NoContent) {
            if (m_fsType.load() >= FSType::Unknown)
                f |= MediaAttr::CannotMount;
            else
                f &= ~MediaAttr::CannotMount;
        }
        auto j = result.find("journaled");
        if (j != result.end()) {
            if (j->second.toBool())
                m_volCaps |= VolCap::Journal | VolCap::JournalActive;
            else
                m_volCaps &= ~(VolCap::Journal | VolCap::JournalActive);
        }
        if (auto u = result.find("uuid"); u != result.end())
            m_uuid = u->second.toString();
        if (auto n = result.find("name"); n != result.end())
            m_volName = n->second.toString();
        // Must be stored before useExtSuperblockLocked runs below, which reads its values from
        // this dictionary.
        m_probedAttributes = result;
        m_probed = true;
        // A result without a version resets it to 0 unless the volume is mounted as ext; in that
        // case useExtSuperblockLocked falls back to the version named by the mount.
        if (auto v = result.find("extVersion"); v != result.end())
            m_extVersion = int(v->second.toInt64());
        else if (!m_extMountVersion)
            m_extVersion = 0;
        if (m_extMountVersion)
            useExtSuperblockLocked();
        // A device that is not writable stays blocked for good.
        if (f & MediaAttr::DeviceWritable)
            f &= ~MediaAttr::ProbeBlocked;
    }
    // Runs after the lock is released and before the notices, so the probe is marked as finished
    // by the time listeners hear of it.
    probeDidFinish();
    postNotification(kMediaProbed);
    postNotification(kMediaUpdatedInfo);
}

} // namespace kr::media
