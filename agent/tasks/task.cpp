/*
 * Drives a medium's or path list's daemon command and keeps its state in a flag word. run() marks
 * the task Starting and calls start(); the daemon's callbacks, commandDidCancel() and
 * endAsyncCommand(), later clear Running and settle pending requests. On a running task suspend()
 * and terminate() therefore only ask, and the final state comes with the callback. Persistent
 * values live in one shared dictionary, changed under a mutex because name updates come from a
 * background queue. Notifications and delayed sends need the shared pointer, so tasks are set up
 * through create().
 */
#include "agent/tasks/task.h"

#include "agent/tasks/taskclock.h"
#include "framework/application.h"
#include "media/daemonclient/veritasnexus.h"
#include "media/extfsmediacontroller.h"
#include "media/mediareport.h"
#include "platform/defaults.h"
#include "platform/queue.h"
#include "platform/runloop.h"
#include "platform/uuid.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>

namespace kr::tasks {

namespace {

// Each call takes the lock and copies the whole dictionary, so a caller never holds a reference
// into it. That protects single calls only; updateEntry() adds the lock that spans a read and the
// write after it.
class MemoryStore : public TaskPersistenceStore
{
public:
    Value::Dictionary read() override
    {
        std::lock_guard lock(m_mutex);
        return m_all;
    }
    void write(const Value::Dictionary &all) override
    {
        std::lock_guard lock(m_mutex);
        m_all = all;
    }

private:
    std::mutex m_mutex;
    Value::Dictionary m_all;
};

class DefaultsStore : public TaskPersistenceStore
{
public:
    DefaultsStore(std::string domain, std::string folder)
        : m_defaults(std::move(domain), std::move(folder))
    {}
    Value::Dictionary read() override { return m_defaults.dictionary(kTaskPersistenceKey); }
    void write(const Value::Dictionary &all) override
    {
        m_defaults.set(kTaskPersistenceKey, Value(all));
        (void) m_defaults.synchronize();
    }

private:
    Defaults m_defaults;
};

std::mutex &storeMutex()
{
    // Allocated once and not deleted, so code still running while the program exits can lock it.
    // The other function-local statics here work the same way.
    static auto *m = new std::mutex;
    return *m;
}

std::shared_ptr<TaskPersistenceStore> &storeSlot()
{
    static auto *slot = new std::shared_ptr<TaskPersistenceStore>(std::make_shared<MemoryStore>());
    return *slot;
}

// Serializes read-modify-write cycles of the persistent values.
std::mutex &updateMutex()
{
    static auto *m = new std::mutex;
    return *m;
}

std::mutex &registryMutex()
{
    static auto *m = new std::mutex;
    return *m;
}

std::map<std::string, TaskClassInfo> &registry()
{
    static auto *r = new std::map<std::string, TaskClassInfo>;
    return *r;
}

std::string newUniqueString()
{
    // Without an application object a random UUID serves as the run's identifier.
    if (QMApplication *app = QMApp())
        return app->universallyUniqueString();
    return Uuid::random().toString();
}

// Changes one key of one entry by reading the whole dictionary, editing the copy and writing it
// back. Without the lock around all three steps, two threads could read the same state and the
// later write would drop the earlier change. A Null value removes the key but leaves the entry,
// even when it becomes empty.
void updateEntry(const std::shared_ptr<TaskPersistenceStore> &store,
                 const std::string &id,
                 const std::string &key,
                 const Value &value,
                 bool onlyExisting)
{
    std::lock_guard lock(updateMutex());
    Value::Dictionary all = store->read();
    auto it = all.find(id);
    // Lets a caller refresh a value without creating an entry for an item that has none.
    if (onlyExisting && it == all.end())
        return;
    // An entry that is missing or is no dictionary starts again as an empty one.
    Value::Dictionary entry;
    if (it != all.end() && it->second.isDictionary())
        entry = it->second.asDictionary();
    if (value.isNull())
        entry.erase(key);
    else
        entry[key] = value;
    all[id] = Value(std::move(entry));
    store->write(all);
}

} // namespace

std::shared_ptr<TaskPersistenceStore> TaskPersistenceStore::current()
{
    std::lock_guard lock(storeMutex());
    return storeSlot();
}

void TaskPersistenceStore::install(std::shared_ptr<TaskPersistenceStore> store)
{
    std::lock_guard lock(storeMutex());
    // Passing none brings in a new, empty memory store, not the one used before.
    storeSlot() = store ? std::move(store) : std::make_shared<MemoryStore>();
}

std::shared_ptr<TaskPersistenceStore> TaskPersistenceStore::defaults(std::string domain,
                                                                     std::string folder)
{
    return std::make_shared<DefaultsStore>(std::move(domain), std::move(folder));
}

std::shared_ptr<TaskPersistenceStore> TaskPersistenceStore::memory()
{
    return std::make_shared<MemoryStore>();
}

// The paths are joined in the given order, so the same paths in another order generally give
// another identifier. A 64-bit number has at most 20 decimal digits, which fits the buffer with
// its terminator.
std::string persistentIDForPaths(const std::vector<std::string> &paths)
{
    if (paths.empty())
        return {};
    std::string bytes;
    for (const auto &path : paths)
        bytes += path;
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, crc64we(bytes));
    return text;
}

