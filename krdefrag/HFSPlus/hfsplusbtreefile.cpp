/*
 * Reads, caches and changes the nodes of a B-tree file. After initialize has checked the header
 * and joined the map records into one bitmap, nodes are handed out as counted references. A node
 * without references waits in a queue, from whose tail trimQueue evicts, or is parked while it is
 * dirty and cannot be written. Changes to the header fields and the bitmap stay in memory until
 * flush copies them into their nodes and writes the dirty ones. Lookups descend from the root by
 * binary search; the bulk iterator instead walks the used nodes in index order through large read
 * buffers, which a second thread may fill ahead.
 */
#include "krdefrag/HFSPlus/hfsplusbtreefile.h"

#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Also the offset of a node's first record, as records begin right after the descriptor.
constexpr uint32_t kDescriptorSize = sizeof(hfs::BTNodeDescriptor);

KRDefragError headerInconsistent()
{
    return KRDefragError::withFormat("B-Tree header is inconsistent.");
}

KRDefragError mapInconsistent()
{
    return KRDefragError::withFormat("B-Tree file has inconsistent map node.");
}

} // namespace

// ---- HFSPlusBTreeNode ----

HFSPlusBTreeNode::HFSPlusBTreeNode(HFSPlusBTreeFile &btree, uint32_t index, const uint8_t *data)
    : m_btree(btree)
    , m_index(index)
{
    if (data)
        m_data.assign(data, data + btree.nodeSize());
    else
        m_data.resize(btree.nodeSize());
}

// Checks the offset table that grows down from the node's end. With 512 bytes and 3 records there
// are 4 slots, starting at 504; slot 0 at 510 must hold the descriptor size, and no offset may
// fall below the one before it or exceed 504. Once this holds, each record's start and size stay
// inside the node.
bool HFSPlusBTreeNodeView::recordOffsetsAreSound(const uint8_t *data, uint32_t size)
{
    if (size < kDescriptorSize + 2)
        return false;
    const uint32_t n = hfs::be16(data + 10);
    // The descriptor, the records and n + 1 offset slots must fit.
    if (uint64_t(kDescriptorSize) + 2ull * (n + 1) > size)
        return false;
    const uint32_t slotsStart = size - 2 * (n + 1);
    const uint8_t *slot = data + size - 2; // slot 0; the next ones go down
    if (hfs::be16(slot) != kDescriptorSize)
        return false;
    uint32_t prev = kDescriptorSize;
    // Runs to n inclusive, because slot n holds the start of the free space and bounds the last
    // record.
    for (uint32_t i = 0; i <= n; ++i, slot -= 2) {
        const uint32_t off = hfs::be16(slot);
        if (off < prev || off > slotsStart)
            return false;
        prev = off;
    }
    return true;
}

void HFSPlusBTreeNode::validate()
{
    m_wellFormed
        = HFSPlusBTreeNodeView::recordOffsetsAreSound(m_data.data(), uint32_t(m_data.size()));
}

// The pointer leads into the cached image. It goes stale when the node is evicted, and inserting
// or deleting a record can move the bytes it points to.
const uint8_t *HFSPlusBTreeNode::recordDataAtIndex(uint32_t i) const
{
    if (i >= recordCount())
        return nullptr;
    return m_data.data() + offsetSlot(i);
}

uint32_t HFSPlusBTreeNode::recordSizeAtIndex(uint32_t i) const
{
    if (i >= recordCount())
        return 0;
    // Works for the last record too, as the slot after it holds the start of the free space.
    return uint32_t(offsetSlot(i + 1) - offsetSlot(i));
}

// A failed write is logged and leaves the node dirty, so that a later flush tries it again.
bool HFSPlusBTreeNode::flush()
{
    if (!m_dirty)
        return true;
    KRStatus s = m_btree.writeNode(m_index, m_data.data());
    if (!s) {
        QFLog(QFLogWarn, "%s\n", s.error().description().c_str());
        return false;
    }
    m_dirty = false;
    return true;
}

uint32_t HFSPlusBTreeNode::freeSpace() const
{
    if (!m_wellFormed)
        return 0;
    const uint32_t n = recordCount();
    // The gap between the last record and the lowest slot. In a 512-byte node with 3 records
    // ending at 200, slot 3 lies at 504, so 304 bytes are free. A new record also needs 2 of them
    // for its slot.
    return uint32_t(m_data.size() - 2 - 2 * n) - offsetSlot(n);
}

void HFSPlusBTreeNode::setFLink(uint32_t v)
{
    hfs::putBe32(m_data.data(), v);
    m_dirty = true;
}

void HFSPlusBTreeNode::setBLink(uint32_t v)
{
    hfs::putBe32(m_data.data() + 4, v);
    m_dirty = true;
}

void HFSPlusBTreeNode::setHeight(uint8_t v)
{
    m_data[9] = v;
    m_dirty = true;
}

void HFSPlusBTreeNode::setKind(int8_t v)
{
    m_data[8] = uint8_t(v);
    m_dirty = true;
}

// Turns the image into an empty node, whatever it held before. Slot 0 points just behind the
// descriptor, which with a record count of 0 marks where the free space starts. An index node gets
// height 2; one higher up in the tree needs setHeight afterwards.
void HFSPlusBTreeNode::setupNewNode(int8_t kind)
{
    std::fill(m_data.begin(), m_data.end(), 0);
    m_data[8] = uint8_t(kind);
    m_data[9] = kind == hfs::kBTLeafNode ? 1 : kind == hfs::kBTIndexNode ? 2 : 0;
    setOffsetSlot(0, kDescriptorSize);
    // Set by hand, since a node freed earlier is marked as malformed and validate does not run
    // again for a cached node.
    m_wellFormed = true;
    m_dirty = true;
}

