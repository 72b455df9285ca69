#pragma once

// HFSPlusVolume: the open HFS Plus or HFSX volume of krdefrag (also inside
// an HFS wrapper). It keeps a host-order copy of the volume header, opens
// the special files, knows the metadata zone and the first block ordinary
// data may use, walks the catalog for the scan commands and turns fork
// offsets into volume offsets. Offsets of read() and write() count from the
// start of the HFS Plus volume.
//
// Threads: shared by the application and the task threads; callers hold the
// gate while they read, scan or change it.

#include "krdefrag/HFSPlus/hfsplusformat.h"
#include "krdefrag/HFSPlus/krdefragvolume.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

class HFSPlusAllocation;
class HFSPlusAttributes;
class HFSPlusCatalog;
class HFSPlusExtents;
class HFSPlusFileForkSet;

// Takes file records on a thread of the walk's own, for a scanner whose
// result does not depend on the order of the files.
class HFSPlusCatalogFileWorker
{
public:
    virtual ~HFSPlusCatalogFileWorker() = default;
    // The file record and its key as stored. Needs nothing but the record:
    // a file that needs more (the extents-overflow tree) answers false and
    // goes to the scanner's scanCatalogFile on the walking thread instead,
    // in catalog order among such files.
    virtual bool scanCatalogFileConcurrently(const uint8_t *fileRecord, const uint8_t *key) = 0;
};

// Receives the catalog's file records during a scan.
class HFSPlusCatalogFileScanner
{
public:
    virtual ~HFSPlusCatalogFileScanner() = default;
    // The file record and its key as stored (the record holds a whole
    // HFSPlusCatalogFile). False stops the walk with `error`.
    virtual bool scanCatalogFile(const uint8_t *fileRecord,
                                 const uint8_t *key,
                                 std::optional<KRDefragError> &error)
        = 0;
    virtual void scanCatalogFilesWillStart() {}
    virtual void scanCatalogFilesDidFinish() {}
    // True for a scanner whose caller looks the files up right after the
    // walk: the walk then leaves the nodes it read in the catalog's node
    // cache, when all of the catalog's used nodes fit in it.
    virtual bool scanCatalogFilesFillsNodeCache() const { return false; }
    // A scanner that can take files in any order on several threads
    // answers a worker (owned by the scanner, used by one thread of the
    // walk) each time it is asked; the walk then hands each file to a
    // worker or, when the worker declines it, to scanCatalogFile. Its
    // scanCatalogFile must then not use the catalog. Null (the default):
    // every file goes to scanCatalogFile, in catalog order.
    virtual HFSPlusCatalogFileWorker *newCatalogFileWorker() { return nullptr; }
};

class HFSPlusVolume : public KRDefragVolume
{
public:
    ~HFSPlusVolume() override;

    // Whether the device holds a supported volume; fails only on a read error.
    static KRStatus probe(const KRDefragVolume &device, bool &valid);
    // Takes over the device and sets the volume up.
    static KRResult<std::unique_ptr<HFSPlusVolume>> initWithVolume(KRDefragVolume &&device);

    const hfs::HFSPlusVolumeHeader &hostVolumeHeader() const { return m_header; }
    const std::string &name() const { return m_name; }
    uint32_t version() const { return m_version; }
    uint32_t blockSize() const { return m_header.blockSize; }
    uint32_t totalBlocks() const { return m_header.totalBlocks; }
    bool isHFSX() const { return m_HFSX; }
    bool isJournaled() const { return m_header.attributes & (1u << hfs::kHFSVolumeJournaledBit); }
    bool hasSparedBlocks() const
    {
        return m_header.attributes & (1u << hfs::kHFSVolumeSparedBlocksBit);
    }
    bool hasMetadataZone() const { return m_metadataCount != 0; }
    uint32_t metadataZoneStart() const { return m_metadataStart; }
    uint32_t metadataZoneCount() const { return m_metadataCount; }
    uint64_t volumeStartOffset() const { return m_volumeStartOffset; }
    uint64_t volumeSizeBytes() const { return m_volumeSizeBytes; }

    HFSPlusExtents *extents() const { return m_extents.get(); }
    HFSPlusAllocation *allocation() const { return m_allocation.get(); }
    HFSPlusAttributes *attributes() const { return m_attributes.get(); }
    HFSPlusCatalog *catalog() const { return m_catalog.get(); }

    static bool isSpecialFile(uint32_t fileID);
    // The header's fork record for the special files, the cached one for
    // others, or null.
    const hfs::HFSPlusForkData *hostForkData(uint32_t fileID) const;
    void cacheHostForkData(const hfs::HFSPlusForkData &fork, uint32_t fileID);
    void uncacheHostForkData(uint32_t fileID);

