/*
 * Carries a search's events from the walking thread to its delegate and keeps the process-wide
 * table of item caches. A message goes through the search's serial delivery queue and from there
 * to the main queue, which keeps the order in which messages were queued. Folder batches first
 * gather in m_pending under m_pendingLock; any other message hands them over before itself, so it
 * can't overtake results found earlier. Blocks on their way hold a shared pointer to the search,
 * so it lives until they have run. The cache table has its own mutex, and caches are invalidated
 * after that mutex is released.
 */
#include "app/spacerecovery/itemsearchcontroller.h"

#include "app/spacerecovery/catalogsearch.h"
#include "platform/hooks.h"
#include "platform/queue.h"

#include <map>

namespace kr {

namespace {

// A function-local static is built on first use, and C++ makes that thread-safe, so the registry
// works whichever thread asks first.
std::mutex &registryMutex()
{
    static std::mutex m;
    return m;
}

std::map<std::string, std::shared_ptr<KRItemCache>> &registry()
{
    static std::map<std::string, std::shared_ptr<KRItemCache>> caches;
    return caches;
}

} // namespace

// The path is also stored under "path" in the info, where the run's error log looks it up; with an
// empty path the key is left out.
Error osStatusError(int code, const std::string &path)
{
    Error e = Error::make(kOSStatusErrorDomain, code, "The operation couldn't be completed.", path);
    if (!path.empty())
        e.info["path"] = path;
    return e;
}

std::shared_ptr<KRItemSearchController>
KRItemSearchController::searchWithSource(const std::string &source, bool ignoringSystemFiles)
{
    // A shared pointer has to own the search before anything is queued, because the queueing
    // methods call shared_from_this(), which throws on an object no shared pointer owns.
    return std::shared_ptr<KRItemSearchController>(
        new KRItemSearchByCatalog(source, ignoringSystemFiles));
}

KRItemSearchController::KRItemSearchController(std::string source, bool ignoringSystemFiles)
    : m_delivery(Queue::serial("kr.spacerecovery.delivery"))
    , m_source(std::move(source))
{
    // These names are left out whatever the flag says; the flag only adds more.
    m_ignored = {".fseventsd",
                 "mach_kernel",
                 "mach_kernel.ctfsys",
                 ".hotfiles.btree",
                 ".vol",
                 ".Spotlight-V100",
                 ".com.apple.timemachine.supported",
                 ".Trashes",
                 "Backups.backupdb",
                 ".MobileBackups",
                 ".DocumentRevisions-V100"};
    if (ignoringSystemFiles) {
        // The system's own folders, with the Linux ones beside the six of
        // the original list.
        for (const char *name : {"System",
                                 "bin",
                                 "sbin",
                                 "usr",
                                 "Previous Systems.localized",
                                 "Developer",
                                 "boot",
                                 "lib",
                                 "lib32",
                                 "lib64",
                                 "libx32"})
            m_ignored.insert(name);
    }
}

KRItemSearchController::~KRItemSearchController() = default;

std::string KRItemSearchController::source() const
{
    std::lock_guard lock(m_slock);
    return m_source;
}

void KRItemSearchController::setSource(std::string source)
{
    std::lock_guard lock(m_slock);
    m_source = std::move(source);
}

void KRItemSearchController::cancel()
{
    // The cancel flag is set before the started bit is read. An unstarted search has no completion
    // to wait for, so it is marked finished here; a started one stays unfinished until
    // notifyDelegateOfCompletion runs.
    m_cancel.store(1, std::memory_order_seq_cst);
    if (!(m_flags.load() & 1))
        m_finished.store(1, std::memory_order_seq_cst);
}

double KRItemSearchController::elapsedTime() const
{
    // The start date is -1 until the start is announced, so the test also covers a search still
    // waiting in the queue.
    if (!(m_startDate > 0))
        return 0;
    return Value::Date::now().sinceReferenceDate - m_startDate;
}

template<class F>
void KRItemSearchController::toDelegate(const char *what, F &&call)
{
    // The locked pointer keeps the delegate alive for the length of the call.
    auto delegate = m_delegate.lock();
    if (!delegate)
        return;
    // An exception from the delegate is logged under the message's name and ends here, so it can't
    // leave the main queue's block or stop the messages after it.
    try {
        call(*delegate);
    } catch (const std::exception &e) {
        logCaughtException(what, e.what());
    } catch (...) {
        logCaughtException(what, "unknown exception");
    }
}

void KRItemSearchController::notifyDelegateOfStart()
{
    // Set before the delegate is told, so elapsedTime() already runs inside itemSearchWillBegin.
    m_startDate = Value::Date::now().sinceReferenceDate;
    toDelegate("itemSearchWillBegin", [this](auto &d) { d.itemSearchWillBegin(this); });
}

void KRItemSearchController::notifyDelegateWithResults(const Value::Array &results)
{
    toDelegate("itemSearch:foundResults:",
               [&](auto &d) { d.itemSearchFoundResults(this, results); });
}

void KRItemSearchController::notifyDelegateWithError(const Error &error)
{
    toDelegate("itemSearch:failedWithError:",
               [&](auto &d) { d.itemSearchFailedWithError(this, error); });
}

void KRItemSearchController::notifyDelegateOfCompletion()
{
    // Set before the delegate is told: the run asks finished() while handling the completion and
    // would otherwise take this very search for one still under way.
    m_finished.store(1, std::memory_order_seq_cst);
    toDelegate("itemSearchDidComplete", [this](auto &d) { d.itemSearchDidComplete(this); });
}

namespace {

// Gathered batches go to the delivery queue at the latest after this many
// entries or this long.
constexpr size_t kHandOffEntries = 1024;
// Checked when a batch is added or deliverResultsIfDue() is called; no timer runs for it.
constexpr auto kHandOffInterval = std::chrono::milliseconds(50);

} // namespace

void KRItemSearchController::handOffLocked()
{
    // Stamped even when nothing is pending, so any message sent through deliver() restarts the
    // interval.
    m_lastHandOff = std::chrono::steady_clock::now();
    if (m_pending.empty())
        return;
    auto self = shared_from_this();
    m_pendingEntries = 0;
    // The exchange leaves m_pending empty for the walking thread, while the dictionaries are built
    // on the delivery queue without m_pendingLock.
    m_delivery.async([self, batches = std::exchange(m_pending, {})]() mutable {
        std::vector<Value::Array> arrays;
        arrays.reserve(batches.size());
        for (KRResultBatch &batch : batches) {
            Value::Array results;
            results.reserve(batch.entries.size());
            // Cuts the entry's path out of the shared text. After adding "/a/b" and "/a/c" the
            // text is "/a/b/a/c"; the second entry has start 4 and length 4 and gives "/a/c".
            for (KRResultBatch::Entry &e : batch.entries)
                results.push_back(makeResultDictionary(
                    e.info, batch.paths.substr(e.pathStart, e.pathLength), std::move(e.extra)));
            // Frees this batch's entries and text before the next batch is converted, so both
            // forms of the whole hand-off are not in memory together.
            batch = {};
            arrays.push_back(std::move(results));
        }
        // One main-queue block carries the whole hand-off, but the delegate still gets one message
        // per batch.
        Queue::main().async([self, arrays = std::move(arrays)] {
            for (const Value::Array &results : arrays)
                self->notifyDelegateWithResults(results);
        });
    });
}

void KRItemSearchController::deliver(std::function<void()> block)
{
    // The lock covers both steps, so no batch from another thread can slip in between the hand-off
    // and the block.
    std::lock_guard lock(m_pendingLock);
    handOffLocked();
    m_delivery.async(std::move(block));
}

void KRItemSearchController::addResults(Value::Array results)
{
    if (results.empty())
        return;
    auto self = shared_from_this();
    deliver([self, results = std::move(results)]() mutable {
        Queue::main().async(
            [self, results = std::move(results)] { self->notifyDelegateWithResults(results); });
    });
}

void KRItemSearchController::addResults(KRResultBatch batch)
{
    if (batch.empty())
        return;
    // The entry count and the list change under one lock. With 1000 entries waiting, a batch of 30
    // makes 1030, which reaches 1024 and sends both; a smaller total goes out once 50 ms have
    // passed since the last hand-off.
    std::lock_guard lock(m_pendingLock);
    m_pendingEntries += batch.entries.size();
    m_pending.push_back(std::move(batch));
    if (m_pendingEntries >= kHandOffEntries
        || std::chrono::steady_clock::now() - m_lastHandOff >= kHandOffInterval)
        handOffLocked();
}

void KRItemSearchController::deliverResultsIfDue()
{
    // Lets a walk that finds nothing for a while still send what it gathered earlier, which would
    // otherwise wait for the next batch or message.
    std::lock_guard lock(m_pendingLock);
    if (!m_pending.empty() && std::chrono::steady_clock::now() - m_lastHandOff >= kHandOffInterval)
        handOffLocked();
}

void KRItemSearchController::queueStart()
{
    auto self = shared_from_this();
    deliver([self] { Queue::main().async([self] { self->notifyDelegateOfStart(); }); });
}

void KRItemSearchController::queueError(Error error)
{
    auto self = shared_from_this();
    deliver([self, error = std::move(error)]() mutable {
        Queue::main().async(
            [self, error = std::move(error)] { self->notifyDelegateWithError(error); });
    });
}

void KRItemSearchController::queueReplacedMaster(std::string oldMaster, std::string newMaster)
{
    auto self = shared_from_this();
    deliver([self, oldMaster = std::move(oldMaster), newMaster = std::move(newMaster)]() mutable {
        Queue::main().async(
            [self, oldMaster = std::move(oldMaster), newMaster = std::move(newMaster)] {
                self->toDelegate("itemSearch:replacedDuplicateMaster:with:", [&](auto &d) {
                    d.itemSearchReplacedDuplicateMaster(self.get(), oldMaster, newMaster);
                });
            });
    });
}

void KRItemSearchController::queueCompletion()
{
    auto self = shared_from_this();
    // Passing through deliver() sends the batches still gathered ahead of the completion.
    deliver([self] { Queue::main().async([self] { self->notifyDelegateOfCompletion(); }); });
}

void KRItemSearchController::flushCache()
{
    std::map<std::string, std::shared_ptr<KRItemCache>> caches;
    {
        std::lock_guard lock(registryMutex());
        // The swap empties the registry under the lock, and the old caches are invalidated outside
        // it. A search asking for a cache meanwhile gets a new one, and holders of an old one find
        // it invalid.
        caches.swap(registry());
    }
    for (auto &[path, cache] : caches)
        cache->invalidate();
}

std::shared_ptr<KRItemCache> KRItemSearchController::cacheForPath(const std::string &path,
                                                                  bool *created)
{
    std::lock_guard lock(registryMutex());
    // Looking up a missing path inserts an empty slot, filled under the same lock. Of two threads
    // asking for one new root, one gets created = true and both get the same cache.
    auto &slot = registry()[path];
    const bool made = !slot;
    if (made)
        slot = std::make_shared<KRItemCache>();
    if (created)
        *created = made;
    return slot;
}

void KRItemSearchController::removeCacheForPath(const std::string &path,
                                                const std::shared_ptr<KRItemCache> &only)
{
    std::shared_ptr<KRItemCache> cache;
    {
        std::lock_guard lock(registryMutex());
        auto it = registry().find(path);
        if (it == registry().end() || (only && it->second != only))
            return;
        // Moved out so that the cache stays alive for the invalidation after the registry lock is
        // released.
        cache = std::move(it->second);
        registry().erase(it);
    }
    cache->invalidate();
}

} // namespace kr
