#pragma once

// The layer under every B-tree of the volume (catalog, extents overflow,
// attributes, hot files):
// - HFSPlusBTreeFile opens a B-tree file, keeps a host-order copy of its
//   header record and its free-node map and caches node images; nodes that
//   nobody references wait in a least-recently-released queue, and the
//   oldest is dropped (written first when dirty) once the queue exceeds the
//   cache limit.
// - HFSPlusBTreeNode is one cached node image (big-endian, exactly as on
//   disk). Record offsets are checked once when the image is loaded, so a
//   record handed out always lies inside the image; the editing operations
//   keep them sound and mark the node dirty.
// Dirty nodes reach the disk on flush() or when they are evicted. A write
// that fails leaves the node dirty and in the cache (parked outside the
// queue) so the next flush tries again and reports it. While the tree pins
// dirty nodes (setPinsDirtyNodes), eviction never writes: dirty nodes are
// parked until the next flush, so a round that moves the tree's own file
// can write them at the file's new place only.
// - HFSPlusBTreeNodeView is a read-only look at a node image someone else
//   holds (a cached node, a read buffer), its record offsets checked the
//   same way.
// - HFSPlusBTreeBulkIterator walks the used nodes in node order, reading the
//   file in pieces of about 1 MiB, the next pieces read ahead on a thread of
//   its own while the walk takes the nodes of the last one.
// The objects take no locks: one thread at a time uses them (the main thread
// while the volume opens, later the running task, which holds the gate); the
// bulk iterator's own threads only read the device.

#include "krdefrag/HFSPlus/hfsplusfile.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

class HFSPlusBTreeFile;

// One node image (big-endian, as on disk) held elsewhere, for reading. The
// record offsets are checked when the view is made, so a record handed out
// always lies inside the image; a node that fails the check shows no
// records. Valid while the image is.
class HFSPlusBTreeNodeView
{
public:
    HFSPlusBTreeNodeView() = default;
    HFSPlusBTreeNodeView(const uint8_t *data, uint32_t size)
        : m_data(data)
        , m_size(size)
        , m_wellFormed(recordOffsetsAreSound(data, size))
    {}

    // Whether the view shows a node at all.
    explicit operator bool() const { return m_data != nullptr; }
    const uint8_t *data() const { return m_data; }
    uint32_t size() const { return m_size; }
    uint32_t fLink() const { return hfs::be32(m_data); }
    int8_t kind() const { return int8_t(m_data[8]); }
    uint8_t height() const { return m_data[9]; }
    bool isWellFormed() const { return m_wellFormed; }
    // 0 for a node whose record offsets are not sound.
    uint16_t recordCount() const { return m_wellFormed ? hfs::be16(m_data + 10) : 0; }
    // Record i (below recordCount()), or null.
    const uint8_t *recordDataAtIndex(uint32_t i) const
    {
        return i < recordCount() ? m_data + offsetSlot(i) : nullptr;
    }
    uint32_t recordSizeAtIndex(uint32_t i) const
    {
        return i < recordCount() ? uint32_t(offsetSlot(i + 1) - offsetSlot(i)) : 0;
    }

    // Whether the record offsets of the image are in order and inside it.
    static bool recordOffsetsAreSound(const uint8_t *data, uint32_t size);

private:
    friend class HFSPlusBTreeNode;
    HFSPlusBTreeNodeView(const uint8_t *data, uint32_t size, bool wellFormed)
        : m_data(data)
        , m_size(size)
        , m_wellFormed(wellFormed)
    {}
    uint16_t offsetSlot(uint32_t i) const { return hfs::be16(m_data + m_size - 2 - 2 * i); }

    const uint8_t *m_data = nullptr;
    uint32_t m_size = 0;
    bool m_wellFormed = false;
};

class HFSPlusBTreeNode
{
public:
    // The node's image is `data` when given, else zeros until it is read.
    HFSPlusBTreeNode(HFSPlusBTreeFile &btree, uint32_t index, const uint8_t *data = nullptr);

    uint32_t index() const { return m_index; }
    uint32_t size() const { return uint32_t(m_data.size()); }
    const uint8_t *data() const { return m_data.data(); }
    uint8_t *mutableData() { return m_data.data(); }

    uint32_t fLink() const { return hfs::be32(m_data.data()); }
    uint32_t bLink() const { return hfs::be32(m_data.data() + 4); }
    int8_t kind() const { return int8_t(m_data[8]); }
    uint8_t height() const { return m_data[9]; }
    // 0 for a node whose record offsets are not sound.
    uint16_t recordCount() const { return m_wellFormed ? hfs::be16(m_data.data() + 10) : 0; }
    // Bytes between the end of the last record and the offset slots.
    uint32_t freeSpace() const;

