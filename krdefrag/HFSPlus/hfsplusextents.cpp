/*
 * Looks up, adds, rewrites and removes extent records in a tree of nodes ordered by 12-byte
 * big-endian keys. Insertion recurses from the root to a leaf; a full node answers -1, its parent
 * splits it and tries again, and when the -1 reaches the top, insertExtentRecord puts a new root
 * above the old one. Deletion descends through the same chooseChild and, while unwinding,
 * refreshes index keys or drops emptied children. Both keep each index key on their path equal to
 * its child's first key. The root number in the header record is shared state: 0 means no tree, so
 * the public operations test it before any descent.
 */
#include "krdefrag/HFSPlus/hfsplusextents.h"

#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"

#include <cstring>

using namespace hfs;

HFSPlusExtents::HFSPlusExtents(HFSPlusVolume &volume)
    : HFSPlusBTreeFile(volume, kHFSExtentsFileID)
{}

KRResult<std::unique_ptr<HFSPlusExtents>> HFSPlusExtents::create(HFSPlusVolume &volume)
{
    // The unique_ptr owns the object before initialize() runs, so a failed initialization also
    // destroys it.
    std::unique_ptr<HFSPlusExtents> e(new HFSPlusExtents(volume));
    KRStatus s = e->initialize();
    if (!s)
        return s.error();
    QFLog(QFLogInfo,
          "Extents size        = %s (node size = %s, total nodes = %lu)\n",
          QFPrettySize(uint64_t(e->nodeSize()) * e->nodeCount()).c_str(),
          QFPrettySize(e->nodeSize()).c_str(),
          (unsigned long) e->nodeCount());
    QFLog(QFLogInfo,
          "Extents root node   = %lu (first leaf node = %lu, last leaf node = %lu)\n",
          (unsigned long) e->rootNode(),
          (unsigned long) e->firstLeafNode(),
          (unsigned long) e->lastLeafNode());
    return e;
}

// Reported for damage found on the way, such as a wrong key length, a child number out of range or
// a descent that is too deep.
KRDefragError HFSPlusExtents::inconsistent() const
{
    return KRDefragError::withFormat("Overflow extents file is inconsistent.");
}

// The leading 10 is the key length without its own two bytes; byte 3 is padding and stays 0. File
// 20, fork type 0, start block 100 gives 00 0A 00 00, 00 00 00 14, 00 00 00 64.
std::array<uint8_t, 12>
HFSPlusExtents::makeKey(uint32_t fileID, uint8_t forkType, uint32_t startBlock)
{
    std::array<uint8_t, 12> k{};
    putBe16(k.data(), 10);
    k[2] = forkType;
    putBe32(k.data() + 4, fileID);
    putBe32(k.data() + 8, startBlock);
    return k;
}

int HFSPlusExtents::compare(const uint8_t *a, const uint8_t *b, bool &match)
{
    // The fields are decoded to host integers first, so the order is numeric. The file ID at
    // offset 4 outranks the fork type at offset 2, so the key can't be compared as one run of
    // bytes.
    const uint32_t fa = be32(a + 4), fb = be32(b + 4);
    match = false;
    if (fa != fb)
        return fa < fb ? -1 : 1;
    if (a[2] != b[2])
        return a[2] < b[2] ? -1 : 1;
    // Set before the start blocks are compared: it stays true for two different records of one
    // fork, which is what copyExtentRecord needs to know.
    match = true;
    const uint32_t sa = be32(a + 8), sb = be32(b + 8);
    return sa == sb ? 0 : sa < sb ? -1 : 1;
}

int HFSPlusExtents::compareKeys(const uint8_t *searchKey,
                                const uint8_t *record,
                                uint32_t recordSize,
                                bool &bad) const
{
    // The size is tested first, so the length field and the key are read only from a record that
    // can hold them. The 0 returned with `bad` set isn't a match.
    if (!record || recordSize < 12 || be16(record) != 10) {
        bad = true;
        return 0;
    }
    bool match;
    return compare(searchKey, record, match);
}

