#include "daemon/kernelpartitions.h"

#include <cerrno>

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
    if (!st && st.error().code == ENXIO)
        return {};
    return st;
}

Status kernelAddPartition(int diskFd, int number, uint64_t start, uint64_t length)
{
    return blkpg(diskFd, BLKPG_ADD_PARTITION, number, start, length);
}

} // namespace kr
