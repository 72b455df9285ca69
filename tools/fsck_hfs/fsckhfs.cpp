#include "tools/fsck_hfs/fsckhfs.h"

#include "krdefrag/HFSPlus/deviceio.h"
#include "krdefrag/HFSPlus/hfsplusunicode.h"
#include "platform/uniquefd.h"
#include "tools/hfs/deviceio.h"
#include "tools/hfs/hfsvolume.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::fsckhfs {

using namespace kr::hfs;

const char *problemName(Problem problem)
{
    switch (problem) {
    case Problem::NotHfsPlus:
        return "NOT_HFS_PLUS";
    case Problem::HeaderInvalid:
        return "HEADER_INVALID";
    case Problem::AlternateHeader:
        return "ALTERNATE_HEADER";
    case Problem::NotUnmounted:
        return "NOT_UNMOUNTED";
    case Problem::Inconsistent:
        return "INCONSISTENT";
    case Problem::JournalDirty:
        return "JOURNAL_DIRTY";
    case Problem::TreeHeader:
        return "TREE_HEADER";
    case Problem::NodeStructure:
        return "NODE_STRUCTURE";
    case Problem::KeyOrder:
        return "KEY_ORDER";
    case Problem::ThreadMissing:
        return "THREAD_MISSING";
    case Problem::ThreadOrphaned:
        return "THREAD_ORPHANED";
    case Problem::FolderCount:
        return "FOLDER_COUNT";
    case Problem::VolumeCounts:
        return "VOLUME_COUNTS";
    case Problem::ExtentInvalid:
        return "EXTENT_INVALID";
    case Problem::ForkBlockCount:
        return "FORK_BLOCK_COUNT";
    case Problem::ExtentOverlap:
        return "EXTENT_OVERLAP";
    case Problem::BitmapUnderAllocated:
        return "BITMAP_UNDER_ALLOCATED";
    case Problem::BitmapOrphanedBlocks:
        return "BITMAP_ORPHANED_BLOCKS";
    case Problem::FreeCount:
        return "FREE_COUNT";
    case Problem::ReadFailed:
        return "READ_FAILED";
    }
    return "?";
}

namespace {

constexpr uint32_t kExtentsFileId = 3;
constexpr uint32_t kCatalogFileId = 4;
constexpr uint32_t kBadBlocksFileId = 5;
constexpr uint32_t kAllocationFileId = 6;
constexpr uint32_t kStartupFileId = 7;
constexpr uint32_t kAttributesFileId = 8;
constexpr uint32_t kRootFolderId = 2;
constexpr uint32_t kFirstUserId = 16;
constexpr uint32_t kMaxNodeSize = 32768;
constexpr uint16_t kAttrRecordForkData = 0x20;
constexpr uint16_t kAttrRecordExtents = 0x30;
constexpr uint32_t kVariableIndexKeys = 4;
constexpr uint8_t kBinaryCompare = 0xBC;
// Messages of one kind beyond this are counted, not printed.
constexpr size_t kMaxFindingsPerProblem = 20;

struct Extent
{
    uint32_t start = 0;
    uint32_t count = 0;
    uint64_t end() const { return uint64_t(start) + count; }
};

std::vector<Extent> recordExtents(const uint8_t *p)
{
    std::vector<Extent> out;
    for (int i = 0; i < kExtentsPerRecord; ++i) {
        Extent e{be32At(p + 8 * i), be32At(p + 8 * i + 4)};
        if (e.count == 0)
            break;
        out.push_back(e);
    }
    return out;
}

// One fork, its extents gathered from the fork data and the overflow file.
struct ForkMap
{
    uint64_t logicalSize = 0;
    uint32_t totalBlocks = 0;
    std::vector<Extent> extents;
};

// Text output of the check: "-g" lines or plain lines.
class Reporter
{
public:
    Reporter(std::ostream &out, bool gui, bool debug)
        : m_out(out)
        , m_gui(gui)
        , m_debug(debug)
    {}

    void progress(int percent)
    {
        if (m_gui && percent != m_lastPercent) {
            m_out << '(' << percent << "%)\n";
            m_out.flush();
        }
        m_lastPercent = percent;
    }
    void status(const std::string &text, const std::vector<std::string> &args = {})
    {
        message('S', text, args);
    }
    void error(const std::string &text, const std::vector<std::string> &args = {})
    {
        message('E', text, args);
    }
    void debug(const std::string &text)
    {
        if (m_debug) {
            m_out << "DEBUG: " << clean(text) << '\n';
            m_out.flush();
        }
    }

private:
    // One line of output: no line ends, and nothing the front end's reader
    // would take for a progress line.
    static std::string clean(const std::string &text)
    {
        std::string s;
        for (char c : text)
            s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
        if (s.size() >= 2 && s.compare(s.size() - 2, 2, "%)") == 0)
            s.back() = ']';
        return s;
    }

    void message(char kind, const std::string &text, const std::vector<std::string> &args)
    {
        if (m_gui) {
            std::string quoted = clean(text);
            std::replace(quoted.begin(), quoted.end(), '"', '\'');
            m_out << '(' << kind << ",\"" << quoted << "\"," << args.size() << ")\n";
            for (const auto &a : args)
                m_out << clean(a) << '\n';
        } else {
            std::string expanded;
            size_t next = 0;
            for (size_t i = 0; i < text.size(); ++i) {
                if (text.compare(i, 2, "%@") == 0 && next < args.size()) {
                    expanded += args[next++];
                    ++i;
                } else {
                    expanded += text[i];
                }
            }
            m_out << (kind == 'S' ? "** " : "   ") << clean(expanded) << '\n';
        }
        m_out.flush();
    }

