/*
 * Builds a complete HFS Plus or HFSX volume, optionally journaled and inside an HFS wrapper, in an
 * image file or on a block device. buildVolume drives the work through one Plan: geometry first,
 * then catalog nodes, block placement, B-tree images in memory, and last the writes. The order
 * matters, because placement decides the extents stored in the trees and the bitmap is taken once
 * all placement is done. One hint moves forward through the placement calls and so sets the order
 * on disk. Requested corruptions are applied at the step that owns the damaged structure.
 */
#include "platform/hfsbuild/volumebuilder.h"

#include "platform/fileio.h"
#include "platform/hfsbuild/btreewriter.h"
#include "platform/hfsbuild/hfsformat.h"
#include "platform/hfsbuild/names.h"
#include "platform/paths.h"
#include "platform/uuid.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kr::hfsbuild {

// ---------------------------------------------------------------------------
// Content

namespace {

// The output step of SplitMix64. It is a pure function of x, so any word of a seeded stream can be
// computed without the words before it; the unsigned products wrap by design.
inline uint64_t mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

// Produces n bytes of the content starting at any offset, without state between calls. writeFork
// relies on this: it asks for one piece at a time and must get the same bytes however the fork is
// cut into pieces.
void Content::fill(uint64_t offset, uint8_t *out, size_t n) const
{
    switch (kind) {
    case Kind::Empty:
    case Kind::Zero:
        std::fill(out, out + n, 0);
        return;
    case Kind::Bytes: {
        // Bytes past the literal part (when `length` is larger) are zeros.
        size_t have
            = offset < bytes.size() ? std::min<size_t>(n, bytes.size() - size_t(offset)) : 0;
        std::copy(bytes.begin() + ptrdiff_t(offset), bytes.begin() + ptrdiff_t(offset + have), out);
        std::fill(out + have, out + n, 0);
        return;
    }
    case Kind::Seeded: {
        // Word w of the stream is mix64(seed * K + w); bytes little-endian.
        const uint64_t base = seed * 0xD1B54A32D192ED03ull;
        // Reading may start inside a word. Offset 13 begins in word 1 at byte 5, so bytes 5, 6 and
        // 7 come out singly and whole words follow from offset 16.
        uint64_t pos = offset;
        size_t done = 0;
        while (done < n) {
            uint64_t w = mix64(base + pos / 8);
            size_t in = pos % 8;
            // The fast path needs both an aligned position and eight bytes still wanted; an
            // unaligned start and a short tail both fall through to the single-byte step below.
            if (in == 0 && n - done >= 8) {
                for (int i = 0; i < 8; ++i)
                    out[done + size_t(i)] = uint8_t(w >> (8 * i));
                done += 8;
                pos += 8;
                continue;
            }
            out[done++] = uint8_t(w >> (8 * in));
            ++pos;
        }
        return;
    }
    }
}

namespace {

// HFS Plus dates count seconds from 1904-01-01, which is 2082844800 seconds before the Unix epoch:
// 1704067200 + 2082844800 gives this value. A fixed default keeps volumes built without a date
// alike in their date fields.
constexpr uint32_t kDefaultDate = 3786912000u; // 2024-01-01 00:00:00 UTC

bool isPowerOfTwo(uint64_t v)
{
    // v & (v - 1) clears the lowest set bit, so nothing remains when there was just one: 4096
    // gives 0, while 4608 leaves 4096. Zero has no bit at all and is refused by the first test.
    return v && (v & (v - 1)) == 0;
}

// ---------------------------------------------------------------------------
// Block allocation over an in-memory bitmap.

class Allocator
{
public:
    // Keeps one bit per block, lowest bit first, so 100 blocks take two words. The spare bits of
    // the last word have to stay clear, because freeCount() counts every set bit; mark() and
    // unmark() do no range check, so callers pass ranges inside the volume.
    explicit Allocator(uint32_t totalBlocks)
        : m_total(totalBlocks)
        , m_words(ceilDiv(totalBlocks, 64), 0)
    {}

    uint32_t total() const { return m_total; }
    bool isSet(uint32_t b) const { return (m_words[b / 64] >> (b % 64)) & 1; }

    // Marks a range; answers false when a block in it was already in use.
    bool mark(uint32_t start, uint32_t count)
    {
        bool clean = true;
        // The end of the range is computed in 64 bits, so start + count cannot wrap.
        for (uint64_t b = start; b < uint64_t(start) + count; ++b) {
            uint64_t &w = m_words[b / 64];
            uint64_t bit = uint64_t(1) << (b % 64);
            if (w & bit)
                clean = false;
            // The bit is set even after a conflict was seen, so the whole range is marked whatever
            // the answer. The checks of explicit extents give up on false; the overlap corruption
            // ignores it.
            w |= bit;
        }
        return clean;
    }
    // Frees the range no matter who marked it, as blocks have no owner count. Code that releases
    // blocks shared with another fork has to mark them again.
    void unmark(uint32_t start, uint32_t count)
    {
        for (uint64_t b = start; b < uint64_t(start) + count; ++b)
            m_words[b / 64] &= ~(uint64_t(1) << (b % 64));
    }

    // First free block at or after `from`; total() when none.
    uint32_t nextFree(uint32_t from) const
    {
        uint64_t b = from;
        while (b < m_total) {
            // Inverting turns free blocks into one bits, and the shift drops the blocks before b.
            // With b = 70 and blocks 70 to 72 in use, the shifted word has its first one bit at
            // position 3, which gives block 73.
            uint64_t w = ~m_words[b / 64] >> (b % 64);
            if (w) {
                b += uint64_t(__builtin_ctzll(w));
                // The spare bits of the last word look free, so a hit there has to be turned into
                // "none".
                return b < m_total ? uint32_t(b) : m_total;
            }
            // Nothing is free in the rest of this word, so the search goes on at the first block
            // of the next one.
            b = (b / 64 + 1) * 64;
        }
        return m_total;
    }
    uint32_t runLength(uint32_t from, uint32_t max) const
    {
        uint32_t n = 0;
        // The bound is tested before isSet(), which would otherwise read past the words. A block
        // in use at `from` gives a length of 0.
        while (n < max && from + n < m_total && !isSet(from + n))
            ++n;
        return n;
    }

    // Takes `count` blocks from `hint` on in at most `maxPieces` pieces,
    // first fit; pieces are separated by whatever is in use between them.
    Result<std::vector<Extent>> take(uint32_t count, uint32_t hint, uint32_t maxPieces)
    {
        // Both passes search from hint to the end of the volume and do not wrap round, so free
        // blocks before hint are not used even when the request fails for lack of space.
        std::vector<Extent> got;
        // Prefer one piece: the first run that holds it all.
        for (uint32_t b = nextFree(hint); b < m_total;) {
            // The run is capped at count, so equality means the request fits. A shorter run is
            // followed by a used block or the end of the volume, and the search resumes from
            // there.
            uint32_t run = runLength(b, count);
            if (run == count) {
                mark(b, count);
                return std::vector<Extent>{{b, count}};
            }
            b = nextFree(b + run);
        }
        if (maxPieces <= 1)
            return Error::posix(ENOSPC,
                                "no contiguous free space of " + std::to_string(count) + " blocks");
        // No single run was large enough, so this pass collects the free runs in order, cutting
        // the last one to what is left. Nothing is marked while collecting.
        uint32_t left = count;
        for (uint32_t b = nextFree(hint); b < m_total && left;) {
            uint32_t run = runLength(b, left);
            got.push_back({b, run});
            left -= run;
            b = nextFree(b + run);
        }
        // Too many pieces is a failure as well: a special file may have no more than eight
        // extents, and its caller passes that limit.
        if (left || got.size() > maxPieces) {
            for (const auto &e : got)
                unmark(e.start, e.count);
            return Error::posix(ENOSPC,
                                "not enough free space for " + std::to_string(count) + " blocks");
        }
        // Blocks are marked once the whole request is known to fit, so a failed call leaves the
        // bitmap as it was.
        for (const auto &e : got)
            mark(e.start, e.count);
        return got;
    }

    uint32_t freeCount() const
    {
        // A 64-bit sum of set bits over whole words; it is right for the volume because no bit
        // past m_total is ever set by a valid range.
        uint64_t used = 0;
        for (uint64_t w : m_words)
            used += uint64_t(__builtin_popcountll(w));
        return m_total - uint32_t(used);
    }

    // The on-disk bitmap: most significant bit first, `bytes` long.
    std::vector<uint8_t> bitmap(size_t bytes) const
    {
        // `bytes` must cover all blocks of the volume; the bytes and bits past the last block stay
        // zero.
        std::vector<uint8_t> out(bytes, 0);
        for (uint32_t i = 0; i < m_words.size(); ++i) {
            uint64_t w = m_words[i];
            while (w) {
                uint64_t b = uint64_t(i) * 64 + uint64_t(__builtin_ctzll(w));
                // Clearing the lowest set bit makes the loop visit used blocks alone, so empty
                // words cost a single test.
                w &= w - 1;
                // Bit order is reversed against the words in memory: block 10 is bit 2 counted
                // from the low end here, but 0x80 >> 2 = 0x20 of byte 1 on disk.
                out[b / 8] |= uint8_t(0x80 >> (b % 8));
            }
        }
        return out;
    }

private:
    uint32_t m_total;
    std::vector<uint64_t> m_words;
};

// ---------------------------------------------------------------------------
// The volume being planned.

struct Fork
{
    // Set when the fork has been placed from a spec, and then bytes() reads its content through
    // this pointer. The ForkSpec therefore has to outlive the plan's use of it: it lives in the
    // caller's VolumeSpec or in Plan::ownedSpecs.
    const ForkSpec *spec = nullptr;
    Content content; // for forks the builder fills itself
    // In bytes. The rest of the last allocated block is not part of it.
    uint64_t logicalSize = 0;
    // Blocks allocated, which can be more than logicalSize needs when explicit extents are larger
    // than the content.
    uint32_t blocks = 0;
    // In file order. The first eight go into the catalog record or volume header, and later ones
    // into overflow records.
    std::vector<Extent> extents;
    // Lower-case hex over the logical bytes, filled in by writeFork. Forks written through
    // writeImage, and those of folders, leave it empty.
    std::string sha256;

    const Content &bytes() const { return spec ? spec->content : content; }
};

// One file, folder or symbolic link of the catalog. addNode creates it, placement fills the forks,
// and catalogRecords turns it into a record under its parent plus a thread record under its own
// id. The delta and flag fields carry requested damage to the point where the records are made.
struct CatNode
{
    uint32_t cnid = 0;
    uint32_t parent = 0;
    Name name;
    EntryKind kind = EntryKind::Folder;
    std::string path;
    const EntrySpec *spec = nullptr;
    Fork data;
    Fork rsrc;
    // Ids of the direct children, files and folders alike, in creation order. The folder's valence
    // is derived from its size.
    std::vector<uint32_t> children;
    std::unordered_set<std::u16string> childKeys; // see sameNameKey()
    uint32_t fileType = 0;
    uint32_t creator = 0;
    uint16_t finderFlags = 0;
    // Makes catalogRecords leave out the thread record; the main record is still written.
    bool threadMissing = false;
    bool extentOutside = false; // the record's last data extent lies past the end
    int32_t valenceDelta = 0;
    int32_t folderCountDelta = 0; // HFSX: off from the subfolder count
    // Set by attributeRecords and read when the catalog records are made, so the attributes have
    // to be gathered before the final catalog.
    bool hasXattrs = false;
};

// Everything decided about the volume before it is written. buildVolume fills it step by step, and
// most helpers take it by reference and read what earlier steps left there.
struct Plan
{
    // A reference, not a copy: nodes and forks point into this spec, so it must stay alive and
    // unchanged during the build.
    const VolumeSpec &spec;
    uint32_t B = 0;
    uint32_t totalBlocks = 0;
    uint64_t volumeBytes = 0;  // the HFS Plus volume
    uint64_t volumeOffset = 0; // in the target
    uint64_t targetBytes = 0;
    // Chooses how catalog names compare. Duplicate detection, record sorting and the key compare
    // type in the catalog header all have to follow it, or lookups would disagree with the order
    // of the tree.
    bool binaryKeys = false;
    uint32_t date = 0;
    std::array<uint8_t, 8> volumeId{};

