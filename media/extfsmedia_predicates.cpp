// Predicates, names, partition-table tests and the persistent identifier of
// a medium.

#include "framework/product/standarddefaults.h"
#include "media/extfsmedia.h"
#include "media/extfsmediacontroller.h"
#include "platform/bytecount.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <openssl/evp.h>
#include <sys/stat.h>

namespace kr::media {

namespace {

// Answers questions about a medium from state other code has already stored: attribute bits, type
// code, device properties, mount path and probe values. Questions about the whole disk climb to
// the top of the tree through progenitor(), while volume questions look down at direct children.
// Methods that need several guarded fields read them under one shared lock, and call other locking
// accessors before taking it or after releasing it. The persistent identifier is hashed here from
// sizes, names and identities, then kept in the value store until it is generated again. These two
// atomics hold the application volume's device number and whether it is known.
std::atomic<bool> g_appVolumeKnown{false};
std::atomic<uint64_t> g_appVolumeDevice{0};

// GPT type GUIDs and the names the rest of the system uses for them; exact,
// case-sensitive matches.
const std::pair<const char *, const char *> kPartitionTypeNames[] = {
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple_HFS"},
    {"55465300-0000-11AA-AA11-00306543ECAC", "UFS"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", "ZFS"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "ExFAT"},
    {"52414944-0000-11AA-AA11-00306543ECAC", "Apple_RAID"},
    {"48AB5423-983E-4181-B04E-302B613618B5", "Hidden_HFS"},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI"},
    {"53746F72-6167-11AA-AA11-00306543ECAC", "Apple_CoreStorage"},
};

std::string lower(std::string text)
{
    // tolower is undefined for negative values other than EOF, so each byte goes through unsigned
    // char first; otherwise non-ASCII bytes could break it where char is signed.
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool containsIgnoringCase(const std::string &text, const char *fragment)
{
    return lower(text).find(lower(fragment)) != std::string::npos;
}

// None means the property is absent. A listed GUID becomes its name, so
// C12A7328-F81F-11D2-BA4B-00A0C93EC93B gives "EFI"; any other text, including a GUID in another
// letter case, comes back unchanged.
std::optional<std::string> contentName(const Value::Dictionary &props, const char *key)
{
    auto it = props.find(key);
    if (it == props.end())
        return std::nullopt;
    std::string text = it->second.toString();
    for (const auto &[guid, name] : kPartitionTypeNames)
        if (text == guid)
            return std::string(name);
    return text;
}

// Writes eight bytes, lowest first, whatever the host's byte order, so the hash input is the same
// on every machine: 1024 (0x400) becomes 00 04 followed by six zero bytes.
void appendLE64(std::string &bytes, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes.push_back(char((value >> (8 * i)) & 0xFF));
}

// Twenty digest bytes give 40 hex digits, high half of each byte first (0xA7 becomes "a7"). The
// result is empty when the digest fails.
std::string sha1Hex(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1
        || length != 20)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0xF]);
    }
    return text;
}

} // namespace

void ExtFSMedia::setAppVolumeDevice(std::optional<uint64_t> dev)
{
    // The number is stored before the flag, so a reader that sees the flag set for the first time
    // finds the recorded number and not the initial 0.
    g_appVolumeDevice.store(dev.value_or(0));
    g_appVolumeKnown.store(dev.has_value());
}

bool ExtFSMedia::hasFileSystem() const
{
    // The comparison excludes both Unknown (32767) and the probe's RAIDMember code (32768) just
    // above it.
    return fsType() < FSType::Unknown && canMount();
}

bool ExtFSMedia::isHFS() const
{
    int32_t t = fsType();
    // Relies on the HFS codes being consecutive, 2 to 5; a new code placed between them would
    // count as HFS.
    return t >= FSType::HFS && t <= FSType::HFSX && canMount();
}

bool ExtFSMedia::isHFSPlus() const
{
    int32_t t = fsType();
    return t >= FSType::HFSPlus && t <= FSType::HFSX && canMount();
}

bool ExtFSMedia::isEmbeddedHFSPlus() const
{
    return probeValue("embedded").toBool() && isHFSPlus();
}

bool ExtFSMedia::isHiddenHFS() const
{
    auto c = content();
    // content() translates the GUID only in its exact upper-case form, so the raw GUID is compared
    // here too, to catch other letter cases.
    return c
           && (lower(*c) == lower("Hidden_HFS")
               || lower(*c) == lower("48AB5423-983E-4181-B04E-302B613618B5"));
}

bool ExtFSMedia::isRemovable() const
{
    std::shared_lock guard(m_lock);
    auto it = m_media.find("Removable");
    return it != m_media.end() && it->second.toBool();
}

bool ExtFSMedia::isRoot() const
{
    std::shared_lock guard(m_lock);
    return (m_attributeFlags & MediaAttr::Mounted) && m_where && *m_where == "/";
}