// Overwrites a record in place. Size and key must match the stored ones, so neither the offsets
// nor the order of records can change; only the bytes after the key may differ.
KRStatus HFSPlusBTreeNode::setRecordData(const uint8_t *data, uint32_t size, uint32_t index)
{
    if (index >= recordCount() || size != recordSizeAtIndex(index) || size < 2)
        return KR_INTERNAL_ERROR();
    uint8_t *rec = m_data.data() + offsetSlot(index);
    const uint32_t keyBytes = 2u + hfs::be16(rec);
    if (keyBytes > size || memcmp(rec, data, keyBytes) != 0)
        return KR_INTERNAL_ERROR();
    memcpy(rec, data, size);
    m_dirty = true;
    return {};
}

// Inserts before the record at index, or appends when index equals the record count. The caller
// picks the index that keeps the keys in order; it is not checked here.
KRStatus HFSPlusBTreeNode::insertRecordData(const uint8_t *data, uint32_t size, uint32_t index)
{
    const uint32_t n = recordCount();
    if (!m_wellFormed || index > n || uint64_t(size) + 2 > freeSpace())
        return KR_INTERNAL_ERROR();
    // Counted first because this step can fail, and at this point the node is still unchanged.
    // Only leaf records enter the header's count.
    if (kind() == hfs::kBTLeafNode) {
        KRStatus s = m_btree.incrementLeafRecordCount();
        if (!s)
            return s;
    }
    const uint32_t at = offsetSlot(index);
    const uint32_t freeStart = offsetSlot(n);
    memmove(m_data.data() + at + size, m_data.data() + at, freeStart - at);
    memcpy(m_data.data() + at, data, size);
    // Goes from the top slot down, as each slot is computed from the one below before that one
    // changes. With offsets 14, 34, 54, inserting 10 bytes at index 1 gives slot 3 = 64, slot 2 =
    // 44, and slot 1 stays 34.
    for (uint32_t i = n + 1; i > index; --i)
        setOffsetSlot(i, uint16_t(offsetSlot(i - 1) + size));
    hfs::putBe16(m_data.data() + 10, uint16_t(n + 1));
    m_dirty = true;
    return {};
}

// Closes the gap the record leaves and does not touch neighbouring nodes, even when this one
// becomes empty.
KRStatus HFSPlusBTreeNode::deleteRecordAtIndex(uint32_t index)
{
    const uint32_t n = recordCount();
    if (index >= n)
        return KR_INTERNAL_ERROR();
    if (kind() == hfs::kBTLeafNode) {
        KRStatus s = m_btree.decrementLeafRecordCount();
        if (!s)
            return s;
    }
    const uint32_t at = offsetSlot(index);
    const uint32_t size = offsetSlot(index + 1) - at;
    const uint32_t freeStart = offsetSlot(n);
    memmove(m_data.data() + at, m_data.data() + at + size, freeStart - at - size);
    // The freed bytes are cleared, so images stay free of stale records.
    memset(m_data.data() + freeStart - size, 0, size);
    // Goes upwards, the reverse of inserting. With offsets 14, 34, 44, 64, deleting the 10 bytes
    // at index 1 gives slot 1 = 34 and slot 2 = 54.
    for (uint32_t i = index; i < n; ++i)
        setOffsetSlot(i, uint16_t(offsetSlot(i + 1) - size));
    // The top slot now belongs to the free space, so it is cleared like the freed record bytes.
    setOffsetSlot(n, 0);
    hfs::putBe16(m_data.data() + 10, uint16_t(n - 1));
    m_dirty = true;
    return {};
}

// ---- HFSPlusNodeRef ----

HFSPlusNodeRef &HFSPlusNodeRef::operator=(HFSPlusNodeRef &&o) noexcept
{
    // The node held so far is released before the new one is taken over. Without the test, a move
    // onto itself would drop the reference.
    if (this != &o) {
        reset();
        m_node = std::exchange(o.m_node, nullptr);
    }
    return *this;
}

void HFSPlusNodeRef::reset()
{
    if (m_node) {
        // The member is cleared before the release, so a second reset does nothing and the
        // reference is given back once.
        HFSPlusBTreeNode *n = std::exchange(m_node, nullptr);
        n->m_btree.cachedNodeRelease(n);
    }
}

// ---- HFSPlusBTreeFile ----

HFSPlusBTreeFile::HFSPlusBTreeFile(HFSPlusVolume &volume, uint32_t fileID)
    : HFSPlusFile(volume, fileID)
{}

// Writes node images only. Changes still held in m_header or the bitmap reach their nodes through
// flush, which has to be called before this.
HFSPlusBTreeFile::~HFSPlusBTreeFile()
{
    // Referenced nodes are a caller's error; queued ones are disposed of
    // (written first when dirty), parked ones get one more try.
    while (m_nodeCacheQTail)
        cachedNodeDealloc(m_nodeCacheQTail);
    for (auto &[index, node] : m_nodeCacheTOC)
        if (node->m_parked)
            node->flush();
}

