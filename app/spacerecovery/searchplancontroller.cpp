/*
 * Takes in search results, lets a background worker file them in a folder tree with summed sizes,
 * and keeps the tree and a flat list sorted for display. addSearchResults queues new nodes and
 * wakes the worker, which takes the whole queue as one batch, places each node, sorts, and posts a
 * view update to the main queue. The nodesToProcess lock covers the queue, the tree and the
 * wake-up value; the searchResults lock covers the flat list. beginSearch must come before
 * addSearchResults, which ignores results while no search runs. endSearch lets the worker finish
 * what is queued, whereas cancelSearch drops it.
 */
#include "app/spacerecovery/searchplancontroller.h"

#include "framework/product/productlogger.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <execinfo.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

namespace kr {

namespace {

// Linux limits a thread name to 15 characters plus the terminator; a longer name would make the
// call that sets it fail.
constexpr const char *kWorkerName = "kr.rs.worker";
constexpr const char *kWorkerFunction = "-[RSSearchController workerThread]";

// The call stack's return addresses, "(0x..., 0x...)".
std::string backtraceText()
{
    // At most 64 frames are recorded. They show the stack where the exception is logged, in the
    // handler, not the place that threw it.
    void *frames[64];
    const int n = ::backtrace(frames, 64);
    std::string text = "(";
    for (int i = 0; i < n; ++i) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s%p", i ? ", " : "", frames[i]);
        text += buffer;
    }
    return text + ")";
}

std::string exceptionText(std::exception_ptr error)
{
    // An exception_ptr can only be inspected by throwing it again. A null pointer and exceptions
    // not derived from std::exception both end at the fallback text.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

void logWorkerException(unsigned location, std::exception_ptr error)
{
    KRDebugLog("%s::%u Exception: %s Backtrace: %s",
               kWorkerFunction,
               location,
               exceptionText(error).c_str(),
               backtraceText().c_str());
}

// Replaces a node's children and makes it their parent again (replacing
// the children drops the old ones' parent).
void setChildren(RSSearchResultNode *node,
                 std::vector<std::shared_ptr<RSSearchResultNode>> children)
{
    node->setSubnodes(children);
    for (const auto &child : children)
        child->setParent(node);
}

int64_t wholeSecondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double dateValue(const std::optional<Value::Date> &date)
{
    // A missing date counts as earlier than any real one: first in ascending order, last in
    // descending. Two missing dates compare equal, which keeps the ordering consistent.
    return date ? date->sinceReferenceDate : -1e300;
}

// <0, 0, >0 as a sorts before, with or after b by `key`, ascending.
int compareBy(const std::string &key, const RSSearchResultNode &a, const RSSearchResultNode &b)
{
    // Comparing instead of subtracting matters for unsigned sizes, where 3 - 5 would wrap to a
    // huge positive number.
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    if (key == "size")
        return cmp(a.size(), b.size());
    if (key == "modificationDate")
        return cmp(dateValue(a.modificationDate()), dateValue(b.modificationDate()));
    if (key == "creationDate")
        return cmp(dateValue(a.creationDate()), dateValue(b.creationDate()));
    if (key == "accessDate")
        return cmp(dateValue(a.accessDate()), dateValue(b.accessDate()));
    if (key == "kind")
        return a.kind().compare(b.kind()) < 0 ? -1 : (a.kind() == b.kind() ? 0 : 1);
    // Names: case-insensitively, then by bytes.
    const std::string &x = a.displayName();
    // An unknown key also ends up here and sorts by name. "A" and "a" tie in the case-insensitive
    // test, and the byte comparison then puts "A" first, so only identical names count as equal.
    const std::string &y = b.displayName();
    const int folded = ::strcasecmp(x.c_str(), y.c_str());
    if (folded != 0)
        return folded < 0 ? -1 : 1;
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}

} // namespace

// The worker's locks and wake-up condition, shared with the worker so that
// they outlive a controller that is destroyed while the worker stops.
struct RSSearchController::Locks
{
    mutable std::mutex nodesToProcess; // "nodesToProcess"
    std::condition_variable condition;
    // 1 asks the worker to look at the queue, 0 means it has done so. Since the value is kept
    // under the lock, a wake-up sent before the worker starts waiting is not lost.
    int conditionValue = 0;
    mutable std::mutex searchResults; // "searchResults"
    bool workerRunning = false;       // under nodesToProcess
    // Signalled once workerRunning is false; the destructor waits for it.
    std::condition_variable workerStopped;
};

RSSearchController::RSSearchController()
    : m_sortDescriptors{{"size", false}}
    , m_tableSortDescriptors{{"size", false}}
    , m_locks(std::make_shared<Locks>())
    , m_alive(std::make_shared<std::atomic<bool>>(true))
{}

RSSearchController::~RSSearchController()
{
    // Blocks already posted to the main queue test this flag before they use the controller, so it
    // is cleared before anything else.
    m_alive->store(false);
    if (m_threadActive.load()) {
        cancelSearch();
        // m_threadActive stays set until the completion block runs on the main queue, so the
        // worker may already be gone here. In that case workerRunning is false and the wait
        // returns at once.
        std::unique_lock lock(m_locks->nodesToProcess);
        m_locks->workerStopped.wait(lock, [&] { return !m_locks->workerRunning; });
    }
}

void RSSearchController::setSourcePath(const std::string &path)
{
    m_sourcePath = path;
    std::lock_guard lock(m_locks->nodesToProcess);
    resetTreeLocked();
}

// The caller must hold nodesToProcess, since the worker reads m_tree under that lock.
void RSSearchController::resetTreeLocked()
{
    auto tree = std::make_shared<Tree>();
    tree->source = m_sourcePath;
    tree->root = std::make_shared<Node>();
    tree->root->setPath(m_sourcePath);
    // A worker placing a node still holds the old tree; it goes with the
    // worker's hold.
    m_tree = std::move(tree);
}

// The pointer is owned by the tree, so it must not be kept across setSourcePath or clearResults,
// which both replace the tree.
RSSearchController::Node *RSSearchController::sourceNode() const
{
    std::lock_guard lock(m_locks->nodesToProcess);
    return m_tree ? m_tree->root.get() : nullptr;
}

size_t RSSearchController::numberOfSearchResults() const
{
    std::lock_guard lock(m_locks->searchResults);
    return m_searchResults.size();
}

void RSSearchController::waitInEventLoop(double seconds)
{
    if (m_waitHook) {
        m_waitHook(seconds);
        return;
    }
    const auto end = std::chrono::steady_clock::now()
                     + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    // Events are served in slices of about 5 ms instead of sleeping, because beginSearch waits
    // here for a completion that arrives through the main queue. The steady clock keeps the
    // deadline independent of changes to the system time.
    while (std::chrono::steady_clock::now() < end) {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        RunLoop::main().runOnce(std::chrono::milliseconds(5));
    }
}

void RSSearchController::beginSearch()
{
    // The previous worker finishes first: it would otherwise see this
    // search running and wait for results that are not its own.
    while (m_threadActive.load())
        waitInEventLoop(0.02);
    // This has to be set before the worker starts: a worker that finds an empty queue and no
    // search running leaves at once.
    m_searching.store(true);
    {
        std::lock_guard lock(m_locks->nodesToProcess);
        if (!m_tree)
            resetTreeLocked();
        // Resetting the count also removes a cancel marker, and resetting the condition value
        // removes a wake-up left by endSearch or cancelSearch.
        m_nodesQueuedForProcessingCount = 0;
        m_locks->conditionValue = 0;
        m_locks->workerRunning = true;
    }
    m_threadActive.store(true);
    // The block holds its own reference, because it still uses the locks after the controller may
    // have been destroyed.
    std::shared_ptr<Locks> locks = m_locks;
    Queue::global().async([this, locks] {
        // The thread belongs to the global queue and may serve other work later, so its old name
        // is put back afterwards.
        char oldName[16] = {};
        ::pthread_getname_np(::pthread_self(), oldName, sizeof oldName);
        ::pthread_setname_np(::pthread_self(), kWorkerName);
        // Nothing may escape from here: if workerRunning were not cleared below, the destructor
        // would wait forever.
        try {
            workerThread(locks);
        } catch (...) {
        }
        ::pthread_setname_np(::pthread_self(), oldName);
        {
            std::lock_guard lock(locks->nodesToProcess);
            locks->workerRunning = false;
        }
        // Once workerRunning is false the destructor may finish, so from that point only `locks`
        // is used, not `this`.
        locks->workerStopped.notify_all();
    });
}

size_t RSSearchController::addSearchResults(const Value::Array &results)
{
    if (!m_searching.load())
        return 0;
    // Holds the nodes new to this call, whose number is returned. Three results from the same
    // unseen package add one node and give 1.
    std::vector<NodePtr> fresh;
    for (const Value &dictionary : results) {
        const std::string bundle = dictionary["KRContainingBundlePath"].toString();
        if (!bundle.empty()) {
            // The subscript creates an empty entry for a package seen for the first time, and the
            // reference lets the new node be stored in it. Later results from that package only
            // add their working path to the same node.
            NodePtr &package = m_nodeMap[bundle];
            if (!package) {
                package = std::make_shared<Node>(RSSearchResult::dictionaryForPath(bundle));
                fresh.push_back(package);
            }
            package->addWorkingPathFromDictionary(dictionary);
            continue;
        }
        auto node = std::make_shared<Node>(dictionary);
        fresh.push_back(node);
        // A package that is itself a result is registered, so items found inside it later join
        // this node. An entry already in the map stays.
        if (node->isBundle())
            m_nodeMap.emplace(node->path(), node);
        // Duplicates are grouped by the path of their master, so that replaceDuplicateMaster can
        // move a group in one step.
        if (!node->duplicateOf().empty())
            m_duplicateMap[node->duplicateOf()].push_back(node);
    }
    if (fresh.empty())
        return 0;
    {
        // The flat list gets the nodes before the queue does, so the sort that follows a batch
        // finds all of that batch in the list.
        std::lock_guard lock(m_locks->searchResults);
        m_searchResults.insert(m_searchResults.end(), fresh.begin(), fresh.end());
    }
    {
        std::lock_guard lock(m_locks->nodesToProcess);
        m_nodesToProcess.insert(m_nodesToProcess.end(), fresh.begin(), fresh.end());
        m_locks->conditionValue = 1;
    }
    m_locks->condition.notify_all();
    return fresh.size();
}

void RSSearchController::endSearch()
{
    // The flag must be cleared before the wake-up. In the reverse order the worker could wake,
    // find no results and a search still running, and go back to wait for a signal that never
    // comes.
    m_searching.store(false);
    {
        std::lock_guard lock(m_locks->nodesToProcess);
        m_locks->conditionValue = 1;
    }
    m_locks->condition.notify_all();
}

void RSSearchController::cancelSearch()
{
    m_searching.store(false);
    {
        std::lock_guard lock(m_locks->nodesToProcess);
        // The marker takes the place of the count and tells the worker to drop the rest of the
        // batch it already holds. Clearing the queue alone would not reach those nodes.
        m_nodesQueuedForProcessingCount = kCancelMarker;
        m_nodesToProcess.clear();
        m_locks->conditionValue = 1;
    }
    m_locks->condition.notify_all();
}

void RSSearchController::clearResults()
{
    {
        std::lock_guard lock(m_locks->searchResults);
        m_searchResults.clear();
    }
    {
        std::lock_guard lock(m_locks->nodesToProcess);
        // A new tree also stops the batch in progress, because the worker compares m_tree with the
        // tree it holds before placing each node.
        resetTreeLocked();
    }
    m_nodeMap.clear();
    m_duplicateMap.clear();
    updateViews();
}

void RSSearchController::replaceDuplicateMaster(const std::string &oldMaster,
                                                const std::string &newMaster)
{
    auto found = m_duplicateMap.find(oldMaster);
    if (found == m_duplicateMap.end() || oldMaster == newMaster)
        return;
    // The group is moved out and its entry erased before the subscript below can add an entry and
    // rearrange the map. Duplicates the new master already has stay in front of the moved ones.
    std::vector<NodePtr> duplicates = std::move(found->second);
    m_duplicateMap.erase(found);
    for (const NodePtr &node : duplicates)
        node->setDuplicateOf(newMaster);
    std::vector<NodePtr> &target = m_duplicateMap[newMaster];
    target.insert(target.end(), duplicates.begin(), duplicates.end());
}

uint64_t RSSearchController::nodesToProcessCount() const
{
    std::lock_guard lock(m_locks->nodesToProcess);
    // The total covers both nodes still in the queue and those left in the worker's batch: 5
    // queued and 3 in the batch give 8. The cancel marker is no count and must not be added.
    const uint64_t queued
        = m_nodesQueuedForProcessingCount == kCancelMarker ? 0 : m_nodesQueuedForProcessingCount;
    return m_nodesToProcess.size() + queued;
}

// --- Worker -------------------------------------------------------------------

void RSSearchController::workerThread(std::shared_ptr<Locks> locks)
{
    int64_t lastUpdate = 0;
    bool updateOwed = false;
    try {
        for (;;) {
            // Wait step: take everything queued.
            bool searching = m_searching.load();
            std::vector<NodePtr> batch;
            // The tree the batch goes into, held while it is placed.
            std::shared_ptr<Tree> tree;
            {
                std::unique_lock lock(locks->nodesToProcess);
                // Once the search has ended the worker no longer waits; it goes on taking batches
                // until the queue is empty.
                if (searching)
                    locks->condition.wait(lock, [&] { return locks->conditionValue == 1; });
                batch.swap(m_nodesToProcess);
                tree = m_tree;
                if (m_nodesQueuedForProcessingCount != kCancelMarker)
                    m_nodesQueuedForProcessingCount = batch.size();
                else
                    searching = false;
                locks->conditionValue = 0;
            }
            // An empty batch is no error: during a search the worker goes back to waiting, and
            // without one it ends.
            if (batch.empty()) {
                if (m_searching.load())
                    continue;
                break;
            }
            bool cancelled = false;
            for (size_t i = 0; i < batch.size() && tree; ++i) {
                Node &node = *batch[i];
                try {
                    if (m_workerHook)
                        m_workerHook("place", &node);
                    node.setLeaf(true);
                    // This call takes nodesToProcess itself, once per folder, so it has to come
                    // before the lock below; locking a std::mutex twice on one thread is not
                    // allowed.
                    Node *folder = createParentNodeForPath(*tree, node.path());
                    {
                        std::lock_guard lock(locks->nodesToProcess);
                        if (m_nodesQueuedForProcessingCount == kCancelMarker) {
                            cancelled = true;
                            break;
                        }
                        // The results were cleared since the batch was
                        // taken: the rest of it goes with them.
                        if (m_tree != tree)
                            break;
                        // The current node still counts as waiting: in a batch of 3 the value goes
                        // 3, 2, 1, and it becomes 0 after the loop.
                        m_nodesQueuedForProcessingCount = batch.size() - i;
                        node.setParent(folder);
                        folder->appendSubnode(batch[i]);
                        // The result enters the index too, so a later result with a path beneath
                        // it is placed under this node. An entry already there for the path is
                        // kept.
                        tree->index.emplace(node.path(), &node);
                    }
                    if (m_workerHook)
                        m_workerHook("sum", folder);
                    // Summing runs without the lock because it may measure a package on the way.
                    addToFolderSizes(*tree, folder, node.size());
                } catch (...) {
                    // A failure costs only this node its place or its sums; the loop goes on with
                    // the next one.
                    logWorkerException(kNodeExceptionLocation, std::current_exception());
                }
            }
            if (cancelled)
                searching = false;
            {
                std::lock_guard lock(locks->nodesToProcess);
                if (m_nodesQueuedForProcessingCount != kCancelMarker)
                    m_nodesQueuedForProcessingCount = 0;
            }
            // While results still come, the views are updated at most
            // every two seconds; the update owed is made at the end.
            const int64_t now = wholeSecondsNow();
            // With the last update at second 100, a batch finished at 101 is put off and one at
            // 102 is shown. Starting from 0 lets the first batch show at once, and a batch taken
            // after the search ended is not put off.
            if (now <= lastUpdate + 1 && searching) {
                updateOwed = true;
                continue;
            }
            updateOwed = false;
            sortResultsAndUpdateGUI(*locks);
            lastUpdate = now;
            if (cancelled)
                break;
        }
        if (updateOwed)
            sortResultsAndUpdateGUI(*locks);
    } catch (...) {
        logWorkerException(kWorkerExceptionLocation, std::current_exception());
    }
    // This is reached after an exception as well, so m_threadActive is cleared in either case and
    // a waiting beginSearch can go on.
    std::shared_ptr<std::atomic<bool>> alive = m_alive;
    Queue::main().async([this, alive] {
        if (alive->load())
            workerThreadCompleted();
    });
}

void RSSearchController::workerThreadCompleted()
{
    {
        std::lock_guard lock(m_locks->nodesToProcess);
        m_nodesQueuedForProcessingCount = 0;
    }
    // The flag is cleared before the delegate is told, so the delegate can start a new search from
    // its callback. With the flag still set, beginSearch would wait for a completion that is
    // already running.
    m_threadActive.store(false);
    if (m_delegate)
        m_delegate->searchControllerDidFinishWorking(this);
}

void RSSearchController::addToFolderSizes(const Tree &tree, Node *folder, uint64_t bytes)
{
    // The folders between the result and the root count it, up to the
    // first that is a result itself (its size is its own); the root is not
    // summed. The same sums as recomputing the top-level folder each time,
    // without walking its whole tree for every result. Parents never change
    // while the worker runs, so no lock is needed; package sizes are
    // measured here, once each, outside the tree lock; the caller holds
    // the tree, so that none of its folders goes meanwhile.
    Node *root = tree.root.get();
    // With source /s, a 10-byte result /s/a/b/f adds 10 to /s/a/b and to /s/a, and nothing to the
    // root.
    for (Node *n = folder; n && n != root && !n->isLeaf(); n = n->parent()) {
        if (n->isBundle())
            (void) n->bundleSize();
        n->setSize(n->size() + bytes);
    }
}

RSSearchController::Node *RSSearchController::createParentNodeForPath(const std::string &path)
{
    std::shared_ptr<Tree> tree;
    {
        std::lock_guard lock(m_locks->nodesToProcess);
        if (!m_tree)
            resetTreeLocked();
        // The local reference keeps the tree alive while folders are made without a continuous
        // lock. The returned node belongs to that tree and lives no longer than it.
        tree = m_tree;
    }
    return createParentNodeForPath(*tree, path);
}

RSSearchController::Node *RSSearchController::createParentNodeForPath(Tree &tree,
                                                                      const std::string &path)
{
    const std::string &source = tree.source;
    Node *current = tree.root.get();
    const size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    // The path is expected to lie below the source, whose length is simply cut off. For source /s
    // and path /s/a/b/f the folder is /s/a/b and the rest "/a/b", which becomes "a/b" and yields
    // the nodes /s/a and /s/a/b. A result directly in /s leaves nothing, so the root is returned.
    std::string rest = folder.size() > source.size() ? folder.substr(source.size()) : std::string();
    if (rest.size() >= 2 && rest[0] == '/')
        rest.erase(0, 1);
    std::string relative;
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos)
            end = rest.size();
        const std::string component = rest.substr(at, end - at);
        at = end + 1;
        if (component.empty())
            continue;
        relative += (relative.empty() ? "" : "/") + component;
        std::string full = source;
        // A source that ends in a slash, such as "/", gets no second one; the index keys would
        // otherwise not match the results' paths.
        if (full.empty() || full.back() != '/')
            full += '/';
        full += relative;
        std::lock_guard lock(m_locks->nodesToProcess);
        auto found = tree.index.find(full);
        if (found != tree.index.end()) {
            // The index holds plain pointers; the nodes themselves are owned by their parents'
            // child lists, which live as long as the tree.
            current = found->second;
            continue;
        }
        auto made = std::make_shared<Node>();
        made->setLeaf(false);
        made->setPath(full);
        current->appendSubnode(made);
        tree.index.emplace(full, made.get());
        current = made.get();
    }
    return current;
}

