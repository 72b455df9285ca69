/*
 * Examines an HFS Plus or HFSX volume in an image file or block device, opened read-only, and
 * collects problems as findings with a code, a message and a place. verify() drives the work: the
 * headers give the geometry, the extents tree gives the overflow records other forks may need, and
 * then come the catalog, attributes, hot-files tree and journal. Along the way claim() marks
 * blocks in m_used, which checkBitmap() finally compares with the bitmap on disk. checkTree()
 * hands out leaf records that point into the tree's buffer, so that buffer must outlive them.
 * compareManifest() relies on the entries the catalog pass built, so it belongs after verify().
 */
#include "platform/hfsbuild/verifier.h"

#include "platform/fileio.h"
#include "platform/hfsbuild/hfsformat.h"
#include "platform/hfsbuild/names.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <set>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace kr::hfsbuild {

// Codes with their general descriptions. add() does not look a code up here, so a new code used
// there has to be entered in this list by hand. The list is built on the first call and lives
// until the program ends, so the reference stays valid.
const std::vector<FindingCode> &findingCodes()
{
    static const std::vector<FindingCode> codes = {
        {"READ_ERROR", "part of the volume could not be read"},
        {"WRAP_MDB", "the HFS wrapper's master directory block is invalid"},
        {"VH_SIGNATURE", "no HFS Plus or HFSX signature and version at byte 1024"},
        {"VH_BLOCK_SIZE", "the block size is not a power of two from 512 to 65536"},
        {"VH_GEOMETRY", "the volume's blocks reach beyond its device"},
        {"VH_FREE_RANGE", "the free-block count exceeds the total"},
        {"VH_NOT_CLEAN", "the volume was not unmounted cleanly"},
        {"VH_INCONSISTENT", "the volume is marked inconsistent"},
        {"VH_COUNTS", "the header's file or folder count differs from the catalog"},
        {"VH_NEXT_CNID", "the next catalog node ID is not above every ID in use"},
        {"ALT_MISSING", "no alternate volume header 1024 bytes before the volume's end"},
        {"ALT_MISMATCH", "the alternate volume header differs from the primary"},
        {"FORK_EXTENT_RANGE", "an extent lies outside the volume or is malformed"},
        {"FORK_BLOCK_COUNT", "a fork's extents do not add up to its block count"},
        {"FORK_SIZE", "a fork's logical size exceeds its allocated blocks"},
        {"EXTENT_OVERLAP", "two forks or reserved areas share blocks"},
        {"EXTENT_RECORD_MISSING", "an overflow extent record a fork needs is missing"},
        {"EXTENT_RECORD_ORPHAN", "an overflow extent record belongs to no fork"},
        {"BT_HEADER", "a B-tree header node or header field is wrong"},
        {"BT_NODE", "a B-tree node is malformed or reached twice"},
        {"BT_KEY_ORDER", "B-tree keys are out of order"},
        {"BT_INDEX_KEY", "an index record's key differs from its child's first key"},
        {"BT_LINKS", "sibling links of a B-tree level are broken"},
        {"BT_MAP", "the B-tree node map differs from the nodes in use"},
        {"CAT_RECORD", "a catalog record has a bad type or size"},
        {"CAT_ROOT", "the root folder or its thread is missing or misnamed"},
        {"CAT_DUP_CNID", "two catalog records have the same ID"},
        {"CAT_THREAD_MISSING", "a file or folder has no thread record"},
        {"CAT_THREAD_MISMATCH", "a thread record disagrees with its file or folder record"},
        {"CAT_ORPHAN_THREAD", "a thread record names no file or folder"},
        {"CAT_PARENT_MISSING", "a record's parent folder does not exist"},
        {"CAT_VALENCE", "a folder's valence differs from its children"},
        {"CAT_FOLDER_COUNT", "an HFSX folder's folder count or its flag is wrong"},
        {"ATTR_RECORD", "an attribute record is malformed"},
        {"ATTR_ORPHAN", "an attribute belongs to no file or folder"},
        {"JNL_INFO", "the journal info block is invalid"},
        {"JNL_HEADER", "the journal header is invalid"},
        {"JNL_NOT_EMPTY", "the journal holds transactions"},
        {"BITMAP_LEAK", "blocks are marked in use that nothing uses"},
        {"BITMAP_MISSING", "blocks in use are marked free"},
        {"FREE_COUNT", "the free-block count differs from the bitmap"},
        {"MANIFEST_MISSING", "an entry of the manifest is not on the volume"},
        {"MANIFEST_MISMATCH", "an entry differs from the manifest"},
    };
    return codes;
}

namespace {

// Widens its argument to 64 bits so that block counts, byte offsets and on-disk header fields can
// share one helper.
std::string num(uint64_t v)
{
    return std::to_string(v);
}

} // namespace

// The volume may start at an offset inside the target, and a size of 0 means everything from there
// to the end. Only the range is settled here; no byte of the volume is read until verify().
Result<Verifier> Verifier::open(const std::string &path, uint64_t offset, uint64_t size)
{
    auto fd = openFile(path, O_RDONLY);
    if (!fd)
        return fd.error();
    struct stat st
    {};
    if (::fstat(fd->get(), &st) != 0)
        return Error::fromErrno("cannot examine the target", path);
    uint64_t avail = uint64_t(st.st_size);
    // For a block device st_size does not give the capacity, so the kernel is asked and its answer
    // replaces the value.
    if (S_ISBLK(st.st_mode) && ::ioctl(fd->get(), BLKGETSIZE64, &avail) != 0)
        return Error::fromErrno("cannot read the device size", path);
    // Tested before the subtraction below, so avail - offset cannot wrap and is at least 1.
    if (offset >= avail)
        return Error::posix(EINVAL, "the offset lies beyond the target", path);
    Verifier v;
    v.m_path = path;
    v.m_fd = std::move(*fd);
    v.m_base = offset;
    v.m_size = size ? size : avail - offset;
    if (offset + v.m_size > avail)
        return Error::posix(EINVAL, "the volume reaches beyond the target", path);
    return v;
}

void Verifier::add(const char *code, std::string message, std::string where)
{
    m_findings.push_back({code, std::move(message), std::move(where)});
}

bool Verifier::hasCode(const std::string &code) const
{
    return std::any_of(
        m_findings.begin(), m_findings.end(), [&](const Finding &f) { return f.code == code; });
}

// One line per finding in the order of discovery, with code, message and place separated by tabs.
// An empty place leaves the line ending in a tab.
std::string Verifier::table() const
{
    std::string out;
    for (const auto &f : m_findings)
        out += f.code + "\t" + f.message + "\t" + f.where + "\n";
    return out;
}

// Offsets count from m_base, the start of the volume area in the target. A short read is turned
// into an error, so on success the caller holds exactly the number of bytes it asked for.
Result<std::vector<uint8_t>> Verifier::readAt(uint64_t offset, size_t size) const
{
    std::vector<uint8_t> buf(size);
    if (offset + size > m_size)
        return Error::posix(EINVAL, "read beyond the volume", "offset " + num(offset));
    auto got = preadFull(m_fd.get(), buf.data(), size, m_base + offset);
    if (!got)
        return got.error();
    if (*got != size)
        return Error::posix(EIO, "short read", "offset " + num(offset));
    return buf;
}

// Joins the extents in list order and stops after size bytes. With 4096-byte blocks, a size of
// 10000 and extents of 2 and 1 blocks, it reads 8192 bytes and then 1808. Extents that hold too
// little give an error, not a shorter buffer.
Result<std::vector<uint8_t>> Verifier::readExtents(const std::vector<Extent> &ext,
                                                   uint64_t size) const
{
    std::vector<uint8_t> out;
    out.reserve(size_t(size));
    for (const auto &e : ext) {
        if (out.size() >= size)
            break;
        // forkExtents() passes extents on without a range test and claim() merely reports bad
        // ones, so the range has to be tested again before reading.
        if (uint64_t(e.start) + e.count > m_total)
            return Error::posix(EINVAL, "extent outside the volume");
        uint64_t n = std::min<uint64_t>(uint64_t(e.count) * m_B, size - out.size());
        auto part = readAt(m_volStart + uint64_t(e.start) * m_B, size_t(n));
        if (!part)
            return part.error();
        out.insert(out.end(), part->begin(), part->end());
    }
    if (out.size() < size)
        return Error::posix(EINVAL, "the extents hold fewer bytes than the fork's size");
    return out;
}