// Reads the start of the file directly, since the node cache cannot work before the node size is
// known. The cache and the map are set up only after the header has passed its checks.
KRStatus HFSPlusBTreeFile::initialize()
{
    if (!m_hostForkData)
        return KR_INTERNAL_ERROR();
    const uint32_t headSize = std::max<uint32_t>(m_volume.deviceBlockSize(), 512);
    if (logicalSize() < headSize)
        return headerInconsistent();
    std::vector<uint8_t> head(headSize);
    KRStatus s = read(head.data(), head.size(), 0);
    if (!s)
        return s;
    hfs::BTNodeDescriptor desc;
    memcpy(&desc, head.data(), sizeof desc);
    if (hfs::be32(&desc.bLink) != 0 || desc.kind != hfs::kBTHeaderNode || desc.height != 0)
        return headerInconsistent();
    memcpy(&m_header, head.data() + kDescriptorSize, sizeof m_header);
    hfs::swapBTHeaderRec(m_header);

    const uint32_t ns = m_header.nodeSize;
    // A node size that is no power of two from 512 to 32768 would make every
    // later step read nonsense.
    if (ns < 512 || ns > 32768 || (ns & (ns - 1)) != 0)
        return headerInconsistent();
    // The file must be a whole number of nodes long. The big-keys attribute is required because
    // the code here reads key lengths as 16-bit values.
    if (logicalSize() % ns != 0 || m_header.freeNodes > m_header.totalNodes
        || m_header.firstLeafNode > m_header.totalNodes
        || m_header.lastLeafNode > m_header.totalNodes
        || !(m_header.attributes & hfs::kBTBigKeysMask))
        return headerInconsistent();
    // Multiplied in 64 bits, so a huge node count cannot wrap to a small size and pass.
    if (uint64_t(m_header.totalNodes) * ns > logicalSize() || m_header.totalNodes == 0)
        return headerInconsistent();

    // The limit counts nodes but stands for 8 MiB: 1024 nodes of 8192 bytes, or 256 of 32768.
    m_nodeCacheLimit = (8ull << 20) / ns;
    return loadMapRecords();
}

// The most significant bit comes first: node 10 is byte 1, mask 0x80 >> 2 = 0x20. An index beyond
// the tree or the map counts as unused.
bool HFSPlusBTreeFile::isNodeUsed(uint32_t index) const
{
    return index < m_header.totalNodes && index / 8 < m_freeNodeMap.size()
           && (m_freeNodeMap[index / 8] & (0x80 >> (index % 8)));
}

// Joins record 2 of the header node and record 0 of each linked map node into one bitmap.
// updateHeaderAndMapRecords cuts it up again in the same order, so the two must stay in step.
KRStatus HFSPlusBTreeFile::loadMapRecords()
{
    m_freeNodeMap.clear();
    auto head = cachedNodeWithIndex(0);
    if (!head)
        return head.error();
    if (head->get()->kind() != hfs::kBTHeaderNode || head->get()->recordCount() < 3)
        return headerInconsistent();
    const uint8_t *rec = head->get()->recordDataAtIndex(2);
    m_freeNodeMap.assign(rec, rec + head->get()->recordSizeAtIndex(2));
    // The link is read while the header node is still referenced; after the reset below the node
    // may be evicted.
    uint32_t next = head->get()->fLink();
    head.value().reset();
    // A chain longer than the tree has nodes is a loop.
    for (uint32_t hops = 0; next != 0; ++hops) {
        if (hops >= m_header.totalNodes)
            return mapInconsistent();
        auto node = cachedNodeWithIndex(next);
        if (!node)
            return node.error();
        HFSPlusBTreeNode *n = node->get();
        if (n->kind() != hfs::kBTMapNode || n->recordCount() < 1)
            return mapInconsistent();
        const uint8_t *r = n->recordDataAtIndex(0);
        m_freeNodeMap.insert(m_freeNodeMap.end(), r, r + n->recordSizeAtIndex(0));
        next = n->fLink();
    }
    return {};
}

// The range test uses the header's node count, so m_header must be filled before the first node is
// read.
KRStatus HFSPlusBTreeFile::readNode(uint32_t index, uint8_t *buf) const
{
    if (index >= m_header.totalNodes)
        return KRDefragError::withFormat("B-Tree node %1$lu is out of range.",
                                         {(unsigned long) index});
    return read(buf, m_header.nodeSize, uint64_t(index) * m_header.nodeSize);
}

KRStatus HFSPlusBTreeFile::writeNode(uint32_t index, const uint8_t *buf)
{
    if (index >= m_header.totalNodes)
        return KRDefragError::withFormat("B-Tree node %1$lu is out of range.",
                                         {(unsigned long) index});
    return write(buf, m_header.nodeSize, uint64_t(index) * m_header.nodeSize);
}

void HFSPlusBTreeFile::setFirstLeafNode(uint32_t node)
{
    m_header.firstLeafNode = node;
    // Marks the header as changed; without it flush would not copy m_header into node 0.
    m_updated = true;
}

void HFSPlusBTreeFile::setLastLeafNode(uint32_t node)
{
    m_header.lastLeafNode = node;
    m_updated = true;
}

// Answers the lowest node whose map bit is clear, or 0 when there is none; 0 can serve for that
// because node 0 is the header node. The node is not reserved, so markNodeAsUsed must follow
// before the next request.
uint32_t HFSPlusBTreeFile::getNextFreeNodeIndex() const
{
    if (m_header.freeNodes == 0)
        return 0;
    const uint64_t bytes
        = std::min<uint64_t>(m_freeNodeMap.size(), (m_header.totalNodes + 7ull) / 8);
    for (uint64_t i = 0; i < bytes; ++i) {
        const uint8_t b = m_freeNodeMap[i];
        if (b == 0xFF)
            continue;
        for (uint32_t bit = 0; bit < 8; ++bit) {
            if (!(b & (0x80 >> bit))) {
                const uint64_t node = i * 8 + bit;
                // Map bytes FF E0 give byte 1, bit 3, so node 11. A clear bit past the last node
                // is mere padding, and as the scan ascends, no free node can follow it.
                return node < m_header.totalNodes ? uint32_t(node) : 0;
            }
        }
    }
    return 0;
}

void HFSPlusBTreeFile::markNodeAsFree(uint32_t index)
{
    if (index >= m_header.totalNodes || index / 8 >= m_freeNodeMap.size())
        return;
    // A freed node's image is zeroed; it need not be read for that.
    std::vector<uint8_t> zeros(nodeSize());
    auto ref = cachedNodeWithIndex(index, zeros.data());
    // The zeros passed above serve only a node that was not cached. One already cached keeps its
    // image, so it is cleared here, and other holders of a reference see that as well.
    if (ref) {
        HFSPlusBTreeNode *n = ref->get();
        std::fill(n->m_data.begin(), n->m_data.end(), 0);
        n->m_wellFormed = false;
        n->m_dirty = true;
    }
    // Testing the bit first keeps the free count right when a node is freed twice.
    if (m_freeNodeMap[index / 8] & (0x80 >> (index % 8))) {
        m_freeNodeMap[index / 8] &= uint8_t(~(0x80 >> (index % 8)));
        ++m_header.freeNodes;
    }
    m_updated = true;
}