    std::ostream &m_out;
    bool m_gui;
    bool m_debug;
    int m_lastPercent = -1;
};

// A B-tree file: its header record and node reading.
struct Tree
{
    const char *name = "";
    uint32_t fileId = 0;
    ForkMap fork;
    bool present = false;
    uint32_t nodeSize = 0;
    uint16_t depth = 0;
    uint32_t root = 0;
    uint32_t leafRecords = 0;
    uint32_t firstLeaf = 0;
    uint32_t lastLeaf = 0;
    uint16_t maxKeyLength = 0;
    uint32_t totalNodes = 0;
    uint32_t freeNodes = 0;
    uint8_t keyCompareType = 0;
    uint32_t attributes = 0;
};

using KeyCompare = std::function<int(const uint8_t *a, size_t na, const uint8_t *b, size_t nb)>;
using LeafVisitor = std::function<void(
    const uint8_t *key, size_t keyLength, const uint8_t *data, size_t dataLength)>;

class Checker
{
public:
    Checker(hfs_volume &volume, Reporter &reporter, Mode mode)
        : m_v(volume)
        , m_report(reporter)
        , m_mode(mode)
    {}

    // Runs every check; false when the structure could not be checked at
    // all (the findings say why).
    void run();
    const std::vector<Finding> &findings() const { return m_findings; }
    bool onlyAllocationProblems() const;
    // Writes the computed bitmap and free count; 0 or an errno.
    int repair();
    std::string volumeName() const { return m_volumeName; }

private:
    void add(Problem p, std::string message, std::vector<std::string> args = {})
    {
        if (++m_counts[p] > kMaxFindingsPerProblem)
            return;
        m_report.error(message, args);
        m_findings.push_back({p, std::move(message), std::move(args)});
    }

    bool readBytes(const ForkMap &fork, uint64_t offset, uint8_t *buf, size_t size);
    void checkHeader();
    void checkAlternateHeader();
    void checkCleanState();
    ForkMap forkFromData(const uint8_t *forkData,
                         uint32_t fileId,
                         uint8_t forkType,
                         const std::string &owner,
                         bool useOverflow);
    bool openTree(
        Tree &tree, const uint8_t *forkData, uint32_t fileId, const char *name, bool useOverflow);
    void walkTree(Tree &tree, const KeyCompare &compare, const LeafVisitor &visit);
    void noteExtents(const std::vector<Extent> &extents, const std::string &owner);
    void checkCatalog();
    void checkOverlapsAndBitmap();

    hfs_volume &m_v;
    Reporter &m_report;
    Mode m_mode;
    std::vector<Finding> m_findings;
    std::map<Problem, size_t> m_counts;
    std::string m_volumeName;

