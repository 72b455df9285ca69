/*
 * Loads the whole extent list of a fork, lets callers remap ranges of it in memory, and writes the
 * difference back. initWithVolume() fills m_originalRecords through readForkStuff(); move() and
 * deleteAllExtents() touch only m_modifiedDescriptors; update() compares the two lists, rewrites
 * the records that differ, then the allocation bitmap, and makes the new list the original one.
 * Records are addressed by their block offset within the fork: 0 means the catalog or header
 * record, another value the key of an overflow record. The lists are in host order, so overflow
 * records are swapped on the way in and out.
 */
#include "krdefrag/HFSPlus/hfsplusforkextents.h"

#include "krdefrag/HFSPlus/hfsplusallocation.h"
#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusextents.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"
#include "tools/hfs/hfsnames.h"

#include <cstring>

using namespace hfs;

namespace {

// Block 0 of an HFS Plus volume lies in its reserved start, so no extent begins there and a zero
// start marks an unused slot just as a zero count does.
bool isEmpty(const HFSPlusExtentDescriptor &d)
{
    return d.startBlock == 0 || d.blockCount == 0;
}

// The sum is 64 bits wide because eight 32-bit counts read from disk can add up to more than 32
// bits hold.
uint64_t recordBlocks(const HFSPlusForkExtents::ExtentRecord &r)
{
    uint64_t n = 0;
    for (const auto &d : r)
        if (!isEmpty(d))
            n += d.blockCount;
    return n;
}

// Compares all 64 bytes, unused slots included: a record that differs only in what an unused slot
// holds counts as changed and is rewritten.
bool sameRecord(const HFSPlusForkExtents::ExtentRecord &a,
                const HFSPlusForkExtents::ExtentRecord &b)
{
    return memcmp(a.data(), b.data(), sizeof(HFSPlusExtentDescriptor) * 8) == 0;
}

// Takes the record by value, so the caller's list stays in host order while the swapped copy goes
// to the extents tree.
HFSPlusForkExtents::ExtentRecord toDisk(HFSPlusForkExtents::ExtentRecord r)
{
    swapExtentRecord(r.data());
    return r;
}

// Finds the name of a file record by its ID in a whole-catalog walk.
class NameScanner : public HFSPlusCatalogFileScanner
{
public:
    explicit NameScanner(uint32_t fileID)
        : m_fileID(fileID)
    {}
    bool scanCatalogFile(const uint8_t *fileRecord,
                         const uint8_t *key,
                         std::optional<KRDefragError> &error) override
    {
        // The walk hands over raw big-endian bytes, hence the explicit be32() here and be16() on
        // the key below.
        if (be32(fileRecord + offsetof(HFSPlusCatalogFile, fileID)) != m_fileID)
            return true;
        // In the raw key the name's length follows the 2-byte key length and the 4-byte parent ID,
        // at offset 6, and its characters start at 8. The cap keeps a corrupt length within the
        // 255 units a name can have.
        const uint16_t length = std::min<uint16_t>(be16(key + 6), 255);
        std::vector<uint16_t> units(length);
        for (uint16_t i = 0; i < length; ++i)
            units[i] = be16(key + 8 + 2 * i);
        name = hfsunicode::toUtf8(units.data(), units.size(), true);
        // The match ends the walk. nameForFileID() drops the resulting status, so this
        // cancellation is not reported as one.
        error = KRDefragError::userCancelled();
        return false;
    }
    std::string name;

private:
    uint32_t m_fileID;
};

} // namespace

HFSPlusForkExtents::HFSPlusForkExtents(HFSPlusVolume &volume, uint32_t fileID, uint8_t forkType)
    : m_volume(volume)
    , m_fileID(fileID)
    , m_forkType(forkType)
    , m_specialFile(HFSPlusVolume::isSpecialFile(fileID))
{}

// The object is handed out only after a complete read, so the other methods can count on record 0
// being present in m_originalRecords.
KRResult<std::unique_ptr<HFSPlusForkExtents>>
HFSPlusForkExtents::initWithVolume(HFSPlusVolume &volume, uint32_t fileID, uint8_t forkType)
{
    std::unique_ptr<HFSPlusForkExtents> f(new HFSPlusForkExtents(volume, fileID, forkType));
    KRStatus s = f->readForkStuff();
    if (!s)
        return s.error();
    return f;
}

