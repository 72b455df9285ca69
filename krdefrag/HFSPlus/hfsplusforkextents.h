#pragma once

// HFSPlusForkExtents: the complete extent list of one fork of one file,
// read from its catalog record (for a special file, from the volume header)
// and the extents-overflow tree, and the means to remap parts of it. The
// defragment and compact tasks record every move of a block range with
// move() after copying the blocks, then write the new list back with
// update(), which rewrites the catalog (or header) record and the overflow
// records and brings the allocation bitmap in step: the fork's old blocks
// are cleared and its new blocks set.
//
// Changes stay in the volume's caches until HFSPlusVolume::flush(). Not
// thread-safe: one task uses an object at a time, holding the volume's gate.

#include "krdefrag/HFSPlus/hfsplusformat.h"
#include "krdefrag/HFSPlus/krdefragerror.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HFSPlusVolume;

class HFSPlusForkExtents
{
public:
    using ExtentRecord = std::array<hfs::HFSPlusExtentDescriptor, 8>;

    // Reads the fork: fork type 0 (data) or 0xFF (resource); special files
    // have a data fork only.
    static KRResult<std::unique_ptr<HFSPlusForkExtents>>
    initWithVolume(HFSPlusVolume &volume, uint32_t fileID, uint8_t forkType);

    uint32_t fileID() const { return m_fileID; }
    uint8_t forkType() const { return m_forkType; }
    bool isSpecialFile() const { return m_specialFile; }
    // Host-order file record; for a special file a synthesized one whose
    // data fork is the header's fork record.
    const hfs::HFSPlusCatalogRecord &fileRecord() const { return m_fileRecord; }
    const hfs::HFSPlusForkData &forkData() const;
    // Record 0 is the catalog's (header's) eight, then the overflow records.
    const std::vector<ExtentRecord> &originalRecords() const { return m_originalRecords; }
    uint32_t originalDescriptorCount() const { return m_originalDescriptorCount; }
    // The remapped list (none before the first move or deleteAllExtents).
    const std::optional<std::vector<hfs::HFSPlusExtentDescriptor>> &modifiedDescriptors() const
    {
        return m_modifiedDescriptors;
    }

    // The non-empty descriptors in fork order that end after `block` (a
    // volume block); the one containing it is cut to begin there.
    std::vector<hfs::HFSPlusExtentDescriptor> copyExtentDescriptors(uint32_t block) const;
    // The modified list becomes empty: update() then frees the whole fork.
    void deleteAllExtents();
    // Records that `count` blocks at volume block `from` now live at `to`.
    KRStatus move(uint32_t from, uint32_t to, uint32_t count);
    // Writes the modified list back (nothing to do without one). On failure
    // what was written so far stays in the caches and the object's lists
    // are unchanged.
    KRStatus update();
    // Debugging aid: the original and the modified descriptors.
    void dump() const;

    // The file's name for messages ("" when none is found): looked up once,
    // when first asked for, by one catalog look-up (a whole-catalog search
    // only when the file has no record, which ends the run anyway).
    const std::string &nameForFileID();

private:
    HFSPlusForkExtents(HFSPlusVolume &volume, uint32_t fileID, uint8_t forkType);
    KRStatus readForkStuff();
    hfs::HFSPlusForkData &mutableForkData();
    // Per-record writes at a fork block offset (0: the catalog or header
    // record, else an overflow record); the bitmap is updated by update().
    KRStatus deleteForkExtents(uint32_t startBlock, bool setZeroLength);
    KRStatus insertForkExtents(const ExtentRecord &record, uint32_t startBlock);
    KRStatus updateForkExtents(const ExtentRecord &record, uint32_t startBlock);
    KRStatus writeRecordZero(const ExtentRecord &record, bool setZeroLength);
    KRDefragError overflowMissing();

    HFSPlusVolume &m_volume;
    uint32_t m_fileID;
    uint8_t m_forkType;
    bool m_specialFile;
    hfs::HFSPlusCatalogRecord m_fileRecord;
    std::vector<ExtentRecord> m_originalRecords;
    uint32_t m_originalDescriptorCount = 0;
    std::optional<std::vector<hfs::HFSPlusExtentDescriptor>> m_modifiedDescriptors;
    std::optional<std::string> m_fileName;
};
