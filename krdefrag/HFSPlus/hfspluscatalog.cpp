/*
 * Reads and edits the records of an HFS Plus catalog B-tree on top of the search and node cache of
 * HFSPlusBTreeFile. Raw records pass through hfsParseCatalogKey(), which checks the lengths before
 * a field behind them is read. Look-ups by ID take two searches: findThread() turns the ID into a
 * parent and a name, and makeKey() builds from these the key of the file or folder record. Path
 * look-ups go down from the root folder one component at a time, and copyPath() climbs up through
 * the thread records. Keys and records stay big-endian in the nodes and are converted when copied
 * out.
 */
#include "krdefrag/HFSPlus/hfspluscatalog.h"

#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"
#include "tools/hfs/hfsnames.h"

#include <cstring>

using namespace hfs;

namespace {

KRDefragError pathTooLong()
{
    return KRDefragError::withFormat(
        "Unicode path conversion failed. A path component exceeded the maximum allowed length.");
}

} // namespace

// Splits a key without copying: `nameUnits` points into the record and is still big-endian, so it
// lives only as long as the node behind it. On false some outputs may already have been written
// and must not be used.
bool hfsParseCatalogKey(const uint8_t *record,
                        uint32_t size,
                        uint32_t &parentID,
                        const uint8_t *&nameUnits,
                        uint16_t &nameLength,
                        uint32_t &dataOffset)
{
    if (!record || size < 8)
        return false;
    const uint16_t keyLength = be16(record);
    // The key length does not count its own two bytes. Six is the least it can be: four bytes of
    // parent ID and two of name length, with an empty name.
    if (keyLength < 6 || 2u + keyLength > size)
        return false;
    parentID = be32(record + 2);
    nameLength = be16(record + 6);
    // The name must lie within the key. A name of 5 units needs a key length of at least 16, which
    // puts the data at offset 18.
    if (nameLength > 255 || 6u + 2u * nameLength > keyLength)
        return false;
    nameUnits = record + 8;
    // The data offset follows from the key length and not from the name length, so a key longer
    // than its name needs is still stepped over correctly.
    dataOffset = 2u + keyLength;
    return true;
}

HFSPlusCatalog::HFSPlusCatalog(HFSPlusVolume &volume)
    : HFSPlusBTreeFile(volume, kHFSCatalogFileID)
{}

KRResult<std::unique_ptr<HFSPlusCatalog>> HFSPlusCatalog::create(HFSPlusVolume &volume)
{
    std::unique_ptr<HFSPlusCatalog> c(new HFSPlusCatalog(volume));
    KRStatus s = c->initialize();
    if (!s)
        return s.error();
    c->setNodeCacheSize(32ull << 20);
    // Set before the first look-up through this object, because until then compare() folds case.
    // The key compare type counts only on HFSX volumes; others fold whatever the header says.
    c->m_binaryKeyCompare
        = volume.isHFSX() && c->headerRecord().keyCompareType == kHFSBinaryCompare;
    QFLog(QFLogInfo,
          "Catalog size        = %s (node size = %s, total nodes = %lu, free nodes = %lu)\n",
          QFPrettySize(uint64_t(c->nodeSize()) * c->nodeCount()).c_str(),
          QFPrettySize(c->nodeSize()).c_str(),
          (unsigned long) c->nodeCount(),
          (unsigned long) c->freeNodes());
    QFLog(QFLogInfo,
          "Catalog root node   = %lu (first leaf node = %lu, last leaf node = %lu)\n",
          (unsigned long) c->rootNode(),
          (unsigned long) c->firstLeafNode(),
          (unsigned long) c->lastLeafNode());
    return c;
}

KRDefragError HFSPlusCatalog::inconsistent() const
{
    return KRDefragError::withFormat("Catalog file is inconsistent.");
}

// Parent 2 with the name "ab" gives 12 bytes: 00 0A, 00 00 00 02, 00 02, 00 61, 00 62. With length
// 0 the name pointer is not read, so it may be null; that form is the key of a thread record.
// Names should stay within 255 units, since compare() looks no further.
std::vector<uint8_t> HFSPlusCatalog::makeKey(uint32_t parentID, const uint16_t *name, size_t length)
{
    std::vector<uint8_t> k(8 + 2 * length);
    putBe16(k.data(), uint16_t(6 + 2 * length));
    putBe32(k.data() + 2, parentID);
    putBe16(k.data() + 6, uint16_t(length));
    for (size_t i = 0; i < length; ++i)
        putBe16(k.data() + 8 + 2 * i, name[i]);
    return k;
}

