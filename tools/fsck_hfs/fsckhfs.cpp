/*
 * Checks an HFS Plus volume's structures and, when asked, rebuilds the damaged ones in free space.
 * fsckMain turns arguments into Options; runCheck opens the device and runs a Checker, whose
 * findings decide what follows. A Repairer then goes through load, mend, prepareSpace, plan,
 * verify and commit in that order, each step relying on what the ones before left in memory, and
 * the device is first written in commit. switchJournal takes the same path with addJournal or
 * removeJournal between prepareSpace and plan. After a commit a fresh Checker reads the volume
 * again.
 */
#include "tools/fsck_hfs/fsckhfs.h"

#include "platform/blockdevice.h"
#include "platform/uniquefd.h"
#include "tools/common/mounts.h"
#include "tools/hfs/hfsnames.h"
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

// Without a default case, a compiler that warns about unhandled enumerators points at a Problem
// added without a name here. A value that matches no case leaves the switch and gives "?", so the
// result is never null.
const char *problemName(Problem problem)
{
    switch (problem) {
    case Problem::NotHfsPlus:
        return "NOT_HFS_PLUS";
    case Problem::HeaderInvalid:
        return "HEADER_INVALID";
    case Problem::AlternateHeader:
        return "ALTERNATE_HEADER";
    case Problem::PrimaryHeader:
        return "PRIMARY_HEADER";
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
    case Problem::ParentMissing:
        return "PARENT_MISSING";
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
// Overflow records under smaller ids belong to the volume's own files. The check does not report
// those as orphaned, and mend() does not remove them as such.
constexpr uint32_t kFirstUserId = 16;
// Node sizes and the record offsets inside a node are 16-bit fields, and 32768 is the largest
// power of two they can hold.
constexpr uint32_t kMaxNodeSize = 32768;
constexpr uint16_t kAttrRecordForkData = 0x20;
constexpr uint16_t kAttrRecordExtents = 0x30;
// A bit of the tree header's attributes. When it is set, the child pointer of an index record
// follows the key itself; when clear, the key field takes maxKeyLength bytes whatever the key's
// own length.
constexpr uint32_t kVariableIndexKeys = 4;
// Read from the catalog's tree header, and heeded only on an HFSX volume; there it selects
// comparison by plain code units instead of case folding.
constexpr uint8_t kBinaryCompare = 0xBC;
constexpr uint16_t kHasFolderCount = 0x0010; // folder record flag
// Messages of one kind beyond this are counted, not printed.
constexpr size_t kMaxFindingsPerProblem = 20;

struct Extent
{
    uint32_t start = 0;
    uint32_t count = 0;
    // 64 bits, so that a damaged extent cannot wrap round and pass for a small one: start
    // 0xFFFFFFFF with count 2 ends at 0x100000001, which is beyond any volume, and not at 1.
    uint64_t end() const { return uint64_t(start) + count; }
};

// Each slot is a start and a count, both big-endian and 4 bytes long. Reading stops at the first
// empty slot: counts of 10, 5, 0 and 7 give two extents, and the 7 is seen by extentAfterEmpty
// only. The caller makes sure that the whole record is there.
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

// Whether an extents record holds an extent after an empty one.
bool extentAfterEmpty(const uint8_t *p)
{
    bool empty = false;
    for (int i = 0; i < kExtentsPerRecord; ++i) {
        if (be32At(p + 8 * i + 4) == 0)
            empty = true;
        else if (empty)
            return true;
    }
    return false;
}

// One fork, its extents gathered from the fork data and the overflow file.
struct ForkMap
{
    uint64_t logicalSize = 0;
    // What the fork data claims. It may differ from the sum of the extents on a damaged volume,
    // which is what forkFromData and mendFork look for.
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
        // m_lastPercent starts at -1, so the first 0 is printed; a repeated value is not. The
        // flush lets a reader at the other end of a pipe see the step when it happens.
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
        // Bytes from 0x80 up are kept, so UTF-8 names come through whole. The cast matters where
        // char is signed: those bytes would otherwise be negative and count as control characters.
        for (char c : text)
            s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
        // A line "50%)" from a file or volume name becomes "50%]".
        if (s.size() >= 2 && s.compare(s.size() - 2, 2, "%)") == 0)
            s.back() = ']';
        return s;
    }

    // In gui mode a message is one head line with its kind, quoted text and argument count,
    // followed by one line for each argument; placeholders stay in the text. In plain mode the
    // arguments take the places of "%@" in order.
    void message(char kind, const std::string &text, const std::vector<std::string> &args)
    {
        if (m_gui) {
            std::string quoted = clean(text);
            // The text stands between double quotes, so one inside it would end the field early
            // for whoever reads the line.
            std::replace(quoted.begin(), quoted.end(), '"', '\'');
            m_out << '(' << kind << ",\"" << quoted << "\"," << args.size() << ")\n";
            for (const auto &a : args)
                m_out << clean(a) << '\n';
        } else {
            std::string expanded;
            size_t next = 0;
            for (size_t i = 0; i < text.size(); ++i) {
                // Argument text is appended and not scanned again, so a "%@" inside a file name
                // stays as it is. A placeholder without an argument left is printed literally. The
                // extra step of i passes over the '@'.
                if (text.compare(i, 2, "%@") == 0 && next < args.size()) {
                    expanded += args[next++];
                    ++i;
                } else {
                    expanded += text[i];
                }
            }
            // Cleaned after the arguments are in, because a line break is more likely to come from
            // a volume's name than from the message.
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
    // This field and those below are copied from the header record by openTree. They are fit for
    // use as sizes and node numbers only when it returned true.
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

// Collects findings in one pass over the volume. Each object is for a single run(): the findings,
// the extents in use and the overflow records add up in members that run() does not reset.
class Checker
{
public:
    // Reads `size` bytes at device offset `offset`: 0 or an errno.
    using Reader = std::function<int(void *buf, size_t size, uint64_t offset)>;

    Checker(hfs_volume &volume, Reporter &reporter, Mode mode)
        : m_v(volume)
        , m_report(reporter)
        , m_mode(mode)
    {
        // The descriptor is copied into the reader, which then does not depend on the volume
        // object. The volume itself is kept by reference and must outlive the checker.
        const int fd = volume.descriptor;
        m_read = [fd](void *buf, size_t size, uint64_t offset) {
            return readExact(fd, buf, size, offset);
        };
    }

    // Checks a planned state instead of the device: reads go through
    // `reader`, and the journal is taken as it is planned.
    void checkPlanned(Reader reader)
    {
        // To be called before run(), which reads through m_read from its first step on.
        m_read = std::move(reader);
        m_planned = true;
    }

    // Runs every check; false when the structure could not be checked at
    // all (the findings say why).
    void run();
    const std::vector<Finding> &findings() const { return m_findings; }
    std::string volumeName() const { return m_volumeName; }

private:
    void add(Problem p, std::string message, std::vector<std::string> args = {})
    {
        // The first 20 problems of a kind are printed and kept, the 21st and later ones only
        // counted. Any problem thus leaves at least one finding, so an empty list means that none
        // was added. The report comes before the push because message and arguments are moved away
        // there.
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
    Reader m_read;
    bool m_planned = false;
    ForkMap m_allocationFork;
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
    // Everything that claims blocks, with a name for messages. Overlaps and the computed bitmap
    // both come from this list, so an extent left out would show up as orphaned blocks, and one
    // noted twice as an overlap with itself.
    std::vector<Owned> m_inUse;
    std::vector<uint8_t> m_computed; // the bitmap the volume should have
    std::unique_ptr<hfs_bitmap> m_bitmap;
    uint32_t m_computedFree = 0;
    // Set at the very end of checkHeader. While it is false, run() does nothing with the block
    // size, block count or bitmap size.
    bool m_headerUsable = false;
};

// Turns an offset in the fork into device reads, extent by extent. With 4096-byte blocks and
// extents {10,2} and {50,1}, 4000 bytes at offset 6000 become 2192 bytes at block 10 plus 6000,
// then 1808 bytes at the start of block 50. False when a read fails or the extents end before the
// request does; the buffer may then be partly filled.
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
            // An extent that runs past the volume fails the read here, before the device is asked
            // for bytes that belong to something else.
            if (e.end() > m_v.totalBlocks)
                return false;
            if (m_read(buf, size_t(n), m_v.volumeStart + e.start * B + within) != 0)
                return false;
            buf += n;
            offset += n;
            size -= size_t(n);
        }
        forkOffset += extentBytes;
    }
    return size == 0;
}

// Tests the numbers the rest of the check computes with. A version that does not fit the signature
// is reported and the check goes on; the other faults return before m_headerUsable is set, as
// later sizes and divisions would rest on them.
void Checker::checkHeader()
{
    const uint16_t sig = be16At(m_v.header.data() + vh::signature);
    const uint16_t version = be16At(m_v.header.data() + vh::version);
    const uint32_t B = m_v.blockSize, T = m_v.totalBlocks;
    const uint32_t F = m_v.field32(vh::freeBlocks);
    if ((sig == kSignatureHfsPlus && version != 4) || (sig == kSignatureHfsx && version != 5))
        add(Problem::HeaderInvalid, "Invalid volume header version");
    // The block size must be a power of two from 512 bytes to 1 MiB. The test also keeps a zero
    // block size from reaching the divisions further on.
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
    // One bit is needed for each block: a volume of 1,000,000 blocks needs 125,000 bytes, so 31
    // bitmap blocks of 4096 bytes. The upper limit of 2^29 bytes holds 2^32 bits, enough for any
    // 32-bit block count, and bounds the memory taken for the bitmap.
    if (bitmapBytes * 8 < T || bitmapBytes > (uint64_t(1) << 29)) {
        add(Problem::HeaderInvalid, "Invalid allocation file size");
        return;
    }
    m_headerUsable = true;
}

// Looks for the copy 1024 bytes before the end of the volume and before the end of the device,
// which can be larger. One sound copy at either place is enough.
void Checker::checkAlternateHeader()
{
    const uint64_t ends[]
        = {m_v.volumeStart + uint64_t(m_v.totalBlocks) * m_v.blockSize, m_v.deviceSize};
    for (uint64_t end : ends) {
        // Below 2048 the copy would start ahead of byte 1024, where the primary header has its
        // place, and for the smallest values the subtraction would wrap.
        if (end < 2048 || end > m_v.deviceSize)
            continue;
        uint8_t h[kHeaderSize];
        if (m_read(h, sizeof h, end - 1024) != 0)
            continue;
        const uint8_t *p = m_v.header.data();
        // Compares what locates the volume's structures, not the whole header: counts and dates
        // may lag behind in the copy without being a fault.
        if (be16At(h) == be16At(p) && be32At(h + vh::blockSize) == m_v.blockSize
            && be32At(h + vh::totalBlocks) == m_v.totalBlocks
            && std::memcmp(h + vh::extentsFile, p + vh::extentsFile, kForkDataSize) == 0)
            return;
    }
    add(Problem::AlternateHeader, "Invalid alternate volume header");
}

void Checker::checkCleanState()
{
    // Both the attribute bit and the mark commit() leaves while it works count as inconsistent, so
    // a repair that was cut short is found by the next check.
    const uint32_t attributes = m_v.field32(vh::attributes);
    if ((attributes & kAttrInconsistent) || m_v.field32(vh::lastMountedVersion) == kFsckMark)
        add(Problem::Inconsistent, "The volume is marked inconsistent");
    // A mounted volume normally lacks the unmounted mark and has a journal in motion, so neither
    // says anything about damage in a live check.
    if (m_mode == Mode::LiveCheck)
        return;
    if (!(attributes & kAttrUnmounted))
        add(Problem::NotUnmounted, "The volume was not unmounted cleanly");
    // A planned volume is not on the device yet, and hfs_check_clean gets only the volume, not the
    // reader with the planned writes.
    if ((attributes & kAttrJournaled) && !m_planned) {
        std::string why;
        // The changes go to a copy: the two attributes were already reported above and would
        // otherwise count a second time as a dirty journal, while m_v must keep the header as it
        // was read.
        hfs_volume copy = m_v;
        // Only the journal's state matters here.
        copy.setField32(vh::attributes, (attributes | kAttrUnmounted) & ~kAttrInconsistent);
        if (hfs_check_clean(copy, &why) != 0)
            add(Problem::JournalDirty, "The volume journal needs to be replayed");
    }
}

// Builds a fork's full extent list and reports where it disagrees with itself. The returned list
// holds only extents inside the volume, so callers can read through it and mark its blocks.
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
    if (extentAfterEmpty(forkData + fork::extents))
        add(Problem::ExtentInvalid,
            "Invalid extent entry after an empty one (id = %@)",
            {std::to_string(fileId)});
    uint64_t sum = 0;
    for (const Extent &e : f.extents)
        sum += e.count;
    // Overflow records are looked at only when every slot of the fork data is used and blocks are
    // still lacking. With a free slot left, the shortage is reported as a wrong block count below.
    if (useOverflow && f.extents.size() == size_t(kExtentsPerRecord) && sum < f.totalBlocks) {
        auto it = m_overflow.find({fileId, forkType});
        if (it != m_overflow.end()) {
            for (const auto &[start, extents] : it->second) {
                // A record is keyed by the fork block at which it continues. If the extents so far
                // hold 80 blocks, the next record must start at 80; one that starts at 96 means
                // that a record between them is gone, and what follows cannot be placed.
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
    // Block 0 lies in the reserved area at the head of the volume, so no fork can start there.
    for (const Extent &e : f.extents)
        inside = inside && e.start > 0 && e.end() <= m_v.totalBlocks;
    if (!inside)
        add(Problem::ExtentInvalid, "Invalid extent entry (id = %@)", {std::to_string(fileId)});
    // The sum still includes extents outside the volume, which are removed only further down. The
    // logical size is judged only when the block count is right, so that one fault does not give
    // two messages.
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
    // Extents past the volume's end are passed over, since the range is later set in a bitmap that
    // has no bits for them.
    for (const Extent &e : extents)
        if (e.count && e.end() <= m_v.totalBlocks)
            m_inUse.push_back({e, owner});
}

// Reads a tree's header node and fills in the Tree. An empty fork gives false without a finding,
// as a volume may have no extents overflow records or attributes; an unreadable or impossible
// header gives false with one.
bool Checker::openTree(
    Tree &tree, const uint8_t *forkData, uint32_t fileId, const char *name, bool useOverflow)
{
    tree.name = name;
    tree.fileId = fileId;
    tree.fork = forkFromData(forkData, fileId, 0, name, useOverflow);
    // Before the header is judged: the blocks are in use even when the tree in them cannot be
    // walked.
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
    // The key comparison type: byte 37 of the header record, after the 14 bytes of the node
    // descriptor.
    tree.keyCompareType = head[51];
    tree.attributes = be32At(head + bthdr::attributes);
    const int8_t kind = int8_t(head[node::kind]);
    // After this, each node below totalNodes lies inside the file, and the root and leaf numbers
    // are below it. A tree with zero nodes fails too, because root 0 is not less than 0. Big keys
    // are required since NodeView reads key lengths as 16 bits.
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
    // Points into the caller's buffer, which must stay alive and unchanged while the view is used.
    // offsets is empty until parse() has succeeded, and key() depends on it.
    const uint8_t *p = nullptr;
    uint32_t size = 0;
    std::vector<uint16_t> offsets; // numRecords + 1 entries

    int8_t kind() const { return int8_t(p[node::kind]); }
    uint8_t height() const { return p[node::height]; }
    uint16_t records() const { return be16At(p + node::numRecords); }
    uint32_t fLink() const { return be32At(p + node::fLink); }
    uint32_t bLink() const { return be32At(p + node::bLink); }

    // Reads the table of record offsets, which grows backwards from the node's end and has one
    // entry more than there are records, for the start of the free space. In a 512-byte node with
    // two records the entries stand at 510, 508 and 506. On success record i spans offsets[i] to
    // offsets[i + 1], inside the node and clear of the table.
    bool parse()
    {
        const uint32_t n = records();
        // Tests the claimed count first, so that a damaged node cannot make the loop below read in
        // front of the buffer.
        if (2u * (n + 1) + 14 > size)
            return false;
        offsets.resize(n + 1);
        for (uint32_t i = 0; i <= n; ++i)
            offsets[i] = be16At(p + size - 2 * (i + 1));
        if (offsets[0] != 14)
            return false;
        // Strictly rising offsets rule out empty and overlapping records, and keep each end minus
        // start positive.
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

// Checks one tree in four steps: the node map and the free count, the nodes from the root down,
// the sibling links of the leaves, and the leaf fields of the header. Leaf records go to `visit`
// as they are met, so a visitor may already have seen records when a later node turns out bad.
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
        // At least three records are needed, as the map is the span between offsets 2 and 3 of
        // this node.
        if (!head.parse() || head.records() < 3) {
            add(Problem::NodeStructure,
                "Invalid node structure in the %@ file (node %@)",
                {name, "0"});
            return;
        }
        map.assign(buf.data() + head.offsets[2], buf.data() + head.offsets[3]);
        uint32_t next = head.fLink();
        // Remembers the map nodes already read, so a chain that links back to itself ends with a
        // finding instead of a loop.
        std::set<uint32_t> seen;
        // Stops as soon as the map has a bit for each node. With 4096-byte nodes the header node's
        // map has 3840 bytes, enough for 30720 nodes, so small trees do not enter the loop.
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
    // Nodes are numbered from the highest bit of each byte: node 10 is bit 0x20 of byte 1. Nodes
    // past the end of the map count as free.
    uint32_t used = 0;
    for (uint32_t n = 0; n < tree.totalNodes; ++n)
        used += allocated(n) ? 1 : 0;
    if (tree.totalNodes - used != tree.freeNodes)
        add(Problem::TreeHeader,
            "Invalid free node count in the %@ file (It should be %@ instead of %@)",
            {name, std::to_string(tree.totalNodes - used), std::to_string(tree.freeNodes)});

    // Node 0 is the header node and never a root, so root 0 stands for a tree without records. Its
    // depth, record count and leaf numbers must then be zero as well.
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
    // Each node may be reached once. A cycle, or a child with two parents, fails on the second
    // visit, which also bounds the walk by the number of nodes.
    std::set<uint32_t> visited;
    // The two flags act differently. A structural fault ends the walk, since nothing below it can
    // be followed; a key out of order is reported once for the tree and the walk goes on, so the
    // records still reach the visitor.
    bool structureBad = false, orderBad = false;
    const bool variableIndexKeys = tree.attributes & kVariableIndexKeys;

    // A std::function, because the lambda calls itself. `height` is what the node must say of
    // itself: it falls by one at each level and is 1 at a leaf. `parentKey` is the key that led
    // here, null for the root.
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
              // A buffer for each level, since the parent goes on with its next record after the
              // child returns. At the largest depth of 16 and 32 KiB nodes that is 512 KiB.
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
                  // An index key must equal the first key of the node it points to, not merely be
                  // less than it.
                  if (i == 0 && parentKey && compare(parentKey, parentKeyLen, k, klen) != 0) {
                      if (!orderBad)
                          add(Problem::KeyOrder,
                              "Invalid index key in the %@ file (node %@)",
                              {name, std::to_string(n)});
                      orderBad = true;
                  }
                  if (leaf) {
                      // lastKey lives outside the nodes, so the order is also tested from the end
                      // of one leaf to the start of the next. Equal keys are a fault too.
                      if (haveLastKey && compare(lastKey.data(), lastKey.size(), k, klen) >= 0) {
                          if (!orderBad)
                              add(Problem::KeyOrder,
                                  "Keys out of order in the %@ file (node %@)",
                                  {name, std::to_string(n)});
                          orderBad = true;
                      }
                      lastKey.assign(k, k + klen);
                      haveLastKey = true;
                      // Data starts at an even offset. A record at 14 with a 7-byte key has its
                      // data at 24: 2 bytes of length, 7 of key and one of padding.
                      const size_t dataAt = v.offsets[i] + 2 + klen + (klen % 2);
                      const size_t dataEnd = v.offsets[i + 1];
                      // When the padding alone passes the record's end, the visitor gets zero
                      // bytes of data, and the visitors in this code return early on data that
                      // short.
                      if (dataAt <= dataEnd)
                          visit(k, klen, v.p + dataAt, dataEnd - dataAt);
                      else
                          visit(k, klen, v.p + dataEnd, 0);
                      ++leafRecords;
                  } else {
                      // With fixed keys of 10 bytes the pointer stands 12 bytes into the record,
                      // after the length and the key.
                      const size_t ptrAt
                          = v.offsets[i] + 2 + (variableIndexKeys ? klen : tree.maxKeyLength);
                      if (ptrAt + 4 > v.offsets[i + 1])
                          return bad("index record too short");
                      if (i > 0) {
                          const uint8_t *pk;
                          size_t pklen;
                          // This key passed its checks in the previous turn of the loop, so the
                          // result needs no test.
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
    // Refused before the first call, which keeps the recursion to 16 levels. A depth of 0 cannot
    // go with a root that exists.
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
        // The order found through the index is the standard here: the first leaf must have no
        // predecessor, the last no successor, and those between must name their neighbours.
        const uint32_t wantNext = i + 1 < leaves.size() ? leaves[i + 1] : 0;
        const uint32_t wantPrev = i > 0 ? leaves[i - 1] : 0;
        if (v.fLink() != wantNext || v.bLink() != wantPrev) {
            add(Problem::NodeStructure,
                "Invalid sibling link in the %@ file (node %@)",
                {name, std::to_string(leaves[i])});
            structureBad = true;
        }
    }
    // These header fields can be tested only now, when the walk has counted the records and found
    // the outermost leaves.
    if (!leaves.empty()
        && (tree.firstLeaf != leaves.front() || tree.lastLeaf != leaves.back()
            || tree.leafRecords != leafRecords))
        add(Problem::TreeHeader, "Invalid B-tree header in the %@ file", {name});
}

// Orders by file id, then fork type, then start block. Within the key the type is byte 0, the id
// starts at byte 2 and the start block at byte 6. Keys too short to hold them compare by length
// alone, so nothing is read outside. findOverflow's binary search needs the same order.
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

// Turns big-endian code units into host order. It reads 2 * count bytes, so callers first limit
// the count to what the record holds.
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
        // The claimed name length is cut to the bytes that are there: a 10-byte key that claims 5
        // units has room for (10 - 6) / 2 = 2, and two are compared.
        const size_t la = std::min<size_t>(be16At(a + 4), (na - 6) / 2);
        const size_t lb = std::min<size_t>(be16At(b + 4), (nb - 6) / 2);
        const auto ua = unitsAt(a + 6, la), ub = unitsAt(b + 6, lb);
        return binary ? hfsunicode::compareBinary(ua.data(), la, ub.data(), lb)
                      : hfsunicode::compareFolding(ua.data(), la, ub.data(), lb);
    };
}

// Orders by file id, then name by code units, then start block, although the start block stands
// before the name in the key. The name's length is limited to the bytes present, as in the
// catalog's comparison.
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

// Makes one pass over the leaves to gather entries, threads and child counts, then compares them
// with each other and with the volume header. The comparisons need the whole catalog, since a
// thread, a parent and a child can lie in leaves far apart.
void Checker::checkCatalog()
{
    struct Entry
    {
        uint32_t parent = 0;
        std::vector<uint16_t> name;
        bool folder = false;
        uint32_t valence = 0;
        bool hasFolderCount = false; // HFSX folders count their subfolders
        uint32_t folderCount = 0;
    };
    struct Thread
    {
        uint32_t parent = 0;
        std::vector<uint16_t> name;
        bool folder = false;
    };
    std::map<uint32_t, Entry> entries;
    std::map<uint32_t, Thread> threads;
    // Keyed by the parent's id. A folder with two files and one folder inside gets 3 children and
    // 1 subfolder.
    std::map<uint32_t, uint32_t> children, subfolders;
    struct ForkRef
    {
        uint32_t id;
        uint8_t type;
        // A copy of the 80 bytes of fork data, as the node buffer is gone when the walk has moved
        // on.
        std::vector<uint8_t> data;
    };
    std::vector<ForkRef> forks;

    Tree catalog;
    if (!openTree(catalog, m_v.forkData(vh::catalogFile), kCatalogFileId, "catalog", true))
        return;
    // The comparison byte counts only on HFSX; a plain HFS Plus catalog folds case whatever the
    // byte says.
    const bool binary
        = be16At(m_v.header.data()) == kSignatureHfsx && catalog.keyCompareType == kBinaryCompare;
    m_report.progress(30);
    walkTree(catalog,
             catalogCompare(binary),
             [&](const uint8_t *key, size_t klen, const uint8_t *d, size_t dlen) {
                 if (klen < 6 || dlen < 2)
                     return;
                 // A key is 6 bytes plus two for each unit of its name, of which there may be 255.
                 // A wrong length is reported, and the record is still used with the part of the
                 // name that is there.
                 if (be16At(key + 4) > 255 || 6 + 2 * size_t(be16At(key + 4)) != klen)
                     add(Problem::NodeStructure,
                         "Invalid key length in the %@ file (parent id %@)",
                         {"catalog", std::to_string(be32At(key))});
                 const uint32_t parent = be32At(key);
                 const size_t nameLen = std::min<size_t>(be16At(key + 4), (klen - 6) / 2);
                 const uint16_t type = be16At(d);
                 // Type 1 is a folder and type 2 a file, with 88 and 248 bytes. The folder count
                 // at offset 84 is read for both, which the longer file record allows.
                 if ((type == 1 && dlen >= 88) || (type == 2 && dlen >= 248)) {
                     const uint32_t id = be32At(d + 8);
                     Entry e{parent,
                             unitsAt(key + 6, nameLen),
                             type == 1,
                             be32At(d + 4),
                             type == 1 && (be16At(d + 2) & kHasFolderCount),
                             be32At(d + 84)};
                     entries[id] = std::move(e);
                     children[parent] += 1;
                     if (type == 1)
                         subfolders[parent] += 1;
                     if (type == 2) {
                         forks.push_back({id, 0x00, std::vector<uint8_t>(d + 88, d + 168)});
                         forks.push_back({id, 0xFF, std::vector<uint8_t>(d + 168, d + 248)});
                     }
                 } else if ((type == 3 || type == 4) && dlen >= 10) {
                     // A thread is filed under the id of its own file or folder, so the key's
                     // parent field holds that id. The real parent and the name are in its data.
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
        // The root folder is not part of the counts in the volume header.
        if (id != kRootFolderId)
            (e.folder ? folders : files) += 1;
        auto t = threads.find(id);
        // A thread that exists but names another parent, name or kind is reported in the same way
        // as none at all, because a lookup by id would fail or lead to the wrong place.
        if (t == threads.end() || t->second.parent != e.parent || t->second.name != e.name
            || t->second.folder != e.folder)
            add(Problem::ThreadMissing, "Missing thread record (id = %@)", {std::to_string(id)});
        if (e.folder) {
            // The count() test avoids adding a zero entry to the map for each empty folder.
            const uint32_t have = children.count(id) ? children[id] : 0;
            if (have != e.valence)
                add(Problem::FolderCount,
                    "Incorrect folder count in a directory (id = %@) (It should be %@ instead "
                    "of %@)",
                    {std::to_string(id), std::to_string(have), std::to_string(e.valence)});
            const uint32_t folders = subfolders.count(id) ? subfolders[id] : 0;
            if (e.hasFolderCount && folders != e.folderCount)
                add(Problem::FolderCount,
                    "Incorrect number of subfolders in a directory (id = %@) (It should be %@ "
                    "instead of %@)",
                    {std::to_string(id), std::to_string(folders), std::to_string(e.folderCount)});
        }
    }
    for (const auto &[id, t] : threads)
        if (!entries.count(id))
            add(Problem::ThreadOrphaned, "Orphaned thread record (id = %@)", {std::to_string(id)});
    for (const auto &[id, e] : entries) {
        auto parent = entries.find(e.parent);
        // The root folder is exempt, as the parent id in its key has no record. A parent that is a
        // file counts as missing.
        if (id != kRootFolderId && (parent == entries.end() || !parent->second.folder))
            add(Problem::ParentMissing,
                "Missing parent folder (id = %@) of id %@",
                {std::to_string(e.parent), std::to_string(id)});
    }
    if (!entries.count(kRootFolderId))
        add(Problem::ThreadMissing, "Missing root folder record");
    // Bytes 32 and 36 of the volume header hold the file and folder counts.
    if (files != m_v.field32(32) || folders != m_v.field32(36))
        add(Problem::VolumeCounts,
            "Invalid volume file or folder count (It should be %@ and %@ instead of %@ and %@)",
            {std::to_string(files),
             std::to_string(folders),
             std::to_string(m_v.field32(32)),
             std::to_string(m_v.field32(36))});
    const uint32_t nextId = m_v.field32(vh::nextCatalogId);
    // The map is ordered by id, so its last key is the highest one in use. The next id must lie
    // above it, or a new file would receive an id that is taken.
    if (!entries.empty() && entries.rbegin()->first >= nextId)
        add(Problem::VolumeCounts,
            "Invalid volume next catalog ID (It should be more than %@ instead of %@)",
            {std::to_string(entries.rbegin()->first), std::to_string(nextId)});

    for (const auto &f : forks) {
        const std::string owner = "id " + std::to_string(f.id);
        ForkMap fm = forkFromData(f.data.data(), f.id, f.type, owner, true);
        noteExtents(fm.extents, owner);
        // Claimed overflow records leave the map, so what remains when run() comes to it belongs
        // to no fork.
        m_overflow.erase({f.id, f.type});
    }
}

// Compares the extents gathered by all earlier steps with each other and with the bitmap on the
// volume. It must run last, when m_inUse is complete, and needs m_bitmap to have been read.
void Checker::checkOverlapsAndBitmap()
{
    const uint32_t B = m_v.blockSize, T = m_v.totalBlocks;
    // The reserved areas: the first 1536 bytes and the alternate header.
    const uint32_t head = (1536 + B - 1) / B;
    const uint32_t tail = m_v.reservedTailBlocks();
    // The reserved blocks are entered like a file's: 1 block at the head with 4096-byte blocks, 3
    // with 512-byte blocks. A file that reaches into them then shows up as an overlap.
    m_inUse.push_back({{0, head}, "reserved area"});
    m_inUse.push_back({{T - tail, tail}, "reserved area"});

    std::sort(m_inUse.begin(), m_inUse.end(), [](const Owned &a, const Owned &b) {
        return a.extent.start < b.extent.start;
    });
    uint64_t reach = 0;
    const Owned *reachOwner = nullptr;
    for (const Owned &o : m_inUse) {
        // Compared with the farthest end so far, not with the extent just before. After [0,100)
        // and [10,20), an extent at 50 lies past the second but still inside the first.
        if (reachOwner && o.extent.start < reach)
            add(Problem::ExtentOverlap,
                "Overlapped extent allocation (%@ and %@)",
                {reachOwner->owner, o.owner});
        if (o.extent.end() > reach) {
            reach = o.extent.end();
            // A pointer into m_inUse, which must not grow while this loop runs.
            reachOwner = &o;
        }
    }

    m_computed.assign(m_bitmap->bytes.size(), 0);
    for (const Owned &o : m_inUse)
        hfs_bitmap_set_range(m_computed, o.extent.start, o.extent.count, true);
    uint64_t under = 0, orphaned = 0, used = 0;
    for (uint32_t b = 0; b < T; ++b) {
        const uint8_t bit = uint8_t(0x80 >> (b % 8));
        // `want` is what the extents say and `have` what the volume says. Used but unmarked blocks
        // could be given to another file; marked but unused ones only waste space.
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
    // Counted from the extents, not from the volume's bitmap, so the free count is right even
    // where the bitmap is wrong.
    m_computedFree = uint32_t(T - used);
    const uint32_t F = m_v.field32(vh::freeBlocks);
    if (F != m_computedFree)
        add(Problem::FreeCount,
            "Invalid volume free block count (It should be %@ instead of %@)",
            {std::to_string(m_computedFree), std::to_string(F)});
}

// Runs the steps in the order of their needs: the header gives the sizes, the overflow records
// complete the other forks, and the bitmap comes after every owner of blocks has been noted.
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
    // Called without the overflow lookup: this file cannot continue in its own records, and
    // m_overflow is still empty.
    if (openTree(extents, m_v.forkData(vh::extentsFile), kExtentsFileId, "extents overflow", false))
        walkTree(extents,
                 compareExtentKeys,
                 [&](const uint8_t *key, size_t klen, const uint8_t *d, size_t dlen) {
                     if (klen < 10 || dlen < 64)
                         return;
                     auto list = recordExtents(d);
                     // Filed by id and fork type, then by start block, so that forkFromData meets
                     // a fork's records in ascending order.
                     m_overflow[{be32At(key + 2), key[0]}][be32At(key + 6)] = list;
                 });
    m_report.progress(20);

    m_report.status("Checking catalog file.");
    checkCatalog();

    const uint8_t *attrFork = m_v.forkData(vh::attributesFile);
    // The attributes file is optional; a size of zero means that the volume has none.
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
                         // Both record types have an 8-byte head before the extents. For attribute
                         // forks only the blocks are noted; their block counts are not compared.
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
        return f;
    };
    // openTree used these records but left them in the map. Without the two lines the loop below
    // would note the same extents again, and each would be reported as overlapping itself.
    m_overflow.erase({kCatalogFileId, 0});
    m_overflow.erase({kAttributesFileId, 0});
    m_allocationFork = special(vh::allocationFile, kAllocationFileId, "allocation");
    if (be32At(m_v.forkData(vh::startupFile) + fork::totalBlocks) != 0)
        special(vh::startupFile, kStartupFileId, "startup");
    for (const auto &[k, records] : m_overflow) {
        // Leftover records of files are faults; those of the bad-block file are expected, as
        // nothing in the volume header refers to them. The blocks of both are noted.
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
    // readBytes fails when the allocation file is shorter than the bitmap, so the comparison is
    // not made against a partly read one.
    if (!m_bitmap
        || !readBytes(m_allocationFork, 0, m_bitmap->bytes.data(), m_bitmap->bytes.size())) {
        add(Problem::ReadFailed, "The %@ file could not be read", {"allocation"});
        return;
    }
    m_report.status("Checking volume information.");
    checkOverlapsAndBitmap();
    m_report.progress(100);
}

// --- Repair ------------------------------------------------------------------
//
// A repair never edits the volume's structures in place. It reads every
// record that can still be read, mends the records in memory, lays out new
// B-tree files in free space, and computes the bitmap and header that go
// with them. The result is checked as a whole (the check runs over the
// device with the planned writes laid on top) before anything is written;
// then the volume is marked in use, file data is copied, the new trees are
// written, the bitmap covers the old and the new, the header switches to
// the new trees, the bitmap drops the old, and the last write is the primary
// header's clean mark. A write that fails at any point leaves a volume that
// is marked in use and whose old structures are all still in place.

constexpr uint32_t kLastMountedJournaled = 0x4846534A; // 'HFSJ'
constexpr size_t kHeaderRecordSize = 106;
constexpr size_t kUserRecordSize = 128;
// The descriptor, header record and user record take 14 + 106 + 128 = 248 bytes, and the node map
// begins there. With the four 2-byte offsets at the node's end, a node of ns bytes has ns - 256
// bytes of map.
constexpr size_t kHeaderMapOffset = kNodeDescriptorSize + kHeaderRecordSize + kUserRecordSize;
constexpr uint32_t kHfsEpochOffset = 2082844800; // 1904 to 1970, seconds
constexpr uint64_t kCopyChunk = 1 << 20;

struct Rec
{
    std::vector<uint8_t> key; // without its length field
    std::vector<uint8_t> data;
    // Removed records are marked and stay in the list, because forks and lookups refer to records
    // by index. buildImage takes them out when no index is needed any more.
    bool dropped = false;
    bool badKey = false; // a catalog file or folder record whose key is damaged
};

// One B-tree as the repair sees it: the records it holds and how it is laid
// out, before and after.
struct TreeModel
{
    const char *name = "";
    uint32_t fileId = 0;
    size_t headerField = 0; // its fork data in the volume header
    KeyCompare compare;
    bool present = false;
    uint32_t nodeSize = 0;
    std::vector<uint8_t> headerRecord; // kHeaderRecordSize bytes
    std::vector<uint8_t> userRecord;   // kUserRecordSize bytes
    ForkMap fork;                      // the current file, overflow included
    // In key order once loadTree is done. mendCatalog and addJournal may append or change keys
    // after that; buildImage sorts again.
    std::vector<Rec> records;
    // Whether the tree gets a new file. If not, its old extents and fork data stay as they are,
    // and image and newExtents stay empty.
    bool rewrite = false;
    std::vector<uint8_t> image;
    std::vector<Extent> newExtents;
    uint64_t newLogicalSize = 0;
};

// A fork of a file in the catalog, for moving it.
struct UserFork
{
    size_t record = 0;     // catalog record index
    size_t forkOffset = 0; // of its fork data within the record's data
    uint32_t id = 0;
    uint8_t type = 0;
    std::vector<Extent> extents;
    // Records that continue this fork, so that moving the fork can drop them.
    std::vector<size_t> overflow; // extents record indexes
};

struct PlannedWrite
{
    // Counted from the start of the device, not of the volume.
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

struct PlannedCopy
{
    // Both lists hold the same number of blocks, but may be cut into extents differently.
    std::vector<Extent> from, to;
};

// Writes to the device, each through the test hook first.
class DeviceWriter
{
public:
    DeviceWriter(int fd, const std::function<int(uint64_t, size_t)> &fault)
        : m_fd(fd)
        , m_fault(fault)
    {}
    int write(const void *buf, size_t size, uint64_t offset)
    {
        // An error from the hook is returned in place of the write, so nothing of it reaches the
        // device. The function is held by reference and must outlive the writer.
        if (m_fault)
            if (int err = m_fault(offset, size))
                return err;
        return writeExact(m_fd, buf, size, offset);
    }
    int sync()
    {
        // A flush shows itself to the hook as offset 0 and size 0.
        if (m_fault)
            if (int err = m_fault(0, 0))
                return err;
        return flushDevice(m_fd);
    }

private:
    int m_fd;
    const std::function<int(uint64_t, size_t)> &m_fault;
};

bool validExtentsRecord(const Rec &r)
{
    // Keys have exactly 10 bytes here, and the fork type is 0 for data or 0xFF for resource. The
    // 64 bytes cover a whole extents record, so later steps read one without a test.
    return r.key.size() == 10 && (r.key[0] == 0 || r.key[0] == 0xFF) && r.data.size() >= 64;
}

// Besides testing the record it cuts the data to the exact size of its type. mendCatalog compares
// threads byte for byte with ones it builds, and leftover padding would make equal threads look
// different.
bool validCatalogRecord(Rec &r)
{
    if (r.key.size() < 6 || r.key.size() != 6 + 2 * size_t(be16At(r.key.data() + 4))
        || be16At(r.key.data() + 4) > 255 || r.data.size() < 2)
        return false;
    const uint16_t type = be16At(r.data.data());
    if (type == 1 || type == 2) {
        const size_t want = type == 1 ? 88 : 248;
        // A file or folder needs a name of at least one unit, hence a key of 8 bytes, and an id of
        // 2 or more.
        if (r.data.size() < want || r.key.size() < 8 || be32At(r.data.data() + 8) < 2)
            return false;
        r.data.resize(want);
        return true;
    }
    if (type == 3 || type == 4) {
        // A thread's key has an empty name, so it is exactly 6 bytes long.
        if (r.key.size() != 6 || r.data.size() < 10 || be32At(r.key.data()) < 2)
            return false;
        const size_t n = be16At(r.data.data() + 8);
        if (n > 255 || 10 + 2 * n > r.data.size())
            return false;
        // The head and name length take 10 bytes, then come 2 for each unit: a name of 5 units
        // leaves 20 bytes.
        r.data.resize(10 + 2 * n);
        return true;
    }
    return false;
}

bool validAttributeRecord(const Rec &r)
{
    if (r.key.size() < 12 || r.key.size() != 12 + 2 * size_t(be16At(r.key.data() + 10))
        || r.data.size() < 4)
        return false;
    const uint32_t type = be32At(r.data.data());
    // Data held in the record itself: its size stands at byte 12 and the bytes follow at 16. The
    // sum is made in 64 bits, so a huge size cannot wrap and pass.
    if (type == 0x10)
        return r.data.size() >= 16 && 16 + uint64_t(be32At(r.data.data() + 12)) <= r.data.size();
    if (type == kAttrRecordForkData)
        return r.data.size() >= 8 + kForkDataSize;
    if (type == kAttrRecordExtents)
        return r.data.size() >= 8 + 64;
    return false;
}

// Holds the repaired volume in memory until commit(). The volume it was given is not changed:
// m_header is an edited copy, and the old header stays at hand for the in-use mark and the write
// count. The methods keep state for one another, so they must be called in the order load, mend,
// prepareSpace, an optional journal change, plan, verify, commit.
class Repairer
{
public:
    Repairer(hfs_volume &volume, Reporter &report, const Options &options)
        : m_v(volume)
        , m_report(report)
        , m_options(options)
        , m_header(volume.header)
    {}

    // Reads the trees' records; false (with the reason) when the catalog
    // cannot be read at all.
    bool load(std::string &why);
    // Mends the records the check found wrong; -r rebuilds every tree.
    bool mend(const std::vector<Finding> &found, bool rebuildAll, std::string &why);
    // Adds or removes the journal's files and header fields.
    bool addJournal(std::string &why);
    bool removeJournal(std::string &why);
    // Takes every block the volume's structures use now, so new files go
    // to free space only.
    void prepareSpace();
    // Lays out the new trees, moves overlapping forks, computes the bitmap
    // and header; false when that cannot be done in the free space.
    bool plan(std::string &why);
    // Runs the check over the planned state: the findings that would remain.
    std::vector<Finding> verify();
    // Writes the plan; 0 or an errno.
    int commit();

private:
    int readDevice(void *buf, size_t size, uint64_t offset) const
    {
        return readExact(m_v.descriptor, buf, size, offset);
    }
    bool
    readFork(const std::vector<Extent> &extents, uint64_t offset, uint8_t *buf, size_t size) const;
    std::vector<PlannedWrite> forkWrites(const std::vector<Extent> &extents,
                                         const std::vector<uint8_t> &bytes) const;
    ForkMap specialFork(size_t headerField, uint32_t fileId);
    // The overflow record of a fork that starts at fork block `start`, or
    // the record count when there is none. The records are in key order.
    size_t findOverflow(uint8_t type, uint32_t id, uint64_t start) const;
    void loadTree(TreeModel &tree);
    bool buildImage(TreeModel &tree, std::string &why);
    bool allocate(uint64_t blocks, std::vector<Extent> &out);
    void claim(std::vector<uint8_t> &bits, const std::vector<Extent> &extents) const;
    bool mendFork(size_t record, size_t forkOffset, uint32_t id, uint8_t type);
    bool moveOverlappingForks(std::string &why);
    void mendCatalog();
    std::vector<uint8_t> headerBytes(bool clean) const;
    std::vector<PlannedWrite> bitmapWrites(const std::vector<uint8_t> &bits,
                                           const std::vector<uint8_t> &over) const;
    std::vector<PlannedWrite> finalWrites() const;

    hfs_volume &m_v;
    Reporter &m_report;
    const Options &m_options;
    std::array<uint8_t, kHeaderSize> m_header; // the new header, edited
    TreeModel m_extents, m_catalog, m_attributes;
    std::vector<UserFork> m_forks;
    // Runs parallel to m_extents.records. A set entry means that a fork continues there; mend()
    // drops the records of files whose entry is clear.
    std::vector<bool> m_overflowUsed;
    // m_diskBitmap is the bitmap as read, and m_taken the blocks allocate() must not give out.
    // m_oldInUse is m_taken before the first allocation. m_finalBitmap is the repaired state, and
    // m_unionBitmap the final one with the old structures still marked.
    std::vector<uint8_t> m_diskBitmap, m_taken, m_oldInUse, m_unionBitmap, m_finalBitmap;
    ForkMap m_allocation, m_startup;
    std::vector<PlannedCopy> m_copies;
    std::vector<PlannedWrite> m_dataWrites; // journal blocks
    uint32_t m_freeBlocks = 0;
    bool m_catalogChanged = false, m_extentsChanged = false;
};

// Maps offsets as Checker::readBytes does, but reads the device itself and never the planned
// state. It can therefore fetch old contents at any time before their blocks are reused.
bool Repairer::readFork(const std::vector<Extent> &extents,
                        uint64_t offset,
                        uint8_t *buf,
                        size_t size) const
{
    const uint64_t B = m_v.blockSize;
    uint64_t at = 0;
    for (const Extent &e : extents) {
        const uint64_t bytes = uint64_t(e.count) * B;
        if (size == 0)
            break;
        if (offset < at + bytes) {
            const uint64_t within = offset - at;
            const uint64_t n = std::min<uint64_t>(bytes - within, size);
            if (e.end() > m_v.totalBlocks
                || readDevice(buf, size_t(n), m_v.volumeStart + e.start * B + within) != 0)
                return false;
            buf += n;
            offset += n;
            size -= size_t(n);
        }
        at += bytes;
    }
    return size == 0;
}

std::vector<PlannedWrite> Repairer::forkWrites(const std::vector<Extent> &extents,
                                               const std::vector<uint8_t> &bytes) const
{
    std::vector<PlannedWrite> out;
    const uint64_t B = m_v.blockSize;
    size_t done = 0;
    for (const Extent &e : extents) {
        if (done >= bytes.size())
            break;
        // Cuts the image along the extents: 12288 bytes over extents of 2 and 4 blocks of 4096
        // bytes give writes of 8192 and 4096 bytes. Blocks beyond the image's end get no write.
        const size_t n = size_t(std::min<uint64_t>(uint64_t(e.count) * B, bytes.size() - done));
        out.push_back({m_v.volumeStart + uint64_t(e.start) * B,
                       std::vector<uint8_t>(bytes.begin() + ptrdiff_t(done),
                                            bytes.begin() + ptrdiff_t(done + n))});
        done += n;
    }
    return out;
}

// A binary search, so the records must stay in the order loadTree gave them. None is appended or
// re-keyed before buildImage, and dropped ones keep their place and count as absent.
size_t Repairer::findOverflow(uint8_t type, uint32_t id, uint64_t start) const
{
    const auto &recs = m_extents.records;
    // A start block has 32 bits in the key; a larger sum from damaged counts would be cut and
    // could match the wrong record.
    if (start > UINT32_MAX)
        return recs.size();
    std::vector<uint8_t> key(10, 0);
    key[0] = type;
    putBe32(key.data() + 2, id);
    putBe32(key.data() + 6, uint32_t(start));
    auto it = std::lower_bound(
        recs.begin(), recs.end(), key, [](const Rec &r, const std::vector<uint8_t> &k) {
            return compareExtentKeys(r.key.data(), r.key.size(), k.data(), k.size()) < 0;
        });
    if (it == recs.end() || it->dropped
        || compareExtentKeys(it->key.data(), it->key.size(), key.data(), key.size()) != 0)
        return recs.size();
    return size_t(it - recs.begin());
}

// A special file's extents: those of the header, then its overflow records.
ForkMap Repairer::specialFork(size_t headerField, uint32_t fileId)
{
    ForkMap f;
    const uint8_t *fd = m_v.forkData(headerField);
    f.logicalSize = be64At(fd + fork::logicalSize);
    f.totalBlocks = be32At(fd + fork::totalBlocks);
    f.extents = recordExtents(fd + fork::extents);
    uint64_t sum = 0;
    for (const Extent &e : f.extents)
        sum += e.count;
    // The extents file does not continue in itself. load() also calls this for it before
    // m_overflowUsed has been sized, so the loop below must not be reached.
    if (fileId == kExtentsFileId)
        return f;
    while (sum < f.totalBlocks) {
        const size_t i = findOverflow(0x00, fileId, sum);
        // A record already claimed is not taken twice. With the test for an empty record this
        // makes each turn of the loop advance, whatever the counts on the volume say.
        if (i == m_extents.records.size() || m_overflowUsed[i])
            break;
        m_overflowUsed[i] = true;
        const auto more = recordExtents(m_extents.records[i].data.data());
        if (more.empty())
            break;
        for (const Extent &e : more) {
            f.extents.push_back(e);
            sum += e.count;
        }
    }
    return f;
}

// Gathers the records of every leaf that can be read: the leaves the index
// and the leaf chain reach, and every node the node map marks in use that
// reads as a leaf. Records that fail their own checks are left out; of
// records with the same key the first one found stays.
void Repairer::loadTree(TreeModel &tree)
{
    const uint32_t ns = tree.nodeSize;
    // Taken from the file's size, not from the header's node count, as the header record may be
    // one of the damaged parts.
    const uint64_t total = tree.fork.logicalSize / ns;
    std::vector<uint8_t> head(ns);
    if (!readFork(tree.fork.extents, 0, head.data(), ns))
        return;
    // Both records are kept as they were, so a rebuilt tree carries over the fields that the
    // rebuild does not set.
    tree.headerRecord.assign(head.begin() + kNodeDescriptorSize,
                             head.begin() + kNodeDescriptorSize + kHeaderRecordSize);
    tree.userRecord.assign(head.begin() + kNodeDescriptorSize + kHeaderRecordSize,
                           head.begin() + kHeaderMapOffset);
    // The map in the header node only. Nodes past its (ns - 256) * 8 bits are found through the
    // index and the leaf chain, not by the last pass.
    std::vector<uint8_t> map(head.begin() + kHeaderMapOffset, head.begin() + (ns - 8));
    auto inMap = [&](uint64_t n) { return n / 8 < map.size() && (map[n / 8] & (0x80 >> (n % 8))); };
    const bool variableIndexKeys = be32At(head.data() + bthdr::attributes) & kVariableIndexKeys;
    const uint16_t maxKey = be16At(head.data() + bthdr::maxKeyLength);

    std::vector<uint8_t> buf(ns);
    // Fills the one shared buffer, so a view of a node is good only until the next call. Node 0 is
    // refused: it is the header node, and a zero link means no node.
    auto readNode = [&](uint64_t n) {
        return n > 0 && n < total && readFork(tree.fork.extents, n * ns, buf.data(), ns);
    };
    std::vector<uint64_t> leaves;
    std::set<uint64_t> seen;
    // The index from the root.
    std::vector<uint64_t> pending{be32At(head.data() + bthdr::rootNode)};
    while (!pending.empty() && seen.size() < total) {
        const uint64_t n = pending.back();
        pending.pop_back();
        // A node already seen, or one that cannot be read, is passed over and not an error. The
        // search goes on with the other children, so one bad index node costs only what is
        // reachable through it alone.
        if (!seen.insert(n).second || !readNode(n))
            continue;
        NodeView v{buf.data(), ns, {}};
        if (!v.parse())
            continue;
        if (v.kind() == kNodeKindLeaf) {
            leaves.push_back(n);
            continue;
        }
        if (v.kind() != kNodeKindIndex)
            continue;
        // Pushed from last to first, so that the stack gives the leftmost child first and the
        // leaves come out in key order.
        for (int i = int(v.records()) - 1; i >= 0; --i) {
            const uint8_t *k;
            size_t klen;
            if (!v.key(uint32_t(i), k, klen))
                continue;
            const size_t at = v.offsets[size_t(i)] + 2 + (variableIndexKeys ? klen : maxKey);
            if (at + 4 <= v.offsets[size_t(i) + 1])
                pending.push_back(be32At(v.p + at));
        }
    }
    // The leaf chain, then the map's leaves.
    std::set<uint64_t> chain;
    // The step is at the end of the body, where the next node is taken from fLink. The set ends a
    // chain that returns to itself. Leaves the index reached are followed but not listed twice.
    for (uint64_t n = be32At(head.data() + bthdr::firstLeafNode);
         n != 0 && chain.insert(n).second;) {
        if (!readNode(n))
            break;
        NodeView v{buf.data(), ns, {}};
        if (v.kind() != kNodeKindLeaf)
            break;
        if (seen.insert(n).second)
            leaves.push_back(n);
        n = v.fLink();
    }
    // Finds leaves that a broken index and a broken chain both miss. They come last in the list,
    // which makes their records the last choice when keys are equal.
    for (uint64_t n = 1; n < total; ++n)
        if (inMap(n) && !seen.count(n) && readNode(n)
            && NodeView{buf.data(), ns, {}}.kind() == kNodeKindLeaf)
            leaves.push_back(n);

    std::vector<Rec> records;
    for (uint64_t n : leaves) {
        if (!readNode(n))
            continue;
        NodeView v{buf.data(), ns, {}};
        if (!v.parse() || v.kind() != kNodeKindLeaf || v.height() != 1)
            continue;
        for (uint32_t i = 0; i < v.records(); ++i) {
            const uint8_t *k;
            size_t klen;
            if (!v.key(i, k, klen))
                continue;
            // The same place for the data as in walkTree: after the length, the key and a padding
            // byte when the key is odd.
            const size_t dataAt = v.offsets[i] + 2 + klen + (klen % 2);
            if (dataAt > v.offsets[i + 1])
                continue;
            Rec r{{k, k + klen}, {v.p + dataAt, v.p + v.offsets[i + 1]}, false};
            bool ok = tree.fileId == kExtentsFileId   ? validExtentsRecord(r)
                      : tree.fileId == kCatalogFileId ? validCatalogRecord(r)
                                                      : validAttributeRecord(r);
            // A file or folder record with sound data but a damaged key is kept and marked. Its id
            // is still known, and mendCatalog can look up the thread that holds the parent and
            // name.
            if (!ok && tree.fileId == kCatalogFileId && r.data.size() >= 2
                && ((be16At(r.data.data()) == 1 && r.data.size() >= 88)
                    || (be16At(r.data.data()) == 2 && r.data.size() >= 248))
                && be32At(r.data.data() + 8) >= kRootFolderId) {
                // Its thread may still name it.
                r.data.resize(be16At(r.data.data()) == 1 ? 88 : 248);
                r.badKey = ok = true;
            }
            if (ok)
                records.push_back(std::move(r));
            else
                m_report.status("A record of the %@ file (node %@) fails its checks and is "
                                "left out",
                                {tree.name, std::to_string(n)});
        }
    }
    // Stable, so that records with equal keys stay in the order found: index first, then chain,
    // then map. The loop after it keeps the first of them, so a copy in an abandoned leaf loses
    // against one in the live tree.
    std::stable_sort(records.begin(), records.end(), [&](const Rec &a, const Rec &b) {
        return tree.compare(a.key.data(), a.key.size(), b.key.data(), b.key.size()) < 0;
    });
    for (Rec &r : records) {
        if (!tree.records.empty()
            && tree.compare(tree.records.back().key.data(),
                            tree.records.back().key.size(),
                            r.key.data(),
                            r.key.size())
                   == 0)
            continue;
        tree.records.push_back(std::move(r));
    }
    tree.present = true;
}

// Reads the old structures in the order they depend on each other. The extents overflow file comes
// first because specialFork needs its records to complete the catalog, attributes, allocation and
// startup files.
bool Repairer::load(std::string &why)
{
    auto setup = [&](TreeModel &t, const char *name, uint32_t id, size_t field, KeyCompare cmp) {
        t.name = name;
        t.fileId = id;
        t.headerField = field;
        t.compare = std::move(cmp);
    };
    const bool hfsx = be16At(m_v.header.data()) == kSignatureHfsx;
    setup(m_extents, "extents overflow", kExtentsFileId, vh::extentsFile, compareExtentKeys);
    setup(m_catalog, "catalog", kCatalogFileId, vh::catalogFile, catalogCompare(false));
    setup(m_attributes, "attributes", kAttributesFileId, vh::attributesFile, compareAttributeKeys);

    // Tests less than openTree: only what is needed to find nodes at all. A tree whose root,
    // counts or leaf links are wrong still loads, since loadTree has other ways to its leaves.
    auto nodeSizeOf = [&](TreeModel &t) {
        uint8_t head[512];
        if (!readFork(t.fork.extents, 0, head, sizeof head))
            return false;
        t.nodeSize = be16At(head + bthdr::nodeSize);
        if (int8_t(head[node::kind]) != kNodeKindHeader || t.nodeSize < 512
            || t.nodeSize > kMaxNodeSize || !std::has_single_bit(t.nodeSize)
            || t.fork.logicalSize < t.nodeSize)
            return false;
        // Set before loadTree sorts the records. Folding case on a volume that tells "A" from "a"
        // would take two files for one and drop the second.
        if (t.fileId == kCatalogFileId && hfsx && head[51] == kBinaryCompare)
            t.compare = catalogCompare(true);
        return true;
    };

    m_extents.fork = specialFork(vh::extentsFile, kExtentsFileId);
    if (m_extents.fork.logicalSize && nodeSizeOf(m_extents))
        loadTree(m_extents);
    // Sized after the overflow records are loaded and before the next specialFork, which indexes
    // it.
    m_overflowUsed.assign(m_extents.records.size(), false);

    m_catalog.fork = specialFork(vh::catalogFile, kCatalogFileId);
    if (!nodeSizeOf(m_catalog)) {
        why = "The catalog file's header node cannot be read";
        return false;
    }
    loadTree(m_catalog);
    if (m_catalog.records.empty()) {
        why = "No record of the catalog file can be read";
        return false;
    }
    m_attributes.fork = specialFork(vh::attributesFile, kAttributesFileId);
    if (m_attributes.fork.logicalSize && nodeSizeOf(m_attributes))
        loadTree(m_attributes);
    m_allocation = specialFork(vh::allocationFile, kAllocationFileId);
    m_startup = specialFork(vh::startupFile, kStartupFileId);
    // A file with contents that did not load ends the repair. Going on without its records would
    // cut each fork that continues there and count the rest of its blocks as free.
    if (!m_extents.present && m_extents.fork.logicalSize) {
        why = "The extents overflow file's header node cannot be read";
        return false;
    }
    // Likewise for attributes: the blocks their forks use are known only from these records.
    if (!m_attributes.present && m_attributes.fork.logicalSize) {
        why = "The attributes file's header node cannot be read";
        return false;
    }

    // Whole blocks, not just the bytes T needs. bitmapWrites later steps through the bitmaps block
    // by block and relies on it.
    m_diskBitmap.assign(size_t(uint64_t(m_allocation.totalBlocks) * m_v.blockSize), 0);
    if (m_diskBitmap.size() * 8 < m_v.totalBlocks
        || !readFork(m_allocation.extents, 0, m_diskBitmap.data(), m_diskBitmap.size())) {
        why = "The allocation file cannot be read";
        return false;
    }
    return true;
}

// Follows a file's fork through its extents and overflow records, and cuts
// it where an extent lies outside the volume or an overflow record is
// missing. True when the fork was changed.
bool Repairer::mendFork(size_t record, size_t forkOffset, uint32_t id, uint8_t type)
{
    uint8_t *fd = m_catalog.records[record].data.data() + forkOffset;
    const uint64_t logical = be64At(fd + fork::logicalSize);
    const uint32_t total = be32At(fd + fork::totalBlocks);
    UserFork uf{record, forkOffset, id, type, {}, {}};
    uint64_t sum = 0;
    bool cut = false;
    // Empty extents among the others are dropped; the rest close up.
    const bool closedUp = extentAfterEmpty(fd + fork::extents);
    // Moves the extents behind an empty slot forward: (100,4), (0,0), (300,2) becomes (100,4),
    // (300,2). Reading would stop at the empty slot otherwise, and the blocks at 300 would be lost
    // to the file.
    if (closedUp) {
        std::vector<Extent> kept = recordExtents(fd + fork::extents);
        for (int i = int(kept.size()) + 1; i < kExtentsPerRecord; ++i)
            if (be32At(fd + fork::extents + 8 * i + 4) != 0)
                kept.push_back(
                    {be32At(fd + fork::extents + 8 * i), be32At(fd + fork::extents + 8 * i + 4)});
        for (int i = 0; i < kExtentsPerRecord; ++i) {
            const Extent e = size_t(i) < kept.size() ? kept[size_t(i)] : Extent{};
            putBe32(fd + fork::extents + 8 * i, e.start);
            putBe32(fd + fork::extents + 8 * i + 4, e.count);
        }
    }
    // Adds a list's extents to the fork. An empty slot ends it with true, a bad extent with false
    // and `cut` set. Those before the bad one are kept, since file data is usable only up to the
    // first gap.
    auto take = [&](const uint8_t *list) {
        for (int i = 0; i < kExtentsPerRecord; ++i) {
            const Extent e{be32At(list + 8 * i), be32At(list + 8 * i + 4)};
            if (e.count == 0)
                return true;
            if (e.start == 0 || e.end() > m_v.totalBlocks) {
                cut = true;
                return false;
            }
            uf.extents.push_back(e);
            sum += e.count;
        }
        return true;
    };
    bool more = take(fd + fork::extents) && uf.extents.size() == size_t(kExtentsPerRecord);
    // Follows the overflow records by the number of blocks found so far. It goes on only after a
    // full record, each of which adds blocks, so the loop ends even when the claimed total is far
    // too large.
    while (more && sum < total) {
        const size_t found = findOverflow(type, id, sum);
        if (found == m_extents.records.size()) {
            cut = true;
            break;
        }
        m_overflowUsed[found] = true;
        uf.overflow.push_back(found);
        const size_t before = uf.extents.size();
        more = take(m_extents.records[found].data.data());
        if (!more) {
            // The record keeps the extents before the bad one.
            uint8_t *list = m_extents.records[found].data.data();
            // uf.extents.size() - before is the number of good extents taken from this record and
            // thus the slot of the bad one; that slot and those after it are cleared.
            std::fill(list + 8 * (uf.extents.size() - before), list + 64, uint8_t(0));
            m_extentsChanged = true;
            // No extent of the record was good, so the record goes and is not listed as part of
            // the fork.
            if (uf.extents.size() == before) {
                m_extents.records[found].dropped = true;
                uf.overflow.pop_back();
            }
        }
        more = more && uf.extents.size() - before == size_t(kExtentsPerRecord);
    }
    const uint64_t B = m_v.blockSize;
    bool changed = closedUp;
    if (cut || sum != total || logical > sum * B) {
        // The size shrinks only when the blocks no longer cover it. A file of 80000 bytes in 20
        // blocks of 4096, with 12 found, keeps 49152 bytes and loses 30848. If only the block
        // count was wrong, the size stays and no loss is reported.
        const uint64_t newLogical = std::min<uint64_t>(logical, sum * B);
        if (cut) {
            // Only the extents before the bad one stay in the fork data.
            for (size_t i = std::min<size_t>(uf.extents.size(), kExtentsPerRecord);
                 i < size_t(kExtentsPerRecord);
                 ++i) {
                putBe32(fd + fork::extents + 8 * i, 0);
                putBe32(fd + fork::extents + 8 * i + 4, 0);
            }
        }
        putBe32(fd + fork::totalBlocks, uint32_t(sum));
        putBe64(fd + fork::logicalSize, newLogical);
        if (newLogical != logical)
            m_report.status("File %@ was truncated to %@ bytes: its data beyond could not be "
                            "found inside the volume (%@ bytes lost)",
                            {"id " + std::to_string(id),
                             std::to_string(newLogical),
                             std::to_string(logical - newLogical)});
        changed = true;
    }
    // Sound forks are listed as well: prepareSpace, moveOverlappingForks and plan take the files'
    // blocks from m_forks.
    m_forks.push_back(std::move(uf));
    return changed;
}

// Makes the catalog agree with itself from the file and folder records, taking threads, valences
// and counts from them. The order matters: keys are restored first, then parents, then duplicates
// go, and only then are children counted. It runs once in mend() and again after a journal change.
void Repairer::mendCatalog()
{
    auto &recs = m_catalog.records;
    // The second run starts the list afresh. The forks of files dropped in between are then
    // missing from it, and that is how their blocks become free.
    m_forks.clear();
    std::map<uint32_t, size_t> entryOf, threadOf;
    // A record whose key is damaged gets its parent and name back from its
    // thread; without one it cannot be placed and goes.
    for (size_t i = 0; i < recs.size(); ++i)
        if (!recs[i].dropped && be16At(recs[i].data.data()) >= 3)
            threadOf[be32At(recs[i].key.data())] = i;
    for (Rec &r : recs) {
        if (r.dropped || !r.badKey)
            continue;
        const uint32_t id = be32At(r.data.data() + 8);
        auto t = threadOf.find(id);
        // A folder of type 1 has a thread of type 3, and a file of type 2 one of type 4. A thread
        // of the other kind belongs to something else and is not used.
        if (t != threadOf.end()
            && be16At(recs[t->second].data.data()) == be16At(r.data.data()) + 2) {
            const auto &thread = recs[t->second].data;
            // A catalog key is the parent id, the name length and the name. The thread's data
            // holds these in the same form from byte 4 on.
            r.key.assign(thread.begin() + 4, thread.begin() + 8);
            r.key.insert(r.key.end(), thread.begin() + 8, thread.end());
            m_report.status("The name of id %@ was restored from its thread record",
                            {std::to_string(id)});
        } else {
            r.dropped = true;
            m_report.status("The record of id %@ has a damaged name and no thread record; it "
                            "was removed",
                            {std::to_string(id)});
        }
        // Cleared, so that a second run takes the restored key as it is.
        r.badKey = false;
        m_catalogChanged = true;
    }
    threadOf.clear();
    // Files and folders whose parent folder is gone move to the root folder.
    {
        std::map<uint32_t, bool> isFolder;
        for (const Rec &r : recs)
            if (!r.dropped && be16At(r.data.data()) <= 2)
                isFolder[be32At(r.data.data() + 8)] = be16At(r.data.data()) == 1;
        // Pointers into recs, valid because nothing is appended to it within this block. Items
        // moved to the root are added, so two of them with the same name are told apart as well.
        std::vector<const Rec *> rootChildren;
        for (const Rec &r : recs)
            if (!r.dropped && be16At(r.data.data()) <= 2 && be32At(r.key.data()) == kRootFolderId)
                rootChildren.push_back(&r);
        for (Rec &r : recs) {
            if (r.dropped || be16At(r.data.data()) > 2)
                continue;
            const uint32_t id = be32At(r.data.data() + 8), parent = be32At(r.key.data());
            auto p = isFolder.find(parent);
            // A parent that is a file is as bad as none. Children of a folder that moves keep
            // their place in it, as they refer to it by id.
            if (id == kRootFolderId || (p != isFolder.end() && p->second))
                continue;
            std::vector<uint8_t> key = r.key;
            putBe32(key.data(), kRootFolderId);
            // Uses the volume's own comparison: where case is folded, "Notes" and "notes" cannot
            // both stand in the root folder.
            auto taken = [&](const std::vector<uint8_t> &k) {
                for (const Rec *c : rootChildren)
                    if (m_catalog.compare(c->key.data(), c->key.size(), k.data(), k.size()) == 0)
                        return true;
                return false;
            };
            if (taken(key)) {
                // The name gets the id appended: "name 123".
                const std::string tail = " " + std::to_string(id);
                // A name has at most 255 units. For id 123 the tail takes 4, so a longer name is
                // cut to 251 before it is added.
                size_t n = std::min<size_t>(be16At(key.data() + 4), 255 - tail.size());
                key.resize(6 + 2 * n);
                for (char ch : tail) {
                    key.push_back(0);
                    key.push_back(uint8_t(ch));
                }
                putBe16(key.data() + 4, uint16_t(n + tail.size()));
            }
            r.key = std::move(key);
            rootChildren.push_back(&r);
            m_report.status("Id %@ had no parent folder and was moved to the root folder",
                            {std::to_string(id)});
            m_catalogChanged = true;
        }
    }
    for (size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].dropped)
            continue;
        const uint16_t type = be16At(recs[i].data.data());
        if (type == 1 || type == 2) {
            const uint32_t id = be32At(recs[i].data.data() + 8);
            // The first record of an id stays. A second one would give the id two places, while a
            // thread can name only one.
            if (!entryOf.emplace(id, i).second) {
                m_report.status("A second record of id %@ was removed", {std::to_string(id)});
                recs[i].dropped = true;
                m_catalogChanged = true;
            }
        } else {
            threadOf[be32At(recs[i].key.data())] = i;
        }
    }
    // A thread without a file or folder has nothing to lead to and is removed.
    for (const auto &[id, i] : threadOf) {
        if (!entryOf.count(id)) {
            recs[i].dropped = true;
            m_catalogChanged = true;
        }
    }
    // Threads from the records they name; valences from the children.
    std::map<uint32_t, uint32_t> children, subfolders;
    uint32_t files = 0, folders = 0, maxId = 0;
    for (const auto &[id, i] : entryOf) {
        const Rec &r = recs[i];
        const bool folder = be16At(r.data.data()) == 1;
        children[be32At(r.key.data())] += 1;
        if (folder)
            subfolders[be32At(r.key.data())] += 1;
        if (id != kRootFolderId)
            (folder ? folders : files) += 1;
        maxId = std::max(maxId, id);
        // Builds the thread that the record calls for: its type, two zero bytes, the parent id,
        // then name length and name copied from byte 4 of the key.
        std::vector<uint8_t> thread(8);
        putBe16(thread.data(), folder ? 3 : 4);
        putBe32(thread.data() + 4, be32At(r.key.data()));
        thread.insert(thread.end(), r.key.begin() + 4, r.key.end());
        auto t = threadOf.find(id);
        if (t == threadOf.end()) {
            std::vector<uint8_t> key(6, 0);
            putBe32(key.data(), id);
            // Appending may move the records in memory, so the reference r must not be used after
            // it; the indexes in the maps stay good. The new record stands out of order until
            // buildImage sorts.
            recs.push_back({std::move(key), std::move(thread), false});
            m_catalogChanged = true;
        } else if (recs[t->second].data != thread) {
            recs[t->second].data = std::move(thread);
            m_catalogChanged = true;
        }
    }
    // A second loop, because a folder's count is complete only when all entries have been seen.
    for (const auto &[id, i] : entryOf) {
        Rec &r = recs[i];
        if (be16At(r.data.data()) != 1)
            continue;
        const uint32_t want = children.count(id) ? children[id] : 0;
        if (be32At(r.data.data() + 4) != want) {
            putBe32(r.data.data() + 4, want);
            m_catalogChanged = true;
        }
        const uint32_t wantFolders = subfolders.count(id) ? subfolders[id] : 0;
        // The subfolder count is kept only in folders that carry the flag. In others the field is
        // left alone.
        if ((be16At(r.data.data() + 2) & kHasFolderCount)
            && be32At(r.data.data() + 84) != wantFolders) {
            putBe32(r.data.data() + 84, wantFolders);
            m_catalogChanged = true;
        }
    }
    putBe32(m_header.data() + 32, files);
    putBe32(m_header.data() + 36, folders);
    // Raised when needed and never lowered, so ids that were once given out are not used again.
    // With a highest id of 60 and a next id of 50 it becomes 61.
    if (be32At(m_header.data() + vh::nextCatalogId) <= maxId)
        putBe32(m_header.data() + vh::nextCatalogId, maxId + 1);

    // Forks: cut where they leave the volume.
    for (const auto &[id, i] : entryOf) {
        if (be16At(recs[i].data.data()) != 2)
            continue;
        // `|=` always evaluates its right side. With `||` the call would be skipped once the flag
        // is set, and the fork would be neither mended nor listed. The data fork is at byte 88 and
        // the resource fork at 168.
        m_catalogChanged |= mendFork(i, 88, id, 0x00);
        m_catalogChanged |= mendFork(i, 168, id, 0xFF);
    }
}

bool Repairer::mend(const std::vector<Finding> &found, bool rebuildAll, std::string &why)
{
    (void) why;
    // Findings about a tree's own structure name the tree as their first argument, which selects
    // the model to rewrite. Other problems need no mark here: mending them sets m_catalogChanged
    // or m_extentsChanged, and plan() looks at those.
    for (const Finding &f : found) {
        if (f.problem != Problem::TreeHeader && f.problem != Problem::NodeStructure
            && f.problem != Problem::KeyOrder && f.problem != Problem::ReadFailed)
            continue;
        const std::string name = f.args.empty() ? "" : f.args[0];
        for (TreeModel *t : {&m_extents, &m_catalog, &m_attributes})
            if (t->present && name == t->name)
                t->rewrite = true;
    }
    if (rebuildAll)
        for (TreeModel *t : {&m_extents, &m_catalog, &m_attributes})
            t->rewrite = t->present;
    mendCatalog();
    // Overflow records no fork reaches: those of files are removed.
    for (size_t i = 0; i < m_extents.records.size(); ++i) {
        Rec &r = m_extents.records[i];
        const uint32_t id = be32At(r.key.data() + 2);
        // Only after mendCatalog, which marks the records that the files' forks reach. Before it,
        // all of them would look orphaned.
        if (!m_overflowUsed[i] && !r.dropped && id >= kFirstUserId) {
            m_report.status("Removing the orphaned extents record of id %@", {std::to_string(id)});
            r.dropped = true;
            m_extentsChanged = true;
        }
    }
    return true;
}

void Repairer::claim(std::vector<uint8_t> &bits, const std::vector<Extent> &extents) const
{
    for (const Extent &e : extents)
        if (e.count && e.end() <= m_v.totalBlocks)
            hfs_bitmap_set_range(bits, e.start, e.count, true);
}

// Free blocks for a new file, in as few extents as the free space allows
// (at most one extents record).
bool Repairer::allocate(uint64_t blocks, std::vector<Extent> &out)
{
    // Scans m_taken for free runs. For 10 blocks with free runs of 6, 3 and 4 it takes the 6 and
    // the 4; a single run of 12 would be preferred, as one extent is better than two. Failure
    // leaves m_taken unchanged and `out` empty.
    out.clear();
    const uint32_t T = m_v.totalBlocks;
    auto taken = [&](uint32_t b) { return m_taken[b / 8] & (0x80 >> (b % 8)); };
    std::vector<Extent> runs;
    for (uint32_t b = 0; b < T;) {
        if (taken(b)) {
            ++b;
            continue;
        }
        uint32_t e = b;
        while (e < T && !taken(e))
            ++e;
        runs.push_back({b, e - b});
        b = e;
    }
    // One run that holds it all, else the largest runs.
    auto fit = std::find_if(
        runs.begin(), runs.end(), [&](const Extent &r) { return r.count >= blocks; });
    if (fit != runs.end()) {
        out.push_back({fit->start, uint32_t(blocks)});
    } else {
        std::sort(runs.begin(), runs.end(), [](const Extent &a, const Extent &b) {
            return a.count > b.count;
        });
        uint64_t left = blocks;
        for (const Extent &r : runs) {
            // A new file's extents must fit the fork data, so more pieces than one record holds
            // count as no space.
            if (left == 0 || out.size() == size_t(kExtentsPerRecord))
                break;
            const uint32_t n = uint32_t(std::min<uint64_t>(left, r.count));
            out.push_back({r.start, n});
            left -= n;
        }
        if (left != 0) {
            out.clear();
            return false;
        }
    }
    // Marked at once, so that the next call cannot give out the same blocks.
    claim(m_taken, out);
    return true;
}

// Where two forks claim the same blocks, the later one's blocks are copied
// to free space and it takes the copy, so both keep their bytes.
bool Repairer::moveOverlappingForks(std::string &why)
{
    struct Piece
    {
        Extent extent;
        int fork; // index into m_forks, or -1 for anything that cannot move
    };
    std::vector<Piece> pieces;
    const uint32_t B = m_v.blockSize, T = m_v.totalBlocks;
    // Everything marked -1 stays where it is: the reserved areas and the volume's own files.
    pieces.push_back({{0, (1536 + B - 1) / B}, -1});
    pieces.push_back({{T - m_v.reservedTailBlocks(), m_v.reservedTailBlocks()}, -1});
    for (const TreeModel *t : {&m_extents, &m_catalog, &m_attributes})
        for (const Extent &e : t->fork.extents)
            pieces.push_back({e, -1});
    for (const Extent &e : m_allocation.extents)
        pieces.push_back({e, -1});
    for (const Extent &e : m_startup.extents)
        pieces.push_back({e, -1});
    for (size_t i = 0; i < m_forks.size(); ++i)
        for (const Extent &e : m_forks[i].extents)
            pieces.push_back({e, int(i)});
    std::erase_if(pieces,
                  [&](const Piece &p) { return p.extent.count == 0 || p.extent.end() > T; });
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) {
        return a.extent.start < b.extent.start;
    });
    std::set<int> moving;
    uint64_t reach = 0;
    int reachFork = -1;
    bool any = false;
    for (const Piece &p : pieces) {
        // An overlap within one fork is not resolved here, as copying the fork would not tell its
        // two parts apart; verify() decides about what remains.
        if (any && p.extent.start < reach && !(p.fork >= 0 && p.fork == reachFork)) {
            // The later piece moves if it is a file's. Otherwise the one it runs into does: with a
            // file at [100,110) and the catalog at [105,120), the file moves.
            if (p.fork >= 0)
                moving.insert(p.fork);
            else if (reachFork >= 0)
                moving.insert(reachFork);
            else {
                why = "Two of the volume's own files claim the same blocks";
                return false;
            }
        }
        if (!any || p.extent.end() > reach) {
            reach = p.extent.end();
            reachFork = p.fork;
        }
        any = true;
    }
    // A set, so a fork that collides in several places is copied once, as a whole.
    for (int i : moving) {
        UserFork &f = m_forks[size_t(i)];
        uint64_t blocks = 0;
        for (const Extent &e : f.extents)
            blocks += e.count;
        std::vector<Extent> to;
        // The old blocks stay marked in m_taken, so the copy cannot land on blocks that either
        // file still uses.
        if (!allocate(blocks, to)) {
            why = "There is not enough free space to separate the files that share blocks";
            return false;
        }
        m_report.status("Copying the blocks of id %@ that another file also claims",
                        {std::to_string(f.id)});
        // Recorded before f.extents is replaced below, as the copy needs the old place.
        m_copies.push_back({f.extents, to});
        uint8_t *fd = m_catalog.records[f.record].data.data() + f.forkOffset;
        for (int k = 0; k < kExtentsPerRecord; ++k) {
            const Extent e = size_t(k) < to.size() ? to[size_t(k)] : Extent{};
            putBe32(fd + fork::extents + 8 * k, e.start);
            putBe32(fd + fork::extents + 8 * k + 4, e.count);
        }
        for (size_t r : f.overflow)
            m_extents.records[r].dropped = true;
        // Must come before the list is cleared. The new extents fit the fork data, so the fork
        // needs none of its overflow records.
        m_extentsChanged = m_extentsChanged || !f.overflow.empty();
        f.overflow.clear();
        f.extents = to;
        m_catalogChanged = true;
    }
    return true;
}

// The new tree file: node 0 the header node, then the leaves in key order,
// then each index level; the node count and file size as before where the
// records fit.
bool Repairer::buildImage(TreeModel &tree, std::string &why)
{
    const uint32_t ns = tree.nodeSize;
    const uint8_t *hr = tree.headerRecord.data() - kNodeDescriptorSize; // node-relative
    const uint16_t maxKey = be16At(hr + bthdr::maxKeyLength);
    const bool variable = be32At(hr + bthdr::attributes) & kVariableIndexKeys;
    // From here on the record indexes kept in m_forks and m_overflowUsed no longer fit this tree,
    // so mending and moving must be finished.
    std::erase_if(tree.records, [](const Rec &r) { return r.dropped; });
    // Restored keys, moved items and appended records stand out of order until now, and the nodes
    // are packed in list order.
    std::stable_sort(tree.records.begin(), tree.records.end(), [&](const Rec &a, const Rec &b) {
        return tree.compare(a.key.data(), a.key.size(), b.key.data(), b.key.size()) < 0;
    });

    struct Node
    {
        std::vector<std::vector<uint8_t>> records;
        std::vector<uint8_t> firstKey;
        uint32_t number = 0;
    };
    auto pack
        = [&](const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> &items) {
              // items: (first key, whole record)
              std::vector<Node> nodes;
              size_t used = ns; // forces a first node
              for (const auto &[key, rec] : items) {
                  // `used` counts the descriptor, the records and 2 bytes of offset for each, plus
                  // the entry for the free space. In a 512-byte node, records of 100 bytes bring
                  // it from 16 to 424 after four; the fifth would need 526 and opens a new node.
                  if (used + rec.size() + 2 > ns - 2) {
                      nodes.push_back({});
                      nodes.back().firstKey = key;
                      used = kNodeDescriptorSize + 2;
                  }
                  nodes.back().records.push_back(rec);
                  used += rec.size() + 2;
              }
              return nodes;
          };
    auto recordBytes =
        [](const std::vector<uint8_t> &key, size_t keyField, const uint8_t *tail, size_t tailLen) {
            // Writes the length, the key filled up with zeros to keyField, and the tail, to an
            // even size. An index record with a 10-byte key and a 4-byte pointer comes to 16
            // bytes.
            std::vector<uint8_t> out(2 + keyField, 0);
            putBe16(out.data(), uint16_t(keyField));
            std::copy(key.begin(), key.end(), out.begin() + 2);
            out.insert(out.end(), tail, tail + tailLen);
            if (out.size() % 2)
                out.push_back(0);
            return out;
        };

    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> items;
    for (const Rec &r : tree.records) {
        if (r.key.size() > maxKey) {
            why = std::string("A record of the ") + tree.name + " file has too long a key";
            return false;
        }
        auto bytes
            = recordBytes(r.key, r.key.size() + (r.key.size() % 2), r.data.data(), r.data.size());
        // pack() puts each record into some node without a further test, so one that does not fit
        // an empty node must be refused here.
        if (bytes.size() + 2 + kNodeDescriptorSize + 2 > ns) {
            why = std::string("A record of the ") + tree.name + " file does not fit a node";
            return false;
        }
        items.emplace_back(r.key, std::move(bytes));
    }
    std::vector<std::vector<Node>> levels;
    if (!items.empty())
        levels.push_back(pack(items));
    // Adds index levels until one is a single node, the root. Each entry is the first key of a
    // node below, which is the equality walkTree asks for.
    while (!levels.empty() && levels.back().size() > 1) {
        std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> index;
        for (size_t i = 0; i < levels.back().size(); ++i) {
            const auto &k = levels.back()[i].firstKey;
            uint8_t ptr[4] = {0, 0, 0, 0};
            index.emplace_back(k, recordBytes(k, variable ? k.size() : maxKey, ptr, 4));
        }
        // Pointers are filled in once nodes have numbers.
        levels.push_back(pack(index));
        // Also ends the loop when keys are so long that a level has no fewer nodes than the one
        // below it.
        if (levels.size() > 15) {
            why = std::string("The ") + tree.name + " file's tree would be too deep";
            return false;
        }
    }
    // Node 0 is the header. Three leaves get 1 to 3 and their root 4; `next` is then 5, the number
    // of nodes in use.
    uint32_t next = 1;
    for (auto &level : levels)
        for (Node &n : level)
            n.number = next++;
    const uint64_t used = next;
    // The rebuilt file has no map nodes, so the map in the header node must cover all of it: 30720
    // nodes of 4096 bytes.
    const uint64_t capacity = uint64_t(ns - 256) * 8;
    uint64_t totalNodes = std::max<uint64_t>(used, tree.fork.logicalSize / ns);
    const uint64_t B = m_v.blockSize;
    // Nodes smaller than a block are rounded up to whole blocks: with four nodes to a block, 10
    // become 12.
    if (ns < B)
        totalNodes = (totalNodes + B / ns - 1) / (B / ns) * (B / ns);
    // A file that was larger than one map record can cover shrinks to the capacity in whole
    // blocks, but not below the nodes in use.
    if (totalNodes > capacity)
        totalNodes = std::max<uint64_t>(
            used, capacity / std::max<uint64_t>(1, B / ns) * std::max<uint64_t>(1, B / ns));
    if (used > capacity || totalNodes > capacity) {
        why = std::string("The ") + tree.name + " file has too many nodes to rebuild";
        return false;
    }

    std::vector<uint8_t> img(size_t(totalNodes) * ns, 0);
    for (size_t l = 0; l < levels.size(); ++l) {
        auto &level = levels[l];
        // Counts through all nodes of the level below. Index records were made one for each of
        // those nodes, in order, so the next record belongs to the next child.
        size_t child = 0;
        for (size_t i = 0; i < level.size(); ++i) {
            Node &n = level[i];
            uint8_t *p = img.data() + size_t(n.number) * ns;
            putBe32(p + node::fLink, i + 1 < level.size() ? level[i + 1].number : 0);
            putBe32(p + node::bLink, i > 0 ? level[i - 1].number : 0);
            p[node::kind] = uint8_t(l == 0 ? kNodeKindLeaf : kNodeKindIndex);
            p[node::height] = uint8_t(l + 1);
            putBe16(p + node::numRecords, uint16_t(n.records.size()));
            size_t at = kNodeDescriptorSize;
            for (size_t r = 0; r < n.records.size(); ++r) {
                auto rec = n.records[r];
                // An index record ends with its child pointer, which was left zero until the nodes
                // had numbers.
                if (l > 0)
                    putBe32(rec.data() + rec.size() - 4, levels[l - 1][child++].number);
                std::copy(rec.begin(), rec.end(), p + at);
                // Offsets are stored from the node's end backwards; the one after the last record
                // marks where the free space begins.
                putBe16(p + ns - 2 * (r + 1), uint16_t(at));
                at += rec.size();
            }
            putBe16(p + ns - 2 * (n.records.size() + 1), uint16_t(at));
        }
    }
    // The header node.
    uint8_t *h = img.data();
    h[node::kind] = uint8_t(kNodeKindHeader);
    putBe16(h + node::numRecords, 3);
    // The old header record goes in first and the fields that changed are written over it, so
    // attributes, key limits and comparison type survive.
    std::copy(tree.headerRecord.begin(), tree.headerRecord.end(), h + kNodeDescriptorSize);
    std::copy(tree.userRecord.begin(),
              tree.userRecord.end(),
              h + kNodeDescriptorSize + kHeaderRecordSize);
    putBe16(h + bthdr::treeDepth, uint16_t(levels.size()));
    putBe32(h + bthdr::rootNode, levels.empty() ? 0 : levels.back().front().number);
    putBe32(h + bthdr::leafRecords, uint32_t(tree.records.size()));
    putBe32(h + bthdr::firstLeafNode, levels.empty() ? 0 : levels.front().front().number);
    putBe32(h + bthdr::lastLeafNode, levels.empty() ? 0 : levels.front().back().number);
    putBe16(h + bthdr::nodeSize, uint16_t(ns));
    putBe32(h + bthdr::totalNodes, uint32_t(totalNodes));
    putBe32(h + bthdr::freeNodes, uint32_t(totalNodes - used));
    // Marks nodes 0 to used - 1, which were numbered without gaps.
    hfs_bitmap_set_range(
        std::span<uint8_t>(h + kHeaderMapOffset, ns - 256), 0, uint32_t(used), true);
    const uint16_t offsets[4] = {uint16_t(kNodeDescriptorSize),
                                 uint16_t(kNodeDescriptorSize + kHeaderRecordSize),
                                 uint16_t(kHeaderMapOffset),
                                 uint16_t(ns - 8)};
    for (int i = 0; i < 4; ++i)
        putBe16(h + ns - 2 * (i + 1), offsets[i]);
    tree.image = std::move(img);
    tree.newLogicalSize = totalNodes * ns;
    return true;
}

// Fills m_taken. It must run after mend(), which lists the forks, and before the first allocate().
void Repairer::prepareSpace()
{
    const uint32_t T = m_v.totalBlocks;
    // Blocks nothing may take: the bitmap as read, and every block the old
    // and the new structures use.
    m_taken = m_diskBitmap;
    std::vector<Extent> reserved = {{0, (1536 + m_v.blockSize - 1) / m_v.blockSize},
                                    {T - m_v.reservedTailBlocks(), m_v.reservedTailBlocks()}};
    claim(m_taken, reserved);
    for (const TreeModel *t : {&m_extents, &m_catalog, &m_attributes})
        claim(m_taken, t->fork.extents);
    claim(m_taken, m_allocation.extents);
    claim(m_taken, m_startup.extents);
    // Dropped records are included: their blocks are still what the old volume refers to, and must
    // not be written before it is given up.
    for (const Rec &r : m_extents.records)
        claim(m_taken, recordExtents(r.data.data()));
    for (const UserFork &f : m_forks)
        claim(m_taken, f.extents);
    for (const Rec &r : m_attributes.records) {
        const uint32_t type = be32At(r.data.data());
        if (type == kAttrRecordForkData)
            claim(m_taken, recordExtents(r.data.data() + 8 + fork::extents));
        else if (type == kAttrRecordExtents)
            claim(m_taken, recordExtents(r.data.data() + 8));
    }
    // The state before any allocation. commit() keeps these blocks marked until the header points
    // to the new trees.
    m_oldInUse = m_taken;
}

// Fixes the new volume completely in memory. Forks move first, since that changes catalog records
// and drops overflow records; then the trees to rewrite are chosen, built and given space; the
// bitmap and free count come last, from the final extents.
bool Repairer::plan(std::string &why)
{
    const uint32_t T = m_v.totalBlocks;
    const std::vector<Extent> reserved = {{0, (1536 + m_v.blockSize - 1) / m_v.blockSize},
                                          {T - m_v.reservedTailBlocks(), m_v.reservedTailBlocks()}};
    if (!moveOverlappingForks(why))
        return false;

    m_catalog.rewrite = m_catalog.rewrite || m_catalogChanged;
    // A tree that moves leaves its overflow records behind.
    for (TreeModel *t : {&m_catalog, &m_attributes}) {
        if (!t->rewrite)
            continue;
        // The new file fits the header's own extents, so old continuation records would describe
        // blocks it no longer has. This goes by the catalog's and attributes' ids, which mend()
        // leaves alone.
        for (Rec &r : m_extents.records)
            if (!r.dropped && r.key[0] == 0 && be32At(r.key.data() + 2) == t->fileId) {
                r.dropped = true;
                m_extentsChanged = true;
            }
    }
    // Decided after the others, because moving a fork or a tree can drop overflow records and so
    // force this tree to be rewritten too.
    m_extents.rewrite = m_extents.present && (m_extents.rewrite || m_extentsChanged);
    for (TreeModel *t : {&m_extents, &m_catalog, &m_attributes}) {
        if (!t->rewrite)
            continue;
        m_report.status("Rebuilding %@ B-tree.", {t->name});
        if (!buildImage(*t, why))
            return false;
        const uint64_t B = m_v.blockSize;
        // Rounded up to whole blocks. With nodes of 8192 bytes and blocks of 4096, three nodes
        // need 6 blocks.
        if (!allocate((t->newLogicalSize + B - 1) / B, t->newExtents)) {
            why = std::string("There is not enough free space to rebuild the ") + t->name + " file";
            return false;
        }
        uint8_t *fd = m_header.data() + t->headerField;
        putBe64(fd + fork::logicalSize, t->newLogicalSize);
        uint32_t blocks = 0;
        for (int k = 0; k < kExtentsPerRecord; ++k) {
            const Extent e = size_t(k) < t->newExtents.size() ? t->newExtents[size_t(k)] : Extent{};
            putBe32(fd + fork::extents + 8 * k, e.start);
            putBe32(fd + fork::extents + 8 * k + 4, e.count);
            blocks += e.count;
        }
        putBe32(fd + fork::totalBlocks, blocks);
    }

    // The bitmap of the new state.
    m_finalBitmap.assign(m_diskBitmap.size(), 0);
    claim(m_finalBitmap, reserved);
    for (const TreeModel *t : {&m_extents, &m_catalog, &m_attributes})
        claim(m_finalBitmap, t->rewrite ? t->newExtents : t->fork.extents);
    claim(m_finalBitmap, m_allocation.extents);
    claim(m_finalBitmap, m_startup.extents);
    for (const Rec &r : m_extents.records)
        if (!r.dropped)
            claim(m_finalBitmap, recordExtents(r.data.data()));
    for (const UserFork &f : m_forks)
        claim(m_finalBitmap, f.extents);
    for (const Rec &r : m_attributes.records) {
        const uint32_t type = be32At(r.data.data());
        if (type == kAttrRecordForkData)
            claim(m_finalBitmap, recordExtents(r.data.data() + 8 + fork::extents));
        else if (type == kAttrRecordExtents)
            claim(m_finalBitmap, recordExtents(r.data.data() + 8));
    }
    // Counted before the bits past the last block are added below, or those would lower the free
    // count.
    uint32_t used = 0;
    for (uint32_t b = 0; b < T; ++b)
        used += (m_finalBitmap[b / 8] >> (7 - b % 8)) & 1;
    // Bits past the last block are the disk's own.
    for (uint64_t b = T; b < uint64_t(m_finalBitmap.size()) * 8; ++b)
        if (m_diskBitmap[b / 8] & (0x80 >> (b % 8)))
            m_finalBitmap[b / 8] |= uint8_t(0x80 >> (b % 8));
    // For a failure midway: blocks of the old and the new structures are both marked, so whichever
    // the header points to has its blocks in use.
    m_unionBitmap = m_finalBitmap;
    for (size_t i = 0; i < m_unionBitmap.size(); ++i)
        m_unionBitmap[i] |= m_oldInUse[i];
    m_freeBlocks = T - used;
    putBe32(m_header.data() + vh::freeBlocks, m_freeBlocks);
    return true;
}

// The header to write: in use (marked as being checked) or clean.
std::vector<uint8_t> Repairer::headerBytes(bool clean) const
{
    std::vector<uint8_t> h(m_header.begin(), m_header.end());
    uint32_t attributes = be32At(h.data() + vh::attributes);
    // The clean form sets the unmounted mark and replaces a leftover check mark by the stamp that
    // fits a journaled or plain volume. Any other last-mounted value stays.
    if (clean) {
        attributes = (attributes | kAttrUnmounted) & ~kAttrInconsistent;
        uint32_t last = be32At(h.data() + vh::lastMountedVersion);
        if (last == kFsckMark)
            last = (attributes & kAttrJournaled) ? kLastMountedJournaled : kHeaderStamp;
        putBe32(h.data() + vh::lastMountedVersion, last);
    } else {
        attributes &= ~kAttrUnmounted;
        putBe32(h.data() + vh::lastMountedVersion, kFsckMark);
    }
    putBe32(h.data() + vh::attributes, attributes);
    // Counted from the header as it was read, so the in-use and the clean header of one repair
    // carry the same number.
    putBe32(h.data() + vh::writeCount, be32At(m_v.header.data() + vh::writeCount) + 1);
    return h;
}

// The allocation file's blocks whose bits differ between `bits` and `over`.
std::vector<PlannedWrite> Repairer::bitmapWrites(const std::vector<uint8_t> &bits,
                                                 const std::vector<uint8_t> &over) const
{
    std::vector<PlannedWrite> out;
    const uint32_t B = m_v.blockSize;
    for (size_t at = 0; at < bits.size(); at += B) {
        // Only blocks that differ are written. Both bitmaps have the same size, a multiple of the
        // block size.
        if (std::equal(bits.begin() + ptrdiff_t(at),
                       bits.begin() + ptrdiff_t(at + B),
                       over.begin() + ptrdiff_t(at)))
            continue;
        uint64_t block = at / B;
        // Finds the volume block of a bitmap block: with extents {20,2} and {90,3}, block 3 is
        // past the first two and lies at 91.
        for (const Extent &e : m_allocation.extents) {
            if (block < e.count) {
                out.push_back({m_v.volumeStart + (uint64_t(e.start) + block) * B,
                               std::vector<uint8_t>(bits.begin() + ptrdiff_t(at),
                                                    bits.begin() + ptrdiff_t(at + B))});
                break;
            }
            block -= e.count;
        }
    }
    return out;
}

// The state after the last step of commit(), for verify(). The copies of file data are not among
// the writes, as the check reads no file contents.
std::vector<PlannedWrite> Repairer::finalWrites() const
{
    std::vector<PlannedWrite> out = m_dataWrites;
    for (const TreeModel *t : {&m_extents, &m_catalog, &m_attributes})
        if (t->rewrite)
            for (auto &w : forkWrites(t->newExtents, t->image))
                out.push_back(std::move(w));
    for (auto &w : bitmapWrites(m_finalBitmap, m_diskBitmap))
        out.push_back(std::move(w));
    const auto h = headerBytes(true);
    out.push_back({m_v.volumeStart + kHeaderOffset, h});
    for (uint64_t alternate : hfs_alternate_header_offsets(m_v))
        out.push_back({alternate, h});
    return out;
}

std::vector<Finding> Repairer::verify()
{
    const auto writes = finalWrites();
    const int fd = m_v.descriptor;
    hfs_volume planned = m_v;
    const auto h = headerBytes(true);
    std::copy(h.begin(), h.end(), planned.header.begin());
    std::ostringstream quiet;
    Reporter silent(quiet, false, m_options.debug);
    Checker check(planned, silent, Mode::Check);
    check.checkPlanned([&writes, fd](void *buf, size_t size, uint64_t offset) {
        // Reads the device and lays each planned write over it where the two meet. For 4096 bytes
        // at 8192 and a write of 1000 bytes at 10000, the bytes go to position 1808 of the buffer.
        // Later writes win, as they would on the device.
        if (int err = readExact(fd, buf, size, offset))
            return err;
        auto *p = static_cast<uint8_t *>(buf);
        for (const PlannedWrite &w : writes) {
            const uint64_t from = std::max(offset, w.offset);
            const uint64_t to = std::min(offset + size, w.offset + w.bytes.size());
            if (from < to)
                std::memcpy(p + (from - offset), w.bytes.data() + (from - w.offset), to - from);
        }
        return 0;
    });
    check.run();
    return check.findings();
}

// Each step is flushed before the next begins. The device may reorder writes between flushes, and
// without them the header could point to trees that are not there yet.
int Repairer::commit()
{
    DeviceWriter out(m_v.descriptor, m_options.writeFault);
    const uint64_t primary = m_v.volumeStart + kHeaderOffset;
    const std::vector<uint64_t> alternates = hfs_alternate_header_offsets(m_v);
    auto writeAll = [&](const std::vector<PlannedWrite> &writes) {
        for (const PlannedWrite &w : writes)
            if (int err = out.write(w.bytes.data(), w.bytes.size(), w.offset))
                return err;
        return writes.empty() ? 0 : out.sync();
    };

    // 1. The volume is in use until the last write.
    {
        // Made from the header as read, not from the edited one: until step 5 the volume must
        // still lead to its old trees.
        std::array<uint8_t, kHeaderSize> marked = m_v.header;
        putBe32(marked.data() + vh::attributes,
                be32At(marked.data() + vh::attributes) & ~kAttrUnmounted);
        putBe32(marked.data() + vh::lastMountedVersion, kFsckMark);
        if (int err = out.write(marked.data(), marked.size(), primary))
            return err;
        if (int err = out.sync())
            return err;
    }
    // 2. File data, to free blocks only.
    const uint64_t B = m_v.blockSize;
    for (const PlannedCopy &c : m_copies) {
        uint64_t blocks = 0;
        for (const Extent &e : c.from)
            blocks += e.count;
        std::vector<uint8_t> buf;
        // The source extents are still untouched, as the destination was free space. The last
        // chunk may be shorter.
        for (uint64_t at = 0; at < blocks * B; at += kCopyChunk) {
            const size_t n = size_t(std::min<uint64_t>(kCopyChunk, blocks * B - at));
            buf.resize(n);
            if (!readFork(c.from, at, buf.data(), n))
                return EIO;
            // The destination, piece by piece.
            uint64_t done = 0, base = 0;
            for (const Extent &e : c.to) {
                const uint64_t bytes = uint64_t(e.count) * B;
                // Source chunks and destination extents end at different places. With extents of
                // 100 and 200 blocks of 4096 bytes, the first 1 MiB chunk is written as 409600 and
                // 638976 bytes. `base` is the copy offset at which the current extent begins.
                while (done < n && at + done >= base && at + done < base + bytes) {
                    const uint64_t within = at + done - base;
                    const size_t k = size_t(std::min<uint64_t>(bytes - within, n - done));
                    if (int err
                        = out.write(buf.data() + done, k, m_v.volumeStart + e.start * B + within))
                        return err;
                    done += k;
                }
                base += bytes;
            }
        }
    }
    if (!m_copies.empty())
        if (int err = out.sync())
            return err;
    if (int err = writeAll(m_dataWrites))
        return err;
    // 3. The new trees, in free space.
    std::vector<PlannedWrite> trees;
    for (const TreeModel *t : {&m_extents, &m_catalog, &m_attributes})
        if (t->rewrite)
            for (auto &w : forkWrites(t->newExtents, t->image))
                trees.push_back(std::move(w));
    if (int err = writeAll(trees))
        return err;
    // 4. The bitmap holds the old and the new.
    if (int err = writeAll(bitmapWrites(m_unionBitmap, m_diskBitmap)))
        return err;
    // 5. The header switches to the new trees, still in use.
    {
        auto h = headerBytes(false);
        // The free count stays the old one while the bitmap holds both states; the clean header
        // brings the new count.
        putBe32(h.data() + vh::freeBlocks, be32At(m_v.header.data() + vh::freeBlocks));
        if (int err = out.write(h.data(), h.size(), primary))
            return err;
        for (uint64_t alternate : alternates)
            if (int err = out.write(h.data(), h.size(), alternate))
                return err;
        if (int err = out.sync())
            return err;
    }
    // 6. The bitmap drops what the old structures used.
    if (int err = writeAll(bitmapWrites(m_finalBitmap, m_unionBitmap)))
        return err;
    // 7. The clean mark: the alternate first, the primary last.
    const auto h = headerBytes(true);
    for (uint64_t alternate : alternates)
        if (int err = out.write(h.data(), h.size(), alternate))
            return err;
    // Flushed here so that the primary header cannot become clean before the alternate has been
    // stored.
    if (int err = out.sync())
        return err;
    if (int err = out.write(h.data(), h.size(), primary))
        return err;
    return out.sync();
}

bool Repairer::addJournal(std::string &why)
{
    const uint64_t B = m_v.blockSize;
    const uint64_t volumeBytes = uint64_t(m_v.totalBlocks) * B;
    const uint64_t MiB = 1024 * 1024;
    // 8 MiB for each 100 GiB begun, up to 512 MiB: a volume of 250 GiB gets 24 MiB. Small volumes
    // give at most an eighth of their size, so 40 MiB means a journal of 5 MiB, but no less than
    // 512 KiB.
    uint64_t bytes = std::min<uint64_t>((volumeBytes / 107374182400ull + 1) * 8 * MiB, 512 * MiB);
    bytes = std::max<uint64_t>(512 * 1024, std::min<uint64_t>(bytes, volumeBytes / 8));
    bytes = (bytes + B - 1) / B * B;

    // Room for both files, each in one piece.
    std::vector<Extent> jibExtent, journalExtent;
    // The info block holds one offset and one size for the journal, so a file in several extents
    // could not be described.
    if (!allocate(1, jibExtent) || jibExtent.size() != 1 || !allocate(bytes / B, journalExtent)
        || journalExtent.size() != 1) {
        why = "There is not enough contiguous free space for the journal";
        return false;
    }
    uint32_t next = be32At(m_header.data() + vh::nextCatalogId);
    // HFS Plus dates count seconds from 1904, the system clock from 1970.
    const uint32_t now = uint32_t(::time(nullptr)) + kHfsEpochOffset;
    // Builds a catalog file record in the root folder, with a single extent that fills its data
    // fork. It adds no thread and no counts; mendCatalog makes them at the end.
    auto addFile = [&](const char *name, Extent e, uint64_t size) {
        const uint32_t id = next++;
        std::vector<uint8_t> key(6, 0);
        putBe32(key.data(), kRootFolderId);
        const size_t n = std::strlen(name);
        putBe16(key.data() + 4, uint16_t(n));
        for (size_t i = 0; i < n; ++i) {
            key.push_back(0);
            key.push_back(uint8_t(name[i]));
        }
        std::vector<uint8_t> d(248, 0);
        putBe16(d.data(), 2);
        putBe32(d.data() + 8, id);
        for (size_t at : {12, 16, 20, 24})
            putBe32(d.data() + at, now);
        putBe16(d.data() + 32 + 10, 0100400); // owner read only
        putBe16(d.data() + 64 + 8, 0x5000);   // invisible, name locked
        putBe64(d.data() + 88 + fork::logicalSize, size);
        putBe32(d.data() + 88 + fork::totalBlocks, e.count);
        putBe32(d.data() + 88 + fork::extents, e.start);
        putBe32(d.data() + 88 + fork::extents + 4, e.count);
        m_catalog.records.push_back({key, d, false});
        return id;
    };
    addFile(".journal_info_block", jibExtent[0], B);
    addFile(".journal", journalExtent[0], bytes);
    putBe32(m_header.data() + vh::nextCatalogId, next);

    std::vector<uint8_t> info(B, 0);
    putBe32(info.data() + jib::flags, kJournalInFileSystem);
    // In bytes from the start of the volume, whereas the planned writes below count from the start
    // of the device.
    putBe64(info.data() + jib::offset, uint64_t(journalExtent[0].start) * B);
    putBe64(info.data() + jib::size, bytes);
    std::vector<uint8_t> jh(
        std::max<uint64_t>(512, m_v.deviceBlockSize ? m_v.deviceBlockSize : 512), 0);
    const uint32_t jhdrSize = uint32_t(jh.size());
    putBe32(jh.data() + jhdr::magic, kJournalMagic);
    putBe32(jh.data() + jhdr::endian, kJournalEndianTag);
    // Start and end are equal, so the new journal holds no transactions to replay.
    putBe64(jh.data() + jhdr::start, jhdrSize);
    putBe64(jh.data() + jhdr::end, jhdrSize);
    putBe64(jh.data() + jhdr::size, bytes);
    putBe32(jh.data() + 32, 4096);     // block list header size
    putBe32(jh.data() + 40, jhdrSize); // header size
    int32_t sum = 0;
    // Covers the first 44 bytes with the checksum field still zero; the result is inverted and
    // stored only after the loop. A header field among those bytes that is set later would make
    // the sum wrong.
    for (size_t i = 0; i < 44; ++i)
        sum = int32_t((uint32_t(sum) << 8) ^ uint32_t(sum + jh[i]));
    putBe32(jh.data() + 36, uint32_t(~sum));
    // Kept with the data writes, which commit() stores before any header that refers to the
    // journal.
    m_dataWrites.push_back({m_v.volumeStart + uint64_t(journalExtent[0].start) * B, jh});
    m_dataWrites.push_back({m_v.volumeStart + uint64_t(jibExtent[0].start) * B, info});

    putBe32(m_header.data() + vh::attributes,
            be32At(m_header.data() + vh::attributes) | kAttrJournaled);
    putBe32(m_header.data() + vh::journalInfoBlock, jibExtent[0].start);
    putBe32(m_header.data() + vh::lastMountedVersion, kLastMountedJournaled);
    m_catalogChanged = true;
    // Threads, valence and counts for the two files.
    mendCatalog();
    return true;
}

bool Repairer::removeJournal(std::string &why)
{
    (void) why;
    const uint64_t B = m_v.blockSize;
    // Block 0 is the reserved head of the volume, so 0 serves as "no block" here and for
    // journalBlock below. If the info block cannot be read, only its own file is recognized.
    const uint32_t infoBlock = be32At(m_header.data() + vh::journalInfoBlock);
    uint32_t journalBlock = 0;
    std::vector<uint8_t> info(B, 0);
    if (infoBlock > 0 && infoBlock < m_v.totalBlocks
        && readDevice(info.data(), info.size(), m_v.volumeStart + uint64_t(infoBlock) * B) == 0)
        journalBlock = uint32_t(be64At(info.data() + jib::offset) / B);
    // The two files in the root folder that hold the info block and the
    // journal go; their blocks are freed with them.
    for (Rec &r : m_catalog.records) {
        if (r.dropped || be16At(r.data.data()) != 2 || be32At(r.key.data()) != kRootFolderId)
            continue;
        // The files are known by their first block, not by name, so a user's file that happens to
        // be called the same is left alone.
        const uint32_t start = be32At(r.data.data() + 88 + fork::extents);
        const uint64_t size = be64At(r.data.data() + 88 + fork::logicalSize);
        if ((start == infoBlock && infoBlock != 0)
            || (start == journalBlock && journalBlock != 0 && size > 0))
            r.dropped = true;
    }
    putBe32(m_header.data() + vh::attributes,
            be32At(m_header.data() + vh::attributes) & ~kAttrJournaled);
    putBe32(m_header.data() + vh::journalInfoBlock, 0);
    putBe32(m_header.data() + vh::lastMountedVersion, kHeaderStamp);
    m_catalogChanged = true;
    // With the two records dropped, this removes their threads, corrects the counts and leaves
    // their forks out of m_forks. plan() then finds their blocks free.
    mendCatalog();
    return true;
}

// The volume as its alternate header describes it, when the primary header
// cannot be read: a volume that fills its device (which may end less than a
// block after the volume's last block), whose alternate header is sound.
std::unique_ptr<hfs_volume> volumeFromAlternate(int fd)
{
    const DeviceGeometry geometry = deviceGeometry(fd);
    // Keeps the offset of the alternate header from falling on or before the primary one.
    if (geometry.bytes < 4 * kHeaderOffset)
        return nullptr;
    auto v = std::make_unique<hfs_volume>();
    if (readExact(fd, v->header.data(), kHeaderSize, geometry.bytes - kHeaderOffset) != 0)
        return nullptr;
    const uint16_t sig = be16At(v->header.data() + vh::signature);
    const uint16_t version = be16At(v->header.data() + vh::version);
    v->blockSize = v->field32(vh::blockSize);
    v->totalBlocks = v->field32(vh::totalBlocks);
    // The block size is tested before it is used as a measure for the rest. On a device of
    // 1,000,448 bytes, 244 blocks of 4096 leave 1024 bytes and are accepted; 240 blocks leave
    // 17408, so the volume does not fill the device and the header is refused.
    if (!((sig == kSignatureHfsPlus && version == 4) || (sig == kSignatureHfsx && version == 5))
        || v->blockSize < 512 || v->blockSize > (1u << 20) || !std::has_single_bit(v->blockSize)
        || uint64_t(v->totalBlocks) * v->blockSize > geometry.bytes
        || geometry.bytes - uint64_t(v->totalBlocks) * v->blockSize >= v->blockSize)
        return nullptr;
    v->descriptor = fd;
    v->deviceSize = geometry.bytes;
    v->deviceBlockSize = geometry.blockSize;
    return v;
}

} // namespace

// Opens the device, checks it and, in the writing modes, repairs it and checks again. Text goes to
// `out`; the Outcome carries what was found, what remained and the exit status for the caller.
Outcome runCheck(const Options &options, std::ostream &out)
{
    Outcome outcome;
    Reporter report(out, options.gui, options.debug);
    if (options.mode == Mode::Rebuild)
        report.status("Rebuilding the volume's B-trees from their readable records.");
    // For faults that come before any check: the single finding counts both as found and as
    // remaining.
    auto fail = [&](Problem p, const std::string &text, std::vector<std::string> args = {}) {
        report.error(text, args);
        outcome.found.push_back({p, text, args});
        outcome.remained = outcome.found;
        outcome.exitStatus = 8;
        return outcome;
    };
    const bool write = options.mode == Mode::Repair || options.mode == Mode::Rebuild;
    const bool rebuild = options.mode == Mode::Rebuild;
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    struct stat st
    {};
    std::string path = options.device;
    // A name such as /dev/rdisk2 that does not exist is tried as /dev/disk2. Messages keep the
    // name the caller gave.
    if (::stat(path.c_str(), &st) != 0 && path.rfind("/dev/r", 0) == 0)
        path = "/dev/" + path.substr(6);
    const bool block = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    // Only for a block device, where Linux gives O_EXCL a meaning without O_CREAT.
    if (block && write && !options.claimHeld)
        flags |= O_EXCL; // refused while mounted or claimed by another writer
    // Under the daemon's claim the exclusive open is not ours to make: a
    // mounted volume is refused by looking.
    if (block && write && options.claimHeld && kr::toolcommon::isDeviceMounted(path))
        return fail(Problem::ReadFailed,
                    "The volume %@ is in use and cannot be repaired",
                    {options.device});
    auto opened = openDeviceDescriptor(path, flags);
    UniqueFd fd = opened ? std::move(*opened) : UniqueFd();
    if (!fd) {
        const int err = opened.error().code;
        if (err == EBUSY)
            return fail(Problem::ReadFailed,
                        "The volume %@ is in use and cannot be repaired",
                        {options.device});
        return fail(
            Problem::ReadFailed, "Cannot open %@: %@", {options.device, std::strerror(err)});
    }

    std::unique_ptr<hfs_volume> volume;
    Finding primaryLost{Problem::PrimaryHeader, "Invalid primary volume header", {}};
    // A volume that opens only through its alternate header goes through the same checks. The lost
    // primary is added as a finding further down, so the volume cannot pass as clean, and a repair
    // writes a primary header again.
    const bool fromAlternate = hfs_open_volume(fd.get(), volume, nullptr) != 0 || !volume;
    if (fromAlternate) {
        volume = volumeFromAlternate(fd.get());
        if (!volume)
            return fail(Problem::NotHfsPlus, "The volume is not an HFS Plus volume");
    }

    const bool journaled = volume->field32(vh::attributes) & kAttrJournaled;
    report.status(journaled ? "Checking Journaled HFS Plus volume." : "Checking HFS Plus volume.");
    if (fromAlternate)
        report.error(primaryLost.message);
    Checker checker(*volume, report, options.mode);
    checker.run();
    outcome.found = checker.findings();
    if (fromAlternate)
        outcome.found.insert(outcome.found.begin(), primaryLost);
    outcome.remained = outcome.found;
    const std::string name = checker.volumeName().empty() ? options.device : checker.volumeName();
    // A rebuild goes on even when nothing was found.
    if (outcome.found.empty() && !rebuild) {
        report.status("The volume %@ appears to be OK.", {name});
        outcome.exitStatus = 0;
        return outcome;
    }
    if (!write) {
        report.status("The volume %@ needs to be repaired.", {name});
        return outcome;
    }
    auto cannot = [&](const std::string &why) {
        if (!why.empty())
            report.error(why);
        report.status("The volume %@ could not be repaired.", {name});
        return outcome;
    };
    for (const Finding &f : outcome.found) {
        // Replayed after a repair, the journal would write its old blocks over the new structures.
        if (f.problem == Problem::JournalDirty)
            return cannot(
                "The volume's journal must be replayed before the volume can be repaired");
        // Without a sound header the sizes and places all other steps start from are unknown.
        if (f.problem == Problem::HeaderInvalid || f.problem == Problem::NotHfsPlus)
            return cannot({});
    }
    Repairer repairer(*volume, report, options);
    std::string why;
    // The steps fill one another's state and each leaves its reason in `why`. Up to the commit,
    // giving up costs nothing, as the device has not been written.
    if (!repairer.load(why) || !repairer.mend(outcome.found, rebuild, why))
        return cannot(why);
    repairer.prepareSpace();
    if (!repairer.plan(why))
        return cannot(why);
    // Nothing is written unless the planned volume checks clean.
    const auto left = repairer.verify();
    if (!left.empty()) {
        for (const Finding &f : left) {
            std::string args;
            for (const auto &arg : f.args)
                args += " " + arg;
            report.debug("the planned repair would leave: " + std::string(problemName(f.problem))
                         + " " + f.message + args);
        }
        return cannot({});
    }
    report.status("Repairing volume.");
    if (int err = repairer.commit()) {
        report.error("The volume could not be written: %@", {std::strerror(err)});
        report.status("The volume %@ could not be repaired.", {name});
        return outcome;
    }
    // Set as soon as the writes are done: it says that the volume was changed, even if the second
    // check finds something.
    outcome.repaired = true;

    // The second look must find nothing.
    std::ostringstream quiet;
    Reporter silent(quiet, false, false);
    // Opened anew, so that the check sees the header now on the device and not the one in memory.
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

// Adds or removes the journal on an open descriptor, which stays the caller's. Gives 0 on success
// or when the volume already is as wanted, and 8 with a message otherwise.
int switchJournal(int fd,
                  bool enable,
                  std::string *message,
                  const std::function<int(uint64_t, size_t)> &writeFault)
{
    auto fail = [&](const std::string &text) {
        if (message)
            *message = text;
        return 8;
    };
    std::unique_ptr<hfs_volume> volume;
    if (hfs_open_volume(fd, volume, nullptr) != 0 || !volume)
        return fail("The volume is not an HFS Plus volume.");
    if (bool(volume->field32(vh::attributes) & kAttrJournaled) == enable)
        return 0;
    std::ostringstream quiet;
    Reporter silent(quiet, false, false);
    Checker checker(*volume, silent, Mode::Check);
    checker.run();
    // The switch builds on the existing structures, so any finding stops it, a journal that still
    // needs replaying among them.
    if (!checker.findings().empty())
        return fail("The volume needs to be repaired before its journal can be switched.");

    Options options;
    options.mode = Mode::Repair;
    options.writeFault = writeFault;
    Repairer repairer(*volume, silent, options);
    std::string why;
    // There is nothing to mend, but the call is needed: it fills the list of forks, without which
    // prepareSpace() and plan() would take the files' blocks for free.
    if (!repairer.load(why) || !repairer.mend({}, false, why))
        return fail(why);
    repairer.prepareSpace();
    // The journal change comes after prepareSpace(), whose bitmap it allocates from, and before
    // plan(), which builds the trees and header from the records it changed.
    if (!(enable ? repairer.addJournal(why) : repairer.removeJournal(why)) || !repairer.plan(why))
        return fail(why);
    if (!repairer.verify().empty())
        return fail("The journal could not be switched: the new volume structures would not "
                    "be consistent.");
    if (int err = repairer.commit())
        return fail(std::string("The volume could not be written: ") + std::strerror(err));
    std::unique_ptr<hfs_volume> again;
    if (hfs_open_volume(fd, again, nullptr) != 0 || !again)
        return fail("The volume could not be read back.");
    Checker recheck(*again, silent, Mode::Check);
    recheck.run();
    if (!recheck.findings().empty())
        return fail("The volume is not consistent after switching its journal.");
    return 0;
}

// Letters can be joined, as in "-yg". Options end at "--" or at the first argument that is not
// one, and exactly one argument, the device, must follow.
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
        // A lone "-" is not an option and is taken as the device.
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
                // Goes on with the next letter and so skips the mode assignment below, which is
                // for the letters that set `m`.
                continue;
            // Accepted without effect.
            case 'f':
                continue;
            case 'g':
                options.gui = true;
                continue;
            default:
                return usage();
            }
            // The same mode twice is allowed; two different ones, such as "-n -y", are refused, so
            // the last one does not silently win.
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