    // Held by pointer so that a node keeps its address when the vector grows; both maps below and
    // several members hold raw pointers to nodes.
    std::vector<std::unique_ptr<CatNode>> nodes; // index = creation order
    std::map<uint32_t, CatNode *> byCnid;
    std::map<std::string, CatNode *> byPath;
    // The next id to hand out. Its final value goes into the volume header, so it must stay above
    // every id given to a node.
    uint32_t nextCnid = kFirstUserID;

    // One block only until planGeometry knows the size and replaces it; nothing may be allocated
    // before that.
    Allocator alloc{1};
    // A deque, because adding at its end does not move the elements already there and Fork::spec
    // points at them.
    std::deque<ForkSpec> ownedSpecs; // forks whose content the builder supplies
    // Zero means the volume has no metadata zone, and ordinary data then follows the metadata
    // directly.
    uint32_t zoneBlocks = 0;

    Fork allocationFile, extentsFile, catalogFile, attributesFile;
    // Stays 0 on a volume without a journal, and is copied to the header as it is.
    uint32_t jibBlock = 0;
    CatNode *journalInfo = nullptr;
    CatNode *journal = nullptr;
    CatNode *hotFilesNode = nullptr;
    CatNode *playlistNode = nullptr;
    uint64_t journalBytes = 0;

    // Wrapper geometry.
    uint32_t wrapBlockSize = 0;
    // Counted in 512-byte sectors from the start of the target.
    uint16_t wrapFirstSector = 0;
    uint16_t wrapBlocks = 0;
    uint16_t wrapBitmapSectors = 0;

