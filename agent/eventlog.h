#pragma once

// KREventLog: the agent's record of what its checks did and found. Every
// task start, finish, suspension, resumption and termination and every task
// message becomes an entry: a dictionary with "KREventLogMessage" (text as
// given, line breaks included), "KREventLogLevel" (unsigned: 2
// informational, 3 warning, 4 error, 10 critical, others as given),
// "KREventLogDate" (when it was recorded, on the agent's task clock) and,
// for an event that concerns a medium, "KREventLogInfo" {"objectID": the
// medium's persistent identifier, "type": the task's class name}.
//
// The running launch's entries stay in memory, newest first, and are written
// every 30 seconds (when something was added) and when the agent ends, to one
// binary property list per launch: "<launch date as yyyy-MM-dd-HHmmss>.plist"
// (local time) in the folder "EventLog" of the agent's support folder. Each
// save replaces the whole file (temporary file, fsync, rename) on a serial
// background queue. Files of earlier launches are read back when a selection
// reaches before the launch; files are never pruned.
//
// Two launches in one second share a file name: the later one starts with
// the earlier one's entries, so nothing is overwritten. A failed write is
// logged and leaves the log dirty, so the next timer tick tries again.
//
// Threads: entries are added, saves started and background selections asked
// for on the main thread (the timer and the completions use the task clock
// and the main queue). Synchronous selections may run on any thread: they
// work on a snapshot of the store taken under a lock, never on the live
// store, and the snapshot costs no copy of the entries.

#include "platform/notificationcenter.h"
#include "platform/queue.h"
#include "platform/value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kr::agent {

// Posted on the main thread for each new entry; object the KREventLog*,
// userInfo {kEventLogEntryKey: the entry (Value)}.
inline constexpr const char *kEventLogDidReceiveNewMessage = "KREventLogDidReceiveNewMessage";
inline constexpr const char *kEventLogEntryKey = "KREventLogEntry";

inline constexpr const char *kEventLogMessageKey = "KREventLogMessage";
inline constexpr const char *kEventLogLevelKey = "KREventLogLevel";
inline constexpr const char *kEventLogDateKey = "KREventLogDate";
inline constexpr const char *kEventLogInfoKey = "KREventLogInfo";
inline constexpr const char *kEventLogObjectIDKey = "objectID";
inline constexpr const char *kEventLogTypeKey = "type";

// The folder's name below the support folder.
inline constexpr const char *kEventLogFolderName = "EventLog";

// The level's name in the user's language: "Informational", "Warning",
// "Error", "Critical"; empty for any other level.
std::string eventLogLevelName(uint64_t level);

// The file name of a launch at `date` in the local time zone
// ("2026-03-31-141502.plist").
std::string eventLogFileName(std::chrono::system_clock::time_point date);
// The launch date a file name stands for (local time zone); none for a
// name of another form.
std::optional<Value::Date> eventLogFileDate(const std::string &fileName);

class KREventLog
{
public:
    struct Options
    {
        // The folder the files go to (created without parents when missing).
        std::string folder;
        // The launch this log belongs to; names its file.
        std::chrono::system_clock::time_point launchDate;
        // The agent's bundle identifier.
        std::string clientID;
        // Seconds between timer saves; 0: no timer.
        double saveInterval = 30;
        // The center the entries are announced on and the end of the
        // application is heard from (none: the default center).
        NotificationCenter *center = nullptr;
    };

    using Entries = Value::Array;
    using Completion = std::function<void(Entries)>;

    explicit KREventLog(Options options);
    // Saves what is pending, waiting for the write.
    ~KREventLog();
    KREventLog(const KREventLog &) = delete;
    KREventLog &operator=(const KREventLog &) = delete;

    // The shared log of the process, made on first use over the running
    // application (its support folder, launch date and bundle identifier).
    static KREventLog &eventLog();
    // Makes `candidate` the shared log when there is none yet; answers the
    // shared one.
    static KREventLog &init(std::unique_ptr<KREventLog> candidate);
    static KREventLog *sharedIfAny();

    const std::string &clientID() const { return m_options.clientID; }
    const std::string &folderPath() const { return m_options.folder; }
    const std::string &fileName() const { return m_fileName; }
    std::string filePath() const { return m_options.folder + "/" + m_fileName; }
    Value::Date launchDate() const { return m_launchDate; }
    bool dirty() const { return m_dirty.load(); }
    size_t count() const;

    // Records an entry dated now (main thread). `info` may be Null.
    void logMessage(const std::string &message, uint32_t level, const Value &info = {});

    // Writes the store when entries were added since the last save. With
    // `wait` the call returns once the write has ended (success or not);
    // otherwise at once.
    void save(bool wait);
    // Waits for the writes started so far.
    void waitForWrites();

    // The entries dated at or after `date` (none: the running launch's
    // entries only) of at least `minLevel`; entries before the launch come
    // from the files of earlier launches. With a positive minimum the order
    // is reversed; callers sort by date.
    Entries messagesSinceDate(std::optional<Value::Date> date, uint32_t minLevel) const;
    // The same computed in the background; the completion runs on the main
    // queue with the entries recorded meanwhile (of at least `minLevel`)
    // in front. A failure drops the request without calling it.
    void
    messagesSinceDate(std::optional<Value::Date> date, uint32_t minLevel, Completion completion);
    // The selection on `store` (newest first) instead of the running store.
    Entries messagesSinceDate(std::optional<Value::Date> date,
                              uint32_t minLevel,
                              const Entries &store) const;
    // The entries of `store` (newest first) dated at or after `date`.
    static Entries messagesGreaterThanDate(Value::Date date, const Entries &store);
    // The entries of earlier launches' files dated at or after `date`, file
    // by file (oldest file first), each file's entries newest first.
    Entries archivedMessagesSinceDate(Value::Date date) const;

private:
    class Snapshot;
    struct Chunk;

    Snapshot snapshot() const;
    template<class Store>
    Entries select(std::optional<Value::Date> date, uint32_t minLevel, const Store &store) const;
    void append(Value entry);
    void scheduleTimer();
    void timerFired();
    bool ensureFolder() const;

    Options m_options;
    NotificationCenter *m_center;
    std::string m_fileName;
    Value::Date m_launchDate;
    std::atomic<bool> m_dirty{false};

    // The store: entries oldest first in fixed-size chunks that never move,
    // so a snapshot (chunk list and count) stays valid while entries are
    // added behind it.
    mutable std::mutex m_storeMutex;
    std::vector<std::shared_ptr<Chunk>> m_chunks;
    size_t m_count = 0;

    Queue m_writeQueue;
    // Background selections still running (the destructor waits for them).
    Group m_selections;
    NotificationCenter::Observer m_terminateObserver;
    uint64_t m_timer = 0;
    std::shared_ptr<bool> m_alive;
};

} // namespace kr::agent
