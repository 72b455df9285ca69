#pragma once

// KRItemSearchController: one search of one space-recovery plan over one
// search root (a folder, or a volume's mount point). It holds the root, the
// names left out directly below it, the cancel and finished flags and the
// delegate, and delivers every event of the search to the delegate on the
// main queue, in the order the walk produced them: the start first, then
// results and errors, the completion last (also after a cancel or a
// failure).
//
// The plan methods start the search asynchronously; they are implemented by
// KRItemSearchByCatalog, which searchWithSource() always makes. A search is
// started once and not restarted.
//
// The delegate is held weakly; its exceptions are caught and dropped. The
// registry of item caches (one per search root) is shared by every search
// of the process.

#include "app/spacerecovery/itemcache.h"
#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kr {

class KRItemSearchController;

// The delegate's messages, every one on the main thread. The defaults do
// nothing.
class KRItemSearchDelegate
{
public:
    virtual ~KRItemSearchDelegate() = default;
    virtual void itemSearchWillBegin(KRItemSearchController *search) {}
    virtual void itemSearchFoundResults(KRItemSearchController *search, const Value::Array &results)
    {}
    virtual void itemSearchFailedWithError(KRItemSearchController *search, const Error &error) {}
    // Duplicate plan: a more recently used or modified copy took over.
    virtual void itemSearchReplacedDuplicateMaster(KRItemSearchController *search,
                                                   const std::string &oldMaster,
                                                   const std::string &newMaster)
    {}
    virtual void itemSearchDidComplete(KRItemSearchController *search) {}
};

// Error domain of the file manager's status codes (-43 file not found, -50
// not a folder).
inline constexpr const char *kOSStatusErrorDomain = "NSOSStatusErrorDomain";
Error osStatusError(int code, const std::string &path = {});

// One folder's results as the walk finds them, before they are made into
// result dictionaries: the entries' catalog information, their paths (one
// text, each path a range of it) and what the plan's filter added. The
// dictionaries are made on the delivery queue, off the walking thread.
struct KRResultBatch
{
    struct Entry
    {
        KRCatalogInfo info;
        size_t pathStart = 0;
        size_t pathLength = 0;
        Value::Dictionary extra;
    };
    std::vector<Entry> entries;
    std::string paths;

    bool empty() const { return entries.empty(); }
    void clear()
    {
        entries.clear();
        paths.clear();
    }
    void add(const KRCatalogInfo &info, const std::string &path, Value::Dictionary extra)
    {
        entries.push_back({info, paths.size(), path.size(), std::move(extra)});
        paths += path;
    }
};

class KRItemSearchController : public std::enable_shared_from_this<KRItemSearchController>
{
public:
    // A new KRItemSearchByCatalog of `source`. With `ignoringSystemFiles`
    // the system folders at the root's top are left out too.
    static std::shared_ptr<KRItemSearchController> searchWithSource(const std::string &source,
                                                                    bool ignoringSystemFiles);
    virtual ~KRItemSearchController();

    std::string source() const;
    void setSource(std::string source);
    std::string searchPath() const { return source(); }
    std::shared_ptr<KRItemSearchDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<KRItemSearchDelegate> delegate)
    {
        m_delegate = std::move(delegate);
    }
    void *context() const { return m_context; }
    void setContext(void *context) { m_context = context; }
    const Value &sortDescriptors() const { return m_sortDescriptors; }
    void setSortDescriptors(Value descriptors) { m_sortDescriptors = std::move(descriptors); }
    // The names left out directly below the root.
    const std::set<std::string> &ignored() const { return m_ignored; }

    // Asks the search to stop; a search never started is finished at once.
    void cancel();
    bool cancelled() const { return m_cancel.load(std::memory_order_seq_cst) != 0; }
    bool finished() const { return m_finished.load(std::memory_order_seq_cst) != 0; }
    bool started() const { return m_flags.load() & 1; }
    // Seconds since the start was announced; 0 before.
    double elapsedTime() const;

    // The plans; each starts one asynchronous search. Dates are upper bounds
    // of the access and modification dates (none: no bound). The base
    // versions do nothing.
    virtual void findFilesLargerThan(uint64_t bytes, std::optional<Value::Date> accessedBefore) {}
    virtual void findDuplicateFilesLargerThan(uint64_t bytes) {}
    virtual void findOrphanedItemsAccessedBefore(std::optional<Value::Date> date) {}
    virtual void findTemporaryItemsAccessedBefore(std::optional<Value::Date> date) {}
    virtual void findCacheItemsAccessedBefore(std::optional<Value::Date> date) {}
    virtual void findLocalizations(const std::vector<std::string> &keep) {}
    virtual void findFatBinariesIgnoringArchVariants(bool ignoreVariants,
                                                     const std::vector<std::string> &excluding)
    {}
    virtual void enumerate(bool leaveOutHidden) {}

    // Delivery: each queues the delegate message on the main queue, through
    // this search's delivery queue, so that messages keep their order.
    void addResults(Value::Array results);
    // The batch's result dictionaries, made on the delivery queue. Batches
    // are handed to that queue together, once enough entries or time have
    // gathered, or before any other message; each stays one delegate
    // message.
    void addResults(KRResultBatch batch);
    // Hands the gathered batches over when they have waited long enough.
    void deliverResultsIfDue();
    void queueStart();
    void queueError(Error error);
    void queueReplacedMaster(std::string oldMaster, std::string newMaster);
    void queueCompletion();

    // The registry of item caches by search root.
    static void flushCache();
    static std::shared_ptr<KRItemCache> cacheForPath(const std::string &path, bool *created);
    // Takes the cache of `path` out of the registry and invalidates it; with
    // `only`, only when that is still the registered cache (a late walk of
    // an earlier run leaves a newer run's cache of the same root alone).
    static void removeCacheForPath(const std::string &path,
                                   const std::shared_ptr<KRItemCache> &only = nullptr);

protected:
    KRItemSearchController(std::string source, bool ignoringSystemFiles);
    void markStarted() { m_flags.fetch_or(1); }

private:
    void notifyDelegateOfStart();
    void notifyDelegateWithResults(const Value::Array &results);
    void notifyDelegateWithError(const Error &error);
    void notifyDelegateOfCompletion();
    template<class F>
    void toDelegate(const char *what, F &&call);

    double m_startDate = -1.0;
    std::weak_ptr<KRItemSearchDelegate> m_delegate;
    // Every message passes it on its way to the main queue.
    Queue m_delivery;
    // Batches not yet handed to the delivery queue.
    std::mutex m_pendingLock;
    std::vector<KRResultBatch> m_pending;
    size_t m_pendingEntries = 0;
    std::chrono::steady_clock::time_point m_lastHandOff;
    // Hands the gathered batches to the delivery queue; m_pendingLock held.
    void handOffLocked();
    // Queues `block` on the delivery queue after the gathered batches.
    void deliver(std::function<void()> block);
    mutable std::mutex m_slock;
    std::string m_source;
    Value m_sortDescriptors;
    std::set<std::string> m_ignored;
    void *m_context = nullptr;
    std::atomic<uint32_t> m_cancel{0};
    std::atomic<uint32_t> m_finished{0};
    std::atomic<uint32_t> m_flags{0};
};

} // namespace kr
