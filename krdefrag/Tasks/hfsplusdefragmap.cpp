/*
 * Collects who owns the blocks of a window and compares the outcome with the allocation bitmap.
 * build() drives it: fixed areas and journal, then the bad-block record, the special files and the
 * catalog's files, which come back one at a time through scanCatalogFile(). Extents pass through
 * insertExtent() into the window, each with a file ID and an info word whose top byte is the
 * extent type. checkBitmap() has to run last, because it treats whatever is still unallocated in
 * the window as blocks that should be clear.
 */
#include "krdefrag/Tasks/hfsplusdefragmap.h"

#include "krdefrag/HFSPlus/hfsplusallocation.h"
#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusextents.h"
#include "krdefrag/HFSPlus/hfsplusforkset.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qftoolapplication.h"
#include "krdefrag/Tasks/forkextentwalk.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace hfs;

namespace {

// The journal info block: flags at 0, the journal's offset and size at 36
// and 44 (big-endian).
constexpr uint32_t kJournalInfoBlockMinSize = 180;
constexpr uint32_t kJournalInFSMask = 0x1;

uint64_t ceilDiv(uint64_t a, uint64_t b)
{
    // `b` must not be 0. 1536 bytes take 3 blocks of 512 but 1 block of 4096.
    return (a + b - 1) / b;
}

} // namespace

uint32_t HFSPlusWindowBuilder::fileIDForPath(const char *path)
{
    HFSPlusCatalogRecord rec;
    // A failed lookup and a record that isn't a file both give 0, so the journal's blocks are
    // still entered, just without an owner's ID.
    if (!m_volume.catalog()->copyRecordForPath(rec, path) || rec.type != kHFSPlusFileRecord)
        return 0;
    return rec.u.file.fileID;
}

KRStatus
HFSPlusWindowBuilder::insertExtent(uint32_t start, uint32_t count, uint32_t cnid, uint32_t info)
{
    if (uint8_t(info >> 24) == kHFSPlusExtentImmutable) {
        // A fixed area entered twice (the journal by its info block and by
        // its file record) is kept once.
        auto e = m_window.findEntry(start);
        if (e && e->extentType() == kHFSPlusExtentImmutable)
            return {};
    }
    return m_window.insert(start, count, cnid, info);
}

KRStatus HFSPlusWindowBuilder::insertFixedAreas()
{
    const uint32_t bs = m_volume.blockSize();
    const uint32_t total = m_volume.totalBlocks();
    const uint32_t boot = uint32_t(ceilDiv(1536, bs));
    // An info word of 0 is also what checkBitmap() inserts for ranges it makes immutable. The
    // limit to `total` covers volumes smaller than the boot area.
    if (KRStatus s = insertExtent(0, std::min(boot, total), 0, 0); !s)
        return s;
    // The last 1024 bytes hold the second copy of the volume header: two blocks of 512 bytes, or
    // one of a larger size.
    const uint32_t tail = bs <= 512 ? 2 : 1;
    if (total > tail)
        return insertExtent(total - tail, tail, 0, 0);
    return {};
}

KRStatus HFSPlusWindowBuilder::insertJournal()
{
    if (!m_volume.isJournaled())
        return {};
    const uint32_t bs = m_volume.blockSize();
    const uint32_t jib = m_volume.hostVolumeHeader().journalInfoBlock;
    if (jib >= m_volume.totalBlocks())
        return KRDefragError::withFormat("Volume is inconsistent.");
    // Whole device blocks, as the device reads them.
    const uint32_t dbs = std::max<uint32_t>(m_volume.deviceBlockSize(), 1);
    // At least 180 bytes, rounded up to device blocks, so the reads at 0, 36 and 44 below stay
    // inside the buffer: 512-byte device blocks give 512, 4096-byte ones give 4096.
    const size_t size = size_t(ceilDiv(std::max(kJournalInfoBlockMinSize, dbs), dbs) * dbs);
    std::vector<uint8_t> info(size);
    if (KRStatus s = m_volume.read(info.data(), info.size(), uint64_t(jib) * bs); !s)
        return s;
    if (KRStatus s = insertExtent(jib, 1, fileIDForPath("/.journal_info_block"), 0); !s)
        return s;
    if (!(be32(info.data()) & kJournalInFSMask))
        return {};
    const uint64_t offset = be64(info.data() + 36);
    const uint64_t length = be64(info.data() + 44);
    const uint64_t start = offset / bs;
    // The part of the first block before the journal counts too: with 4096-byte blocks, offset
    // 4608 and length 8192, the journal starts in block 1 and covers ceil(8704 / 4096) = 3 blocks.
    const uint64_t count = ceilDiv(length + offset % bs, bs);
    // Subtracting `start` instead of adding it avoids overflow in the test, and both values then
    // fit the 32-bit casts below.
    if (start >= m_volume.totalBlocks() || count > m_volume.totalBlocks() - start)
        return KRDefragError::withFormat("Volume is inconsistent.");
    return insertExtent(uint32_t(start), uint32_t(count), fileIDForPath("/.journal"), 0);
}