KRStatus HFSPlusExtents::copyExtentRecord(HFSPlusExtentDescriptor *record,
                                          uint32_t &block,
                                          uint32_t fileID,
                                          uint8_t forkType)
{
    // Clearing the record first lets every "not found" path return success with zeroed
    // descriptors, so callers must look at the first descriptor and not only at the status.
    memset(record, 0, sizeof(HFSPlusExtentRecord));
    if (rootNode() == 0) {
        // An empty tree holds no record; nothing is found.
        return {};
    }
    auto key = makeKey(fileID, forkType, block);
    auto found = search(key.data());
    if (!found)
        return found.error();
    // A negative index means that no record lies at or below the key.
    if (found->index < 0)
        return {};
    HFSPlusBTreeNode *leaf = found->leaf.get();
    const uint8_t *rec = leaf->recordDataAtIndex(uint32_t(found->index));
    if (leaf->recordSizeAtIndex(uint32_t(found->index)) < 12 + sizeof(HFSPlusExtentRecord))
        return inconsistent();
    // The record found may belong to the preceding file or fork, as when this fork has none at or
    // below `block`; `match` filters that out. With records of the fork at 40 and 90, a lookup of
    // block 75 yields the one at 40 and sets `block` to 40.
    bool match = false;
    compare(key.data(), rec, match);
    if (!match)
        return {};
    memcpy(record, rec + 12, sizeof(HFSPlusExtentRecord));
    block = be32(rec + 8);
    return {};
}

// ---- Editing ----

namespace {

constexpr uint32_t kKeySize = 12;
constexpr uint32_t kLeafRecordSize = kKeySize + sizeof(HFSPlusExtentRecord); // 76
constexpr uint32_t kIndexRecordSize = kKeySize + 4;                          // 16

KRDefragError congested()
{
    return KRDefragError::withFormat("Overflow extents file is too congested, unable to continue.");
}

KRDefragError recordMissing()
{
    return KRDefragError::withFormat("Overflow extent record missing.");
}

// A tree deeper than this is damaged (a full 32-bit tree of 512-byte nodes
// is far shallower).
constexpr uint32_t kMaxDepth = 64;

} // namespace

// Node 0 holds the tree's header and is never free, so 0 can stand for "none left". The index is
// only picked here; the caller claims it with markNodeAsUsed.
KRResult<uint32_t> HFSPlusExtents::takeFreeNodeIndex()
{
    const uint32_t index = getNextFreeNodeIndex();
    if (index == 0)
        return congested();
    return index;
}

KRResult<HFSPlusNodeRef> HFSPlusExtents::freshNode(uint32_t index)
{
    std::vector<uint8_t> zeros(nodeSize());
    return cachedNodeWithIndex(index, zeros.data());
}

// Picks the last record whose key isn't above the search key. With keys 10, 40 and 90, a search
// for 75 gives record 1. A search for 5 gives record 0 too, not an error: a new smallest key has
// to go into the leftmost child, after which insertRecord lowers the index key.
KRResult<HFSPlusNodeRef>
HFSPlusExtents::chooseChild(HFSPlusBTreeNode *node, const uint8_t *key, uint32_t &which)
{
    const uint32_t count = node->recordCount();
    if (count == 0)
        return inconsistent();
    which = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (node->recordSizeAtIndex(i) < kIndexRecordSize || be16(node->recordDataAtIndex(i)) != 10)
            return inconsistent();
        bool match;
        if (compare(key, node->recordDataAtIndex(i), match) < 0)
            break;
        which = i;
    }
    const uint32_t child = be32(node->recordDataAtIndex(which) + kKeySize);
    // Node 0 is the header node, so it can't be a child.
    if (child == 0 || child >= nodeCount())
        return inconsistent();
    auto ref = cachedNodeWithIndex(child);
    if (!ref)
        return ref.error();
    // Callers recurse into the child without further checks of its layout, so its kind and
    // structure are verified here.
    const int8_t kind = ref->get()->kind();
    if ((kind != kBTIndexNode && kind != kBTLeafNode) || !ref->get()->isWellFormed())
        return inconsistent();
    return ref;
}