    // Overflow extent records by (file id, fork type): start block -> extents.
    std::map<std::pair<uint32_t, uint8_t>, std::map<uint32_t, std::vector<Extent>>> m_overflow;
    struct Owned
    {
        Extent extent;
        std::string owner;
    };
    std::vector<Owned> m_inUse;
    std::vector<uint8_t> m_computed; // the bitmap the volume should have
    std::unique_ptr<hfs_bitmap> m_bitmap;
    uint32_t m_computedFree = 0;
    bool m_headerUsable = false;
};

bool Checker::readBytes(const ForkMap &fork, uint64_t offset, uint8_t *buf, size_t size)
{
    const uint64_t B = m_v.blockSize;
    uint64_t forkOffset = 0;
    for (const Extent &e : fork.extents) {
        const uint64_t extentBytes = uint64_t(e.count) * B;
        if (size == 0)
            break;
        if (offset < forkOffset + extentBytes) {
            const uint64_t within = offset - forkOffset;
            const uint64_t n = std::min<uint64_t>(extentBytes - within, size);
            if (e.end() > m_v.totalBlocks)
                return false;
            if (readExact(m_v.descriptor, buf, size_t(n), m_v.volumeStart + e.start * B + within)
                != 0)
                return false;
            buf += n;
            offset += n;
            size -= size_t(n);
        }
        forkOffset += extentBytes;
    }
    return size == 0;
}

void Checker::checkHeader()
{
    const uint16_t sig = be16At(m_v.header.data() + vh::signature);
    const uint16_t version = be16At(m_v.header.data() + vh::version);
    const uint32_t B = m_v.blockSize, T = m_v.totalBlocks;
    const uint32_t F = m_v.field32(vh::freeBlocks);
    if ((sig == kSignatureHfsPlus && version != 4) || (sig == kSignatureHfsx && version != 5))
        add(Problem::HeaderInvalid, "Invalid volume header version");
    if (B < 512 || B > (1u << 20) || !std::has_single_bit(B) || T < 8 || F > T) {
        add(Problem::HeaderInvalid, "Invalid volume header");
        return;
    }
    if (m_v.volumeStart + uint64_t(T) * B > m_v.deviceSize) {
        add(Problem::HeaderInvalid,
            "The volume is larger than its device (%@ blocks of %@ bytes)",
            {std::to_string(T), std::to_string(B)});
        return;
    }
    const uint64_t bitmapBytes
        = uint64_t(be32At(m_v.forkData(vh::allocationFile) + fork::totalBlocks)) * B;
    if (bitmapBytes * 8 < T || bitmapBytes > (uint64_t(1) << 29)) {
        add(Problem::HeaderInvalid, "Invalid allocation file size");
        return;
    }
    m_headerUsable = true;
}

void Checker::checkAlternateHeader()
{
    const uint64_t ends[]
        = {m_v.volumeStart + uint64_t(m_v.totalBlocks) * m_v.blockSize, m_v.deviceSize};
    for (uint64_t end : ends) {
        if (end < 2048 || end > m_v.deviceSize)
            continue;
        uint8_t h[kHeaderSize];
        if (readExact(m_v.descriptor, h, sizeof h, end - 1024) != 0)
            continue;
        const uint8_t *p = m_v.header.data();
        if (be16At(h) == be16At(p) && be32At(h + vh::blockSize) == m_v.blockSize
            && be32At(h + vh::totalBlocks) == m_v.totalBlocks
            && std::memcmp(h + vh::extentsFile, p + vh::extentsFile, kForkDataSize) == 0)
            return;
    }
    add(Problem::AlternateHeader, "Invalid alternate volume header");
}

void Checker::checkCleanState()
{
    const uint32_t attributes = m_v.field32(vh::attributes);
    if ((attributes & kAttrInconsistent) || m_v.field32(vh::lastMountedVersion) == kFsckMark)
        add(Problem::Inconsistent, "The volume is marked inconsistent");
    if (m_mode == Mode::LiveCheck)
        return;
    if (!(attributes & kAttrUnmounted))
        add(Problem::NotUnmounted, "The volume was not unmounted cleanly");
    if (attributes & kAttrJournaled) {
        std::string why;
        hfs_volume copy = m_v;
        // Only the journal's state matters here.
        copy.setField32(vh::attributes, (attributes | kAttrUnmounted) & ~kAttrInconsistent);
        if (hfs_check_clean(copy, &why) != 0)
            add(Problem::JournalDirty, "The volume journal needs to be replayed");
    }
}

ForkMap Checker::forkFromData(const uint8_t *forkData,
                              uint32_t fileId,
                              uint8_t forkType,
                              const std::string &owner,
                              bool useOverflow)
{
    ForkMap f;
    f.logicalSize = be64At(forkData + fork::logicalSize);
    f.totalBlocks = be32At(forkData + fork::totalBlocks);
    f.extents = recordExtents(forkData + fork::extents);
    uint64_t sum = 0;
    for (const Extent &e : f.extents)
        sum += e.count;
    if (useOverflow && f.extents.size() == size_t(kExtentsPerRecord) && sum < f.totalBlocks) {
        auto it = m_overflow.find({fileId, forkType});
        if (it != m_overflow.end()) {
            for (const auto &[start, extents] : it->second) {
                if (start != sum) {
                    add(Problem::ForkBlockCount,
                        "Missing or misplaced extents record (id = %@)",
                        {std::to_string(fileId)});
                    break;
                }
                for (const Extent &e : extents) {
                    f.extents.push_back(e);
                    sum += e.count;
                }
            }
        }
    }
    bool inside = true;
    for (const Extent &e : f.extents)
        inside = inside && e.start > 0 && e.end() <= m_v.totalBlocks;
    if (!inside)
        add(Problem::ExtentInvalid, "Invalid extent entry (id = %@)", {std::to_string(fileId)});
    if (sum != f.totalBlocks)
        add(Problem::ForkBlockCount,
            "Incorrect block count for file %@ (It should be %@ instead of %@)",
            {owner, std::to_string(sum), std::to_string(f.totalBlocks)});
    else if (f.logicalSize > uint64_t(f.totalBlocks) * m_v.blockSize)
        add(Problem::ForkBlockCount, "Invalid logical size (id = %@)", {std::to_string(fileId)});
    if (!inside) {
        // Keep only what lies inside the volume, so nothing is read outside.
        std::erase_if(f.extents,
                      [&](const Extent &e) { return e.start == 0 || e.end() > m_v.totalBlocks; });
    }
    return f;
}

void Checker::noteExtents(const std::vector<Extent> &extents, const std::string &owner)
{
    for (const Extent &e : extents)
        if (e.count && e.end() <= m_v.totalBlocks)
            m_inUse.push_back({e, owner});
}

bool Checker::openTree(
    Tree &tree, const uint8_t *forkData, uint32_t fileId, const char *name, bool useOverflow)
{
    tree.name = name;
    tree.fileId = fileId;
    tree.fork = forkFromData(forkData, fileId, 0, name, useOverflow);
    noteExtents(tree.fork.extents, name);
    if (tree.fork.logicalSize == 0)
        return false;
    uint8_t head[512];
    if (!readBytes(tree.fork, 0, head, sizeof head)) {
        add(Problem::ReadFailed, "The %@ file could not be read", {name});
        return false;
    }
    tree.nodeSize = be16At(head + bthdr::nodeSize);
    tree.depth = be16At(head + bthdr::treeDepth);
    tree.root = be32At(head + bthdr::rootNode);
    tree.leafRecords = be32At(head + bthdr::leafRecords);
    tree.firstLeaf = be32At(head + bthdr::firstLeafNode);
    tree.lastLeaf = be32At(head + bthdr::lastLeafNode);
    tree.maxKeyLength = be16At(head + bthdr::maxKeyLength);
    tree.totalNodes = be32At(head + bthdr::totalNodes);
    tree.freeNodes = be32At(head + bthdr::freeNodes);
    tree.keyCompareType = head[51];
    tree.attributes = be32At(head + bthdr::attributes);
    const int8_t kind = int8_t(head[node::kind]);
    if (kind != kNodeKindHeader || tree.nodeSize < 512 || tree.nodeSize > kMaxNodeSize
        || !std::has_single_bit(tree.nodeSize)
        || uint64_t(tree.totalNodes) * tree.nodeSize > tree.fork.logicalSize
        || tree.freeNodes > tree.totalNodes || tree.root >= tree.totalNodes
        || tree.firstLeaf >= tree.totalNodes || tree.lastLeaf >= tree.totalNodes
        || !(tree.attributes & kBTreeBigKeys)) {
        add(Problem::TreeHeader, "Invalid B-tree header in the %@ file", {name});
        return false;
    }
    tree.present = true;
    return true;
}

// Node reading and walking: the records of a node and their keys.
struct NodeView
{
    const uint8_t *p = nullptr;
    uint32_t size = 0;
    std::vector<uint16_t> offsets; // numRecords + 1 entries