// Every type but 0xFF selects the data fork here; readForkStuff() has already refused types other
// than 0 and 0xFF.
const HFSPlusForkData &HFSPlusForkExtents::forkData() const
{
    return m_forkType == kHFSResourceForkType ? m_fileRecord.u.file.resourceFork
                                              : m_fileRecord.u.file.dataFork;
}

// The cast is valid because m_fileRecord is not const and this method is called on a non-const
// object.
HFSPlusForkData &HFSPlusForkExtents::mutableForkData()
{
    return const_cast<HFSPlusForkData &>(forkData());
}

KRDefragError HFSPlusForkExtents::overflowMissing()
{
    return KRDefragError::withFormat("Extents for file ID = %1$u (%2$@) could not be found. The "
                                     "extents overflow file may be corrupt.",
                                     {m_fileID, nameForFileID()});
}

// Gets the fork record first, then follows the overflow records by block offset until totalBlocks
// is covered. The members update() works from are set only after the list proved complete.
KRStatus HFSPlusForkExtents::readForkStuff()
{
    if (m_specialFile) {
        if (m_forkType != kHFSDataForkType)
            return KR_INTERNAL_ERROR();
        const HFSPlusForkData *fork = m_volume.hostForkData(m_fileID);
        if (!fork)
            return KR_INTERNAL_ERROR();
        // A record is built around the header's fork so that forkData() and the walk below need no
        // special case.
        m_fileRecord = HFSPlusCatalogRecord();
        m_fileRecord.type = kHFSPlusFileRecord;
        m_fileRecord.u.file.recordType = kHFSPlusFileRecord;
        m_fileRecord.u.file.fileID = m_fileID;
        m_fileRecord.u.file.dataFork = *fork;
    } else {
        if (m_forkType != kHFSDataForkType && m_forkType != kHFSResourceForkType)
            return KRDefragError::withFormat("File ID = %1$u (%2$@) has invalid fork type = %3$u.",
                                             {m_fileID, nameForFileID(), unsigned(m_forkType)});
        KRStatus s = m_volume.catalog()->copyRecord(m_fileRecord, m_fileID);
        if (!s)
            return s;
        // A look-up can succeed without yielding a file, for instance with type 0 or a folder, so
        // the status alone is not enough.
        if (m_fileRecord.type != kHFSPlusFileRecord)
            return KRDefragError::withFormat(
                "File ID = %1$u (%2$@) could not be found. The catalog file may be corrupt.",
                {m_fileID, nameForFileID()});
    }
    const HFSPlusForkData &fork = forkData();
    std::vector<ExtentRecord> records;
    ExtentRecord first;
    memcpy(first.data(), fork.extents, sizeof fork.extents);
    records.push_back(first);
    uint64_t sum = recordBlocks(first);
    // The tree never holds records of its own file.
    while (sum < fork.totalBlocks && m_fileID != kHFSExtentsFileID) {
        ExtentRecord r;
        // In: the offset wanted; out: the offset at which the record found begins. The cast loses
        // nothing, since sum is below the 32-bit totalBlocks. Example: with totalBlocks 120 and
        // 100 blocks in the first eight extents, the look-up asks for 100, and a record of 20
        // blocks there brings sum to 120 and ends the walk.
        uint32_t block = uint32_t(sum);
        KRStatus s = m_volume.extents()->copyExtentRecord(r.data(), block, m_fileID, m_forkType);
        if (!s)
            return s;
        swapExtentRecord(r.data());
        // A record must begin exactly where the walk stands, or the walk
        // would not go further.
        if (isEmpty(r[0]) || block != sum || recordBlocks(r) == 0)
            return overflowMissing();
        records.push_back(r);
        sum += recordBlocks(r);
    }
    // Only the extents file can arrive here short, because the loop above is skipped for it: its
    // first eight extents must cover the whole fork.
    if (sum < fork.totalBlocks)
        return overflowMissing();
    m_originalRecords = std::move(records);
    m_originalDescriptorCount = 0;
    for (const auto &r : m_originalRecords)
        for (const auto &d : r)
            m_originalDescriptorCount += !isEmpty(d);
    return {};
}

