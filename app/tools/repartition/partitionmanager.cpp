/*
 * Keeps the list of partition rows of one device and the facts remembered about its partitions
 * between runs. A load asks the daemon for the table on a background queue, then sorts and
 * rebuilds it on the main queue, where each row is joined with its medium and its remembered
 * entry; listeners hear of the result through kPMUpdateNotification. Media notifications schedule
 * another load, and refresh starts one only while m_pendingRefresh is set. The memory is read from
 * a property list at construction and written back by save, which also runs when the device is
 * released.
 */
#include "app/tools/repartition/partitionmanager.h"

#include "app/tools/engines/engineport.h"
#include "framework/application.h"
#include "framework/product/productlogger.h"
#include "platform/delayedcalls.h"
#include "platform/fileio.h"
#include "platform/hooks.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/queue.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace kr::repartition {

namespace {

constexpr const char *kDriveInfoFileName = "drive-info.plist";
// Owner and name together identify the waiting call, so scheduling and cancelling must both use
// this constant.
constexpr const char *kDelayedLoad = "loadTableFromDevice";

PartitionRow rowOfDaemonEntry(const Value &entry)
{
    PartitionRow row;
    row.index = entry["index"].toInt64();
    row.type = entry["type"].toString();
    row.name = entry["name"].toString();
    row.start = entry["start"].toInt64();
    row.size = entry["size"].toInt64();
    row.bsdname = entry["bsdname"].toString();
    row.flags = entry["flags"].toUInt64();
    row.uuid = entry["uuid"].toString();
    row.typeGuid = entry["type_guid"].toString();
    return row;
}

// The icon index stays unset when the key is missing, which keeps "no icon chosen" apart from icon
// 0. valueOfEntry leaves the key out in the same case, so the difference survives a save.
std::shared_ptr<MemoryEntry> entryOfValue(const Value &value)
{
    auto entry = std::make_shared<MemoryEntry>();
    entry->volumeName = value["volume_name"].toString();
    entry->bootCapable = value["boot_capable"].toBool();
    if (value.contains("icon_index"))
        entry->iconIndex = value["icon_index"].toInt64();
    return entry;
}

Value valueOfEntry(const MemoryEntry &entry)
{
    Value::Dictionary d{{"volume_name", Value(entry.volumeName)},
                        {"boot_capable", Value(entry.bootCapable)}};
    if (entry.iconIndex)
        d["icon_index"] = Value(*entry.iconIndex);
    return Value(std::move(d));
}

// The type a partition's entry should carry for the file system on it.
std::string correctedType(const std::string &type, int32_t fsType)
{
    // Only the listed pairs are changed: an "MSDOS" entry holding NTFS becomes "NTFS", while any
    // other type with NTFS on it keeps its name.
    if (fsType == media::FSType::HFSX && type == "Apple_HFS")
        return "Apple_HFSX";
    if (fsType == media::FSType::NTFS && (type == "MSDOS" || type == "ExFAT"))
        return "NTFS";
    if (fsType == media::FSType::ExFAT && (type == "MSDOS" || type == "NTFS"))
        return "ExFAT";
    return type;
}

} // namespace

std::shared_ptr<PartitionManager>
PartitionManager::create(media::MediaPtr device,
                         std::shared_ptr<media::ExtFSMediaController> controller,
                         std::string driveInfoFile)
{
    std::shared_ptr<PartitionManager> manager(
        new PartitionManager(std::move(device), std::move(controller), std::move(driveInfoFile)));
    // The manager owns its observers, so a strong pointer in their callbacks would be a cycle and
    // the destructor would never run.
    std::weak_ptr<PartitionManager> weak = manager;
    NotificationCenter &center = NotificationCenter::defaultCenter();
    manager->m_updateObserver
        = center.addObserver(media::kMediaUpdatedInfo, [weak](const Notification &n) {
              auto self = weak.lock();
              // The pointer form of any_cast gives null for an object of another type, so such a
              // notification is ignored instead of throwing.
              if (auto m = std::any_cast<media::MediaPtr>(&n.object); self && m && *m)
                  self->mediaUpdate(*m);
          });
    manager->m_removeObserver
        = center.addObserver(media::kMediaDisappeared, [weak](const Notification &n) {
              auto self = weak.lock();
              // Only the loss of the device itself releases the manager; a partition that
              // disappears does not.
              if (auto m = std::any_cast<media::MediaPtr>(&n.object);
                  self && m && *m && *m == self->m_device)
                  self->releaseMedia();
          });
    return manager;
}