KRStatus HFSPlusExtents::createRootNode()
{
    auto index = takeFreeNodeIndex();
    if (!index)
        return index.error();
    auto node = freshNode(*index);
    if (!node)
        return node.error();
    node->get()->setupNewNode(kBTLeafNode);
    markNodeAsUsed(*index);
    BTHeaderRec &h = mutableHeaderRecord();
    h.treeDepth = 1;
    // The single leaf is root, first leaf and last leaf at once. Its height is left to
    // setupNewNode, and index levels appear only when insertExtentRecord grows the tree.
    h.rootNode = h.firstLeafNode = h.lastLeafNode = *index;
    h.leafRecords = 0;
    return {};
}

// Moves the upper half of the records into a new node to the right. The parent isn't touched: the
// caller must add an index record for the returned sibling, or its records can't be reached from
// the root.
KRResult<HFSPlusNodeRef> HFSPlusExtents::splitNode(HFSPlusBTreeNode *node)
{
    const uint32_t n = node->recordCount();
    // With at least two records both halves get one, so each has a first key for its index record.
    if (n < 2)
        return inconsistent();
    auto index = takeFreeNodeIndex();
    if (!index)
        return index.error();
    // The right neighbour is read before anything changes, so a read error
    // leaves the tree as it was.
    HFSPlusNodeRef right;
    if (node->fLink()) {
        if (node->fLink() >= nodeCount())
            return inconsistent();
        auto r = cachedNodeWithIndex(node->fLink());
        if (!r)
            return r.error();
        right = std::move(r.value());
    }
    auto fresh = freshNode(*index);
    if (!fresh)
        return fresh.error();
    HFSPlusBTreeNode *sibling = fresh->get();
    sibling->setupNewNode(node->kind());
    sibling->setFLink(node->fLink());
    sibling->setBLink(node->index());
    sibling->setHeight(node->height());
    // The left node keeps the odd record: of 7 records, 0 to 3 stay and 4 to 6 become 0 to 2 of
    // the sibling.
    const uint32_t keep = (n + 1) / 2;
    for (uint32_t i = keep; i < n; ++i) {
        KRStatus s = sibling->insertRecordData(
            node->recordDataAtIndex(i), node->recordSizeAtIndex(i), i - keep);
        if (!s)
            return s.error();
    }
    // Records are removed only after all were copied, and from the end, so the indexes still to be
    // removed don't shift.
    for (uint32_t i = n; i > keep; --i) {
        KRStatus s = node->deleteRecordAtIndex(i - 1);
        if (!s)
            return s.error();
    }
    markNodeAsUsed(*index);
    // The sibling already points both ways; these two links complete the chain node, sibling,
    // right neighbour.
    if (right)
        right->setBLink(*index);
    node->setFLink(*index);
    // A split of the last leaf makes the sibling the last one. The first leaf never changes, since
    // the new node is always on the right.
    if (node->kind() == kBTLeafNode && lastLeafNode() == node->index())
        setLastLeafNode(*index);
    return std::move(fresh.value());
}

