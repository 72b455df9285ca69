#pragma once

// HFSPlusCatalog: the catalog B-tree (file ID 4). Look-ups: the path of a
// catalog node ID, the file or folder record of an ID or of a path, and the
// walk over one folder's children. Keys compare by parent ID, then by name:
// binary on HFSX volumes whose key compare type is 0xBC, case-folding
// otherwise. Nothing found is not an error: the record comes back with
// type 0, the path as none.

#include "krdefrag/HFSPlus/hfsplusbtreefile.h"

#include <optional>
#include <string>

class HFSPlusCatalogFolderDelegate
{
public:
    virtual ~HFSPlusCatalogFolderDelegate() = default;
    virtual void iterateFolderWillStart() {}
    // Records and keys as stored (disk order); false stops the walk with the
    // error in `error`, if any.
    virtual bool iterateFolderFile(const uint8_t *, const uint8_t *, std::optional<KRDefragError> &)
    {
        return true;
    }
    virtual bool
    iterateFolderFolder(const uint8_t *, const uint8_t *, std::optional<KRDefragError> &)
    {
        return true;
    }
    virtual void iterateFolderDidFinish() {}
};

class HFSPlusCatalog : public HFSPlusBTreeFile
{
public:
    static KRResult<std::unique_ptr<HFSPlusCatalog>> create(HFSPlusVolume &volume);

    bool usesBinaryKeyCompare() const { return m_binaryKeyCompare; }
    // Two keys as stored: negative, 0 or positive.
    int compare(const uint8_t *searchKey, const uint8_t *recordKey) const;

    // The node's path from the volume root ("" for the root folder, fixed
    // names for the special files); none when a thread record is missing.
    KRResult<std::optional<std::string>> copyPath(uint32_t cnid);
    KRStatus copyRecord(hfs::HFSPlusCatalogRecord &out, uint32_t cnid);
    KRStatus copyRecordForPath(hfs::HFSPlusCatalogRecord &out, const std::string &path);
    KRStatus iterateFolderID(uint32_t folderID, HFSPlusCatalogFolderDelegate &delegate);
    // Rewrites the first eight extents (host order) of a fork of a file
    // record in place: fork type 0 data, 0xFF resource. With
    // `setZeroLength` the fork's length and block count become 0. The leaf
    // is left dirty in the cache; flush() writes it.
    KRStatus updateForkExtents(const hfs::HFSPlusExtentDescriptor *extents,
                               uint32_t fileID,
                               uint8_t forkType,
                               bool setZeroLength);

    // Makes a search key (disk order) for a parent and a name in host order.
    static std::vector<uint8_t> makeKey(uint32_t parentID, const uint16_t *name, size_t length);

protected:
    int compareKeys(const uint8_t *searchKey,
                    const uint8_t *record,
                    uint32_t recordSize,
                    bool &bad) const override;
    KRDefragError inconsistent() const override;

private:
    explicit HFSPlusCatalog(HFSPlusVolume &volume);
    // Finds the thread record of an ID: {parent, name (host order)}.
    KRResult<bool> findThread(uint32_t cnid,
                              uint32_t &parent,
                              std::u16string &name,
                              int16_t *threadType = nullptr,
                              bool otherKindsAreLeaves = false);
    KRStatus convertRecord(const uint8_t *record, uint32_t size, hfs::HFSPlusCatalogRecord &out);

    bool m_binaryKeyCompare = false;
};

// The parts of a catalog key as stored; false when it does not fit in `size`.
bool hfsParseCatalogKey(const uint8_t *record,
                        uint32_t size,
                        uint32_t &parentID,
                        const uint8_t *&nameUnits,
                        uint16_t &nameLength,
                        uint32_t &dataOffset);