// Searches depth first below `node`; the start node's own path is not compared. Results are not
// descended into, and a null start gives null.
RSSearchController::Node *RSSearchController::existingNodeForPath(const std::string &path,
                                                                  Node *node)
{
    if (!node)
        return nullptr;
    for (const NodePtr &child : node->subnodes()) {
        if (child->path() == path)
            return child.get();
        if (!child->isLeaf())
            if (Node *found = existingNodeForPath(path, child.get()))
                return found;
    }
    return nullptr;
}

uint64_t RSSearchController::sizeOfNode(Node *node)
{
    if (!node)
        return 0;
    if (node->isLeaf())
        return node->size();
    if (node->isBundle())
        (void) node->bundleSize();
    std::vector<NodePtr> children;
    {
        // The children are copied so that the lock is free again before the recursion, which takes
        // it once more at every folder.
        std::lock_guard lock(m_locks->nodesToProcess);
        children = node->subnodes();
    }
    // Adds up the results below without storing anything; updateNodeSize does the storing. A
    // folder without children gives 0.
    uint64_t sum = 0;
    for (const NodePtr &child : children)
        sum += sizeOfNode(child.get());
    return sum;
}

void RSSearchController::updateNodeSize(Node *node)
{
    if (!node)
        return;
    // The node is set first and then each folder below it, every one from a fresh sum of its own
    // results, so the order of the visits does not affect the sizes.
    node->setSize(sizeOfNode(node));
    std::vector<NodePtr> children;
    {
        std::lock_guard lock(m_locks->nodesToProcess);
        children = node->subnodes();
    }
    for (const NodePtr &child : children)
        if (!child->isLeaf())
            updateNodeSize(child.get());
}

