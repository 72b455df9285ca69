#pragma once

// ExtFSMedia: one disk, partition or volume of the machine, identified by its
// kernel device name (its "BSD name": "sda", "nvme0n1p3", "loop0p1").
//
// The media controller (extfsmediacontroller.h) keeps exactly one object per
// device and owns them all; they form a tree, whole disk then its partitions.
// A medium carries the device's properties as the device source reported
// them, the attribute bits derived from them, the transport, sizes (bytes),
// the mount state and file-system figures, the probe result and a free-form
// value store.
//
// Threads: media are created and updated on the controller's disk-monitor
// thread and read everywhere. Every field that changes after construction is
// written under the medium's read-write lock and read under it; accessors
// return copies. Single-word fields (size, type code, optical type,
// transport, file and folder counts) and the BSD name are read without it. A
// medium never holds its lock while it calls another medium, the controller
// or posts a notification.

#include "framework/product/medium.h"
#include "media/devicesource.h"
#include "platform/value.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kr::media {

class ExtFSMediaController;

// Attribute bits.
namespace MediaAttr {
inline constexpr uint32_t DiskArb = 0x1;
inline constexpr uint32_t Mounted = 0x2;
inline constexpr uint32_t DeviceWritable = 0x4;
inline constexpr uint32_t Ejectable = 0x8;
inline constexpr uint32_t Whole = 0x10;
inline constexpr uint32_t Leaf = 0x20;
inline constexpr uint32_t CD = 0x40;
inline constexpr uint32_t DVDOrBD = 0x80;
inline constexpr uint32_t DirCount = 0x200;
inline constexpr uint32_t NoIcon = 0x400;
inline constexpr uint32_t CannotMount = 0x800;
inline constexpr uint32_t Permissions = 0x1000;
inline constexpr uint32_t NotSMART = 0x2000;
inline constexpr uint32_t Claimed = 0x4000;
inline constexpr uint32_t CustomIcon = 0x8000;
inline constexpr uint32_t VolumeWritable = 0x10000;
inline constexpr uint32_t SolidState = 0x20000;
inline constexpr uint32_t RAIDMember = 0x40000;
inline constexpr uint32_t RAIDSet = 0x80000;
inline constexpr uint32_t Private = 0x100000;
inline constexpr uint32_t ProbeBlocked = 0x200000;
inline constexpr uint32_t PrivateByDiskArb = 0x400000;
inline constexpr uint32_t Drobo = 0x800000;
inline constexpr uint32_t AppleVendor = 0x1000000;
inline constexpr uint32_t TargetDiskMode = 0x2000000;
inline constexpr uint32_t CoreStorageMember = 0x4000000;
inline constexpr uint32_t NoContent = 0x8000000;
} // namespace MediaAttr

// Volume capability bits.
namespace VolCap {
inline constexpr uint32_t Journal = 0x8;
inline constexpr uint32_t JournalActive = 0x10;
inline constexpr uint32_t SparseFiles = 0x40;
inline constexpr uint32_t CaseSensitive = 0x100;
inline constexpr uint32_t CasePreserving = 0x200;
} // namespace VolCap

// File-system type codes.
namespace FSType {
inline constexpr int32_t Ext2 = 0;
inline constexpr int32_t Ext3 = 1;
inline constexpr int32_t HFS = 2;
inline constexpr int32_t HFSPlus = 3;
inline constexpr int32_t HFSPlusJournaled = 4;
inline constexpr int32_t HFSX = 5;
inline constexpr int32_t UFS = 6;
inline constexpr int32_t ISO9660 = 7;
inline constexpr int32_t CDAudio = 8;
inline constexpr int32_t UDF = 9;
inline constexpr int32_t MSDOS = 10;
inline constexpr int32_t NTFS = 11;
inline constexpr int32_t ZFS = 12;
inline constexpr int32_t ExFAT = 13;
inline constexpr int32_t Unknown = 32767;
inline constexpr int32_t RAIDMember = 32768; // probe result only
} // namespace FSType

