#include "daemon/mediaops.h"

#include "daemon/callerrights.h"
#include "daemon/controller.h"
#include "daemon/devicenames.h"
#include "daemon/devicequeue.h"
#include "daemon/mountoptions.h"
#include "daemon/partitionops.h"
#include "daemon/server.h"
#include "platform/fileio.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "platform/spawn.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/cdrom.h>
#include <linux/loop.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kr {

namespace {

// --- Mount table -------------------------------------------------------------

struct MountLine
{
    uint64_t id = 0; // the mount's number in the table
    dev_t device = 0;
    std::string mountPoint;
    std::string fsType;
    std::string source;
};

std::string unescapeField(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()
            && field.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos) {
            out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

std::vector<MountLine> readMounts()
{
    std::vector<MountLine> mounts;
    std::istringstream in(readFileText("/proc/self/mountinfo").valueOr(""));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;)
            fields.push_back(w);
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 7 || dash == fields.end() || fields.end() - dash < 3)
            continue;
        const size_t colon = fields[2].find(':');
        if (colon == std::string::npos)
            continue;
        MountLine m;
        m.id = std::strtoull(fields[0].c_str(), nullptr, 10);
        m.device = makedev(std::strtoul(fields[2].c_str(), nullptr, 10),
                           std::strtoul(fields[2].c_str() + colon + 1, nullptr, 10));
        m.mountPoint = unescapeField(fields[4]);
        m.fsType = *(dash + 1);
        m.source = unescapeField(*(dash + 2));
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::optional<dev_t> deviceNumberOf(const std::string &path)
{
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    return st.st_rdev;
}

// The partitions of a whole disk, with their numbers, from sysfs.
std::vector<std::pair<std::string, int>> partitionsOf(const std::string &disk)
{
    std::vector<std::pair<std::string, int>> parts;
    const std::string dir = "/sys/class/block/" + disk;
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return parts;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(disk, 0) != 0 || name == disk)
            continue;
        auto number = readFileText(dir + "/" + name + "/partition");
        if (number)
            parts.emplace_back(name, std::atoi(number->c_str()));
    }
    ::closedir(d);
    return parts;
}

// The mounts of a device, and for a whole disk those of its partitions; the
// deepest mount points first. FUSE mounts are found by their source.
std::vector<MountLine> mountsOfDevice(const std::string &name)
{
    std::set<dev_t> devices;
    std::set<std::string> sources;
    std::vector<std::string> names{name};
    if (wholeDiskOf(name) == name)
        for (const auto &[part, number] : partitionsOf(name))
            names.push_back(part);
    for (const std::string &n : names) {
        if (auto d = deviceNumberOf("/dev/" + n))
            devices.insert(*d);
        sources.insert("/dev/" + n);
    }
    std::vector<MountLine> found;
    for (MountLine &m : readMounts())
        if (devices.count(m.device) || sources.count(m.source))
            found.push_back(std::move(m));
    std::sort(found.begin(), found.end(), [](const MountLine &a, const MountLine &b) {
        return a.mountPoint.size() > b.mountPoint.size();
    });
    return found;
}

// The mounts of the node `dev` itself (not of its partitions).
std::vector<MountLine> mountsOfNode(const std::string &dev)
{
    const auto number = deviceNumberOf("/dev/" + dev);
    std::vector<MountLine> found;
    for (MountLine &m : readMounts())
        if ((number && m.device == *number) || m.source == "/dev/" + dev)
            found.push_back(std::move(m));
    return found;
}

// --- Who made a mount ---------------------------------------------------------
// The daemon's mounts and the user each was made for, kept in the runtime
// folder (written whole, atomically) so that a user may unmount and eject
// what it had mounted, also after the daemon has started anew. A record
// counts only while the same device is mounted at the same place.

struct MountRecord
{
    std::string point;
    std::string source; // "/dev/" + the device's name
    dev_t device = 0;
    uid_t uid = 0;
};

std::string mountRecordsPath()
{
    return paths::join(paths::runtimeFolder(), "mounts.plist");
}