int HFSPlusCatalog::compare(const uint8_t *a, const uint8_t *b) const
{
    // The parent decides first, so the children of one folder lie next to each other in the
    // leaves. iterateFolderID() depends on this to know where to stop.
    const uint32_t pa = be32(a + 2), pb = be32(b + 2);
    if (pa != pb)
        return pa < pb ? -1 : 1;
    // The name lengths are capped to fit the local arrays, as compare() gets no record sizes and
    // cannot check the keys itself.
    const uint16_t na = std::min<uint16_t>(be16(a + 6), 255),
                   nb = std::min<uint16_t>(be16(b + 6), 255);
    uint16_t ua[255], ub[255];
    for (uint16_t i = 0; i < na; ++i)
        ua[i] = be16(a + 8 + 2 * i);
    for (uint16_t i = 0; i < nb; ++i)
        ub[i] = be16(b + 8 + 2 * i);
    return m_binaryKeyCompare ? hfsunicode::compareBinary(ua, na, ub, nb)
                              : hfsunicode::compareFolding(ua, na, ub, nb);
}

int HFSPlusCatalog::compareKeys(const uint8_t *searchKey,
                                const uint8_t *record,
                                uint32_t recordSize,
                                bool &bad) const
{
    uint32_t parent, dataOffset;
    const uint8_t *units;
    uint16_t len;
    // The record is checked here because compare() reads it without knowing its size. The 0
    // returned with `bad` set means no match; it only fills the return value.
    if (!hfsParseCatalogKey(record, recordSize, parent, units, len, dataOffset)) {
        bad = true;
        return 0;
    }
    return compare(searchKey, record);
}

// A thread record is stored under the ID itself with an empty name, and its data holds the real
// parent and name. Returns false when there is no such record or it is of another kind, leaving
// the outputs untouched; damaged lengths are an error.
KRResult<bool> HFSPlusCatalog::findThread(uint32_t cnid,
                                          uint32_t &parent,
                                          std::u16string &name,
                                          int16_t *threadType,
                                          bool otherKindsAreLeaves)
{
    auto key = makeKey(cnid, nullptr, 0);
    auto found = search(key.data(), otherKindsAreLeaves);
    if (!found)
        return found.error();
    if (!found->exact)
        return false;
    HFSPlusBTreeNode *leaf = found->leaf.get();
    const uint8_t *rec = leaf->recordDataAtIndex(uint32_t(found->index));
    const uint32_t size = leaf->recordSizeAtIndex(uint32_t(found->index));
    uint32_t p, off;
    const uint8_t *units;
    uint16_t len;
    // Ten bytes are the fixed part of a thread record: type, reserved field, parent ID and name
    // length. They must be present before the name length can be read.
    if (!hfsParseCatalogKey(rec, size, p, units, len, off) || off + 10 > size)
        return inconsistent();
    const int16_t type = int16_t(be16(rec + off));
    if (type != kHFSPlusFolderThreadRecord && type != kHFSPlusFileThreadRecord)
        return false;
    parent = be32(rec + off + 4);
    const uint16_t nameLen = be16(rec + off + 8);
    // The name must end within the record. With the data at offset 8, a name of 3 units needs 8 +
    // 10 + 6 = 24 bytes.
    if (nameLen > 255 || off + 10 + 2u * nameLen > size)
        return inconsistent();
    name.resize(nameLen);
    for (uint16_t i = 0; i < nameLen; ++i)
        name[i] = char16_t(be16(rec + off + 10 + 2 * i));
    if (threadType)
        *threadType = type;
    return true;
}

