#pragma once

// The duplication tool: copies a drive, partition or image file onto another
// one, every byte or (for an HFS Plus source) only the allocated blocks. It
// can stop at an unreadable source block and ask whether to go on with
// zeros, verify every chunk after writing it (CRC-64 of source and target)
// and, for whole copies, compare digests of the whole source and target at
// the end. Records: "PROGRESS,chunk,done,total", "PROMPT,BADBLK,offset",
// "VPROGRESS,piece,verified,total", "DEBUG,..." on standard output; errors
// and warnings on standard error with the side bits of the codes
// (ToolCode::SourceSide / TargetSide).
//
// Offsets and sizes are bytes. The source is only read; the target is
// written only after every set-up check passed. A regular-file target is
// created or truncated only when the caller says it is an image file (-I,
// or -T with the file's open descriptor); otherwise only devices are
// written. With -U the tool gives up root for that user once the source is
// open (platform/credentials.h): the daemon copies a drive into a user's
// image this way, so the kernel judges the target as it would for the user
// (its name, set-id bits, quotas, the file system's reserve for root).

#include "platform/blockdevice.h"
#include "platform/credentials.h"
#include "tools/common/toolenv.h"
#include "tools/krdupe/usedranges.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::krdupe {

struct DupeOptions
{
    bool prompt = false;      // -i
    bool answerYes = false;   // -y
    int verify = 0;           // -v, once or twice
    bool imageTarget = false; // -I: the target is an image file
    // -T n: the image target is already open for writing on descriptor n
    // (the daemon opened or made it for its client); the target operand
    // only names it, and no name is looked up for it.
    int targetFd = -1;
    // -U uid:gid:groups: the user whose rights the tool takes after opening
    // the source.
    std::optional<UserCredentials> runAs;
};

// What the tool takes from its process besides the tool environment; tests
// replace them.
struct DupeHooks
{
    int inputFd = 0; // prompt answers
    std::function<bool()> parentIsDaemon;
    std::string sysfsRoot = "/sys";
};

// The disk a block device lies on and its byte range there, from sysfs
// (a whole disk is its own disk, from 0).
struct DiskExtent
{
    dev_t disk = 0;
    uint64_t start = 0;
    uint64_t size = 0;
};
std::optional<DiskExtent> diskExtent(dev_t device, const std::string &sysfsRoot);

// Whether two block devices share bytes: the same device, or a disk and
// one of its partitions, or two partitions that overlap.
bool devicesOverlap(dev_t a, dev_t b, const std::string &sysfsRoot);

// The used ranges of the HFS Plus volume on the source, when the source
// holds one that can be copied by ranges: the list, the volume's byte
// offset inside its wrapper and its block size. Nothing means a whole copy.
struct VolumeRanges
{
    std::vector<ByteRange> ranges;
    uint64_t volumeStart = 0;
    uint32_t blockSize = 0;
};

// The whole tool: options "B:IT:U:ivy", a source and a target. Answers the
// process exit status.
int runKrdupe(const std::vector<std::string> &args,
              toolcommon::ToolEnvironment &env,
              const DupeHooks &hooks = {});

} // namespace kr::krdupe
