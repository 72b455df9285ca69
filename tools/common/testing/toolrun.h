#pragma once

// Runs a built tool as its own process, for end-to-end tests: standard
// output and standard error as lines, and the exit status.

#include <string>
#include <vector>

namespace kr::toolcommon {

struct ToolRun
{
    int status = -1; // exit status; -1 when it did not exit normally
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// `prefix` goes in front of the program (for example "setpriv --reuid=65534
// --regid=65534 --clear-groups"); arguments are passed without a shell.
ToolRun runTool(const std::string &program,
                const std::vector<std::string> &args,
                const std::vector<std::string> &prefix = {});

// A file of `size` bytes with reproducible pseudo-random contents.
bool makeImage(const std::string &path, size_t size, unsigned seed = 1);
bool sameContents(const std::string &a, const std::string &b);

} // namespace kr::toolcommon
