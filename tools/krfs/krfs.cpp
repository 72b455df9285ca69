/*
 * Reads the command line into one job, checks usage, user and parent process in that order, and
 * then runs the job on a device or path. The device jobs share one pattern: resolve the path, open
 * a descriptor, open the HFS Plus volume on it, call the volume library and turn its result into a
 * code. Check and resize report through records, while the identifier and marker jobs answer with
 * a code only and return while the options are still being read. What a job needs from its
 * surroundings, such as the mount table and the user id, comes from the environment passed in.
 */
#include "tools/krfs/krfs.h"

#include "platform/blockdevice.h"
#include "platform/fileio.h"
#include "platform/files.h"
#include "platform/uniquefd.h"
#include "tools/common/mounts.h"
#include "tools/common/options.h"
#include "tools/common/records.h"
#include "tools/common/stopflag.h"
#include "tools/common/toolinfo.h"
#include "tools/hfs/hfsvolume.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::krfs {

using namespace kr::toolcommon;
using namespace kr::hfs;

namespace {

// Leading field of the PROGRESS records of the check and the resize; the tests compare these texts
// literally.
const char *kTagCheck = "CK";
const char *kTagResize = "RSZ";

// None stays until a job option is seen, and a later job option replaces an earlier one. The -U,
// -m and -M options have no value here because they return from the option loop.
enum class Job { None, Check, List, Resize, Size };

// An open descriptor of a device; -1 with the errno when the open failed.
UniqueFd openDevice(const std::string &path, int flags, int *err)
{
    // *err is 0 after a success, so callers test the descriptor first and use the code only when
    // it is not valid.
    auto fd = openDeviceDescriptor(path, flags);
    *err = fd ? 0 : fd.error().code;
    return fd ? std::move(*fd) : UniqueFd();
}

// "needs repair", with the check's reason in parentheses when it gave one.
int needsRepair(ToolEnvironment &env, const std::string &reason)
{
    if (reason.empty())
        return env.fatal(ToolCode::BadUsage, "The file system needs repair.");
    // Both parts are localized separately and only then joined by the format.
    return env.fatal(ToolCode::BadUsage,
                     "%@ (%@)",
                     {env.localizer->localized("The file system needs repair."),
                      env.localizer->localized(reason)});
}

// The device must be a block or character device.
int queryDevice(ToolEnvironment &env, const std::string &path, const char *failText)
{
    struct stat st
    {};
    // stat follows symbolic links, so a link to a device node is accepted. The callers return a
    // nonzero answer as it is, since the error has been reported here.
    if (::stat(path.c_str(), &st) != 0)
        return env.fatal(errno, failText);
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode))
        return env.fatalUnlocalized(ToolCode::BadUsage, "File type not supported.");
    return 0;
}

// Relies on hfs_check_volume alone. krfs_resize also calls hfs_check_clean, so a volume with
// transactions in its journal passes here and is still refused for a resize.
int runCheck(const std::string &operand, ToolEnvironment &env)
{
    const std::string path = resolveDeviceNode(operand);
    if (int code = queryDevice(env, path, "Failed to query device."))
        return code;
    int err = 0;
    UniqueFd fd = openDevice(path, O_RDONLY, &err);
    if (!fd.valid())
        return env.fatal(err, "Failed to open the device.");
    std::unique_ptr<hfs_volume> volume;
    // A zero answer without a volume object counts as unsupported too, which keeps the later calls
    // from using a null pointer.
    if (hfs_open_volume(fd.get(), volume, nullptr) != 0 || !volume)
        return env.fatal(ToolCode::BadUsage, "The file system is not supported.");
    std::string reason;
    if (hfs_check_volume(volume.get(), &reason) != 0)
        return needsRepair(env, reason);
    env.record("%s,PROGRESS,%s",
               {kTagCheck, env.localizer->localized("The file system appears OK.")});
    return 0;
}