// Transport word: type in the low three bits, bus bits above.
namespace Transport {
inline constexpr uint32_t TypeMask = 0x7;
inline constexpr uint32_t Internal = 1;
inline constexpr uint32_t External = 2;
inline constexpr uint32_t InternalExternal = 3;
inline constexpr uint32_t Virtual = 4;
inline constexpr uint32_t BusATA = 0x100;
inline constexpr uint32_t BusATAPI = 0x200;
inline constexpr uint32_t BusFireWire = 0x400;
inline constexpr uint32_t BusUSB = 0x800;
inline constexpr uint32_t BusSCSI = 0x1000;
inline constexpr uint32_t BusDiskImage = 0x2000;
inline constexpr uint32_t BusSATA = 0x4000;
inline constexpr uint32_t BusFibreChannel = 0x8000;
inline constexpr uint32_t BusRAID = 0x10000;
inline constexpr uint32_t BusThunderbolt = 0x20000;
inline constexpr uint32_t BusSecureDigital = 0x40000;
inline constexpr uint32_t BusRAM = 0x80000;
inline constexpr uint32_t BusUnknown = 0x80000000;
} // namespace Transport

inline constexpr int32_t kOpticalUnknown = 32767;

// The format name of a type code ("Linux Ext2", "Unknown", ...); none for a
// code without a name.
std::optional<std::string> formatNameForFSType(int32_t type);
// The name of a bus value ("USB", "Disk Image", "Unknown"); none for a value
// that is no single bus.
std::optional<std::string> transportNameForBus(uint32_t bus);
// The transport word of an interconnect or location text; none when unknown.
std::optional<uint32_t> transportValueForText(const std::string &text);
// The type code of a Linux mount-table type; Unknown for any other name.
int32_t fsTypeForMountType(const std::string &type);
// Optical tables: type code of a type text (0 for an unknown text), and the
// display name of a code.
int32_t opticalMediaTypeForName(const std::string &name);
std::optional<std::string> opticalMediaNameForType(int32_t type);
// Compares kernel names with digit runs by value: sdb2 < sdb10 < sdc.
int compareBSDNames(const std::string &a, const std::string &b);

class ExtFSMedia : public ProductMedium, public std::enable_shared_from_this<ExtFSMedia>
{
public:
    // A medium from the device's properties (the "BSD Name" among them).
    // Attribute bits start as disk arbitration and directory count.
    ExtFSMedia(const Value::Dictionary &properties, std::weak_ptr<ExtFSMediaController> controller);
    // A provisional medium that knows only its name.
    explicit ExtFSMedia(std::string bsdName);
    ~ExtFSMedia() override;
    ExtFSMedia(const ExtFSMedia &) = delete;
    ExtFSMedia &operator=(const ExtFSMedia &) = delete;

    // Locking for readers that need several fields at once.
    void lock(bool forWriting) const;
    void unlock(bool forWriting) const;

    // --- Identity and tree ---------------------------------------------
    std::string bsdName() const override { return m_bsdName; }
    std::string ioRegistryName() const;
    std::shared_ptr<ExtFSMedia> parent() const;
    // A snapshot; empty when the medium never had a child.
    std::vector<std::shared_ptr<ExtFSMedia>> children() const;
    size_t childCount() const;
    void addChild(const std::shared_ptr<ExtFSMedia> &child);
    // Drops the parent and the children without notifications; the
    // controller's teardown.
    void forgetTree();
    void remChild(const std::shared_ptr<ExtFSMedia> &child);
    bool isEqual(const ExtFSMedia &other) const { return m_bsdName == other.m_bsdName; }
    // Digit runs by value: -1, 0, 1.
    int compare(const ExtFSMedia &other) const;
    // "<sda1 (w), 0x...>".
    std::string description() const;
    std::any representedObject() const;
    void setRepresentedObject(std::any object);

