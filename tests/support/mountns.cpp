#include "tests/support/mountns.h"

#include "tests/support/tempdir.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kr::test {

namespace {

// Undoes the octal escapes of /proc/self/mountinfo (\040 for a space).
std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3'
            && text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0'
            && text[i + 3] <= '7') {
            out += char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The mounts the new namespace copied from other test programs: below /tmp
// or of a loop device, and not in a folder of this process's own. Listed in
// the table's order, parents before what is mounted on them.
std::vector<std::string> foreignTestMounts()
{
    std::vector<std::string> points;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, target, word;
        if (!(fields >> id >> parent >> dev >> root >> target))
            continue;
        // Optional fields end with "-", then the type and the source.
        while (fields >> word && word != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        target = unescape(target);
        source = unescape(source);
        const bool test = target.rfind("/tmp/", 0) == 0 || source.rfind("/dev/loop", 0) == 0;
        if (test && !isUnderTestFolder(target))
            points.push_back(target);
    }
    return points;
}

} // namespace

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
    // The copies of other tests' volumes would hold them here, out of their
    // sight: an unmount of theirs would leave the device busy until this
    // program ended. They go at once, innermost first.
    std::vector<std::string> foreign = foreignTestMounts();
    std::reverse(foreign.begin(), foreign.end());
    for (const std::string &point : foreign)
        (void) ::umount2(point.c_str(), MNT_DETACH);
    entered = true;
    return {};
}

} // namespace kr::test
