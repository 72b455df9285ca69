#pragma once

// KRItemSearchByCatalog: the catalog walk under every space-recovery plan.
// It walks the search root folder by folder, reading all entries of a
// folder at once (getdents64) and then each entry's catalog information
// (statx, without following links, without triggering automounts, without
// syncing remote attributes). Every kept entry goes into the root's item
// cache and is offered to the plan's filter; accepted entries become result
// dictionaries, handed to the delegate once per folder. Another search of the
// same root replays the cache instead of touching the disk, also while the
// first one is still walking.
//
// Folders are descended from an explicit stack of open descriptors, each
// opened relative to its parent, so paths have no length limit; another
// mount (bind mounts included) is never entered, links are never followed,
// sockets, FIFOs and device nodes are never opened. A folder that cannot be
// read (denied, or gone meanwhile) is reported with its path and skipped.
//
// Threads: the walk, the filter, the criteria and the result builder run on
// a global queue; results and errors reach the main thread only through the
// controller's queued deliveries.

#include "app/spacerecovery/itemsearchcontroller.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace kr {

class QMBundleInfo;
class AppRegistry;
struct KRCatalogSearchState;
struct DuplicateCandidates;

// A plan's filter: whether the entry at `path` becomes a result. It may add
// entries to the result through state.extra.
using KRCatalogFilter
    = bool (*)(const std::string &path, const KRCatalogInfo &info, KRCatalogSearchState &state);

enum KRSearchBit : uint32_t {
    KRSearchLogicalSize = 0x20,
    KRSearchContentModDate = 0x400,
    KRSearchAccessDate = 0x20000,
};

// One search's state, owned by the walk.
struct KRCatalogSearchState
{
    std::shared_ptr<KRItemSearchController> search;
    std::string rootPath;
    std::string mainBundlePath;
    std::string mainBundleIdentifier;
    // Components of the folder being read (of the entry itself in a replay).
    std::vector<std::string> pathComponents;
    KRCatalogFilter filter = nullptr;
    // The plan's step once every entry was offered (not after a cancel).
    void (*finish)(KRCatalogSearchState &) = nullptr;
    Value::Dictionary extra;
    uint32_t searchBits = 0;
    KRCatalogInfo lowerBounds;
    KRCatalogInfo upperBounds;
    uint64_t volume = 0;
    int64_t depth = 0;
    std::shared_ptr<KRItemCache> cache;
    KRItemCacheContext *cacheContext = nullptr;
    KRItemCacheNode *currentNode = nullptr;
    KRItemCacheNode *parentNode = nullptr;
    bool building = false;
    bool filesOnly = false;
    bool includeSigned = false;
    bool inPackage = false;
    bool privateWalk = false;
    uint32_t variantMask = 0;
    // The plan's own object.
    Value planObject;
    std::set<std::string> reportedPaths;
    std::shared_ptr<AppRegistry> apps;
    // Locale name used for language display names ("" for the system's).
    std::string locale;
    // The folder being read and the entry's name in it, while an entry is
    // offered during a walk (-1 and "" in a replay): filters open the entry
    // relative to the folder, so paths have no length limit.
    int folderFd = -1;
    std::string entryName;
    // Plan objects: the duplicate plan's files, the path patterns of the
    // temporary, cache and orphan plans, the kept languages (codes and their
    // English names) of the localization plan.
    std::shared_ptr<DuplicateCandidates> duplicates;
    std::vector<std::string> patterns;
    std::set<std::string> keptLanguages;
    // Results of the folder being read.
    KRResultBatch folderResults;
    // Counters for tests and figures.
    uint64_t foldersRead = 0;
};

// The state's criteria decide (logical size, access and modification dates).
bool matchCatalogCriteria(const KRCatalogInfo &info, const KRCatalogSearchState &state);
// The result dictionary of an entry, merged with state.extra (then emptied).
Value makeResultDictionary(const KRCatalogInfo &info,
                           const std::string &path,
                           KRCatalogSearchState &state);
// The same with the filter's additions given.
Value makeResultDictionary(const KRCatalogInfo &info, std::string path, Value::Dictionary extra);

class KRItemSearchByCatalog : public KRItemSearchController
{
public:
    KRItemSearchByCatalog(std::string source, bool ignoringSystemFiles);

    // A prepared state, or none after reporting why (the root cannot be
    // opened: its status; not a folder: -50).
    std::unique_ptr<KRCatalogSearchState> createCatalogState();
    // Starts the walk on a global queue (from the main thread) or runs it at
    // once (from any other thread).
    void startSearch(std::unique_ptr<KRCatalogSearchState> state);

    void findFilesLargerThan(uint64_t bytes, std::optional<Value::Date> accessedBefore) override;
    void findDuplicateFilesLargerThan(uint64_t bytes) override;
    void findOrphanedItemsAccessedBefore(std::optional<Value::Date> date) override;
    void findTemporaryItemsAccessedBefore(std::optional<Value::Date> date) override;
    void findCacheItemsAccessedBefore(std::optional<Value::Date> date) override;
    void findLocalizations(const std::vector<std::string> &keep) override;
    void findFatBinariesIgnoringArchVariants(bool ignoreVariants,
                                             const std::vector<std::string> &excluding) override;
    void enumerate(bool leaveOutHidden) override;

    // The path split at "/" without "Users" and "Applications" components.
    static std::vector<std::string> componentsOfPath(const std::string &path);

    // The application registry the orphan plan asks (the system's by
    // default).
    void setAppRegistry(std::shared_ptr<AppRegistry> apps) { m_apps = std::move(apps); }

    // Folders read from disk by searches of this process (a test counter).
    static uint64_t foldersReadFromDisk();
    // Test hook: called on the walking thread before each folder is opened,
    // with its path.
    static void setBeforeFolderHook(std::function<void(const std::string &)> hook);

private:
    void searchCatalogInBackground(std::unique_ptr<KRCatalogSearchState> state);
    void searchCatalog(KRCatalogSearchState &state);
    void searchCatalogCache(KRCatalogSearchState &state);
    void startPlan(std::unique_ptr<KRCatalogSearchState> state);

    std::shared_ptr<AppRegistry> m_apps;
};

} // namespace kr
