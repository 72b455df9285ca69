#pragma once

// "SCAN" and "FRAGINFO": the catalog-walking commands.
//
// SCAN [-f|--full-paths] [--frag-only] prints one record per file:
// "SCAN,FILE,parent,id,name,created,modified,accessed,TYPE,CREATOR" and a
// start,count pair per extent (data fork, then resource fork).
// FRAGINFO prints "FRAGINFO,fragmented,total,percent" over the file data
// from the first data block on.

#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/Tasks/krdefragtask.h"

#include <memory>
#include <vector>

class HFSPlusCatalog;
class HFSPlusExtents;

class HFSPlusScanTask : public KRDefragTask, public HFSPlusCatalogFileScanner
{
public:
    HFSPlusScanTask(HFSPlusVolume &volume, const QFToolEventRef &event);

    bool scanCatalogFile(const uint8_t *fileRecord,
                         const uint8_t *key,
                         std::optional<KRDefragError> &error) override;
    void scanCatalogFilesWillStart() override;
    void scanCatalogFilesDidFinish() override;

private:
    void scan();

    bool m_fullPaths = false;
    bool m_fragOnly = false;
    HFSPlusCatalog *m_catalog = nullptr;
    HFSPlusExtents *m_extents = nullptr;
    double m_fileCount = 0;
    double m_fileIndex = 0;
    int m_progress = 0;
    bool m_haveLastParent = false;
    uint32_t m_lastParentID = 0;
    std::string m_lastParentPath;
};

class HFSPlusFragInfoTask : public KRDefragTask, public HFSPlusCatalogFileScanner
{
public:
    HFSPlusFragInfoTask(HFSPlusVolume &volume, const QFToolEventRef &event);
    ~HFSPlusFragInfoTask() override;

    bool scanCatalogFile(const uint8_t *fileRecord,
                         const uint8_t *key,
                         std::optional<KRDefragError> &error) override;
    // The sums do not depend on the order of the files: workers measure
    // the files whose forks lie wholly in their records.
    HFSPlusCatalogFileWorker *newCatalogFileWorker() override;

    uint64_t fragmentedBlocks() const { return m_fragmentedBlocks; }
    uint64_t totalBlocks() const { return m_totalBlocks; }

private:
    class Worker;
    void scan();

    HFSPlusCatalog *m_catalog = nullptr;
    HFSPlusExtents *m_extents = nullptr;
    uint32_t m_startBlock = 0;
    // Sums of fork blocks; kept wide so that no volume can overflow them.
    uint64_t m_totalBlocks = 0;
    uint64_t m_fragmentedBlocks = 0;
    std::vector<std::unique_ptr<Worker>> m_workers; // their sums join ours after the scan
};

// The fields of a file record as SCAN and MAP print them, up to (not
// including) the extents; `wideDates` prints dates as 64-bit numbers (SCAN),
// otherwise as signed 32-bit ones (MAP).
std::string KRFileRecordFields(const char *name,
                               uint32_t parentID,
                               uint32_t fileID,
                               const std::string &nameOrPath,
                               const hfs::HFSPlusCatalogFile &file,
                               bool wideDates);
// Appends ",start,count" for every extent of both forks.
KRStatus KRAppendForkExtents(std::string &line,
                             HFSPlusExtents &extents,
                             const hfs::HFSPlusCatalogFile &file);