// Failures to open the device or the volume are silent on purpose of the listing: runList can pass
// in every mounted source and gets a line for those that hold a volume the library opens.
void listOne(const std::string &device, ToolEnvironment &env)
{
    int err = 0;
    UniqueFd fd = openDevice(device, O_RDONLY, &err);
    if (!fd.valid())
        return;
    std::unique_ptr<hfs_volume> volume;
    if (hfs_open_volume(fd.get(), volume, nullptr) != 0 || !volume)
        return;
    // Printed when the catalog cannot be opened or yields no name, so the line keeps its four
    // fields.
    std::string name = "NULL";
    std::unique_ptr<hfs_catalog> catalog;
    if (hfs_open_catalog(*volume, catalog) == 0) {
        if (auto n = hfs_volume_name(*catalog))
            name = *n;
    }
    hfs_volume_information info;
    // Stays all zero when the volume information cannot be read.
    std::array<uint8_t, 16> uuid{};
    if (hfs_volume_info(*volume, &info) == 0)
        uuid = info.uuid;
    // Eight bytes of the header read as one big-endian number. %llX drops leading zeros, so an
    // identifier of 00000000000000ab is printed as AB.
    const unsigned long long identifier = be64At(volume->header.data() + vh::finderInfo + 24);
    env.record("%s\t%s\t%s\t%llX", {device, name, hfs_uuid_text(uuid), identifier});
}

int runList(const std::vector<std::string> &operands, ToolEnvironment &env)
{
    if (!operands.empty()) {
        listOne(resolveDeviceNode(operands[0]), env);
        return 0;
    }
    auto text = readFileText(env.mounts.mountInfoPath);
    // An unreadable mount table gives an empty list and status 0, not an error.
    if (!text)
        return 0;
    for (const MountEntry &m : parseMountInfo(*text)) {
        // Checked between volumes, so a stop request lets the current line finish and still ends
        // with status 0.
        if (stopRequested())
            break;
        std::string source = m.source.substr(0, 1023);
        // Sources such as tmpfs are names without a slash and cannot be opened as devices.
        if (source.find('/') == std::string::npos)
            continue;
        listOne(rawDevicePath(source), env);
    }
    return 0;
}

// Works on a plain path: unlike the other jobs it neither resolves nor opens a device.
int runSize(const std::string &unit, const std::string &path, ToolEnvironment &env)
{
    // Allocated sizes: of the file, or of every file in the folder tree.
    const unsigned long long bytes = QMCatalogSizeAtPath(path.c_str(), CatalogSizeAllocated);
    env.record("%s", {formatSize(bytes, unit)});
    return 0;
}

Result<uint64_t> driverBlockCount(int fd, uint32_t blockSize)
{
    auto bytes = driverSizeBytes(fd);
    if (!bytes)
        return bytes.error();
    // The division drops a partial block at the end, and a block size of 0 gives a count of 0
    // instead of a division by zero.
    return blockSize ? *bytes / blockSize : 0;
}

bool parseMarkerValue(const std::string &text, uint64_t *value)
{
    // strtoull reports overflow only through errno, so an old value must be cleared first.
    errno = 0;
    char *end = nullptr;
    // Base 0 accepts the C notations: 0x1234 is hexadecimal, 01000 is octal for 512, and other
    // digits are decimal.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the number, so -1 would become 18446744073709551615
    // without the search for '-'. On failure *value is left untouched.
    if (errno != 0 || end == text.c_str() || text.find('-') != std::string::npos)
        return false;
    *value = v;
    return true;
}

int runNewVolumeId(const std::string &operand, ToolEnvironment &env)
{
    const std::string path = resolveDeviceNode(operand);
    int err = 0;
    UniqueFd fd = openDevice(path, O_RDWR, &err);
    if (!fd.valid())
        return err;
    // A mounted file system keeps its own copy of the header; changing it
    // underneath would be undone or worse.
    if (isDeviceMounted(path, env.mounts))
        return ToolCode::Mounted;
    std::unique_ptr<hfs_volume> volume;
    if (hfs_open_volume(fd.get(), volume, nullptr) != 0 || !volume)
        return ToolCode::FormatNotSupported;
    int rc = hfs_new_volume_id(*volume);
    // The flush runs only after a successful change, and its own failure becomes the job's result.
    if (rc == 0)
        rc = flushDevice(fd.get());
    return rc;
}

} // namespace