void HFSPlusBTreeFile::markNodeAsUsed(uint32_t index)
{
    if (index >= m_header.totalNodes || index / 8 >= m_freeNodeMap.size())
        return;
    // As when freeing, a node already marked as used leaves the count alone.
    if (!(m_freeNodeMap[index / 8] & (0x80 >> (index % 8)))) {
        m_freeNodeMap[index / 8] |= uint8_t(0x80 >> (index % 8));
        if (m_header.freeNodes)
            --m_header.freeNodes;
    }
    m_updated = true;
}

static KRDefragError overflowInconsistent()
{
    return KRDefragError::withFormat("Overflow extents file is inconsistent.");
}

// Only records the new root and depth. The caller must have set up the root node itself; a depth
// that has already reached the node count is refused.
KRStatus HFSPlusBTreeFile::incrementTreeDepth(uint32_t newRoot)
{
    if (m_header.treeDepth >= m_header.totalNodes)
        return overflowInconsistent();
    ++m_header.treeDepth;
    m_header.rootNode = newRoot;
    m_updated = true;
    return {};
}

KRStatus HFSPlusBTreeFile::decrementTreeDepth(uint32_t newRoot)
{
    // A tree of depth 1 has nothing below its root that could take the root's place.
    if (m_header.treeDepth <= 1)
        return overflowInconsistent();
    --m_header.treeDepth;
    m_header.rootNode = newRoot;
    m_updated = true;
    return {};
}

KRStatus HFSPlusBTreeFile::incrementLeafRecordCount()
{
    // Refuses instead of wrapping, and insertRecordData then leaves its node untouched.
    if (m_header.leafRecords == UINT32_MAX)
        return overflowInconsistent();
    ++m_header.leafRecords;
    m_updated = true;
    return {};
}

KRStatus HFSPlusBTreeFile::decrementLeafRecordCount()
{
    if (m_header.leafRecords == 0)
        return overflowInconsistent();
    --m_header.leafRecords;
    m_updated = true;
    return {};
}

size_t HFSPlusBTreeFile::dirtyNodeCount() const
{
    size_t n = 0;
    // Covers referenced, queued and parked nodes alike, as m_nodeCacheTOC holds them all.
    for (auto &[index, node] : m_nodeCacheTOC)
        n += node->dirty();
    return n;
}

// A missing neighbour means the node is at that end, so the queue's own head or tail pointer moves
// instead. The node must be queued: for one with two null links this would empty the whole queue
// and spoil the count.
void HFSPlusBTreeFile::queueUnlink(HFSPlusBTreeNode *n)
{
    (n->m_cachePrevLink ? n->m_cachePrevLink->m_cacheNextLink : m_nodeCacheQHead)
        = n->m_cacheNextLink;
    (n->m_cacheNextLink ? n->m_cacheNextLink->m_cachePrevLink : m_nodeCacheQTail)
        = n->m_cachePrevLink;
    n->m_cachePrevLink = n->m_cacheNextLink = nullptr;
    --m_nodeCacheCount;
}

// The tail is evicted first, so a node put here is the next to go.
void HFSPlusBTreeFile::queueAtTail(HFSPlusBTreeNode *n)
{
    n->m_cacheNextLink = nullptr;
    n->m_cachePrevLink = m_nodeCacheQTail;
    (m_nodeCacheQTail ? m_nodeCacheQTail->m_cacheNextLink : m_nodeCacheQHead) = n;
    m_nodeCacheQTail = n;
    ++m_nodeCacheCount;
}

// Hands out a counted reference, reading the node only when it is neither cached nor supplied in
// data. Supplied data must be nodeSize() bytes long, and is ignored when the node is cached, so
// unwritten changes are not replaced by an older image.
KRResult<HFSPlusNodeRef> HFSPlusBTreeFile::cachedNodeWithIndex(uint32_t index, const uint8_t *data)
{
    auto it = m_nodeCacheTOC.find(index);
    if (it != m_nodeCacheTOC.end()) {
        HFSPlusBTreeNode *n = it->second.get();
        // Only unreferenced nodes are queued or parked. The first reference takes the node out of
        // either state, which keeps trimQueue from evicting a node in use.
        if (n->m_cacheRetainCount++ == 0) {
            // Leaves the queue of unreferenced nodes (or the parked ones).
            if (n->m_parked)
                n->m_parked = false;
            else
                queueUnlink(n);
        }
        return HFSPlusNodeRef(n);
    }
    std::unique_ptr<HFSPlusBTreeNode> node;
    try {
        node = std::make_unique<HFSPlusBTreeNode>(*this, index, data);
    } catch (const std::bad_alloc &) {
        return KRDefragError::withFormat("Out of memory.");
    }
    if (!data) {
        // When the read fails, the new node is dropped before it enters the cache, so a later call
        // reads again.
        KRStatus s = readNode(index, node->m_data.data());
        if (!s)
            return s.error();
    }
    // A malformed node is cached all the same; the check only records the result in the node.
    node->validate();
    node->m_cacheRetainCount = 1;
    HFSPlusBTreeNode *raw = node.get();
    m_nodeCacheTOC.emplace(index, std::move(node));
    return HFSPlusNodeRef(raw);
}

