/*
 * Answers the SCAN and FRAGINFO commands by walking the volume's catalog, which hands each file
 * record back to the task while the volume's gate is closed. SCAN turns a record into one text
 * line, built from the shared field and extent helpers, and prints it at once. FRAGINFO prints a
 * single line at the end: it sums fork blocks, partly in workers that read the extents stored in
 * the record and partly in the task itself, which can follow a fork into the extents tree. A
 * callback reports failure by filling in the error and returning false.
 */
#include "krdefrag/Tasks/hfsplusscantask.h"

#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusextents.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"
#include "krdefrag/Tasks/forkextentwalk.h"
#include "krdefrag/Tasks/kroutput.h"

#include <cstddef>
#include <cstring>

using namespace hfs;

std::string KRFileRecordFields(const char *name,
                               uint32_t parentID,
                               uint32_t fileID,
                               const std::string &nameOrPath,
                               const HFSPlusCatalogFile &file,
                               bool wideDates)
{
    // Stored dates count from the HFS epoch, so the delta is subtracted. The wide form keeps the
    // 64-bit difference; the narrow one wraps to 32 bits, so a date 2^31 seconds or more past the
    // delta prints as positive in the first and negative in the second.
    auto date = [&](uint32_t d) -> std::string {
        if (wideDates)
            return std::to_string(int64_t(d) - kHFSEpochDelta);
        return std::to_string(int32_t(uint32_t(d - uint32_t(kHFSEpochDelta))));
    };
    // Two eight-digit hex numbers, the comma and the terminator take 18 bytes.
    char codes[32];
    snprintf(codes, sizeof codes, "%08X,%08X", file.userInfo.fdType, file.userInfo.fdCreator);
    std::string line = name;
    line += ",FILE,";
    line += std::to_string(parentID) + "," + std::to_string(fileID) + ",";
    line += KROutputSafeString(nameOrPath);
    line += "," + date(file.createDate) + "," + date(file.contentModDate) + ","
            + date(file.accessDate) + ",";
    line += codes;
    return line;
}

// Walks the data fork, then the resource fork, so a reader meets the pairs in that order. If a
// walk fails, the pairs already appended stay in the line, and a failed data fork leaves the
// resource fork unwalked.
KRStatus
KRAppendForkExtents(std::string &line, HFSPlusExtents &extents, const HFSPlusCatalogFile &file)
{
    auto append = [&](uint32_t start, uint32_t count) {
        line += ',';
        line += std::to_string(start);
        line += ',';
        line += std::to_string(count);
    };
    KRStatus s = KRWalkForkExtents(extents, file.fileID, kHFSDataForkType, file.dataFork, append);
    if (!s)
        return s;
    return KRWalkForkExtents(extents, file.fileID, kHFSResourceForkType, file.resourceFork, append);
}

// ---- SCAN ----

HFSPlusScanTask::HFSPlusScanTask(HFSPlusVolume &volume, const QFToolEventRef &event)
    : KRDefragTask(volume)
{
    setUpWithEvent(event, "SCAN", [this] { scan(); });
}

void HFSPlusScanTask::scan()
{
    reportTaskStart();
    std::optional<KRDefragError> error;
    const auto &args = arguments();
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-f" || args[i] == "--full-paths")
            m_fullPaths = true;
        else if (args[i] == "--frag-only")
            m_fragOnly = true;
        else if (!error)
            error = KRDefragError::withFormat("Unknown option: %1$@", {args[i]});
    }
    // The gate stays closed for the whole walk and opens again whether or not it succeeded, before
    // anything is reported.
    m_volume.closeGate();
    KRStatus s = m_volume.scanCatalogFiles(*this);
    m_volume.openGate();
    if (!s)
        error = s.error();
    reportTaskError(error);
    reportTaskDone();
}

// Must run before the first file is scanned: until then the catalog and extents pointers that
// scanCatalogFile uses are null.
void HFSPlusScanTask::scanCatalogFilesWillStart()
{
    m_catalog = m_volume.catalog();
    m_extents = m_volume.extents();
    m_fileCount = m_volume.hostVolumeHeader().fileCount;
    m_fileIndex = 0;
    m_progress = 0;
    m_haveLastParent = false;
    updateTaskProgress(0);
}

void HFSPlusScanTask::scanCatalogFilesDidFinish()
{
    // The percentage can stop short of 100, for instance because files skipped by --frag-only are
    // not counted, so the last step is sent here.
    if (m_progress < 100)
        updateTaskProgress(100);
    m_lastParentPath.clear();
}

// Looks at the record's first extent alone, without the extents tree. A fork of 10 blocks whose
// first extent has 6 fails the test; an empty fork with an empty first extent passes as 0 == 0.
static bool forkInOneExtent(const HFSPlusForkData &f)
{
    return f.totalBlocks == f.extents[0].blockCount;
}