bool ExtFSMedia::isAppRoot() const
{
    std::optional<std::string> where;
    {
        // The path is copied and the lock released before stat, which can block on a slow file
        // system and would otherwise hold up writers.
        std::shared_lock guard(m_lock);
        if (!(m_attributeFlags & MediaAttr::Mounted))
            return false;
        where = m_where;
    }
    if (!where || !g_appVolumeKnown.load())
        return false;
    struct stat st
    {};
    if (::stat(where->c_str(), &st) != 0)
        return false;
    // Compares device numbers, not paths, so the volume is recognised wherever it is mounted.
    return uint64_t(st.st_dev) == g_appVolumeDevice.load();
}

bool ExtFSMedia::containsRoot() const
{
    if (isRoot() || isAppRoot())
        return true;
    // Looks one level down only; media below a child are not examined.
    for (const auto &child : children())
        if (child->isRoot() || child->isAppRoot())
            return true;
    return false;
}

bool ExtFSMedia::containsMountedVolumes() const
{
    for (const auto &child : children())
        if (child->isMounted())
            return true;
    return false;
}

bool ExtFSMedia::isFilesystemPrivate() const
{
    // Must come before the lock is taken: suppressedUI reads the value store, which the same lock
    // guards, and a thread may not lock a shared_mutex it already holds.
    if (suppressedUI())
        return true;
    std::shared_lock guard(m_lock);
    if (!(m_attributeFlags & MediaAttr::Mounted))
        return false;
    if (m_hiddenMount)
        return true;
    // A root volume mounted read-only counts as private; a writable root does not.
    return m_where && *m_where == "/" && !(m_attributeFlags & MediaAttr::VolumeWritable);
}

namespace {
std::atomic<bool> g_consultIgnoreReadOnly{false};
} // namespace

void ExtFSMedia::setIgnoresReadOnlyMediaSetting(bool consult)
{
    g_consultIgnoreReadOnly.store(consult);
}

bool ExtFSMedia::suppressedUI() const
{
    if (valueForKey("qmSupressGUI").toBool())
        return true;
    // Writable media leave here, so the user defaults are consulted only for read-only devices in
    // a process that switched the setting on.
    if (!g_consultIgnoreReadOnly.load() || isMediaWritable())
        return false;
    auto defaults = standardUserDefaults();
    return defaults && defaults->boolean("monitorIgnoreReadOnly");
}

void ExtFSMedia::setSuppressedUI(bool suppressed)
{
    // Clearing stores Null, which removes the key instead of keeping a false value.
    setValueForKey("qmSupressGUI", suppressed ? Value(true) : Value());
}

bool ExtFSMedia::lockedByHardware() const
{
    return probeValue("hLocked").toBool();
}

bool ExtFSMedia::lockedBySoftware() const
{
    return probeValue("sLocked").toBool();
}

bool ExtFSMedia::isTargetDiskModeDevice() const
{
    auto p = progenitor();
    // The flag is read from the top medium, so a partition gives its disk's answer. The recursion
    // ends there, since the top medium is its own progenitor.
    if (p.get() != this)
        return p->isTargetDiskModeDevice();
    return hasAttr(MediaAttr::TargetDiskMode);
}

bool ExtFSMedia::isPossibleTargetDiskModeDevice() const
{
    auto p = progenitor();
    if (p.get() != this)
        return p->isPossibleTargetDiskModeDevice();
    if (hasAttr(MediaAttr::TargetDiskMode))
        return true;
    return hasAttr(MediaAttr::AppleVendor) && transportBus() == Transport::BusFireWire;
}

bool ExtFSMedia::isPossibleOSXRecoveryVolume() const
{
    if (canMount())
        return false;
    auto p = progenitor();
    if (p.get() == this)
        return false;
    auto c = p->content();
    // The limit is one byte below 512 MiB, so a partition of exactly 536870912 bytes passes. The
    // partition scheme is read from the whole disk's content, not the partition's.
    return c && containsIgnoringCase(*c, "GUID_partition") && size() > 536870911ull;
}

std::shared_ptr<ExtFSMedia> ExtFSMedia::progenitor()
{
    // Requires that a shared_ptr already owns the medium, so this cannot be called from the
    // constructor. Each step asks one medium for its parent, and no lock is held across the climb.
    auto self = shared_from_this();
    while (auto p = self->parent())
        self = p;
    return self;
}

std::shared_ptr<const ExtFSMedia> ExtFSMedia::progenitor() const
{
    std::shared_ptr<const ExtFSMedia> self = shared_from_this();
    while (auto p = self->parent())
        self = p;
    return self;
}

std::optional<std::vector<std::shared_ptr<ExtFSMedia>>> ExtFSMedia::userAccessibleVolumes() const
{
    {
        std::shared_lock guard(m_lock);
        // No children array gives none, while an array without a suitable volume gives an empty
        // list. The lock is released before children() takes it again.
        if (!m_children)
            return std::nullopt;
    }
    std::vector<std::shared_ptr<ExtFSMedia>> volumes;
    for (const auto &child : children())
        if (child->hasFileSystem() && !child->isFilesystemPrivate())
            volumes.push_back(child);
    return volumes;
}