void RSSearchController::sortNodes(std::vector<NodePtr> &nodes,
                                   const std::vector<RSSortDescriptor> &order)
{
    std::stable_sort(nodes.begin(), nodes.end(), [&](const NodePtr &a, const NodePtr &b) {
        // The first key that tells two nodes apart decides. For sizes 5 and 3 with {"size", false}
        // the comparison gives 1, so the larger comes first. Nodes equal in every key keep their
        // present order, as the sort is stable.
        for (const RSSortDescriptor &d : order) {
            const int c = compareBy(d.key, *a, *b);
            if (c != 0)
                return d.ascending ? c < 0 : c > 0;
        }
        return false;
    });
}

void RSSearchController::resortNode(Node *node)
{
    std::vector<NodePtr> children = node->subnodes();
    // Sorting works on a copy, which setChildren then puts back along with the parent links. The
    // worker calls this with nodesToProcess held, so no lock may be taken here.
    sortNodes(children, m_sortDescriptors);
    setChildren(node, children);
    for (const NodePtr &child : children)
        if (!child->isLeaf())
            resortNode(child.get());
}

void RSSearchController::sortResultsAndUpdateGUI(Locks &locks)
{
    if (m_workerHook)
        m_workerHook("sort", nullptr);
    {
        std::lock_guard lock(locks.nodesToProcess);
        if (m_tree)
            resortNode(m_tree->root.get());
    }
    std::vector<RSSortDescriptor> order;
    {
        std::lock_guard lock(locks.searchResults);
        // The flat list has an order of its own, separate from the m_sortDescriptors used for the
        // tree. The two locks are taken one after the other, not nested.
        order = m_tableSortDescriptors;
        sortNodes(m_searchResults, order);
    }
    std::shared_ptr<std::atomic<bool>> alive = m_alive;
    // This runs on the worker, so the view update is handed to the main queue, where the flag
    // shows whether the controller still exists.
    Queue::main().async([this, alive] {
        if (alive->load())
            updateViews();
    });
}