    // --- Attribute bits ------------------------------------------------
    uint32_t attributeFlags() const;
    bool isEjectable() const { return hasAttr(MediaAttr::Ejectable); }
    bool isMounted() const { return hasAttr(MediaAttr::Mounted); }
    bool isMediaWritable() const { return hasAttr(MediaAttr::DeviceWritable); }
    bool isWholeDisk() const { return hasAttr(MediaAttr::Whole); }
    bool isLeafDisk() const { return hasAttr(MediaAttr::Leaf); }
    bool usesDiskArb() const { return hasAttr(MediaAttr::DiskArb); }
    bool isSolidState() const { return hasAttr(MediaAttr::SolidState); }
    bool hasPermissions() const { return hasAttr(MediaAttr::Permissions); }
    bool isCoreStorageMember() const { return hasAttr(MediaAttr::CoreStorageMember); }
    bool claimedByApplication() const { return hasAttr(MediaAttr::Claimed); }
    // Sets or clears the claimed bit.
    void setClaimedExclusive(bool claimed);
    // This medium or a medium above it is claimed, here or (through the
    // arbitration) by any process.
    bool claimedExclusive() const;
    bool isSMART() const { return !hasAttr(MediaAttr::NotSMART); }
    bool canMount() const { return !hasAttr(MediaAttr::CannotMount); }
    bool isWritable() const;
    // Mounted through a file-system program in user space (FUSE), as FAT
    // and exFAT are where the kernel has no driver of its own. False while
    // not mounted.
    bool isMountedThroughUserSpace() const;
    bool isOptical() const { return hasAttr(MediaAttr::CD | MediaAttr::DVDOrBD); }
    bool isDrobo() const { return hasAttr(MediaAttr::Drobo); }
    bool hasSparseBackingStore() const { return isDrobo(); }
    // The bit, or any descendant's.
    bool isRAIDMember() const;
    bool hasJournal() const { return hasCap(VolCap::Journal); }
    bool isJournaled() const { return hasCap(VolCap::JournalActive); }
    bool hasSparseFiles() const { return hasCap(VolCap::SparseFiles); }
    bool isCaseSensitive() const { return hasCap(VolCap::CaseSensitive); }
    bool isCasePreserving() const { return hasCap(VolCap::CasePreserving); }
    bool isBlessed() const;

    // --- Sizes and file system -----------------------------------------
    // Bytes: the device's size, or while mounted the file system's.
    uint64_t size() const { return m_size.load(); }
    uint32_t blockSize() const;
    uint64_t blockCount() const;
    // Refreshes the file-system figures through the 15-second cache.
    uint64_t availableSize();
    uint32_t fileCount();
    uint32_t dirCount();
    // Whether the mounted file system tells its size and free space; some
    // (FAT through FUSE) answer zeros. False while not mounted.
    bool spaceKnown();
    // Whether it counts its files: FAT and exFAT have no file records, and
    // what they answer for them counts clusters.
    bool fileCountKnown();
    // Whether it counts its folders (Linux tells no such figure).
    bool folderCountKnown();
    int32_t fsType() const { return m_fsType.load(); }
    // The format name of the volume as it is: the type code's, except that
    // an ext volume is named by its version ("Linux Ext4 (Journaled)").
    std::optional<std::string> volumeFormatName() const;
    bool isExtFS() const;
    // The version of an ext volume (2, 3 or 4) as its superblock's features
    // make it (the probe's answer), else as the kernel mounted it; 0 for
    // any other medium.
    int extVersion() const;
    std::optional<std::string> mountPoint() const;
    std::optional<std::string> volumeName() const;
    std::optional<std::string> uuidString() const;
    int32_t opticalMediaType() const { return m_opticalType.load(); }
    uint32_t transportType() const { return m_ioTransport.load() & Transport::TypeMask; }
    uint32_t transportBus() const { return m_ioTransport.load() & ~Transport::TypeMask; }
    std::optional<std::string> transportName() const;
    // Device block size in bytes.
    uint32_t devBlockSize() const;
    uint64_t devBlockCount() const;
    uint32_t fsBlockSizeMounted() const;
    uint64_t blockAvail() const;
    uint32_t volumeCapabilities() const;
    Value::Dictionary properties() const;
    Value::Dictionary probedAttributes() const;
    // Whether a probe of the medium has given a result.
    bool probed() const;
    // Last S.M.A.R.T. status; -2 (not supported) until a query answers.
    int32_t smartStatus() const { return m_smartStatus.load(); }
    void setSMARTStatus(int32_t status) { m_smartStatus.store(status); }
    // The device's major and minor numbers.
    uint32_t deviceMajor() const;
    uint32_t deviceMinor() const;
    // Statistics of the device; "ExtFSMediaTimeAttached" (boot time, seconds
    // since 1970) added for media that are not ejectable.
    std::optional<Value::Dictionary> ioStatistics() const;