TaskPtr taskOf(const Notification &notification)
{
    // any_cast matches the exact type: a shared pointer to a subclass stored as such would not be
    // found. Posters must therefore store a TaskPtr, as postNotification() and postMessage() do.
    if (const auto *task = std::any_cast<TaskPtr>(&notification.object))
        return *task;
    return nullptr;
}

Value taskInfoOf(const Notification &notification)
{
    auto it = notification.userInfo.find(kTaskInfoKey);
    if (it == notification.userInfo.end())
        return Value();
    if (const auto *value = std::any_cast<Value>(&it->second))
        return *value;
    return Value();
}

KRTask::KRTask()
{
    m_flags |= TaskFlag::ThrottleProgress;
}

KRTask::KRTask(media::MediaPtr medium)
    : KRTask()
{
    m_media = std::move(medium);
}

KRTask::KRTask(std::vector<std::string> paths)
    : KRTask()
{
    m_paths = std::move(paths);
}

KRTask::~KRTask()
{
    // The observer goes first, so no probe notice starts new work while the delayed sends are
    // being dropped.
    m_probedObserver.reset();
    cancelDelayedSends();
}

// Runs after construction because mediaProbed() posts a notification and the observer takes a weak
// pointer, and both need the shared pointer in place.
void KRTask::didCreate()
{
    if (m_media) {
        mediaProbed();
        // A weak pointer keeps the observer from holding the task alive, which would otherwise
        // keep the destructor that removes the observer from running.
        std::weak_ptr<KRTask> weak = weak_from_this();
        const std::string name = m_media->bsdName();
        m_probedObserver = NotificationCenter::defaultCenter().addObserver(
            media::kMediaProbed, [weak, name](const Notification &n) {
                const auto *medium = std::any_cast<media::MediaPtr>(&n.object);
                // The notice is matched by BSD name, not by object, so a different object for the
                // same disk still counts.
                if (!medium || !*medium || (*medium)->bsdName() != name)
                    return;
                if (auto self = weak.lock())
                    self->mediaProbed();
            });
    }
    // Takes up the identifier stored by the last run(), so messages posted before a new run carry
    // that run's identifier.
    const Value runID = persistentValueForKey(persistentKey("RunID-"));
    if (runID.isString())
        m_instanceID = runID.asString();
    // Delayed even at zero seconds, so that create() can return the task before its observers hear
    // of it.
    sendAfter(0, [](KRTask &task) { task.postNotification(kTaskCreated); });
}

uint64_t KRTask::sendAfter(double seconds, std::function<void(KRTask &)> block)
{
    std::weak_ptr<KRTask> weak = weak_from_this();
    // The block must remove its own identifier from m_delayed, but that is known only once after()
    // has returned. The shared slot is filled in below, before the main thread gets to run the
    // block.
    auto slot = std::make_shared<uint64_t>(0);
    const uint64_t id = TaskClock::current().after(seconds, [weak, block, slot] {
        auto self = weak.lock();
        if (!self)
            return;
        // Removed before the call, so a block that cancels all delayed sends does not try to
        // cancel itself.
        std::erase(self->m_delayed, *slot);
        block(*self);
    });
    *slot = id;
    m_delayed.push_back(id);
    return id;
}