    explicit Plan(const VolumeSpec &s)
        : spec(s)
    {}
};

Error invalid(const std::string &msg, const std::string &where = {})
{
    return Error::posix(EINVAL, msg, where);
}

// ---------------------------------------------------------------------------
// Catalog tree from the entries.

Result<CatNode *> addNode(Plan &p, const std::string &path, EntryKind kind, const EntrySpec *spec);

// Two names compare equal exactly when these keys are equal: the name itself
// in binary order, its folded units without the ignorable ones otherwise.
std::u16string sameNameKey(bool binary, const Name &name)
{
    if (binary)
        return name;
    std::u16string k;
    for (char16_t c : name) {
        // foldUnit gives 0 for an ignorable unit, which is dropped from the key. Names that differ
        // in such units or in case alone thus collide in childKeys.
        if (char16_t f = foldUnit(c))
            k += f;
    }
    return k;
}

// Looks up a parent folder or creates it. It and addNode call each other up the path: for "/a/b/c"
// on an empty volume, "/a" is created first, then "/a/b", then the entry, so a parent gets a lower
// id than its children.
Result<CatNode *> folderFor(Plan &p, const std::string &path)
{
    auto it = p.byPath.find(path);
    if (it != p.byPath.end()) {
        if (it->second->kind != EntryKind::Folder)
            return invalid("a path component is not a folder", path);
        return it->second;
    }
    return addNode(p, path, EntryKind::Folder, nullptr);
}

Result<CatNode *> addNode(Plan &p, const std::string &path, EntryKind kind, const EntrySpec *spec)
{
    if (path.empty() || path[0] != '/' || path == "/")
        return invalid("entry paths are absolute and name something below the root", path);
    if (p.byPath.count(path)) {
        // An existing folder is accepted only when the request comes without a spec. An entry
        // naming a folder that an earlier path already implied is refused, so explicit folders
        // have to come before their contents.
        if (kind == EntryKind::Folder && !spec && p.byPath[path]->kind == EntryKind::Folder)
            return p.byPath[path];
        return invalid("the path is given twice", path);
    }
    size_t slash = path.rfind('/');
    std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
    std::string leaf = path.substr(slash + 1);
    // Catches a trailing slash, and a doubled one through the recursion: "/a//b" has the parent
    // "/a/", whose last component is empty.
    if (leaf.empty())
        return invalid("empty path component", path);
    // "/" in a name is stored as ":" on disk and shown as "/" by the system;
    // recipe paths cannot carry "/" in a name, so ":" here stays ":".
    auto name = toHfsName(leaf);
    if (!name)
        return name.error();
    CatNode *parent = nullptr;
    if (parentPath == "/") {
        // The root must be in byCnid already. buildVolume adds it by hand, since this function
        // refuses "/".
        parent = p.byCnid[kRootFolderID];
    } else {
        auto pf = folderFor(p, parentPath);
        if (!pf)
            return pf.error();
        parent = *pf;
    }
    // Names that compare equal on this volume are the same name.
    if (!parent->childKeys.insert(sameNameKey(p.binaryKeys, *name)).second)
        return invalid("two names in one folder are the same on this volume", path);
    // All the checks are behind, so an entry that fails takes no id and leaves no node of its own,
    // though folders created for its path remain.
    auto n = std::make_unique<CatNode>();
    n->cnid = p.nextCnid++;
    n->parent = parent->cnid;
    n->name = std::move(*name);
    n->kind = kind;
    n->path = path;
    n->spec = spec;
    // Taken before the unique_ptr is moved into the vector; the node itself stays where it is.
    CatNode *raw = n.get();
    parent->children.push_back(raw->cnid);
    p.byCnid[raw->cnid] = raw;
    p.byPath[path] = raw;
    p.nodes.push_back(std::move(n));
    return raw;
}

// ---------------------------------------------------------------------------
// Records.

std::vector<uint8_t> catalogKey(uint32_t parent, const Name &name)
{
    std::vector<uint8_t> k(sizeof(CatalogKeyHead) + 2 * name.size());
    CatalogKeyHead h;
    // The stored length leaves out its own two bytes: four for the parent id, two for the name
    // length, then the name. "abc" gives 6 + 6 = 12 in a key of 14 bytes.
    h.keyLength = uint16_t(6 + 2 * name.size());
    h.parentID = parent;
    h.nameLength = uint16_t(name.size());
    storeAt(k.data(), h);
    for (size_t i = 0; i < name.size(); ++i)
        storeAt(k.data() + 8 + 2 * i, be16(name[i]));
    return k;
}

// Builds the record that leads from an id back to its place in the tree. catalogRecords files it
// under the node's own id with an empty name, and the parent and name stored here form the key of
// the main record.
std::vector<uint8_t> threadRecord(int16_t type, uint32_t parent, const Name &name)
{
    std::vector<uint8_t> d(sizeof(CatalogThreadHead) + 2 * name.size());
    CatalogThreadHead h;
    h.recordType = type;
    h.parentID = parent;
    h.nameLength = uint16_t(name.size());
    storeAt(d.data(), h);
    for (size_t i = 0; i < name.size(); ++i)
        storeAt(d.data() + 10 + 2 * i, be16(name[i]));
    return d;
}

void setForkData(ForkData &fd, const Fork &f)
{
    fd.logicalSize = f.logicalSize;
    fd.clumpSize = 0;
    // The count covers all extents, including those that do not fit into the eight slots and go to
    // the extents file.
    fd.totalBlocks = f.blocks;
    // Unused slots are not touched, so the caller has to pass a zeroed ForkData.
    for (size_t i = 0; i < 8 && i < f.extents.size(); ++i) {
        fd.extents[i].startBlock = f.extents[i].start;
        fd.extents[i].blockCount = f.extents[i].count;
    }
}

// Takes a full Unix mode, file type bits included: 040755 for folders, 0100644 for files and
// 0120755 for symbolic links.
BSDInfo permissions(uint16_t mode)
{
    BSDInfo b{};
    b.fileMode = mode;
    return b;
}

std::vector<uint8_t> folderRecord(const Plan &p, const CatNode &n)
{
    CatalogFolder f{};
    f.recordType = kRecFolder;
    uint32_t subfolders = 0;
    for (uint32_t c : n.children)
        subfolders += p.byCnid.at(c)->kind == EntryKind::Folder ? 1 : 0;
    // On HFSX the flag tells readers that folderCount is kept. Flag and count are therefore both
    // tied to the same setting, and plain HFS Plus gets zero for each.
    f.flags
        = uint16_t(p.spec.hfsx ? kHasFolderCountMask : 0) | (n.hasXattrs ? kHasAttributesMask : 0);
    // Signed arithmetic lets a negative difference through: three children with a difference of -1
    // are recorded as 2. Without a valence corruption the difference is 0.
    f.valence = uint32_t(int64_t(n.children.size()) + n.valenceDelta);
    f.folderID = n.cnid;
    f.createDate = f.contentModDate = f.attributeModDate = f.accessDate = p.date;
    f.permissions = permissions(040755);
    f.folderCount = p.spec.hfsx ? uint32_t(int64_t(subfolders) + n.folderCountDelta) : 0;
    std::vector<uint8_t> d(sizeof f);
    storeAt(d.data(), f);
    return d;
}

std::vector<uint8_t> fileRecord(const Plan &p, const CatNode &n)
{
    CatalogFile f{};
    f.recordType = kRecFile;
    // The thread flag is set for a node with threadMissing too, so the file record still announces
    // a thread that the tree does not have.
    f.flags = uint16_t(kThreadExistsMask | (n.hasXattrs ? kHasAttributesMask : 0));
    f.fileID = n.cnid;
    f.createDate = f.contentModDate = f.attributeModDate = f.accessDate = p.date;
    f.permissions = permissions(n.kind == EntryKind::Symlink ? 0120755 : 0100644);
    f.fileType = n.fileType;
    f.fileCreator = n.creator;
    f.finderFlags = n.finderFlags;
    setForkData(f.dataFork, n.data);
    setForkData(f.resourceFork, n.rsrc);
    if (n.extentOutside && !n.data.extents.empty()) {
        // The last extent that sits in the record itself: with ten extents it is slot 7, with two
        // it is slot 1. Only the record is changed; the data goes to the real blocks and the
        // bitmap matches those.
        const size_t last = std::min<size_t>(n.data.extents.size(), 8) - 1;
        f.dataFork.extents[last].startBlock = p.totalBlocks + 16;
    }
    std::vector<uint8_t> d(sizeof f);
    storeAt(d.data(), f);
    return d;
}

// Pairs an encoded record with its key parts, so that sorting does not have to decode big-endian
// keys.
struct KeyedRecord
{
    BTreeRecord rec;
    uint32_t parent;
    // Points into a CatNode or at the static empty name, both of which outlive the sort.
    const Name *name;
};

// Makes the leaf records in tree order. buildVolume calls it twice, first to size the tree and
// later with the extents filled in; this works because an extent changes the contents of a file
// record but not its length.
std::vector<BTreeRecord> catalogRecords(const Plan &p)
{
    std::vector<KeyedRecord> all;
    // Static because the thread entries keep its address as their name.
    static const Name empty;
    all.reserve(p.nodes.size() * 2);
    for (const auto &up : p.nodes) {
        const CatNode &n = *up;
        bool folder = n.kind == EntryKind::Folder;
        // The root goes through here like other nodes; its key is the id above the root together
        // with the volume name.
        all.push_back(
            {{catalogKey(n.parent, n.name), folder ? folderRecord(p, n) : fileRecord(p, n)},
             n.parent,
             &n.name});
        if (!n.threadMissing) {
            all.push_back(
                {{catalogKey(n.cnid, empty),
                  threadRecord(folder ? kRecFolderThread : kRecFileThread, n.parent, n.name)},
                 n.cnid,
                 &empty});
        }
    }
    // A thread record of an id no file or folder has.
    for (const auto &c : p.spec.corruptions) {
        if (c.kind != "thread-extra" || c.args.empty() || p.nodes.empty())
            continue;
        const uint32_t id = uint32_t(std::strtoul(c.args[0].c_str(), nullptr, 10));
        // The stray thread borrows the parent and name of the last node, so it points at an entry
        // that exists while its own id does not.
        const CatNode &named = *p.nodes.back();
        all.push_back(
            {{catalogKey(id, empty), threadRecord(kRecFileThread, named.parent, named.name)},
             id,
             &empty});
    }
    bool binary = p.binaryKeys;
    // The order must be the one a reader uses to search: parent id first, then the name as this
    // volume compares it. The empty name of a folder's thread puts it ahead of that folder's
    // children.
    std::sort(all.begin(), all.end(), [binary](const KeyedRecord &a, const KeyedRecord &b) {
        if (a.parent != b.parent)
            return a.parent < b.parent;
        return compareNames(binary, *a.name, *b.name) < 0;
    });
    std::vector<BTreeRecord> out;
    out.reserve(all.size());
    for (auto &k : all)
        out.push_back(std::move(k.rec));
    return out;
}

std::vector<uint8_t> extentKey(uint32_t fileID, uint8_t forkType, uint32_t startBlock)
{
    ExtentKey k;
    // Counts the fork type, pad byte, file id and start block (1 + 1 + 4 + 4), not the length
    // field itself.
    k.keyLength = 10;
    k.forkType = forkType;
    k.pad = 0;
    k.fileID = fileID;
    k.startBlock = startBlock;
    std::vector<uint8_t> v(sizeof k);
    storeAt(v.data(), k);
    return v;
}

// Overflow records of one fork: every group of eight extents past the first.
void overflowRecords(std::vector<BTreeRecord> &out,
                     uint32_t fileID,
                     uint8_t forkType,
                     const std::vector<Extent> &extents,
                     bool dropFirst)
{
    // The number of blocks of the fork before extents[i]. It becomes the key's start block, which
    // is relative to the file and not to the volume.
    uint32_t fileBlock = 0;
    for (size_t i = 0; i < extents.size(); ++i) {
        // Twenty extents of two blocks each give a record at i = 8 with start block 16 and one at
        // i = 16 with start block 32. The second holds four extents and four zero slots.
        if (i >= 8 && i % 8 == 0) {
            ExtentRecord r{};
            for (size_t j = 0; j < 8 && i + j < extents.size(); ++j) {
                r[j].startBlock = extents[i + j].start;
                r[j].blockCount = extents[i + j].count;
            }
            // Leaves out just the first overflow record; the later ones are still produced with
            // their proper start blocks, so the fork has a gap in its map.
            if (!(dropFirst && i == 8)) {
                std::vector<uint8_t> d(sizeof r);
                storeAt(d.data(), r);
                out.push_back({extentKey(fileID, forkType, fileBlock), std::move(d)});
            }
        }
        fileBlock += extents[i].count;
    }
}

std::vector<uint8_t> attrKey(uint32_t fileID, const Name &name)
{
    std::vector<uint8_t> k(sizeof(AttrKeyHead) + 2 * name.size());
    AttrKeyHead h;
    // Twelve bytes stand between the length field and the name: pad, file id, start block and name
    // length (2 + 4 + 4 + 2).
    h.keyLength = uint16_t(12 + 2 * name.size());
    h.pad = 0;
    h.fileID = fileID;
    h.startBlock = 0;
    h.nameLength = uint16_t(name.size());
    storeAt(k.data(), h);
    for (size_t i = 0; i < name.size(); ++i)
        storeAt(k.data() + sizeof h + 2 * i, be16(name[i]));
    return k;
}

// Makes the sorted attribute records and sets hasXattrs on the nodes that have one, which is why
// it takes a Plan it can change. Names too long, values too large and duplicates are refused here,
// before any tree is sized.
Result<std::vector<BTreeRecord>> attributeRecords(Plan &p)
{
    struct A
    {
        uint32_t fileID;
        Name name;
        BTreeRecord rec;
    };
    std::vector<A> all;
    for (const auto &up : p.nodes) {
        CatNode &n = *up;
        if (!n.spec)
            continue;
        for (const auto &x : n.spec->xattrs) {
            auto name = toHfsName(x.name);
            if (!name)
                return name.error();
            if (name->size() > 127)
                return invalid("attribute names are at most 127 UTF-16 units", x.name);
            // Inline records are the one form built here, so a larger value has nowhere to go.
            if (x.value.size() > 3802)
                return invalid("inline attribute values are at most 3802 bytes", x.name);
            AttrDataHead h{};
            h.recordType = kAttrInlineData;
            h.attrSize = uint32_t(x.value.size());
            // The record is padded to an even length, as B-tree records start at even offsets. A
            // value of 5 bytes takes 6, while attrSize still says 5.
            std::vector<uint8_t> d(sizeof h + ((x.value.size() + 1) & ~size_t(1)), 0);
            storeAt(d.data(), h);
            std::copy(x.value.begin(), x.value.end(), d.begin() + sizeof h);
            all.push_back({n.cnid, *name, {attrKey(n.cnid, *name), std::move(d)}});
            n.hasXattrs = true;
        }
    }
    // Attribute names compare unit by unit on every volume, whatever the catalog does, so names
    // differing in case are separate attributes.
    std::sort(all.begin(), all.end(), [](const A &a, const A &b) {
        if (a.fileID != b.fileID)
            return a.fileID < b.fileID;
        return compareBinary(a.name.data(), a.name.size(), b.name.data(), b.name.size()) < 0;
    });
    // Sorting has put equal keys next to each other, so comparing neighbours finds every
    // duplicate.
    for (size_t i = 1; i < all.size(); ++i) {
        if (all[i].fileID == all[i - 1].fileID && all[i].name == all[i - 1].name)
            return invalid("an attribute is given twice", p.byCnid[all[i].fileID]->path);
    }
    std::vector<BTreeRecord> out;
    for (auto &a : all)
        out.push_back(std::move(a.rec));
    return out;
}

// Gives two records for each file with a temperature: one keyed by the temperature, and one keyed
// by a fixed thread temperature whose value holds the real one. The second lets a reader find a
// file's temperature from its id.
std::vector<BTreeRecord> hotFileRecords(const Plan &p)
{
    struct H
    {
        uint32_t temp;
        uint32_t fileID;
        BTreeRecord rec;
    };
    std::vector<H> all;
    for (const auto &up : p.nodes) {
        const CatNode &n = *up;
        if (!n.spec || !n.spec->hotTemperature)
            continue;
        uint32_t t = *n.spec->hotTemperature;
        auto key = [&](uint32_t temp) {
            HotFileKey k;
            k.keyLength = 10;
            k.forkType = kForkData;
            k.pad = 0;
            k.temperature = temp;
            k.fileID = n.cnid;
            std::vector<uint8_t> v(sizeof k);
            storeAt(v.data(), k);
            return v;
        };
        std::vector<uint8_t> placeholder(4, '?');
        std::vector<uint8_t> temp(4);
        storeAt(temp.data(), be32(t));
        all.push_back({t, n.cnid, {key(t), placeholder}});
        all.push_back({kHotFileThreadTemperature, n.cnid, {key(kHotFileThreadTemperature), temp}});
    }
    // Temperature, then file id. The fork type needs no comparison because each key here is for a
    // data fork.
    std::sort(all.begin(), all.end(), [](const H &a, const H &b) {
        return a.temp != b.temp ? a.temp < b.temp : a.fileID < b.fileID;
    });
    std::vector<BTreeRecord> out;
    for (auto &h : all)
        out.push_back(std::move(h.rec));
    return out;
}

// ---------------------------------------------------------------------------
// Geometry.

uint64_t nextPow2(uint64_t x)
{
    // Rounds up to a power of two: 2048 stays 2048, 2049 becomes 4096, and 0 or 1 gives 1.
    uint64_t p = 1;
    while (p < x)
        p <<= 1;
    return p;
}

} // namespace

uint32_t metadataZoneBlocks(uint64_t S, uint32_t B, bool journaled)
{
    // Small or unjournaled volumes have no zone, and callers take 0 to mean that.
    if (!journaled || S < 10ull * 1024 * 1024 * 1024)
        return 0;
    const uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
    uint64_t G = S / GiB;
    uint64_t N = S / B;
    // With S = 100 GiB and B = 4096, G is 100. The products 25600 and 3200 round up to 32768 and
    // 4096, so Q is 64 * (32767 + 4095) = 2359168 bytes.
    uint64_t Q = 64
                 * ((nextPow2(std::max<uint64_t>(2048, std::min<uint64_t>(256 * G, 2097152))) - 1)
                    + (nextPow2(std::max<uint64_t>(2048, std::min<uint64_t>(32 * G, 262144))) - 1));
    // For 100 GiB this is 500 MiB, between the two limits. Dividing before multiplying keeps the
    // intermediate value small, here and in the next line.
    uint64_t H = std::clamp<uint64_t>(S / 1024 * 5, 10 * MiB, 512 * MiB);
    uint64_t C = std::min<uint64_t>(S / 1024 * 10, GiB) + 255;
    // One step for every full 100 GiB plus one, so exactly 100 GiB gives 2, hence J = 16 MiB and M
    // = 8 MiB.
    uint64_t K = S / 107374182400ull + 1;
    uint64_t J = std::min<uint64_t>(K * 8 * MiB, 512 * MiB);
    uint64_t M = std::min<uint64_t>(K * 4 * MiB, 128 * MiB);
    uint64_t A = ceilDiv(ceilDiv(N, 8), B) * B;
    // The bytes of volume that one block of the allocation bitmap covers: 8 * 4096 * 4096 is 128
    // MiB.
    uint64_t R = 8ull * B * B;
    uint64_t Z = Q + H + C + J + M + A + R;
    // The zone is a whole number of R units. R was added to the sum first, so rounding down cannot
    // go below what the other parts need. The 100 GiB example sums to 1737883775 bytes, which
    // rounds to twelve units of 128 MiB, or 393216 blocks.
    return uint32_t((Z - Z % R) / B);
}

namespace {

// Derives sizes and offsets from the spec and the target size, then creates the real Allocator. It
// has to run before the first addNode and the first allocation, since both read what is set here.
Status planGeometry(Plan &p, uint64_t targetBytes)
{
    const VolumeSpec &s = p.spec;
    p.B = s.blockSize;
    if (p.B < 512 || p.B > 65536 || !isPowerOfTwo(p.B))
        return invalid("the block size must be a power of two from 512 to 65536 bytes");
    if (s.caseSensitive && !s.hfsx)
        return invalid("a case-sensitive volume is an HFSX volume");
    p.targetBytes = targetBytes;
    p.volumeOffset = 0;
    p.volumeBytes = targetBytes;
    if (s.wrapper) {
        // The wrapper's allocation blocks are a multiple of the embedded
        // volume's block size; HFS counts them in 16 bits.
        uint32_t k = 1;
        // Finds the smallest multiple that keeps the wrapper's block count within 16 bits. A 1 GiB
        // target with 4096-byte blocks has 262144 of them; k = 4 still gives 65536, so k becomes 5
        // and wrapper blocks are 20480 bytes.
        while (targetBytes / (uint64_t(p.B) * k) > 65535)
            ++k;
        p.wrapBlockSize = p.B * k;
        uint64_t estBlocks = targetBytes / p.wrapBlockSize;
        // One 512-byte sector maps 4096 blocks, so the 52428 blocks of that example take 13
        // sectors. The estimate uses the whole target, so it can only be too large for the final
        // count.
        p.wrapBitmapSectors = uint16_t(ceilDiv(std::max<uint64_t>(estBlocks, 1), 4096));
        // The embedded volume starts at a multiple of 4 KiB, or of its own block size when that is
        // larger.
        uint32_t align = std::max<uint32_t>(8, p.B / 512);
        // Three sectors come before the bitmap: two boot sectors and the master directory block.
        // In the example 3 + 13 = 16 is already a multiple of 8, so the volume starts at byte
        // 8192.
        uint32_t first = uint32_t(ceilDiv(3 + p.wrapBitmapSectors, align) * align);
        p.wrapFirstSector = uint16_t(first);
        if (uint64_t(first) * 512 + 1024 >= targetBytes)
            return invalid("the target is too small for a wrapped volume");
        // The last 1024 bytes are held back for the wrapper's alternate directory block, so the
        // embedded volume does not cover it.
        p.wrapBlocks = uint16_t((targetBytes - uint64_t(first) * 512 - 1024) / p.wrapBlockSize);
        p.volumeOffset = uint64_t(first) * 512;
        // A multiple of the wrapper block size and therefore of B, unlike an unwrapped volume,
        // whose size may end inside a block.
        p.volumeBytes = uint64_t(p.wrapBlocks) * p.wrapBlockSize;
    }
    // A partial block at the end is not counted, but volumeBytes still includes it, and the
    // alternate header is placed by volumeBytes.
    uint64_t blocks = p.volumeBytes / p.B;
    if (blocks > 0xFFFFFFFFull)
        return invalid("the volume has more than 2^32-1 blocks; use a larger block size");
    if (blocks < 64)
        return invalid("the volume is too small (fewer than 64 blocks)");
    p.totalBlocks = uint32_t(blocks);
    p.binaryKeys = s.hfsx && s.caseSensitive;
    p.date = s.date ? s.date : kDefaultDate;
    if (s.volumeId) {
        p.volumeId = *s.volumeId;
    } else {
        // Both 32-bit halves must be non-zero, so random ids are drawn until they are. An id given
        // in the spec is taken as it stands.
        do {
            randomBytes(p.volumeId.data(), p.volumeId.size());
        } while (loadAt<be32>(p.volumeId.data()) == 0u
                 || loadAt<be32>(p.volumeId.data() + 4) == 0u);
    }
    p.alloc = Allocator(p.totalBlocks);
    p.zoneBlocks = metadataZoneBlocks(uint64_t(p.totalBlocks) * p.B, p.B, s.journaled);
    // A zone that would fill the volume leaves no room for ordinary data, so it is dropped.
    if (p.zoneBlocks >= p.totalBlocks)
        p.zoneBlocks = 0;
    return {};
}

// Grows by 8 MiB for each full 100 GiB: a 1 GiB volume gets 8 MiB and a 250 GiB volume 24 MiB. A
// 16 MiB volume is held to an eighth, 2 MiB.
uint64_t defaultJournalBytes(uint64_t volumeBytes)
{
    const uint64_t MiB = 1024 * 1024;
    uint64_t j = std::min<uint64_t>((volumeBytes / 107374182400ull + 1) * 8 * MiB, 512 * MiB);
    // Small volumes: no more than an eighth of the volume, at least 512 KiB.
    return std::max<uint64_t>(512 * 1024, std::min<uint64_t>(j, volumeBytes / 8));
}

// ---------------------------------------------------------------------------
// Corruptions that change the plan before anything is built.

const Corruption *findCorruption(const VolumeSpec &s, const std::string &kind)
{
    // The first match wins, so a second corruption of a kind looked up this way has no effect.
    for (const auto &c : s.corruptions) {
        if (c.kind == kind)
            return &c;
    }
    return nullptr;
}

// Accepts a whole signed number and returns its bits unsigned. "-1" comes back as 2^64 - 1, and
// callers that want a difference cast it back to int64_t.
Result<uint64_t> parseNumber(const std::string &s)
{
    if (s.empty())
        return invalid("a number is missing");
    size_t pos = 0;
    long long v = 0;
    try {
        // Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8. Text that is no number and
        // values out of range both throw and end in the same error.
        v = std::stoll(s, &pos, 0);
    } catch (...) {
        return invalid("not a number", s);
    }
    // Refuses trailing characters, so "12k" is an error and not 12.
    if (pos != s.size())
        return invalid("not a number", s);
    return uint64_t(v);
}

// ---------------------------------------------------------------------------
// Layout.

Status placeFork(Plan &p, Fork &f, const ForkSpec &fs, uint32_t &hint, const std::string &where)
{
    // Also marks the fork as handled: the loop over ordinary files skips a fork whose spec is set,
    // which keeps hot files from being placed twice.
    f.spec = &fs;
    f.logicalSize = fs.content.size();
    uint64_t need = ceilDiv(f.logicalSize, p.B);
    // Explicit extents were marked in the bitmap by buildVolume before anything else was
    // allocated. Here they are checked against the content and copied, and hint does not move.
    if (!fs.extents.empty()) {
        uint64_t have = 0;
        for (const auto &e : fs.extents) {
            if (e.count == 0 || uint64_t(e.start) + e.count > p.totalBlocks)
                return invalid("an extent lies outside the volume", where);
            have += e.count;
        }
        if (have < need)
            return invalid("the extents hold fewer blocks than the content needs", where);
        f.extents = fs.extents;
        f.blocks = uint32_t(have);
        return {};
    }
    // An empty fork has no extents at all and leaves hint alone.
    if (need == 0)
        return {};
    if (need > 0xFFFFFFFFull)
        return invalid("a fork is too large for the volume", where);
    f.blocks = uint32_t(need);
    // At least one piece, and no more pieces than blocks, so that each piece gets a block.
    uint32_t pieces = std::max<uint32_t>(1, std::min<uint32_t>(fs.pieces, f.blocks));
    if (pieces == 1) {
        // The piece limit is open, so a fork meant to be in one piece may still be split when no
        // free run is long enough.
        auto got = p.alloc.take(f.blocks, hint, UINT32_MAX);
        if (!got)
            return Error::posix(ENOSPC, got.error().message, where);
        f.extents = *got;
    } else {
        // Pieces of nearly equal size with one free block between them.
        uint32_t left = f.blocks;
        for (uint32_t i = 0; i < pieces; ++i) {
            // Dividing what is left by the pieces left spreads the remainder: ten blocks in three
            // pieces become 3, 3 and 4, and the last piece takes all that remains.
            uint32_t n = left / (pieces - i);
            auto got = p.alloc.take(n, hint, UINT32_MAX);
            if (!got)
                return Error::posix(ENOSPC, got.error().message, where);
            for (const auto &e : *got)
                f.extents.push_back(e);
            // Leaving one block out keeps the next piece from touching this one, otherwise the
            // pieces would form one contiguous run.
            hint = got->back().start + got->back().count + 1;
            left -= n;
        }
    }
    // After a split placement hint already stands one past the last block, and the maximum keeps
    // that gap; after a single placement it moves to the end of the fork.
    hint = std::max(hint, f.extents.back().start + f.extents.back().count);
    return {};
}

// Round-robin placement of a group of forks.
Status
placeInterleaved(Plan &p, std::vector<std::pair<Fork *, const ForkSpec *>> &group, uint32_t &hint)
{
    struct State
    {
        Fork *f;
        uint32_t left;
        uint32_t piecesLeft;
    };
    std::vector<State> st;
    for (auto &[f, fs] : group) {
        f->spec = fs;
        f->logicalSize = fs->content.size();
        f->blocks = uint32_t(ceilDiv(f->logicalSize, p.B));
        // Empty forks take no part in the rounds; the others get the same piece limits as in
        // placeFork.
        if (f->blocks)
            st.push_back({f, f->blocks, std::max<uint32_t>(1, std::min(fs->pieces, f->blocks))});
    }
    bool any = true;
    while (any) {
        any = false;
        for (auto &s : st) {
            if (!s.left)
                continue;
            any = true;
            // piecesLeft cannot reach zero while blocks remain: at one piece left, n equals
            // everything left and the fork is finished.
            uint32_t n = s.left / s.piecesLeft;
            auto got = p.alloc.take(n, hint, UINT32_MAX);
            if (!got)
                return Error::posix(ENOSPC, got.error().message, "interleaved files");
            for (const auto &e : *got) {
                auto &ex = s.f->extents;
                // Once the other forks of the group are finished, a fork's pieces follow each
                // other directly. They are joined, so that the extent list has no neighbours that
                // touch.
                if (!ex.empty() && ex.back().start + ex.back().count == e.start)
                    ex.back().count += e.count;
                else
                    ex.push_back(e);
            }
            // No gap is left here, since the next fork's piece is what separates the pieces.
            hint = got->back().start + got->back().count;
            s.left -= n;
            --s.piecesLeft;
        }
    }
    return {};
}

// Gives the lower limit for a tree's node count: the size asked for, or a share of the volume
// within limits. For a 1 GiB volume the catalog share is 1 GiB / 4096 = 256 KiB, which is 32 nodes
// of 8192 bytes. Two nodes is the least, as the header node takes the first.
uint32_t treeMinNodes(uint64_t wantBytes,
                      uint64_t volumeBytes,
                      uint32_t nodeSize,
                      uint64_t divisor,
                      uint64_t floorBytes,
                      uint64_t capBytes)
{
    uint64_t bytes
        = wantBytes ? wantBytes : std::clamp<uint64_t>(volumeBytes / divisor, floorBytes, capBytes);
    return uint32_t(std::max<uint64_t>(ceilDiv(bytes, nodeSize), 2));
}

// Node count rounded so the tree file is a whole number of blocks.
uint32_t roundNodes(uint32_t nodes, uint32_t nodeSize, uint32_t B)
{
    // Both sizes are powers of two, so a node at least as large as a block fills whole blocks
    // already.
    if (nodeSize >= B)
        return nodes;
    uint32_t per = B / nodeSize;
    // With 16 KiB blocks and 4 KiB nodes there are four nodes to a block, so nine nodes become
    // twelve.
    return uint32_t(ceilDiv(nodes, per) * per);
}

// Places a file that may have no overflow records: the limit of eight pieces is what a ForkData
// can hold. The content is supplied later, and hint moves to the end of the file so that the next
// one follows it.
Status allocateSpecial(Plan &p, Fork &f, uint64_t bytes, uint32_t &hint, const char *what)
{
    f.logicalSize = bytes;
    f.blocks = uint32_t(ceilDiv(bytes, p.B));
    auto got = p.alloc.take(f.blocks, hint, 8);
    if (!got)
        return Error::posix(ENOSPC, got.error().message, what);
    f.extents = *got;
    hint = f.extents.back().start + f.extents.back().count;
    return {};
}

} // namespace

// ---------------------------------------------------------------------------
// Writing.

namespace {

// Puts bytes at offsets counted from the volume target's base. With m_fresh set it skips zero
// pieces, which is valid only for a file without earlier content, where a hole reads back as
// zeros.
class Writer
{
public:
    Writer(int fd, uint64_t base, bool fresh)
        : m_fd(fd)
        , m_base(base)
        , m_fresh(fresh)
    {}