std::vector<MountRecord> loadMountRecords()
{
    std::vector<MountRecord> records;
    auto text = readFileText(mountRecordsPath());
    auto list = text ? decodePlist(*text) : Result<Value>(text.error());
    if (!list || !list->isArray())
        return records;
    for (const Value &item : list->asArray())
        records.push_back({item["point"].toString(),
                           item["source"].toString(),
                           static_cast<dev_t>(item["device"].toUInt64()),
                           static_cast<uid_t>(item["uid"].toUInt64())});
    return records;
}

bool recordMatches(const MountRecord &r, const MountLine &m)
{
    return r.point == m.mountPoint && (r.device == m.device || r.source == m.source);
}

// Keeps the records of mounts that still stand, and `added`.
void saveMountRecords(std::vector<MountRecord> records, const std::optional<MountRecord> &added)
{
    const auto mounts = readMounts();
    std::erase_if(records, [&](const MountRecord &r) {
        return std::none_of(
            mounts.begin(), mounts.end(), [&](const MountLine &m) { return recordMatches(r, m); });
    });
    if (added)
        records.push_back(*added);
    Value::Array list;
    for (const MountRecord &r : records)
        list.push_back(Value::dictionary({{"point", r.point},
                                          {"source", r.source},
                                          {"device", uint64_t(r.device)},
                                          {"uid", uint64_t(r.uid)}}));
    auto bytes = encodeXmlPlist(Value(std::move(list)));
    if (!bytes || !makeDirectories(paths::runtimeFolder(), 0755)
        || !writeFileAtomic(mountRecordsPath(), *bytes, 0600))
        server().log(1, "cannot keep the record of mounts in " + mountRecordsPath());
}

// Brings the records up to date (saveMountRecords), and adds `added`: one
// disk's queue at a time, so that mounts of two disks never drop each
// other's record.
void updateMountRecords(const std::optional<MountRecord> &added)
{
    static auto *mutex = new std::mutex;
    std::lock_guard lock(*mutex);
    saveMountRecords(loadMountRecords(), added);
}

// Whether every one of `mounts` (at least one) was made for `uid`.
bool mountsAreOwnedBy(const std::vector<MountLine> &mounts, uid_t uid)
{
    if (mounts.empty())
        return false;
    const auto records = loadMountRecords();
    return std::all_of(mounts.begin(), mounts.end(), [&](const MountLine &m) {
        return std::any_of(records.begin(), records.end(), [&](const MountRecord &r) {
            return r.uid == uid && recordMatches(r, m);
        });
    });
}

// Ejecting takes the whole disk away, every partition with it. Without the
// right to change the disk, a caller may eject it only when each piece of it
// (each partition, or the disk itself when it has none) is mounted for the
// caller alone or is one the caller may change by its own rights: never
// while a partition beside its own is someone else's.
bool piecesAreTheCallers(const std::string &disk, const ClientIdentity &caller)
{
    const CallerRights rights(caller);
    std::vector<std::string> pieces;
    for (const auto &[name, number] : partitionsOf(disk))
        pieces.push_back(name);
    if (pieces.empty() || !mountsOfNode(disk).empty())
        pieces.push_back(disk);
    return std::all_of(pieces.begin(), pieces.end(), [&](const std::string &piece) {
        const auto mounts = mountsOfNode(piece);
        return (!mounts.empty() && mountsAreOwnedBy(mounts, caller.uid))
               || decideDeviceUse(rights, deviceFactsFor(rights, piece), DeviceUse::Write)
                      == DeviceDecision::Allow;
    });
}

// --- Places ------------------------------------------------------------------

std::string mediaFolder()
{
    return paths::systemPath("/media/korvane");
}

bool isUnder(const std::string &path, const std::string &folder)
{
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0
           && path[folder.size()] == '/';
}

