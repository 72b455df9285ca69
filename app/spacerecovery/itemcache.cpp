/*
 * Keeps the entries of a walk as one linked list in the order they were added, with parent links
 * that turn any node back into a path. One side appends nodes until the list is frozen or
 * invalidated, while reader contexts step through it with nextEntry and wait at the tail as long
 * as it may still grow. The mutex guards the links and the two state flags. The nodes belong to a
 * separately counted tree, so a reader's nodes outlive invalidation until its context is released.
 */
#include "app/spacerecovery/itemcache.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace kr {

// The list of a cache. `holders` counts the cache's own hold (dropped when
// the cache is invalidated or destroyed) and one per reader context; the
// last to let go frees the nodes. The nodes lie in blocks, each starting
// with a link to the block before it.
struct KRItemCacheTree
{
    // Set by the first append and never changed afterwards; its name is the start of every path
    // built from the list.
    KRItemCacheNode *head = nullptr;
    KRItemCacheNode *tail = nullptr;
    std::atomic<uint32_t> holders{1};
    uint64_t count = 0;
    char *block = nullptr;
    size_t blockSize = 0;
    size_t blockUsed = 0;
};

namespace {

// A marker compared by address alone: it lets a node record "no bundle" apart from null, which
// means not worked out yet.
KRItemCacheNode kNoBundleNode{};

// Lists up to this many nodes are freed at once by whoever lets go last;
// longer ones on a thread of their own, so that the main thread never waits
// for them.
constexpr uint64_t kFreeInPlace = 8192;

// Nodes are placed in blocks of this size (a longer root path gets a block
// of its own size), each after a header that links the blocks.
constexpr size_t kBlockBytes = 64 * 1024;
constexpr size_t kBlockHeader = alignof(std::max_align_t);
static_assert(kBlockHeader >= sizeof(char *) && kBlockHeader % alignof(KRItemCacheNode) == 0);

// Room for the node, its name and the terminator, rounded up so that the next node in the block is
// aligned too: with an alignment of 8, 123 bytes become 128.
size_t nodeSize(size_t nameLength)
{
    const size_t bytes = sizeof(KRItemCacheNode) + nameLength + 1;
    return (bytes + alignof(KRItemCacheNode) - 1) / alignof(KRItemCacheNode)
           * alignof(KRItemCacheNode);
}

void freeNodes(KRItemCacheTree *tree)
{
    char *block = tree->block;
    while (block) {
        char *before;
        // The link lies inside the block, so it has to be read before the block is freed.
        std::memcpy(&before, block, sizeof before);
        std::free(block);
        block = before;
    }
    delete tree;
}

void releaseTree(KRItemCacheTree *tree)
{
    // fetch_sub answers the count before the drop, so 1 marks the last holder. The acquire-release
    // order makes the other holders' work on the nodes visible before they are freed.
    if (!tree || tree->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (tree->count <= kFreeInPlace)
        freeNodes(tree);
    else
        std::thread(freeNodes, tree).detach();
}

} // namespace

KRItemCacheNode *const KRItemCache::kNoBundle = &kNoBundleNode;

void KRItemCacheNodeFree::operator()(KRItemCacheNode *node) const
{
    std::free(node);
}

KRItemCache::KRItemCache()
    : m_tree(new KRItemCacheTree)
{}

KRItemCache::~KRItemCache()
{
    invalidate();
}

KRItemCacheNodePtr KRItemCache::entryWithName(std::string_view name, const KRCatalogInfo &info)
{
    void *block = std::malloc(sizeof(KRItemCacheNode) + name.size() + 1);
    if (!block)
        return nullptr;
    auto *node = new (block) KRItemCacheNode{};
    fillEntry(node, name, info);
    return KRItemCacheNodePtr(node);
}

// `node` must have room behind it for the name and its terminator. All links are reset, so this
// must run before the node is appended.
void KRItemCache::fillEntry(KRItemCacheNode *node, std::string_view name, const KRCatalogInfo &info)
{
    *node = KRItemCacheNode{};
    std::memcpy(reinterpret_cast<char *>(node + 1), name.data(), name.size());
    reinterpret_cast<char *>(node + 1)[name.size()] = '\0';
    node->createDate = info.createDate;
    node->contentModDate = info.contentModDate;
    node->accessDate = info.accessDate;
    // Linux keeps no last-used date.
    node->lastUsedDate = NAN;
    node->logicalSize = info.logicalSize();
    node->physicalSize = info.physicalSize();
    node->nodeFlags = info.nodeFlags;
}

KRItemCacheNodePtr
KRItemCache::entryWithPath(std::string_view path, bool root, const KRCatalogInfo &info)
{
    // The root keeps its whole path as its name; other entries keep the last component, so
    // "/data/a/b.txt" gives "b.txt". A path without a slash gives null.
    if (root)
        return entryWithName(path, info);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return nullptr;
    return entryWithName(path.substr(slash + 1), info);
}

// Hands out raw storage and needs m_lock held and m_tree present. Blocks never move, so node
// pointers stay good until the tree is freed. If 96 bytes are left and 128 are needed, those 96
// stay unused and are counted in m_nodeBytes together with the new block's header.
KRItemCacheNode *KRItemCache::placeNode(size_t nameLength)
{
    KRItemCacheTree &tree = *m_tree;
    const size_t bytes = nodeSize(nameLength);
    if (!tree.block || tree.blockSize - tree.blockUsed < bytes) {
        const size_t size = std::max(kBlockBytes, kBlockHeader + bytes);
        char *block = static_cast<char *>(std::malloc(size));
        if (!block)
            throw std::bad_alloc();
        std::memcpy(block, &tree.block, sizeof tree.block);
        // The unused end of the full block, the new block's header and the
        // allocator's bookkeeping word.
        m_nodeBytes.fetch_add((tree.block ? tree.blockSize - tree.blockUsed : 0) + kBlockHeader
                                  + sizeof(size_t),
                              std::memory_order_relaxed);
        tree.block = block;
        tree.blockSize = size;
        tree.blockUsed = kBlockHeader;
    }
    auto *node = reinterpret_cast<KRItemCacheNode *>(tree.block + tree.blockUsed);
    tree.blockUsed += bytes;
    m_nodeBytes.fetch_add(bytes, std::memory_order_relaxed);
    return node;
}

KRItemCacheNode *KRItemCache::addEntry(KRItemCacheNodePtr owned, KRItemCacheNode *parent)
{
    std::lock_guard lock(m_lock);
    if (m_frozen || m_invalid)
        throw std::invalid_argument("cache frozen!");
    if (!owned)
        return nullptr;
    const size_t nameLength = std::strlen(owned->name());
    KRItemCacheNode *node = placeNode(nameLength);
    std::memcpy(static_cast<void *>(node), owned.get(), sizeof(KRItemCacheNode) + nameLength + 1);
    owned.reset();
    // The copy takes its place in this list alone, so links carried over from the single node are
    // dropped.
    node->next = node->prev = node->parent = nullptr;
    return appendLocked(node, parent);
}

KRItemCacheNode *
KRItemCache::addEntry(std::string_view name, const KRCatalogInfo &info, KRItemCacheNode *parent)
{
    std::lock_guard lock(m_lock);
    if (m_frozen || m_invalid)
        throw std::invalid_argument("cache frozen!");
    KRItemCacheNode *node = new (placeNode(name.size())) KRItemCacheNode{};
    fillEntry(node, name, info);
    return appendLocked(node, parent);
}

KRItemCacheNode *KRItemCache::appendLocked(KRItemCacheNode *node, KRItemCacheNode *parent)
{
    m_count.fetch_add(1, std::memory_order_relaxed);
    ++m_tree->count;
    // The first node becomes the head and its `parent` argument is ignored, which is what ends
    // every climb through the parents.
    if (!m_tree->head) {
        m_tree->head = m_tree->tail = node;
    } else {
        node->parent = parent;
        node->prev = m_tree->tail;
        m_tree->tail->next = node;
        m_tree->tail = node;
    }
    m_changed.notify_all();
    return node;
}

void KRItemCache::freeze()
{
    {
        std::lock_guard lock(m_lock);
        m_frozen = true;
    }
    m_changed.notify_all();
}

void KRItemCache::invalidate()
{
    KRItemCacheTree *tree;
    {
        std::lock_guard lock(m_lock);
        // Taking the pointer out under the lock makes a second call harmless, as releaseTree
        // ignores null. The release itself comes after the lock is dropped, since it may free many
        // blocks.
        tree = std::exchange(m_tree, nullptr);
        m_invalid = true;
        m_frozen = true;
    }
    m_changed.notify_all();
    releaseTree(tree);
}

bool KRItemCache::isFrozen() const
{
    std::lock_guard lock(m_lock);
    return m_frozen;
}

bool KRItemCache::isInvalid() const
{
    std::lock_guard lock(m_lock);
    return m_invalid;
}

std::unique_ptr<KRItemCacheContext> KRItemCache::cacheContext()
{
    auto context = std::make_unique<KRItemCacheContext>();
    context->cache = shared_from_this();
    std::lock_guard lock(m_lock);
    if (m_tree) {
        // The cache's own hold cannot go while the lock is held, so the count is at least 1 here.
        // After invalidation the context stays without a tree and nextEntry answers null.
        m_tree->holders.fetch_add(1, std::memory_order_relaxed);
        context->tree = m_tree;
    }
    return context;
}

void KRItemCache::releaseCacheContext(std::unique_ptr<KRItemCacheContext> context)
{
    if (!context)
        return;
    // Nodes obtained through this context may be freed here, unless the cache or another context
    // still holds the tree.
    releaseTree(std::exchange(context->tree, nullptr));
    context->node = nullptr;
    context.reset();
}

KRItemCacheNode *KRItemCache::nextEntry(KRItemCacheContext &context, std::string *path)
{
    std::unique_lock lock(m_lock);
    KRItemCacheNode *found = nullptr;
    for (;;) {
        if (m_invalid || !context.tree)
            return nullptr;
        // Looking for a node before testing m_frozen lets readers finish a frozen list. At the end
        // context.node stays on the last node, so a later call resumes there.
        found = context.node ? context.node->next : context.tree->head;
        if (found)
            break;
        // A frozen list ends at its tail; one still filling is waited for.
        if (m_frozen)
            return nullptr;
        m_changed.wait_for(lock, kReaderPoll);
    }
    // The path can be built without the lock: the context's hold keeps the nodes alive, and parent
    // links are set before a node becomes reachable.
    lock.unlock();
    context.node = found;
    if (path) {
        if (found == context.tree->head)
            *path = found->name();
        else
            *path = pathBelow(context.tree->head, found);
    }
    return found;
}

std::string KRItemCache::pathBelow(const KRItemCacheNode *head, const KRItemCacheNode *node) const
{
    std::vector<const char *> names;
    size_t length = std::strlen(head->name());
    for (const KRItemCacheNode *n = node; n && n != head && n->parent; n = n->parent) {
        names.push_back(n->name());
        length += std::strlen(n->name()) + 1;
    }
    std::string path;
    path.reserve(length);
    path = head->name();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        // A root named "/" already ends in a slash, so "usr" and "lib" below it give "/usr/lib",
        // while "/data" gets one added.
        if (path.empty() || path.back() != '/')
            path += '/';
        path += *it;
    }
    return path;
}