// On -1 this node is as it was, so the caller can split it and repeat the call with the same key
// and record.
int HFSPlusExtents::insertRecord(HFSPlusBTreeNode *node,
                                 const uint8_t *key,
                                 const uint8_t *leafRecord,
                                 KRDefragError &error,
                                 uint32_t depth)
{
    // Bounds the recursion even when damaged child numbers form a loop.
    if (depth > kMaxDepth) {
        error = inconsistent();
        return 0;
    }
    if (node->kind() == kBTLeafNode) {
        // The 2 extra bytes are for the record's entry in the offset table at the node's end: 76 +
        // 2 = 78 bytes must be free.
        if (node->freeSpace() < kLeafRecordSize + 2)
            return -1;
        const uint32_t count = node->recordCount();
        // Stays at `count`, an append, unless a record with a greater key is found.
        uint32_t pos = count;
        for (uint32_t i = 0; i < count; ++i) {
            if (node->recordSizeAtIndex(i) < kKeySize || be16(node->recordDataAtIndex(i)) != 10) {
                error = inconsistent();
                return 0;
            }
            bool match;
            const int c = compare(key, node->recordDataAtIndex(i), match);
            // Keys are unique, so an equal key is refused instead of being overwritten;
            // updateExtentRecord is the call for replacing.
            if (c == 0) {
                error = KRDefragError::withFormat("Overflow extent record collision.");
                return 0;
            }
            if (c < 0) {
                pos = i;
                break;
            }
        }
        KRStatus s = node->insertRecordData(leafRecord, kLeafRecordSize, pos);
        if (!s) {
            error = s.error();
            return 0;
        }
        return 1;
    }
    if (node->kind() != kBTIndexNode) {
        error = inconsistent();
        return 0;
    }
    for (;;) {
        uint32_t which = 0;
        auto child = chooseChild(node, key, which);
        if (!child) {
            error = child.error();
            return 0;
        }
        HFSPlusBTreeNode *c = child->get();
        const int r = insertRecord(c, key, leafRecord, error, depth + 1);
        if (r == 0)
            return 0;
        if (r == 1) {
            // A record inserted at the child's front gives it a new first key, which is copied
            // into the index record here. As each level does this on the way back, a new smallest
            // key reaches the root. The offset is taken from the read pointer and applied to the
            // writable image.
            uint8_t *rec = node->mutableData() + (node->recordDataAtIndex(which) - node->data());
            if (memcmp(rec, c->recordDataAtIndex(0), kKeySize) != 0) {
                memcpy(rec, c->recordDataAtIndex(0), kKeySize);
                node->setDirty(true);
            }
            return 1;
        }
        // The child is full: split it, when this node has room for one
        // more index record; else this node must be split first.
        if (node->freeSpace() < kIndexRecordSize + 2)
            return -1;
        auto sibling = splitNode(c);
        if (!sibling) {
            error = sibling.error();
            return 0;
        }
        uint8_t indexRecord[kIndexRecordSize];
        memcpy(indexRecord, sibling->get()->recordDataAtIndex(0), kKeySize);
        putBe32(indexRecord + kKeySize, sibling->get()->index());
        // The sibling's keys follow the child's directly, so its record goes right after. If a
        // child with keys 10, 20, 30, 40 is split for key 35, the new index record has key 30 and
        // the next pass chooses the sibling.
        KRStatus s = node->insertRecordData(indexRecord, kIndexRecordSize, which + 1);
        if (!s) {
            error = s.error();
            return 0;
        }
        // The child's first key may have changed only if it was empty
        // before, which a split never leaves; choose again and retry.
    }
}

