// Fuzz target of the format probe: the input is the medium (padded with
// zeros to the 16 KiB the probe reads), served from a memory file so that
// the probes' extra reads (device end, embedded volume, catalog, exFAT root
// directory) read the same hostile bytes.
#include "tools/krprobe/probe.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kr::krprobe;
    const size_t length = std::max(size, kProbeBytes);
    int fd = ::memfd_create("krprobe-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (::ftruncate(fd, off_t(length)) == 0
        && (size == 0 || ::pwrite(fd, data, size, 0) == ssize_t(size))) {
        std::vector<uint8_t> head(kProbeBytes, 0);
        std::memcpy(head.data(), data, std::min(size, kProbeBytes));
        ProbeContext context;
        context.fd = fd;
        context.geometry = {512, length};
        context.head = head;
        ProbeResult result = probeMedium(context);
        (void) propertyListXml(result);
    }
    ::close(fd);
    return 0;
}
