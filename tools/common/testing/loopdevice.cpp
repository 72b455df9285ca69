/*
 * Runs shell commands and uses them to attach and detach loop devices through losetup. A
 * LoopDevice owns its attachment through a non-empty path, which the destructor passes to losetup
 * for detaching. Tests ask unavailableReason first and skip when it returns text.
 */
#include "tools/common/testing/loopdevice.h"

#include <cstdio>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr::toolcommon {

// Output is appended to what the string already holds. Death by a signal gives -1, like a failure
// to start.
int runCommand(const std::string &commandLine, std::string *output)
{
    FILE *p = ::popen(commandLine.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    // The pipe is drained even when no output is wanted, since a command with much to say would
    // otherwise block on a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        if (output)
            output->append(buf, n);
    }
    int status = ::pclose(p);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string LoopDevice::unavailableReason()
{
    if (::geteuid() != 0)
        return "loop devices need root";
    struct stat st
    {};
    if (::stat("/dev/loop-control", &st) != 0)
        return "no /dev/loop-control on this machine";
    // The shell's own "command -v" finds the program without running it.
    if (runCommand("command -v losetup >/dev/null 2>&1") != 0)
        return "losetup is not installed";
    return {};
}

std::optional<LoopDevice> LoopDevice::attach(const std::string &image, bool directIo)
{
    std::string out;
    std::string cmd = "losetup --find --show ";
    if (directIo)
        cmd += "--direct-io=on ";
    cmd += "'" + image + "' 2>/dev/null";
    if (runCommand(cmd, &out) != 0)
        return std::nullopt;
    // losetup prints the device name with a line feed, which must go before the name can serve as
    // a path.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    if (!out.starts_with("/dev/loop"))
        return std::nullopt;
    return LoopDevice(out);
}

LoopDevice::LoopDevice(LoopDevice &&o) noexcept
    : m_path(std::move(o.m_path))
{
    // A moved-from string may keep its text, so it is cleared explicitly. Otherwise both objects
    // would detach the same device.
    o.m_path.clear();
}

LoopDevice::~LoopDevice()
{
    if (!m_path.empty())
        runCommand("losetup -d '" + m_path + "' 2>/dev/null");
}

} // namespace kr::toolcommon
