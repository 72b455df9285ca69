#pragma once

// HFSPlusExtents: the extents-overflow B-tree (file ID 3). For every fork
// with more than eight extents it holds further records of eight
// descriptors, keyed by file ID, fork type and the fork block at which the
// record begins. It is the one tree whose shape the defragmenter changes:
// records are inserted (with node splits and root growth), rewritten and
// deleted (an emptied node is given back, a root with one child collapses).
// No other rebalancing is done. The tree file never grows: when its free
// nodes run out the operation fails before anything moved.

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

    // Records are 8 descriptors in disk order.
    KRStatus insertExtentRecord(const hfs::HFSPlusExtentDescriptor *record,
                                uint32_t startBlock,
                                uint32_t fileID,
                                uint8_t forkType);
    // Replaces the record with exactly that key.
    KRStatus updateExtentRecord(const hfs::HFSPlusExtentDescriptor *record,
                                uint32_t startBlock,
                                uint32_t fileID,
                                uint8_t forkType);
    // Deletes the record with exactly that key.
    KRStatus deleteExtentRecord(uint32_t startBlock, uint32_t fileID, uint8_t forkType);

    static std::array<uint8_t, 12> makeKey(uint32_t fileID, uint8_t forkType, uint32_t startBlock);

protected:
    int compareKeys(const uint8_t *searchKey,
                    const uint8_t *record,
                    uint32_t recordSize,
                    bool &bad) const override;
    KRDefragError inconsistent() const override;

private:
    explicit HFSPlusExtents(HFSPlusVolume &volume);
    KRStatus createRootNode();
    // 1 inserted, -1 the node is full, 0 failed (`error` set).
    int insertRecord(HFSPlusBTreeNode *node,
                     const uint8_t *key,
                     const uint8_t *leafRecord,
                     KRDefragError &error,
                     uint32_t depth);
    // The new right sibling, referenced.
    KRResult<HFSPlusNodeRef> splitNode(HFSPlusBTreeNode *node);
    KRStatus deleteRecord(HFSPlusBTreeNode *node, const uint8_t *key, uint32_t depth);
    KRResult<uint32_t> takeFreeNodeIndex();
    // A node taken for formatting: from the cache, else a zeroed image.
    KRResult<HFSPlusNodeRef> freshNode(uint32_t index);
    // The child an index node leads to for the key, and which record.
    KRResult<HFSPlusNodeRef>
    chooseChild(HFSPlusBTreeNode *node, const uint8_t *key, uint32_t &which);
    KRStatus unlinkNode(HFSPlusBTreeNode *node);
};
