#pragma once

// fsck_hfs: the consistency check of an HFS Plus or HFSX volume, built on the
// tools' volume library.
//
//   fsck_hfs [-n | -l | -y | -r] [-d] [-f] [-g] device-or-image
//     -n  check only (the device is opened read-only)
//     -l  check only, of a volume that may be mounted (the clean-unmount and
//         journal checks are left out: a mounted volume is never clean)
//     -y  check and repair the volume bitmap and the free block count; the
//         device is opened exclusively, so a mounted volume is refused
//     -r  rebuilding the catalog is not provided: one error message, exit 8
//     -d  debug lines ("DEBUG: ...") among the output
//     -f  accepted (the check always runs)
//     -g  output for a front end: "(NN%)" progress lines and messages of the
//         form (S,"text",n) or (E,"text",n), each followed by n argument
//         lines that replace the "%@" of the text in order
//
// What is checked: the volume header and its alternate copy, the clean and
// journal state, the B-tree headers, node structure and key order of the
// extents overflow, catalog and attributes files, the catalog's threads,
// folder counts and the volume's file and folder counts, every fork's extents
// (inside the volume, adding up to the fork's block count, not overlapping
// another fork or the reserved areas), and the volume bitmap and free count
// against the blocks in use.
//
// Repair writes only the bitmap and the header's free count (both header
// copies), and only when nothing else is wrong: with a damaged tree, blocks
// that look unused may belong to records the check could not read.
//
// Exit status: 0 when the volume is (now) consistent, 8 otherwise (also for
// a device that cannot be opened or read, and for usage errors).

#include <iosfwd>
#include <string>
#include <vector>

namespace kr::fsckhfs {

// Stable codes of the problems found, for tests and logs.
enum class Problem {
    NotHfsPlus,
    HeaderInvalid,
    AlternateHeader,
    NotUnmounted,
    Inconsistent,
    JournalDirty,
    TreeHeader,
    NodeStructure,
    KeyOrder,
    ThreadMissing,
    ThreadOrphaned,
    FolderCount,
    VolumeCounts,
    ExtentInvalid,
    ForkBlockCount,
    ExtentOverlap,
    BitmapUnderAllocated,
    BitmapOrphanedBlocks,
    FreeCount,
    ReadFailed,
};

// The stable name of a problem ("FREE_COUNT").
const char *problemName(Problem problem);

struct Finding
{
    Problem problem;
    std::string message;           // with "%@" placeholders
    std::vector<std::string> args; // one per placeholder
};

enum class Mode { Check, LiveCheck, Repair, Rebuild };

struct Options
{
    Mode mode = Mode::Check;
    bool debug = false;
    bool gui = false;
    std::string device;
    bool claimHeld = false; // korvaned holds the disk's exclusive open for us
};

struct Outcome
{
    int exitStatus = 8;
    std::vector<Finding> found;    // before any repair
    std::vector<Finding> remained; // after the repair (the same without one)
    bool repaired = false;
};

// Checks (and with Mode::Repair repairs) the volume, writing the progress
// and messages to `out`.
Outcome runCheck(const Options &options, std::ostream &out);

// The command line front end; answers the exit status.
int fsckMain(int argc, char **argv, std::ostream &out, std::ostream &err);

} // namespace kr::fsckhfs