void KRTask::cancelDelayedSend(uint64_t id)
{
    TaskClock::current().cancel(id);
    std::erase(m_delayed, id);
}

void KRTask::cancelDelayedSends()
{
    for (uint64_t id : m_delayed)
        TaskClock::current().cancel(id);
    m_delayed.clear();
}

void KRTask::mediaProbed()
{
    persistenceChanged();
}

std::string KRTask::statusDescription() const
{
    // Tested first because isRunning() is already false once a stop was requested, and the text
    // would otherwise fall through to "Pending".
    if (m_flags & (TaskFlag::SuspendRequested | TaskFlag::TerminateRequested))
        return "Stopping";
    if (isSuspended())
        return "Waiting to run";
    if (isRunning())
        return "Running";
    return "Pending";
}

void KRTask::setProgressNotificationIsThrottled(bool throttled)
{
    if (throttled)
        m_flags |= TaskFlag::ThrottleProgress;
    else
        m_flags &= ~TaskFlag::ThrottleProgress;
}

bool KRTask::canRun() const
{
    // Starting blocks a second run() from an observer of kTaskWillRun. Finished blocks one from an
    // observer of kTaskDidFinish, and stays set after a requested termination.
    return !(m_flags & (TaskFlag::Starting | TaskFlag::Finished)) && !isRunning();
}

// The Running bit stays set until the daemon answers, but a task asked to stop no longer counts as
// running. That is why a second suspend() returns false and sends no second abort.
bool KRTask::isRunning() const
{
    return (m_flags & TaskFlag::Running)
           && !(m_flags & (TaskFlag::SuspendRequested | TaskFlag::TerminateRequested));
}

// Acknowledging hides the error without clearing its bit; run() clears both.
bool KRTask::hasError() const
{
    return (m_flags & TaskFlag::Error) && !(m_flags & TaskFlag::Acknowledged);
}

bool KRTask::hasWarning() const
{
    return (m_flags & TaskFlag::Warning) && !(m_flags & TaskFlag::Acknowledged);
}

void KRTask::run()
{
    // A suspended task continues under its old run identifier and keeps its warning and error
    // bits.
    if (m_flags & TaskFlag::Suspended) {
        resume();
        return;
    }
    if (!canRun())
        return;
    // Set and stored before start(), because delegateID() answers with this identifier and
    // messages carry it.
    m_instanceID = newUniqueString();
    setPersistentValue(Value(*m_instanceID), persistentKey("RunID-"));
    m_flags
        &= ~(TaskFlag::Cancelled | TaskFlag::Acknowledged | TaskFlag::Warning | TaskFlag::Error);
    m_flags |= TaskFlag::Starting;
    postNotification(kTaskWillRun);
    if (start()) {
        m_flags |= TaskFlag::Running;
        m_flags &= ~TaskFlag::Starting;
        postNotification(kTaskDidRun);
    } else {
        // A refused start is announced as a suspend, but the Suspended bit stays clear, so the
        // next run() begins a new run instead of resuming.
        m_flags &= ~TaskFlag::Starting;
        postNotification(kTaskDidSuspend);
    }
}

bool KRTask::suspend()
{
    if (!isRunning())
        return false;
    // Set before stop(), so commandDidCancel() finds the request and turns it into Suspended
    // rather than Cancelled.
    m_flags |= TaskFlag::SuspendRequested;
    stop();
    return true;
}

bool KRTask::resume()
{
    if (!(m_flags & TaskFlag::Suspended))
        return false;
    m_flags &= ~TaskFlag::Suspended;
    m_flags |= TaskFlag::Running;
    (void) start();
    postNotification(kTaskDidResume);
    return true;
}

void KRTask::terminate()
{
    // A stop already under way settles the state, so a further request is ignored and posts
    // nothing.
    if (m_flags & (TaskFlag::SuspendRequested | TaskFlag::TerminateRequested))
        return;
    postNotification(kTaskWillTerminate);
    if (isRunning()) {
        m_flags |= TaskFlag::TerminateRequested;
        stop();
    } else {
        // With no command in flight there is no callback to wait for, so the task ends here.
        m_flags |= TaskFlag::Terminated;
        postNotification(kTaskDidTerminate);
    }
}

