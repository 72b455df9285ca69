#include "tests/support/mountns.h"

#include <cerrno>
#include <mutex>

#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kr::test {

Status usePrivateMountNamespace()
{
    static std::mutex mutex;
    static bool entered = false;
    std::lock_guard lock(mutex);
    if (entered)
        return {};
    // /proc/self is the main thread's view: a namespace of another thread
    // would not be what the process's mount table shows.
    if (::syscall(SYS_gettid) != ::getpid())
        return Error::posix(EINVAL, "a private mount namespace is entered from the main thread");
    if (::unshare(CLONE_NEWNS) != 0)
        return Error::fromErrno("cannot make a mount namespace");
    // Without this, mounts made here would still reach the machine's
    // namespace through shared propagation.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Error::fromErrno("cannot make the mounts private", "/");
    entered = true;
    return {};
}

} // namespace kr::test