    // Writes bytes at a target offset; on a fresh file all-zero 4 KiB pieces
    // are left as holes.
    Status write(uint64_t off, const uint8_t *data, size_t n)
    {
        // A device or a file with old data must have its zeros written, or the earlier bytes would
        // show through.
        if (!m_fresh)
            return pwriteFull(m_fd, data, n, m_base + off);
        size_t i = 0;
        while (i < n) {
            // The first piece reaches only to the next 4 KiB boundary, so later pieces are
            // aligned: from offset 512 it is 3584 bytes long.
            size_t chunk = std::min<size_t>(4096 - (off + i) % 4096, n - i);
            bool zero = std::all_of(data + i, data + i + chunk, [](uint8_t b) { return b == 0; });
            if (!zero) {
                // Non-zero pieces in a row are joined into one write, and the first all-zero piece
                // ends the run.
                size_t j = i + chunk;
                // Extend the run over following non-zero chunks.
                while (j < n) {
                    size_t c = std::min<size_t>(4096, n - j);
                    if (std::all_of(data + j, data + j + c, [](uint8_t b) { return b == 0; }))
                        break;
                    j += c;
                }
                auto st = pwriteFull(m_fd, data + i, j - i, m_base + off + i);
                if (!st)
                    return st;
                i = j;
            } else {
                i += chunk;
            }
        }
        return {};
    }

private:
    int m_fd;
    uint64_t m_base;
    bool m_fresh;
};

// Writes a fork's content to its extents and hashes it; the rest of the last
// block is written as zeros.
Status writeFork(Plan &p, Writer &w, Fork &f)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const Content &c = f.bytes();
    std::vector<uint8_t> buf;
    uint64_t pos = 0;
    // The whole allocated size, so the zeros after the content are written as well.
    const uint64_t total = uint64_t(f.blocks) * p.B;
    for (const auto &e : f.extents) {
        uint64_t extBytes = uint64_t(e.count) * p.B;
        uint64_t done = 0;
        while (done < extBytes && pos < total) {
            // At most 1 MiB at a time, so memory use does not grow with the size of the fork.
            size_t n = size_t(std::min<uint64_t>(extBytes - done, 1 << 20));
            buf.resize(n);
            // The part of this piece that lies inside the logical size. A 5000-byte fork in two
            // 4096-byte blocks has n = 8192 and data = 5000, followed by 3192 zeros.
            size_t data
                = size_t(std::min<uint64_t>(n, pos < f.logicalSize ? f.logicalSize - pos : 0));
            c.fill(pos, buf.data(), data);
            std::fill(buf.begin() + ptrdiff_t(data), buf.end(), 0);
            // The padding stays out of the hash, so it equals the SHA-256 of the file as a reader
            // sees it. An empty fork gets the hash of empty input.
            EVP_DigestUpdate(ctx, buf.data(), data);
            auto st = w.write(p.volumeOffset + uint64_t(e.start) * p.B + done, buf.data(), n);
            if (!st) {
                EVP_MD_CTX_free(ctx);
                return st;
            }
            done += n;
            pos += n;
        }
    }
    uint8_t md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char *hexd = "0123456789abcdef";
    f.sha256.clear();
    for (uint8_t b : md) {
        f.sha256 += hexd[b >> 4];
        f.sha256 += hexd[b & 15];
    }
    return {};
}

// Writes an in-memory special file image to the fork's extents.
Status writeImage(Plan &p, Writer &w, const Fork &f, const std::vector<uint8_t> &img)
{
    uint64_t pos = 0;
    std::vector<uint8_t> pad;
    for (const auto &e : f.extents) {
        uint64_t n = uint64_t(e.count) * p.B;
        // Becomes 0 once the image has run out; the remaining extents are then filled with zeros.
        uint64_t have = pos < img.size() ? std::min<uint64_t>(n, img.size() - pos) : 0;
        if (have) {
            auto st
                = w.write(p.volumeOffset + uint64_t(e.start) * p.B, img.data() + pos, size_t(have));
            if (!st)
                return st;
        }
        if (have < n) {
            pad.assign(size_t(n - have), 0);
            auto st
                = w.write(p.volumeOffset + uint64_t(e.start) * p.B + have, pad.data(), pad.size());
            if (!st)
                return st;
        }
        // Advances by the full extent and not by `have`, because image offsets follow the blocks
        // of the file.
        pos += n;
    }
    return {};
}

ManifestFork manifestFork(const Fork &f)
{
    return {f.logicalSize, f.blocks, f.extents, f.sha256};
}

// Patches a B-tree image for the btree-header and key-order corruptions.
Status corruptTree(const Corruption &c, std::vector<uint8_t> &img, uint32_t nodeSize)
{
    // Works on a copy of the header record. Only the btree-header case stores it back; the other
    // two change bytes of the image directly.
    BTHeaderRec h = loadAt<BTHeaderRec>(img.data() + kHeaderRecOffset);
    if (c.kind == "btree-header") {
        if (c.args.size() != 3)
            return invalid("btree-header takes a tree, a field and a value");
        auto v = parseNumber(c.args[2]);
        if (!v)
            return v.error();
        const std::string &f = c.args[1];
        if (f == "depth")
            h.treeDepth = uint16_t(*v);
        else if (f == "root")
            h.rootNode = uint32_t(*v);
        else if (f == "leaf-records")
            h.leafRecords = uint32_t(*v);
        else if (f == "first-leaf")
            h.firstLeafNode = uint32_t(*v);
        else if (f == "last-leaf")
            h.lastLeafNode = uint32_t(*v);
        else if (f == "free-nodes")
            h.freeNodes = uint32_t(*v);
        else if (f == "total-nodes")
            h.totalNodes = uint32_t(*v);
        else
            return invalid("unknown B-tree header field", f);
        storeAt(img.data() + kHeaderRecOffset, h);
        return {};
    }
    if (c.kind == "node-bitmap") {
        // Flips the node's bit in the header node's map record.
        auto v = c.args.size() == 2
                     ? parseNumber(c.args[1])
                     : Result<uint64_t>(invalid("node-bitmap takes a tree and a node"));
        if (!v)
            return v.error();
        // The map is the header node's third record, after the header record and a user data
        // record of 128 bytes.
        const size_t mapAt = kHeaderRecOffset + sizeof(BTHeaderRec) + 128;
        // The last eight bytes of the node hold its four record offsets, and flipping a bit there
        // would damage something other than the map.
        if (mapAt + *v / 8 >= nodeSize - 8)
            return invalid("node-bitmap names a node beyond the header node's map", c.args[1]);
        img[mapAt + *v / 8] ^= uint8_t(0x80 >> (*v % 8));
        return {};
    }
    // key-order: swap the last two records of the first leaf that has at
    // least three, so the leaf's first key (which the index names) stays.
    for (uint32_t n = h.firstLeafNode; n != 0;) {
        uint8_t *nd = img.data() + size_t(n) * nodeSize;
        NodeDescriptor d = loadAt<NodeDescriptor>(nd);
        uint16_t cnt = d.numRecords;
        if (cnt >= 3) {
            // Record offsets are stored backwards from the end of the node. Entry i is at nodeSize
            // - 2 * (i + 1), and entry cnt tells where free space starts, which is the end of the
            // last record.
            auto off
                = [&](uint16_t i) { return uint16_t(loadAt<be16>(nd + nodeSize - 2 * (i + 1))); };
            uint16_t a = off(uint16_t(cnt - 2)), b = off(uint16_t(cnt - 1)), e = off(cnt);
            // Both records are copied out first, since writing one in place overwrites part of the
            // other.
            std::vector<uint8_t> ra(nd + a, nd + b), rb(nd + b, nd + e);
            std::copy(rb.begin(), rb.end(), nd + a);
            std::copy(ra.begin(), ra.end(), nd + a + rb.size());
            // The two lengths may differ, so the start of the last record moves. With a = 100, b =
            // 130 and e = 180 the 50-byte record now comes first, and the offset becomes 150.
            storeAt(nd + nodeSize - 2 * cnt, be16(uint16_t(a + rb.size())));
            return {};
        }
        n = d.fLink;
    }
    return invalid("key-order needs a leaf with at least three records",
                   c.args.empty() ? "" : c.args[0]);
}

} // namespace