    // --- Value store ----------------------------------------------------
    Value valueForKey(const std::string &key) const;
    // A Null value removes the key.
    void setValueForKey(const std::string &key, Value value);

    // --- Updates from the device source (disk-monitor thread) ----------
    void updateProperties(const Value::Dictionary &properties);
    // Parent, transport, vendor, serial, optical type, private marking.
    // False when the record has no name or the parent cannot be had.
    bool updateAttributesFromDevice(const DeviceRecord &record);
    // A mount-table entry: mount or refresh; none: unmounted.
    void setIsMounted(const MountEntry *entry);
    void setPrivate(bool isPrivate, uint32_t requirements);
    // File-system figures of a mounted medium: 0, 22 when not mounted, or
    // -1 when the query failed. Fresh figures (under 15 s) are kept.
    int fsInfoUsingCache(bool useCache);
    int fsInfo() { return fsInfoUsingCache(true); }
    // Takes a probe result (the probe's own keys) as the probe does after
    // a successful run, then renews the identifiers and posts the probed and
    // updated notifications.
    void applyProbeResult(const Value::Dictionary &result);

    // --- Format probe ---------------------------------------------------
    // Runs the probe tool on the medium (through the controller's probe
    // runner) and answers its result dictionary; none when the tool is not
    // there, fails, prints nothing or prints no property list, or when the
    // controller no longer knows the medium. Blocks for the tool's run.
    std::optional<Value::Dictionary> runProbe();
    // Probes unless a skip rule applies: private or claimed media only when
    // forced, never while another probe runs or on a device that is not
    // writable, and media that cannot be mounted only when forced or when
    // whole or a RAID member. Runs on the calling thread.
    void probe(bool force);
    // probe(false) / probe(true), only while the controller knows the medium.
    void probe();
    void forceProbe();
    // forceProbe() on each child in order, while the controller knows the
    // medium.
    void forceProbeChildren();

    // --- S.M.A.R.T. -----------------------------------------------------
    // Queries the drive now; 1 when a query of it runs elsewhere (nothing is
    // stored then), else the status, stored with the time of the query.
    int32_t SMART();
    // -8999 while the stored status is fresh (younger than the cache
    // window), else SMART().
    int32_t conditionalSMART();
    // The status to show: a partition answers its whole disk's; a stored
    // status that is fresh, or -2, is answered without a query.
    int32_t SMARTStatus();
    // Seconds since 1970 of the last stored query; 0 before the first.
    int64_t lastSMARTUpdate() const;
    // Marks the drive as having no S.M.A.R.T. service, unless a query
    // through its service once succeeded.
    void setNotSMART();
    // Sets or clears the no-icon and custom-icon bits (the icon layer of
    // the window-system front ends keeps the images).
    void setIconAttributes(uint32_t bits, bool on);
    // Remembers that a query through the drive's service succeeded.
    void setSMARTServiceKept();
    bool hasSMARTService() const;