    int8_t kind() const { return int8_t(p[node::kind]); }
    uint8_t height() const { return p[node::height]; }
    uint16_t records() const { return be16At(p + node::numRecords); }
    uint32_t fLink() const { return be32At(p + node::fLink); }
    uint32_t bLink() const { return be32At(p + node::bLink); }

    bool parse()
    {
        const uint32_t n = records();
        if (2u * (n + 1) + 14 > size)
            return false;
        offsets.resize(n + 1);
        for (uint32_t i = 0; i <= n; ++i)
            offsets[i] = be16At(p + size - 2 * (i + 1));
        if (offsets[0] != 14)
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (offsets[i + 1] <= offsets[i])
                return false;
        return offsets[n] <= size - 2 * (n + 1);
    }
    // The key of record i (after its length field) and its length; false
    // when it does not fit the record.
    bool key(uint32_t i, const uint8_t *&k, size_t &len) const
    {
        const uint32_t start = offsets[i], end = offsets[i + 1];
        if (end - start < 2)
            return false;
        len = be16At(p + start);
        k = p + start + 2;
        return start + 2 + len <= end;
    }
};

void Checker::walkTree(Tree &tree, const KeyCompare &compare, const LeafVisitor &visit)
{
    const uint32_t ns = tree.nodeSize;
    const std::string name = tree.name;
    // The node map: node 0's third record, then map nodes along fLink.
    std::vector<uint8_t> map;
    std::vector<uint8_t> buf(ns);
    {
        if (!readBytes(tree.fork, 0, buf.data(), ns)) {
            add(Problem::ReadFailed, "The %@ file could not be read", {name});
            return;
        }
        NodeView head{buf.data(), ns, {}};
        if (!head.parse() || head.records() < 3) {
            add(Problem::NodeStructure,
                "Invalid node structure in the %@ file (node %@)",
                {name, "0"});
            return;
        }
        map.assign(buf.data() + head.offsets[2], buf.data() + head.offsets[3]);
        uint32_t next = head.fLink();
        std::set<uint32_t> seen;
        while (next != 0 && uint64_t(map.size()) * 8 < tree.totalNodes) {
            if (next >= tree.totalNodes || !seen.insert(next).second
                || !readBytes(tree.fork, uint64_t(next) * ns, buf.data(), ns)) {
                add(Problem::NodeStructure,
                    "Invalid map node in the %@ file (node %@)",
                    {name, std::to_string(next)});
                return;
            }
            NodeView m{buf.data(), ns, {}};
            if (!m.parse() || m.kind() != 2 || m.records() < 1) {
                add(Problem::NodeStructure,
                    "Invalid map node in the %@ file (node %@)",
                    {name, std::to_string(next)});
                return;
            }
            map.insert(map.end(), buf.data() + m.offsets[0], buf.data() + m.offsets[1]);
            next = m.fLink();
        }
    }
    auto allocated
        = [&](uint32_t n) { return n / 8 < map.size() && (map[n / 8] & (0x80 >> (n % 8))); };
    uint32_t used = 0;
    for (uint32_t n = 0; n < tree.totalNodes; ++n)
        used += allocated(n) ? 1 : 0;
    if (tree.totalNodes - used != tree.freeNodes)
        add(Problem::TreeHeader,
            "Invalid free node count in the %@ file (It should be %@ instead of %@)",
            {name, std::to_string(tree.totalNodes - used), std::to_string(tree.freeNodes)});

    if (tree.root == 0) {
        if (tree.depth != 0 || tree.leafRecords != 0 || tree.firstLeaf != 0 || tree.lastLeaf != 0)
            add(Problem::TreeHeader, "Invalid B-tree header in the %@ file", {name});
        return;
    }

    // Depth-first from the root; leaves in key order.
    std::vector<uint32_t> leaves;
    uint64_t leafRecords = 0;
    std::vector<uint8_t> lastKey;
    bool haveLastKey = false;
    std::set<uint32_t> visited;
    bool structureBad = false, orderBad = false;
    const bool variableIndexKeys = tree.attributes & kVariableIndexKeys;

    std::function<void(uint32_t, unsigned, const uint8_t *, size_t)> walk
        = [&](uint32_t n, unsigned height, const uint8_t *parentKey, size_t parentKeyLen) {
              if (structureBad)
                  return;
              auto bad = [&](const char *what) {
                  m_report.debug(name + ": node " + std::to_string(n) + ": " + what);
                  add(Problem::NodeStructure,
                      "Invalid node structure in the %@ file (node %@)",
                      {name, std::to_string(n)});
                  structureBad = true;
              };
              if (n == 0 || n >= tree.totalNodes || !visited.insert(n).second)
                  return bad("bad or repeated node number");
              if (!allocated(n))
                  return bad("node not marked in use");
              std::vector<uint8_t> nodeBuf(ns);
              if (!readBytes(tree.fork, uint64_t(n) * ns, nodeBuf.data(), ns)) {
                  add(Problem::ReadFailed, "The %@ file could not be read", {name});
                  structureBad = true;
                  return;
              }
              NodeView v{nodeBuf.data(), ns, {}};
              if (!v.parse())
                  return bad("bad record offsets");
              const bool leaf = height == 1;
              if (v.height() != height || v.kind() != (leaf ? kNodeKindLeaf : kNodeKindIndex)
                  || v.records() == 0)
                  return bad("wrong kind, height or record count");
              for (uint32_t i = 0; i < v.records(); ++i) {
                  const uint8_t *k;
                  size_t klen;
                  if (!v.key(i, k, klen) || klen > tree.maxKeyLength)
                      return bad("bad key length");
                  if (i == 0 && parentKey && compare(parentKey, parentKeyLen, k, klen) != 0) {
                      if (!orderBad)
                          add(Problem::KeyOrder,
                              "Invalid index key in the %@ file (node %@)",
                              {name, std::to_string(n)});
                      orderBad = true;
                  }
                  if (leaf) {
                      if (haveLastKey && compare(lastKey.data(), lastKey.size(), k, klen) >= 0) {
                          if (!orderBad)
                              add(Problem::KeyOrder,
                                  "Keys out of order in the %@ file (node %@)",
                                  {name, std::to_string(n)});
                          orderBad = true;
                      }
                      lastKey.assign(k, k + klen);
                      haveLastKey = true;
                      const size_t dataAt = v.offsets[i] + 2 + klen + (klen % 2);
                      const size_t dataEnd = v.offsets[i + 1];
                      if (dataAt <= dataEnd)
                          visit(k, klen, v.p + dataAt, dataEnd - dataAt);
                      else
                          visit(k, klen, v.p + dataEnd, 0);
                      ++leafRecords;
                  } else {
                      const size_t ptrAt
                          = v.offsets[i] + 2 + (variableIndexKeys ? klen : tree.maxKeyLength);
                      if (ptrAt + 4 > v.offsets[i + 1])
                          return bad("index record too short");
                      if (i > 0) {
                          const uint8_t *pk;
                          size_t pklen;
                          v.key(i - 1, pk, pklen);
                          if (compare(pk, pklen, k, klen) >= 0) {
                              if (!orderBad)
                                  add(Problem::KeyOrder,
                                      "Keys out of order in the %@ file (node %@)",
                                      {name, std::to_string(n)});
                              orderBad = true;
                          }
                      }
                      std::vector<uint8_t> keyCopy(k, k + klen);
                      walk(be32At(v.p + ptrAt), height - 1, keyCopy.data(), keyCopy.size());
                      if (structureBad)
                          return;
                  }
              }
              if (leaf)
                  leaves.push_back(n);
          };
    if (tree.depth == 0 || tree.depth > 16) {
        add(Problem::TreeHeader, "Invalid B-tree header in the %@ file", {name});
        return;
    }
    walk(tree.root, tree.depth, nullptr, 0);
    if (structureBad)
        return;

    // The leaf chain must link the leaves in key order.
    for (size_t i = 0; i < leaves.size() && !structureBad; ++i) {
        std::vector<uint8_t> nodeBuf(ns);
        if (!readBytes(tree.fork, uint64_t(leaves[i]) * ns, nodeBuf.data(), ns))
            break;
        NodeView v{nodeBuf.data(), ns, {}};
        const uint32_t wantNext = i + 1 < leaves.size() ? leaves[i + 1] : 0;
        const uint32_t wantPrev = i > 0 ? leaves[i - 1] : 0;
        if (v.fLink() != wantNext || v.bLink() != wantPrev) {
            add(Problem::NodeStructure,
                "Invalid sibling link in the %@ file (node %@)",
                {name, std::to_string(leaves[i])});
            structureBad = true;
        }
    }
    if (!leaves.empty()
        && (tree.firstLeaf != leaves.front() || tree.lastLeaf != leaves.back()
            || tree.leafRecords != leafRecords))
        add(Problem::TreeHeader, "Invalid B-tree header in the %@ file", {name});
}

int compareExtentKeys(const uint8_t *a, size_t na, const uint8_t *b, size_t nb)
{
    if (na < 10 || nb < 10)
        return na < nb ? -1 : (na > nb ? 1 : 0);
    const uint32_t fa = be32At(a + 2), fb = be32At(b + 2);
    if (fa != fb)
        return fa < fb ? -1 : 1;
    if (a[0] != b[0])
        return a[0] < b[0] ? -1 : 1;
    const uint32_t sa = be32At(a + 6), sb = be32At(b + 6);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

std::vector<uint16_t> unitsAt(const uint8_t *p, size_t count)
{
    std::vector<uint16_t> u(count);
    for (size_t i = 0; i < count; ++i)
        u[i] = be16At(p + 2 * i);
    return u;
}

// Catalog keys: parent id, then the name in the volume's order. A key whose
// name does not fit sorts by its bytes, so the walk still finds an order.
KeyCompare catalogCompare(bool binary)
{
    return [binary](const uint8_t *a, size_t na, const uint8_t *b, size_t nb) {
        if (na < 6 || nb < 6)
            return na < nb ? -1 : (na > nb ? 1 : 0);
        const uint32_t pa = be32At(a), pb = be32At(b);
        if (pa != pb)
            return pa < pb ? -1 : 1;
        const size_t la = std::min<size_t>(be16At(a + 4), (na - 6) / 2);
        const size_t lb = std::min<size_t>(be16At(b + 4), (nb - 6) / 2);
        const auto ua = unitsAt(a + 6, la), ub = unitsAt(b + 6, lb);
        return binary ? hfsunicode::compareBinary(ua.data(), la, ub.data(), lb)
                      : hfsunicode::compareFolding(ua.data(), la, ub.data(), lb);
    };
}

int compareAttributeKeys(const uint8_t *a, size_t na, const uint8_t *b, size_t nb)
{
    if (na < 12 || nb < 12)
        return na < nb ? -1 : (na > nb ? 1 : 0);
    const uint32_t fa = be32At(a + 2), fb = be32At(b + 2);
    if (fa != fb)
        return fa < fb ? -1 : 1;
    const size_t la = std::min<size_t>(be16At(a + 10), (na - 12) / 2);
    const size_t lb = std::min<size_t>(be16At(b + 10), (nb - 12) / 2);
    const auto ua = unitsAt(a + 12, la), ub = unitsAt(b + 12, lb);
    if (int c = hfsunicode::compareBinary(ua.data(), la, ub.data(), lb))
        return c;
    const uint32_t sa = be32At(a + 6), sb = be32At(b + 6);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

void Checker::checkCatalog()
{
    struct Entry
    {
        uint32_t parent = 0;
        std::vector<uint16_t> name;
        bool folder = false;
        uint32_t valence = 0;
    };
    struct Thread
    {
        uint32_t parent = 0;
        std::vector<uint16_t> name;
        bool folder = false;
    };
    std::map<uint32_t, Entry> entries;
    std::map<uint32_t, Thread> threads;
    std::map<uint32_t, uint32_t> children;
    struct ForkRef
    {
        uint32_t id;
        uint8_t type;
        std::vector<uint8_t> data;
    };
    std::vector<ForkRef> forks;

    Tree catalog;
    if (!openTree(catalog, m_v.forkData(vh::catalogFile), kCatalogFileId, "catalog", true))
        return;
    const bool binary
        = be16At(m_v.header.data()) == kSignatureHfsx && catalog.keyCompareType == kBinaryCompare;
    m_report.progress(30);
    walkTree(catalog,
             catalogCompare(binary),
             [&](const uint8_t *key, size_t klen, const uint8_t *d, size_t dlen) {
                 if (klen < 6 || dlen < 2)
                     return;
                 const uint32_t parent = be32At(key);
                 const size_t nameLen = std::min<size_t>(be16At(key + 4), (klen - 6) / 2);
                 const uint16_t type = be16At(d);
                 if ((type == 1 && dlen >= 88) || (type == 2 && dlen >= 248)) {
                     const uint32_t id = be32At(d + 8);
                     Entry e{parent, unitsAt(key + 6, nameLen), type == 1, be32At(d + 4)};
                     entries[id] = std::move(e);
                     children[parent] += 1;
                     if (type == 2) {
                         forks.push_back({id, 0x00, std::vector<uint8_t>(d + 88, d + 168)});
                         forks.push_back({id, 0xFF, std::vector<uint8_t>(d + 168, d + 248)});
                     }
                 } else if ((type == 3 || type == 4) && dlen >= 10) {
                     const uint32_t id = parent;
                     const size_t tn = std::min<size_t>(be16At(d + 8), (dlen - 10) / 2);
                     threads[id] = {be32At(d + 4), unitsAt(d + 10, tn), type == 3};
                 }
             });
    m_report.progress(60);

    // The volume's name: the root folder's thread.
    if (auto t = threads.find(kRootFolderId); t != threads.end())
        m_volumeName = hfsunicode::toUtf8(t->second.name.data(), t->second.name.size(), true);

    uint32_t files = 0, folders = 0;
    for (const auto &[id, e] : entries) {
        if (id != kRootFolderId)
            (e.folder ? folders : files) += 1;
        auto t = threads.find(id);
        if (t == threads.end() || t->second.parent != e.parent || t->second.name != e.name
            || t->second.folder != e.folder)
            add(Problem::ThreadMissing, "Missing thread record (id = %@)", {std::to_string(id)});
        if (e.folder) {
            const uint32_t have = children.count(id) ? children[id] : 0;
            if (have != e.valence)
                add(Problem::FolderCount,
                    "Incorrect folder count in a directory (id = %@) (It should be %@ instead "
                    "of %@)",
                    {std::to_string(id), std::to_string(have), std::to_string(e.valence)});
        }
    }
    for (const auto &[id, t] : threads)
        if (!entries.count(id))
            add(Problem::ThreadOrphaned, "Orphaned thread record (id = %@)", {std::to_string(id)});
    if (!entries.count(kRootFolderId))
        add(Problem::ThreadMissing, "Missing root folder record");
    if (files != m_v.field32(32) || folders != m_v.field32(36))
        add(Problem::VolumeCounts,
            "Invalid volume file or folder count (It should be %@ and %@ instead of %@ and %@)",
            {std::to_string(files),
             std::to_string(folders),
             std::to_string(m_v.field32(32)),
             std::to_string(m_v.field32(36))});

    for (const auto &f : forks) {
        const std::string owner = "id " + std::to_string(f.id);
        ForkMap fm = forkFromData(f.data.data(), f.id, f.type, owner, true);
        noteExtents(fm.extents, owner);
        m_overflow.erase({f.id, f.type});
    }
}

void Checker::checkOverlapsAndBitmap()
{
    const uint32_t B = m_v.blockSize, T = m_v.totalBlocks;
    // The reserved areas: the first 1536 bytes and the alternate header.
    const uint32_t head = (1536 + B - 1) / B;
    const uint32_t tail = m_v.reservedTailBlocks();
    m_inUse.push_back({{0, head}, "reserved area"});
    m_inUse.push_back({{T - tail, tail}, "reserved area"});

    std::sort(m_inUse.begin(), m_inUse.end(), [](const Owned &a, const Owned &b) {
        return a.extent.start < b.extent.start;
    });
    uint64_t reach = 0;
    const Owned *reachOwner = nullptr;
    for (const Owned &o : m_inUse) {
        if (reachOwner && o.extent.start < reach)
            add(Problem::ExtentOverlap,
                "Overlapped extent allocation (%@ and %@)",
                {reachOwner->owner, o.owner});
        if (o.extent.end() > reach) {
            reach = o.extent.end();
            reachOwner = &o;
        }
    }

    m_computed.assign(m_bitmap->bytes.size(), 0);
    for (const Owned &o : m_inUse)
        hfs_bitmap_set_range(m_computed, o.extent.start, o.extent.count, true);
    uint64_t under = 0, orphaned = 0, used = 0;
    for (uint32_t b = 0; b < T; ++b) {
        const uint8_t bit = uint8_t(0x80 >> (b % 8));
        const bool want = m_computed[b / 8] & bit, have = m_bitmap->bytes[b / 8] & bit;
        used += want ? 1 : 0;
        if (want && !have)
            ++under;
        else if (!want && have)
            ++orphaned;
    }
    // Bits past the last block are the disk's own; repair keeps them.
    for (size_t i = T / 8; i < m_computed.size(); ++i)
        for (uint32_t bit = 0; bit < 8; ++bit)
            if (uint64_t(i) * 8 + bit >= T)
                m_computed[i] = uint8_t((m_computed[i] & ~(0x80 >> bit))
                                        | (m_bitmap->bytes[i] & (0x80 >> bit)));
    if (under)
        add(Problem::BitmapUnderAllocated,
            "Volume bitmap needs repair for under-allocation (%@ blocks)",
            {std::to_string(under)});
    if (orphaned)
        add(Problem::BitmapOrphanedBlocks,
            "Volume bitmap needs minor repair for orphaned blocks (%@ blocks)",
            {std::to_string(orphaned)});
    m_computedFree = uint32_t(T - used);
    const uint32_t F = m_v.field32(vh::freeBlocks);
    if (F != m_computedFree)
        add(Problem::FreeCount,
            "Invalid volume free block count (It should be %@ instead of %@)",
            {std::to_string(m_computedFree), std::to_string(F)});
}

void Checker::run()
{
    m_report.progress(0);
    checkHeader();
    if (!m_headerUsable)
        return;
    checkAlternateHeader();
    checkCleanState();
    m_report.progress(10);

    // Overflow extents first: the other files may continue there.
    m_report.status("Checking extents overflow file.");
    Tree extents;
    if (openTree(extents, m_v.forkData(vh::extentsFile), kExtentsFileId, "extents overflow", false))
        walkTree(extents,
                 compareExtentKeys,
                 [&](const uint8_t *key, size_t klen, const uint8_t *d, size_t dlen) {
                     if (klen < 10 || dlen < 64)
                         return;
                     auto list = recordExtents(d);
                     m_overflow[{be32At(key + 2), key[0]}][be32At(key + 6)] = list;
                 });
    m_report.progress(20);

    m_report.status("Checking catalog file.");
    checkCatalog();

    const uint8_t *attrFork = m_v.forkData(vh::attributesFile);
    if (be64At(attrFork + fork::logicalSize) != 0) {
        m_report.status("Checking extended attributes file.");
        Tree attributes;
        if (openTree(attributes, attrFork, kAttributesFileId, "attributes", true))
            walkTree(attributes,
                     compareAttributeKeys,
                     [&](const uint8_t *key, size_t klen, const uint8_t *d, size_t dlen) {
                         if (klen < 12 || dlen < 4)
                             return;
                         const uint32_t type = be32At(d);
                         const std::string owner
                             = "attribute of id " + std::to_string(be32At(key + 2));
                         if (type == kAttrRecordForkData && dlen >= 8 + kForkDataSize)
                             noteExtents(recordExtents(d + 8 + fork::extents), owner);
                         else if (type == kAttrRecordExtents && dlen >= 8 + 64)
                             noteExtents(recordExtents(d + 8), owner);
                     });
    }
    m_report.progress(75);

    // The other special files, and overflow records nothing claimed (the
    // bad-block file's among them): their blocks are in use all the same.
    auto special = [&](size_t offset, uint32_t id, const char *name) {
        ForkMap f = forkFromData(m_v.forkData(offset), id, 0, name, true);
        noteExtents(f.extents, name);
        m_overflow.erase({id, 0});
    };
    m_overflow.erase({kCatalogFileId, 0});
    m_overflow.erase({kAttributesFileId, 0});
    special(vh::allocationFile, kAllocationFileId, "allocation");
    if (be32At(m_v.forkData(vh::startupFile) + fork::totalBlocks) != 0)
        special(vh::startupFile, kStartupFileId, "startup");
    for (const auto &[k, records] : m_overflow) {
        if (k.first != kBadBlocksFileId && k.first >= kFirstUserId)
            add(Problem::ExtentInvalid,
                "Orphaned extents record (id = %@)",
                {std::to_string(k.first)});
        for (const auto &[start, list] : records)
            noteExtents(
                list, k.first == kBadBlocksFileId ? "bad blocks" : "id " + std::to_string(k.first));
    }

    m_report.status("Checking volume bitmap.");
    m_bitmap = hfs_alloc_bitmap(m_v);
    if (!m_bitmap || hfs_read_allocation(m_v, *m_bitmap) != 0) {
        add(Problem::ReadFailed, "The %@ file could not be read", {"allocation"});
        return;
    }
    m_report.status("Checking volume information.");
    checkOverlapsAndBitmap();
    m_report.progress(100);
}

bool Checker::onlyAllocationProblems() const
{
    if (!m_bitmap || m_computed.empty())
        return false;
    for (const Finding &f : m_findings)
        if (f.problem != Problem::BitmapUnderAllocated && f.problem != Problem::BitmapOrphanedBlocks
            && f.problem != Problem::FreeCount)
            return false;
    return true;
}

int Checker::repair()
{
    hfs_bitmap fixed;
    fixed.bytes = m_computed;
    hfs_write_plan plan;
    plan.entries[0] = {0, fixed.bytes.size()};
    if (fixed.bytes != m_bitmap->bytes)
        if (int err = hfs_write_bitmap(&m_v, &fixed, plan))
            return err;
    m_v.setField32(vh::freeBlocks, m_computedFree);
    if (int err = hfs_write_header_copies(m_v, -1))
        return err;
    return flushDevice(m_v.descriptor);
}

} // namespace

Outcome runCheck(const Options &options, std::ostream &out)
{
    Outcome outcome;
    Reporter report(out, options.gui, options.debug);
    auto fail = [&](Problem p, const std::string &text, std::vector<std::string> args = {}) {
        report.error(text, args);
        outcome.found.push_back({p, text, args});
        outcome.remained = outcome.found;
        outcome.exitStatus = 8;
        return outcome;
    };
    if (options.mode == Mode::Rebuild)
        return fail(Problem::ReadFailed, "Rebuilding the catalog file is not supported");

    const bool write = options.mode == Mode::Repair;
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    struct stat st
    {};
    std::string path = options.device;
    if (::stat(path.c_str(), &st) != 0 && path.rfind("/dev/r", 0) == 0)
        path = "/dev/" + path.substr(6);
    const bool block = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    if (block && write && !options.claimHeld)
        flags |= O_EXCL; // refused while mounted or claimed by another writer
    // Under the daemon's claim the exclusive open is not ours to make: a
    // mounted volume is refused by looking.
    if (block && write && options.claimHeld && ::deviceio::mountState(path).mounted)
        return fail(Problem::ReadFailed,
                    "The volume %@ is in use and cannot be repaired",
                    {options.device});
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        const int err = errno;
        if (err == EBUSY)
            return fail(Problem::ReadFailed,
                        "The volume %@ is in use and cannot be repaired",
                        {options.device});
        return fail(
            Problem::ReadFailed, "Cannot open %@: %@", {options.device, std::strerror(err)});
    }

    std::unique_ptr<hfs_volume> volume;
    if (hfs_open_volume(fd.get(), volume, nullptr) != 0 || !volume)
        return fail(Problem::NotHfsPlus, "The volume is not an HFS Plus volume");

    const bool journaled = volume->field32(vh::attributes) & kAttrJournaled;
    report.status(journaled ? "Checking Journaled HFS Plus volume." : "Checking HFS Plus volume.");
    Checker checker(*volume, report, options.mode);
    checker.run();
    outcome.found = checker.findings();
    outcome.remained = outcome.found;
    const std::string name = checker.volumeName().empty() ? options.device : checker.volumeName();
    if (outcome.found.empty()) {
        report.status("The volume %@ appears to be OK.", {name});
        outcome.exitStatus = 0;
        return outcome;
    }
    if (!write) {
        report.status("The volume %@ needs to be repaired.", {name});
        return outcome;
    }
    if (!checker.onlyAllocationProblems()) {
        report.status("The volume %@ could not be repaired.", {name});
        return outcome;
    }
    report.status("Repairing volume.");
    if (int err = checker.repair()) {
        report.error("The volume could not be written: %@", {std::strerror(err)});
        report.status("The volume %@ could not be repaired.", {name});
        return outcome;
    }
    outcome.repaired = true;

    // The second look must find nothing.
    std::ostringstream quiet;
    Reporter silent(quiet, false, false);
    std::unique_ptr<hfs_volume> again;
    if (hfs_open_volume(fd.get(), again, nullptr) != 0 || !again) {
        report.status("The volume %@ could not be repaired.", {name});
        return outcome;
    }
    Checker recheck(*again, silent, options.mode);
    recheck.run();
    outcome.remained = recheck.findings();
    if (!outcome.remained.empty()) {
        for (const Finding &f : outcome.remained)
            report.error(f.message, f.args);
        report.status("The volume %@ could not be repaired.", {name});
        return outcome;
    }
    report.status("The volume %@ was repaired successfully.", {name});
    outcome.exitStatus = 0;
    return outcome;
}

int fsckMain(int argc, char **argv, std::ostream &out, std::ostream &err)
{
    Options options;
    bool modeGiven = false;
    auto usage = [&]() {
        err << "usage: fsck_hfs [-n | -l | -y | -r] [-d] [-f] [-g] [--claim-held] device\n"
               "  --claim-held  korvaned holds the disk's exclusive open for this run:\n"
               "                -y and -r open the device without O_EXCL (a mounted\n"
               "                volume is still refused)\n";
        return 8;
    };
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--claim-held") {
            options.claimHeld = true;
            continue;
        }
        if (a.size() < 2 || a[0] != '-')
            break;
        for (size_t k = 1; k < a.size(); ++k) {
            Mode m;
            switch (a[k]) {
            case 'n':
                m = Mode::Check;
                break;
            case 'l':
                m = Mode::LiveCheck;
                break;
            case 'y':
                m = Mode::Repair;
                break;
            case 'r':
                m = Mode::Rebuild;
                break;
            case 'd':
                options.debug = true;
                continue;
            case 'f':
                continue;
            case 'g':
                options.gui = true;
                continue;
            default:
                return usage();
            }
            if (modeGiven && m != options.mode)
                return usage();
            options.mode = m;
            modeGiven = true;
        }
    }
    if (i + 1 != argc)
        return usage();
    options.device = argv[i];
    return runCheck(options, out).exitStatus;
}

} // namespace kr::fsckhfs