    void setFLink(uint32_t v);
    void setBLink(uint32_t v);
    void setHeight(uint8_t v);
    void setKind(int8_t v);

    // Formats the image as an empty node of the kind (height 1 for a leaf,
    // 2 for an index node, else 0; callers set the real height).
    void setupNewNode(int8_t kind);
    // Replaces record `index` by data of the same size that begins with the
    // same key.
    KRStatus setRecordData(const uint8_t *data, uint32_t size, uint32_t index);
    // Inserts a record before record `index` (at the end when it equals
    // recordCount()); in a leaf the tree's leaf-record count goes up.
    KRStatus insertRecordData(const uint8_t *data, uint32_t size, uint32_t index);
    // Removes record `index`; in a leaf the tree's leaf-record count goes
    // down.
    KRStatus deleteRecordAtIndex(uint32_t index);
    // Whether the record offsets are in order and inside the node.
    bool isWellFormed() const { return m_wellFormed; }

    // Record i (below recordCount()), or null.
    const uint8_t *recordDataAtIndex(uint32_t i) const;
    uint32_t recordSizeAtIndex(uint32_t i) const;

    bool dirty() const { return m_dirty; }
    void setDirty(bool d) { m_dirty = d; }
    // Writes the image when dirty; a failed write is logged, answers false
    // and leaves the node dirty.
    bool flush();

    // Checks the record offsets of the loaded image.
    void validate();
    // The image as it is now, offsets as last checked; valid while the node
    // is unchanged.
    HFSPlusBTreeNodeView view() const
    {
        return HFSPlusBTreeNodeView(m_data.data(), uint32_t(m_data.size()), m_wellFormed);
    }

private:
    friend class HFSPlusBTreeFile;
    friend class HFSPlusNodeRef;
    uint16_t offsetSlot(uint32_t i) const
    {
        return hfs::be16(m_data.data() + m_data.size() - 2 - 2 * i);
    }
    void setOffsetSlot(uint32_t i, uint16_t v)
    {
        hfs::putBe16(m_data.data() + m_data.size() - 2 - 2 * i, v);
    }

    HFSPlusBTreeFile &m_btree;
    uint32_t m_index;
    std::vector<uint8_t> m_data;
    bool m_dirty = false;
    bool m_wellFormed = false;
    bool m_parked = false; // unreferenced, dirty, outside the queue until a flush
    uint32_t m_cacheRetainCount = 0;
    HFSPlusBTreeNode *m_cachePrevLink = nullptr;
    HFSPlusBTreeNode *m_cacheNextLink = nullptr;
};

// A referenced node; releases its reference when it goes.
class HFSPlusNodeRef
{
public:
    HFSPlusNodeRef() = default;
    explicit HFSPlusNodeRef(HFSPlusBTreeNode *node)
        : m_node(node)
    {}
    HFSPlusNodeRef(HFSPlusNodeRef &&o) noexcept
        : m_node(std::exchange(o.m_node, nullptr))
    {}
    HFSPlusNodeRef &operator=(HFSPlusNodeRef &&o) noexcept;
    ~HFSPlusNodeRef() { reset(); }
    void reset();
    HFSPlusBTreeNode *operator->() const { return m_node; }
    HFSPlusBTreeNode *get() const { return m_node; }
    explicit operator bool() const { return m_node != nullptr; }

private:
    HFSPlusBTreeNode *m_node = nullptr;
};

class HFSPlusBTreeFile : public HFSPlusFile
{
public:
    ~HFSPlusBTreeFile() override;

    uint32_t rootNode() const { return m_header.rootNode; }
    uint32_t firstLeafNode() const { return m_header.firstLeafNode; }
    uint32_t lastLeafNode() const { return m_header.lastLeafNode; }
    uint32_t freeNodes() const { return m_header.freeNodes; }
    uint32_t nodeCount() const { return m_header.totalNodes; }
    uint32_t nodeSize() const { return m_header.nodeSize; }
    uint16_t treeDepth() const { return m_header.treeDepth; }
    uint32_t leafRecords() const { return m_header.leafRecords; }
    const hfs::BTHeaderRec &headerRecord() const { return m_header; }
    const std::vector<uint8_t> &freeNodeMap() const { return m_freeNodeMap; }
    // Whether the map marks the node as used.
    bool isNodeUsed(uint32_t index) const;