    // --- Predicates, names and identifier -------------------------------
    bool hasFileSystem() const;
    bool isHFS() const;
    bool isHFSPlus() const;
    bool isEmbeddedHFSPlus() const;
    bool isHiddenHFS() const;
    bool isRemovable() const;
    bool isRoot() const;
    bool isAppRoot() const;
    bool isAppRootExclusive() const { return isAppRoot() && !isRoot(); }
    bool containsRoot() const;
    bool containsMountedVolumes() const;
    bool isFilesystemPrivate() const;
    // The stored "qmSupressGUI" mark; in the agent also a device that is
    // not writable while the agent's setting "monitorIgnoreReadOnly" is on.
    bool suppressedUI() const override;
    // The agent calls this once at start-up, so that suppressedUI consults
    // its "monitorIgnoreReadOnly" setting (standard user defaults); the main
    // application and the shell never do.
    static void setIgnoresReadOnlyMediaSetting(bool consult);
    void setSuppressedUI(bool suppressed);
    bool lockedByHardware() const;
    bool lockedBySoftware() const;
    bool isTargetDiskModeDevice() const;
    bool isPossibleTargetDiskModeDevice() const;
    bool isPossibleOSXRecoveryVolume() const;
    bool canAccessRawDevice() const { return true; }
    bool canAccessMountPoint() const { return true; }
    std::shared_ptr<ExtFSMedia> progenitor();
    std::shared_ptr<const ExtFSMedia> progenitor() const;
    // Children with a file system that are not private; none without a
    // children array.
    std::optional<std::vector<std::shared_ptr<ExtFSMedia>>> userAccessibleVolumes() const;
    std::shared_ptr<ExtFSMedia> displayProxy();
    std::string displayName() const override;
    std::string prettySize() const;
    std::optional<std::string> content() const;
    std::optional<std::string> contentHint() const;
    uint64_t fsBlockCount() const;
    uint64_t fsFreeBlockCount() const;
    uint32_t fsBlockSize() const;
    void refreshFSInfo() { fsInfoUsingCache(false); }
    void setMountAllowed(bool allowed);
    bool isKRSupportedPartitionTable() const;
    int possiblePartitionTableType() const;
    bool isKRDevice() const;

    // Computes, stores and answers the identifier (40 lower-case hex digits).
    std::string generatePersistentID() const;
    // The stored identifier, computed on first use.
    std::string persistentID() const override;
    void probeDidFinish();

    // The file-system number (st_dev) of the volume that holds the running
    // application, recorded at start-up; none until recorded.
    static void setAppVolumeDevice(std::optional<uint64_t> dev);

private:
    bool hasAttr(uint32_t bits) const;
    bool hasCap(uint32_t bits) const;
    Value probeValue(const char *key) const;
    std::string identityForPersistentID(bool allowSerial) const;
    void postNotification(const std::string &name, std::map<std::string, std::any> userInfo = {});
    std::shared_ptr<ExtFSMediaController> controller() const { return m_controller.lock(); }
    // The claimed bit of the medium or of an ancestor.
    bool claimedInTree() const;
    // A mounted ext volume as its probe read it: version, journal and the
    // superblock's size. m_lock held.
    void useExtSuperblockLocked();

    mutable std::shared_mutex m_lock;
    std::weak_ptr<ExtFSMediaController> m_controller;
    const std::string m_bsdName;

    // Guarded by m_lock.
    Value::Dictionary m_probedAttributes;
    bool m_probed = false;
    std::shared_ptr<ExtFSMedia> m_parent;
    std::optional<std::vector<std::shared_ptr<ExtFSMedia>>> m_children;
    Value::Dictionary m_media;
    std::any m_object;
    std::optional<std::string> m_where;
    std::string m_ioregName;
    std::optional<std::string> m_volName;
    std::optional<std::string> m_uuid;
    uint64_t m_blockCount = 0;
    uint64_t m_blockAvail = 0;
    int64_t m_lastFSUpdate = 0;
    uint32_t m_attributeFlags = 0;
    uint32_t m_devBlockSize = 0;
    uint32_t m_fsBlockSize = 0;
    uint32_t m_volCaps = 0;
    uint32_t m_major = 0;
    uint32_t m_minor = 0;
    bool m_hiddenMount = false;
    int m_extVersion = 0;
    int m_extMountVersion = 0; // the ext version of the mount type, while mounted
    bool m_userSpaceMount = false;
    int64_t m_lastSMARTUpdate = 0;
    bool m_smartServiceKept = false;
    Value::Dictionary m_statistics;
    Value::Dictionary m_values;

    // Single words, read without the lock.
    std::atomic<uint64_t> m_size{0};
    std::atomic<uint32_t> m_fileCount{0};
    std::atomic<bool> m_spaceKnown{false};
    std::atomic<bool> m_fileCountKnown{false};
    std::atomic<uint32_t> m_dirCount{0};
    std::atomic<int32_t> m_fsType{FSType::Unknown};
    std::atomic<uint32_t> m_ioTransport{0};
    std::atomic<int32_t> m_opticalType{kOpticalUnknown};
    std::atomic<int32_t> m_smartStatus{-2};
};

using MediaPtr = std::shared_ptr<ExtFSMedia>;

} // namespace kr::media
