#pragma once

// The partition-table front end the daemon's operations call: open a disk's
// table of either kind, list, add and delete partitions in 512-byte units,
// re-initialise, and re-create a table from its own saved partitions.
//
// An Apple partition map is held open and changed in memory until
// pt_write_table(); a GPT disk is opened, changed, committed and closed
// within each operation. A pt_table is used by one thread at a time; the
// library keeps no table state outside it.
//
// A table opened from a path opens the device itself (exclusively when it
// is a block device opened for writing) and that descriptor is the claim
// for its writes. A table opened on a BlockDevice works through it: the
// daemon passes the descriptor of its claim and no second exclusive open is
// made.

#include "partition/apm.h"
#include "partition/deviceopen.h"
#include "partition/mbr.h"
#include "partition/ptentry.h"

#include <memory>
#include <optional>
#include <vector>

namespace kr::partition {

class pt_table
{
public:
    enum Flags : uint32_t {
        KeepMbr = 1u << 0, // keep the hybrid MBR, unique GUIDs and names across a rebuild
    };

    TableType type = TableType::None;
    OpenMode mode = OpenMode::ReadOnly;
    uint32_t blockSize = 512; // bytes per unit of the table's own ranges
    uint32_t lastAdded = 0;   // number of the partition added last
    uint32_t flags = 0;
    std::string path;
    std::optional<MbrSector> savedMbr;

    BlockDevice &device() { return *m_device; }

    // Kept by the library; callers leave them alone.
    std::unique_ptr<BlockDevice> m_owned;
    BlockDevice *m_device = nullptr;
    std::optional<ApmMap> m_apm;
    DeviceAccess m_access;
    uint32_t m_imageSectorSize = 512;
};

// Opens the table of `path` (type None: detected). Only Apple maps and GPT
// disks (with a protective or hybrid MBR) open; a disk with only an MBR, or
// none, is refused.
Result<std::unique_ptr<pt_table>> pt_open_table(const std::string &path,
                                                TableType type,
                                                OpenMode mode,
                                                const DeviceAccess &access = DeviceAccess(),
                                                uint32_t imageSectorSize = 512);
// The same on a device the caller holds (the daemon's claim).
Result<std::unique_ptr<pt_table>> pt_open_table(BlockDevice &device, TableType type, OpenMode mode);
// Closes; after a read-write open of a path, waits until the device can be
// opened again.
Status pt_close_table(std::unique_ptr<pt_table> table);
// Closes, waits 0.3 s and opens again with `mode`, keeping the saved MBR.
Result<std::unique_ptr<pt_table>> pt_reopen_table(std::unique_ptr<pt_table> table, OpenMode mode);
// Writes a changed Apple map; GPT changes are written as they are made.
Status pt_write_table(pt_table &table);
// Adds the given flag bits; 0 clears them all.
void pt_set_flags(pt_table &table, uint32_t bits);
// Every partition and free range, 512-byte units.
Result<std::vector<pt_entry>> pt_read_entries(pt_table &table);
// The partitions only (no free space), for a rebuild.
Result<std::vector<pt_entry>> pt_save_entries(pt_table &table);
// Adds a partition (start and size in 512-byte units); answers its number,
// also kept in table.lastAdded. On GPT the entry gets `uniqueGuid` when one
// is given (refused when another entry has it; a partition re-created in
// place keeps its identity), else a fresh one; an Apple map has none.
Result<uint32_t> pt_add_partition(pt_table &table,
                                  const std::string &name,
                                  const std::string &type,
                                  int64_t start,
                                  int64_t size,
                                  bool bootable,
                                  const Uuid *uniqueGuid = nullptr);
Status pt_delete_partition(pt_table &table, int64_t number);
// Replaces the table with an empty one of the same kind.
Status pt_init_table(pt_table &table);
// Re-creates the rows of pt_save_entries; rows that fail are reported and
// the others still created. All rows go to disk in one commit.
Status pt_rewrite_entries(pt_table &table, const std::vector<pt_entry> &rows);

} // namespace kr::partition