// Works on the original list, so moves not yet written by update() do not show. Example: for block
// 110 the list {100,20}, {50,10}, {300,5} gives {110,10}, {300,5}; the second ends at 60 and is
// dropped. The order stays that of the fork, not of the volume.
std::vector<HFSPlusExtentDescriptor> HFSPlusForkExtents::copyExtentDescriptors(uint32_t block) const
{
    std::vector<HFSPlusExtentDescriptor> out;
    for (const auto &r : m_originalRecords) {
        for (const auto &d : r) {
            if (isEmpty(d) || uint64_t(d.startBlock) + d.blockCount <= block)
                continue;
            HFSPlusExtentDescriptor c = d;
            if (c.startBlock < block) {
                c.blockCount -= block - c.startBlock;
                c.startBlock = block;
            }
            out.push_back(c);
        }
    }
    return out;
}

// An empty list is not the same as no list: update() does nothing without one, but deletes every
// record for an empty one. writeRecordZero() refuses this for special files.
void HFSPlusForkExtents::deleteAllExtents()
{
    m_modifiedDescriptors.emplace();
}

// Cuts the descriptor holding the range into up to three and changes the start of the middle one.
// Example: {100,50} with move(110, 500, 20) is first cut to {100,10}, {110,40}, then to {100,10},
// {110,20}, {130,20}, and ends as {100,10}, {500,20}, {130,20}. Fork order and the total block
// count stay the same. The search uses current positions, so a range moved before is found at its
// new place.
KRStatus HFSPlusForkExtents::move(uint32_t from, uint32_t to, uint32_t count)
{
    if (count == 0)
        return {};
    if (!m_modifiedDescriptors) {
        std::vector<HFSPlusExtentDescriptor> list;
        for (const auto &r : m_originalRecords)
            for (const auto &d : r)
                if (!isEmpty(d))
                    list.push_back(d);
        m_modifiedDescriptors = std::move(list);
    }
    auto &list = *m_modifiedDescriptors;
    auto invalid = [&] {
        return KRDefragError::withFormat(
            "Invalid extent range with start block = %1$u and block count = %2$u encountered "
            "when processing file ID = %3$u (%4$@).",
            {from, count, m_fileID, nameForFileID()});
    };
    size_t i = 0;
    // The subtraction is reached only when from is not below the start, so it cannot wrap, whereas
    // start plus count could.
    for (; i < list.size(); ++i)
        if (from >= list[i].startBlock && from - list[i].startBlock < list[i].blockCount)
            break;
    if (i == list.size())
        return invalid();
    // The range must lie within one descriptor, even if the next one continues it on the volume:
    // with {100,10}, {110,10} a move of 10 blocks from 105 is refused. Descriptors are joined only
    // in update().
    if (uint64_t(from) + count > uint64_t(list[i].startBlock) + list[i].blockCount)
        return invalid();
    try {
        if (list[i].startBlock < from) {
            HFSPlusExtentDescriptor tail{from, list[i].blockCount - (from - list[i].startBlock)};
            list[i].blockCount = from - list[i].startBlock;
            list.insert(list.begin() + long(i) + 1, tail);
            // The index now points at the piece that begins at from, which the second cut and the
            // final assignment work on.
            ++i;
        }
        if (list[i].blockCount > count) {
            HFSPlusExtentDescriptor tail{list[i].startBlock + count, list[i].blockCount - count};
            list[i].blockCount = count;
            list.insert(list.begin() + long(i) + 1, tail);
        }
    } catch (const std::bad_alloc &) {
        return KRDefragError::withFormat("Out of memory.");
    }
    list[i].startBlock = to;
    return {};
}

// Writes the eight extents held outside the overflow tree, passing them on in host order, unlike
// overflow records. The object's own fork record follows last, so it is unchanged when the volume
// or catalog reports a failure.
KRStatus HFSPlusForkExtents::writeRecordZero(const ExtentRecord &record, bool setZeroLength)
{
    if (m_specialFile) {
        // A special file can have its extents replaced but not be emptied.
        if (setZeroLength)
            return KR_INTERNAL_ERROR();
        KRStatus s = m_volume.updateForkExtents(record.data(), m_fileID);
        if (!s)
            return s;
    } else {
        KRStatus s = m_volume.catalog()->updateForkExtents(
            record.data(), m_fileID, m_forkType, setZeroLength);
        if (!s)
            return s;
        // A fork record the volume keeps for this file (the hot-files tree)
        // follows.
        if (m_forkType == kHFSDataForkType) {
            if (const HFSPlusForkData *cached = m_volume.hostForkData(m_fileID)) {
                // The cached record is only readable through the pointer, so a changed copy is
                // handed back to the volume.
                HFSPlusForkData copy = *cached;
                memcpy(copy.extents, record.data(), sizeof copy.extents);
                if (setZeroLength)
                    copy.logicalSize = copy.totalBlocks = 0;
                m_volume.cacheHostForkData(copy, m_fileID);
            }
        }
    }
    HFSPlusForkData &fork = mutableForkData();
    memcpy(fork.extents, record.data(), sizeof fork.extents);
    if (setZeroLength) {
        fork.logicalSize = 0;
        fork.totalBlocks = 0;
    }
    return {};
}

