/*
 * Lays out a whole B-tree in memory from records the caller has already put in key order; the
 * order is not checked. plan() packs records into leaves and stacks index levels on them without
 * assigning node numbers. The sizing functions add the header and map nodes to that plan's count,
 * and buildBTree repeats the plan, numbers the nodes and writes them. Since all of them use plan()
 * and mapNodesFor(), a count found by btreeFitNodes also passes buildBTree's room check for the
 * same records and shape. Nodes lie in the order header, leaves, index levels upward, map nodes,
 * free nodes.
 */
#include "platform/hfsbuild/btreewriter.h"

#include "platform/hfsbuild/hfsformat.h"

#include <string>

namespace kr::hfsbuild {

namespace {

size_t even(size_t n)
{
    // Records start at even offsets, so an odd size gains a pad byte: 7 becomes 8, and 8 stays 8.
    return (n + 1) & ~size_t(1);
}

// One node's worth of records: [first, last) into the level's record list.
struct NodeSpan
{
    size_t first;
    size_t last;
};

// The key an index record carries for a child that begins with `key`.
std::vector<uint8_t> indexKey(const std::vector<uint8_t> &key, const BTreeShape &shape)
{
    if (shape.variableIndexKeys)
        return key;
    // Fixed-size keys are zero-padded to maxKeyLength plus the 2-byte length field, which is then
    // overwritten to match. With maxKeyLength 10, an 8-byte key becomes 12 bytes whose length
    // field says 10. The key must not be longer than this buffer.
    std::vector<uint8_t> k(size_t(shape.maxKeyLength) + 2, 0);
    std::copy(key.begin(), key.end(), k.begin());
    storeAt(k.data(), be16(shape.maxKeyLength));
    return k;
}

// Greedy packing: as many records per node as fit, in order.
Result<std::vector<NodeSpan>> pack(const std::vector<size_t> &sizes, uint32_t nodeSize)
{
    std::vector<NodeSpan> spans;
    // Two bytes are held back for the free-space offset, and each record costs two more for its
    // own offset. In a 512-byte node with a 14-byte descriptor the room is 496: records of 100
    // bytes need 102 each, so four fit (408) and a fifth (510) starts a new node.
    const size_t room = nodeSize - sizeof(NodeDescriptor) - 2;
    size_t used = 0;
    size_t first = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        size_t need = sizes[i] + 2;
        if (need > room)
            return Error::posix(EINVAL,
                                "a B-tree record does not fit a node",
                                "record size " + std::to_string(sizes[i]));
        if (used + need > room) {
            spans.push_back({first, i});
            first = i;
            used = 0;
        }
        used += need;
    }
    if (first < sizes.size())
        spans.push_back({first, sizes.size()});
    return spans;
}

struct TreeLevel
{
    std::vector<std::vector<uint8_t>> keys; // first key of each node (for the level above)
    std::vector<NodeSpan> spans;
};

// The spans of levels[i] index into indexRecords[i - 1], and those of levels[0] into the caller's
// records. treeNodes leaves out the header and map nodes.
struct TreePlan
{
    std::vector<TreeLevel> levels;                      // 0 = leaves
    std::vector<std::vector<BTreeRecord>> indexRecords; // records of levels 1..n
    uint32_t treeNodes = 0;
};

Result<TreePlan> plan(const std::vector<BTreeRecord> &records, const BTreeShape &shape)
{
    TreePlan p;
    if (records.empty())
        return p;
    std::vector<size_t> sizes;
    sizes.reserve(records.size());
    for (const auto &r : records)
        sizes.push_back(even(r.key.size() + r.data.size()));
    auto spans = pack(sizes, shape.nodeSize);
    if (!spans)
        return spans.error();
    p.levels.push_back({{}, std::move(*spans)});
    p.treeNodes = uint32_t(p.levels.back().spans.size());
    // Index levels until one node holds the whole level.
    while (p.levels.back().spans.size() > 1) {
        // lower and below point into vectors that the push_backs at the end of this round may
        // reallocate, so neither may be used after them.
        const auto &lower = p.levels.back().spans;
        const std::vector<BTreeRecord> *below
            = p.indexRecords.empty() ? &records : &p.indexRecords.back();
        std::vector<BTreeRecord> idx;
        idx.reserve(lower.size());
        for (const auto &s : lower) {
            BTreeRecord r;
            r.key = indexKey((*below)[s.first].key, shape);
            // The size must be right here because pack() counts it; buildBTree writes the child
            // number straight into the node and leaves these bytes alone.
            r.data.resize(4); // child node number, filled in when written
            idx.push_back(std::move(r));
        }
        std::vector<size_t> isizes;
        for (const auto &r : idx)
            isizes.push_back(even(r.key.size() + r.data.size()));
        auto ispans = pack(isizes, shape.nodeSize);
        if (!ispans)
            return ispans.error();
        p.indexRecords.push_back(std::move(idx));
        p.levels.push_back({{}, std::move(*ispans)});
        p.treeNodes += uint32_t(p.levels.back().spans.size());
    }
    return p;
}

uint32_t mapNodesFor(uint32_t totalNodes, uint32_t nodeSize)
{
    uint64_t headerBits = uint64_t(headerMapBytes(nodeSize)) * 8;
    if (totalNodes <= headerBits)
        return 0;
    uint64_t perMap = uint64_t(mapNodeBytes(nodeSize)) * 8;
    // Rounds up: one node beyond the header's bits needs one map node, and perMap + 1 nodes beyond
    // need two.
    return uint32_t((totalNodes - headerBits + perMap - 1) / perMap);
}

void putRecord(uint8_t *node, uint32_t nodeSize, uint16_t index, uint16_t offset)
{
    // Offsets are stored backwards from the node's end: in a 4096-byte node, index 0 goes to byte
    // 4094 and index 1 to byte 4092.
    storeAt(node + nodeSize - 2 * (index + 1), be16(offset));
}

} // namespace