void KRTask::stop()
{
    // Only asks for the abort, naming the command by its serial; the flags change when the daemon
    // calls back.
    TaskCommandPort::current().call("abortAsyncCommand:",
                                    {Value::dictionary({{"cmdserial", Value(m_cid)}})});
}

bool KRTask::startCommand(const std::string &op, Value command)
{
    m_cid = TaskCommandPort::current().startCommand(op, std::move(command), shared_from_this());
    return m_cid != -1;
}

std::string KRTask::itemName() const
{
    if (m_media)
        return m_media->displayName();
    if (m_paths)
        return media::descriptionForMultipleItems(*m_paths, 3);
    return {};
}

void KRTask::setAcked(bool acked)
{
    // An unchanged state posts nothing, which spares observers a needless update.
    if (acked == this->acked())
        return;
    if (acked)
        m_flags |= TaskFlag::Acknowledged;
    else
        m_flags &= ~TaskFlag::Acknowledged;
    postNotification(kTaskProgressUpdate);
}

void KRTask::postNotification(const std::string &name, std::optional<Value> info)
{
    Notification notification{name, TaskPtr(shared_from_this()), {}};
    if (info)
        notification.userInfo[kTaskInfoKey] = *info;
    // Off the main thread the notification is handed over and delivered later, so observers may
    // see flags that have changed since.
    if (RunLoop::isMainThread())
        NotificationCenter::defaultCenter().post(notification);
    else
        NotificationCenter::defaultCenter().postOnMain(std::move(notification));
}

void KRTask::postMessage(const std::string &text, int level)
{
    // Level 3 marks a warning, 4 and 10 mark an error, and 2 leaves the flags alone.
    if (level == Level::Warning)
        m_flags |= TaskFlag::Warning;
    else if (level > Level::Warning)
        m_flags |= TaskFlag::Error;
    std::map<std::string, std::any> userInfo{{kTaskMessageKey, text},
                                             {kTaskMessageLevelKey, level}};
    if (m_instanceID)
        userInfo[kTaskInstanceIDKey] = *m_instanceID;
    NotificationCenter::defaultCenter().post(kTaskMessage, TaskPtr(shared_from_this()), userInfo);
}

// Settles whichever request was pending, with suspend before terminate. For example, a running
// task that was terminated arrives with Running and TerminateRequested and leaves with Cancelled,
// Terminated and Finished. endAsyncCommand() also calls this when a command ends by itself while a
// stop was pending; Finished is then set already, so Cancelled is not added.
void KRTask::commandDidCancel(const Value &)
{
    m_cid = -1;
    m_flags &= ~TaskFlag::Running;
    if (!(m_flags & (TaskFlag::SuspendRequested | TaskFlag::Finished)))
        m_flags |= TaskFlag::Cancelled;
    if (m_flags & TaskFlag::SuspendRequested) {
        m_flags |= TaskFlag::Suspended;
        m_flags &= ~TaskFlag::SuspendRequested;
        postNotification(kTaskDidSuspend);
    } else if (m_flags & TaskFlag::TerminateRequested) {
        m_flags |= TaskFlag::Terminated | TaskFlag::Finished;
        m_flags &= ~TaskFlag::TerminateRequested;
        postNotification(kTaskDidTerminate);
    } else if (m_flags & TaskFlag::TerminateAfterFinish) {
        m_flags |= TaskFlag::Finished;
        sendAfter(0.1, [](KRTask &task) { task.terminate(); });
    }
}

void KRTask::endAsyncCommand(const Value &result)
{
    m_cid = -1;
    m_flags &= ~TaskFlag::Running;
    // Set before the notification so that observers of kTaskDidFinish cannot start the task again
    // while its end is still being handled.
    m_flags |= TaskFlag::Finished;
    postNotification(kTaskDidFinish, result);
    const std::string error = result[std::string_view("error")].toString();
    if (!error.empty()) {
        // Set by hand because the message below is posted as informational, which marks no error.
        // NoFailureMessage drops the message only, not this bit.
        m_flags |= TaskFlag::Error;
        if (!(m_flags & TaskFlag::NoFailureMessage)) {
            std::string info = result[std::string_view("info")].toString();
            if (info.empty())
                info = "Unknown error.";
            postMessage(name() + " did not complete successfully for " + itemName() + ". (" + info
                            + ")",
                        Level::Informational);
        }
    }
    if (m_flags & (TaskFlag::SuspendRequested | TaskFlag::TerminateRequested))
        commandDidCancel(Value());
    else if (m_flags & TaskFlag::TerminateAfterFinish)
        sendAfter(0.1, [](KRTask &task) { task.terminate(); });
    else
        m_flags &= ~TaskFlag::Finished;
}