// Clears the record at a fork offset. setZeroLength matters only for offset 0, as an overflow
// record carries no fork size.
KRStatus HFSPlusForkExtents::deleteForkExtents(uint32_t startBlock, bool setZeroLength)
{
    if (startBlock != 0) {
        ExtentRecord old;
        uint32_t block = startBlock;
        KRStatus s = m_volume.extents()->copyExtentRecord(old.data(), block, m_fileID, m_forkType);
        if (!s)
            return s;
        // The record was not swapped after the look-up. That is enough here, because isEmpty()
        // only compares with zero, which reads the same in both byte orders.
        if (isEmpty(old[0]) || block != startBlock)
            return overflowMissing();
        return m_volume.extents()->deleteExtentRecord(startBlock, m_fileID, m_forkType);
    }
    ExtentRecord none{};
    return writeRecordZero(none, setZeroLength);
}

KRStatus HFSPlusForkExtents::insertForkExtents(const ExtentRecord &record, uint32_t startBlock)
{
    if (startBlock != 0)
        return m_volume.extents()->insertExtentRecord(
            toDisk(record).data(), startBlock, m_fileID, m_forkType);
    return writeRecordZero(record, false);
}

// Replaces a record whose start offset stays the same; a record that begins elsewhere has another
// key and must be deleted and inserted instead.
KRStatus HFSPlusForkExtents::updateForkExtents(const ExtentRecord &record, uint32_t startBlock)
{
    if (startBlock != 0) {
        ExtentRecord old;
        uint32_t block = startBlock;
        KRStatus s = m_volume.extents()->copyExtentRecord(old.data(), block, m_fileID, m_forkType);
        if (!s)
            return s;
        // As in deleteForkExtents(), the record is still in disk order and is only tested for
        // zero.
        if (isEmpty(old[0]) || block != startBlock)
            return overflowMissing();
        return m_volume.extents()->updateExtentRecord(
            toDisk(record).data(), startBlock, m_fileID, m_forkType);
    }
    return writeRecordZero(record, false);
}