// Climbs from the ID to its parent, and so on, until the ID is below 3. The root folder has ID 2,
// so for it the loop does not run and the path is empty.
KRResult<std::optional<std::string>> HFSPlusCatalog::copyPath(uint32_t cnid)
{
    static const char *fixed[] = {"(HFS+ Extents File)",
                                  "(HFS+ Catalog File)",
                                  "(HFS+ Bad Block File)",
                                  "(HFS+ Allocation File)",
                                  "(HFS+ Startup File)",
                                  "(HFS+ Attributes File)"};
    // The special files have no thread records to follow, so their IDs index the table directly:
    // ID 4 takes entry 1, the catalog file.
    if (cnid >= 3 && cnid <= 8)
        return std::optional<std::string>(fixed[cnid - 3]);
    // Built backwards, at most 1024 units with the slashes.
    std::vector<std::u16string> parts;
    size_t units = 0;
    uint32_t id = cnid;
    for (uint32_t hops = 0; id >= 3; ++hops) {
        if (hops > 1024)
            return inconsistent(); // a loop of thread records
        uint32_t parent = 0;
        std::u16string name;
        auto t = findThread(id, parent, name, nullptr, true);
        if (!t)
            return t.error();
        if (!t.value())
            return std::optional<std::string>();
        // Each component costs its name plus one slash, and the sum must stay below 1024. Four
        // names of 255 units make 4 * 256 = 1024 and are refused.
        units += 1 + name.size();
        if (units >= 1024)
            return pathTooLong();
        parts.push_back(std::move(name));
        id = parent;
    }
    std::string path;
    // The names were gathered from the node upwards, so they are joined in reverse to begin at the
    // root.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        path += '/';
        path
            += hfsunicode::toUtf8(reinterpret_cast<const uint16_t *>(it->data()), it->size(), true);
    }
    return std::optional<std::string>(std::move(path));
}

// Copies a file or folder record out in host order, together with its key. A record of another
// kind is not an error: the key is filled in and the type stays 0, which callers take as not
// found.
KRStatus HFSPlusCatalog::convertRecord(const uint8_t *rec, uint32_t size, HFSPlusCatalogRecord &out)
{
    uint32_t parent, off;
    const uint8_t *units;
    uint16_t len;
    if (!hfsParseCatalogKey(rec, size, parent, units, len, off) || off + 2 > size)
        return inconsistent();
    const int16_t type = int16_t(be16(rec + off));
    out = HFSPlusCatalogRecord();
    out.key.keyLength = be16(rec);
    out.key.parentID = parent;
    out.key.nodeName.length = len;
    // The parser has limited the length to 255, so the units fit the name array of the key.
    for (uint16_t i = 0; i < len; ++i)
        out.key.nodeName.unicode[i] = be16(units + 2 * i);
    if (type == kHFSPlusFileRecord) {
        // The whole structure must lie within the record before it is copied. The type is set only
        // after the copy, so a record that is too short does not come back marked as a file.
        if (off + sizeof(HFSPlusCatalogFile) > size)
            return inconsistent();
        memcpy(&out.u.file, rec + off, sizeof(HFSPlusCatalogFile));
        swapCatalogFile(out.u.file);
        out.type = kHFSPlusFileRecord;
    } else if (type == kHFSPlusFolderRecord) {
        if (off + sizeof(HFSPlusCatalogFolder) > size)
            return inconsistent();
        memcpy(&out.u.folder, rec + off, sizeof(HFSPlusCatalogFolder));
        swapCatalogFolder(out.u.folder);
        out.type = kHFSPlusFolderRecord;
    }
    return {};
}

KRStatus HFSPlusCatalog::copyRecord(HFSPlusCatalogRecord &out, uint32_t cnid)
{
    // Cleared first, so that both early returns below report "nothing found" through type 0
    // without an error.
    out.type = 0;
    uint32_t parent = 0;
    std::u16string name;
    auto t = findThread(cnid, parent, name);
    if (!t)
        return t.error();
    if (!t.value())
        return {};
    // The second search uses the parent and name from the thread record, since file and folder
    // records are sorted by these and cannot be found by ID.
    auto key = makeKey(parent, reinterpret_cast<const uint16_t *>(name.data()), name.size());
    auto found = search(key.data());
    if (!found)
        return found.error();
    if (!found->exact)
        return {};
    HFSPlusBTreeNode *leaf = found->leaf.get();
    return convertRecord(leaf->recordDataAtIndex(uint32_t(found->index)),
                         leaf->recordSizeAtIndex(uint32_t(found->index)),
                         out);
}

