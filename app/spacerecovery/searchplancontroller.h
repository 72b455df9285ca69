#pragma once

// RSSearchController: one space-recovery plan's results. It takes the
// result dictionaries of the plan's item searches, keeps them as a flat list
// (the list view's rows) and, on a worker of its own, places each into a
// tree of folder nodes below the search root (the outline view's rows),
// summing folder sizes and keeping both forms sorted. It keeps the user's
// marks, answers which marked results still exist, counts what is pending
// and tells its delegate (the tool pane) when marks change, when the plan is
// switched on or off and when the worker has finished.
//
// Threads: every public call and every delegate message is on the main
// thread. The worker ("kr.rs.worker", a task on the global queue) runs from
// beginSearch() until it reports completion; meanwhile the tree lock guards
// the queue, the pending count and every node's children, and the list lock
// the flat list; the two are never held together. Views read the tree and the
// list only under these locks (withTree(), withList()). Clearing the results
// or changing the source gives the plan a new tree; a worker still placing a
// node keeps the tree it took until it lets go, so that clearing never frees
// folders it still sums.
//
// Sizes are bytes. The tree's own order is size, largest first; the list's
// order follows the list view's column headers.

#include "app/spacerecovery/searchoptions.h"
#include "app/spacerecovery/searchresult.h"
#include "platform/value.h"

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kr {

class RSSearchController;

// The tool pane's side; every message on the main thread, the defaults do
// nothing.
class RSSearchControllerDelegate
{
public:
    virtual ~RSSearchControllerDelegate() = default;
    virtual void searchControllerDidChangeNumberOfMarkedFiles(RSSearchController *) {}
    virtual void searchControllerDidChangeState(RSSearchController *) {}
    virtual void searchControllerDidFinishWorking(RSSearchController *) {}
};

// One key of an order: "size", "displayName", "modificationDate",
// "creationDate", "accessDate" or "kind".
struct RSSortDescriptor
{
    std::string key;
    bool ascending = false;
    bool operator==(const RSSortDescriptor &) const = default;
};

class RSSearchController
{
public:
    using Node = RSSearchResultNode;
    using NodePtr = std::shared_ptr<RSSearchResultNode>;

    // The pending count of a cancelled search.
    static constexpr uint64_t kCancelMarker = ~uint64_t(0);
    // Log locations of the worker's failures.
    static constexpr unsigned kNodeExceptionLocation = 1077;
    static constexpr unsigned kWorkerExceptionLocation = 1099;

    RSSearchController();
    // Cancels a running search and waits for its worker.
    virtual ~RSSearchController();
    RSSearchController(const RSSearchController &) = delete;
    RSSearchController &operator=(const RSSearchController &) = delete;

    // --- Properties ----------------------------------------------------------
    // Keeps the path and makes a new empty root node for it.
    void setSourcePath(const std::string &path);
    const std::string &sourcePath() const { return m_sourcePath; }
    int32_t tag() const { return m_tag; }
    virtual void setTag(int32_t tag) { m_tag = tag; }
    // During a run, the prepared calls of this plan's searches.
    const std::any &representedObject() const { return m_representedObject; }
    void setRepresentedObject(std::any object) { m_representedObject = std::move(object); }
    RSSearchControllerDelegate *delegate() const { return m_delegate; }
    void setDelegate(RSSearchControllerDelegate *delegate) { m_delegate = delegate; }
    // The plan is on.
    bool state() const { return m_state; }
    virtual void setState(bool on) { m_state = on; }
    size_t numberOfSearchResults() const;

    // --- Search --------------------------------------------------------------
    void beginSearch();
    // The count of new results; 0 and nothing taken when not searching.
    size_t addSearchResults(const Value::Array &results);
    void endSearch();
    void cancelSearch();
    void clearResults();
    void replaceDuplicateMaster(const std::string &oldMaster, const std::string &newMaster);
    bool isSearching() const { return m_searching.load(); }
    bool isWorking() const { return m_threadActive.load(); }
    // Queued plus being placed (a cancelled search counts 0).
    uint64_t nodesToProcessCount() const;

    // --- Tree and sizes ------------------------------------------------------
    Node *createParentNodeForPath(const std::string &path);
    // Depth-first below `node`: the node whose path is `path`, or none.
    // Takes no lock.
    static Node *existingNodeForPath(const std::string &path, Node *node);
    uint64_t sizeOfNode(Node *node);
    void updateNodeSize(Node *node);
    Node *sourceNode() const;

    // --- Marks ---------------------------------------------------------------
    void setCheckboxesEnabled(bool enabled);
    bool checkboxesEnabled() const { return m_enableCheckboxes; }
    static bool nodeExists(const Node &node);
    std::vector<NodePtr> validFiles() const;
    std::vector<NodePtr> markedFiles() const;
    // 1 marked, 0 unmarked, -1 mixed. A folder is marked when every child
    // is (or it has none), unmarked when no child is marked or mixed, else
    // mixed. Takes the tree lock itself unless `locked`.
    int stateForNode(Node *node, bool locked = false);
    // A leaf, or a folder and everything below it.
    void setStateForNode(bool marked, Node *node);
    void notifyDelegateOfMarkedChanges();
    const std::vector<RSSortDescriptor> &tableSortDescriptors() const
    {
        return m_tableSortDescriptors;
    }
    void setTableSortDescriptors(std::vector<RSSortDescriptor> order);

    // --- Views ---------------------------------------------------------------
    // Runs `read` with the tree lock held (the outline view's reads).
    void withTree(const std::function<void(Node *root)> &read) const;
    // Runs `read` with the list lock held (the list view's reads).
    void withList(const std::function<void(const std::vector<NodePtr> &)> &read) const;
    // Sorts `nodes` by `order`.
    static void sortNodes(std::vector<NodePtr> &nodes, const std::vector<RSSortDescriptor> &order);
    // Reloads the views; called on the main thread after each sort and by
    // clearResults() (the base calls the update hook).
    virtual void updateViews();
    void setUpdateViewsHook(std::function<void()> hook) { m_updateViewsHook = std::move(hook); }

    // Test seams: called by the worker with "place" before it places a node,
    // with "sum" and the node's folder before it adds the node's size to the
    // folders above it, and with "sort" (no node) before it sorts (may
    // throw, as a failing step would); and the wait used by beginSearch().
    void setWorkerHook(std::function<void(const char *step, Node *node)> hook)
    {
        m_workerHook = std::move(hook);
    }
    void setWaitHook(std::function<void(double seconds)> wait) { m_waitHook = std::move(wait); }

private:
    struct Locks;
    // The folder tree below the source and its index of folders and placed
    // results by path; replaced whole, never emptied in place.
    struct Tree
    {
        std::string source;
        NodePtr root;
        std::unordered_map<std::string, Node *> index;
    };
    // A new empty tree for the source path; tree lock held.
    void resetTreeLocked();
    Node *createParentNodeForPath(Tree &tree, const std::string &path);
    void workerThread(std::shared_ptr<Locks> locks);
    void workerThreadCompleted();
    void sortResultsAndUpdateGUI(Locks &locks);
    void resortNode(Node *node);
    void addToFolderSizes(const Tree &tree, Node *folder, uint64_t bytes);
    void waitInEventLoop(double seconds);

    std::string m_sourcePath;
    // The current tree (tree lock).
    std::shared_ptr<Tree> m_tree;
    std::vector<RSSortDescriptor> m_sortDescriptors;
    std::vector<RSSortDescriptor> m_tableSortDescriptors;
    std::unordered_map<std::string, std::vector<NodePtr>> m_duplicateMap;
    std::unordered_map<std::string, NodePtr> m_nodeMap;
    std::any m_representedObject;
    int32_t m_tag = 0;
    bool m_state = false;
    bool m_enableCheckboxes = false;
    RSSearchControllerDelegate *m_delegate = nullptr;

    // The flat list (list lock).
    std::vector<NodePtr> m_searchResults;
    // Queue and pending count (tree lock).
    std::vector<NodePtr> m_nodesToProcess;
    uint64_t m_nodesQueuedForProcessingCount = 0;
    std::shared_ptr<Locks> m_locks;
    std::atomic<bool> m_searching{false};
    std::atomic<bool> m_threadActive{false};
    std::shared_ptr<std::atomic<bool>> m_alive;

    std::function<void()> m_updateViewsHook;
    std::function<void(const char *, Node *)> m_workerHook;
    std::function<void(double)> m_waitHook;
};

} // namespace kr