// Merges and repacks the modified list into records of eight, changes only the records that
// differ, then updates the bitmap. The object's lists are replaced last, so an early return leaves
// the pending changes in place.
KRStatus HFSPlusForkExtents::update()
{
    if (!m_modifiedDescriptors)
        return {};
    // Descriptors that continue each other become one.
    std::vector<HFSPlusExtentDescriptor> merged;
    for (const auto &d : *m_modifiedDescriptors) {
        if (isEmpty(d))
            continue;
        // Neighbours in fork order join when the second starts where the first ends: {100,10},
        // {110,5} becomes {100,15}. They stay apart if the joined count would not fit in 32 bits.
        if (!merged.empty()
            && uint64_t(merged.back().startBlock) + merged.back().blockCount == d.startBlock
            && uint64_t(merged.back().blockCount) + d.blockCount <= UINT32_MAX)
            merged.back().blockCount += d.blockCount;
        else
            merged.push_back(d);
    }
    std::vector<ExtentRecord> records;
    for (size_t i = 0; i < merged.size(); i += 8) {
        ExtentRecord r{};
        for (size_t j = 0; j < 8 && i + j < merged.size(); ++j)
            r[j] = merged[i + j];
        records.push_back(r);
    }
    const std::vector<ExtentRecord> &old = m_originalRecords;

    // Offsets of the old records (record k begins where k - 1 ends).
    std::vector<uint32_t> oldOffsets;
    uint64_t at = 0;
    for (const auto &r : old) {
        oldOffsets.push_back(uint32_t(at));
        at += recordBlocks(r);
    }

    if (records.empty()) {
        // Going backwards removes the overflow records before record 0, whose turn also sets the
        // fork's size to zero.
        for (size_t k = old.size(); k-- > 0;) {
            KRStatus s = deleteForkExtents(oldOffsets[k], true);
            if (!s)
                return s;
        }
    } else {
        size_t k = 0;
        uint64_t offset = 0;
        bool diverged = false;
        const size_t common = std::min(old.size(), records.size());
        for (; k < common; ++k) {
            if (sameRecord(old[k], records[k])) {
                offset += recordBlocks(records[k]);
                continue;
            }
            // Example: the old records hold 100 and 20 blocks, the new ones 110 and 10. The old
            // record at 100 is deleted, record 0 is updated in place, and the loop below inserts
            // the second record at 110. Deleting first keeps old keys from mixing with the new
            // ones.
            if (recordBlocks(old[k]) != recordBlocks(records[k])) {
                // Later records begin elsewhere now: the old ones go.
                for (size_t j = old.size(); j-- > k + 1;) {
                    KRStatus s = deleteForkExtents(oldOffsets[j], false);
                    if (!s)
                        return s;
                }
                diverged = true;
            }
            // All earlier records had equal block counts, so offset is still where old record k
            // begins and its key can be kept.
            KRStatus s = updateForkExtents(records[k], uint32_t(offset));
            if (!s)
                return s;
            offset += recordBlocks(records[k]);
            if (diverged) {
                ++k;
                break;
            }
        }
        if (!diverged) {
            // Old records beyond the new list go, last first.
            for (size_t j = old.size(); j-- > k;) {
                KRStatus s = deleteForkExtents(oldOffsets[j], false);
                if (!s)
                    return s;
            }
        }
        // Writes the records that have no old counterpart left, each at the offset where the one
        // before it ends.
        for (; k < records.size(); ++k) {
            KRStatus s = insertForkExtents(records[k], uint32_t(offset));
            if (!s)
                return s;
            offset += recordBlocks(records[k]);
        }
    }

    // The bitmap: every old block is cleared, then every new block set, so a
    // block that changed hands within the fork ends up set. The free count
    // follows the bits that changed.
    HFSPlusAllocation &bitmap = *m_volume.allocation();
    for (const auto &r : old)
        for (const auto &d : r)
            if (!isEmpty(d)) {
                auto c = bitmap.clear(d.startBlock, d.blockCount);
                if (!c)
                    return c.error();
            }
    for (const auto &d : merged) {
        auto c = bitmap.set(d.startBlock, d.blockCount);
        if (!c)
            return c.error();
    }

    // An emptied fork keeps one all-zero record, as readForkStuff() would give, so that record 0
    // exists for a later update.
    m_originalRecords = records.empty() ? std::vector<ExtentRecord>{ExtentRecord{}} : records;
    m_originalDescriptorCount = uint32_t(merged.size());
    m_modifiedDescriptors.reset();
    return {};
}

// Prints each descriptor as start:count in hexadecimal, the original list before the arrow and the
// modified one after it.
void HFSPlusForkExtents::dump() const
{
    std::string line = "  ";
    const char *sep = "";
    for (const auto &r : m_originalRecords)
        for (const auto &d : r)
            if (!isEmpty(d)) {
                char buf[40];
                snprintf(buf, sizeof buf, "%s%08X:%X", sep, d.startBlock, d.blockCount);
                line += buf;
                sep = ", ";
            }
    line += " -> ";
    sep = "";
    if (m_modifiedDescriptors)
        for (const auto &d : *m_modifiedDescriptors) {
            char buf[40];
            snprintf(buf, sizeof buf, "%s%08X:%X", sep, d.startBlock, d.blockCount);
            line += buf;
            sep = ", ";
        }
    QFLog(QFLogDebug, "%s\n", line.c_str());
}

const std::string &HFSPlusForkExtents::nameForFileID()
{
    if (m_fileName)
        return *m_fileName;
    // Set before the look-ups, so a search that finds nothing is remembered as an empty name and
    // not repeated for each message.
    m_fileName.emplace();
    if (m_fileID == 0 || !m_volume.catalog())
        return *m_fileName;
    HFSPlusCatalogRecord rec;
    KRStatus s = m_volume.catalog()->copyRecord(rec, m_fileID);
    if (s && rec.type == kHFSPlusFileRecord) {
        const uint16_t length = std::min<uint16_t>(rec.key.nodeName.length, 255);
        *m_fileName = hfsunicode::toUtf8(rec.key.nodeName.unicode, length, true);
        return *m_fileName;
    }
    // No record under its thread: the one whole-catalog search for it.
    NameScanner scanner(m_fileID);
    (void) m_volume.scanCatalogFiles(scanner);
    *m_fileName = scanner.name;
    return *m_fileName;
}
