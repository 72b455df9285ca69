#pragma once

// Bulk loading of an HFS Plus B-tree: the records, already sorted, are packed
// into leaves in order, then the index levels are built above them, then the
// header node and as many map nodes as the tree's size needs. Nothing here
// edits an existing tree; a tree is always written whole.

#include "platform/error.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kr::hfsbuild {

struct BTreeRecord
{
    std::vector<uint8_t> key; // with its 16-bit length field
    std::vector<uint8_t> data;
};

struct BTreeShape
{
    uint32_t nodeSize = 4096;
    uint16_t maxKeyLength = 0;
    bool variableIndexKeys = false;
    uint8_t btreeType = 0;
    uint8_t keyCompareType = 0;
    uint32_t clumpSize = 0;
    std::array<uint8_t, 128> userData{};
};

struct BTreeImage
{
    std::vector<uint8_t> bytes; // totalNodes * nodeSize
    uint32_t totalNodes = 0;
    uint32_t freeNodes = 0;
    uint32_t depth = 0;
    uint32_t leafNodes = 0;
};

// Nodes the records occupy, header and map nodes included, for a tree file
// of `totalNodes` nodes (map nodes depend on the file's size).
uint32_t btreeUsedNodes(const std::vector<BTreeRecord> &records,
                        const BTreeShape &shape,
                        uint32_t totalNodes);
// The smallest node count, at least `minNodes`, that holds the records.
uint32_t
btreeFitNodes(const std::vector<BTreeRecord> &records, const BTreeShape &shape, uint32_t minNodes);

// Writes the tree into a file of `totalNodes` nodes. Fails when a record does
// not fit a node or the records do not fit the file.
Result<BTreeImage>
buildBTree(const std::vector<BTreeRecord> &records, const BTreeShape &shape, uint32_t totalNodes);

} // namespace kr::hfsbuild