// The default folder exists, is a real folder (no link) owned by root and
// writable by nobody else.
Status prepareMediaFolder()
{
    const std::string folder = mediaFolder();
    if (auto made = makeDirectories(folder, 0755); !made)
        return made.error();
    struct stat st
    {};
    if (::lstat(folder.c_str(), &st) != 0)
        return Error::fromErrno("cannot read the media folder", folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
        return Error::posix(EPERM, "the media folder is not root's own", folder);
    return {};
}

// Makes a new, unique folder below the media folder.
Result<std::string> makeMountFolder(const std::string &name)
{
    if (auto ok = prepareMediaFolder(); !ok)
        return ok.error();
    for (int n = 0; n < 1000; ++n) {
        const std::string path
            = paths::join(mediaFolder(), n == 0 ? name : name + " " + std::to_string(n));
        if (::mkdir(path.c_str(), 0755) == 0)
            return path;
        if (errno != EEXIST)
            return Error::fromErrno("cannot make the mount folder", path);
    }
    return Error::posix(EEXIST, "no free mount folder name", name);
}

// A folder the client named: a real, empty folder the caller owns. The
// descriptor (O_PATH) pins it against a swap between check and mount. A
// user other than root reaches it as the user would, without a link on the
// way: a folder the user may not search answers EACCES whatever lies below
// it, so the answer tells nothing the user could not find out itself.
Result<UniqueFd> openClientFolder(const std::string &path, const ClientIdentity &caller)
{
    if (path.empty() || path[0] != '/')
        return Error::posix(EINVAL, "the mount place is not an absolute path", path);
    Result<UniqueFd> fd = UniqueFd();
    if (caller.uid == 0) {
        fd = openFile(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        const CallerRights rights(caller);
        UniqueFd folder;
        if (const int err = openFolderNoFollow(path, &rights, folder))
            return Error::posix(err, "cannot reach the mount place", path);
        fd = std::move(folder);
    }
    if (!fd)
        return fd.error();
    struct stat st
    {};
    if (::fstat(fd->get(), &st) != 0)
        return Error::fromErrno("cannot read the mount place", path);
    if (!S_ISDIR(st.st_mode) || (caller.uid != 0 && st.st_uid != caller.uid))
        return Error::posix(EPERM, "the mount place is not the caller's folder", path);
    auto listing = openFile("/proc/self/fd/" + std::to_string(fd->get()),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!listing)
        return listing.error();
    DIR *d = ::fdopendir(listing->release());
    if (!d)
        return Error::fromErrno("cannot list the mount place", path);
    bool empty = true;
    while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            empty = false;
    ::closedir(d);
    if (!empty)
        return Error::posix(ENOTEMPTY, "the mount place is not empty", path);
    return fd;
}

// --- File-system types -------------------------------------------------------

std::map<std::string, std::string> blkidFacts(const std::string &devicePath)
{
    std::map<std::string, std::string> facts;
    auto out = captureOutput({"blkid", "-p", "-o", "export", devicePath});
    if (!out)
        return facts;
    std::istringstream in(out->out);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Values are shell-escaped: a backslash stands before a special
        // character ("My\ Disk").
        std::string value;
        for (size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value += line[i];
        }
        facts[line.substr(0, eq)] = value;
    }
    return facts;
}

bool kernelHas(const std::string &type)
{
    struct utsname names
    {};
    const std::string aliases
        = ::uname(&names) == 0
              ? readFileText(std::string("/lib/modules/") + names.release + "/modules.alias")
                    .valueOr("")
              : std::string();
    return kernelMounts(type, readFileText("/proc/filesystems").valueOr(""), aliases);
}

// Unmounted, the folder goes when it is one of ours.
void removeMountFolder(const std::string &path)
{
    if (isUnder(path, mediaFolder()))
        ::rmdir(path.c_str());
}

// --- Work ----------------------------------------------------------------------

struct MountRequest
{
    std::string dev;
    std::string devicePath;
    std::optional<std::string> place; // none: the default place
    uid_t uid = 0;
    gid_t gid = 0;
    ClientIdentity caller; // who asked: its rights find a place it named
};

struct MountOutcome
{
    int32_t status = 0;
    std::string path;
    std::string point; // the mount point as the mount table shows it
};

int32_t runFuse(const std::vector<std::string> &argv)
{
    SpawnOptions options;
    options.argv = argv;
    options.stdinMode = ChildIo::Null;
    options.stdoutMode = ChildIo::Null;
    options.stderrMode = ChildIo::Null;
    auto child = spawnProcess(options);
    if (!child)
        return posixStatus(child.error().code ? child.error().code : ENOENT);
    auto exit = waitForExit(child->pid);
    if (!exit || !exit->success())
        return posixStatus(EIO);
    return 0;
}

MountOutcome doMount(const MountRequest &request)
{
    MountOutcome outcome;
    // A volume is mounted once: never a second time at another place.
    if (!mountsOfNode(request.dev).empty()) {
        outcome.status = posixStatus(EBUSY);
        return outcome;
    }
    const auto facts = blkidFacts(request.devicePath);
    auto typeIt = facts.find("TYPE");
    auto usage = facts.find("USAGE");
    if (typeIt == facts.end() || (usage != facts.end() && usage->second != "filesystem")) {
        outcome.status = posixStatus(ENOTSUP);
        return outcome;
    }
    std::string type = typeIt->second;
    if (type == "ntfs")
        type = "ntfs3";
    std::vector<std::string> fuse;
    if (!kernelHas(type)) {
        if (type == "exfat")
            fuse = {"mount.exfat-fuse"};
        else if (type == "vfat")
            fuse = {"fusefat"};
        else {
            outcome.status = posixStatus(ENODEV);
            return outcome;
        }
    }

    UniqueFd placeFd;
    std::string target;
    bool madeFolder = false;
    if (request.place) {
        // A FUSE program resolves the folder's name by itself, so a folder
        // a user could swap in the meantime is never handed to one.
        if (!fuse.empty()) {
            outcome.status = posixStatus(ENOTSUP);
            return outcome;
        }
        auto fd = openClientFolder(*request.place, request.caller);
        if (!fd) {
            outcome.status = posixStatus(fd.error().code ? fd.error().code : EPERM);
            return outcome;
        }
        placeFd = std::move(*fd);
        target = "/proc/self/fd/" + std::to_string(placeFd.get());
        outcome.path = *request.place;
        char real[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), real, sizeof real - 1);
        outcome.point = n > 0 ? std::string(real, size_t(n)) : *request.place;
    } else {
        auto label = facts.find("LABEL");
        auto folder = makeMountFolder(
            safeMountFolderName(label == facts.end() ? "" : label->second, request.dev));
        if (!folder) {
            outcome.status = posixStatus(folder.error().code ? folder.error().code : EIO);
            return outcome;
        }
        target = *folder;
        outcome.path = *folder;
        outcome.point = *folder;
        madeFolder = true;
    }

    // Only options of the type's allow-list reach the kernel or the FUSE
    // program (daemon/mountoptions.h).
    const MountOptionList options
        = fuse.empty() ? kernelMountOptions(type, request.uid, request.gid)
                       : fuseMountOptions(type, request.devicePath, request.uid, request.gid);
    if (auto outside = optionOutsideAllowList(type, !fuse.empty(), options)) {
        server().log(1,
                     "mount of " + request.dev + ": the option " + *outside + " is not one " + type
                         + " volumes are mounted with");
        outcome.status = posixStatus(EPERM);
    } else if (fuse.empty()) {
        unsigned long flags = MS_NOSUID | MS_NODEV;
        int readOnly = 0;
        if (auto fd = openFile(request.devicePath, O_RDONLY | O_CLOEXEC);
            fd && ::ioctl(fd->get(), BLKROGET, &readOnly) == 0 && readOnly)
            flags |= MS_RDONLY;
        const std::string data = joinMountOptions(options);
        if (::mount(request.devicePath.c_str(),
                    target.c_str(),
                    type.c_str(),
                    flags,
                    data.empty() ? nullptr : data.c_str())
            != 0)
            outcome.status = posixStatus(errno);
    } else {
        outcome.status
            = runFuse({fuse[0], "-o", joinMountOptions(options), request.devicePath, target});
    }
    if (outcome.status != 0 && madeFolder)
        ::rmdir(target.c_str());
    if (outcome.status == 0)
        updateMountRecords(MountRecord{outcome.point,
                                       request.devicePath,
                                       deviceNumberOf(request.devicePath).value_or(0),
                                       request.uid});
    return outcome;
}