void RSSearchController::updateViews()
{
    if (m_updateViewsHook)
        m_updateViewsHook();
}

// --- Marks ----------------------------------------------------------------------

void RSSearchController::setCheckboxesEnabled(bool enabled)
{
    m_enableCheckboxes = enabled;
    updateViews();
}

bool RSSearchController::nodeExists(const Node &node)
{
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing. An empty path never does.
    struct stat st;
    return !node.path().empty() && ::lstat(node.path().c_str(), &st) == 0;
}

std::vector<RSSearchController::NodePtr> RSSearchController::validFiles() const
{
    std::vector<NodePtr> copy;
    {
        // Only the copy is made under the lock; the disk checks run afterwards, so a slow volume
        // does not hold up the worker.
        std::lock_guard lock(m_locks->searchResults);
        copy = m_searchResults;
    }
    std::erase_if(copy, [](const NodePtr &n) { return !nodeExists(*n); });
    return copy;
}

std::vector<RSSearchController::NodePtr> RSSearchController::markedFiles() const
{
    std::vector<NodePtr> valid = validFiles();
    // This starts from validFiles, so a marked item that has vanished from disk is left out.
    std::erase_if(valid, [](const NodePtr &n) { return !n->state(); });
    return valid;
}

int RSSearchController::stateForNode(Node *node, bool locked)
{
    if (!node)
        return 0;
    if (node->isLeaf())
        return node->state() ? 1 : 0;
    std::unique_lock<std::mutex> lock;
    if (!locked)
        lock = std::unique_lock(m_locks->nodesToProcess);
    // A folder's state comes from its children: 1 if all are marked, 0 if all are unmarked, -1 if
    // mixed. Two marked and one unmarked give -1, and a mixed child counts on neither side, so it
    // makes its parent mixed too. The recursion passes `locked` as true because the mutex is
    // already held.
    size_t marked = 0, unmarked = 0;
    for (const NodePtr &child : node->subnodes()) {
        const int s = stateForNode(child.get(), true);
        marked += s == 1;
        unmarked += s == 0;
    }
    const size_t n = node->subnodes().size();
    // This test comes first, so a folder without children gives 1.
    if (marked == n)
        return 1;
    if (unmarked == n)
        return 0;
    return -1;
}