std::string formatSize(uint64_t bytes, const std::string &unit)
{
    int shift = 0;
    // The first letter picks a power of 1024 as the unit. Anything else, such as b or no unit,
    // prints the plain byte count.
    switch (unit.empty() ? '\0' : unit[0]) {
    case 'k':
        shift = 10;
        break;
    case 'm':
        shift = 20;
        break;
    case 'g':
        shift = 30;
        break;
    case 't':
        shift = 40;
        break;
    case 'p':
        shift = 50;
        break;
    case 'e':
        shift = 60;
        break;
    default:
        return std::to_string(bytes);
    }
    const double q = double(bytes) / double(uint64_t(1) << shift);
    char text[64];
    // The second letter picks the rounding. 1572864 bytes are 1.5 MiB: mr rounds down to 1, mR up
    // to 2, m- to the nearest, which is 2, and m alone prints 1.50.
    const char how = unit.size() > 1 ? unit[1] : '\0';
    if (how == 'r')
        std::snprintf(text, sizeof text, "%.0lf", std::floor(q));
    else if (how == 'R')
        std::snprintf(text, sizeof text, "%.0lf", std::ceil(q));
    else if (how == '-')
        std::snprintf(text, sizeof text, "%.0lf", std::round(q));
    else
        std::snprintf(text, sizeof text, "%.2lf", q);
    return text;
}

// All checks made here stand before the call of hfs_resize, so a request they refuse never reaches
// the step that changes the volume. Keep new checks above that call.
int krfs_resize(const std::string &devicePath,
                std::optional<uint64_t> newSize,
                ToolEnvironment &env)
{
    const std::string path = resolveDeviceNode(devicePath);
    if (int code = queryDevice(env, path, "Failed to query the device."))
        return code;
    int err = 0;
    UniqueFd fd = openDevice(path, O_RDWR, &err);
    if (!fd.valid())
        return env.fatal(err, "Failed to open the device.");
    if (isDeviceMounted(path, env.mounts))
        return env.fatal(ToolCode::Mounted, "The device is mounted.");
    auto blockSize = driverBlockSize(fd.get());
    auto blockCount
        = blockSize ? driverBlockCount(fd.get(), *blockSize) : Result<uint64_t>(blockSize.error());
    if (!blockCount)
        return env.fatal(blockCount.error().code, "Failed to obtain device block count.");
    if (!blockSize)
        return env.fatal(blockSize.error().code, "Failed to obtain device block size.");

    // Without a size the volume is to fill the whole blocks the driver reports.
    const uint64_t size = newSize ? *newSize : *blockCount * *blockSize;
    if (size <= *blockSize)
        return env.fatal(ToolCode::BadUsage, "The new size is too small for the device.");
    // Compares block counts: with 512-byte blocks, 33554432 bytes are 65536 blocks, too many for a
    // 16 MiB device of 32768.
    if (size / *blockSize > *blockCount)
        return env.fatal(ToolCode::TooLarge, "The device is smaller than the new size.");

    std::unique_ptr<hfs_volume> volume;
    // A volume that does not begin at the first byte of the device is refused as well.
    if (hfs_open_volume(fd.get(), volume, nullptr) != 0 || !volume || volume->volumeStart != 0)
        return env.fatal(ToolCode::BadUsage, "The file system does not support resizing.");
    std::string reason;
    // The clean check runs only once the quick check has passed, so the reason comes from the
    // first check that failed.
    if (hfs_check_volume(volume.get(), &reason) != 0 || hfs_check_clean(*volume, &reason) != 0)
        return needsRepair(env, reason);

    int rc = hfs_resize(*volume, size);
    if (rc != 0)
        return env.fatal(rc, "The file system could not be resized.");
    (void) flushDevice(fd.get());
    // Closes the descriptor before the DONE record, so whoever acts on the record finds the device
    // no longer held by this function.
    fd.reset();
    env.record("%s,PROGRESS,%s", {kTagResize, "DONE"});
    return 0;
}