int32_t doUnmount(const std::string &dev, bool force)
{
    int32_t status = 0;
    for (const MountLine &m : mountsOfDevice(dev)) {
        // A client's own folder may be renamed, or swapped for a link,
        // while the unmount waits out a busy volume: the mount is taken
        // down where the table showed it, and only that one.
        const int error = unmountMount(m.mountPoint, m.id, force ? MNT_FORCE : 0, [&] {
            server().log(3, "unmount of " + dev + ": busy, trying again");
        });
        server().log(error == 0 ? 15 : 1,
                     "unmount of " + dev + " at " + m.mountPoint + ": "
                         + (error == 0 ? std::string("done") : std::strerror(error)));
        if (error != 0) {
            status = posixStatus(error);
            break;
        }
        removeMountFolder(m.mountPoint);
    }
    updateMountRecords(std::nullopt);
    return status;
}

int32_t ejectLoop(const std::string &disk)
{
    auto fd = openFile("/dev/" + disk, O_RDONLY | O_CLOEXEC);
    if (!fd)
        return posixStatus(fd.error().code);
    for (const auto &[name, number] : partitionsOf(disk)) {
        // ENXIO: gone already.
        if (auto st = deletePartitionDevice(fd->get(), disk, uint32_t(number));
            !st && !st.error().isPosix(ENXIO))
            return posixStatus(st.error().code);
    }
    if (::ioctl(fd->get(), LOOP_CLR_FD, 0) != 0)
        return posixStatus(errno);
    return 0;
}