uint32_t btreeUsedNodes(const std::vector<BTreeRecord> &records,
                        const BTreeShape &shape,
                        uint32_t totalNodes)
{
    auto p = plan(records, shape);
    if (!p)
        return UINT32_MAX;
    return 1 + p->treeNodes + mapNodesFor(totalNodes, shape.nodeSize);
}

uint32_t
btreeFitNodes(const std::vector<BTreeRecord> &records, const BTreeShape &shape, uint32_t minNodes)
{
    auto p = plan(records, shape);
    if (!p)
        return UINT32_MAX;
    uint32_t total = std::max<uint32_t>(minNodes, 1 + p->treeNodes);
    // Growing the file can call for another map node, which takes up a node itself, so the need is
    // worked out again after each step.
    while (1 + p->treeNodes + mapNodesFor(total, shape.nodeSize) > total)
        ++total;
    return total;
}

Result<BTreeImage>
buildBTree(const std::vector<BTreeRecord> &records, const BTreeShape &shape, uint32_t totalNodes)
{
    const uint32_t ns = shape.nodeSize;
    // The upper limit also keeps every record offset and the header's nodeSize within their 16-bit
    // fields.
    if (ns < 512 || ns > 32768 || (ns & (ns - 1)) != 0)
        return Error::posix(EINVAL, "B-tree node size must be a power of two from 512 to 32768");
    auto p = plan(records, shape);
    if (!p)
        return p.error();
    const uint32_t mapNodes = mapNodesFor(totalNodes, ns);
    const uint32_t used = 1 + p->treeNodes + mapNodes;
    if (used > totalNodes)
        return Error::posix(ENOSPC,
                            "the B-tree records do not fit the tree file",
                            std::to_string(used) + " nodes needed, " + std::to_string(totalNodes)
                                + " available");

    BTreeImage img;
    img.totalNodes = totalNodes;
    img.freeNodes = totalNodes - used;
    img.depth = uint32_t(p->levels.size());
    img.leafNodes = p->levels.empty() ? 0 : uint32_t(p->levels[0].spans.size());
    // Zero filling matters: pad bytes, free nodes and the map bits of free nodes are not written
    // later.
    img.bytes.assign(size_t(totalNodes) * ns, 0);
    auto node = [&](uint32_t n) { return img.bytes.data() + size_t(n) * ns; };

    // Node numbers: header 0, then each level from the leaves up.
    std::vector<uint32_t> levelBase;
    uint32_t next = 1;
    for (const auto &lv : p->levels) {
        // With three leaves and one root, the bases are 1 and 4, and firstMapNode becomes 5.
        levelBase.push_back(next);
        next += uint32_t(lv.spans.size());
    }
    const uint32_t firstMapNode = next;

    for (size_t li = 0; li < p->levels.size(); ++li) {
        const auto &lv = p->levels[li];
        const auto &recs = li == 0 ? records : p->indexRecords[li - 1];
        for (size_t ni = 0; ni < lv.spans.size(); ++ni) {
            uint32_t num = levelBase[li] + uint32_t(ni);
            uint8_t *nd = node(num);
            NodeDescriptor d{};
            // Siblings on a level have consecutive numbers. Zero can end the chain because node 0
            // is the header and never a sibling.
            d.fLink = ni + 1 < lv.spans.size() ? num + 1 : 0;
            d.bLink = ni > 0 ? num - 1 : 0;
            d.kind = li == 0 ? kNodeLeaf : kNodeIndex;
            d.height = uint8_t(li + 1);
            const auto &s = lv.spans[ni];
            d.numRecords = uint16_t(s.last - s.first);
            storeAt(nd, d);
            uint32_t off = sizeof(NodeDescriptor);
            // r counts through the whole level, not within this node. plan() made one index record
            // per node below, in order, so r is also the child's position in that level.
            for (size_t r = s.first; r < s.last; ++r) {
                putRecord(nd, ns, uint16_t(r - s.first), uint16_t(off));
                const auto &rec = recs[r];
                std::copy(rec.key.begin(), rec.key.end(), nd + off);
                if (li == 0) {
                    std::copy(rec.data.begin(), rec.data.end(), nd + off + rec.key.size());
                } else {
                    // The child: node r of the level below.
                    storeAt(nd + off + rec.key.size(), be32(levelBase[li - 1] + uint32_t(r)));
                }
                off += uint32_t(even(rec.key.size() + rec.data.size()));
            }
            // One offset more than there are records: it marks where the node's free space begins.
            putRecord(nd, ns, uint16_t(s.last - s.first), uint16_t(off));
        }
    }

    // Header node.
    uint8_t *hn = node(0);
    NodeDescriptor hd{};
    hd.fLink = mapNodes ? firstMapNode : 0;
    hd.kind = kNodeHeader;
    hd.height = 0;
    hd.numRecords = 3;
    storeAt(hn, hd);
    BTHeaderRec h{};
    h.treeDepth = uint16_t(img.depth);
    // The last level planned has exactly one node, so its base is the root.
    h.rootNode = p->levels.empty() ? 0 : levelBase.back();
    h.leafRecords = uint32_t(records.size());
    h.firstLeafNode = p->levels.empty() ? 0 : levelBase[0];
    h.lastLeafNode = p->levels.empty() ? 0 : levelBase[0] + img.leafNodes - 1;
    h.nodeSize = uint16_t(ns);
    h.maxKeyLength = shape.maxKeyLength;
    h.totalNodes = totalNodes;
    h.freeNodes = img.freeNodes;
    h.clumpSize = shape.clumpSize;
    h.btreeType = shape.btreeType;
    h.keyCompareType = shape.keyCompareType;
    h.attributes = kBTBigKeys | (shape.variableIndexKeys ? kBTVariableIndexKeys : 0);
    storeAt(hn + kHeaderRecOffset, h);
    std::copy(shape.userData.begin(), shape.userData.end(), hn + kUserDataOffset);
    putRecord(hn, ns, 0, kHeaderRecOffset);
    putRecord(hn, ns, 1, kUserDataOffset);
    putRecord(hn, ns, 2, kHeaderMapOffset);
    putRecord(hn, ns, 3, uint16_t(kHeaderMapOffset + headerMapBytes(ns)));

    // Map nodes, linked from the header.
    for (uint32_t m = 0; m < mapNodes; ++m) {
        uint32_t num = firstMapNode + m;
        uint8_t *nd = node(num);
        NodeDescriptor d{};
        d.fLink = m + 1 < mapNodes ? num + 1 : 0;
        d.kind = kNodeMap;
        d.numRecords = 1;
        storeAt(nd, d);
        putRecord(nd, ns, 0, 14);
        putRecord(nd, ns, 1, uint16_t(14 + mapNodeBytes(ns)));
    }

    // Mark nodes 0 .. used-1 in the map records.
    auto setBit = [&](uint32_t n) {
        // Both map sizes are whole bytes, so n % 8 gives the right bit in either kind of map. Bits
        // run from the high end: node 10 is byte 1, mask 0x80 >> 2 = 0x20.
        uint64_t headerBits = uint64_t(headerMapBytes(ns)) * 8;
        uint8_t *byte;
        if (n < headerBits) {
            byte = hn + kHeaderMapOffset + n / 8;
        } else {
            uint64_t rest = n - headerBits;
            uint64_t perMap = uint64_t(mapNodeBytes(ns)) * 8;
            byte = node(firstMapNode + uint32_t(rest / perMap)) + 14 + (rest % perMap) / 8;
        }
        *byte |= uint8_t(0x80 >> (n % 8));
    };
    // The used nodes have no gap between them, map nodes included, so one run from 0 covers them.
    for (uint32_t n = 0; n < used; ++n)
        setBit(n);
    return img;
}

} // namespace kr::hfsbuild
