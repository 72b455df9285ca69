#pragma once

// KRTask: one piece of background work of the agent and the shell. A task
// works on one medium or on a list of file paths; each run issues one
// asynchronous daemon command, with the task as the command's delegate, and
// takes the daemon's callbacks. Around that it keeps a flag word that is its
// state machine, posts a notification for every change of state (always on
// the main thread), posts leveled messages and keeps small persistent values
// per medium or path list.
//
// A task is driven by its queue (taskcontroller.h): creators add it and ask
// the queue to run. Subclasses override start() to issue their command and
// the daemon callbacks to read their results.
//
// Notifications (object: TaskPtr; on NotificationCenter::defaultCenter()):
// see the names below. "KRTaskMessage" carries {"KRTaskMessage": text,
// "KRTaskMessageLevel": int, "KRTaskInstanceID": text (absent without a
// run)}; "KRTaskDidFinish" and "KRTaskProgressUpdate" carry the daemon's
// dictionary (Value) under "KRTaskInfo" when there is one.
//
// Threads: main thread, except postNotification() (any thread, delivered on
// the main thread) and postMessage() (posts on the calling thread).

#include "agent/tasks/taskport.h"
#include "media/daemonclient/helperdelegate.h"
#include "media/extfsmedia.h"
#include "platform/notificationcenter.h"
#include "platform/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::tasks {

class KRTask;
class KRTaskController;
using TaskPtr = std::shared_ptr<KRTask>;

// Notification names.
inline constexpr const char *kTaskCreated = "KRTaskCreated";
inline constexpr const char *kTaskWillRun = "KRTaskWillRun";
inline constexpr const char *kTaskDidRun = "KRTaskDidRun";
inline constexpr const char *kTaskDidSuspend = "KRTaskDidSuspend";
inline constexpr const char *kTaskDidResume = "KRTaskDidResume";
inline constexpr const char *kTaskWillTerminate = "KRTaskWillTerminate";
inline constexpr const char *kTaskDidTerminate = "KRTaskDidTerminate";
inline constexpr const char *kTaskDidFinish = "KRTaskDidFinish";
inline constexpr const char *kTaskProgressUpdate = "KRTaskProgressUpdate";
inline constexpr const char *kTaskMessage = "KRTaskMessage";
// userInfo keys.
inline constexpr const char *kTaskMessageKey = "KRTaskMessage";
inline constexpr const char *kTaskMessageLevelKey = "KRTaskMessageLevel";
inline constexpr const char *kTaskInstanceIDKey = "KRTaskInstanceID";
inline constexpr const char *kTaskInfoKey = "KRTaskInfo";

// Message levels.
namespace Level {
inline constexpr int Informational = 2;
inline constexpr int Warning = 3;
inline constexpr int Error = 4;
inline constexpr int Critical = 10;
} // namespace Level

// Flag bits.
namespace TaskFlag {
inline constexpr uint64_t Running = 0x1;
inline constexpr uint64_t SuspendRequested = 0x2;
inline constexpr uint64_t Suspended = 0x4;
inline constexpr uint64_t TerminateRequested = 0x8;
inline constexpr uint64_t Terminated = 0x10;
inline constexpr uint64_t Starting = 0x20;
inline constexpr uint64_t Finished = 0x40;
inline constexpr uint64_t Cancelled = 0x80;
// The task's medium went away (another program detached the disk): its end
// is no failure of the check.
inline constexpr uint64_t MediaGone = 0x100;
inline constexpr uint64_t Acknowledged = 0x200000;
inline constexpr uint64_t Warning = 0x400000;
inline constexpr uint64_t Error = 0x800000;
inline constexpr uint64_t ThrottleProgress = 0x8000000;
inline constexpr uint64_t TerminateAfterFinish = 0x10000000;
inline constexpr uint64_t NoFailureMessage = 0x40000000;
inline constexpr uint64_t HighImpact = 0x80000000;
} // namespace TaskFlag

// Where persistent values live: the agent's "TaskPersistence" setting, or a
// dictionary in memory (the shell).
class TaskPersistenceStore
{
public:
    virtual ~TaskPersistenceStore() = default;
    virtual Value::Dictionary read() = 0;
    virtual void write(const Value::Dictionary &all) = 0;

    // The store in use: in memory unless one was installed.
    static std::shared_ptr<TaskPersistenceStore> current();
    static void install(std::shared_ptr<TaskPersistenceStore> store);
    // "TaskPersistence" in the settings domain `domain` (folder: the
    // preferences folder unless given), written through at once.
    static std::shared_ptr<TaskPersistenceStore> defaults(std::string domain,
                                                          std::string folder = {});
    static std::shared_ptr<TaskPersistenceStore> memory();
};

inline constexpr const char *kAgentDefaultsDomain = "com.quenmoor.KRAgent";
inline constexpr const char *kTaskPersistenceKey = "TaskPersistence";

// One registered task class: its name and, for the agent's scheduler, its
// factories.
struct TaskClassInfo
{
    std::string className;
    std::function<std::string()> displayName;
    std::function<std::string()> iconPath;
    std::function<TaskPtr(const media::MediaPtr &)> taskWithMedia;
    std::function<TaskPtr(const std::vector<std::string> &)> taskWithPaths;
    // One of the agent's checks, which its scheduler creates per medium.
    bool agentTask = false;
};

