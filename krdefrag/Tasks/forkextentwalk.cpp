/*
 * Turns a fork's extent records into one series of visits, with the running count of walked blocks
 * serving both as the end condition and as the fork-relative position of the next overflow record.
 */
#include "krdefrag/Tasks/forkextentwalk.h"

#include "krdefrag/HFSPlus/hfsplusextents.h"

KRStatus KRWalkForkExtents(HFSPlusExtents &extents,
                           uint32_t fileID,
                           uint8_t forkType,
                           const hfs::HFSPlusForkData &fork,
                           KRExtentVisitor visit)
{
    uint64_t walked = 0;
    for (const auto &e : fork.extents) {
        if (!e.startBlock || !e.blockCount)
            continue;
        visit(e.startBlock, e.blockCount);
        walked += e.blockCount;
    }
    while (walked < fork.totalBlocks) {
        hfs::HFSPlusExtentDescriptor record[8];
        uint32_t block = uint32_t(walked);
        KRStatus s = extents.copyExtentRecord(record, block, fileID, forkType);
        if (!s)
            return s;
        hfs::swapExtentRecord(record);
        // `block` is compared after the call, so a lookup that hands back another start block is
        // refused.
        if (!record[0].startBlock || block != walked)
            return KRDefragError::withFormat("Overflow extent record missing.");
        const uint64_t before = walked;
        for (const auto &e : record) {
            if (walked >= fork.totalBlocks)
                break;
            if (!e.startBlock || !e.blockCount)
                continue;
            visit(e.startBlock, e.blockCount);
            walked += e.blockCount;
        }
        // With no progress the next lookup would ask for the same position again and the loop
        // would never end.
        if (walked == before)
            return KRDefragError::withFormat("Overflow extent record missing.");
    }
    return {};
}