void HFSPlusBTreeFile::cachedNodeRelease(HFSPlusBTreeNode *n)
{
    if (n->m_cacheRetainCount == 0)
        QFPanic("node %u released without a reference", n->m_index);
    if (--n->m_cacheRetainCount > 0)
        return;
    // The last reference is gone, so the node enters at the head as the most recently used.
    // Trimming works from the tail and stops at a limit of at least one, so it does not evict this
    // node at once.
    n->m_cachePrevLink = nullptr;
    n->m_cacheNextLink = m_nodeCacheQHead;
    (m_nodeCacheQHead ? m_nodeCacheQHead->m_cachePrevLink : m_nodeCacheQTail) = n;
    m_nodeCacheQHead = n;
    ++m_nodeCacheCount;
    trimQueue();
}

void HFSPlusBTreeFile::trimQueue()
{
    // A limit of 0 turns eviction off. Each pass shortens the queue by one, since a node that
    // cannot be written is parked; left in the queue, it would keep the loop running for ever.
    while (m_nodeCacheLimit && m_nodeCacheCount > m_nodeCacheLimit && m_nodeCacheQTail) {
        HFSPlusBTreeNode *n = m_nodeCacheQTail;
        if (n->m_dirty && (m_pinDirty || !n->flush())) {
            // Kept for the next flush: pinned, or its write failed.
            queueUnlink(n);
            n->m_parked = true;
            continue;
        }
        cachedNodeDealloc(n);
    }
}

void HFSPlusBTreeFile::cachedNodeDealloc(HFSPlusBTreeNode *n)
{
    // trimQueue passes only clean nodes, so this write serves the destructor.
    if (n->m_dirty)
        n->flush();
    if (n->m_cacheRetainCount == 0 && !n->m_parked)
        queueUnlink(n);
    // Destroys the node, so n must not be used after this.
    m_nodeCacheTOC.erase(n->m_index);
}

// Marks a node dirty only when its bytes really differ, so an unchanged map node is not written
// again. It has to run before flush collects the dirty nodes.
KRStatus HFSPlusBTreeFile::updateHeaderAndMapRecords()
{
    auto head = cachedNodeWithIndex(0);
    if (!head)
        return head.error();
    HFSPlusBTreeNode *h = head->get();
    if (h->kind() != hfs::kBTHeaderNode || h->recordCount() < 3
        || h->recordSizeAtIndex(0) < sizeof(hfs::BTHeaderRec))
        return headerInconsistent();
    // A copy is swapped to disk byte order; m_header itself stays in host order for the rest of
    // the code.
    hfs::BTHeaderRec disk = m_header;
    hfs::swapBTHeaderRec(disk);
    uint8_t *rec0 = h->m_data.data() + h->offsetSlot(0);
    if (memcmp(rec0, &disk, sizeof disk) != 0) {
        memcpy(rec0, &disk, sizeof disk);
        h->m_dirty = true;
    }
    size_t mapAt = 0;
    // Fills one map record from the place where the last one stopped. If the header's record holds
    // 256 bytes, the first map node continues at byte 256 of the bitmap. The minimum stops at the
    // bitmap's end.
    auto copySlice = [&](HFSPlusBTreeNode *n, uint32_t record) {
        uint8_t *r = n->m_data.data() + n->offsetSlot(record);
        const size_t len
            = std::min<size_t>(n->recordSizeAtIndex(record), m_freeNodeMap.size() - mapAt);
        if (memcmp(r, m_freeNodeMap.data() + mapAt, len) != 0) {
            memcpy(r, m_freeNodeMap.data() + mapAt, len);
            n->m_dirty = true;
        }
        mapAt += len;
    };
    copySlice(h, 2);
    uint32_t next = h->fLink();
    head.value().reset();
    for (uint32_t hops = 0; next != 0 && mapAt < m_freeNodeMap.size(); ++hops) {
        if (hops >= m_header.totalNodes)
            return mapInconsistent();
        auto node = cachedNodeWithIndex(next);
        if (!node)
            return node.error();
        HFSPlusBTreeNode *n = node->get();
        if (n->kind() != hfs::kBTMapNode || n->recordCount() < 1)
            return mapInconsistent();
        copySlice(n, 0);
        next = n->fLink();
    }
    return {};
}

bool HFSPlusBTreeFile::flushNodes(const std::vector<HFSPlusBTreeNode *> &nodes)
{
    // The device places of the nodes are found here, one node after the
    // other; the writes then go to the device several at a time, as the
    // device waits for each. Every flush of the trees is followed by the
    // volume's synchronisation before anything that depends on them is
    // written, so the order of these writes does not matter. A node whose
    // write failed stays dirty for the next flush.
    struct Piece
    {
        // A position in the list passed in, not a node number of the tree.
        size_t node;
        const uint8_t *data;
        size_t size;
        uint64_t at;
    };
    std::vector<Piece> pieces;
    // One flag per node, not per piece: a node split over several extents stays dirty if one of
    // its pieces fails.
    std::vector<char> failed(nodes.size(), 0);
    const uint32_t nodeSize = m_header.nodeSize;
    for (size_t i = 0; i < nodes.size(); ++i) {
        HFSPlusBTreeNode *n = nodes[i];
        // A node outside the tree or the file goes through its own flush, which meets the range
        // check and logs the error.
        if (n->m_index >= m_header.totalNodes) {
            if (!n->flush()) // reports the error
                failed[i] = 1;
            continue;
        }
        const uint64_t offset = uint64_t(n->m_index) * nodeSize;
        if (offset >= logicalSize() || nodeSize > logicalSize() - offset) {
            if (!n->flush())
                failed[i] = 1;
            continue;
        }
        uint64_t done = 0;
        // translateOffset turns the file offset into a device offset and answers how many bytes
        // follow on there. An 8192-byte node with 4096 bytes left in its extent becomes two
        // pieces.
        while (done < nodeSize) {
            uint64_t deviceOffset = offset + done;
            auto run = translateOffset(deviceOffset);
            if (!run) {
                QFLog(QFLogWarn, "%s\n", run.error().description().c_str());
                failed[i] = 1;
                break;
            }
            const uint64_t len = std::min<uint64_t>(run.value(), nodeSize - done);
            pieces.push_back({i, n->m_data.data() + done, size_t(len), deviceOffset});
            done += len;
        }
    }
    std::mutex lock;
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic counter hands each piece to exactly one thread, and a thread ends when no
        // pieces are left.
        for (size_t k = next++; k < pieces.size(); k = next++) {
            const Piece &p = pieces[k];
            KRStatus s = m_volume.write(p.data, p.size, p.at);
            if (!s) {
                // The lock covers both the log and the flags, as two threads may fail on pieces of
                // the same node.
                std::lock_guard guard(lock);
                QFLog(QFLogWarn, "%s\n", s.error().description().c_str());
                failed[p.node] = 1;
            }
        }
    };
    constexpr size_t kWriters = 8;
    std::vector<std::thread> threads;
    if (pieces.size() > 1) {
        try {
            // Starts at 1 because the calling thread writes too: 3 pieces get 2 extra threads, 20
            // pieces get 7.
            for (size_t t = 1; t < std::min(kWriters, pieces.size()); ++t)
                threads.emplace_back(work);
        } catch (const std::system_error &) {
            // Fewer writers: this thread writes the rest.
        }
    }
    work();
    // The threads use this function's local data and set the flags read below, so they must have
    // ended before either goes on.
    for (auto &t : threads)
        t.join();
    bool ok = true;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (failed[i])
            ok = false;
        else
            nodes[i]->m_dirty = false;
    }
    return ok;
}