PartitionManager::PartitionManager(media::MediaPtr device,
                                   std::shared_ptr<media::ExtFSMediaController> controller,
                                   std::string driveInfoFile)
    : m_device(std::move(device))
    , m_controller(std::move(controller))
    , m_driveInfoFile(std::move(driveInfoFile))
{
    if (m_driveInfoFile.empty()) {
        const std::string folder
            = QMApp() ? QMApp()->applicationSupportPath() : paths::userSupportFolder();
        m_driveInfoFile = paths::join(folder, kDriveInfoFileName);
    }
    // The identifier must be set before readFile, which uses it to find this device's section.
    if (m_device)
        m_persistentID = m_device->persistentID();
    readFile();
    // Makes the first refresh load the table; construction itself asks the daemon nothing.
    m_pendingRefresh = true;
}

PartitionManager::~PartitionManager()
{
    releaseMedia();
}

std::shared_ptr<media::ExtFSMediaController> PartitionManager::mediaController() const
{
    return m_controller ? m_controller : media::ExtFSMediaController::mediaController();
}

void PartitionManager::readFile()
{
    // An unset m_root means the file exists but could not be read or decoded, and save then leaves
    // it alone. An empty dictionary means there is no file yet, so save may create one.
    m_root.reset();
    m_memory.reset();
    std::error_code ec;
    // A failed existence check is not taken for a missing file; reading is tried instead.
    if (!std::filesystem::exists(m_driveInfoFile, ec) && !ec) {
        m_root = Value::Dictionary();
        return;
    }
    auto text = readFileText(m_driveInfoFile);
    if (!text)
        return;
    auto value = decodePlist(*text);
    if (!value || !value->isDictionary())
        return;
    m_root = value->asDictionary();
    auto it = m_root->find(m_persistentID);
    if (it != m_root->end() && it->second.isDictionary()) {
        DriveMemory memory;
        for (const auto &[key, entry] : it->second.asDictionary())
            if (entry.isDictionary())
                memory[key] = entryOfValue(entry);
        m_memory = std::move(memory);
    }
}

DriveMemory *PartitionManager::driveDictionary()
{
    // Without a device or a usable file there is no memory at all, so callers must expect null.
    if (!m_root || !m_device)
        return nullptr;
    if (!m_memory)
        m_memory = DriveMemory();
    // Points into m_memory, so it must not be kept across readFile or releaseMedia.
    return &*m_memory;
}

DriveMemory PartitionManager::info()
{
    DriveMemory *memory = driveDictionary();
    return memory ? *memory : DriveMemory();
}

std::shared_ptr<MemoryEntry> PartitionManager::pdWithStart(int64_t start, bool create)
{
    DriveMemory *memory = driveDictionary();
    // Null is possible even with create set, namely when there is no memory to create the entry
    // in.
    return memory ? repartition::pdWithStart(*memory, start, create) : nullptr;
}

bool PartitionManager::normallyInvisible(const std::string *type) const
{
    // A missing type counts as invisible in an Apple map but as visible in a GPT one.
    if (m_tableType == 1) {
        if (!type)
            return true;
        static const char *const hidden[] = {"Apple_partition_map",
                                             "Apple_Partition_Map",
                                             "Apple_patition_map",
                                             "Apple_Patches",
                                             "Apple_FWDriver",
                                             "Apple_Boot"};
        for (const char *h : hidden)
            if (*type == h)
                return true;
        // A prefix test: "Apple_Driver43" is invisible as well as "Apple_Driver".
        return type->rfind("Apple_Driver", 0) == 0;
    }
    if (m_tableType == 2 || m_tableType == 4) {
        if (!type)
            return false;
        static const char *const hidden[] = {"PMBR",
                                             "EFI System Partition",
                                             "Pri GPT header",
                                             "Pri GPT table",
                                             "Sec GPT table",
                                             "Sec GPT header"};
        for (const char *h : hidden)
            if (*type == h)
                return true;
        return false;
    }
    return true;
}

Rows PartitionManager::volumeList()
{
    // The load this may start finishes later, so the rows returned are those of the last rebuild,
    // and none before the first. Callers learn of new rows from the notification.
    refresh();
    return m_volumes;
}

