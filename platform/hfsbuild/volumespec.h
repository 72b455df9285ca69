#pragma once

// What a volume should hold: the description the builder works from, filled
// in by the recipe parser or directly by tests through the C++ API. Sizes are
// in bytes, extents in allocation blocks of the volume being built.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr::hfsbuild {

struct Extent
{
    uint32_t start = 0;
    uint32_t count = 0;
    friend bool operator==(const Extent &, const Extent &) = default;
};

// The bytes of a fork: none, literal bytes, zeros, or a reproducible
// pseudo-random stream (any byte can be produced from the seed and offset).
struct Content
{
    enum class Kind { Empty, Bytes, Zero, Seeded };
    Kind kind = Kind::Empty;
    std::string bytes;
    uint64_t seed = 0;
    uint64_t length = 0;

    static Content literal(std::string b)
    {
        Content c;
        c.kind = Kind::Bytes;
        c.length = b.size();
        c.bytes = std::move(b);
        return c;
    }
    static Content zeros(uint64_t len) { return {Kind::Zero, {}, 0, len}; }
    static Content seeded(uint64_t seed, uint64_t len) { return {Kind::Seeded, {}, seed, len}; }

    uint64_t size() const { return length; }
    // Writes the `n` bytes that start at `offset` of the content.
    void fill(uint64_t offset, uint8_t *out, size_t n) const;
};

struct ForkSpec
{
    Content content;
    // Where the fork lives, in fork order; empty: the builder chooses.
    std::vector<Extent> extents;
    // When the builder chooses: how many pieces, separated by free blocks.
    uint32_t pieces = 1;
    // Forks with the same non-zero group are laid out round-robin, one piece
    // of each in turn, so every one of them ends up fragmented.
    uint32_t interleaveGroup = 0;
};

enum class EntryKind { Folder, File, Symlink };

struct ExtendedAttribute
{
    std::string name; // UTF-8
    std::string value;
};

struct EntrySpec
{
    std::string path; // absolute, "/" separated, UTF-8
    EntryKind kind = EntryKind::File;
    ForkSpec data;
    ForkSpec rsrc;
    std::string linkTarget;
    uint32_t fileType = 0;
    uint32_t creator = 0;
    std::vector<ExtendedAttribute> xattrs;
    std::optional<uint32_t> hotTemperature; // recorded in the hot-files tree
};

// A deliberate fault, named as in the recipe ("free-count", "bitmap-bit",
// "btree-header", "key-order", "overlap", ...), with its arguments.
struct Corruption
{
    std::string kind;
    std::vector<std::string> args;
};

struct BootCacheEntry
{
    std::string path; // a file whose data-fork extents become playlist entries
    uint32_t batch = 0;
};

struct VolumeSpec
{
    std::string name = "Untitled";
    uint64_t sizeBytes = 0; // 0: the size of the target
    uint32_t blockSize = 4096;
    bool hfsx = false;
    bool caseSensitive = false; // HFSX only: binary key order
    bool journaled = false;
    uint64_t journalBytes = 0;        // 0: chosen from the volume size
    bool journalLittleEndian = false; // the journal header's byte order
    // The journal left for the first mount to set up: its info block says
    // "needs init" and its header is all zeros, as a formatter may leave it.
    bool journalNeedsInit = false;
    bool wrapper = false;
    uint32_t catalogNodeSize = 0; // 0: the block size, within 8192..32768
    uint32_t extentsNodeSize = 4096;
    uint32_t attributesNodeSize = 8192;
    uint64_t catalogBytes = 0; // minimum tree file sizes; 0: chosen
    uint64_t extentsBytes = 0;
    uint64_t attributesBytes = 0;
    std::optional<std::array<uint8_t, 8>> volumeId; // finder info words 6 and 7
    uint32_t date = 0; // HFS seconds; 0: a fixed date, so images are reproducible
    std::vector<EntrySpec> entries;
    bool hotFiles = false; // write "/.hotfiles.btree" even without hot entries
    std::vector<BootCacheEntry> bootCache;
    bool playlistLittleEndian = false;
    // Where the playlist lives; empty: the builder chooses, after the data.
    std::vector<Extent> playlistExtents;
    std::vector<Corruption> corruptions;
};

// Path of the boot-cache playlist and the hot-files tree on the volume.
inline constexpr const char *kPlaylistPath = "/private/var/db/BootCache.playlist";
inline constexpr const char *kHotFilesPath = "/.hotfiles.btree";
inline constexpr const char *kJournalInfoPath = "/.journal_info_block";
inline constexpr const char *kJournalPath = "/.journal";

} // namespace kr::hfsbuild