namespace {

// Whether a mounted file system comes from the block device `device` or,
// for a whole disk, from one of its partitions: mount device numbers and
// sources (FUSE mounts name theirs) from mountinfo against the device's and
// its partitions' numbers from sysfs.
bool deviceIsMounted(dev_t device)
{
    // Starts with the device itself, which is all there is to compare when it is a partition
    // without any of its own.
    std::set<dev_t> devices{device};
    const std::string sys
        = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    if (DIR *d = ::opendir(sys.c_str())) {
        while (dirent *e = ::readdir(d)) {
            auto text = readFileText(sys + "/" + e->d_name + "/dev");
            unsigned ma = 0, mi = 0;
            // A partition is a subdirectory with a "dev" file reading "major:minor"; other entries
            // have none and are skipped. Dot names are left out because they do not name
            // partitions.
            if (e->d_name[0] != '.' && text && std::sscanf(text->c_str(), "%u:%u", &ma, &mi) == 2)
                devices.insert(makedev(ma, mi));
        }
        ::closedir(d);
    }
    std::istringstream in(readFileText("/proc/self/mountinfo").valueOr(""));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string id, parent, majmin, word;
        words >> id >> parent >> majmin;
        unsigned ma = 0, mi = 0;
        // The third field of a mountinfo line is the device number of the mounted file system,
        // which settles the case of ordinary kernel mounts.
        if (std::sscanf(majmin.c_str(), "%u:%u", &ma, &mi) == 2 && devices.count(makedev(ma, mi)))
            return true;
        // The number of optional fields varies, and a lone "-" ends them; the type and the source
        // follow it.
        while (words >> word && word != "-") {
        }
        std::string type, source;
        words >> type >> source;
        struct stat st
        {};
        // A FUSE mount has a device number of its own, so the block device behind it is recognised
        // by looking up the source path.
        if (source.rfind("/dev/", 0) == 0 && ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)
            && devices.count(st.st_rdev))
            return true;
    }
    return false;
}

} // namespace