int krfs_marker_op(const std::string &path, uint64_t value, bool write, ToolEnvironment &env)
{
    const std::string device = rawDeviceForPath(path, env.mounts).substr(0, 63);
    int err = 0;
    // The comparison needs no write access, so it opens the device read-only.
    UniqueFd fd = openDevice(device, write ? O_RDWR : O_RDONLY, &err);
    if (!fd.valid())
        return err;
    std::unique_ptr<hfs_volume> volume;
    if (hfs_open_volume(fd.get(), volume, nullptr) != 0 || !volume)
        return ToolCode::FormatNotSupported;
    if (!write)
        return hfs_check_marker(*volume, value);
    int rc = hfs_set_marker(*volume, value);
    // A failed flush is answered as MarkerMismatch and not with the flush's own code.
    if (rc == 0 && flushDevice(fd.get()) != 0)
        rc = ToolCode::MarkerMismatch;
    return rc;
}

int runKrfs(const std::vector<std::string> &args, ToolEnvironment &env, const KrfsHooks &hooks)
{
    // A letter followed by a colon takes a value, which arrives in the option's value field.
    ParsedCommandLine cl = parseOptions(args, "B:S:Ucdgr:m:M:");
    // The device of -U, -m and -M: the operand after the options, or the
    // last argument when there is none.
    const std::string target = !cl.operands.empty() ? cl.operands[0]
                               : args.empty()       ? std::string()
                                                    : args.back();
    Job job = Job::None;
    std::optional<uint64_t> resizeTo;
    std::string sizeUnit;
    for (const ParsedOption &o : cl.options) {
        switch (o.letter) {
        case 'B':
            // Takes effect when the option is reached, ahead of the job's own messages.
            env.loadStrings(o.value);
            break;
        case 'c':
            job = Job::Check;
            break;
        case 'd':
            job = Job::List;
            break;
        case 'r':
            job = Job::Resize;
            // Text that is no number reads as 0, which krfs_resize refuses as too small.
            resizeTo = uint64_t(std::strtoull(o.value.c_str(), nullptr, 10));
            break;
        case 'g':
            job = Job::Resize;
            // Forgets the size of an earlier -r, so -g after it means the whole device.
            resizeTo.reset();
            break;
        case 'S':
            job = Job::Size;
            sizeUnit = o.value;
            break;
        // These act at once on the last argument and end the program.
        case 'U':
            return exitStatusForCode(runNewVolumeId(target, env));
        case 'm':
        case 'M': {
            uint64_t value = 0;
            if (!parseMarkerValue(o.value, &value))
                return ToolCode::BadUsage;
            return exitStatusForCode(krfs_marker_op(target, value, o.letter == 'M', env));
        }
        }
    }

    if (job == Job::None)
        return exitStatusForCode(env.fatal(ToolCode::BadUsage, "Operation not specified."));
    // Only the list works without an operand; the other jobs here need exactly one.
    if (job != Job::List && cl.operands.size() != 1)
        return exitStatusForCode(env.fatal(ToolCode::BadUsage, "Device path not supplied."));
    // Answers with the status alone and writes no record, as does the parent check below.
    if (env.effectiveUid != 0)
        return ToolCode::NotRoot;
    if (job == Job::Resize || job == Job::Size) {
        // A hook, when set, replaces the look at the real parent process; the tests depend on
        // this.
        bool fromDaemon = hooks.parentIsDaemon
                              ? hooks.parentIsDaemon()
                              : parentProcessMatches(std::nullopt, std::string("korvaned"));
        if (!fromDaemon)
            return ToolCode::WrongParent;
    }
    // Must come before the job starts, since runList polls the stop flag between volumes.
    if (env.installSignalHandlers)
        installStopHandlers();

    switch (job) {
    case Job::Check:
        return exitStatusForCode(runCheck(cl.operands[0], env));
    case Job::List:
        return exitStatusForCode(runList(cl.operands, env));
    case Job::Resize:
        return exitStatusForCode(krfs_resize(cl.operands[0], resizeTo, env));
    case Job::Size:
        return exitStatusForCode(runSize(sizeUnit, cl.operands[0], env));
    case Job::None:
        break;
    }
    return ToolCode::BadUsage;
}

} // namespace kr::krfs
