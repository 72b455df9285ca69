#include "krdefrag/HFSPlus/hfsplusbtreefile.h"

#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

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

void HFSPlusBTreeNode::validate()
{
    m_wellFormed = false;
    const uint32_t size = uint32_t(m_data.size());
    const uint32_t n = hfs::be16(m_data.data() + 10);
    // The descriptor, the records and n + 1 offset slots must fit.
    if (uint64_t(kDescriptorSize) + 2ull * (n + 1) > size)
        return;
    const uint32_t slotsStart = size - 2 * (n + 1);
    uint32_t prev = kDescriptorSize;
    for (uint32_t i = 0; i <= n; ++i) {
        const uint32_t off = offsetSlot(i);
        if (off < prev || off > slotsStart)
            return;
        prev = off;
    }
    if (offsetSlot(0) != kDescriptorSize)
        return;
    m_wellFormed = true;
}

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
    return uint32_t(offsetSlot(i + 1) - offsetSlot(i));
}

bool HFSPlusBTreeNode::flush()
{
    if (!m_dirty)
        return true;
    m_dirty = false;
    KRStatus s = m_btree.writeNode(m_index, m_data.data());
    if (!s) {
        QFLog(QFLogWarn, "%s\n", s.error().description().c_str());
        return false;
    }
    return true;
}

// ---- HFSPlusNodeRef ----

HFSPlusNodeRef &HFSPlusNodeRef::operator=(HFSPlusNodeRef &&o) noexcept
{
    if (this != &o) {
        reset();
        m_node = std::exchange(o.m_node, nullptr);
    }
    return *this;
}

void HFSPlusNodeRef::reset()
{
    if (m_node) {
        HFSPlusBTreeNode *n = std::exchange(m_node, nullptr);
        n->m_btree.cachedNodeRelease(n);
    }
}

// ---- HFSPlusBTreeFile ----

HFSPlusBTreeFile::HFSPlusBTreeFile(HFSPlusVolume &volume, uint32_t fileID)
    : HFSPlusFile(volume, fileID)
{}

HFSPlusBTreeFile::~HFSPlusBTreeFile()
{
    // Referenced nodes are a caller's error; queued ones are disposed of.
    while (m_nodeCacheQTail)
        cachedNodeDealloc(m_nodeCacheQTail);
}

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
    if (logicalSize() % ns != 0 || m_header.freeNodes > m_header.totalNodes
        || m_header.firstLeafNode > m_header.totalNodes
        || m_header.lastLeafNode > m_header.totalNodes
        || !(m_header.attributes & hfs::kBTBigKeysMask))
        return headerInconsistent();
    if (uint64_t(m_header.totalNodes) * ns > logicalSize() || m_header.totalNodes == 0)
        return headerInconsistent();

    m_nodeCacheLimit = (8ull << 20) / ns;
    return loadMapRecords();
}

bool HFSPlusBTreeFile::isNodeUsed(uint32_t index) const
{
    return index < m_header.totalNodes && index / 8 < m_freeNodeMap.size()
           && (m_freeNodeMap[index / 8] & (0x80 >> (index % 8)));
}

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

