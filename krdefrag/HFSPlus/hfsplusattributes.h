#pragma once

// The two small B-trees the volume can open besides the catalog and the
// extents-overflow tree:
// - HFSPlusAttributes, the attributes tree (file ID 8): opened to know its
//   extents and node layout, never written.
// - HFSPlusHotFiles, the tree in "/.hotfiles.btree": yields the forks that
//   already sit in the metadata zone, so that they are not moved. While it
//   exists its fork record is registered with the volume under its file ID.

#include "krdefrag/HFSPlus/hfsplusbtreefile.h"

class HFSPlusFileForkSet;

class HFSPlusAttributes : public HFSPlusBTreeFile
{
public:
    static KRResult<std::unique_ptr<HFSPlusAttributes>> create(HFSPlusVolume &volume);
    // File ID, then the names in binary order, then the start block.
    static int compare(const uint8_t *searchKey, const uint8_t *recordKey);
    // The attributes tree is never written.
    bool flush() override { return true; }

protected:
    int compareKeys(const uint8_t *searchKey,
                    const uint8_t *record,
                    uint32_t recordSize,
                    bool &bad) const override;
    KRDefragError inconsistent() const override;

private:
    explicit HFSPlusAttributes(HFSPlusVolume &volume);
};

class HFSPlusHotFiles : public HFSPlusBTreeFile
{
public:
    // None (and no error) when the volume has no "/.hotfiles.btree".
    static KRResult<std::unique_ptr<HFSPlusHotFiles>> create(HFSPlusVolume &volume);
    ~HFSPlusHotFiles() override;

    // Adds the hot forks that lie in one extent wholly below the first data
    // block.
    KRStatus mergeFileIDs(HFSPlusFileForkSet &set);

protected:
    int compareKeys(const uint8_t *searchKey,
                    const uint8_t *record,
                    uint32_t recordSize,
                    bool &bad) const override;
    KRDefragError inconsistent() const override;

private:
    HFSPlusHotFiles(HFSPlusVolume &volume, uint32_t fileID);
};
