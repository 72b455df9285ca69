#pragma once

// The tools' HFS Plus volume library: works on one HFS Plus or HFSX volume
// through a descriptor of its device that the caller opened (and closes; the
// library never does). It finds the volume header (also inside an HFS
// wrapper), checks the volume's consistency, reads and writes the
// allocation file, computes the metadata zone, reports the volume's UUID,
// writes the header copies, gives the volume a new identifier, compares and
// writes the volume marker, and resizes the file system in place by
// changing its header and allocation file (no file data moves).
//
// Results are error numbers: 0 success, an errno of a failed transfer, or
// one of the tools' fixed codes (2, 12, 19, 22, 27, 30, 34, 45). Messages of
// the consistency check are the English texts; the caller localizes them.
// One caller, one thread; synchronous positioned I/O on the descriptor.
//
// Every field read from the disk is checked before it is used as a size,
// offset or shift, so a damaged or hostile volume gives an error, never a
// read outside a buffer.

#include "tools/hfs/hfsformat.h"
#include "tools/hfs/metadatazone.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr::hfs {

// One open volume. `header` is the volume header exactly as on disk
// (big-endian); it is edited in place before it is written.
struct hfs_volume
{
    std::array<uint8_t, kHeaderSize> header{};
    uint64_t volumeStart = 0;     // bytes; nonzero inside an HFS wrapper
    uint64_t deviceSize = 0;      // bytes
    uint32_t deviceBlockSize = 0; // bytes; 0 when the device cannot say
    int descriptor = -1;
    uint32_t blockSize = 0;   // host order copy of the header's field
    uint32_t totalBlocks = 0; // host order copy of the header's field

    uint32_t field32(size_t offset) const { return be32At(header.data() + offset); }
    void setField32(size_t offset, uint32_t v) { putBe32(header.data() + offset, v); }
    const uint8_t *forkData(size_t offset) const { return header.data() + offset; }
    uint8_t *forkData(size_t offset) { return header.data() + offset; }
    // Reserved tail blocks at the end of the volume (alternate header).
    uint32_t reservedTailBlocks() const { return blockSize <= 512 ? 2 : 1; }
};

// The allocation file's contents: block n is bit 0x80 >> (n % 8) of byte
// n / 8. Its size is a multiple of the block size.
struct hfs_bitmap
{
    std::vector<uint8_t> bytes;
    uint32_t size() const { return uint32_t(bytes.size()); }
};

struct hfs_volume_information
{
    uint32_t lastUsedBlock = 0;
    uint32_t zoneStart = 0;
    uint32_t zoneCount = 0;
    uint32_t zoneUsed = 0;
    std::array<uint8_t, 16> uuid{};
};

struct hfs_block_range
{
    uint32_t start = 0;
    uint32_t count = 0;
};