    void setFirstLeafNode(uint32_t node);
    void setLastLeafNode(uint32_t node);
    // The lowest free node number; 0 when there is none.
    uint32_t getNextFreeNodeIndex() const;
    // Map bit and free-node count; a cached image of a freed node is zeroed.
    void markNodeAsFree(uint32_t index);
    void markNodeAsUsed(uint32_t index);
    // Depth +/- 1 with `newRoot` as the root.
    KRStatus incrementTreeDepth(uint32_t newRoot);
    KRStatus decrementTreeDepth(uint32_t newRoot);
    KRStatus incrementLeafRecordCount();
    KRStatus decrementLeafRecordCount();

    uint64_t nodeCacheSize() const { return m_nodeCacheLimit * nodeSize(); }
    void setNodeCacheSize(uint64_t bytes) { m_nodeCacheLimit = bytes / nodeSize(); }
    // Unreferenced nodes waiting in the cache.
    uint64_t cachedNodeCount() const { return m_nodeCacheCount; }
    // Every cached node (referenced, queued or parked), and the dirty ones.
    size_t cachedNodeTotal() const { return m_nodeCacheTOC.size(); }
    // The cached node with that index, or null; takes no reference.
    const HFSPlusBTreeNode *cachedNodeIfPresent(uint32_t index) const
    {
        auto it = m_nodeCacheTOC.find(index);
        return it == m_nodeCacheTOC.end() ? nullptr : it->second.get();
    }
    size_t dirtyNodeCount() const;
    // While set, eviction parks dirty nodes instead of writing them; they
    // are written by the next flush().
    void setPinsDirtyNodes(bool pin) { m_pinDirty = pin; }
    bool pinsDirtyNodes() const { return m_pinDirty; }

    // A referenced node, from the cache or read (or taken from `data`, the
    // node's image, when given).
    KRResult<HFSPlusNodeRef> cachedNodeWithIndex(uint32_t index, const uint8_t *data = nullptr);
    void cachedNodeRelease(HFSPlusBTreeNode *node);

    KRStatus readNode(uint32_t index, uint8_t *buf) const;
    KRStatus writeNode(uint32_t index, const uint8_t *buf);

    // Writes the header record and the map records when they changed, then
    // every dirty cached node in node order; false when anything failed
    // (logged as a warning). Whatever failed stays dirty for the next try.
    virtual bool flush();

    // Where a key lies in the tree: the leaf reached by the descent and the
    // last record of it whose key is not above the search key (-1: none).
    struct SearchResult
    {
        HFSPlusNodeRef leaf;
        int index = -1;
        bool exact = false;
    };

protected:
    // Writes the given dirty nodes, several at a time; false when any failed.
    bool flushNodes(const std::vector<HFSPlusBTreeNode *> &nodes);

    HFSPlusBTreeFile(HFSPlusVolume &volume, uint32_t fileID);
    // Opens the tree: header checks, map records.
    KRStatus initialize();

    // Compares a search key with the key at the start of a record;
    // `bad` is set when the record's key does not fit in the record.
    virtual int compareKeys(const uint8_t *searchKey,
                            const uint8_t *record,
                            uint32_t recordSize,
                            bool &bad) const = 0;
    // The error for a node of a kind the descent cannot use.
    virtual KRDefragError inconsistent() const = 0;
    // Descends from the root to the leaf for the key. With `otherKindsAreLeaves`
    // every node that is not an index node is scanned as a leaf.
    KRResult<SearchResult> search(const uint8_t *searchKey, bool otherKindsAreLeaves = false);
    // Scans one leaf for the key.
    KRResult<SearchResult> scanLeaf(HFSPlusNodeRef leaf, const uint8_t *searchKey);
    // A binary search of one node's sorted records: the last whose key is
    // not above the search key (-1: none), whether it equals it, and whether
    // a key met on the way did not fit in its record.
    struct Placement
    {
        int index = -1;
        bool exact = false;
        bool bad = false;
    };
    Placement placeInNode(const HFSPlusBTreeNode &node, const uint8_t *searchKey) const;
    // The header copy for changes in place; marks it for write-back.
    hfs::BTHeaderRec &mutableHeaderRecord()
    {
        m_updated = true;
        return m_header;
    }

private:
    KRStatus loadMapRecords();
    KRStatus updateHeaderAndMapRecords();
    void cachedNodeDealloc(HFSPlusBTreeNode *node);
    void queueUnlink(HFSPlusBTreeNode *n);
    void queueAtTail(HFSPlusBTreeNode *n);
    void trimQueue();