void KRTask::progressReport(const Value &progress)
{
    const double now = TaskClock::current().now();
    // At most one update a second passes while throttled. With the last one sent at 100.0, a
    // report at 100.6 is dropped (100.0 >= 99.6) and one at 101.2 is posted. Dropped reports do
    // not move m_lastProgress, so a steady stream still gets through.
    if (progressNotificationIsThrottled() && m_lastProgress >= now - 1.0)
        return;
    m_lastProgress = now;
    postNotification(kTaskProgressUpdate, progress);
}

Value KRTask::valueForKey(const std::string &key) const
{
    auto it = m_values.find(key);
    return it == m_values.end() ? Value() : it->second;
}

void KRTask::setValueForKey(const std::string &key, Value value)
{
    if (value.isNull())
        m_values.erase(key);
    else
        m_values[key] = std::move(value);
}

std::string KRTask::description() const
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void *>(this));
    return className() + "<" + address + ">: " + itemName();
}

bool KRTask::isEqualToTask(const KRTask &other) const
{
    if (this == &other)
        return true;
    if (className() != other.className())
        return false;
    // Media are compared only when both tasks have one. Otherwise both need path lists, equal in
    // order as well, so a medium task never equals a path task.
    if (m_media && other.m_media)
        return m_media->isEqual(*other.m_media);
    return m_paths && other.m_paths && *m_paths == *other.m_paths;
}

std::string KRTask::persistentID()
{
    if (m_media)
        return m_media->persistentID();
    // Computed once, since the paths are set only at construction. A task with neither medium nor
    // paths gets the empty string as its identifier.
    if (!m_persistentID)
        m_persistentID = persistentIDForPaths(m_paths.value_or(std::vector<std::string>{}));
    return *m_persistentID;
}

Value KRTask::persistentValueForKey(const std::string &key)
{
    const Value::Dictionary all = TaskPersistenceStore::current()->read();
    auto it = all.find(persistentID());
    if (it == all.end())
        return Value();
    const Value *value = it->second.find(key);
    return value ? *value : Value();
}

void KRTask::setPersistentValue(Value value, const std::string &key)
{
    updateEntry(TaskPersistenceStore::current(), persistentID(), key, value, false);
}

void KRTask::persistenceChanged()
{
    if (!isRunning())
        postNotification(kTaskProgressUpdate);
    if (!m_media)
        return;
    // The store, identifier and name are copied on this thread, so the background block never
    // touches the task, which may be gone by then.
    Queue::global(Queue::Priority::Background)
        .async([store = TaskPersistenceStore::current(),
                id = m_media->persistentID(),
                name = m_media->displayName()] {
            try {
                updateEntry(store, id, "LastKnownName", Value(name), true);
            } catch (...) {
            }
        });
}

void KRTask::registerTaskClass(TaskClassInfo info)
{
    std::lock_guard lock(registryMutex());
    // emplace() keeps an existing entry, so the first registration of a class name wins.
    registry().emplace(info.className, std::move(info));
}

std::vector<TaskClassInfo> KRTask::allTasks()
{
    std::lock_guard lock(registryMutex());
    std::vector<TaskClassInfo> out;
    for (const auto &[name, info] : registry())
        out.push_back(info);
    return out;
}

std::vector<TaskClassInfo> KRTask::allTasksSortedByName()
{
    // Works on a copy taken under the registry lock, so the displayName functions run without it
    // and may use the registry themselves.
    auto out = allTasks();
    std::sort(out.begin(), out.end(), [](const TaskClassInfo &a, const TaskClassInfo &b) {
        const std::string an = a.displayName ? a.displayName() : a.className;
        const std::string bn = b.displayName ? b.displayName() : b.className;
        return an < bn;
    });
    return out;
}

} // namespace kr::tasks