void PartitionManager::refresh()
{
    if (m_pendingRefresh)
        loadTableFromDevice();
}

void PartitionManager::cancelLoadTable()
{
    m_pendingRefresh = false;
    DelayedCalls::main().cancel(this, kDelayedLoad);
}

void PartitionManager::loadTableFromDevice()
{
    // Clearing the flag first keeps further refresh calls from starting a second load while this
    // one is under way.
    cancelLoadTable();
    if (!m_device) {
        m_volumes.clear();
        return;
    }
    ++m_loads;
    // The rows stay as they are until the new table replaces them at once:
    // a list asked for meanwhile shows the disk as it was, never as empty.
    const Value command = Value::dictionary({{"dev", Value(m_device->bsdName())}});
    // The pending work keeps the manager alive until it has run.
    auto self = shared_from_this();
    Queue::global().async([self, command] {
        Value answer;
        // An exception leaves the answer empty, which is not a dictionary and so takes the same
        // path as an error reported by the daemon.
        try {
            answer = tools::EngineCommandPort::current().call("getPartitionTable:", {command});
        } catch (...) {
        }
        const bool read = answer.isDictionary() && answer["error"].toString().empty();
        Queue::main().async([self, answer, read] {
            // The device may have been released while the daemon was answering; the answer is then
            // dropped.
            if (!self->m_device)
                return;
            if (!read) {
                self->tableReadFailed();
                return;
            }
            try {
                self->setPartitionTable(answer);
            } catch (...) {
            }
        });
    });
}

void PartitionManager::tableReadFailed()
{
    // The rows shown until now may not be the disk's any more.
    m_volumes.clear();
    NotificationCenter::defaultCenter().post(kPMUpdateNotification,
                                             static_cast<const PartitionManager *>(this));
}

void PartitionManager::setPartitionTable(const Value &answer)
{
    if (!answer.isDictionary())
        return;
    Rows table;
    if (answer["table"].isArray())
        for (const Value &entry : answer["table"].asArray())
            table.push_back(rowOfDaemonEntry(entry));
    // rebuildTable relies on disk order to recognise leading and trailing map structures. Entries
    // with equal starts keep the daemon's order.
    std::stable_sort(table.begin(), table.end(), [](const PartitionRow &a, const PartitionRow &b) {
        return a.start < b.start;
    });
    m_partitionTable = std::move(table);
    // Must be set before rebuildTable, since normallyInvisible judges types by it.
    m_tableType = int32_t(answer["table_type"].toInt64());
    cancelLoadTable();
    rebuildTable();
}

