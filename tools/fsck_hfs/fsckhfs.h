#pragma once

// fsck_hfs: the consistency check of an HFS Plus or HFSX volume, built on the
// tools' volume library.
//
//   fsck_hfs [-n | -l | -y | -r] [-d] [-f] [-g] device-or-image
//     -n  check only (the device is opened read-only)
//     -l  check only, of a volume that may be mounted (the clean-unmount and
//         journal checks are left out: a mounted volume is never clean)
//     -y  check and repair; the device is opened exclusively, so a mounted
//         volume is refused
//     -r  check and rebuild the catalog, extents overflow and attributes
//         B-trees from the leaf records that can still be read
//     -d  debug lines ("DEBUG: ...") among the output
//     -f  accepted (the check always runs)
//     -g  output for a front end: "(NN%)" progress lines and messages of the
//         form (S,"text",n) or (E,"text",n), each followed by n argument
//         lines that replace the "%@" of the text in order
//
// What is checked: the volume header (when it cannot be read, a sound
// alternate header stands in and repair writes it back) and its alternate
// copy, the clean and journal state, the B-tree headers, node structure and
// key order of the extents overflow, catalog and attributes files, the
// catalog's threads, folder counts and the volume's file and folder counts
// and next catalog id, every fork's extents (inside the volume, adding up to
// the fork's block count, not overlapping another fork or the reserved
// areas), and the volume bitmap and free count against the blocks in use.
//
// Repair reads every record that can still be read and mends them: header
// counts, the alternate header, thread records, folder valences, forks that
// leave the volume or miss overflow records (cut to what can be found),
// orphaned overflow records, forks that share blocks (the later one's blocks
// are copied to free space first). A tree whose records changed or whose
// structure is damaged is written anew into free space and switched in by
// the header; the bitmap and free count follow from what is in use. The
// whole new state is checked before the first write; the volume stays
// marked in use until the last one, so an interrupted repair leaves a
// volume the next check reports and the next repair mends. A volume whose
// journal holds transactions is not repaired.
//
// Exit status: 0 when the volume is (now) consistent, 8 otherwise (also for
// a device that cannot be opened or read, and for usage errors).

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace kr::fsckhfs {

// Stable codes of the problems found, for tests and logs.
enum class Problem {
    NotHfsPlus,
    HeaderInvalid,
    AlternateHeader,
    PrimaryHeader, // unreadable; the alternate stands in
    NotUnmounted,
    Inconsistent,
    JournalDirty,
    TreeHeader,
    NodeStructure,
    KeyOrder,
    ThreadMissing,
    ThreadOrphaned,
    ParentMissing,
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
    // Faulty writes for tests: called before every device write (offset and
    // size) and every flush (size 0); a non-zero answer is the errno the
    // write fails with, and nothing is written.
    std::function<int(uint64_t offset, size_t size)> writeFault;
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

// Turns the journal of an unmounted, consistent volume on (a journal info
// block and an empty journal in two files of the root folder, made in free
// space) or off (both files and their blocks go); `fd` is open for reading
// and writing. 0, or 8 with the reason in
// `message`. Switching to the state the volume already has succeeds.
int switchJournal(int fd,
                  bool enable,
                  std::string *message,
                  const std::function<int(uint64_t, size_t)> &writeFault = {});

// The command line front end; answers the exit status.
int fsckMain(int argc, char **argv, std::ostream &out, std::ostream &err);

} // namespace kr::fsckhfs