// Byte ranges of the bitmap to write, ended by the first entry of length 0.
struct hfs_write_plan
{
    struct Entry
    {
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    static constexpr size_t kMaxEntries = 17;
    std::array<Entry, kMaxEntries> entries{};
};

// The catalog reader: the catalog file's header node area and one node.
struct hfs_catalog
{
    const hfs_volume *volume = nullptr;
    std::array<uint8_t, kForkDataSize> fork{};
    uint32_t nodeSize = 0;
    uint32_t rootNode = 0;
    std::vector<uint8_t> headerArea; // the first blocks of the catalog file
    std::vector<uint8_t> node;       // the node read last
};

// Debug lines ("DEBUG,...") of the bitmap and header writers go here; the
// default writes them to standard output.
void hfs_set_debug_output(std::function<void(std::string_view)> sink);

int hfs_read_volume_header(int fd, uint64_t *volumeStart, uint8_t *header, uint8_t *wrapper);
int hfs_open_volume(int fd, std::unique_ptr<hfs_volume> &volume, uint8_t *wrapper);
int hfs_check_volume(const hfs_volume *volume, std::string *message);
int hfs_fork_extents_valid(const hfs_volume &volume, const uint8_t *forkData);
void hfs_metadata_zone(const hfs_volume &volume, hfs_block_range *zone);
std::unique_ptr<hfs_bitmap> hfs_alloc_bitmap(const hfs_volume &volume);
int hfs_read_allocation(const hfs_volume &volume, hfs_bitmap &bitmap);
uint32_t hfs_last_used_block(const hfs_volume &volume, const hfs_bitmap &bitmap);
int hfs_volume_info(const hfs_volume &volume, hfs_volume_information *info);
int hfs_read_fork_blocks(const hfs_volume &volume,
                         const uint8_t *forkData,
                         std::span<uint8_t> buffer,
                         uint32_t firstBlock,
                         uint32_t count);
void hfs_bitmap_set_range(std::span<uint8_t> bytes, uint32_t first, uint32_t count, bool set);
hfs_block_range hfs_largest_free_run(std::span<const uint8_t> bytes, hfs_block_range range);
int hfs_write_bitmap(const hfs_volume *volume,
                     const hfs_bitmap *bitmap,
                     const hfs_write_plan &plan);
int hfs_consolidate_allocation(hfs_volume &volume, hfs_bitmap &bitmap, hfs_write_plan *plan);
int hfs_prepare_resize(hfs_volume &volume);
// Where the alternate volume header lies: 1024 bytes before the end of the
// volume's last block and, for a volume at the start of its device whose
// device ends less than one block past that block, also 1024 bytes before
// the device's end. Wrapped volumes and volumes smaller than their device by
// a block or more have the first place only.
std::vector<uint64_t> hfs_alternate_header_offsets(const hfs_volume &volume);
int hfs_write_header_copies(hfs_volume &volume, int64_t oldEnd);
int hfs_update_header(hfs_volume &volume);
uint64_t hfs_volume_start(const hfs_volume &volume);
int hfs_new_volume_id(hfs_volume &volume);
int hfs_check_marker(const hfs_volume &volume, uint64_t value);
int hfs_set_marker(const hfs_volume &volume, uint64_t value);
int hfs_resize(hfs_volume &volume, uint64_t newSize);
int hfs_open_catalog(const hfs_volume &volume, std::unique_ptr<hfs_catalog> &catalog);
std::optional<std::string> hfs_volume_name(hfs_catalog &catalog);
int hfs_check_catalog_header(const hfs_catalog &catalog, std::string *message);
// The name in the first record of a catalog node whose key has the root's
// parent id and a non-empty name (the volume's name), or nothing. Takes any
// bytes: the record table and keys are checked against the node's size.
std::optional<std::string> hfs_node_root_name(std::span<const uint8_t> node);

// Gives the volume the name `name` (1 to 255 UTF-16 units, already in the
// decomposed form catalog names are stored in): the catalog's root folder
// record and its thread, the index keys that lead to the root folder record,
// and, inside an HFS wrapper, the wrapper's own name (`wrapperName`, Mac Roman,
// at most 27 bytes; left alone when empty). Every changed node is made in
// memory first and written only when all of them hold the new name. 0; 22 for
// a name or catalog it cannot take; 28 when a node has no room for a longer
// name; 30 when the volume is not clean; an errno of a failed transfer.
int hfs_set_volume_name(hfs_volume &volume,
                        const std::u16string &name,
                        const std::string &wrapperName);

// Gives the volume a custom icon, as the system's file browsers read it:
// the file ".VolumeIcon.icns" in the root folder holds `icon` (an icon file)
// and the root folder's Finder flags get the custom-icon bit (0x0400). An
// existing icon file gets the new bytes; a new one is made (file record and
// thread, root folder valence, file count, next catalog ID). The data goes
// into one run of free blocks outside the metadata zone where there is one,
// and is written before the bitmap, the catalog nodes and the header that
// point at it. `now` is the time to record (seconds since 1904). 0; 22 for a
// catalog or fork it cannot take (an icon file with overflow extents, a
// damaged node); 28 when there is no free run or no room in a leaf node; 30
// when the volume is not clean; 45 inside an HFS wrapper; an errno.
int hfs_set_volume_icon(hfs_volume &volume, std::span<const uint8_t> icon, uint32_t now);

// Whether the volume may be changed offline: it was unmounted cleanly and
// its journal (when it has one) holds no transactions to replay. 0, or 30
// with the reason.
int hfs_check_clean(const hfs_volume &volume, std::string *message);

// The volume's UUID from its 8-byte identifier (finder info words 6 and 7
// as stored): a name-based (MD5, version 3) UUID in the HFS Plus namespace.
std::array<uint8_t, 16> hfs_uuid_from_identifier(const uint8_t *identifier);
// The 36-character text form, upper case.
std::string hfs_uuid_text(const std::array<uint8_t, 16> &uuid);

// The texts of the consistency check, for callers that localize them.
namespace message {
inline constexpr const char *Counts
    = "The file system's block size, total block count or free block count is invalid.";
inline constexpr const char *LargerThanDevice = "The file system is larger than its device or the "
                                                "file system block size is less than the device "
                                                "block size.";
inline constexpr const char *NotShutDown = "The file system was not shutdown properly.";
inline constexpr const char *JournalNotEmpty = "The file system journal needs to be replayed.";
inline constexpr const char *BackupHeader
    = "The file system backup header is missing or inconsistent.";
inline constexpr const char *AllocationExtents
    = "The file system allocation map extents are corrupt.";
inline constexpr const char *AllocationSize = "The file system allocation map size is invalid.";
inline constexpr const char *OverflowExtents
    = "The file system indirect extents map extents are corrupt.";
inline constexpr const char *CatalogExtents = "The file system catalog extents are corrupt.";
inline constexpr const char *CatalogUnreadable = "The file system catalog file could not be read.";
inline constexpr const char *CatalogStructure
    = "The file system catalog structure is inconsistent.";
inline constexpr const char *AttributesExtents
    = "The file system attributes file extents are corrupt.";
inline constexpr const char *Internal = "An internal error occurred.";
inline constexpr const char *AllocationUnreadable
    = "The file system allocation file could not be read.";
inline constexpr const char *FreeCount
    = "The file system free count does not equal the allocation file free count.";
} // namespace message

} // namespace kr::hfs
