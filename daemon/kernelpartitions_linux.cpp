/*
 * Keeps the kernel's view of a disk's partitions in step with a changed table, through BLKPG
 * requests on the whole disk's descriptor. The delete and add calls are thin layers over blkpg;
 * kernelReplacePartition uses sysfs to find what is in the way, deletes it and then adds the new
 * range.
 */
#include "daemon/kernelpartitions.h"
#include "platform/fileio.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>

namespace kr {

namespace {

Status blkpg(int diskFd, int op, int number, uint64_t start, uint64_t length)
{
    blkpg_partition part{};
    part.pno = number;
    part.start = static_cast<long long>(start);
    part.length = static_cast<long long>(length);
    blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.datalen = sizeof part;
    arg.data = &part;
    // Only an interrupted call is repeated; other errors go to the caller with the operation's
    // name.
    for (;;) {
        if (::ioctl(diskFd, BLKPG, &arg) == 0)
            return {};
        if (errno != EINTR)
            return Error::posix(errno, op == BLKPG_DEL_PARTITION ? "BLKPG delete" : "BLKPG add");
    }
}

} // namespace

Status kernelDeletePartition(int diskFd, int number)
{
    auto st = blkpg(diskFd, BLKPG_DEL_PARTITION, number, 0, 0);
    // ENXIO means that the kernel has no such partition, so the wanted state already holds.
    if (!st && st.error().code == ENXIO)
        return {};
    return st;
}

Status kernelAddPartition(int diskFd, int number, uint64_t start, uint64_t length)
{
    return blkpg(diskFd, BLKPG_ADD_PARTITION, number, start, length);
}

namespace {

// A missing or unreadable file counts as 0.
uint64_t sysfsNumber(const std::string &path)
{
    auto text = readFileText(path);
    return text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
}

} // namespace

Status kernelReplacePartition(int diskFd,
                              const std::string &diskName,
                              int oldNumber,
                              int newNumber,
                              uint64_t start,
                              uint64_t length)
{
    const std::string folder = "/sys/class/block/" + diskName;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (dirent *e = ::readdir(dir)) {
            const std::string part = paths::join(folder, e->d_name);
            auto number = readFileText(paths::join(part, "partition"));
            if (!number)
                continue;
            const int n = std::atoi(number->c_str());
            // sysfs counts in 512-byte units whatever the disk's block size: a start of 2048 is
            // byte 1048576.
            const uint64_t s = sysfsNumber(paths::join(part, "start")) * 512;
            const uint64_t l = sysfsNumber(paths::join(part, "size")) * 512;
            // Ranges are half-open, so a partition that begins exactly where the new one ends is
            // kept.
            if (n == oldNumber || n == newNumber || (s < start + length && start < s + l))
                if (auto st = kernelDeletePartition(diskFd, n); !st) {
                    ::closedir(dir);
                    return st;
                }
        }
        ::closedir(dir);
    }
    // Covers a sysfs folder that could not be opened, and is harmless if the loop already removed
    // it. If the add then fails, the old partition stays gone from the kernel.
    if (auto st = kernelDeletePartition(diskFd, oldNumber); !st)
        return st;
    return kernelAddPartition(diskFd, newNumber, start, length);
}

} // namespace kr