int32_t ejectOptical(const std::string &disk)
{
    auto fd = openFile("/dev/" + disk, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fd)
        return posixStatus(fd.error().code);
    return ::ioctl(fd->get(), CDROMEJECT, 0) == 0 ? 0 : posixStatus(errno);
}

// SCSI and USB disks: START STOP UNIT (stop, eject the medium), then the
// kernel lets go of the device.
int32_t ejectSCSI(const std::string &disk)
{
    auto fd = openFile("/dev/" + disk, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fd)
        return posixStatus(fd.error().code);
    unsigned char cdb[6] = {0x1B, 0, 0, 0, 0x02, 0};
    unsigned char sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_NONE;
    io.cmd_len = sizeof(cdb);
    io.cmdp = cdb;
    io.mx_sb_len = sizeof(sense);
    io.sbp = sense;
    io.timeout = 10000;
    if (::ioctl(fd->get(), SG_IO, &io) != 0)
        return posixStatus(errno);
    fd->reset();
    auto remove = openFile("/sys/class/block/" + disk + "/device/delete", O_WRONLY | O_CLOEXEC);
    if (!remove)
        return posixStatus(remove.error().code ? remove.error().code : EIO);
    if (!writeFull(remove->get(), "1", 1))
        return posixStatus(EIO);
    return 0;
}

int32_t doEject(const std::string &disk)
{
    if (disk.rfind("loop", 0) == 0)
        return ejectLoop(disk);
    if (disk.rfind("sr", 0) == 0)
        return ejectOptical(disk);
    if (disk.rfind("sd", 0) == 0)
        return ejectSCSI(disk);
    return posixStatus(ENOTSUP);
}

// --- Claims ----------------------------------------------------------------------

using claims::claimedByOther;

// Sends the outcome from the main thread (the work runs on the disk's
// queue).
void sendOutcome(const std::weak_ptr<Controller> &weak, Value payload)
{
    RunLoop::main().perform([weak, payload = std::move(payload)] {
        if (auto controller = weak.lock())
            controller->sendToClient(UiCallback::MediaOperationDidComplete, payload);
    });
}