    hfs::BTHeaderRec m_header{};
    std::unordered_map<uint32_t, std::unique_ptr<HFSPlusBTreeNode>> m_nodeCacheTOC;
    uint64_t m_nodeCacheCount = 0;
    uint64_t m_nodeCacheLimit = 0;
    std::vector<uint8_t> m_freeNodeMap;
    bool m_updated = false;
    bool m_pinDirty = false;
    HFSPlusBTreeNode *m_nodeCacheQHead = nullptr;
    HFSPlusBTreeNode *m_nodeCacheQTail = nullptr;
};

// The tree's used nodes (as its map was when the iterator was made) in node
// order. The file is read in pieces of about 1 MiB, each from the next used
// node on; the places of all pieces on the device are worked out when the
// iterator is made, and a reader thread of the iterator reads up to
// kPiecesAhead pieces ahead of the walk (the device reads only: every lookup
// stays on the walking thread). The walk must not write the tree's nodes.
// One thread walks; the reader ends when the iterator goes.
class HFSPlusBTreeBulkIterator
{
public:
    // Without `readAhead` nothing is read before the walk asks for it (and
    // other threads may read pieces through readPieceInto()).
    static KRResult<std::unique_ptr<HFSPlusBTreeBulkIterator>> create(HFSPlusBTreeFile &btree,
                                                                      bool readAhead = true);
    ~HFSPlusBTreeBulkIterator();
    HFSPlusBTreeBulkIterator(const HFSPlusBTreeBulkIterator &) = delete;
    HFSPlusBTreeBulkIterator &operator=(const HFSPlusBTreeBulkIterator &) = delete;

    // The next used node, referenced; an empty reference at the end.
    KRResult<HFSPlusNodeRef> nextCachedNode();
    // The next used node for reading only, without entering it into the
    // cache: a cached node as the cache holds it (changes not yet written
    // included; referenced until the next call), any other straight from
    // the read buffer. Valid until the next call; an empty view at the end.
    KRResult<HFSPlusBTreeNodeView> nextNode();

    static constexpr unsigned kPiecesAhead = 4;

    // The pieces, for walks of their own over them: how many, each one's
    // nodes (some of which may be unused), the buffer size a piece needs
    // (page-aligned), and a piece read into such a buffer. Any thread; the
    // tree's nodes must not change meanwhile.
    size_t pieceCount() const { return m_pieces.size(); }
    uint32_t pieceFirstNode(size_t p) const { return m_pieces[p].firstNode; }
    uint32_t pieceNodes(size_t p) const { return m_pieces[p].nodes; }
    size_t pieceBufferSize() const { return m_bufferSize; }
    KRStatus readPieceInto(size_t p, uint8_t *buffer) const;
    bool isNodeUsed(uint32_t node) const { return mapBit(node); }

private:
    // One device transfer of a piece: `size` bytes at `deviceOffset` (from
    // the volume's start) to `at` bytes into the piece's buffer.
    struct Run
    {
        size_t at;
        uint64_t deviceOffset;
        size_t size;
    };
    struct Piece
    {
        uint32_t firstNode;
        uint32_t nodes;
        std::vector<Run> runs;
        std::optional<KRDefragError> error; // found while planning
    };
    struct Buffer
    {
        std::unique_ptr<uint8_t, void (*)(void *)> data{nullptr, free};
        size_t piece = SIZE_MAX; // the piece it holds or is being read for
        bool ready = false;
        std::optional<KRDefragError> error;
    };

    explicit HFSPlusBTreeBulkIterator(HFSPlusBTreeFile &btree)
        : m_btree(btree)
    {}
    bool mapBit(uint32_t node) const
    {
        return node / 8 < m_map.size() && (m_map[node / 8] & (0x80 >> (node % 8)));
    }
    KRStatus planPieces();
    // Reads piece `p` into its buffer (any thread).
    std::optional<KRDefragError> readPiece(size_t p, uint8_t *into) const;
    void readAhead();
    // The next used node from m_nextNodeIndex on, its piece's image in the
    // current buffer (a new piece when the last did not hold it); false at
    // the end.
    KRResult<bool> advance(uint32_t &node, bool &refilled);
    const uint8_t *imageOf(uint32_t node) const;

    HFSPlusBTreeFile &m_btree;
    uint32_t m_nextNodeIndex = 0;
    std::vector<uint8_t> m_map;
    std::vector<Piece> m_pieces;
    size_t m_current = SIZE_MAX; // the piece the walk is in
    HFSPlusNodeRef m_held;       // nextNode()'s cached node
    // Page-aligned, so that uncached device reads land in them directly.
    Buffer m_buffers[kPiecesAhead];
    size_t m_bufferSize = 0;
    std::mutex m_lock;
    std::condition_variable m_changed;
    size_t m_released = 0; // pieces the walk is done with
    bool m_stop = false;
    std::thread m_reader;
};
