#pragma once

// Walks every extent of one fork in fork order: the eight of the catalog
// record, then, while fewer blocks than the fork's total were walked, the
// records of the extents-overflow tree. Empty extents (start or count 0)
// are skipped. A record that is not in the tree, or that would not take the
// walk further, ends it with "Overflow extent record missing.".

#include "krdefrag/HFSPlus/hfsplusformat.h"
#include "krdefrag/HFSPlus/krdefragerror.h"

#include <functional>

class HFSPlusExtents;

// `visit` gets each non-empty extent (host order); the overflow walk stops
// once the total is reached.
KRStatus KRWalkForkExtents(HFSPlusExtents &extents,
                           uint32_t fileID,
                           uint8_t forkType,
                           const hfs::HFSPlusForkData &fork,
                           const std::function<void(uint32_t start, uint32_t count)> &visit);