Value outcomeOf(const char *op, const std::string &dev, int32_t status)
{
    return Value::dictionary({{"op", op}, {HelperKey::Dev, dev}, {"status", int64_t(status)}});
}

// Mounts, unmounts, ejects and claims wait on the device, outside programs
// and busy volumes: they run on the disk's queue, in request order, each
// one of the user's media requests while it waits and runs. False (nothing
// queued) at the user's limit or when the work cannot be queued.
bool queueMediaWork(const std::string &queue,
                    const Controller &owner,
                    const char *op,
                    std::function<void()> work)
{
    const uid_t uid = owner.identity().uid;
    if (!server().takeMediaRequest(uid, op))
        return false;
    if (devicequeue::run(queue, &owner, [uid, work = std::move(work)] {
            const std::shared_ptr<void> giveBack(nullptr,
                                                 [uid](void *) { server().giveMediaRequest(uid); });
            work();
        }))
        return true;
    server().giveMediaRequest(uid);
    return false;
}

} // namespace

bool kernelMounts(const std::string &type,
                  const std::string &filesystems,
                  const std::string &moduleAliases)
{
    if (type.empty())
        return false;
    if (filesystems.find("\t" + type + "\n") != std::string::npos)
        return true;
    // The mount loads the driver's module by the alias "fs-<type>".
    const std::string alias = "alias fs-" + type + " ";
    size_t at = moduleAliases.find(alias);
    while (at != std::string::npos) {
        if (at == 0 || moduleAliases[at - 1] == '\n')
            return true;
        at = moduleAliases.find(alias, at + 1);
    }
    return false;
}

std::string safeMountFolderName(const std::string &label, const std::string &fallback)
{
    std::string name;
    for (unsigned char c : label) {
        if (c == '/' || c < 0x20 || c == 0x7F)
            name += '_';
        else
            name += static_cast<char>(c);
    }
    while (!name.empty() && (name[0] == '.' || name[0] == ' '))
        name.erase(0, 1);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.size() > 200) {
        // Cut at a character boundary of UTF-8.
        size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return name.empty() ? fallback : name;
}

void releaseMediaClaimsOf(const Controller *controller)
{
    claims::releaseAll(controller);
}