    KRStatus read(void *buf, size_t nbyte, uint64_t offset) const override;
    KRStatus readGathered(const KRReadPiece *pieces, size_t count, uint64_t offset) const override;
    KRStatus write(const void *buf, size_t nbyte, uint64_t offset) override;

    // Header changes, kept in the host-order copy until flush().
    // The eight extents (host order) of a special file's fork record.
    KRStatus updateForkExtents(const hfs::HFSPlusExtentDescriptor *extents, uint32_t fileID);
    // Adds to the free-block count (kept within 0 and the total).
    void updateFreeBlocks(int64_t delta);
    // The cleanly-unmounted attribute: cleared before the first change a
    // run makes, set again after its last flush, so an interrupted run
    // leaves a volume that does not claim to be clean.
    void setCleanlyUnmounted(bool clean);
    bool headerDirty() const { return m_dirty; }

    // Writes back the allocation file, the attributes, the catalog and the
    // extents tree (each even when an earlier one failed), makes them
    // durable, then writes the header and its alternate copy (when it
    // changed or the write count went up), each made durable: a header that
    // marks the volume clean goes to the alternate first, one that marks it
    // in use to the primary first. "Write failure." when a cache could not be
    // written; the error of the header write otherwise.
    KRStatus flush();
    // While set, the caches of the special files keep dirty entries until
    // the next flush instead of writing them on eviction. A round that
    // moves the catalog, the extents or the allocation file calls flush(),
    // sets the pin, copies and remaps, calls flush() (which writes every
    // entry at the file's new place) and clears the pin; so no entry is
    // written at a special file's old place after its data was copied.
    void setPinsDirtyCaches(bool pin);

    uint32_t firstDataBlock() const;
    // The forks that must never move (the journal files, and the hot files
    // when asked).
    KRResult<std::unique_ptr<HFSPlusFileForkSet>> immutableForkIDs(bool includeHotFiles);
    // Calls the scanner for every file record of the catalog; a cancelled
    // task ends the walk with the user-cancelled error.
    KRStatus scanCatalogFiles(HFSPlusCatalogFileScanner &scanner);
    // Which walk scanCatalogFiles takes: the bulk walk reads the catalog in
    // order in 1 MiB pieces, the sparse one follows the leaf chain.
    bool catalogScanUsesBulkWalk() const;

    // In: a byte offset of the fork; out: the volume offset. Answers the
    // contiguous bytes from there (to the end of the extent, within the
    // fork's logical size).
    KRResult<uint64_t> translateOffset(uint64_t &offset,
                                       uint32_t fileID,
                                       uint8_t forkType,
                                       const hfs::HFSPlusForkData &fork);

private:
    explicit HFSPlusVolume(KRDefragVolume &&device);
    KRStatus setUp();
    KRStatus bulkWalk(HFSPlusCatalogFileScanner &scanner);
    // The bulk walk with pieces read and their files taken by several
    // workers; answers false in `ran` when it cannot run that way.
    KRStatus concurrentWalk(HFSPlusCatalogFileScanner &scanner, bool &ran);
    KRStatus sparseWalk(HFSPlusCatalogFileScanner &scanner);
    KRStatus scanNode(const class HFSPlusBTreeNodeView &node,
                      HFSPlusCatalogFileScanner &scanner,
                      bool &stop);

    hfs::HFSPlusVolumeHeader m_header{};
    std::string m_name;
    uint32_t m_version = 0;
    bool m_HFSPlus = false;
    bool m_HFSX = false;
    std::atomic<bool> m_willBumpWriteCount{false}; // set by writes from any thread
    bool m_didBumpWriteCount = false;
    bool m_dirty = false;
    bool m_writeAlternate = false;
    // Both header copies on the disk mark the volume in use: a further
    // in-use header may then go to both copies with one synchronisation.
    bool m_headersInUseOnDisk = false;
    std::unique_ptr<HFSPlusExtents> m_extents;
    std::unique_ptr<HFSPlusAllocation> m_allocation;
    std::unique_ptr<HFSPlusAttributes> m_attributes;
    std::unique_ptr<HFSPlusCatalog> m_catalog;
    uint32_t m_metadataStart = 0;
    uint32_t m_metadataCount = 0;
    std::map<uint32_t, std::unique_ptr<hfs::HFSPlusForkData>> m_hostForkDataCache;
    uint64_t m_volumeStartOffset = 0;
    uint64_t m_volumeSizeBytes = 0;
};