KRStatus HFSPlusWindowBuilder::insertSpecialFile(uint32_t fileID, uint8_t extentType)
{
    const HFSPlusForkData *fork = m_volume.hostForkData(fileID);
    if (!fork)
        return {};
    const uint32_t info = HFSPlusExtentInfoWord(extentType, kHFSDataForkType);
    std::optional<KRDefragError> failed;
    KRStatus s = KRWalkForkExtents(
        *m_volume.extents(), fileID, kHFSDataForkType, *fork, [&](uint32_t start, uint32_t count) {
            // The visitor can't stop the walk, so the first insert error is kept and the remaining
            // extents are passed over. It takes precedence over the walk's own status.
            if (failed)
                return;
            if (KRStatus r = insertExtent(start, count, fileID, info); !r)
                failed = r.error();
        });
    if (failed)
        return *failed;
    return s;
}

KRStatus HFSPlusWindowBuilder::insertFileExtents(const HFSPlusCatalogFile &file, uint8_t extentType)
{
    for (uint8_t forkType : {kHFSDataForkType, kHFSResourceForkType}) {
        const HFSPlusForkData &fork
            = forkType == kHFSDataForkType ? file.dataFork : file.resourceFork;
        // Looked up per fork, so one fork of a file can be immutable while the other keeps the
        // caller's type.
        const bool immutable = m_immutableForks.contains(file.fileID, forkType);
        const uint32_t info = HFSPlusExtentInfoWord(
            immutable ? uint8_t(kHFSPlusExtentImmutable) : extentType, forkType);
        std::optional<KRDefragError> failed;
        KRStatus s = KRWalkForkExtents(
            *m_volume.extents(), file.fileID, forkType, fork, [&](uint32_t start, uint32_t count) {
                if (failed)
                    return;
                if (KRStatus r = insertExtent(start, count, file.fileID, info); !r)
                    failed = r.error();
            });
        if (failed)
            return *failed;
        if (!s)
            return s;
    }
    return {};
}

bool HFSPlusWindowBuilder::scanCatalogFile(const uint8_t *fileRecord,
                                           const uint8_t *,
                                           std::optional<KRDefragError> &error)
{
    HFSPlusCatalogFile file;
    // The swap to host order works on a copy; the record in the catalog's node stays as it is.
    memcpy(&file, fileRecord, sizeof file);
    swapCatalogFile(file);
    if (KRStatus s = insertFileExtents(file, kHFSPlusExtentAllocated); !s) {
        error = s.error();
        return false;
    }
    return true;
}

KRStatus HFSPlusWindowBuilder::checkBitmap()
{
    HFSPlusAllocation &bitmap = *m_volume.allocation();
    for (auto e = m_window.firstEntry(); e;) {
        // Read before the loop, since inserting below can change the window's entries.
        const uint32_t end = e->end();
        const bool free = e->extentType() == kHFSPlusExtentUnalloced;
        for (uint32_t b = e->start; b < end;) {
            // Runs of the state the entry expects, then of the other one.
            auto expected = free ? bitmap.isClear(b, end - b) : bitmap.isSet(b, end - b);
            if (!expected)
                return expected.error();
            // Example: an allocated entry covers 100 to 109 and the bitmap has 104 and 105 clear.
            // isSet() gives 4, isClear() gives 2 from block 104, those two are marked, and the
            // loop goes on at 106.
            b += expected.value();
            if (b >= end)
                break;
            auto other = free ? bitmap.isSet(b, end - b) : bitmap.isClear(b, end - b);
            if (!other)
                return other.error();
            const uint32_t n = other.value();
            // Neither state holds at `b`; without this error the loop would stand still.
            if (n == 0)
                return KR_INTERNAL_ERROR();
            if (free) {
                QFLog(QFLogWarn,
                      "Allocation bitmap block = %08X with count = %u was not clear (and should "
                      "have been), marking range immutable.\n",
                      b,
                      n);
                if (KRStatus s = m_window.insert(b, n, 0, 0); !s)
                    return s;
            } else {
                QFLog(QFLogWarn,
                      "Allocation bitmap block = %08X with count = %u was not set (and should "
                      "have been), marking range allocated.\n",
                      b,
                      n);
                if (KRStatus s = m_markAllocated(b, n); !s)
                    return s;
            }
            b += n;
        }
        // The entry may have been split: go on after the range it covered.
        e = end < m_window.endBlock() ? m_window.findEntry(end) : std::nullopt;
    }
    return {};
}

KRStatus HFSPlusWindowBuilder::build()
{
    if (KRStatus s = insertFixedAreas(); !s)
        return s;
    if (KRStatus s = insertJournal(); !s)
        return s;
    {
        HFSPlusCatalogRecord bad;
        if (KRStatus s = m_volume.catalog()->copyRecord(bad, kHFSBadBlockFileID); !s)
            return s;
        if (bad.type == kHFSPlusFileRecord)
            if (KRStatus s = insertFileExtents(bad.u.file, kHFSPlusExtentImmutable); !s)
                return s;
    }
    for (uint32_t id :
         {kHFSAllocationFileID, kHFSAttributesFileID, kHFSCatalogFileID, kHFSExtentsFileID})
        if (KRStatus s = insertSpecialFile(id, kHFSPlusExtentAllocated); !s)
            return s;
    if (KRStatus s = insertSpecialFile(kHFSStartupFileID, kHFSPlusExtentImmutable); !s)
        return s;
    if (KRStatus s = m_volume.scanCatalogFiles(*this); !s)
        return s;
    // A cancelled task ends before checkBitmap(), so it asks for no bitmap changes.
    if (QFToolTask *task = QFToolTask::currentToolTask(); task && task->aborted())
        return KRDefragError::userCancelled();
    return checkBitmap();
}
