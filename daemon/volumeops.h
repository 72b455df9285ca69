#pragma once

// File-system and volume operations of the daemon: checking, repairing and
// making file systems, renaming volumes and checking preference files.
//
//   fsck_hfs           our own check in the support folder ("-g" output)
//   newfs_hfs          the HFS Plus builder's front end in the support folder
//   mkfs.fat/.exfat    in place of newfs_msdos and newfs_exfat
//   e2label, fatlabel, exfatlabel   in place of the disk utility's rename
//   plutil -lint       our own checker in the support folder
//   hfsjournal         our own journal switch in the support folder, in place
//                      of the disk utility's enableJournal and disableJournal
//
// Nothing records what a file's permissions should be, so
// startRepairPermissions answers -1. Whole-disk initialization unmounts every
// volume of the disk, plans the layout from the disk's size (refusing before
// any write when no volume fits; an EFI system partition only where the
// volume keeps 100 MiB beside it), writes the table with the partition
// library, tells the kernel partition by partition and formats the volume:
// newfs_hfs, or mkfs.fat / mkfs.exfat for an optional "volume_type" of
// "MSDOS" / "ExFAT" ("Apple_HFSX" makes a case-sensitive volume).
//
// Threads: the operations are performed on the main thread; what waits on
// the device or on an outside program runs on the disk's work queue
// (daemon/devicequeue.h), and the request is answered when it is done.

#include "platform/value.h"

#include <array>
#include <optional>
#include <string>

namespace kr {

class CallerChannel;
class Controller;

namespace volumeops {

// The reader of fsck_hfs "-g" output: one line in, at most one progress
// report out. Percent lines give {"current", "max": 100}; messages give
// {"info"} and, for error messages, "error" "fserr" (also when the message
// waited for its arguments); arguments are gathered (at most four) and
// replace the "%@" and "%N$@" placeholders in arrival order.
class FsckOutputParser
{
public:
    // The report for `line`, if any; `logText` gets an error message to log.
    std::optional<Value> feed(std::string line, std::string *logText = nullptr);

private:
    std::string m_template;
    bool m_templateIsError = false;
    std::array<std::string, 4> m_args;
    int m_expected = 0;
    int m_collected = 0;
};

// Expands a message template with `count` arguments (see above); at most
// 255 bytes.
std::string expandFsckTemplate(const std::string &text, const std::string *args, int count);

// The FAT label for a volume name: upper case, without . : \ / * ? < > |,
// at most 11 characters, "UNTITLED" when nothing is left or the name has
// characters outside the Windows Latin-1 code page.
std::string fatLabelFor(const std::string &name);
// The exFAT label: without : \ / * ? < > |, at most 11 UTF-16 units,
// "Untitled" when nothing is left.
std::string exfatLabelFor(const std::string &name);

// The operations; the asynchronous ones answer the command's serial or -1.
int32_t startFsck(Controller &controller, const Value &args, const std::string &variant);
int32_t startVerifyPreferenceFiles(Controller &controller, const Value &args);
// The worker's job of startVerifyPreferenceFiles: (daemon/callerwork.h):
// {"roots"} in, {"files", "full"} back.
inline constexpr const char *kPlistWalkJob = "plistWalk";
int plistWalkWork(CallerChannel &channel, const Value &arguments);
int32_t startInitializeDisk(Controller &controller, const Value &args);
Value volumeInit(Controller &controller, const Value &args);
Value renameVolume(Controller &controller, const Value &args);
// {"dev", "icon": the bytes of an icon file}: the unmounted HFS Plus
// volume's custom icon, under the caller's claim on its disk.
inline constexpr size_t kMaxVolumeIconBytes = 4u << 20;
Value setVolumeIcon(Controller &controller, const Value &args);
Value setJournal(Controller &controller, const Value &args);
Value initUUID(Controller &controller, const Value &args);

} // namespace volumeops
} // namespace kr
