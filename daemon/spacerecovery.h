#pragma once

// RSEngine: the space-recovery engine. For each listed item, in order, it
// may copy the item into an archive folder, then remove it (leaving a
// symbolic link to a kept duplicate where asked, relative through the
// volume when both lie on it: daemon/volumelink.h) or rewrite it without
// the slices of one processor family or word size.
//
// The work runs on a worker thread and reports through one progress block,
// which is always called on the main thread (RunLoop::main()), in order:
//   before each item          {"max", "current" (1-based), "fspath"}
//   at every file an archive  {} (a stop poll)
//   copy starts
//   after each item           {"archived": YES when a copy exists, "fspath"}
//   an archive copy failed    {"error": "failed", "info": "ARCHIVE",
//                              "fspath", "RSError"}; the job ends
//   at the end, when an item  {"error": "failed", "info": "REMOVE", "ALIAS"
//   failed                     or "THIN", "fspath" of the first failed item,
//                              "RSError"}
//   end                       no dictionary
// The block's answer true asks the job to stop: before the next item (the job
// waits for the answer to each item's end before it goes on), or at
// the next file start of an archive copy (then silently). The job waits
// until every call of the block has run before it ends.
//
// The files are worked on by a worker with the client's own rights
// (daemon/callerwork.h), so the kernel judges every removal, copy and
// rewrite as it would for the client; the job thread in the daemon only
// relays the worker's progress to the block and the block's answers back.
// Before an item is touched the worker checks what the kernel would refuse
// midway: removal needs the right to change the item's folder (in a sticky
// folder, to own the item or the folder), thinning the right to write the
// file, archiving the right to change the archive folder; an alias target
// must be readable by the user. No link is followed on the way to an item,
// inside a removed or copied tree, or in the archive's folder chain. The
// archive's copies are the client's files (daemon/archivecopy.h). A worker
// that ends without finishing its job fails the item it was at.
//
// A request refused for its arguments (no file list, a bad family, both
// word sizes) answers an error (POSIX EINVAL) at once; one whose archive
// folder the user may not change (EACCES) or that cannot be started is
// refused through the start block. Either way the progress block is never
// called.

#include "daemon/server.h"
#include "platform/error.h"
#include "platform/value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// Thinning request: bits 0-1 the family to remove (1 PowerPC, 2 Intel),
// bit 28 remove 32-bit slices, bit 29 remove 64-bit slices.
using RSArchCode = uint32_t;
inline constexpr RSArchCode kRSArchFamilyMask = 0x3;
inline constexpr RSArchCode kRSArchRemove32 = 1u << 28;
inline constexpr RSArchCode kRSArchRemove64 = 1u << 29;

// Called with a progress dictionary, or with none at the end; true = stop.
using RSProgressBlock = std::function<bool(const std::optional<Value> &)>;
// Called once on the main thread, before any progress, when a job whose
// request was taken has started its work (success) or was refused.
using RSStartBlock = std::function<void(const Status &)>;

class CallerChannel;

// The worker's jobs (daemon/callerwork.h).
inline constexpr const char *kSpaceRecoveryJob = "spaceRecovery";
int spaceRecoveryWork(CallerChannel &channel, const Value &arguments);

inline constexpr const char *kRSMarkerName = ".com.quenmoor.Korvane.archive";

class RSEngine
{
public:
    // From a request's arguments ("plist" with "files" and
    // "duplicateAliases", "archivePath").
    static Status removeFiles(const Value &args,
                              const ClientIdentity &who,
                              RSProgressBlock block,
                              RSStartBlock started);
    // From a request's arguments ("plist" with "files", "trimArch",
    // "trimVariant", "archivePath").
    static Status trimUniversalBinaries(const Value &args,
                                        const ClientIdentity &who,
                                        RSProgressBlock block,
                                        RSStartBlock started);

    static Status removeFiles(const std::vector<std::string> &paths,
                              const std::map<std::string, std::string> &aliases,
                              const std::optional<std::string> &archivePath,
                              const ClientIdentity &who,
                              RSProgressBlock block,
                              RSStartBlock started);
    static Status slimBinaries(const std::vector<std::string> &paths,
                               RSArchCode code,
                               const std::optional<std::string> &archivePath,
                               const ClientIdentity &who,
                               RSProgressBlock block,
                               RSStartBlock started);

    // From a request's arguments ("folder": the working folder an archive
    // job of the same user filled, "archivePath"): the archive image
    // (daemon/archiveimage.h).
    static Status makeArchiveImage(const Value &args,
                                   const ClientIdentity &who,
                                   RSProgressBlock block,
                                   RSStartBlock started);

    // The thinning code of "trimArch" and "trimVariant".
    static RSArchCode archCode(const std::string &trimArch, const std::string &trimVariant);
};

} // namespace kr