KRStatus HFSPlusExtents::insertExtentRecord(const HFSPlusExtentDescriptor *record,
                                            uint32_t startBlock,
                                            uint32_t fileID,
                                            uint8_t forkType)
{
    if (rootNode() == 0) {
        KRStatus s = createRootNode();
        if (!s)
            return s;
    }
    auto key = makeKey(fileID, forkType, startBlock);
    uint8_t leafRecord[kLeafRecordSize];
    memcpy(leafRecord, key.data(), kKeySize);
    memcpy(leafRecord + kKeySize, record, sizeof(HFSPlusExtentRecord));
    // Each further round follows a root split. The root is fetched anew every time because its
    // number has changed by then.
    for (uint32_t rounds = 0; rounds <= kMaxDepth; ++rounds) {
        if (rootNode() >= nodeCount())
            return inconsistent();
        auto root = cachedNodeWithIndex(rootNode());
        if (!root)
            return root.error();
        HFSPlusBTreeNode *r = root->get();
        if ((r->kind() != kBTIndexNode && r->kind() != kBTLeafNode) || !r->isWellFormed())
            return inconsistent();
        KRDefragError error;
        const int result = insertRecord(r, key.data(), leafRecord, error, 1);
        if (result == 1)
            return {};
        if (result == 0)
            return error;
        // The root is full: a new root above it and its right half.
        auto index = takeFreeNodeIndex();
        if (!index)
            return index.error();
        // Claimed before splitNode looks for a free node of its own, which could otherwise pick
        // the same index. If the split fails, the claim is given back.
        markNodeAsUsed(*index);
        auto sibling = splitNode(r);
        if (!sibling) {
            markNodeAsFree(*index);
            return sibling.error();
        }
        auto fresh = freshNode(*index);
        if (!fresh)
            return fresh.error();
        HFSPlusBTreeNode *newRoot = fresh->get();
        newRoot->setupNewNode(kBTIndexNode);
        // Leaves are at the bottom of the height count, so the new root is one above the old.
        newRoot->setHeight(uint8_t(r->height() + 1));
        KRStatus s = incrementTreeDepth(*index);
        if (!s)
            return s;
        uint8_t indexRecord[kIndexRecordSize];
        // The old root stays in place as the left child; only its upper half moved. The new root
        // starts with two records, one for each half, in key order.
        memcpy(indexRecord, r->recordDataAtIndex(0), kKeySize);
        putBe32(indexRecord + kKeySize, r->index());
        if (KRStatus t = newRoot->insertRecordData(indexRecord, kIndexRecordSize, 0); !t)
            return t;
        memcpy(indexRecord, sibling->get()->recordDataAtIndex(0), kKeySize);
        putBe32(indexRecord + kKeySize, sibling->get()->index());
        if (KRStatus t = newRoot->insertRecordData(indexRecord, kIndexRecordSize, 1); !t)
            return t;
    }
    return inconsistent();
}

KRStatus HFSPlusExtents::updateExtentRecord(const HFSPlusExtentDescriptor *record,
                                            uint32_t startBlock,
                                            uint32_t fileID,
                                            uint8_t forkType)
{
    if (rootNode() == 0)
        return recordMissing();
    auto key = makeKey(fileID, forkType, startBlock);
    auto found = search(key.data());
    if (!found)
        return found.error();
    // search() also succeeds on a nearby smaller key, so without this test another record could be
    // overwritten.
    if (!found->exact)
        return recordMissing();
    HFSPlusBTreeNode *leaf = found->leaf.get();
    const uint32_t i = uint32_t(found->index);
    if (leaf->recordSizeAtIndex(i) != kLeafRecordSize)
        return inconsistent();
    uint8_t leafRecord[kLeafRecordSize];
    // The same key is written back and the size is unchanged, so neither the order nor the index
    // nodes above are affected.
    memcpy(leafRecord, key.data(), kKeySize);
    memcpy(leafRecord + kKeySize, record, sizeof(HFSPlusExtentRecord));
    return leaf->setRecordData(leafRecord, kLeafRecordSize, i);
}

// Takes a node out of the chain of its level, joining its neighbours to each other. A link of 0
// means no neighbour on that side.
KRStatus HFSPlusExtents::unlinkNode(HFSPlusBTreeNode *node)
{
    const uint32_t prev = node->bLink(), next = node->fLink();
    if (prev >= nodeCount() || next >= nodeCount())
        return inconsistent();
    if (prev) {
        auto p = cachedNodeWithIndex(prev);
        if (!p)
            return p.error();
        p->get()->setFLink(next);
    }
    if (next) {
        auto n = cachedNodeWithIndex(next);
        if (!n)
            return n.error();
        n->get()->setBLink(prev);
    }
    // When the only leaf goes, `next` and `prev` are both 0 and so are the header's first and last
    // leaf.
    if (firstLeafNode() == node->index())
        setFirstLeafNode(next);
    if (lastLeafNode() == node->index())
        setLastLeafNode(prev);
    node->setFLink(0);
    node->setBLink(0);
    node->setHeight(0);
    node->setKind(0);
    return {};
}

