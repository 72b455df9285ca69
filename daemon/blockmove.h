#pragma once

// Block move: copies a run of blocks from one place of a device to another,
// in chunks of at most 1 MiB through one aligned buffer, uncached
// (O_DIRECT where the offsets allow it). A move towards the end of the
// device runs from the end backwards, so overlapping ranges arrive intact;
// overlapping ranges move in chunks no larger than their distance, so a
// chunk that fails part way has overwritten only blocks already copied.
//
// Both ranges are checked against the device's size, without overflow,
// before the first write. A move that stops early, by an abort or a
// failure, still flushes what it wrote; the last progress report says how
// many blocks are at their target.
//
// Threads: moveBlocks() blocks its caller; its callbacks run on that thread.

#include <cstdint>
#include <functional>
#include <string>

namespace kr {

struct BlockMoveRequest
{
    std::string device; // the device's name, for messages
    uint64_t from = 0;  // first source block
    uint64_t to = 0;    // first target block
    uint64_t nblocks = 0;
    uint32_t size = 0; // block size in bytes
};

struct BlockMoveOutcome
{
    enum class Kind { Done, Failed, Cancelled };
    Kind kind = Kind::Done;
    std::string info; // the failure text for the client (English)
    // For a read or write failure: the English format of `info` and its
    // values (offset, error number), so the text can be localized.
    std::string infoFormat;
    uint64_t infoOffset = 0;
    int infoError = 0;
    int64_t moved = 0; // blocks at their target
};

struct BlockMoveHooks
{
    // Asked before every chunk; true stops the move.
    std::function<bool()> shouldStop;
    // Blocks moved so far, after every chunk.
    std::function<void(int64_t current)> progress;
    // Log lines.
    std::function<void(const std::string &)> log;
    bool verbose = false; // debug level above 0
};

// The chunk size and largest buffer.
inline constexpr uint32_t kBlockMoveChunk = 1u << 20;

// Moves on `fd` (opened for reading and writing; the call may switch its
// O_DIRECT flag off for offsets the device's sectors do not divide).
// `deviceSize` and `sectorSize` in bytes.
BlockMoveOutcome moveBlocks(int fd,
                            uint64_t deviceSize,
                            uint32_t sectorSize,
                            const BlockMoveRequest &request,
                            const BlockMoveHooks &hooks);

} // namespace kr