class KRTask : public HelperDelegate, public std::enable_shared_from_this<KRTask>
{
public:
    // Subclasses are made through create<T>(...), which finishes the set-up
    // that needs the shared pointer.
    template<class T, class... Args>
    static std::shared_ptr<T> create(Args &&...args)
    {
        auto task = std::shared_ptr<T>(new T(std::forward<Args>(args)...));
        task->didCreate();
        return task;
    }
    ~KRTask() override;
    KRTask(const KRTask &) = delete;
    KRTask &operator=(const KRTask &) = delete;

    // The class name used in persistent keys ("RunID-%@").
    virtual std::string className() const { return "KRTask"; }
    // The display name (+name); the class name unless overridden.
    virtual std::string name() const { return className(); }

    const media::MediaPtr &media() const { return m_media; }
    const std::optional<std::vector<std::string>> &paths() const { return m_paths; }

    virtual std::string statusDescription() const;
    virtual std::string progressDescription() const { return {}; }
    bool progressNotificationIsThrottled() const { return m_flags & TaskFlag::ThrottleProgress; }
    void setProgressNotificationIsThrottled(bool throttled);

    virtual bool canRun() const;
    virtual bool isRunning() const;
    virtual void run();
    bool isSuspended() const { return m_flags & TaskFlag::Suspended; }
    virtual bool suspend();
    virtual bool resume();
    virtual void terminate();
    // Issues the command; YES when it was accepted.
    virtual bool start() { return false; }
    // Aborts the command in flight.
    virtual void stop();

    bool canceled() const { return m_flags & TaskFlag::Cancelled; }
    bool hasError() const;
    bool hasWarning() const;
    uint64_t flags() const { return m_flags; }
    void setFlags(uint64_t bits) { m_flags |= bits; }
    void clearFlags(uint64_t bits) { m_flags &= ~bits; }

    std::string itemName() const;
    KRTaskController *controller() const { return m_controller; }
    void setController(KRTaskController *controller) { m_controller = controller; }
    bool acked() const { return m_flags & TaskFlag::Acknowledged; }
    void setAcked(bool acked);
    const std::optional<std::string> &instanceID() const { return m_instanceID; }
    int32_t cid() const { return m_cid; }

    // From any thread; delivered on the main thread.
    void postNotification(const std::string &name, std::optional<Value> info = std::nullopt);
    // On the calling thread.
    void postMessage(const std::string &text, int level);

    // Daemon callbacks (main thread).
    void commandDidCancel(const Value &result) override;
    void endAsyncCommand(const Value &result) override;
    void progressReport(const Value &progress) override;
    std::string delegateID() override { return m_instanceID.value_or(std::string()); }

    // Key-value store of keys the class does not define; Null removes.
    Value valueForKey(const std::string &key) const;
    void setValueForKey(const std::string &key, Value value);

    std::string description() const;
    bool isEqualToTask(const KRTask &other) const;

    // Persistent values.
    std::string persistentID();
    Value persistentValueForKey(const std::string &key);
    void setPersistentValue(Value value, const std::string &key);
    virtual void persistenceChanged();

    // The class registry.
    static void registerTaskClass(TaskClassInfo info);
    static std::vector<TaskClassInfo> allTasks();
    static std::vector<TaskClassInfo> allTasksSortedByName();

protected:
    KRTask();
    explicit KRTask(media::MediaPtr medium);
    explicit KRTask(std::vector<std::string> paths);
    // Called once by create() with the shared pointer in place.
    virtual void didCreate();
    // Sends `block` to this task after `seconds` through the task clock;
    // dropped when the task is gone or cancelDelayedSends() ran.
    uint64_t sendAfter(double seconds, std::function<void(KRTask &)> block);
    void cancelDelayedSend(uint64_t id);
    void cancelDelayedSends();
    void setCid(int32_t cid) { m_cid = cid; }
    std::string persistentKey(const std::string &prefix) const { return prefix + className(); }

    // Sends the command through the task port and keeps its serial; YES
    // unless the start was refused (-1).
    bool startCommand(const std::string &op, Value command);

private:
    void mediaProbed();

    double m_lastProgress = 0;
    uint64_t m_flags = 0;
    media::MediaPtr m_media;
    std::optional<std::vector<std::string>> m_paths;
    KRTaskController *m_controller = nullptr;
    std::optional<std::string> m_instanceID;
    std::optional<std::string> m_persistentID;
    Value::Dictionary m_values;
    int32_t m_cid = -1;
    NotificationCenter::Observer m_probedObserver;
    std::vector<uint64_t> m_delayed;
};

// CRC-64/WE of the paths' bytes in order, as "%llu"; "" for no paths.
std::string persistentIDForPaths(const std::vector<std::string> &paths);

// Reads a notification's task; none when the object is no task.
TaskPtr taskOf(const Notification &notification);
// Reads a notification's daemon dictionary ("KRTaskInfo"); Null when none.
Value taskInfoOf(const Notification &notification);

} // namespace kr::tasks