// Removes the record in the leaf, then lets each index level above adjust to what happened to its
// child. A missing key is an error, and nothing has been changed by then.
KRStatus HFSPlusExtents::deleteRecord(HFSPlusBTreeNode *node, const uint8_t *key, uint32_t depth)
{
    if (depth > kMaxDepth)
        return inconsistent();
    if (node->kind() == kBTLeafNode) {
        const uint32_t count = node->recordCount();
        for (uint32_t i = 0; i < count; ++i) {
            if (node->recordSizeAtIndex(i) < kKeySize || be16(node->recordDataAtIndex(i)) != 10)
                return inconsistent();
            bool match;
            const int c = compare(key, node->recordDataAtIndex(i), match);
            if (c == 0)
                return node->deleteRecordAtIndex(i);
            // Records are in ascending order, so a greater key proves that the wanted one isn't
            // there.
            if (c < 0)
                break;
        }
        return recordMissing();
    }
    if (node->kind() != kBTIndexNode)
        return inconsistent();
    uint32_t which = 0;
    auto child = chooseChild(node, key, which);
    if (!child)
        return child.error();
    HFSPlusBTreeNode *c = child->get();
    KRStatus s = deleteRecord(c, key, depth + 1);
    if (!s)
        return s;
    // Deleting the child's first record changes its first key, so the index key is brought up to
    // date. An empty child has no first key and is dropped instead; if that empties this node too,
    // its own parent does the same one level up.
    if (c->recordCount() > 0) {
        uint8_t *rec = node->mutableData() + (node->recordDataAtIndex(which) - node->data());
        if (memcmp(rec, c->recordDataAtIndex(0), kKeySize) != 0) {
            memcpy(rec, c->recordDataAtIndex(0), kKeySize);
            node->setDirty(true);
        }
    } else {
        // The child is empty: it leaves the tree.
        if (KRStatus t = node->deleteRecordAtIndex(which); !t)
            return t;
        if (KRStatus t = unlinkNode(c); !t)
            return t;
        // The number is saved and the reference dropped before the node is marked free, so nothing
        // here still holds it at that point.
        const uint32_t freed = c->index();
        child.value().reset();
        markNodeAsFree(freed);
    }
    // Only index nodes get this far, so a root leaf with one record stays as it is. If a root with
    // two children loses one, the other becomes the root and the tree is one level lower.
    if (node->index() == rootNode() && node->recordCount() == 1) {
        // A root with one child gives way to it.
        const uint32_t onlyChild = be32(node->recordDataAtIndex(0) + kKeySize);
        if (KRStatus t = unlinkNode(node); !t)
            return t;
        if (KRStatus t = node->deleteRecordAtIndex(0); !t)
            return t;
        markNodeAsFree(node->index());
        if (KRStatus t = decrementTreeDepth(onlyChild); !t)
            return t;
    }
    return {};
}

KRStatus HFSPlusExtents::deleteExtentRecord(uint32_t startBlock, uint32_t fileID, uint8_t forkType)
{
    if (rootNode() == 0)
        return recordMissing();
    if (rootNode() >= nodeCount())
        return inconsistent();
    auto key = makeKey(fileID, forkType, startBlock);
    {
        auto root = cachedNodeWithIndex(rootNode());
        if (!root)
            return root.error();
        if (!root->get()->isWellFormed())
            return inconsistent();
        KRStatus s = deleteRecord(root->get(), key.data(), 1);
        if (!s)
            return s;
    }
    auto root = cachedNodeWithIndex(rootNode());
    if (!root)
        return root.error();
    // Reached with a root leaf that lost its last record. Zeroing the header fields returns the
    // tree to the state in which lookups find nothing and insertExtentRecord calls createRootNode.
    if (root->get()->recordCount() == 0) {
        const uint32_t index = root->get()->index();
        root.value().reset();
        markNodeAsFree(index);
        BTHeaderRec &h = mutableHeaderRecord();
        h.treeDepth = 0;
        h.rootNode = h.leafRecords = h.firstLeafNode = h.lastLeafNode = 0;
    }
    return {};
}
