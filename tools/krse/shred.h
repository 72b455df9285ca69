#pragma once

// The secure-erase tool: overwrites files, folder trees, whole devices or
// the free space of a volume with a sequence of passes, then removes what it
// overwrote (files, links and folders; devices stay). Free space is erased
// through fill files in a hidden folder of the volume, which are removed
// again; "-C" removes such folders left behind by an interrupted run.
//
// Trees are walked inside folder descriptors (openat with O_NOFOLLOW,
// unlinkat), so a link or a folder swapped in during the walk cannot send
// the writes or removals elsewhere; the hidden fill folder is used only when
// it is a real folder owned by the running user. Device operands that hold a
// mounted file system are refused. Every failure of an erase (open, write,
// pattern, a stop by signal) makes the tool end with a non-zero status.
//
// Records: progress "<kind>,file,pass,passes,chunkBytes,done,total" (kinds
// "shred", "shredf", "shreda", "sync") at most once a second, "spath,<path>"
// and "DEBUG,..." on standard output; "WARN,<code>,<kind or text>" and
// "ERROR,..." on standard error.

#include "tools/common/toolenv.h"
#include "tools/krse/passes.h"

#include <functional>
#include <string>
#include <vector>

#include <sys/statvfs.h>

namespace kr::krse {

inline constexpr const char *FillFolderName = ".E5F8C546-2E16-42D1-8240-B136BA2878B3";

// What the tool takes from its process besides the tool environment; tests
// replace them.
struct ShredHooks
{
    RandomSource random = kernelRandom();
    // Runs between the check of an existing fill folder and its opening (a
    // test's window for swapping the folder).
    std::function<void()> afterFolderCheck;
    // Bytes of memory for the fill-file plan; 0 asks the system.
    uint64_t physicalMemory = 0;
};

// Blocks of free space the fill may take. The startup volume keeps its
// reserved blocks for the running system even for root; elsewhere root
// takes the reserve too.
uint64_t fillableBlocks(const struct statvfs &vfs, bool root, bool startupVolume);

// How the free space is split into fill files.
struct FillPlan
{
    uint64_t fileBytes = 0; // every file but the last
    uint64_t count = 0;
};
// `manySmall`: the startup volume, or -c on a volume that takes very large
// files; `largeFiles`: the volume takes files of 2 TB.
FillPlan fillPlan(uint64_t totalBytes, bool manySmall, bool largeFiles, uint64_t physicalMemory);

// Chunks of one operand: `count` chunks of `chunk` bytes, the last one with
// `remainder` bytes more.
struct ChunkPlan
{
    uint64_t chunk = 0;
    uint64_t count = 0;
    uint64_t remainder = 0;
};
// For a file of `size` bytes with the given chunk size: a file smaller than
// one chunk is one chunk of its own size.
ChunkPlan chunksForSize(uint64_t size, uint64_t chunk);

// The whole tool: options "B:CF:Lb:cfhmn:pqsu:z" and the operands. Answers
// the process exit status. "-F fd" with "-f" erases the free space of the
// volume whose root folder is open on descriptor fd (the one operand then
// only names it in records); the volume's name is not looked up, so a
// caller that opened and checked the folder keeps the erase on it.
int runKrse(const std::vector<std::string> &args,
            toolcommon::ToolEnvironment &env,
            const ShredHooks &hooks = {});

} // namespace kr::krse