std::optional<std::optional<Value>>
performMediaOperation(Controller &controller, const OperationInfo &op, const Value::Array &args)
{
    const std::string name = op.name;
    if (name != "mountMedia:" && name != "unmountMedia:" && name != "ejectMedia:"
        && name != "claimMedia:" && name != "releaseClaimOnMedia:" && name != "isMediaClaimed:")
        return std::nullopt;
    const Value &request = args[0];
    const std::string dev = request[HelperKey::Dev].toString();
    auto path = devicePathForName(dev);
    if (!path)
        return std::optional<Value>(op.kind == OperationKind::Bool ? Value(false)
                                                                   : Value(int64_t(ENOENT)));
    const std::string disk = wholeDiskOf(dev);
    std::weak_ptr<Controller> weak = controller.weak_from_this();
    const Value refused(int64_t(EPERM));
    // The daemon has no room for more work now.
    const Value notQueued(int64_t(EAGAIN));

    if (name == "isMediaClaimed:")
        return std::optional<Value>(Value(claims::isClaimed(disk)));
    const Controller *owner = &controller;
    const std::string queue = devicequeue::queueFor(dev);
    if (name == "releaseClaimOnMedia:")
        // After the claims asked for before it.
        return std::optional<Value>(controller.answerFromQueue(queue, [disk, owner] {
            return Value(int64_t(claims::release(disk, owner) ? 0 : ENOENT));
        }));
    if (name == "claimMedia:") {
        // A claim keeps every other user's work off the disk.
        if (!controller.mayUseDevice("claimMedia", disk, DeviceUse::Write))
            return std::optional<Value>(refused);
        auto work = [weak, dev, disk, owner] {
            if (weak.expired())
                return;
            const int32_t status = claims::claim(disk, owner);
            server().log(
                15, "exclusive claim of '" + disk + "' " + (status == 0 ? "granted" : "denied"));
            // A claim made for a connection that ended meanwhile goes at once.
            RunLoop::main().perform([weak, disk, owner, status] {
                auto self = weak.lock();
                if (status == 0 && (!self || !self->isConnected()))
                    claims::releaseAll(disk, owner);
            });
            sendOutcome(weak, outcomeOf("claim", dev, status));
        };
        if (!queueMediaWork(queue, controller, "claimMedia", std::move(work)))
            return std::optional<Value>(notQueued);
        return std::optional<Value>(Value(int64_t(0)));
    }
    if (name == "mountMedia:") {
        // The volume is mounted for reading and writing, for the caller.
        if (!controller.mayUseDevice("mountMedia", dev, DeviceUse::Write))
            return std::optional<Value>(refused);
        MountRequest m;
        m.dev = dev;
        m.devicePath = *path;
        if (const Value *place = request.find("path");
            place && place->isString() && !place->asString().empty())
            m.place = place->asString();
        m.uid = controller.identity().uid;
        m.gid = controller.identity().gid;
        m.caller = controller.identity();
        auto work = [weak, m, owner] {
            if (weak.expired())
                return;
            MountOutcome outcome;
            bool claimLost = false;
            if (claimedByOther(m.dev, owner)) {
                outcome.status = kExclusiveAccessStatus;
            } else {
                // The kernel's and the FUSE programs' mounts open the
                // device exclusively: the holder's own claim steps aside.
                ClaimSetAside aside(m.dev, owner);
                outcome = doMount(m);
                claimLost = !aside.retake();
            }
            server().log(15,
                         "mount of " + m.dev + " at " + outcome.path + ": status "
                             + std::to_string(outcome.status));
            Value payload = outcomeOf("mount", m.dev, outcome.status);
            if (outcome.status == 0)
                payload.set("path", outcome.path);
            if (claimLost)
                payload.set("claimLost", true);
            sendOutcome(weak, payload);
        };
        if (!queueMediaWork(queue, controller, "mountMedia", std::move(work)))
            return std::optional<Value>(notQueued);
        return std::optional<Value>(Value(int64_t(0)));
    }
    const bool eject = name == "ejectMedia:" || request["eject"].toBool();
    const bool force = request["force"].toBool();
    if (name == "unmountMedia:" && !eject && mountsOfDevice(dev).empty())
        return std::optional<Value>(Value(int64_t(EINVAL)));
    // The caller's own mounts it may take down; anything else (another
    // user's mount, a disk nobody mounted through the daemon) takes the
    // right to change the device. An eject takes the whole disk.
    const std::string target = eject ? disk : dev;
    const bool callersOwn = eject
                                ? piecesAreTheCallers(disk, controller.identity())
                                : mountsAreOwnedBy(mountsOfDevice(dev), controller.identity().uid);
    if (!callersOwn && !controller.mayUseDevice(op.name, target, DeviceUse::Write))
        return std::optional<Value>(refused);
    auto work = [weak, dev, disk, eject, force, owner] {
        if (weak.expired())
            return;
        if (eject && claimedByOther(disk, owner)) {
            sendOutcome(weak, outcomeOf("eject", dev, kExclusiveAccessStatus));
            return;
        }
        if (int32_t status = doUnmount(eject ? disk : dev, force); status != 0) {
            sendOutcome(weak, outcomeOf("unmount", dev, status));
            return;
        }
        if (!eject) {
            sendOutcome(weak, outcomeOf("unmount", dev, 0));
            return;
        }
        claims::releaseAll(disk, owner);
        const int32_t status = doEject(disk);
        server().log(15, "eject of " + disk + ": status " + std::to_string(status));
        sendOutcome(weak, outcomeOf("eject", dev, status));
    };
    if (!queueMediaWork(queue, controller, op.name, std::move(work)))
        return std::optional<Value>(notQueued);
    return std::optional<Value>(Value(int64_t(0)));
}

} // namespace kr