bool HFSPlusScanTask::scanCatalogFile(const uint8_t *fileRecord,
                                      const uint8_t *key,
                                      std::optional<KRDefragError> &error)
{
    HFSPlusCatalogFile file;
    // The record is big-endian and belongs to the caller, so a copy is converted and the original
    // stays as it was.
    memcpy(&file, fileRecord, sizeof file);
    swapCatalogFile(file);
    if (m_fragOnly) {
        // A file without blocks in either fork is skipped by its totals, whatever its first extent
        // slots hold.
        const bool empty = file.dataFork.totalBlocks == 0 && file.resourceFork.totalBlocks == 0;
        if (empty || (forkInOneExtent(file.dataFork) && forkInOneExtent(file.resourceFork)))
            return true;
    }
    // A catalog key starts with a two-byte length, then the four-byte parent ID, then the name
    // with its own length.
    const uint32_t parentID = be32(key + 2);
    std::string name = KRStringWithHFSUniStr255(key + 6);
    if (m_fullPaths) {
        // Catalog keys sort by parent ID first, so the files of one folder follow each other and
        // one path lookup serves them all. The flag is needed because the initial ID of 0 does not
        // by itself say that no path is held.
        if (!m_haveLastParent || parentID != m_lastParentID) {
            auto path = m_catalog->copyPath(parentID);
            if (!path) {
                error = path.error();
                return false;
            }
            // A lookup can succeed and still yield no path; that ends the scan too, since the line
            // could not be given a full name.
            if (!path.value()) {
                error = KRDefragError::withFormat("Path lookup failed for file ID %1$u.",
                                                  {file.fileID});
                return false;
            }
            m_lastParentPath = *path.value();
            m_lastParentID = parentID;
            m_haveLastParent = true;
        }
        name = m_lastParentPath + "/" + name;
    }
    std::string line = KRFileRecordFields("SCAN", parentID, file.fileID, name, file, true);
    KRStatus s = KRAppendForkExtents(line, *m_extents, file);
    line += '\n';
    // Written before the status is checked, so a file whose extents could not all be read still
    // shows the pairs found, ahead of the error.
    KROutput::writeLocked(line);
    if (!s) {
        error = s.error();
        return false;
    }
    m_fileIndex += 1;
    // The counts are doubles, so this division keeps its fraction: 199 of 200 files gives 99.5,
    // cut to 99 below. A header count of zero gives 100.
    double pct = m_fileCount > 0 ? m_fileIndex / m_fileCount * 100.0 : 100.0;
    // More files than the header announces would pass 100, so the value is clamped.
    int p = pct < 0 ? 0 : pct > 100 ? 100 : int(pct);
    if (p != m_progress) {
        m_progress = p;
        updateTaskProgress(p);
    }
    return true;
}

// ---- FRAGINFO ----

namespace {

// A fork as FRAGINFO measures it, one extent at a time: an extent's blocks
// from the first data block on count, and make one piece.
struct ForkMeasure
{
    uint32_t startBlock;
    uint64_t counted = 0;
    uint32_t pieces = 0;

    // With a first data block of 100, the extent 90,20 ends at 110 and counts 10 blocks as one
    // piece, while 40,60 ends at 100 and counts nothing. The end is computed in 64 bits so that a
    // large start plus count cannot wrap.
    void operator()(uint32_t start, uint32_t count)
    {
        const uint64_t end = uint64_t(start) + count;
        if (start >= startBlock) {
            counted += count;
            ++pieces;
        } else if (end > startBlock) {
            counted += end - startBlock;
            ++pieces;
        }
    }
};

// The result points into the big-endian record, so callers convert what they read.
const uint8_t *forkInRecord(const uint8_t *fileRecord, uint8_t forkType)
{
    return fileRecord
           + (forkType == kHFSDataForkType ? offsetof(HFSPlusCatalogFile, dataFork)
                                           : offsetof(HFSPlusCatalogFile, resourceFork));
}

} // namespace

// Measures the files whose forks need no overflow records: the record's
// extents as the fork walk takes them, without the extents tree.
class HFSPlusFragInfoTask::Worker : public HFSPlusCatalogFileWorker
{
public:
    explicit Worker(uint32_t startBlock)
        : m_startBlock(startBlock)
    {}

