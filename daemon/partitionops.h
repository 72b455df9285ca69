#pragma once

// The work behind the daemon's partition, sector and volume-information
// operations, apart from the connection so that tests can run it on image
// files: the partition-table answer, the rebuild of a table from its own
// partitions, telling the kernel about a disk's partitions, the
// volume-information dictionary of an HFS Plus or HFS volume and its
// summary, and the processes using a path.
//
// Rows and sizes that leave here are in 512-byte units whatever the
// device's sector size.

#include "daemon/server.h"
#include "partition/blockdevice.h"
#include "partition/ptentry.h"
#include "platform/value.h"

#include <functional>
#include <string>
#include <vector>

namespace kr {

// The answer of getPartitionTable: for the table on `device`; `diskName` is
// the disk's kernel name, from which the rows' "bsdname" are made.
Value partitionTableAnswer(partition::BlockDevice &device, const std::string &diskName);

// One row of that answer.
Value partitionRow(const partition::pt_entry &entry, const std::string &diskName);

// Re-creates the table of `device` from its own partitions: the new table
// is built in memory and written in one commit, so a failure anywhere
// leaves the old table on the disk. GUID tables keep their disk GUID, the
// partitions' unique GUIDs, names and attribute bits, and the MBR sector as
// it was.
// Answers {"error": "" or "failed", "info" on failure}.
Value rebuildPartitionTable(partition::BlockDevice &device);

// Brings the kernel's partition devices of a disk in line with `rows` (512-
// byte units, numbers as the kernel numbers them) with BLKPG: partitions
// that went or moved are deleted, new or moved ones added. `fd` is an open
// descriptor of the whole disk `diskName`. A partition in use cannot be
// deleted; that is reported and the others are still done.
Status syncKernelPartitions(int fd,
                            const std::string &diskName,
                            const std::vector<partition::pt_entry> &rows);

// Drops partition `number` of the disk `diskName` (open as `fd`) from the
// kernel with BLKPG. A partition that is briefly open elsewhere (udev's or
// blkid's probe after a change) answers EBUSY; that is tried again for up to
// 5 seconds, unless the partition is mounted, which fails at once.
// `whileBusy`, when set, is called after each busy answer before the next
// try.
Status deletePartitionDevice(int fd,
                             const std::string &diskName,
                             uint32_t number,
                             const std::function<void()> &whileBusy = {});

// The volume-information dictionary of the HFS Plus, HFSX or HFS volume on
// `fd` (with the allocation scan when `scan`); an empty dictionary when
// there is none.
Value volumeInformation(int fd, bool scan);

// The getHFSInfoSummary answer made from a volume-information dictionary.
Value hfsInfoSummary(const Value &vinfo);

// The executables of the processes that lsof names for `path` (by id when
// the executable cannot be read), in lsof's order.
std::vector<std::string> applicationsUsingPath(const std::string &path,
                                               const std::string &lsof = "/usr/bin/lsof");

} // namespace kr
