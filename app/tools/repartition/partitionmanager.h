#pragma once

// PartitionManager: the model of one device's partition table for the
// repartition tool. It asks the daemon for the table, turns the daemon's
// rows into the rows the pane's partition menu and pie chart show (hidden
// map entries left out, types corrected from the file system really there,
// rows matched to the media model), and remembers each partition's volume
// name in "drive-info.plist", keyed by the partition's start block, so that
// a partition whose volume is hidden or unmounted keeps the name it had.
// After every rebuild it posts "PMUpdateNotification" (object: the manager,
// as a `const PartitionManager *`).
//
// The file: a binary property list; root = device persistent identifier to
// device dictionary; device dictionary = start ("%lld") to partition
// dictionary {"volume_name", "boot_capable", "icon_index" (optional)}. A
// file that cannot be read is never rewritten.
//
// Main thread only; the daemon call alone runs on a global queue, and its
// answer is dropped when the manager has let its device go meanwhile.

#include "app/tools/repartition/layoutrules.h"
#include "media/extfsmediacontroller.h"
#include "platform/notificationcenter.h"
#include "platform/value.h"

#include <memory>
#include <optional>
#include <string>

namespace kr::repartition {

inline constexpr const char *kPMUpdateNotification = "PMUpdateNotification";

class PartitionManager : public std::enable_shared_from_this<PartitionManager>
{
public:
    // `controller`: the media controller the rows are matched against
    // (none: the process's); `driveInfoFile`: the memory file (empty: the
    // application's support folder's "drive-info.plist").
    static std::shared_ptr<PartitionManager>
    create(media::MediaPtr device,
           std::shared_ptr<media::ExtFSMediaController> controller = {},
           std::string driveInfoFile = {});
    ~PartitionManager();
    PartitionManager(const PartitionManager &) = delete;
    PartitionManager &operator=(const PartitionManager &) = delete;

    // The display rows as they are now; starts a due reload first.
    Rows volumeList();
    void refresh();
    const Rows &partitionTable() const { return m_partitionTable; }
    // A whole `getPartitionTable:` answer ({"table", "table_type"}); a
    // non-dictionary is ignored. Rebuilds at once.
    void setPartitionTable(const Value &answer);
    int32_t tableType() const { return m_tableType; }
    media::MediaPtr device() const { return m_device; }
    bool reloadPending() const { return m_pendingRefresh; }

    // A copy of this device's memory whose entries are the manager's own:
    // edits inside an entry are saved with the file, keys added to or
    // removed from the copy are not. Empty when the file was unreadable.
    DriveMemory info();
    // The partition entry at `start` (made when missing and `create`); none
    // when the file was unreadable.
    std::shared_ptr<MemoryEntry> pdWithStart(int64_t start, bool create);
    bool normallyInvisible(const std::string *type) const;

    // Reads the table through the daemon; the rows are kept until the
    // answer replaces them, or cleared (with an update) when it fails.
    void loadTableFromDevice();
    void rebuildTable();
    void cancelLoadTable();
    void save();
    void releaseMedia();
    std::string driveInfoFile() const { return m_driveInfoFile; }

    // How many loads reached the daemon (tests).
    int loadsStarted() const { return m_loads; }

private:
    PartitionManager(media::MediaPtr device,
                     std::shared_ptr<media::ExtFSMediaController> controller,
                     std::string driveInfoFile);
    void readFile();
    DriveMemory *driveDictionary();
    void mediaUpdate(const media::MediaPtr &medium);
    void tableReadFailed();
    std::shared_ptr<media::ExtFSMediaController> mediaController() const;

    media::MediaPtr m_device;
    std::string m_persistentID;
    std::shared_ptr<media::ExtFSMediaController> m_controller;
    std::string m_driveInfoFile;
    Rows m_partitionTable;
    int32_t m_tableType = 0;
    Rows m_volumes;
    // The file's other devices, as read; none when the file was unreadable.
    std::optional<Value::Dictionary> m_root;
    std::optional<DriveMemory> m_memory; // this device's dictionary
    bool m_pendingRefresh = false;
    int m_loads = 0;
    NotificationCenter::Observer m_updateObserver, m_removeObserver;
};

} // namespace kr::repartition
