/*
 * Probes what a test needs and answers either nothing or the reason to skip it. A check made of
 * several parts stops at the first one missing, so the reason names one thing at a time.
 */
#include "tests/support/skip.h"

#include "tests/support/command.h"
#include "tests/support/faultydisk.h"

#include <unistd.h>

namespace kr::test {

std::optional<std::string> whyNoRoot()
{
    if (::geteuid() != 0)
        return "needs root (loop devices, partition devices and mounts)";
    return std::nullopt;
}

std::optional<std::string> whyNoProgram(const std::string &name)
{
    // The shell does the lookup; quoting keeps a name with blanks or special characters one word.
    if (!runCommand("command -v " + shellQuote(name)).ok())
        return "needs the program " + name + ", which is not installed";
    return std::nullopt;
}

std::optional<std::string> whyNoLoopDevices()
{
    // An inner check's answer is passed on unchanged, so a run without root reports that even
    // where losetup is missing too.
    if (auto why = whyNoRoot())
        return why;
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return std::string("needs loop devices: /dev/loop-control is missing or not usable");
    for (const char *program : {"losetup", "partx"}) {
        if (auto why = whyNoProgram(program))
            return why;
    }
    return std::nullopt;
}

std::optional<std::string> whyNoFuse()
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("needs FUSE: /dev/fuse is missing or not usable");
    if (auto why = whyNoProgram("fusermount3"))
        return why;
    std::string program = faultyDiskProgram();
    if (::access(program.c_str(), X_OK) != 0)
        return "needs the faulty disk program " + program + ", which is not built";
    return std::nullopt;
}

} // namespace kr::test