// ---------------------------------------------------------------------------

bool Verifier::checkHeaders()
{
    // The sector at byte 1024 decides what kind of volume this is, and it needs 1536 bytes to be
    // complete. A false result from this method means the geometry is unknown, and verify() then
    // stops.
    auto first = readAt(0, 2048 <= m_size ? 2048 : size_t(m_size));
    if (!first || first->size() < 1536) {
        add("READ_ERROR", "the volume header cannot be read");
        return false;
    }
    m_volStart = 0;
    m_volBytes = m_size;
    // A wrapper's master directory block and a bare volume's header both stand at byte 1024, so
    // the signature word tells them apart.
    auto mdb = loadAt<MasterDirectoryBlock>(first->data() + 1024);
    if (mdb.sigWord == kSigHFS) {
        uint16_t emb = mdb.embedSigWord;
        uint32_t abs = mdb.allocBlockSize;
        if (emb != kSigHFSPlus && emb != kSigHFSX) {
            add("WRAP_MDB", "an HFS volume without an embedded HFS Plus volume");
            return false;
        }
        // Excluding zero keeps the remainder from dividing by zero. The embedded extent is added
        // in 32 bits so the sum of start and count is not cut off before it is compared.
        if (abs == 0 || abs % 512 != 0
            || uint32_t(mdb.embedStartBlock) + mdb.embedBlockCount > mdb.allocBlocks) {
            add("WRAP_MDB", "the wrapper's block size or embedded extent is invalid");
            return false;
        }
        // The wrapper counts its first allocation block in 512-byte sectors and the embedded start
        // in its own allocation blocks. With first block 20, block size 4096 and embedded start 3,
        // the volume begins at 20 * 512 + 3 * 4096 = 22528.
        m_volStart = uint64_t(mdb.firstAllocBlock) * 512 + uint64_t(abs) * mdb.embedStartBlock;
        m_volBytes = uint64_t(abs) * mdb.embedBlockCount;
        if (m_volStart + m_volBytes > m_size) {
            add("WRAP_MDB", "the embedded volume reaches beyond the device");
            return false;
        }
        // A missing backup block is reported without stopping, because nothing later is derived
        // from it.
        auto alt = readAt(m_size - 1024, 512);
        if (!alt || loadAt<be16>(alt->data()) != kSigHFS)
            add("WRAP_MDB", "the wrapper has no alternate master directory block");
    }
    auto hb = readAt(m_volStart + 1024, 512);
    if (!hb) {
        add("READ_ERROR", "the volume header cannot be read");
        return false;
    }
    m_vh = loadAt<VolumeHeader>(hb->data());
    uint16_t sig = m_vh.signature, ver = m_vh.version;
    // Each signature goes with its own version; a mixed pair is refused as well.
    if (!((sig == kSigHFSPlus && ver == kVersionHFSPlus)
          || (sig == kSigHFSX && ver == kVersionHFSX))) {
        add("VH_SIGNATURE",
            "no HFS Plus or HFSX volume header",
            "signature " + num(sig) + " version " + num(ver));
        return false;
    }
    m_B = m_vh.blockSize;
    m_total = m_vh.totalBlocks;
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6144 & 6143
    // leaves 4096.
    if (m_B < 512 || m_B > 65536 || (m_B & (m_B - 1)) != 0) {
        add("VH_BLOCK_SIZE", "invalid block size", num(m_B));
        return false;
    }
    // Once this passes, m_total is at least 1 and every block below it lies within the volume, so
    // later range tests need only compare with m_total. The product is formed in 64 bits because
    // it can exceed 32.
    if (m_total == 0 || uint64_t(m_total) * m_B > m_volBytes) {
        add("VH_GEOMETRY",
            "the volume's blocks reach beyond its device",
            num(m_total) + " blocks of " + num(m_B));
        return false;
    }
    // From here on the findings do not affect the geometry, so checking goes on after them.
    if (m_vh.freeBlocks > m_total)
        add("VH_FREE_RANGE", "more free blocks than blocks", num(m_vh.freeBlocks));
    uint32_t attrs = m_vh.attributes;
    if (!(attrs & kAttrUnmounted))
        add("VH_NOT_CLEAN", "the unmounted-cleanly attribute is clear");
    if ((attrs & kAttrInconsistent) || m_vh.lastMountedVersion == fourCC("FSK!"))
        add("VH_INCONSISTENT", "the volume is marked inconsistent");
    // verify() sets this again only for HFSX, so a plain HFS Plus volume keeps the non-binary name
    // order.
    m_binaryKeys = false; // decided from the catalog's header

    // The copy is located from the end of the volume's bytes, not from the end of its last block;
    // the two differ when the size is not a multiple of the block size. All 512 bytes must equal
    // the primary header.
    auto alt = readAt(m_volStart + m_volBytes - 1024, 512);
    if (!alt) {
        add("ALT_MISSING", "the alternate volume header cannot be read");
    } else {
        uint16_t as = loadAt<be16>(alt->data());
        if (as != kSigHFSPlus && as != kSigHFSX)
            add("ALT_MISSING",
                "no alternate volume header",
                "offset " + num(m_volStart + m_volBytes - 1024));
        else if (!std::equal(alt->begin(), alt->end(), hb->begin()))
            add("ALT_MISMATCH", "the alternate volume header differs from the primary");
    }
    return true;
}

// Records blocks as used by `owner`; a block used twice is an overlap.
void Verifier::claim(const std::vector<Extent> &ext, const std::string &owner)
{
    size_t ownerIndex = m_owner.size();
    m_owner.push_back(owner);
    for (const auto &e : ext) {
        if (e.count == 0)
            continue;
        // An extent out of range is reported and skipped, since marking it would index m_used past
        // its end.
        if (uint64_t(e.start) + e.count > m_total) {
            add("FORK_EXTENT_RANGE",
                "an extent lies outside the volume",
                owner + " " + num(e.start) + "+" + num(e.count));
            continue;
        }
        uint64_t b = e.start, end = uint64_t(e.start) + e.count;
        bool overlapped = false;
        // Marks up to 64 blocks per step, one word of m_used at a time. For start 60 and count 10
        // the first step sets bits 60 to 63 of word 0, and the second sets bits 0 to 5 of word 1.
        while (b < end) {
            uint64_t w = b / 64, bit = b % 64;
            uint64_t n = std::min<uint64_t>(64 - bit, end - b);
            // Shifting a 64-bit value by 64 is undefined, so a full word gets its mask directly. n
            // can be 64 only when bit is 0, so the outer shift loses nothing.
            uint64_t mask = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << bit;
            if (m_used[w] & mask)
                overlapped = true;
            m_used[w] |= mask;
            b += n;
        }
        // One finding per extent however many blocks collide. It names the later claimant; the
        // bitmap does not keep who marked a block first.
        if (overlapped)
            add("EXTENT_OVERLAP",
                "blocks are used twice",
                owner + " " + num(e.start) + "+" + num(e.count));
    }
    (void) ownerIndex;
}