// Resolves one component after another, taking the ID of each match as the parent of the next. A
// component without a match ends the walk with type 0. So does a path with no components, which
// does not give the root folder's record.
KRStatus HFSPlusCatalog::copyRecordForPath(HFSPlusCatalogRecord &out, const std::string &path)
{
    out = HFSPlusCatalogRecord();
    uint32_t parent = kHFSRootFolderID;
    std::vector<uint8_t> remembered;
    for (const std::string &component : QFTrimmedComponents(path, "/")) {
        std::u16string name = hfsunicode::fromUtf8(component);
        if (name.size() >= 256)
            return pathTooLong();
        // HFS Plus stores names in decomposed form, so the search name must have it too.
        auto decomposed = hfsunicode::decompose(name);
        if (!decomposed)
            return KRDefragError::withFormat(
                "Unicode path conversion failed. An error %1$ld occurred.", {-1L});
        // Checked again because decomposition can lengthen a name: 200 precomposed letters "é"
        // become 400 units.
        if (decomposed->size() > 255)
            return pathTooLong();
        bool matched = false;
        // The first attempt takes the name as written. The second runs only if that found no file
        // or folder and the name has a colon, so "a:b" is looked up as such before "a/b".
        for (int attempt = 0; attempt < 2 && !matched; ++attempt) {
            if (attempt == 1) {
                // A ":" may stand for a "/" stored in the name.
                if (decomposed->find(u':') == std::u16string::npos)
                    break;
                for (auto &c : *decomposed)
                    if (c == u':')
                        c = u'/';
            }
            auto key = makeKey(
                parent, reinterpret_cast<const uint16_t *>(decomposed->data()), decomposed->size());
            auto found = search(key.data());
            if (!found)
                return found.error();
            if (!found->exact)
                continue;
            HFSPlusBTreeNode *leaf = found->leaf.get();
            const uint8_t *rec = leaf->recordDataAtIndex(uint32_t(found->index));
            const uint32_t size = leaf->recordSizeAtIndex(uint32_t(found->index));
            uint32_t p, off;
            const uint8_t *units;
            uint16_t len;
            // Twelve bytes reach to the end of the ID, which file and folder records both keep at
            // offset 8. One read therefore serves both kinds.
            if (!hfsParseCatalogKey(rec, size, p, units, len, off) || off + 12 > size)
                return inconsistent();
            const int16_t type = int16_t(be16(rec + off));
            if (type != kHFSPlusFileRecord && type != kHFSPlusFolderRecord)
                continue;
            // The bytes are copied because `found`, which holds the leaf, goes out of scope with
            // this attempt, while the last match is converted after the loops.
            remembered.assign(rec, rec + size);
            parent = be32(rec + off + 8);
            matched = true;
        }
        if (!matched)
            return {};
    }
    if (remembered.empty())
        return {};
    return convertRecord(remembered.data(), uint32_t(remembered.size()), out);
}

KRStatus HFSPlusCatalog::iterateFolderID(uint32_t folderID, HFSPlusCatalogFolderDelegate &delegate)
{
    delegate.iterateFolderWillStart();
    // The destructor makes the closing call on every return below, errors included, so a delegate
    // gets iterateFolderDidFinish() for each iterateFolderWillStart().
    struct Finish
    {
        HFSPlusCatalogFolderDelegate &d;
        ~Finish() { d.iterateFolderDidFinish(); }
    } finish{delegate};

    auto key = makeKey(folderID, nullptr, 0);
    auto found = search(key.data());
    if (!found)
        return found.error();
    if (!found->exact)
        return {};
    {
        HFSPlusBTreeNode *leaf = found->leaf.get();
        const uint8_t *rec = leaf->recordDataAtIndex(uint32_t(found->index));
        uint32_t p, off;
        const uint8_t *units;
        uint16_t len;
        const uint32_t size = leaf->recordSizeAtIndex(uint32_t(found->index));
        if (!hfsParseCatalogKey(rec, size, p, units, len, off) || off + 2 > size)
            return inconsistent();
        // The thread of a file has no children to list, so the walk ends here without an error.
        if (int16_t(be16(rec + off)) != kHFSPlusFolderThreadRecord)
            return {};
    }
    // The reference to the leaf is moved, not just its address, so the node stays held while its
    // records are read. The children start right after the thread record, whose empty name sorts
    // first.
    HFSPlusNodeRef node = std::move(found->leaf);
    uint32_t i = uint32_t(found->index) + 1;
    // Counts the leaves moved to, not the records. A chain that takes more steps than the file has
    // nodes must run in a circle, and the walk then ends with the error after the loop.
    for (uint32_t hops = 0; hops <= nodeCount();) {
        HFSPlusBTreeNode *n = node.get();
        if (i >= n->recordCount()) {
            const uint32_t next = n->fLink();
            if (next == 0)
                return {};
            auto r = cachedNodeWithIndex(next);
            if (!r)
                return r.error();
            node = std::move(r.value());
            if (node->kind() != kBTLeafNode)
                return inconsistent();
            i = 0;
            ++hops;
            // Goes back to the record count test, so a leaf without records is passed over.
            continue;
        }
        const uint8_t *rec = n->recordDataAtIndex(i);
        const uint32_t size = n->recordSizeAtIndex(i);
        uint32_t p, off;
        const uint8_t *units;
        uint16_t len;
        if (!hfsParseCatalogKey(rec, size, p, units, len, off) || off + 2 > size)
            return inconsistent();
        // Keys are sorted by parent, so the first record with another parent lies behind the last
        // child.
        if (p != folderID)
            return {};
        const int16_t type = int16_t(be16(rec + off));
        std::optional<KRDefragError> error;
        bool go = true;
        // Records of other kinds, or too short for their structure, are passed over and the walk
        // goes on, as `go` stays true.
        if (type == kHFSPlusFileRecord && off + sizeof(HFSPlusCatalogFile) <= size)
            go = delegate.iterateFolderFile(rec + off, rec, error);
        else if (type == kHFSPlusFolderRecord && off + sizeof(HFSPlusCatalogFolder) <= size)
            go = delegate.iterateFolderFolder(rec + off, rec, error);
        if (!go) {
            if (error)
                return *error;
            return {};
        }
        ++i;
    }
    return inconsistent();
}

