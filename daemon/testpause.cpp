/*
 * Holds the calling thread at a step of the work through two FIFOs, announcing the step in one and
 * then blocking on the other.
 */
#include "daemon/testpause.h"

#include "platform/fileio.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace kr {

void testPause(const char *variable, const std::string &line)
{
    const char *folder = std::getenv(variable);
    if (!folder || !*folder)
        return;
    {
        // Opening a FIFO for writing itself waits until a reader has it open.
        auto out = openFile(std::string(folder) + "/paused", O_WRONLY | O_CLOEXEC);
        if (!out)
            return;
        const std::string text = line + "\n";
        (void) writeFull(out->get(), text.data(), text.size());
    }
    auto in = openFile(std::string(folder) + "/resume", O_RDONLY | O_CLOEXEC);
    if (!in)
        return;
    char buf[64];
    while (true) {
        const ssize_t n = ::read(in->get(), buf, sizeof buf);
        // Zero means the writers have closed; a read interrupted by a signal is repeated.
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
}

} // namespace kr