std::optional<std::string> KRItemCache::entryPath(const KRItemCacheNode *node,
                                                  const KRItemCacheContext *context) const
{
    const KRItemCacheNode *head = nullptr;
    {
        std::lock_guard lock(m_lock);
        if (m_tree)
            head = m_tree->head;
    }
    // After invalidation the cache has no tree of its own, but a context that still holds one can
    // supply the head.
    if (!head && context && context->tree)
        head = context->tree->head;
    if (!head || !node)
        return std::nullopt;
    if (node == head)
        return std::string(head->name());
    return pathBelow(head, node);
}

// Climbs to the highest flagged ancestor below the first unflagged one and remembers it in the
// node. With App.app and Contents flagged under an unflagged root, a file in Contents gets
// App.app. The climb starts at the parent, so a node is never its own bundle.
KRItemCacheNode *KRItemCache::entryBundleNode(KRItemCacheNode *node)
{
    std::lock_guard lock(m_lock);
    if (node->bundle == kNoBundle)
        return nullptr;
    if (node->bundle)
        return node->bundle;
    if (!(node->nodeFlags & KRNodeInPackage)) {
        node->bundle = kNoBundle;
        return nullptr;
    }
    for (KRItemCacheNode *a = node->parent; a; a = a->parent) {
        KRItemCacheNode *above = a->parent;
        // The head was reached without an unflagged node above `a`; nothing is remembered, so the
        // next call climbs again.
        if (!above)
            return nullptr;
        if (!(above->nodeFlags & KRNodeInPackage)) {
            node->bundle = (a->nodeFlags & KRNodeInPackage) ? a : kNoBundle;
            return node->bundle == kNoBundle ? nullptr : node->bundle;
        }
    }
    return nullptr;
}

std::optional<std::string> KRItemCache::entryBundle(KRItemCacheNode *node)
{
    KRItemCacheNode *bundle = entryBundleNode(node);
    if (!bundle)
        return std::nullopt;
    // Paths are built from the list this node belongs to: walk to its head.
    const KRItemCacheNode *head = bundle;
    // Climbing instead of asking m_tree keeps this working after invalidation, as long as a
    // context holds the nodes.
    while (head->parent)
        head = head->parent;
    return pathBelow(head, bundle);
}

} // namespace kr