// Lists a fork's extents: those in the fork record first, then those from m_overflow until the sum
// reaches totalBlocks. Overflow records it uses are marked, which is how verify() later tells the
// orphans. With report false nothing is added to the findings, as suits a fork already reported
// on. Block ranges are left to claim().
std::vector<Extent> Verifier::forkExtents(
    const ForkData &fd, uint32_t fileID, uint8_t forkType, const std::string &where, bool report)
{
    std::vector<Extent> out;
    uint64_t sum = 0;
    bool ended = false;
    for (const auto &d : fd.extents) {
        uint32_t s = d.startBlock, c = d.blockCount;
        if (c == 0) {
            ended = true;
            continue;
        }
        // The late extent still joins the list and the sum, so its blocks are claimed and read
        // like the others.
        if (ended && report)
            add("FORK_EXTENT_RANGE", "an extent follows an empty one", where);
        out.push_back({s, c});
        sum += c;
    }
    uint32_t total = fd.totalBlocks;
    bool missing = false;
    // Overflow is consulted only when the fork record is full and blocks are still lacking. If
    // eight extents hold 60 of 100 blocks, the record wanted is the one starting at fork block 60.
    // Each pass raises sum or sets ended, so the loop finishes.
    while (sum < total && !ended && out.size() >= 8) {
        // The next overflow record must begin at the fork block `sum`.
        auto it = std::find_if(m_overflow.begin(), m_overflow.end(), [&](const Overflow &o) {
            return o.fileID == fileID && o.forkType == forkType && o.startBlock == sum;
        });
        if (it == m_overflow.end()) {
            missing = true;
            if (report)
                add("EXTENT_RECORD_MISSING",
                    "no overflow extent record at fork block " + num(sum),
                    where);
            break;
        }
        // Records still unmarked when all forks have been walked become EXTENT_RECORD_ORPHAN
        // findings.
        it->used = true;
        for (const auto &d : it->rec) {
            if (d.blockCount == 0) {
                ended = true;
                continue;
            }
            out.push_back({d.startBlock, d.blockCount});
            sum += d.blockCount;
        }
    }
    // A missing record already explains the shortage, so the count is not reported a second time.
    // The test catches too many blocks as well as too few.
    if (report && !missing && sum != total)
        add("FORK_BLOCK_COUNT",
            "extents hold " + num(sum) + " blocks, the fork says " + num(total),
            where);
    // Two blocks of 4096 allow a logical size up to 8192; 8193 is reported.
    if (report && uint64_t(fd.logicalSize) > uint64_t(total) * m_B)
        add("FORK_SIZE",
            "logical size " + num(fd.logicalSize) + " exceeds " + num(total) + " blocks",
            where);
    return out;
}

// ---------------------------------------------------------------------------
// B-trees.

bool Verifier::keyValid(KeyKind kind, const uint8_t *k, size_t n) const
{
    // The length field at the front does not count its own two bytes, hence the + 2 wherever a
    // key's full size is needed. Readers of a key's name and numbers depend on this check having
    // passed.
    if (n < 2)
        return false;
    size_t kl = loadAt<be16>(k);
    if (kl + 2 > n)
        return false;
    switch (kind) {
    case KeyKind::Catalog: {
        if (kl < 6)
            return false;
        // The name length is in 16-bit units and must account for the whole key: a three-unit name
        // needs a key length of 6 + 2 * 3 = 12. Because of the exact match, reading the name
        // cannot leave the record.
        size_t nl = loadAt<be16>(k + 6);
        return nl <= 255 && 6 + 2 * nl == kl;
    }
    case KeyKind::Extents:
    case KeyKind::HotFiles:
        // Both kinds have keys of one fixed size, so the length field admits a single value.
        return kl == 10;
    case KeyKind::Attributes: {
        if (kl < 12)
            return false;
        // Same rule as for the catalog, with 12 fixed bytes before the name and at most 127 units:
        // a three-unit name gives a key length of 18.
        size_t nl = loadAt<be16>(k + 12);
        return nl <= 127 && 12 + 2 * nl == kl;
    }
    }
    return false;
}