// Finds the record through its thread as copyRecord() does, but here a missing record is an error,
// since the caller expects the file to exist. The node is not changed until all checks have
// passed.
KRStatus HFSPlusCatalog::updateForkExtents(const HFSPlusExtentDescriptor *extents,
                                           uint32_t fileID,
                                           uint8_t forkType,
                                           bool setZeroLength)
{
    auto volumeInconsistent = [] { return KRDefragError::withFormat("Volume is inconsistent."); };
    if (forkType != kHFSDataForkType && forkType != kHFSResourceForkType)
        return volumeInconsistent();
    uint32_t parent = 0;
    std::u16string name;
    auto t = findThread(fileID, parent, name);
    if (!t)
        return t.error();
    if (!t.value())
        return volumeInconsistent();
    auto key = makeKey(parent, reinterpret_cast<const uint16_t *>(name.data()), name.size());
    auto found = search(key.data());
    if (!found)
        return found.error();
    if (!found->exact)
        return volumeInconsistent();
    HFSPlusBTreeNode *leaf = found->leaf.get();
    const uint32_t i = uint32_t(found->index);
    const uint8_t *rec = leaf->recordDataAtIndex(i);
    const uint32_t size = leaf->recordSizeAtIndex(i);
    uint32_t p, off;
    const uint8_t *units;
    uint16_t len;
    if (!hfsParseCatalogKey(rec, size, p, units, len, off)
        || off + sizeof(HFSPlusCatalogFile) > size)
        return volumeInconsistent();
    // The record found by name must carry the same ID as the thread that led to it. Otherwise the
    // extents would be written into another file's record.
    if (int16_t(be16(rec + off)) != kHFSPlusFileRecord || be32(rec + off + 8) != fileID)
        return volumeInconsistent();
    const size_t forkOffset = forkType == kHFSDataForkType
                                  ? offsetof(HFSPlusCatalogFile, dataFork)
                                  : offsetof(HFSPlusCatalogFile, resourceFork);
    // The record pointer is read-only, so its offset within the node is applied to the writable
    // data of the same node.
    uint8_t *fork = leaf->mutableData() + (rec - leaf->data()) + off + forkOffset;
    // The byte swap works on a local copy, which leaves the caller's extents in host order.
    HFSPlusExtentDescriptor disk[8];
    memcpy(disk, extents, sizeof disk);
    swapExtentRecord(disk);
    memcpy(fork + offsetof(HFSPlusForkData, extents), disk, sizeof disk);
    if (setZeroLength) {
        // Zero has the same bytes in either byte order, so these fields need no swap.
        memset(fork + offsetof(HFSPlusForkData, logicalSize), 0, 8);
        memset(fork + offsetof(HFSPlusForkData, totalBlocks), 0, 4);
    }
    leaf->setDirty(true);
    return {};
}
