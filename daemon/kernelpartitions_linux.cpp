#include "daemon/kernelpartitions.h"

#include <cerrno>
#include <cstring>

#include <linux/blkpg.h>
#include <sys/ioctl.h>

namespace kr {

namespace {

int blkpg(int fd, int op, const KernelPartition &p)
{
    blkpg_partition part{};
    part.pno = p.number;
    part.start = static_cast<long long>(p.startBytes);
    part.length = static_cast<long long>(p.sizeBytes);
    blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.datalen = sizeof part;
    arg.data = &part;
    for (;;) {
        if (::ioctl(fd, BLKPG, &arg) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

} // namespace

Status replaceKernelPartitions(int diskFd, const std::vector<KernelPartition> &partitions)
{
    for (int n = 1; n <= 128; ++n) {
        const int err = blkpg(diskFd, BLKPG_DEL_PARTITION, {n, 0, 0});
        if (err != 0 && err != ENXIO)
            return Error::posix(err, "cannot remove partition " + std::to_string(n));
    }
    for (const auto &p : partitions)
        if (int err = blkpg(diskFd, BLKPG_ADD_PARTITION, p))
            return Error::posix(err, "cannot add partition " + std::to_string(p.number));
    return {};
}

} // namespace kr