// The order matters: header and map changes go into their nodes first, then the dirty nodes are
// collected and written, and only then can parked nodes return to the queue. A failed step does
// not stop the later ones; it only makes the answer false.
bool HFSPlusBTreeFile::flush()
{
    bool ok = true;
    if (m_updated) {
        KRStatus s = updateHeaderAndMapRecords();
        if (!s) {
            QFLog(QFLogWarn, "%s\n", s.error().description().c_str());
            ok = false;
        } else {
            m_updated = false;
        }
    }
    std::vector<HFSPlusBTreeNode *> nodes;
    for (auto &[index, node] : m_nodeCacheTOC)
        if (node->dirty())
            nodes.push_back(node.get());
    // Sorted by index, so the writes are issued in file order.
    std::sort(nodes.begin(), nodes.end(), [](auto *a, auto *b) { return a->index() < b->index(); });
    ok = flushNodes(nodes) && ok;
    // Parked nodes that are clean now go back to the queue (as the oldest).
    std::vector<HFSPlusBTreeNode *> parked;
    for (auto &[index, node] : m_nodeCacheTOC)
        if (node->m_parked && !node->dirty())
            parked.push_back(node.get());
    for (auto *n : parked) {
        // Parked nodes have no references, since taking one ends the parking, so they can be
        // queued directly.
        n->m_parked = false;
        queueAtTail(n);
    }
    // The nodes put back may exceed the limit, so the surplus is evicted now; being clean, they
    // need no write.
    trimQueue();
    return ok;
}

// Finds the last record whose key is not above the search key. Among keys 10, 20, 30, a search for
// 25 tries 20, then 30, and ends with index 1, not exact. A key below the first, or an empty node,
// gives -1.
HFSPlusBTreeFile::Placement HFSPlusBTreeFile::placeInNode(const HFSPlusBTreeNode &node,
                                                          const uint8_t *searchKey) const
{
    Placement p;
    uint32_t low = 0, high = node.recordCount(); // [0, low) not above, [high, count) above
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const int c = compareKeys(
            searchKey, node.recordDataAtIndex(mid), node.recordSizeAtIndex(mid), p.bad);
        if (p.bad)
            return p;
        if (c == 0) {
            p.index = int(mid);
            p.exact = true;
            return p;
        }
        if (c < 0)
            high = mid;
        else
            low = mid + 1;
    }
    p.index = int(low) - 1;
    return p;
}

KRResult<HFSPlusBTreeFile::SearchResult> HFSPlusBTreeFile::scanLeaf(HFSPlusNodeRef leaf,
                                                                    const uint8_t *searchKey)
{
    const Placement p = placeInNode(*leaf.get(), searchKey);
    if (p.bad)
        return inconsistent();
    SearchResult r;
    r.index = p.index;
    r.exact = p.exact;
    // The reference moves into the result, so the leaf cannot be evicted while the caller uses the
    // index.
    r.leaf = std::move(leaf);
    return r;
}

// Descends one level per round and lets go of the parent before asking for the child, so only one
// node is held at a time. With otherKindsAreLeaves, a node that is neither index nor leaf is
// searched like a leaf instead of being an error.
KRResult<HFSPlusBTreeFile::SearchResult> HFSPlusBTreeFile::search(const uint8_t *searchKey,
                                                                  bool otherKindsAreLeaves)
{
    uint32_t node = rootNode();
    // A path longer than the tree is deep (or than it has nodes) is a loop.
    for (uint32_t level = 0; level <= 64 && level <= nodeCount(); ++level) {
        auto ref = cachedNodeWithIndex(node);
        if (!ref)
            return ref.error();
        HFSPlusBTreeNode *n = ref->get();
        if (n->kind() == hfs::kBTIndexNode) {
            if (n->recordCount() == 0)
                return inconsistent();
            const Placement p = placeInNode(*n, searchKey);
            if (p.bad)
                return inconsistent();
            // A key below the first goes down the first child.
            const uint32_t chosen = uint32_t(std::max(p.index, 0));
            const uint8_t *rec = n->recordDataAtIndex(chosen);
            const uint32_t keyLength = hfs::be16(rec);
            // The child's number follows the key: with a key length of 10 it lies at bytes 12 to
            // 15, so the record needs at least 16 bytes.
            if (2u + keyLength + 4u > n->recordSizeAtIndex(chosen))
                return inconsistent();
            node = hfs::be32(rec + 2 + keyLength);
            continue;
        }
        if (n->kind() == hfs::kBTLeafNode || otherKindsAreLeaves)
            return scanLeaf(std::move(ref.value()), searchKey);
        return inconsistent();
    }
    return inconsistent();
}

