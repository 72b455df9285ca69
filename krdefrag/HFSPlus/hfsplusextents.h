#pragma once

// HFSPlusExtents: the extents-overflow B-tree (file ID 3). For every fork
// with more than eight extents it holds further records of eight
// descriptors, keyed by file ID, fork type and the fork block at which the
// record begins. This file gives the look-up; changing the tree builds on
// the same node layer.

#include "krdefrag/HFSPlus/hfsplusbtreefile.h"

#include <array>

class HFSPlusExtents : public HFSPlusBTreeFile
{
public:
    static KRResult<std::unique_ptr<HFSPlusExtents>> create(HFSPlusVolume &volume);

    // Order: file ID, fork type, start block. `match` tells whether file and
    // fork are the same. Keys as stored.
    static int compare(const uint8_t *searchKey, const uint8_t *recordKey, bool &match);

    // The record of the fork with the greatest start block not above
    // `block` (disk order, 8 descriptors); `block` becomes its start. When
    // there is none the first descriptor is zeroed and `block` is left.
    KRStatus copyExtentRecord(hfs::HFSPlusExtentDescriptor *record,
                              uint32_t &block,
                              uint32_t fileID,
                              uint8_t forkType);

    static std::array<uint8_t, 12> makeKey(uint32_t fileID, uint8_t forkType, uint32_t startBlock);

protected:
    int compareKeys(const uint8_t *searchKey,
                    const uint8_t *record,
                    uint32_t recordSize,
                    bool &bad) const override;
    KRDefragError inconsistent() const override;

private:
    explicit HFSPlusExtents(HFSPlusVolume &volume);
};