KRResult<HFSPlusNodeRef> HFSPlusBTreeFile::cachedNodeWithIndex(uint32_t index, const uint8_t *data)
{
    auto it = m_nodeCacheTOC.find(index);
    if (it != m_nodeCacheTOC.end()) {
        HFSPlusBTreeNode *n = it->second.get();
        if (n->m_cacheRetainCount++ == 0) {
            // Leaves the queue of unreferenced nodes.
            (n->m_cachePrevLink ? n->m_cachePrevLink->m_cacheNextLink : m_nodeCacheQHead)
                = n->m_cacheNextLink;
            (n->m_cacheNextLink ? n->m_cacheNextLink->m_cachePrevLink : m_nodeCacheQTail)
                = n->m_cachePrevLink;
            n->m_cachePrevLink = n->m_cacheNextLink = nullptr;
            --m_nodeCacheCount;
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
        KRStatus s = readNode(index, node->m_data.data());
        if (!s)
            return s.error();
    }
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
    n->m_cachePrevLink = nullptr;
    n->m_cacheNextLink = m_nodeCacheQHead;
    (m_nodeCacheQHead ? m_nodeCacheQHead->m_cachePrevLink : m_nodeCacheQTail) = n;
    m_nodeCacheQHead = n;
    ++m_nodeCacheCount;
    if (m_nodeCacheLimit && m_nodeCacheCount > m_nodeCacheLimit)
        cachedNodeDealloc(m_nodeCacheQTail);
}

void HFSPlusBTreeFile::cachedNodeDealloc(HFSPlusBTreeNode *n)
{
    if (n->m_dirty)
        n->flush();
    if (n->m_cacheRetainCount == 0) {
        (n->m_cachePrevLink ? n->m_cachePrevLink->m_cacheNextLink : m_nodeCacheQHead)
            = n->m_cacheNextLink;
        (n->m_cacheNextLink ? n->m_cacheNextLink->m_cachePrevLink : m_nodeCacheQTail)
            = n->m_cachePrevLink;
        --m_nodeCacheCount;
    }
    m_nodeCacheTOC.erase(n->m_index);
}

bool HFSPlusBTreeFile::flush()
{
    std::vector<HFSPlusBTreeNode *> nodes;
    for (auto &[index, node] : m_nodeCacheTOC)
        if (node->dirty())
            nodes.push_back(node.get());
    std::sort(nodes.begin(), nodes.end(), [](auto *a, auto *b) { return a->index() < b->index(); });
    bool ok = true;
    for (auto *n : nodes)
        ok = n->flush() && ok;
    return ok;
}

KRResult<HFSPlusBTreeFile::SearchResult> HFSPlusBTreeFile::scanLeaf(HFSPlusNodeRef leaf,
                                                                    const uint8_t *searchKey)
{
    SearchResult r;
    HFSPlusBTreeNode *n = leaf.get();
    const uint32_t count = n->recordCount();
    for (uint32_t i = 0; i < count; ++i) {
        bool bad = false;
        int c = compareKeys(searchKey, n->recordDataAtIndex(i), n->recordSizeAtIndex(i), bad);
        if (bad)
            return inconsistent();
        if (c < 0)
            break;
        r.index = int(i);
        r.exact = c == 0;
        if (r.exact)
            break;
    }
    r.leaf = std::move(leaf);
    return r;
}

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
            const uint32_t count = n->recordCount();
            if (count == 0)
                return inconsistent();
            uint32_t chosen = 0;
            for (uint32_t i = 0; i < count; ++i) {
                bool bad = false;
                int c
                    = compareKeys(searchKey, n->recordDataAtIndex(i), n->recordSizeAtIndex(i), bad);
                if (bad)
                    return inconsistent();
                if (c < 0)
                    break;
                chosen = i;
            }
            const uint8_t *rec = n->recordDataAtIndex(chosen);
            const uint32_t keyLength = hfs::be16(rec);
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
HFSPlusBTreeBulkIterator::create(HFSPlusBTreeFile &btree)
{
    std::unique_ptr<HFSPlusBTreeBulkIterator> it(new HFSPlusBTreeBulkIterator(btree));
    const uint32_t ns = btree.nodeSize();
    uint32_t per = ((1u << 20) + ns - 1) / ns;
    per = (per + 7) / 8 * 8;
    it->m_nodesPerBuffer = per;
    void *buffer = nullptr;
    if (posix_memalign(&buffer, 4096, size_t(per) * ns) != 0)
        return KRDefragError::withFormat("Out of memory.");
    it->m_buffer.reset(static_cast<uint8_t *>(buffer));
    it->m_bufferSize = size_t(per) * ns;
    try {
        const size_t mapBytes = (size_t(btree.nodeCount()) + 7) / 8;
        const auto &map = btree.freeNodeMap();
        it->m_map.assign(map.begin(), map.begin() + std::min(map.size(), mapBytes));
    } catch (const std::bad_alloc &) {
        return KRDefragError::withFormat("Out of memory.");
    }
    return it;
}

KRResult<HFSPlusNodeRef> HFSPlusBTreeBulkIterator::nextCachedNode()
{
    const uint32_t total = m_btree.nodeCount();
    uint32_t node = m_nextNodeIndex;
    while (node < total && !mapBit(node)) {
        // Skip whole empty map bytes quickly.
        if (node % 8 == 0 && node / 8 < m_map.size() && m_map[node / 8] == 0)
            node += 8;
        else
            ++node;
    }
    if (node >= total || node / 8 >= m_map.size()) {
        m_nextNodeIndex = total;
        return HFSPlusNodeRef();
    }
    m_nextNodeIndex = node + 1;
    const uint32_t ns = m_btree.nodeSize();
    if (!m_bufferValid || node < m_bufferBaseIndex || node >= m_bufferBaseIndex + m_bufferNodes) {
        m_bufferValid = false;
        const uint64_t bytes = std::min<uint64_t>(m_bufferSize, uint64_t(total - node) * ns);
        KRStatus s = m_btree.read(m_buffer.get(), bytes, uint64_t(node) * ns);
        if (!s)
            return s.error();
        m_bufferBaseIndex = node;
        m_bufferNodes = uint32_t(bytes / ns);
        m_bufferValid = true;
        for (uint32_t i = 0; i < m_bufferNodes; ++i) {
            if (!mapBit(node + i))
                continue;
            // Enters the node (an already cached one keeps its image).
            auto ref = m_btree.cachedNodeWithIndex(node + i, m_buffer.get() + size_t(i) * ns);
            if (!ref)
                return ref.error();
        }
    }
    return m_btree.cachedNodeWithIndex(node,
                                       m_buffer.get() + size_t(node - m_bufferBaseIndex) * ns);
}
