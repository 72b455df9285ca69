#pragma once

// The item cache of the space-recovery searches: every entry the first
// search of a root keeps, in walk order, so that the other searches of the
// same root replay it instead of walking the disk again, even while the
// first walk still fills it.
//
// A cache is an append-only doubly linked list of fixed records (one record
// per node: the fields, then the NUL-terminated name). The records of a list
// lie packed in large blocks of its own, so that a walk's passing
// allocations never land between them and leave holes the size of the
// cache behind; the blocks go together with the list. One writer appends;
// any number of readers follow with their own context and wait at the tail
// until the writer appends, freezes (the walk ended) or invalidates (the walk
// was cancelled or failed, or the cache was flushed). Invalidation detaches
// the list at once; its memory goes when the last reader has released its
// context, on a background thread. Never written to disk.
//
// Threads: every member may be called from any thread. Nodes stay valid as
// long as the reader's context (or the writing walk) holds the list.

#include "app/spacerecovery/cataloginfo.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

struct KRItemCacheNode
{
    UTCDateTime createDate;
    UTCDateTime contentModDate;
    UTCDateTime accessDate;
    // Seconds since 2001-01-01 of the last use; NaN when unknown (always on
    // Linux, which keeps no such date).
    double lastUsedDate;
    uint64_t logicalSize;  // bytes
    uint64_t physicalSize; // bytes allocated
    KRItemCacheNode *next;
    KRItemCacheNode *prev;
    KRItemCacheNode *parent;
    // The memo of the outermost package holding the node: nullptr while
    // unresolved, a node, or kNoBundle.
    KRItemCacheNode *bundle;
    uint16_t nodeFlags;

    // The whole root path for the first node of a list, else the entry's
    // own name (bytes as the file system has them).
    const char *name() const { return reinterpret_cast<const char *>(this + 1); }
};

// An unlinked node: freed with its deleter unless a cache takes it.
struct KRItemCacheNodeFree
{
    void operator()(KRItemCacheNode *node) const;
};
using KRItemCacheNodePtr = std::unique_ptr<KRItemCacheNode, KRItemCacheNodeFree>;

struct KRItemCacheTree;
class KRItemCache;

// One reader's position in a cache.
struct KRItemCacheContext
{
    std::shared_ptr<KRItemCache> cache;
    KRItemCacheTree *tree = nullptr;
    KRItemCacheNode *node = nullptr; // the node last returned
};

class KRItemCache : public std::enable_shared_from_this<KRItemCache>
{
public:
    // Marker of "held by no package" in a node's bundle memo.
    static KRItemCacheNode *const kNoBundle;

    KRItemCache();
    ~KRItemCache();
    KRItemCache(const KRItemCache &) = delete;
    KRItemCache &operator=(const KRItemCache &) = delete;

    // A new unlinked node. With `root` the name is the whole path, else the
    // text after the last "/" (a path without "/" gives none). Sizes are
    // data plus resource fork; lastUsedDate is NaN.
    static KRItemCacheNodePtr
    entryWithPath(std::string_view path, bool root, const KRCatalogInfo &info);
    // The same with the entry's own name (or the root's path) given.
    static KRItemCacheNodePtr entryWithName(std::string_view name, const KRCatalogInfo &info);
    // Refills an unlinked node made with room for at least `name` as
    // entryWithName would make it, with no links.
    static void fillEntry(KRItemCacheNode *node, std::string_view name, const KRCatalogInfo &info);

    // Appends `node` with `parent` as its folder and answers the cache's
    // copy of it (the given node is freed); the first node gets no parent.
    // Throws std::invalid_argument("cache frozen!") once the cache is frozen
    // or invalid.
    KRItemCacheNode *addEntry(KRItemCacheNodePtr node, KRItemCacheNode *parent);
    // The same for the node entryWithName(name, info) would make, made in
    // place.
    KRItemCacheNode *
    addEntry(std::string_view name, const KRCatalogInfo &info, KRItemCacheNode *parent);
    // The walk ended: readers end after the tail.
    void freeze();
    // Detaches the list; readers end at their next call.
    void invalidate();

    uint64_t count() const { return m_count.load(); }
    bool isFrozen() const;
    bool isInvalid() const;
    // Bytes of the list's blocks the nodes added have taken, for memory
    // figures: the nodes, the blocks' bookkeeping and the ends of the full
    // blocks left unused.
    uint64_t nodeBytes() const { return m_nodeBytes.load(); }

    // A reader's context; it holds the cache and the current list.
    std::unique_ptr<KRItemCacheContext> cacheContext();
    static void releaseCacheContext(std::unique_ptr<KRItemCacheContext> context);

    // The node after the context's node, and its full path in `path`; none
    // at the end of a frozen list or once the cache is invalid. Waits at the
    // tail of a list still being filled.
    KRItemCacheNode *nextEntry(KRItemCacheContext &context, std::string *path);
    // The node's full path: the head's name, then the names below it.
    std::optional<std::string> entryPath(const KRItemCacheNode *node,
                                         const KRItemCacheContext *context) const;
    static KRItemCacheNode *entryParent(const KRItemCacheNode *node) { return node->parent; }
    // The path of the outermost package holding `node` (never the node
    // itself), or none; the answer is memoized in the node.
    std::optional<std::string> entryBundle(KRItemCacheNode *node);
    // The node of that package, or nullptr.
    KRItemCacheNode *entryBundleNode(KRItemCacheNode *node);

    // How long a reader at the tail waits before looking again when nothing
    // wakes it.
    static constexpr auto kReaderPoll = std::chrono::milliseconds(100);

private:
    // Room for a node with a name of `nameLength` bytes at the end of the
    // list's last block (a new block when it is full); m_lock held.
    KRItemCacheNode *placeNode(size_t nameLength);
    KRItemCacheNode *appendLocked(KRItemCacheNode *node, KRItemCacheNode *parent);
    std::string pathBelow(const KRItemCacheNode *head, const KRItemCacheNode *node) const;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    KRItemCacheTree *m_tree;
    std::atomic<uint64_t> m_count{0};
    std::atomic<uint64_t> m_nodeBytes{0};
    bool m_frozen = false;
    bool m_invalid = false;
};

} // namespace kr