std::shared_ptr<ExtFSMedia> ExtFSMedia::displayProxy()
{
    auto volumes = userAccessibleVolumes();
    // Only a single accessible volume stands in for the medium; with none or several, the medium
    // represents itself.
    if (volumes && volumes->size() == 1)
        return volumes->front();
    return shared_from_this();
}

std::string ExtFSMedia::displayName() const
{
    if (auto name = volumeName(); name && !name->empty())
        return *name;
    if (isWholeDisk()) {
        std::string reg = ioRegistryName();
        if (!reg.empty())
            return reg;
    }
    return m_bsdName;
}

std::string ExtFSMedia::prettySize() const
{
    return humanReadableStringFromByteCount(size());
}

std::optional<std::string> ExtFSMedia::content() const
{
    std::shared_lock guard(m_lock);
    return contentName(m_media, "Content");
}

std::optional<std::string> ExtFSMedia::contentHint() const
{
    std::shared_lock guard(m_lock);
    return contentName(m_media, "Content Hint");
}

uint64_t ExtFSMedia::fsBlockCount() const
{
    return probeValue("fsBlockCount").toUInt64();
}

uint64_t ExtFSMedia::fsFreeBlockCount() const
{
    return probeValue("fsFreeBlockCount").toUInt64();
}

uint32_t ExtFSMedia::fsBlockSize() const
{
    return uint32_t(probeValue("fsBlockSize").toUInt64());
}

void ExtFSMedia::setMountAllowed(bool allowed)
{
    // Does nothing once the controller is gone. The deny list is keyed by kernel name.
    if (auto c = controller()) {
        if (allowed)
            c->mountDenyRemove(m_bsdName);
        else
            c->mountDenyAdd(m_bsdName);
    }
}

bool ExtFSMedia::isKRSupportedPartitionTable() const
{
    if (parent())
        return false;
    auto c = content();
    // Missing or empty content counts as supported here, although possiblePartitionTableType
    // answers 0 for it.
    return !c || c->empty() || containsIgnoringCase(*c, "Apple_partition")
           || containsIgnoringCase(*c, "GUID_partition");
}

int ExtFSMedia::possiblePartitionTableType() const
{
    if (parent())
        return 0;
    auto c = content();
    if (!c || c->empty())
        return 0;
    // "GUID_partition_scheme" gives 2 and "Apple_partition_scheme" gives 1, in any letter case; 0
    // means a partition, no content or another scheme.
    if (containsIgnoringCase(*c, "GUID_partition"))
        return 2;
    if (containsIgnoringCase(*c, "Apple_partition"))
        return 1;
    return 0;
}

bool ExtFSMedia::isKRDevice() const
{
    // These calls take the lock themselves, so they run before the guard below.
    if (parent() || hasFileSystem() || transportBus() == Transport::BusRAM)
        return false;
    std::shared_lock guard(m_lock);
    // A whole disk mounted where the system keeps its own volumes does not
    // belong in the device list.
    return !(m_attributeFlags & MediaAttr::Mounted) || !m_hiddenMount;
}

// --- Persistent identifier ------------------------------------------------

std::string ExtFSMedia::identityForPersistentID(bool allowSerial) const
{
    // The first source found wins: volume UUID, then the serial number if allowed, then the
    // probe's "genuuid", and an empty string if there is none.
    if (auto uuid = uuidString())
        return *uuid;
    if (allowSerial) {
        Value serial = valueForKey("e_SerialNumber_");
        if (serial.isString())
            return serial.asString();
    }
    Value probed = probeValue("genuuid");
    return probed.isString() ? probed.asString() : std::string();
}

std::string ExtFSMedia::generatePersistentID() const
{
    auto p = progenitor();
    const bool isProgenitor = p.get() == this;
    std::string name = p->ioRegistryName();
    std::string bytes;
    // The order and width of these parts define the identifier; changing either gives every medium
    // a new one. The name is the top medium's, even for a partition.
    appendLE64(bytes, size());
    bytes += name;
    // A partition's own serial number is not used; the disk's identity, appended below, may supply
    // one.
    bytes += identityForPersistentID(isProgenitor);
    // Adding the disk's size and identity tells apart equal partitions on different disks.
    if (!isProgenitor) {
        appendLE64(bytes, p->size());
        bytes += p->identityForPersistentID(true);
    }
    std::string id = sha1Hex(bytes);
    // The identifier is a cached value of the medium, not a change of it.
    const_cast<ExtFSMedia *>(this)->setValueForKey("$persistantID$", Value(id));
    return id;
}

std::string ExtFSMedia::persistentID() const
{
    Value stored = valueForKey("$persistantID$");
    if (stored.isString())
        return stored.asString();
    return generatePersistentID();
}

void ExtFSMedia::probeDidFinish()
{
    std::string own = generatePersistentID();
    auto ctrl = controller();
    for (const auto &child : children()) {
        // The child's identifier is generated first in the condition, so it is renewed even when
        // the controller is gone and nothing can be posted.
        if (child->generatePersistentID() != own && ctrl)
            ctrl->postNotificationOnMain({kMediaProbed, std::any(child), {}});
    }
}

} // namespace kr::media