// ---- HFSPlusBTreeBulkIterator ----

KRResult<std::unique_ptr<HFSPlusBTreeBulkIterator>>
HFSPlusBTreeBulkIterator::create(HFSPlusBTreeFile &btree, bool readAhead)
{
    std::unique_ptr<HFSPlusBTreeBulkIterator> it(new HFSPlusBTreeBulkIterator(btree));
    try {
        // Rounded up to whole bytes: 1001 nodes need 126. The iterator keeps its own copy of the
        // map, so nodes marked or freed during the walk do not change the plan.
        const size_t mapBytes = (size_t(btree.nodeCount()) + 7) / 8;
        const auto &map = btree.freeNodeMap();
        it->m_map.assign(map.begin(), map.begin() + std::min(map.size(), mapBytes));
        if (KRStatus s = it->planPieces(); !s)
            return s.error();
    } catch (const std::bad_alloc &) {
        return KRDefragError::withFormat("Out of memory.");
    }
    // One buffer per piece that can be read ahead, none more than there are
    // pieces.
    const size_t buffers = std::min<size_t>(kPiecesAhead, it->m_pieces.size());
    for (size_t i = 0; i < buffers; ++i) {
        void *buffer = nullptr;
        if (posix_memalign(&buffer, 4096, it->m_bufferSize) != 0)
            return KRDefragError::withFormat("Out of memory.");
        it->m_buffers[i].data.reset(static_cast<uint8_t *>(buffer));
    }
    // Reading ahead only while no change waits in the cache: eviction
    // during the walk could then write a node after its piece was read.
    if (readAhead && it->m_pieces.size() > 1 && btree.dirtyNodeCount() == 0) {
        try {
            // The thread gets the plain pointer; the object lives on the heap, so its address
            // stays the same when the owning pointer is returned.
            it->m_reader = std::thread([p = it.get()] { p->readAhead(); });
        } catch (const std::system_error &) {
            // Without the thread each piece is read when the walk gets to it.
        }
    }
    return it;
}

HFSPlusBTreeBulkIterator::~HFSPlusBTreeBulkIterator()
{
    m_held.reset();
    if (m_reader.joinable()) {
        {
            // The flag is set under the lock so that a reader about to wait cannot miss it. The
            // join must come before the buffers and pieces are destroyed, as the thread uses them.
            std::lock_guard guard(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_reader.join();
    }
}

// Splits the used part of the tree into large reads and translates their offsets before any thread
// starts. Pieces ascend and do not overlap, which advance relies on.
KRStatus HFSPlusBTreeBulkIterator::planPieces()
{
    const uint32_t ns = m_btree.nodeSize();
    // About 1 MiB per piece: 128 nodes of 8192 bytes, or 32 of 32768.
    uint32_t per = ((1u << 20) + ns - 1) / ns;
    per = (per + 7) / 8 * 8;
    m_bufferSize = size_t(per) * ns;
    const uint32_t total = m_btree.nodeCount();
    const uint64_t fileSize = m_btree.logicalSize();
    // Each piece from the next used node on, as far as a buffer holds.
    for (uint32_t node = 0;;) {
        while (node < total && !mapBit(node)) {
            // Skip whole empty map bytes quickly.
            if (node % 8 == 0 && node / 8 < m_map.size() && m_map[node / 8] == 0)
                node += 8;
            else
                ++node;
        }
        if (node >= total || node / 8 >= m_map.size())
            return {};
        Piece piece;
        piece.firstNode = node;
        // Unused nodes inside the span are read along with the others; the walk skips them by the
        // map. The last piece is cut at the tree's end.
        piece.nodes = uint32_t(std::min<uint64_t>(per, total - node));
        const uint64_t offset = uint64_t(node) * ns;
        const uint64_t bytes = uint64_t(piece.nodes) * ns;
        if (offset >= fileSize || bytes > fileSize - offset) {
            // Kept with the piece instead of ending the plan, so the nodes before it can still be
            // walked and the error appears when the walk gets there.
            piece.error = KRDefragError::withFormat(
                "Read of file ID %1$lu at offset %2$llu and size %3$llu was out of range.",
                {(unsigned long) m_btree.fileID(),
                 (unsigned long long) offset,
                 (unsigned long long) bytes});
        } else {
            for (uint64_t done = 0; done < bytes;) {
                uint64_t deviceOffset = offset + done;
                auto run = m_btree.translateOffset(deviceOffset);
                if (!run) {
                    piece.error = run.error();
                    break;
                }
                const uint64_t n = std::min<uint64_t>(run.value(), bytes - done);
                piece.runs.push_back({size_t(done), deviceOffset, size_t(n)});
                done += n;
            }
        }
        m_pieces.push_back(std::move(piece));
        node += per;
    }
}

// Uses only the finished plan and the volume, not the node cache, so the reader thread can call it
// while the walk changes the cache.
std::optional<KRDefragError> HFSPlusBTreeBulkIterator::readPiece(size_t p, uint8_t *into) const
{
    const Piece &piece = m_pieces[p];
    if (piece.error)
        return piece.error;
    for (const Run &run : piece.runs)
        if (KRStatus s = m_btree.volume().read(into + run.at, run.size, run.deviceOffset); !s)
            return s.error();
    return std::nullopt;
}

KRStatus HFSPlusBTreeBulkIterator::readPieceInto(size_t p, uint8_t *buffer) const
{
    if (auto error = readPiece(p, buffer))
        return *error;
    return {};
}

// Fills the buffers in turn. While the walk is at piece 3, piece 3 + kPiecesAhead has to wait,
// because it would overwrite the buffer still in use.
void HFSPlusBTreeBulkIterator::readAhead()
{
    for (size_t p = 0; p < m_pieces.size(); ++p) {
        Buffer &buffer = m_buffers[p % kPiecesAhead];
        {
            std::unique_lock guard(m_lock);
            // The buffer is free once the walk is past its last piece.
            m_changed.wait(guard, [&] { return m_stop || p < m_released + kPiecesAhead; });
            if (m_stop)
                return;
            // Both are set under the lock before the read, so the walk cannot take the buffer's
            // earlier content for the new piece.
            buffer.piece = p;
            buffer.ready = false;
        }
        // Read without the lock, so the walk can go on with pieces that are ready.
        auto error = readPiece(p, buffer.data.get());
        const bool failed = error.has_value();
        {
            std::lock_guard guard(m_lock);
            buffer.error = std::move(error);
            buffer.ready = true;
        }
        m_changed.notify_all();
        if (failed)
            return; // the walk ends there
    }
}

// Moves to the next used node and makes sure its piece is in a buffer; false means the end. When
// refilled is set, the previous piece's buffer may be overwritten, so pointers into it are no
// longer valid.
KRResult<bool> HFSPlusBTreeBulkIterator::advance(uint32_t &node, bool &refilled)
{
    refilled = false;
    const uint32_t total = m_btree.nodeCount();
    node = m_nextNodeIndex;
    while (node < total && !mapBit(node)) {
        if (node % 8 == 0 && node / 8 < m_map.size() && m_map[node / 8] == 0)
            node += 8;
        else
            ++node;
    }
    if (node >= total || node / 8 >= m_map.size()) {
        m_nextNodeIndex = total;
        return false;
    }
    m_nextNodeIndex = node + 1;
    if (m_current < m_pieces.size() && node >= m_pieces[m_current].firstNode
        && node < m_pieces[m_current].firstNode + m_pieces[m_current].nodes)
        return true;
    // The next piece begins at this node: the pieces were planned from the
    // same map.
    const size_t next = m_current == SIZE_MAX ? 0 : m_current + 1;
    // Walk and plan skip unused nodes in the same way over the same map, so a new piece must begin
    // exactly here.
    if (next >= m_pieces.size() || m_pieces[next].firstNode != node)
        return KR_INTERNAL_ERROR();
    m_current = next;
    refilled = true;
    Buffer &buffer = m_buffers[next % kPiecesAhead];
    // Without a reader thread the piece is read here, and no lock is needed.
    if (!m_reader.joinable()) {
        buffer.piece = next;
        buffer.error = readPiece(next, buffer.data.get());
        buffer.ready = true;
    } else {
        std::unique_lock guard(m_lock);
        // Gives the previous piece's buffer back to the reader, then waits until this piece has
        // been filled or has failed.
        m_released = next;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return buffer.piece == next && buffer.ready; });
    }
    if (buffer.error) {
        // The walk cannot go past a piece it could not read.
        m_nextNodeIndex = total;
        return *buffer.error;
    }
    return true;
}

