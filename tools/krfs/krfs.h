#pragma once

// krfs: small jobs on HFS Plus volumes through the volume library: a quick
// consistency check (-c), the list of mounted HFS Plus volumes (-d), an
// in-place resize (-r bytes, -g), the allocated size of a file or folder
// tree (-S unit), a new volume identifier (-U), and the comparison (-m) or
// writing (-M) of the volume marker.
//
// The front end runs in-process for tests: records go to the environment's
// sink, the mount table and user id come from it.

#include "tools/common/toolenv.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr::krfs {

struct KrfsHooks
{
    // Whether the parent process is the daemon; the resize and size jobs
    // need it. The default reads the real parent.
    std::function<bool()> parentIsDaemon;
};

// `args` excludes the program name; answers the exit status.
int runKrfs(const std::vector<std::string> &args,
            toolcommon::ToolEnvironment &env,
            const KrfsHooks &hooks = {});

// The resize job on `devicePath` to `newSize` bytes (nothing: the whole
// device). Answers the final code; reports through the environment.
int krfs_resize(const std::string &devicePath,
                std::optional<uint64_t> newSize,
                toolcommon::ToolEnvironment &env);

// The -m (write false) and -M (write true) job; answers the exit code.
int krfs_marker_op(const std::string &path,
                   uint64_t value,
                   bool write,
                   toolcommon::ToolEnvironment &env);

// The "-S" output line (without line feed) for a size and a unit word.
std::string formatSize(uint64_t bytes, const std::string &unit);

} // namespace kr::krfs