// Plans the volume, writes it and reports what was written. The target is opened, and an image
// file created or extended, before the spec is checked, so a failed call can leave such a file
// behind. No volume content is written until the plan and all images are finished.
Result<Manifest> buildVolume(const VolumeSpec &spec, const Target &target)
{
    Plan p(spec);

    // Open the target: devices exclusively, files created as needed.
    struct stat st
    {};
    bool exists = ::stat(target.path.c_str(), &st) == 0;
    bool device = exists && S_ISBLK(st.st_mode);
    if (exists && !device && !S_ISREG(st.st_mode))
        return invalid("the target is neither a block device nor a regular file", target.path);
    // A device node that is missing (a partition the kernel has just
    // dropped) is never replaced by an image file in /dev.
    if (!device && paths::inDeviceFolder(target.path))
        return Error::posix(exists ? ENOTBLK : ENOENT,
                            exists ? "the target is not a block device" : "no such device",
                            target.path);
    // When the caller already holds the exclusive claim, opening with O_EXCL would collide with
    // it. The mount table is checked instead.
    if (device && target.claimHeld && deviceIsMounted(st.st_rdev))
        return Error::posix(EBUSY, "the device is in use (mounted)", target.path);
    // On Linux, O_EXCL without O_CREAT on a block device fails with EBUSY while the device is
    // mounted or claimed. A regular file is opened without truncation, so bytes outside the volume
    // keep their value.
    int flags = O_RDWR | (device ? (target.claimHeld ? 0 : O_EXCL) : O_CREAT);
    auto fd = openFile(target.path, flags, 0644);
    if (!fd) {
        Error e = fd.error();
        if (e.isPosix(EBUSY))
            e.message = "the device is in use (mounted or claimed)";
        return e;
    }
    uint64_t available = 0;
    if (device) {
        if (::ioctl(fd->get(), BLKGETSIZE64, &available) != 0)
            return Error::fromErrno("cannot read the device size", target.path);
    } else {
        available = exists ? uint64_t(st.st_size) : 0;
    }
    // The target's size comes first, then the one in the spec, and failing both the rest of the
    // target after the offset.
    uint64_t size = target.size ? target.size : spec.sizeBytes;
    if (!size) {
        if (available <= target.offset)
            return invalid("no size given and the target is empty", target.path);
        size = available - target.offset;
    }
    if (device && target.offset + size > available)
        return invalid("the volume does not fit the device", target.path);
    // Only a regular file that is new or empty counts as fresh, as its unwritten parts are known
    // to read as zeros.
    bool fresh = !device && (!exists || available == 0);
    // An image file is grown when needed but not cut down when it is larger.
    if (!device && target.offset + size > available) {
        if (::ftruncate(fd->get(), off_t(target.offset + size)) != 0)
            return Error::fromErrno("cannot size the image file", target.path);
    }

    if (auto s = planGeometry(p, size); !s)
        return s.error();

    // Catalog nodes: the root, the journal files, the entries.
    {
        auto root = std::make_unique<CatNode>();
        root->cnid = kRootFolderID;
        root->parent = kRootParentID;
        auto nm = toHfsName(spec.name);
        if (!nm)
            return nm.error();
        root->name = *nm;
        root->kind = EntryKind::Folder;
        // addNode cannot create the root, so it is put into both maps and the node list here; all
        // later paths hang from it. The volume name is stored as the root folder's name.
        root->path = "/";
        p.byCnid[kRootFolderID] = root.get();
        p.byPath["/"] = root.get();
        p.nodes.push_back(std::move(root));
    }
    // Added ahead of the entries, so the journal files get the first ids, and an entry with one of
    // their paths is refused as a duplicate.
    if (spec.journaled) {
        auto ji = addNode(p, kJournalInfoPath, EntryKind::File, nullptr);
        auto jn = addNode(p, kJournalPath, EntryKind::File, nullptr);
        if (!ji || !jn)
            return ji ? jn.error() : ji.error();
        p.journalInfo = *ji;
        p.journal = *jn;
        for (CatNode *n : {p.journalInfo, p.journal}) {
            n->fileType = fourCC("jrnl");
            n->creator = fourCC("hfs+");
            n->finderFlags = 0x5000; // invisible, name locked
        }
    }
    for (const auto &e : spec.entries) {
        auto n = addNode(p, e.path, e.kind, &e);
        if (!n)
            return n.error();
        CatNode *c = *n;
        c->fileType = e.fileType;
        c->creator = e.creator;
        if (e.kind == EntryKind::Symlink) {
            // A symbolic link is a file recognised by this type and creator, so they replace
            // whatever the entry gives.
            c->fileType = fourCC("slnk");
            c->creator = fourCC("rhap");
        }
    }
    bool wantHot = spec.hotFiles;
    // One entry with a temperature is enough to need the tree, even when the spec does not ask for
    // it.
    for (const auto &e : spec.entries)
        wantHot = wantHot || e.hotTemperature.has_value();
    if (wantHot) {
        auto n = addNode(p, kHotFilesPath, EntryKind::File, nullptr);
        if (!n)
            return n.error();
        p.hotFilesNode = *n;
        p.hotFilesNode->fileType = fourCC("hotf");
        p.hotFilesNode->creator = fourCC("hfs ");
        p.hotFilesNode->finderFlags = 0x4000;
    }
    if (!spec.bootCache.empty()) {
        auto n = addNode(p, kPlaylistPath, EntryKind::File, nullptr);
        if (!n)
            return n.error();
        p.playlistNode = *n;
    }

    // Catalog-level corruptions.
    for (const auto &c : spec.corruptions) {
        if (c.kind == "extent-outside") {
            // count() has to come before the lookup, because operator[] on the map would add a
            // null node for an unknown path.
            if (c.args.empty() || !p.byPath.count(c.args[0])
                || p.byPath[c.args[0]]->kind != EntryKind::File)
                return invalid("extent-outside names no file of the volume",
                               c.args.empty() ? "" : c.args[0]);
            p.byPath[c.args[0]]->extentOutside = true;
        }
        if (c.kind == "folder-count") {
            if (!p.spec.hfsx || c.args.size() != 2 || !p.byPath.count(c.args[0])
                || p.byPath[c.args[0]]->kind != EntryKind::Folder)
                return invalid("folder-count takes a folder of an HFSX volume and a difference",
                               c.args.empty() ? "" : c.args[0]);
            auto v = parseNumber(c.args[1]);
            if (!v)
                return v.error();
            // The cast through int64_t brings back the sign that parseNumber returned as unsigned
            // bits.
            p.byPath[c.args[0]]->folderCountDelta = int32_t(int64_t(*v));
        }
        if (c.kind == "thread-missing" || c.kind == "valence") {
            if (c.args.empty() || !p.byPath.count(c.args[0]))
                return invalid(c.kind + " names no entry of the volume",
                               c.args.empty() ? "" : c.args[0]);
            CatNode *n = p.byPath[c.args[0]];
            if (c.kind == "thread-missing") {
                n->threadMissing = true;
            } else {
                if (n->kind != EntryKind::Folder || c.args.size() < 2)
                    return invalid("valence takes a folder and a difference", c.args[0]);
                auto v = parseNumber(c.args[1]);
                if (!v)
                    return v.error();
                n->valenceDelta = int32_t(int64_t(*v));
            }
        }
    }

    // Reserved areas: the boot blocks and header, the alternate header.
    const uint32_t B = p.B;
    // Two boot sectors and the 512-byte header make 1536 bytes: three blocks of 512 bytes, or a
    // single one from 2048 bytes up.
    uint32_t headBlocks = uint32_t(ceilDiv(1536, B));
    p.alloc.mark(0, headBlocks);
    // The alternate header starts 1024 bytes before the end of the volume. With 4096-byte blocks
    // and 100.5 blocks of space this would be block 100, which does not exist, so the last real
    // block, 99, is reserved instead.
    uint64_t tailFirst = std::min<uint64_t>(p.totalBlocks - 1, (p.volumeBytes - 1024) / B);
    p.alloc.mark(uint32_t(tailFirst), p.totalBlocks - uint32_t(tailFirst));

    // Explicitly placed forks come first, so nothing else takes their blocks.
    const Corruption *overlap = findCorruption(spec, "overlap");
    for (const auto &up : p.nodes) {
        CatNode &n = *up;
        if (!n.spec)
            continue;
        for (auto [fork, fs] :
             {std::pair{&n.data, &n.spec->data}, std::pair{&n.rsrc, &n.spec->rsrc}}) {
            if (fs->extents.empty())
                continue;
            for (const auto &e : fs->extents) {
                // The range is checked first because mark() does not do it.
                if (uint64_t(e.start) + e.count > p.totalBlocks || e.count == 0)
                    return invalid("an extent lies outside the volume", n.path);
                // One test finds overlaps with the reserved areas, with other explicit extents and
                // within the same fork, since all of them are already in the bitmap.
                if (!p.alloc.mark(e.start, e.count))
                    return invalid("explicit extents overlap something else on the volume", n.path);
            }
        }
    }
    if (!spec.playlistExtents.empty() && spec.bootCache.empty())
        return invalid("playlist extents without a boot-cache playlist");
    for (const auto &e : spec.playlistExtents) {
        if (uint64_t(e.start) + e.count > p.totalBlocks || e.count == 0)
            return invalid("an extent lies outside the volume", kPlaylistPath);
        // The playlist's extents are reserved at this point although its content is not known
        // until the other files have been placed.
        if (!p.alloc.mark(e.start, e.count))
            return invalid("explicit extents overlap something else on the volume", kPlaylistPath);
    }

    // Metadata: allocation file, journal, B-trees; in the metadata zone when
    // the volume has one.
    uint32_t hint = headBlocks;
    // One bit per block. The file is then rounded up to whole blocks, and the bits past the last
    // block stay zero.
    uint64_t bitmapBytes = ceilDiv(p.totalBlocks, 8);
    if (auto s = allocateSpecial(
            p, p.allocationFile, ceilDiv(bitmapBytes, B) * B, hint, "allocation file");
        !s)
        return s.error();
    if (spec.journaled) {
        p.journalBytes = spec.journalBytes ? spec.journalBytes : defaultJournalBytes(p.volumeBytes);
        // Rounded up to whole blocks, so the journal ends on a block boundary and its size matches
        // its extent.
        p.journalBytes = ceilDiv(p.journalBytes, B) * B;
        if (p.journalBytes < 8 * 4096 && p.journalBytes < 8ull * B)
            return invalid("the journal must be at least 32 KiB");
        if (auto s = allocateSpecial(p, p.journalInfo->data, B, hint, "journal info block"); !s)
            return s.error();
        p.journalInfo->data.blocks = 1;
        if (auto s = allocateSpecial(p, p.journal->data, p.journalBytes, hint, "journal"); !s)
            return s.error();
        // allocateSpecial may return up to eight pieces, but the journal info block has room for
        // one offset and one size. take() prefers a single run, so this fails only when there is
        // no run long enough.
        if (p.journal->data.extents.size() != 1)
            return Error::posix(ENOSPC, "no contiguous space for the journal");
        p.jibBlock = p.journalInfo->data.extents[0].start;
    }

    // Tree sizes from their records (catalog and attributes records have
    // their final sizes already; overflow records are counted from the
    // largest number of extents each fork can get).
    BTreeShape catShape;
    // Catalog nodes no smaller than a block (up to the largest node size):
    // some readers look for a node at the start of its block.
    catShape.nodeSize
        = spec.catalogNodeSize ? spec.catalogNodeSize : std::clamp<uint32_t>(B, 8192, 32768);
    catShape.maxKeyLength = kCatalogMaxKeyLength;
    catShape.variableIndexKeys = true;
    // Plain HFS Plus has 0 here. On HFSX the value tells readers how names were compared, and it
    // must agree with the sort in catalogRecords.
    catShape.keyCompareType
        = spec.hfsx ? (p.binaryKeys ? kKeyCompareBinary : kKeyCompareCaseFolding) : 0;
    BTreeShape extShape;
    extShape.nodeSize = spec.extentsNodeSize;
    extShape.maxKeyLength = kExtentsMaxKeyLength;
    BTreeShape attrShape;
    attrShape.nodeSize = spec.attributesNodeSize;
    attrShape.maxKeyLength = kAttributesMaxKeyLength;
    attrShape.variableIndexKeys = true;
    for (uint32_t ns : {catShape.nodeSize, extShape.nodeSize, attrShape.nodeSize}) {
        if (ns < 512 || ns > 32768 || !isPowerOfTwo(ns))
            return invalid("B-tree node sizes are powers of two from 512 to 32768 bytes");
    }

    auto attrRecords = attributeRecords(p);
    if (!attrRecords)
        return attrRecords.error();
    std::vector<BTreeRecord> extBound;
    for (const auto &up : p.nodes) {
        if (!up->spec)
            continue;
        for (const ForkSpec *fs : {&up->spec->data, &up->spec->rsrc}) {
            // A fork to be placed by the builder counts with the pieces it asks for, one with
            // explicit extents with their number.
            size_t n = fs->extents.empty() ? fs->pieces : fs->extents.size();
            // The positions do not matter, as these records are used for sizing alone and the real
            // ones are made after placement.
            std::vector<Extent> dummy(n, Extent{1, 1});
            overflowRecords(extBound, up->cnid, 0, dummy, false);
        }
    }
    const uint64_t vb = p.volumeBytes;
    uint32_t catNodes = btreeFitNodes(
        catalogRecords(p),
        catShape,
        treeMinNodes(spec.catalogBytes, vb, catShape.nodeSize, 4096, 64 * 1024, 8ull << 20));
    uint32_t extNodes = btreeFitNodes(
        extBound,
        extShape,
        treeMinNodes(spec.extentsBytes, vb, extShape.nodeSize, 8192, 32 * 1024, 4ull << 20));
    uint32_t attrNodes = btreeFitNodes(
        *attrRecords,
        attrShape,
        treeMinNodes(spec.attributesBytes, vb, attrShape.nodeSize, 8192, 32 * 1024, 4ull << 20));
    // btreeFitNodes signals a record too large for a node with UINT32_MAX. The test has to come
    // before the rounding, which would turn that mark into an ordinary number.
    if (catNodes == UINT32_MAX || extNodes == UINT32_MAX || attrNodes == UINT32_MAX)
        return invalid("a B-tree record does not fit its node size");
    // The rounded counts are kept and passed to buildBTree later, so each image has the size that
    // is allocated for it here.
    catNodes = roundNodes(catNodes, catShape.nodeSize, B);
    extNodes = roundNodes(extNodes, extShape.nodeSize, B);
    attrNodes = roundNodes(attrNodes, attrShape.nodeSize, B);
    catShape.clumpSize = extShape.clumpSize = attrShape.clumpSize = std::max<uint32_t>(B, 65536);
    if (auto s = allocateSpecial(
            p, p.extentsFile, uint64_t(extNodes) * extShape.nodeSize, hint, "extents file");
        !s)
        return s.error();
    if (auto s = allocateSpecial(
            p, p.catalogFile, uint64_t(catNodes) * catShape.nodeSize, hint, "catalog file");
        !s)
        return s.error();
    if (auto s = allocateSpecial(
            p, p.attributesFile, uint64_t(attrNodes) * attrShape.nodeSize, hint, "attributes file");
        !s)
        return s.error();

    // The hot-files tree, and the forks recorded in it, inside the zone.
    BTreeShape hotShape;
    hotShape.nodeSize = 4096;
    hotShape.maxKeyLength = kHotFilesMaxKeyLength;
    hotShape.btreeType = kBTreeTypeUser;
    std::vector<BTreeRecord> hotRecords;
    if (p.hotFilesNode) {
        hotRecords = hotFileRecords(p);
        HotFilesInfo info{};
        info.magic = kHotFilesMagic;
        info.version = 1;
        info.duration = 3600 * 60;
        info.threshold = 24;
        // 10 MiB expressed in blocks: 2560 with 4096-byte blocks.
        info.maxfileblks = uint32_t(std::min<uint64_t>(10 * 1024 * 1024 / B, 0xFFFFFFFF));
        info.maxfilecnt = 1000;
        const char tag[] = "CLUSTERED HOT FILES B-TREE     ";
        // The text has 31 characters, so the 32 bytes copied include its terminating zero.
        std::copy(tag, tag + 32, info.tag.begin());
        storeAt(hotShape.userData.data(), info);
        uint32_t nodes = roundNodes(btreeFitNodes(hotRecords, hotShape, 8), hotShape.nodeSize, B);
        p.hotFilesNode->data.content.kind = Content::Kind::Bytes;
        if (auto s = allocateSpecial(p,
                                     p.hotFilesNode->data,
                                     uint64_t(nodes) * hotShape.nodeSize,
                                     hint,
                                     "hot-files tree");
            !s)
            return s.error();
        // Files with a temperature follow the tree directly, ahead of ordinary data. Those with
        // explicit extents are left for the general loop, as their place is already fixed.
        for (const auto &up : p.nodes) {
            if (up->spec && up->spec->hotTemperature && up->spec->data.extents.empty()) {
                if (auto s = placeFork(p, up->data, up->spec->data, hint, up->path); !s)
                    return s.error();
            }
        }
    }

    // Ordinary data: from the end of the metadata zone on.
    uint32_t metaEnd = hint;
    // Skips what is left of the metadata zone, so ordinary data starts behind it. With no zone
    // this changes nothing.
    hint = std::max(hint, p.zoneBlocks);
    if (hint >= p.totalBlocks)
        hint = metaEnd;
    // Ordered by group number. Groups are placed after all ungrouped forks, in ascending order.
    std::map<uint32_t, std::vector<std::pair<Fork *, const ForkSpec *>>> groups;
    for (const auto &up : p.nodes) {
        CatNode &n = *up;
        if (!n.spec)
            continue;
        for (auto [fork, fs] :
             {std::pair{&n.data, &n.spec->data}, std::pair{&n.rsrc, &n.spec->rsrc}}) {
            if (fork->spec)
                continue; // placed with the hot files
            if (n.kind == EntryKind::Folder)
                continue;
            if (n.kind == EntryKind::Symlink && fork == &n.data && fs->content.size() == 0) {
                // The caller's spec cannot be changed, so a copy receives the link target as
                // content. Plan::ownedSpecs keeps the copy alive for the fork that points at it.
                ForkSpec link = *fs;
                link.content = Content::literal(n.spec->linkTarget);
                p.ownedSpecs.push_back(std::move(link));
                fs = &p.ownedSpecs.back();
            }
            if (fs->extents.empty() && fs->interleaveGroup) {
                groups[fs->interleaveGroup].push_back({fork, fs});
                continue;
            }
            if (auto s = placeFork(p, *fork, *fs, hint, n.path); !s)
                return s.error();
        }
        if (n.kind == EntryKind::Symlink && n.data.logicalSize == 0)
            return invalid("a symbolic link needs a target", n.path);
    }
    for (auto &[id, g] : groups) {
        if (auto s = placeInterleaved(p, g, hint); !s)
            return s.error();
    }
    // The overlap corruption: the second file's data sits inside the first's.
    if (overlap) {
        if (overlap->args.size() != 2 || !p.byPath.count(overlap->args[0])
            || !p.byPath.count(overlap->args[1]))
            return invalid("overlap takes two files of the volume");
        CatNode *a = p.byPath[overlap->args[0]];
        CatNode *b = p.byPath[overlap->args[1]];
        // The second file has to fit into one extent of the first, because it is given a single
        // extent starting at the same block.
        if (a->data.extents.empty() || b->data.blocks == 0
            || b->data.blocks > a->data.extents[0].count)
            return invalid("overlap needs a second file no larger than the first's first extent");
        // The second file's own blocks are released, so that the overlap is the only damage and no
        // blocks are left marked without an owner.
        for (const auto &e : b->data.extents)
            p.alloc.unmark(e.start, e.count);
        // The first file's blocks stay marked.
        p.alloc.mark(a->data.extents[0].start, a->data.extents[0].count);
        // Both files now claim the same blocks. Files are written in creation order, so the shared
        // blocks end up with the content of the one created later.
        b->data.extents = {{a->data.extents[0].start, b->data.blocks}};
    }

    // The boot-cache playlist: one entry per data extent of the named files.
    std::vector<uint8_t> playlist;
    if (p.playlistNode) {
        struct Ent
        {
            uint64_t off, len;
            uint32_t batch;
        };
        std::vector<Ent> ents;
        for (const auto &bc : spec.bootCache) {
            auto it = p.byPath.find(bc.path);
            if (it == p.byPath.end() || it->second->kind == EntryKind::Folder)
                return invalid("a boot-cache entry names no file of the volume", bc.path);
            // Trims the last extent to the content. A 10000-byte file in extents of two and one
            // 4096-byte blocks gives lengths 8192 and 1808, and blocks beyond the content give no
            // entry.
            uint64_t left = it->second->data.logicalSize;
            for (const auto &e : it->second->data.extents) {
                uint64_t n = std::min<uint64_t>(left, uint64_t(e.count) * B);
                // Offsets are in bytes from the start of the HFS Plus volume. They are final here,
                // since this runs after the placement of the files and after the overlap
                // corruption.
                if (n)
                    ents.push_back({uint64_t(e.start) * B, n, bc.batch});
                left -= n;
            }
        }
        // A 12-byte header, then 20 bytes per entry: offset and length in eight bytes each and the
        // batch in four.
        playlist.resize(12 + 20 * ents.size());
        bool le = spec.playlistLittleEndian;
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                playlist[at + size_t(i)] = uint8_t(le ? v >> (8 * i) : v >> (8 * (3 - i)));
        };
        auto put64 = [&](size_t at, uint64_t v) {
            for (int i = 0; i < 8; ++i)
                playlist[at + size_t(i)] = uint8_t(le ? v >> (8 * i) : v >> (8 * (7 - i)));
        };
        put32(0, kPlaylistMagic);
        put32(4, uint32_t(ents.size()));
        put32(8, 0);
        for (size_t i = 0; i < ents.size(); ++i) {
            put64(12 + 20 * i, ents[i].off);
            put64(12 + 20 * i + 8, ents[i].len);
            put32(12 + 20 * i + 16, ents[i].batch);
        }
        p.playlistNode->data.content
            = Content::literal(std::string(playlist.begin(), playlist.end()));
        Fork &f = p.playlistNode->data;
        f.logicalSize = playlist.size();
        f.blocks = uint32_t(ceilDiv(playlist.size(), B));
        // These extents were checked and marked earlier, so only their capacity is tested here.
        if (!spec.playlistExtents.empty()) {
            uint64_t have = 0;
            for (const auto &e : spec.playlistExtents)
                have += e.count;
            if (have < f.blocks)
                return invalid("the extents hold fewer blocks than the content needs",
                               kPlaylistPath);
            f.blocks = uint32_t(have);
            f.extents = spec.playlistExtents;
        } else {
            auto got = p.alloc.take(f.blocks, hint, UINT32_MAX);
            if (!got)
                return Error::posix(ENOSPC, got.error().message, kPlaylistPath);
            f.extents = *got;
        }
    }

    // Build the trees with the final extents.
    std::vector<BTreeRecord> extRecords;
    const Corruption *dropExt = findCorruption(spec, "extent-record-missing");
    CatNode *dropNode = nullptr;
    if (dropExt) {
        if (dropExt->args.empty() || !p.byPath.count(dropExt->args[0]))
            return invalid("extent-record-missing names no file of the volume");
        dropNode = p.byPath[dropExt->args[0]];
        // With eight extents or fewer the catalog record holds them all, and there would be no
        // overflow record to leave out.
        if (dropNode->data.extents.size() <= 8)
            return invalid("extent-record-missing needs a data fork of more than eight extents",
                           dropExt->args[0]);
    }
    for (const auto &up : p.nodes) {
        // dropNode is null without the corruption, so no node matches and nothing is dropped.
        overflowRecords(extRecords, up->cnid, kForkData, up->data.extents, up.get() == dropNode);
        overflowRecords(extRecords, up->cnid, kForkResource, up->rsrc.extents, false);
    }
    // An overflow record of an id no file has, left behind by a deletion.
    for (const auto &c : spec.corruptions) {
        if (c.kind != "extent-record-orphan")
            continue;
        auto id = c.args.empty() ? Result<uint64_t>(invalid("extent-record-orphan takes an id"))
                                 : parseNumber(c.args[0]);
        if (!id)
            return id.error();
        ExtentRecord r{};
        std::vector<uint8_t> d(sizeof r);
        storeAt(d.data(), r);
        // The record itself is all zeros; only its key names the id. Start block 8 is where a fork
        // with eight one-block extents would continue.
        extRecords.push_back({extentKey(uint32_t(*id), kForkData, 8), std::move(d)});
    }
    // Key order of the extents tree: file id, fork type, start block. The nodes already come in id
    // order, but an orphan record is appended last and has to be moved to its place.
    std::sort(extRecords.begin(), extRecords.end(), [](const BTreeRecord &a, const BTreeRecord &b) {
        ExtentKey ka = loadAt<ExtentKey>(a.key.data()), kb = loadAt<ExtentKey>(b.key.data());
        if (ka.fileID.get() != kb.fileID.get())
            return ka.fileID.get() < kb.fileID.get();
        if (ka.forkType != kb.forkType)
            return ka.forkType < kb.forkType;
        return ka.startBlock.get() < kb.startBlock.get();
    });
    auto extImg = buildBTree(extRecords, extShape, extNodes);
    if (!extImg)
        return extImg.error();
    // The records are made again because the forks had no extents when the tree was sized.
    auto catImg = buildBTree(catalogRecords(p), catShape, catNodes);
    if (!catImg)
        return catImg.error();
    auto attrImg = buildBTree(*attrRecords, attrShape, attrNodes);
    if (!attrImg)
        return attrImg.error();
    std::vector<uint8_t> hotImg;
    if (p.hotFilesNode) {
        auto h = buildBTree(
            hotRecords, hotShape, uint32_t(p.hotFilesNode->data.logicalSize / hotShape.nodeSize));
        if (!h)
            return h.error();
        hotImg = std::move(h->bytes);
        // The hot-files tree is an ordinary file in the catalog, so it becomes fork content and is
        // written and hashed with the other files.
        p.hotFilesNode->data.content = Content::literal(std::string(hotImg.begin(), hotImg.end()));
    }
    // Damage is done to the finished images, so everything else in the tree stays as it was built.
    for (const auto &c : spec.corruptions) {
        if (c.kind != "btree-header" && c.kind != "key-order" && c.kind != "node-bitmap")
            continue;
        std::string tree = c.args.empty() ? "" : c.args[0];
        std::vector<uint8_t> *img = tree == "catalog"      ? &catImg->bytes
                                    : tree == "extents"    ? &extImg->bytes
                                    : tree == "attributes" ? &attrImg->bytes
                                                           : nullptr;
        uint32_t ns = tree == "catalog"   ? catShape.nodeSize
                      : tree == "extents" ? extShape.nodeSize
                                          : attrShape.nodeSize;
        if (!img)
            return invalid(c.kind + " names catalog, extents or attributes", tree);
        if (auto s = corruptTree(c, *img, ns); !s)
            return s.error();
    }

    // Journal info block and an empty journal.
    std::vector<uint8_t> jib, jhdr;
    if (spec.journaled) {
        jib.assign(B, 0);
        JournalInfoBlock j{};
        j.flags = kJournalInFS | (spec.journalNeedsInit ? kJournalNeedInit : 0);
        // Counted from the start of the HFS Plus volume, not from the start of the target or a
        // wrapper.
        j.offset = uint64_t(p.journal->data.extents[0].start) * B;
        j.size = p.journalBytes;
        storeAt(jib.data(), j);
        p.journalInfo->data.logicalSize = B;
        p.journalInfo->data.content = Content::literal(std::string(jib.begin(), jib.end()));

        const uint32_t jhdrSize = 512;
        JournalHeader h{};
        h.magic = kJournalMagic;
        h.endian = kJournalEndian;
        // start and end are equal in an empty journal, and the first transaction would go right
        // after the 512-byte header. The journal-dirty corruption moves end on by 4096, so the
        // journal seems to hold something to replay.
        h.start = jhdrSize;
        h.end = jhdrSize;
        h.size = p.journalBytes;
        h.blhdrSize = 4096;
        h.jhdrSize = jhdrSize;
        if (findCorruption(spec, "journal-dirty"))
            h.end = jhdrSize + 4096;
        // The checksum is computed with its own field at zero, so it must not be filled in before
        // the sum below.
        h.checksum = 0;
        jhdr.assign(jhdrSize, 0);
        storeAt(jhdr.data(), h);
        if (spec.journalLittleEndian) {
            // Every field in the other order; the checksum is over the bytes
            // as they are stored.
            static const std::pair<size_t, size_t> fields[]
                = {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 4}, {36, 4}, {40, 4}};
            // Each pair is a field's offset and size, and reversing its bytes in place changes the
            // order. This comes before the checksum, which covers the stored form.
            for (auto [at, size] : fields)
                std::reverse(jhdr.begin() + at, jhdr.begin() + at + size);
        }
        const uint32_t sum = journalChecksum(jhdr.data(), sizeof h);
        // Offset 36 is the checksum field, written in the same byte order as the others.
        for (size_t i = 0; i < 4; ++i)
            jhdr[36 + i] = uint8_t(spec.journalLittleEndian ? sum >> (8 * i) : sum >> (24 - 8 * i));
        p.journal->data.logicalSize = p.journalBytes;
        // The journal's content is its header followed by zeros; a journal
        // left for the first mount has no header yet.
        if (spec.journalNeedsInit)
            std::fill(jhdr.begin(), jhdr.end(), 0);
        p.journal->data.content = Content::literal(std::string(jhdr.begin(), jhdr.end()));
        // Longer than the literal bytes, so Content::fill supplies the zeros after the header and
        // the journal need not be held in memory.
        p.journal->data.content.length = p.journalBytes;
    }

    // Bitmap and header.
    std::vector<uint8_t> bitmap = p.alloc.bitmap(size_t(p.allocationFile.logicalSize));
    // The bitmap was taken after the last allocation; any block allocated from here on would be in
    // use but shown as free.
    for (const auto &c : spec.corruptions) {
        if (c.kind != "bitmap-bit")
            continue;
        auto v = c.args.empty() ? Result<uint64_t>(invalid("bitmap-bit takes a block number"))
                                : parseNumber(c.args[0]);
        if (!v)
            return v.error();
        if (*v >= p.totalBlocks)
            return invalid("bitmap-bit names a block beyond the volume", c.args[0]);
        bitmap[*v / 8] ^= uint8_t(0x80 >> (*v % 8));
    }
    // Counted from the allocator and not from the bytes above, so a flipped bitmap bit makes the
    // bitmap and the header's free count disagree.
    uint32_t freeBlocks = p.alloc.freeCount();

    VolumeHeader vh{};
    vh.signature = spec.hfsx ? kSigHFSX : kSigHFSPlus;
    vh.version = spec.hfsx ? kVersionHFSX : kVersionHFSPlus;
    vh.attributes = kAttrUnmounted | (spec.journaled ? kAttrJournaled : 0);
    vh.lastMountedVersion = spec.journaled ? kLastMountedJournaled : kLastMountedPlain;
    vh.journalInfoBlock = p.jibBlock;
    vh.createDate = vh.modifyDate = vh.checkedDate = p.date;
    // The header's totals leave out the root folder but include the journal, hot-files and
    // playlist files the builder added.
    uint32_t files = 0, folders = 0;
    for (const auto &up : p.nodes) {
        if (up->cnid == kRootFolderID)
            continue;
        (up->kind == EntryKind::Folder ? folders : files) += 1;
    }
    vh.fileCount = files;
    vh.folderCount = folders;
    vh.blockSize = B;
    vh.totalBlocks = p.totalBlocks;
    vh.freeBlocks = freeBlocks;
    // The end of the metadata, which is where a search for free blocks may start.
    vh.nextAllocation = metaEnd;
    vh.rsrcClumpSize = vh.dataClumpSize = std::max<uint32_t>(B, 65536);
    vh.nextCatalogID = p.nextCnid;
    vh.writeCount = 1;
    vh.encodingsBitmap = 1;
    // The volume id takes the last two words of the Finder info; the manifest's UUID is derived
    // from the same eight bytes.
    vh.finderInfo[6] = uint32_t(loadAt<be32>(p.volumeId.data()));
    vh.finderInfo[7] = uint32_t(loadAt<be32>(p.volumeId.data() + 4));
    setForkData(vh.allocationFile, p.allocationFile);
    setForkData(vh.extentsFile, p.extentsFile);
    setForkData(vh.catalogFile, p.catalogFile);
    setForkData(vh.attributesFile, p.attributesFile);
    // Has to follow the setForkData calls, which set the clump size to 0.
    vh.allocationFile.clumpSize = vh.extentsFile.clumpSize = vh.catalogFile.clumpSize
        = vh.attributesFile.clumpSize = std::max<uint32_t>(B, 65536);
    for (const auto &c : spec.corruptions) {
        if (c.kind == "free-count") {
            auto v = c.args.empty() ? Result<uint64_t>(invalid("free-count takes a difference"))
                                    : parseNumber(c.args[0]);
            if (!v)
                return v.error();
            // The free count is built from the true number plus a signed difference: 1000 free
            // blocks and "-5" give 995.
            vh.freeBlocks = uint32_t(int64_t(freeBlocks) + int64_t(*v));
        } else if (c.kind == "header-counts") {
            if (c.args.size() != 2)
                return invalid("header-counts takes a file and a folder difference");
            auto f = parseNumber(c.args[0]), d = parseNumber(c.args[1]);
            if (!f)
                return f.error();
            if (!d)
                return d.error();
            vh.fileCount = uint32_t(int64_t(files) + int64_t(*f));
            vh.folderCount = uint32_t(int64_t(folders) + int64_t(*d));
        } else if (c.kind == "unmounted-bit") {
            vh.attributes = vh.attributes.get() & ~kAttrUnmounted;
        } else if (c.kind == "inconsistent-bit") {
            vh.attributes = vh.attributes.get() | kAttrInconsistent;
        }
    }

    // Write: file data, then metadata, then the headers.
    Writer w(fd->get(), target.offset, fresh);
    // Headers come last, after file data and metadata, so until the end no new header describes
    // content that is still missing.
    for (const auto &up : p.nodes) {
        if (up->kind == EntryKind::Folder)
            continue;
        for (Fork *f : {&up->data, &up->rsrc}) {
            if (auto s = writeFork(p, w, *f); !s)
                return s.error();
        }
    }
    if (auto s = writeImage(p, w, p.allocationFile, bitmap); !s)
        return s.error();
    if (auto s = writeImage(p, w, p.extentsFile, extImg->bytes); !s)
        return s.error();
    if (auto s = writeImage(p, w, p.catalogFile, catImg->bytes); !s)
        return s.error();
    if (auto s = writeImage(p, w, p.attributesFile, attrImg->bytes); !s)
        return s.error();

    // Zeros for the two boot sectors. A wrapped volume uses them further down, where the start of
    // the target belongs to the wrapper.
    std::vector<uint8_t> area(1024, 0);
    if (!p.spec.wrapper) {
        // The boot blocks are cleared so no earlier signature lingers.
        if (auto s = pwriteFull(fd->get(), area.data(), area.size(), target.offset); !s)
            return s.error();
    }
    std::vector<uint8_t> hdr(512);
    storeAt(hdr.data(), vh);
    // The header always lies 1024 bytes into the HFS Plus volume; with a wrapper the volume's own
    // offset is added.
    if (auto s = pwriteFull(fd->get(), hdr.data(), 512, target.offset + p.volumeOffset + 1024); !s)
        return s.error();
    if (findCorruption(spec, "alternate-header-signature")) {
        // A copy with its two signature bytes cleared, so the main header stays intact. The
        // alternate-header-missing corruption writes nothing at all, and the place keeps whatever
        // bytes it had.
        std::vector<uint8_t> alt = hdr;
        alt[0] = alt[1] = 0;
        if (auto s = pwriteFull(
                fd->get(), alt.data(), 512, target.offset + p.volumeOffset + p.volumeBytes - 1024);
            !s)
            return s.error();
    } else if (!findCorruption(spec, "alternate-header-missing")) {
        if (auto s = pwriteFull(
                fd->get(), hdr.data(), 512, target.offset + p.volumeOffset + p.volumeBytes - 1024);
            !s)
            return s.error();
    }

    if (spec.wrapper) {
        MasterDirectoryBlock m{};
        m.sigWord = kSigHFS;
        m.createDate = m.modifyDate = p.date;
        m.attributes = uint16_t(kHFSAttrUnmounted | kHFSAttrSparedBlocks);
        // Sectors 0 and 1 are boot blocks and sector 2 is this directory block, so the bitmap
        // starts at 3, as planGeometry assumed when it placed the first block.
        m.bitmapStart = 3;
        m.allocBlocks = p.wrapBlocks;
        m.allocBlockSize = p.wrapBlockSize;
        m.clumpSize = p.wrapBlockSize;
        m.firstAllocBlock = p.wrapFirstSector;
        m.nextCatalogID = kFirstUserID;
        // The embedded volume takes up every wrapper block, so none is free; the embed fields and
        // the bitmap below say the same.
        m.freeBlocks = 0;
        std::string nm;
        // Works on bytes: a colon and each byte outside ASCII become an underscore, so a two-byte
        // UTF-8 character gives two of them.
        for (char c : spec.name)
            nm += (uint8_t(c) < 0x80 && c != ':') ? c : '_';
        // An HFS volume name holds at most 27 characters, with its length in the byte in front.
        nm = nm.substr(0, 27);
        m.volumeName[0] = uint8_t(nm.size());
        std::copy(nm.begin(), nm.end(), m.volumeName.begin() + 1);
        m.writeCount = 1;
        m.embedSigWord = spec.hfsx ? kSigHFSX : kSigHFSPlus;
        m.embedStartBlock = 0;
        m.embedBlockCount = p.wrapBlocks;
        std::vector<uint8_t> blk(512, 0);
        storeAt(blk.data(), m);
        if (auto s = pwriteFull(fd->get(), area.data(), 1024, target.offset); !s)
            return s.error();
        if (auto s = pwriteFull(fd->get(), blk.data(), 512, target.offset + 1024); !s)
            return s.error();
        // The alternate directory block, 1024 bytes before the end of the target. planGeometry
        // kept this space out of the embedded volume.
        if (auto s = pwriteFull(fd->get(), blk.data(), 512, target.offset + p.targetBytes - 1024);
            !s)
            return s.error();
        // The wrapper's own bitmap: every block belongs to the embedded volume.
        std::vector<uint8_t> wb(size_t(p.wrapBitmapSectors) * 512, 0);
        for (uint32_t b = 0; b < p.wrapBlocks; ++b)
            wb[b / 8] |= uint8_t(0x80 >> (b % 8));
        if (auto s = pwriteFull(fd->get(), wb.data(), wb.size(), target.offset + 3 * 512); !s)
            return s.error();
    }
    // EINVAL means the descriptor does not support syncing, which is no failure of the write;
    // other errors are reported.
    if (::fsync(fd->get()) != 0 && errno != EINVAL)
        return Error::fromErrno("cannot flush the target", target.path);

    // What was written.
    Manifest m;
    m.name = spec.name;
    m.signature = spec.hfsx ? kSigHFSX : kSigHFSPlus;
    m.blockSize = B;
    m.totalBlocks = p.totalBlocks;
    // Taken from the header, so a free-count corruption shows up here as it does on disk.
    m.freeBlocks = vh.freeBlocks;
    // Counted from the start of the target file or device, including the caller's offset and the
    // wrapper's area.
    m.volumeOffset = target.offset + p.volumeOffset;
    m.volumeBytes = p.volumeBytes;
    m.journaled = spec.journaled;
    m.wrapped = spec.wrapper;
    m.uuid = volumeUuid(p.volumeId);
    // Special files have no catalog entry, so they get a name in parentheses. Their hash is empty
    // because they are written as images.
    auto special = [&](const char *path, uint32_t id, const Fork &f) {
        ManifestEntry e;
        e.path = path;
        e.cnid = id;
        e.data = manifestFork(f);
        m.specialFiles.push_back(e);
    };
    special("(allocation)", kAllocationFileID, p.allocationFile);
    special("(extents)", kExtentsFileID, p.extentsFile);
    special("(catalog)", kCatalogFileID, p.catalogFile);
    special("(attributes)", kAttributesFileID, p.attributesFile);
    // In creation order, the root first. The files the builder added are listed along with the
    // entries of the spec, and folders have empty forks.
    for (const auto &up : p.nodes) {
        ManifestEntry e;
        e.path = up->path;
        e.cnid = up->cnid;
        e.parent = up->parent;
        e.kind = up->kind;
        e.data = manifestFork(up->data);
        e.rsrc = manifestFork(up->rsrc);
        m.entries.push_back(std::move(e));
    }
    return m;
}

} // namespace kr::hfsbuild