void RSSearchController::setStateForNode(bool marked, Node *node)
{
    if (!node)
        return;
    node->setState(marked);
    if (node->isLeaf())
        return;
    // The lock is released before the recursion, which takes it again for each folder. The
    // delegate is not told here; notifyDelegateOfMarkedChanges does that separately.
    std::vector<NodePtr> children;
    {
        std::lock_guard lock(m_locks->nodesToProcess);
        children = node->subnodes();
    }
    for (const NodePtr &child : children)
        setStateForNode(marked, child.get());
}

void RSSearchController::notifyDelegateOfMarkedChanges()
{
    if (m_delegate)
        m_delegate->searchControllerDidChangeNumberOfMarkedFiles(this);
}

void RSSearchController::setTableSortDescriptors(std::vector<RSSortDescriptor> order)
{
    m_tableSortDescriptors = std::move(order);
    {
        std::lock_guard lock(m_locks->searchResults);
        sortNodes(m_searchResults, m_tableSortDescriptors);
    }
    updateViews();
}

void RSSearchController::withTree(const std::function<void(Node *root)> &read) const
{
    // The lock is held for the whole of `read`, so `read` must not call methods that take it
    // again, such as sourceNode, or stateForNode on a folder without `locked`. It gets null when
    // there is no tree yet.
    std::lock_guard lock(m_locks->nodesToProcess);
    read(m_tree ? m_tree->root.get() : nullptr);
}

void RSSearchController::withList(
    const std::function<void(const std::vector<NodePtr> &)> &read) const
{
    // The same rule holds for the list: calling numberOfSearchResults or validFiles from within
    // `read` would lock the mutex a second time.
    std::lock_guard lock(m_locks->searchResults);
    read(m_searchResults);
}

} // namespace kr