// Holds only for nodes of the current piece. In a piece starting at node 40 with 8192-byte nodes,
// node 43 lies at 3 * 8192 = 24576.
const uint8_t *HFSPlusBTreeBulkIterator::imageOf(uint32_t node) const
{
    const Piece &piece = m_pieces[m_current];
    return m_buffers[m_current % kPiecesAhead].data.get()
           + size_t(node - piece.firstNode) * m_btree.nodeSize();
}

KRResult<HFSPlusNodeRef> HFSPlusBTreeBulkIterator::nextCachedNode()
{
    uint32_t node = 0;
    bool refilled = false;
    auto more = advance(node, refilled);
    if (!more)
        return more.error();
    if (!more.value())
        return HFSPlusNodeRef();
    if (refilled) {
        // A new piece: every used node in it is entered (an already cached
        // one keeps its image).
        const Piece &piece = m_pieces[m_current];
        for (uint32_t i = 0; i < piece.nodes; ++i) {
            if (!mapBit(piece.firstNode + i))
                continue;
            // The reference ends with each round, so the node goes to the queue's head and stays
            // cached for later lookups.
            auto ref
                = m_btree.cachedNodeWithIndex(piece.firstNode + i, imageOf(piece.firstNode + i));
            if (!ref)
                return ref.error();
        }
    }
    // The image is passed again because the node may have been evicted since it was entered; it is
    // then rebuilt from the buffer without another read.
    return m_btree.cachedNodeWithIndex(node, imageOf(node));
}

// Answers a view without entering the node in the cache. The view lasts until the next call, which
// may release the held node or reuse the buffer. An empty view marks the end.
KRResult<HFSPlusBTreeNodeView> HFSPlusBTreeBulkIterator::nextNode()
{
    uint32_t node = 0;
    bool refilled = false;
    auto more = advance(node, refilled);
    if (!more)
        return more.error();
    if (!more.value())
        return HFSPlusBTreeNodeView();
    m_held.reset();
    // The cached copy goes first, as it may hold changes that are not yet on the device.
    if (m_btree.cachedNodeIfPresent(node)) {
        // Held until the next call, so that lookups the caller makes
        // meanwhile cannot evict it.
        auto ref = m_btree.cachedNodeWithIndex(node);
        if (!ref)
            return ref.error();
        m_held = std::move(ref.value());
        return m_held->view();
    }
    // The read buffer was filled by another processor: asking for the next
    // node's lines now overlaps their transfer with the work on this one.
    const Piece &piece = m_pieces[m_current];
    // Stays within the piece, as the buffer has no valid image beyond it.
    if (node + 1 < piece.firstNode + piece.nodes) {
        const uint8_t *next = imageOf(node + 1);
        for (uint32_t i = 0; i < m_btree.nodeSize(); i += 64)
            __builtin_prefetch(next + i);
    }
    return HFSPlusBTreeNodeView(imageOf(node), m_btree.nodeSize());
}