void PartitionManager::rebuildTable()
{
    m_pendingRefresh = false;
    m_volumes.clear();
    const std::vector<media::MediaPtr> children
        = m_device ? m_device->children() : std::vector<media::MediaPtr>();
    const auto controller = mediaController();
    const bool gpt = m_tableType == 2 || m_tableType == 4;
    bool seenVisible = false;
    int freeCount = 0;
    const size_t count = m_partitionTable.size();
    for (size_t i = 0; i < count; ++i) {
        // A copy, so the corrected type and the names filled in below leave m_partitionTable as
        // the daemon gave it.
        PartitionRow row = m_partitionTable[i];
        const bool invisible = normallyInvisible(&row.type);
        // Invisible rows are dropped only until the first visible one. On a GPT disk beginning
        // "PMBR", "Pri GPT header", "Pri GPT table", "EFI System Partition", "Apple_HFS", the list
        // starts at "Apple_HFS"; an invisible row further on is kept, except at the end of a GPT.
        if (invisible && !seenVisible)
            continue;
        // Covers the last two entries: of 8, those at positions 6 and 7 are dropped if invisible,
        // while one at position 5 stays.
        if (invisible && gpt && i + 2 >= count)
            continue;
        seenVisible = true;

        media::MediaPtr named;
        if (controller && !row.bsdname.empty())
            named = controller->mediaWithBSDName(row.bsdname);
        row.bootable = named && named->isBlessed();
        if (named)
            row.type = correctedType(row.type, named->fsType());

        if (row.index <= 0) {
            // A nameless "Apple_Free" row of 17 blocks is called "Free Space", one of 16 blocks
            // "Unknown".
            if (row.bsdname.empty())
                row.bsdname = row.type == "Apple_Free" && row.size >= 17 ? "Free Space" : "Unknown";
        } else {
            // Entries are keyed by start block and created on first sight, so save records
            // partitions never named here too. The result is null when there is no memory.
            std::shared_ptr<MemoryEntry> entry = pdWithStart(row.start, true);
            std::optional<std::string> name;
            for (const media::MediaPtr &child : children) {
                // Name and size must both agree: a child of 1048576000 bytes matches only a row of
                // 2048000 blocks. A child that differs is not attached, and the row keeps an empty
                // medium.
                if (!child || child->bsdName() != row.bsdname
                    || int64_t(child->size() / 512) != row.size)
                    continue;
                row.media = child;
                row.medium = rowMediumOf(*child);
                // A name read from the volume wins and is remembered. Without one, the remembered
                // name is shown, so a volume whose name can't be read now keeps its last known
                // one.
                if (auto seen = child->volumeName(); seen && !seen->empty()) {
                    name = *seen;
                    if (entry)
                        entry->volumeName = *seen;
                }
                break;
            }
            if (!name && entry)
                name = entry->volumeName;
            row.volumeName = name.value_or(std::string());
        }

        if (row.type == "Apple_Free") {
            ++freeCount;
            char text[64];
            std::snprintf(text, sizeof text, "%d", freeCount);
            std::string shown = localizedString("Free space #%d");
            // The number is put in by hand, so the translated text is never used as a format
            // string; a translation without %d is shown unchanged.
            if (auto at = shown.find("%d"); at != std::string::npos)
                shown.replace(at, 2, text);
            row.displayName = shown;
        } else {
            row.displayName = !row.volumeName.empty() ? row.volumeName : row.bsdname;
        }
        m_volumes.push_back(std::move(row));
    }
    NotificationCenter::defaultCenter().post(kPMUpdateNotification,
                                             static_cast<const PartitionManager *>(this));
}

void PartitionManager::mediaUpdate(const media::MediaPtr &medium)
{
    if (!m_device)
        return;
    bool ours = medium == m_device;
    if (!ours)
        for (const media::MediaPtr &child : m_device->children())
            if (child == medium) {
                ours = true;
                break;
            }
    if (!ours)
        return;
    // Each update restarts the wait, so a burst gives one load: updates at 0, 0.1 and 0.15 s lead
    // to a load at about 0.35 s.
    DelayedCalls::main().cancel(this, kDelayedLoad);
    // Unlike a running load, the waiting call does not keep the manager alive.
    std::weak_ptr<PartitionManager> weak = weak_from_this();
    DelayedCalls::main().perform(this, kDelayedLoad, 0.2, [weak] {
        if (auto self = weak.lock())
            self->loadTableFromDevice();
    });
    // Lets a refresh during the wait load at once; that load then cancels the delayed one.
    m_pendingRefresh = true;
}

void PartitionManager::save()
{
    if (!m_root)
        return;
    // Changes go into a copy holding the other devices' sections as well. m_root takes it over
    // only after the file is written, so a failed save leaves m_root as it was.
    Value::Dictionary root = *m_root;
    // Without an identifier there is no key to store the entries under, and they are left out.
    if (m_memory && !m_persistentID.empty()) {
        Value::Dictionary device;
        for (const auto &[key, entry] : *m_memory)
            if (entry)
                device[key] = valueOfEntry(*entry);
        root[m_persistentID] = Value(std::move(device));
    }
    if (root.empty())
        return;
    auto bytes = encodeBinaryPlist(Value(root));
    if (!bytes) {
        KRLog("failed to save drive info: %s", bytes.error().describe().c_str());
        return;
    }
    (void) makeDirectories(paths::dirName(m_driveInfoFile));
    const Status written = writeFileAtomic(m_driveInfoFile, *bytes);
    if (!written) {
        KRLog("failed to save drive info: %s", written.error().describe().c_str());
        return;
    }
    *m_root = std::move(root);
}

void PartitionManager::releaseMedia()
{
    cancelLoadTable();
    // Saving must come before the resets below, which discard the memory. A second call, such as
    // the destructor's after a removal, finds no device and writes nothing.
    if (m_device)
        save();
    m_device.reset();
    m_partitionTable.clear();
    m_volumes.clear();
    m_root.reset();
    m_memory.reset();
    m_updateObserver.reset();
    m_removeObserver.reset();
}

} // namespace kr::repartition