// Returns a negative, zero or positive value as a sorts before, with or after b. The sizes passed
// in are not consulted; both keys must have passed keyValid(), which vouches for the lengths read
// here.
int Verifier::compareKeys(KeyKind kind, const uint8_t *a, size_t, const uint8_t *b, size_t) const
{
    // Compares instead of subtracting, because the difference of two 32-bit unsigned values does
    // not fit an int.
    auto cmp32 = [](uint32_t x, uint32_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    auto name = [](const uint8_t *p, size_t n) {
        std::u16string s(n, u'\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = char16_t(uint16_t(loadAt<be16>(p + 2 * i)));
        return s;
    };
    switch (kind) {
    case KeyKind::Catalog: {
        // Parent ID first, then name, so the children of one folder are neighbours in the leaves.
        // The name order depends on m_binaryKeys, which must be set before the catalog tree is
        // walked.
        if (int c = cmp32(loadAt<be32>(a + 2), loadAt<be32>(b + 2)))
            return c;
        Name na = name(a + 8, loadAt<be16>(a + 6)), nb = name(b + 8, loadAt<be16>(b + 6));
        return compareNames(m_binaryKeys, na, nb);
    }
    case KeyKind::Extents: {
        // File, fork, then start block, which puts the overflow records of one fork side by side
        // in ascending order.
        ExtentKey ka = loadAt<ExtentKey>(a), kb = loadAt<ExtentKey>(b);
        if (int c = cmp32(ka.fileID, kb.fileID))
            return c;
        if (int c = cmp32(ka.forkType, kb.forkType))
            return c;
        return cmp32(ka.startBlock, kb.startBlock);
    }
    case KeyKind::Attributes: {
        // File ID, then name, then start block. The names are compared by code unit whatever
        // m_binaryKeys says.
        if (int c = cmp32(loadAt<be32>(a + 4), loadAt<be32>(b + 4)))
            return c;
        Name na = name(a + 14, loadAt<be16>(a + 12)), nb = name(b + 14, loadAt<be16>(b + 12));
        if (int c = compareBinary(na.data(), na.size(), nb.data(), nb.size()))
            return c;
        return cmp32(loadAt<be32>(a + 8), loadAt<be32>(b + 8));
    }
    case KeyKind::HotFiles: {
        HotFileKey ka = loadAt<HotFileKey>(a), kb = loadAt<HotFileKey>(b);
        if (int c = cmp32(ka.temperature, kb.temperature))
            return c;
        if (int c = cmp32(ka.fileID, kb.fileID))
            return c;
        return cmp32(ka.forkType, kb.forkType);
    }
    }
    return 0;
}

// Checks the header node, the node map and then each level from the root down, appending leaf
// records to leaves in tree order. These point into file, which must stay unchanged while they are
// in use. The result is false for an unusable header or a malformed node or record; wrong links,
// key order, counts or map bits are only reported.
bool Verifier::checkTree(const std::string &name,
                         const std::vector<uint8_t> &file,
                         KeyKind kind,
                         std::vector<Record> &leaves)
{
    if (file.size() < 512) {
        add("BT_HEADER", "the tree file is shorter than a node", name);
        return false;
    }
    NodeDescriptor hd = loadAt<NodeDescriptor>(file.data());
    BTHeaderRec h = loadAt<BTHeaderRec>(file.data() + kHeaderRecOffset);
    // The node size is known only from inside the first node, so the header is read from the start
    // of the file before anything can be addressed by node number.
    uint32_t ns = h.nodeSize;
    if (hd.kind != kNodeHeader || hd.height != 0 || hd.bLink != 0u || hd.numRecords < 3 || ns < 512
        || ns > 32768 || (ns & (ns - 1)) != 0 || file.size() < ns) {
        add("BT_HEADER", "the header node is malformed", name);
        return false;
    }
    const uint32_t total = h.totalNodes;
    // Demanding equality means any node number below total lies wholly inside the buffer. It also
    // makes total at least 1, so node 0 exists.
    if (uint64_t(total) * ns != file.size()) {
        add("BT_HEADER",
            "total nodes " + num(total) + " do not match the file's size " + num(file.size()),
            name);
        return false;
    }
    if (!(uint32_t(h.attributes) & kBTBigKeys))
        add("BT_HEADER", "the big-keys attribute is clear", name);
    const bool variable = uint32_t(h.attributes) & kBTVariableIndexKeys;
    // Does no checking of its own; n must be below total.
    auto node = [&](uint32_t n) { return file.data() + size_t(n) * ns; };

    // Record offsets of a node, validated.
    auto offsets = [&](uint32_t n, std::vector<uint16_t> &off) -> bool {
        const uint8_t *nd = node(n);
        uint16_t cnt = loadAt<NodeDescriptor>(nd).numRecords;
        // A node with cnt records has cnt + 1 offsets, the extra one marking the start of free
        // space. They must fit beside the 14-byte descriptor. The limit also keeps cnt far below
        // 65535, where the 16-bit loop counter below would never pass it.
        if (size_t(cnt + 1) * 2 + 14 > ns)
            return false;
        off.resize(cnt + 1);
        // The table grows backwards from the node's end: in a 4096-byte node the offset of record
        // 0 is at byte 4094 and that of record 1 at 4092.
        for (uint16_t i = 0; i <= cnt; ++i)
            off[i] = loadAt<be16>(nd + ns - 2 * (i + 1));
        if (off[0] != 14)
            return false;
        // Equal neighbours pass, which means a record of zero bytes; keyValid() rejects those in
        // tree nodes. With offsets that never fall, a record's length cannot come out negative.
        for (uint16_t i = 0; i < cnt; ++i) {
            if (off[i + 1] < off[i] || (off[i] & 1))
                return false;
        }
        return off[cnt] <= ns - 2 * (cnt + 1);
    };

    // The node map: header record 2, then map nodes along fLink.
    std::vector<uint8_t> map;
    // Serves twice: it stops a chain that loops back on itself, and it later marks these nodes as
    // in use.
    std::set<uint32_t> mapNodes;
    {
        std::vector<uint16_t> off;
        // Four offsets are needed to bound three records, the third of which is the map.
        if (!offsets(0, off) || off.size() < 4) {
            add("BT_HEADER", "the header node's records are malformed", name);
            return false;
        }
        map.insert(map.end(), node(0) + off[2], node(0) + off[3]);
        for (uint32_t m = hd.fLink; m != 0;) {
            // Has to come before node(m) is read, since m is taken straight from the disk.
            if (m >= total || mapNodes.count(m)) {
                add("BT_MAP", "the map node chain is broken", name);
                break;
            }
            mapNodes.insert(m);
            NodeDescriptor md = loadAt<NodeDescriptor>(node(m));
            if (md.kind != kNodeMap || !offsets(m, off) || off.size() < 2) {
                add("BT_MAP", "a map node is malformed", name + " node " + num(m));
                break;
            }
            map.insert(map.end(), node(m) + off[0], node(m) + off[1]);
            m = md.fLink;
        }
    }
    // The highest bit of a byte stands for the lowest node: node 10 is byte 1, mask 0x20. A node
    // beyond the end of the map counts as free.
    auto mapBit
        = [&](uint32_t n) { return n / 8 < map.size() && (map[n / 8] & (0x80 >> (n % 8))); };
    if (uint64_t(map.size()) * 8 < total)
        add("BT_MAP", "the node map covers fewer nodes than the tree has", name);

    // Walk the tree level by level from the root.
    std::vector<bool> seen(total, false);
    // The header and map nodes start out as seen, so an index record that points at one of them is
    // reported like a shared node.
    seen[0] = true;
    for (uint32_t m : mapNodes)
        seen[m] = true;
    uint32_t depth = h.treeDepth, root = h.rootNode;
    uint64_t leafRecords = 0;
    uint32_t firstLeaf = 0, lastLeaf = 0;
    bool ok = true;
    // Node 0 is the header, so a root of 0 can only mean an empty tree, and the related header
    // fields must then be 0 too.
    if (root == 0) {
        if (depth != 0 || h.leafRecords != 0u || h.firstLeafNode != 0u || h.lastLeafNode != 0u)
            add("BT_HEADER", "an empty tree with a non-zero depth, count or leaf", name);
    } else if (root >= total || depth == 0 || depth > 16) {
        add("BT_HEADER", "root node or depth out of range", name);
        return false;
    } else {
        // level holds the node numbers of one height from left to right, and parentKeys runs
        // parallel to it. The root has no parent, so its key is empty and the comparison with the
        // child's first key is skipped.
        std::vector<uint32_t> level{root};
        seen[root] = true;
        // Parent's key for each node of the next level.
        std::vector<std::vector<uint8_t>> parentKeys{{}};
        std::vector<uint8_t> prevLastKey;
        for (uint32_t height = depth; height >= 1 && !level.empty(); --height) {
            std::vector<uint32_t> next;
            std::vector<std::vector<uint8_t>> nextKeys;
            bool leafLevel = height == 1;
            for (size_t i = 0; i < level.size(); ++i) {
                uint32_t n = level[i];
                const uint8_t *nd = node(n);
                NodeDescriptor d = loadAt<NodeDescriptor>(nd);
                std::string where = name + " node " + num(n);
                std::vector<uint16_t> off;
                // A malformed node is passed over together with its subtree. Clearing ok records
                // that the walk is incomplete, which matters for the map check at the end.
                if (d.kind != (leafLevel ? kNodeLeaf : kNodeIndex) || d.height != height
                    || d.numRecords == 0 || !offsets(n, off)) {
                    add("BT_NODE", "malformed node (kind, height or record offsets)", where);
                    ok = false;
                    continue;
                }
                // Sibling links within the level.
                uint32_t wantB = i > 0 ? level[i - 1] : 0,
                         wantF = i + 1 < level.size() ? level[i + 1] : 0;
                // The expected neighbours come from the order in which the parents list the nodes.
                // In a level 5, 9, 7, node 9 must link back to 5 and forward to 7; the outer ends
                // must hold 0.
                if (d.bLink != wantB || d.fLink != wantF)
                    add("BT_LINKS", "sibling links disagree with the tree", where);
                const uint8_t *prevKey = nullptr;
                size_t prevLen = 0;
                for (uint16_t r = 0; r < d.numRecords; ++r) {
                    const uint8_t *rec = nd + off[r];
                    // off[r + 1] exists for the last record too, because the offset of the free
                    // space follows it.
                    size_t len = off[r + 1] - off[r];
                    if (!keyValid(kind, rec, len)) {
                        add("BT_NODE", "a record's key is malformed", where + " record " + num(r));
                        ok = false;
                        break;
                    }
                    size_t keyLen = size_t(loadAt<be16>(rec)) + 2;
                    // Without the variable-keys attribute an index key occupies the maximum key
                    // length however short it is. Extents and hot-file keys already have one fixed
                    // length, so the stated length serves for them.
                    if (!leafLevel && !variable && kind != KeyKind::Extents
                        && kind != KeyKind::HotFiles)
                        keyLen = size_t(h.maxKeyLength) + 2;
                    if (keyLen > len) {
                        add("BT_NODE", "a record is shorter than its key", where);
                        ok = false;
                        break;
                    }
                    if (r == 0 && !parentKeys[i].empty()) {
                        const auto &pk = parentKeys[i];
                        // Only the bytes covered by the length field are compared, so padding
                        // after a short index key does not count as a difference.
                        size_t n1 = size_t(loadAt<be16>(pk.data())) + 2;
                        size_t n2 = size_t(loadAt<be16>(rec)) + 2;
                        if (n1 != n2 || !std::equal(pk.begin(), pk.begin() + ptrdiff_t(n1), rec))
                            add("BT_INDEX_KEY",
                                "the index key differs from the child's first key",
                                where);
                    }
                    // Equality counts as disorder too, so a duplicate key is reported.
                    if (prevKey && compareKeys(kind, prevKey, prevLen, rec, keyLen) >= 0)
                        add("BT_KEY_ORDER", "keys out of order", where + " record " + num(r));
                    // The loop above compares keys within one node; this joins neighbouring
                    // leaves. prevLastKey holds the last key read from the leaf before.
                    if (r == 0 && leafLevel && !prevLastKey.empty()
                        && compareKeys(kind, prevLastKey.data(), prevLastKey.size(), rec, keyLen)
                               >= 0)
                        add("BT_KEY_ORDER",
                            "a leaf's first key is not above the previous leaf's last",
                            where);
                    prevKey = rec;
                    prevLen = keyLen;
                    if (leafLevel) {
                        leaves.push_back({rec, keyLen, rec + keyLen, len - keyLen});
                        ++leafRecords;
                    } else {
                        // The child pointer takes the four bytes after the key. With a fixed
                        // maximum key length of 516 it stands at byte 518, even behind a 20-byte
                        // key.
                        size_t kl = variable ? size_t(loadAt<be16>(rec)) + 2 : keyLen;
                        if (kl + 4 > len) {
                            add("BT_NODE", "an index record has no child pointer", where);
                            ok = false;
                            break;
                        }
                        uint32_t child = loadAt<be32>(rec + kl);
                        // Each node is entered at most once, so index records that form a loop
                        // cannot keep the walk going.
                        if (child == 0 || child >= total || seen[child]) {
                            add("BT_NODE",
                                "an index record points at an invalid or shared node",
                                where + " child " + num(child));
                            ok = false;
                            continue;
                        }
                        seen[child] = true;
                        next.push_back(child);
                        nextKeys.emplace_back(rec, rec + kl);
                    }
                }
                if (leafLevel && prevKey)
                    prevLastKey.assign(prevKey, prevKey + prevLen);
            }
            // The outermost leaves reached from the root are what the header's first and last leaf
            // fields are held against.
            if (leafLevel && !level.empty()) {
                firstLeaf = level.front();
                lastLeaf = level.back();
            }
            level = std::move(next);
            parentKeys = std::move(nextKeys);
        }
        if (!level.empty())
            add("BT_HEADER", "the tree is deeper than its depth says", name);
        if (h.firstLeafNode != firstLeaf || h.lastLeafNode != lastLeaf)
            add("BT_HEADER", "first or last leaf node is wrong", name);
        // Counts the leaf records accepted by the walk, so leaves that were skipped as malformed
        // also show up here as a difference.
        if (h.leafRecords != leafRecords)
            add("BT_HEADER",
                "leaf record count " + num(h.leafRecords) + ", found " + num(leafRecords),
                name);
    }
    // The map must mark exactly the nodes in use.
    uint32_t usedBits = 0, wrong = 0;
    for (uint32_t n = 0; n < total; ++n) {
        bool bit = mapBit(n);
        usedBits += bit ? 1 : 0;
        // After an incomplete walk, nodes below the damage would look unused although they are
        // not, so mismatches count only while ok holds.
        if (bit != bool(seen[n]) && ok)
            ++wrong;
    }
    if (wrong)
        add("BT_MAP", num(wrong) + " nodes are marked wrongly in the node map", name);
    // The header's count is held against the map, not the walk: with 100 nodes and 30 bits set it
    // must say 70.
    if (h.freeNodes != total - usedBits)
        add("BT_HEADER",
            "free nodes " + num(h.freeNodes) + ", the map says " + num(total - usedBits),
            name);
    return ok;
}

// ---------------------------------------------------------------------------
// Catalog.

void Verifier::checkCatalog(const std::vector<Record> &leaves)
{
    // A file or folder as found in the leaves. data points into the catalog buffer and is read
    // again in the later passes.
    struct Rec
    {
        uint32_t parent;
        Name name;
        int16_t type;
        const uint8_t *data;
        uint32_t id;
    };
    // What a thread record says about its item: parent, name and kind, to be held against the
    // item's own record.
    struct Thr
    {
        uint32_t parent;
        Name name;
        int16_t type;
    };
    // Both maps are keyed by catalog ID, so the later passes, and with them m_entries, run in
    // ascending ID order. They must be filled completely first, as a parent may be looked up from
    // any child.
    std::map<uint32_t, Rec> records;
    std::map<uint32_t, Thr> threads;
    auto readName = [](const uint8_t *p, size_t n) {
        Name s(n, u'\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = char16_t(uint16_t(loadAt<be16>(p + 2 * i)));
        return s;
    };
    for (const auto &r : leaves) {
        uint32_t parent = loadAt<be32>(r.key + 2);
        Name keyName = readName(r.key + 8, loadAt<be16>(r.key + 6));
        if (r.dataLen < 2) {
            add("CAT_RECORD", "a record without a type");
            continue;
        }
        int16_t type = loadAt<bes16>(r.data);
        std::string where = "parent " + num(parent) + " \"" + toUtf8(keyName) + "\"";
        if (type == kRecFolder || type == kRecFile) {
            // This is a minimum: a longer record is accepted. Once it passes, fixed offsets inside
            // the record can be read without further tests.
            size_t want = type == kRecFolder ? sizeof(CatalogFolder) : sizeof(CatalogFile);
            if (r.dataLen < want) {
                add("CAT_RECORD", "a record is shorter than its type", where);
                continue;
            }
            uint32_t id = loadAt<be32>(r.data + (type == kRecFolder ? 8 : 8));
            if (keyName.empty()) {
                add("CAT_RECORD", "a file or folder record without a name", where);
                continue;
            }
            // The first record with an ID wins. A later one is left out of the counts, valences
            // and paths, so it can bring on further findings there.
            if (records.count(id)) {
                add("CAT_DUP_CNID", "two records have ID " + num(id), where);
                continue;
            }
            records[id] = {parent, keyName, type, r.data, id};
        } else if (type == kRecFolderThread || type == kRecFileThread) {
            // A thread's key carries an ID and an empty name; the item's real name is in the data.
            if (r.dataLen < sizeof(CatalogThreadHead) || !keyName.empty()) {
                add("CAT_RECORD", "a malformed thread record", where);
                continue;
            }
            size_t nl = loadAt<be16>(r.data + 8);
            // The name begins at byte 10 of the data, so three units need at least 16 bytes.
            if (nl > 255 || 10 + 2 * nl > r.dataLen) {
                add("CAT_RECORD", "a thread record's name is malformed", where);
                continue;
            }
            // In a thread's key the parent field is the ID of the item itself, while the item's
            // real parent is at byte 4 of the data. Hence the map index is the key's parent.
            threads[parent] = {uint32_t(loadAt<be32>(r.data + 4)), readName(r.data + 10, nl), type};
        } else {
            add("CAT_RECORD", "unknown record type " + num(uint16_t(type)), where);
        }
    }

    // Root.
    auto root = records.find(kRootFolderID);
    if (root == records.end() || root->second.parent != kRootParentID
        || root->second.type != kRecFolder)
        add("CAT_ROOT", "no root folder record");
    if (!threads.count(kRootFolderID))
        add("CAT_ROOT", "no root folder thread");

    std::map<uint32_t, uint32_t> children, subfolders;
    uint32_t files = 0, folders = 0, maxId = 0;
    for (const auto &[id, r] : records) {
        maxId = std::max(maxId, id);
        std::string where = "ID " + num(id) + " \"" + toUtf8(r.name) + "\"";
        if (r.type == kRecFile)
            ++files;
        else
            ++folders;
        // The root's parent ID belongs to no folder record, so the root neither needs an existing
        // parent nor counts as a child.
        if (id != kRootFolderID) {
            auto p = records.find(r.parent);
            if (p == records.end() || p->second.type != kRecFolder)
                add("CAT_PARENT_MISSING",
                    "the parent folder " + num(r.parent) + " does not exist",
                    where);
            ++children[r.parent];
            if (r.type == kRecFolder)
                ++subfolders[r.parent];
        }
        auto t = threads.find(id);
        // Folders must have a thread; a file needs one only if its flags at byte 2 say so. A
        // thread that does exist is compared in either case.
        bool needThread
            = r.type == kRecFolder || (uint16_t(loadAt<be16>(r.data + 2)) & kThreadExistsMask);
        if (t == threads.end()) {
            if (needThread)
                add("CAT_THREAD_MISSING", "no thread record", where);
        } else if (t->second.parent != r.parent || t->second.name != r.name
                   || t->second.type
                          != (r.type == kRecFolder ? kRecFolderThread : kRecFileThread)) {
            add("CAT_THREAD_MISMATCH", "the thread names another parent, name or kind", where);
        }
    }
    // Threads that disagree with an existing record were reported in the loop above, so what
    // remains here is a thread with no record at all.
    for (const auto &[id, t] : threads) {
        auto r = records.find(id);
        if (r == records.end() || r->second.parent != t.parent || r->second.name != t.name)
            if (r == records.end())
                add("CAT_ORPHAN_THREAD", "a thread for ID " + num(id) + " without its record");
    }
    const bool hfsx = m_vh.signature == kSigHFSX;
    for (const auto &[id, r] : records) {
        if (r.type != kRecFolder)
            continue;
        CatalogFolder f = loadAt<CatalogFolder>(r.data);
        std::string where = "ID " + num(id) + " \"" + toUtf8(r.name) + "\"";
        // A folder without children gets 0 from the map lookup. With two files and one subfolder
        // the valence must be 3 and, on HFSX, the folder count 1.
        if (f.valence != children[id])
            add("CAT_VALENCE",
                "valence " + num(f.valence) + ", children " + num(children[id]),
                where);
        if (hfsx) {
            if (!(uint16_t(f.flags) & kHasFolderCountMask))
                add("CAT_FOLDER_COUNT", "the folder-count flag is clear", where);
            else if (f.folderCount != subfolders[id])
                add("CAT_FOLDER_COUNT",
                    "folder count " + num(f.folderCount) + ", subfolders " + num(subfolders[id]),
                    where);
        }
    }
    // The header leaves the root out of its folder count, so 4 in the header matches 5 folder
    // records.
    if (m_vh.fileCount != files || m_vh.folderCount + 1 != folders)
        add("VH_COUNTS",
            "the header counts " + num(m_vh.fileCount) + " files and " + num(m_vh.folderCount)
                + " folders; the catalog has " + num(files) + " and "
                + num(folders ? folders - 1 : 0));
    // The next ID must be strictly greater: if 20 is the highest in use, 21 is the lowest value
    // accepted.
    if (maxId >= m_vh.nextCatalogID)
        add("VH_NEXT_CNID",
            "next catalog ID " + num(m_vh.nextCatalogID) + " is not above " + num(maxId));

    // Paths and forks.
    std::map<uint32_t, std::string> paths;
    // Builds a path by climbing to the root and remembers each result, so shared ancestors are
    // resolved once. A missing parent yields "?", and so does a climb beyond 512 levels, which
    // ends the recursion when folders name each other as parents.
    std::function<std::string(uint32_t, int)> pathOf = [&](uint32_t id, int depth) -> std::string {
        if (id == kRootFolderID)
            return "/";
        auto pit = paths.find(id);
        if (pit != paths.end())
            return pit->second;
        auto r = records.find(id);
        if (r == records.end() || depth > 512)
            return "?";
        std::string parent = pathOf(r->second.parent, depth + 1);
        // The root's path is emptied before joining, so an item in it becomes "/a" and not "//a".
        std::string p = (parent == "/" ? "" : parent) + "/" + toUtf8(r->second.name);
        paths[id] = p;
        return p;
    };
    for (const auto &[id, r] : records) {
        VerifiedEntry e;
        e.cnid = id;
        e.parent = r.parent;
        e.path = pathOf(id, 0);
        e.folder = r.type == kRecFolder;
        // The Finder flags follow the dates and the permissions in both kinds.
        e.finderFlags = uint16_t(loadAt<be16>(r.data + 56));
        if (!e.folder) {
            CatalogFile f = loadAt<CatalogFile>(r.data);
            e.data = f.dataFork;
            e.rsrc = f.resourceFork;
            // The extents, overflow included, are kept in the entry for claiming here and for
            // readFork() later.
            e.dataExtents = forkExtents(e.data, id, kForkData, e.path + " (data)", true);
            e.rsrcExtents = forkExtents(e.rsrc, id, kForkResource, e.path + " (resource)", true);
            claim(e.dataExtents, e.path);
            claim(e.rsrcExtents, e.path + " (resource)");
        }
        // Stores a position instead of a pointer, because m_entries moves its elements as it
        // grows.
        m_byPath[e.path] = m_entries.size();
        m_entries.push_back(std::move(e));
    }
}

// Uses the IDs in m_entries, so checkCatalog() must have run. An attribute without an owner is
// reported, yet its record is still examined and its blocks claimed, because they are in use on
// the disk all the same.
void Verifier::checkAttributes(const std::vector<Record> &leaves)
{
    std::set<uint32_t> ids;
    for (const auto &e : m_entries)
        ids.insert(e.cnid);
    for (const auto &r : leaves) {
        uint32_t fileID = loadAt<be32>(r.key + 4);
        if (!ids.count(fileID))
            add("ATTR_ORPHAN", "an attribute of ID " + num(fileID) + ", which does not exist");
        if (r.dataLen < 4) {
            add("ATTR_RECORD", "an attribute record without a type", "ID " + num(fileID));
            continue;
        }
        uint32_t type = loadAt<be32>(r.data);
        if (type == kAttrInlineData) {
            // The first test makes sure that the length at byte 12 may be read; the second holds
            // that length against the space the record has.
            if (r.dataLen < sizeof(AttrDataHead)
                || sizeof(AttrDataHead) + uint32_t(loadAt<be32>(r.data + 12)) > r.dataLen)
                add("ATTR_RECORD",
                    "inline attribute data is longer than its record",
                    "ID " + num(fileID));
        } else if (type == 0x20) {
            if (r.dataLen < 8 + sizeof(ForkData)) {
                add("ATTR_RECORD", "a fork attribute record is too short", "ID " + num(fileID));
                continue;
            }
            ForkData fd = loadAt<ForkData>(r.data + 8);
            // A fork attribute's further extents come in records of type 0x30, which the next
            // branch claims, so a shortage here is not reported. Extents out of range or
            // overlapping are still caught by claim().
            claim(forkExtents(fd, fileID, 0, "attribute of ID " + num(fileID), false), "attribute");
        } else if (type == 0x30) {
            if (r.dataLen < 8 + sizeof(ExtentRecord)) {
                add("ATTR_RECORD", "an extents attribute record is too short", "ID " + num(fileID));
                continue;
            }
            ExtentRecord er = loadAt<ExtentRecord>(r.data + 8);
            std::vector<Extent> ex;
            for (const auto &d : er)
                if (d.blockCount != 0u)
                    ex.push_back({d.startBlock, d.blockCount});
            claim(ex, "attribute");
        } else {
            add("ATTR_RECORD", "unknown attribute record type " + num(type), "ID " + num(fileID));
        }
    }
}

// Does nothing on a volume without the journaled attribute. It looks up the journal's file by path
// and therefore needs the catalog pass done before.
void Verifier::checkJournal()
{
    bool journaled = uint32_t(m_vh.attributes) & kAttrJournaled;
    uint32_t jib = m_vh.journalInfoBlock;
    if (!journaled)
        return;
    if (jib == 0 || jib >= m_total) {
        add("JNL_INFO", "the journal info block number is out of range", num(jib));
        return;
    }
    auto b = readAt(m_volStart + uint64_t(jib) * m_B, sizeof(JournalInfoBlock));
    if (!b) {
        add("READ_ERROR", "the journal info block cannot be read");
        return;
    }
    JournalInfoBlock j = loadAt<JournalInfoBlock>(b->data());
    uint32_t flags = j.flags;
    uint64_t off = j.offset, size = j.size;
    // Only a journal stored in the volume itself can be followed further, as its offset is then
    // relative to the volume's start.
    if (!(flags & kJournalInFS) || (flags & kJournalOnOtherDevice)) {
        add("JNL_INFO", "the journal is not inside the volume", "flags " + num(flags));
        return;
    }
    if (size < 4096 || off % m_B != 0 || off + size > uint64_t(m_total) * m_B) {
        add("JNL_INFO", "the journal's offset or size is invalid", num(off) + "+" + num(size));
        return;
    }
    // The journal's blocks must belong to the journal file.
    auto jf = find(kJournalPath);
    // The first extent must begin at the journal's offset: start block 100 with 4096-byte blocks
    // means offset 409600. A mismatch does not stop the header check, which reads by offset and
    // not through the file.
    if (!jf || jf->dataExtents.empty() || uint64_t(jf->dataExtents[0].start) * m_B != off)
        add("JNL_INFO", "the journal does not lie in \"/.journal\"");
    // A journal the first mount is to set up has no header yet and nothing
    // to replay.
    if (flags & kJournalNeedInit)
        return;
    auto hb = readAt(m_volStart + off, sizeof(JournalHeader));
    if (!hb) {
        add("READ_ERROR", "the journal header cannot be read");
        return;
    }
    JournalHeader h = loadAt<JournalHeader>(hb->data());
    // The byte-order mark says in which order every field was written.
    const bool swapped = h.endian == __builtin_bswap32(kJournalEndian);
    auto v32 = [&](uint32_t x) { return swapped ? __builtin_bswap32(x) : x; };
    auto v64 = [&](uint64_t x) { return swapped ? __builtin_bswap64(x) : x; };
    if ((!swapped && h.endian != kJournalEndian) || v32(h.magic) != kJournalMagic) {
        add("JNL_HEADER", "bad journal magic or byte-order mark");
        return;
    }
    // The checksum is formed over the header as it lies on disk, with its own field set to 0. The
    // copy keeps the unswapped bytes; only the stored sum goes through v32.
    JournalHeader z = h;
    z.checksum = 0;
    uint32_t sum = journalChecksum(&z, sizeof z);
    if (v32(h.checksum) != sum)
        add("JNL_HEADER", "the journal header's checksum is wrong");
    uint64_t start = v64(h.start), end = v64(h.end), jsize = v64(h.size);
    uint32_t jhdr = v32(h.jhdrSize);
    // Start and end must both lie from the end of the header up to the journal's size. Only with
    // valid positions does their equality mean an empty journal.
    if (jsize != size || jhdr < 512 || jhdr > size || start < jhdr || end < jhdr || start >= size
        || end >= size)
        add("JNL_HEADER", "the journal header's sizes are inconsistent");
    else if (start != end)
        add("JNL_NOT_EMPTY", "the journal holds unreplayed transactions");
}

// Belongs after every claim(), since any block not claimed by then is reported as a leak if the
// bitmap has it in use.
void Verifier::checkBitmap()
{
    ForkData af = m_vh.allocationFile;
    // verify() has already reported on this fork, so the extents are fetched again with reporting
    // off.
    std::vector<Extent> ex = forkExtents(af, kAllocationFileID, kForkData, "(allocation)", false);
    // One bit per block, rounded up to whole bytes: 1001 blocks need 126 bytes.
    uint64_t need = ceilDiv(m_total, 8);
    if (uint64_t(af.logicalSize) < need) {
        add("FORK_SIZE", "the allocation file is shorter than the volume needs", "(allocation)");
        return;
    }
    auto bm = readExtents(ex, need);
    if (!bm) {
        add("READ_ERROR", "the allocation file cannot be read: " + bm.error().message);
        return;
    }
    uint64_t leak = 0, missing = 0, freeBits = 0;
    uint64_t firstLeak = UINT64_MAX, firstMissing = UINT64_MAX;
    // On disk the highest bit of a byte is the lowest block, in m_used it is the lowest bit. The
    // table mirrors each byte, so 0xA0 becomes 0x05, and whole words can then be compared.
    static const auto reversed = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            uint8_t r = 0;
            for (int b = 0; b < 8; ++b)
                r = uint8_t(r | (((i >> b) & 1) << (7 - b)));
            t[size_t(i)] = r;
        }
        return t;
    }();
    for (uint64_t w = 0; w < m_used.size(); ++w) {
        // 64 blocks of the on-disk bitmap; bit i is block w * 64 + i.
        uint64_t onDisk = 0;
        // The bitmap was read to the exact number of bytes needed, so the last word may have fewer
        // than eight; the rest stay 0.
        for (uint64_t i = 0; i < 8 && w * 8 + i < bm->size(); ++i)
            onDisk |= uint64_t(reversed[(*bm)[w * 8 + i]]) << (8 * i);
        // Masks off the bits past the last block. With 100 blocks, word 1 keeps its low 36 bits.
        // The remainder is never 0 in the partial case, so the mask is not empty there.
        uint64_t valid
            = (w + 1) * 64 <= m_total ? ~uint64_t(0) : ((uint64_t(1) << (m_total % 64)) - 1);
        // With blocks 0, 1 and 2 set on disk and only 0 and 2 claimed, block 1 is a leak. The
        // other way round, a claimed block whose disk bit is clear is missing.
        uint64_t l = onDisk & ~m_used[w] & valid, m = ~onDisk & m_used[w] & valid;
        freeBits += uint64_t(__builtin_popcountll(~onDisk & valid));
        // Besides skipping needless work, the test protects __builtin_ctzll, whose result is
        // undefined for 0.
        if (l) {
            leak += uint64_t(__builtin_popcountll(l));
            firstLeak = std::min<uint64_t>(firstLeak, w * 64 + uint64_t(__builtin_ctzll(l)));
        }
        if (m) {
            missing += uint64_t(__builtin_popcountll(m));
            firstMissing = std::min<uint64_t>(firstMissing, w * 64 + uint64_t(__builtin_ctzll(m)));
        }
    }
    if (leak)
        add("BITMAP_LEAK",
            num(leak) + " blocks marked in use that nothing uses",
            "first block " + num(firstLeak));
    if (missing)
        add("BITMAP_MISSING",
            num(missing) + " blocks in use marked free",
            "first block " + num(firstMissing));
    // The free count is taken from the bitmap itself, so leaked blocks do not also make this
    // differ.
    if (freeBits != m_vh.freeBlocks)
        add("FREE_COUNT",
            "the header counts " + num(m_vh.freeBlocks) + " free blocks, the bitmap "
                + num(freeBits));
}

// Returns the member list, to which compareManifest() later appends and which the next call
// clears. The stages depend on one another, so their order matters: geometry, overflow records,
// forks, name order, catalog, then whatever looks up paths.
const std::vector<Finding> &Verifier::verify()
{
    m_findings.clear();
    m_entries.clear();
    m_byPath.clear();
    m_overflow.clear();
    m_owner.clear();
    if (!checkHeaders())
        return m_findings;
    // One bit per block, all clear. It needs m_total from the headers and must be in place before
    // the first claim().
    m_used.assign(ceilDiv(m_total, 64), 0);

    // Reserved areas: boot blocks and header, alternate header.
    uint32_t head = uint32_t(ceilDiv(1536, m_B));
    claim({{0, head}}, "(boot blocks and header)");
    // Claims from the block that holds the alternate header to the end. For 40960 bytes in
    // 512-byte blocks that is 78 and 79, in 4096-byte blocks only 9. If the header lies behind the
    // last whole block, the last block is taken.
    uint64_t tail = std::min<uint64_t>(m_total - 1, (m_volBytes - 1024) / m_B);
    // On a very small volume the tail falls into the blocks already claimed in front, and claiming
    // it again would report a false overlap.
    if (tail >= head)
        claim({{uint32_t(tail), uint32_t(m_total - tail)}}, "(alternate header)");

    // The extents tree first: every other fork may continue in it.
    std::vector<Record> extLeaves;
    {
        // m_overflow is still empty here, so the extents file has to manage with the extents in
        // its own fork record.
        std::vector<Extent> ex
            = forkExtents(m_vh.extentsFile, kExtentsFileID, kForkData, "(extents)", true);
        claim(ex, "(extents)");
        auto f = readExtents(ex, m_vh.extentsFile.logicalSize);
        if (!f) {
            add("READ_ERROR", "the extents file cannot be read: " + f.error().message, "(extents)");
            // Without the overflow records no other fork could be judged reliably, so the run ends
            // here.
            return m_findings;
        }
        m_extentsFile = std::move(*f);
        checkTree("extents", m_extentsFile, KeyKind::Extents, extLeaves);
        for (const auto &r : extLeaves) {
            if (r.dataLen < sizeof(ExtentRecord))
                continue;
            ExtentKey k = loadAt<ExtentKey>(r.key);
            m_overflow.push_back(
                {k.fileID, k.forkType, k.startBlock, loadAt<ExtentRecord>(r.data)});
        }
    }
    // A file described in the volume header and not in the catalog, with the ID under which its
    // overflow records are filed.
    struct Special
    {
        const char *name;
        uint32_t id;
        ForkData fd;
    };
    for (const Special &s : {Special{"(allocation)", kAllocationFileID, m_vh.allocationFile},
                             Special{"(catalog)", kCatalogFileID, m_vh.catalogFile},
                             Special{"(attributes)", kAttributesFileID, m_vh.attributesFile},
                             Special{"(startup)", kStartupFileID, m_vh.startupFile}}) {
        std::vector<Extent> ex = forkExtents(s.fd, s.id, kForkData, s.name, true);
        claim(ex, s.name);
        // Only the two trees are loaded. For the allocation and startup files this loop just
        // checks the extents and claims the blocks.
        if (s.id == kCatalogFileID || s.id == kAttributesFileID) {
            // An attributes file of size 0 is allowed and simply skipped, whereas an empty catalog
            // ends the run further down.
            if (s.fd.logicalSize == 0u && s.id == kAttributesFileID)
                continue;
            auto f = readExtents(ex, s.fd.logicalSize);
            if (!f) {
                add("READ_ERROR",
                    std::string("a B-tree file cannot be read: ") + f.error().message,
                    s.name);
                continue;
            }
            (s.id == kCatalogFileID ? m_catalogFile : m_attributesFile) = std::move(*f);
        }
    }
    // Bad-block file: its overflow records are extents in use.
    {
        for (auto &o : m_overflow) {
            if (o.fileID == kBadBlockFileID) {
                // No fork record leads to these extents, so they are marked here; otherwise they
                // would be reported as orphans and their blocks as leaks.
                o.used = true;
                std::vector<Extent> ex;
                for (const auto &d : o.rec)
                    if (d.blockCount != 0u)
                        ex.push_back({d.startBlock, d.blockCount});
                claim(ex, "(bad blocks)");
            }
        }
    }

    if (m_catalogFile.empty()) {
        add("BT_HEADER", "the volume has no catalog", "catalog");
        return m_findings;
    }
    // The compare type is taken from the header before checkTree() has looked at it, hence the
    // size test. It must be known by then, because the catalog's key order is judged by it.
    if (m_vh.signature == kSigHFSX
        && m_catalogFile.size() >= kHeaderRecOffset + sizeof(BTHeaderRec)) {
        BTHeaderRec ch = loadAt<BTHeaderRec>(m_catalogFile.data() + kHeaderRecOffset);
        m_binaryKeys = ch.keyCompareType == kKeyCompareBinary;
    }
    std::vector<Record> catLeaves;
    // The result is not used: the catalog pass works with whatever leaves were collected, so
    // damage in the tree can bring on further findings about parents, threads and counts.
    checkTree("catalog", m_catalogFile, KeyKind::Catalog, catLeaves);
    checkCatalog(catLeaves);
    if (!m_attributesFile.empty()) {
        std::vector<Record> attrLeaves;
        checkTree("attributes", m_attributesFile, KeyKind::Attributes, attrLeaves);
        checkAttributes(attrLeaves);
    }
    // The hot-files tree, when the volume has one.
    if (const VerifiedEntry *hot = find(kHotFilesPath); hot && !hot->folder) {
        auto f = readFork(*hot, kForkData);
        if (f) {
            std::vector<Record> hotLeaves;
            // Only the structure of this tree is judged; its leaf records are dropped.
            checkTree("hotfiles", *f, KeyKind::HotFiles, hotLeaves);
        }
    }
    // Every walk that can use an overflow record has finished by now, so an unmarked one belongs
    // to nothing.
    for (const auto &o : m_overflow) {
        if (!o.used)
            add("EXTENT_RECORD_ORPHAN",
                "an overflow record of ID " + num(o.fileID) + " that no fork reaches",
                "fork block " + num(o.startBlock));
    }
    checkJournal();
    checkBitmap();
    return m_findings;
}

// Gives null for an unknown path. The pointer refers to an element of m_entries and does not
// survive the next verify().
const VerifiedEntry *Verifier::find(const std::string &path) const
{
    auto it = m_byPath.find(path);
    return it == m_byPath.end() ? nullptr : &m_entries[it->second];
}

// Any fork type other than the resource fork selects the data fork. The extents were resolved by
// checkCatalog(), so forks continued in overflow records are read in full, cut to the logical
// size.
Result<std::vector<uint8_t>> Verifier::readFork(const VerifiedEntry &e, uint8_t forkType) const
{
    const ForkData &fd = forkType == kForkResource ? e.rsrc : e.data;
    const auto &ex = forkType == kForkResource ? e.rsrcExtents : e.dataExtents;
    return readExtents(ex, fd.logicalSize);
}

// Goes through the manifest's entries and not the volume's, so a file that exists only on the
// volume is not reported.
void Verifier::compareManifest(const Manifest &m)
{
    auto same = [](const std::vector<Extent> &a, const std::vector<Extent> &b) { return a == b; };
    for (const auto &me : m.entries) {
        const VerifiedEntry *e = find(me.path);
        if (!e) {
            add("MANIFEST_MISSING", "not found by the catalog walk", me.path);
            continue;
        }
        // With another ID or kind the forks are not comparable, so the entry is left after one
        // finding.
        if (e->cnid != me.cnid || e->folder != (me.kind == EntryKind::Folder)) {
            add("MANIFEST_MISMATCH", "another ID or kind than the manifest's", me.path);
            continue;
        }
        if (e->folder)
            continue;
        for (uint8_t fork : {kForkData, kForkResource}) {
            const ManifestFork &mf = fork == kForkData ? me.data : me.rsrc;
            const ForkData &fd = fork == kForkData ? e->data : e->rsrc;
            const auto &ex = fork == kForkData ? e->dataExtents : e->rsrcExtents;
            const char *tag = fork == kForkData ? " (data)" : " (resource)";
            // Extents must agree in order and division: 10+4 differs from 10+2 followed by 12+2,
            // although the blocks are the same. Content is read only when the layout matches, so a
            // fork gets one finding at most.
            if (fd.logicalSize != mf.logicalSize || !same(ex, mf.extents)) {
                add("MANIFEST_MISMATCH", "size or extents differ from the manifest", me.path + tag);
                continue;
            }
            auto bytes = readFork(*e, fork);
            if (!bytes) {
                add("READ_ERROR", bytes.error().message, me.path + tag);
                continue;
            }
            // The hash covers the logical size only; leftover bytes in the last block do not
            // matter.
            if (sha256Hex(bytes->data(), bytes->size()) != mf.sha256)
                add("MANIFEST_MISMATCH", "content differs from the manifest", me.path + tag);
        }
    }
}

} // namespace kr::hfsbuild
