// libFuzzer target for the executable header reader: any bytes must answer
// without a crash, a hang or a large allocation. The input is read through a
// memory file, as the reader reads files.

#include "platform/executableheader.h"
#include "platform/fileio.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int fd = ::memfd_create("executable", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    if (::ftruncate(fd, 0) != 0 || !kr::pwriteFull(fd, data, size, 0))
        std::abort();
    bool isSigned = false;
    uint32_t flavors = 0;
    const bool valid = kr::readExecutableHeaderOfFile(fd, &isSigned, &flavors);
    if (valid && flavors == 0)
        std::abort();
    return 0;
}