    bool scanCatalogFileConcurrently(const uint8_t *fileRecord, const uint8_t *) override
    {
        // Both forks are measured here first and join the worker's sums only once both proved
        // complete. A false return thus leaves the sums untouched, and the file is not counted
        // twice when the task measures it.
        ForkMeasure measures[2] = {{m_startBlock}, {m_startBlock}};
        int i = 0;
        for (uint8_t forkType : {kHFSDataForkType, kHFSResourceForkType}) {
            const uint8_t *fork = forkInRecord(fileRecord, forkType);
            const uint32_t totalBlocks = be32(fork + offsetof(HFSPlusForkData, totalBlocks));
            const uint8_t *extents = fork + offsetof(HFSPlusForkData, extents);
            uint64_t walked = 0;
            for (int e = 0; e < 8; ++e) {
                const uint32_t start = be32(extents + 8 * e);
                const uint32_t count = be32(extents + 8 * e + 4);
                if (!start || !count)
                    continue;
                measures[i](start, count);
                // Whole extents are added, including blocks before the first data block, because
                // the fork's total includes them as well.
                walked += count;
            }
            // A total of 20 with extents of 8 and 7 blocks leaves 5 unaccounted for.
            if (walked < totalBlocks)
                return false; // the rest is in the overflow tree
            ++i;
        }
        for (const ForkMeasure &m : measures) {
            m_totalBlocks += m.counted;
            // A fork in several pieces counts in full: three pieces of 4 blocks add 12 here, not
            // just the blocks outside the first piece.
            if (m.pieces > 1)
                m_fragmentedBlocks += m.counted;
        }
        return true;
    }

    uint64_t totalBlocks() const { return m_totalBlocks; }
    uint64_t fragmentedBlocks() const { return m_fragmentedBlocks; }

private:
    uint32_t m_startBlock;
    uint64_t m_totalBlocks = 0;
    uint64_t m_fragmentedBlocks = 0;
};

HFSPlusFragInfoTask::HFSPlusFragInfoTask(HFSPlusVolume &volume, const QFToolEventRef &event)
    : KRDefragTask(volume)
{
    setUpWithEvent(event, "FRAGINFO", [this] { scan(); });
}

// Defined here because destroying the worker list needs the complete Worker type, which the header
// only declares.
HFSPlusFragInfoTask::~HFSPlusFragInfoTask() = default;

void HFSPlusFragInfoTask::scan()
{
    reportTaskStart();
    std::optional<KRDefragError> error;
    if (arguments().size() > 1) {
        error = KRDefragError::withFormat("Unknown option: %1$@", {arguments()[1]});
    } else {
        m_volume.closeGate();
        m_catalog = m_volume.catalog();
        m_extents = m_volume.extents();
        // Set before the walk, since newCatalogFileWorker hands it to each worker it makes.
        m_startBlock = m_volume.firstDataBlock();
        QFLog(QFLogDebug, "%s,DEBUG,Starting at block %08X\n", name().c_str(), m_startBlock);
        KRStatus s = m_volume.scanCatalogFiles(*this);
        // The workers' sums are read after the walk has returned and before the percentage is
        // worked out.
        for (const auto &w : m_workers) {
            m_totalBlocks += w->totalBlocks();
            m_fragmentedBlocks += w->fragmentedBlocks();
        }
        m_workers.clear();
        if (s) {
            // Without any counted blocks the divisor becomes 1, so the line shows 0 percent
            // instead of dividing by zero.
            const uint64_t total = m_totalBlocks ? m_totalBlocks : 1;
            // Multiplying first keeps the integer division meaningful: 2 of 3 blocks gives 200 /
            // 3, printed as 66.
            const uint64_t pct = m_fragmentedBlocks * 100 / total;
            KROutput::writeLine(QFFormat("%s,%llu,%llu,%llu",
                                         name().c_str(),
                                         (unsigned long long) m_fragmentedBlocks,
                                         (unsigned long long) m_totalBlocks,
                                         (unsigned long long) pct));
        } else {
            error = s.error();
        }
        m_volume.openGate();
    }
    reportTaskError(error);
    reportTaskDone();
}

bool HFSPlusFragInfoTask::scanCatalogFile(const uint8_t *fileRecord,
                                          const uint8_t *,
                                          std::optional<KRDefragError> &error)
{
    // Only the ID and the two forks are needed: the rest of the record is
    // neither copied nor converted.
    const uint32_t fileID = be32(fileRecord + offsetof(HFSPlusCatalogFile, fileID));
    for (uint8_t forkType : {kHFSDataForkType, kHFSResourceForkType}) {
        HFSPlusForkData fork;
        memcpy(&fork, forkInRecord(fileRecord, forkType), sizeof fork);
        swapForkData(fork);
        ForkMeasure measure{m_startBlock};
        // Unlike the worker, this walk has the extents tree at hand, so it can measure forks that
        // go on beyond their record.
        KRStatus s = KRWalkForkExtents(*m_extents, fileID, forkType, fork, measure);
        if (!s) {
            error = s.error();
            return false;
        }
        m_totalBlocks += measure.counted;
        if (measure.pieces > 1)
            m_fragmentedBlocks += measure.counted;
    }
    return true;
}

HFSPlusCatalogFileWorker *HFSPlusFragInfoTask::newCatalogFileWorker()
{
    // The task keeps ownership; the returned pointer stays valid while the list grows and until
    // scan() clears it.
    m_workers.push_back(std::make_unique<Worker>(m_startBlock));
    return m_workers.back().get();
}
