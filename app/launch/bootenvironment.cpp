/*
 * Gathers facts about the running system from the mount table, the file-system calls, the process
 * folder and the user database, and reduces them to the answers start-up decides on. Mount tables
 * go line by line through parseMountLine(), which serves both the root volume and the volume of a
 * given path; the facts from rootVolumeFromMountInfo() are the input of isLimitedSystem(). The
 * process search goes from a process's program link back to its bundle and compares identifiers.
 * No function here reports an error: a failed lookup shows as an empty result, as false, or as a
 * fact left at what was known so far.
 */
#include "app/launch/bootenvironment.h"

#include "framework/bundleinfo.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/uniquefd.h"
#include "vedur/jobserver.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kr::app {

namespace {

// The mount table escapes blanks, tabs, line ends and backslashes as octal.
std::string unescapeMountField(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash counts as an escape only with three digits after it; otherwise it is copied
        // as it stands. "/mnt/My\040Disk" becomes "/mnt/My Disk", as octal 040 is 32, the blank.
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit((unsigned char) field[i + 1])
            && std::isdigit((unsigned char) field[i + 2])
            && std::isdigit((unsigned char) field[i + 3])) {
            out += char(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

struct MountLine
{
    std::string device; // "major:minor"
    std::string mountPoint;
    std::string options;
    std::string type;
    std::string superOptions;
};

// Splitting at blanks works because blanks inside a field are escaped; the mount point may be
// unescaped only after the split.
std::optional<MountLine> parseMountLine(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string word;
    while (in >> word)
        fields.push_back(word);
    // The number of optional fields before the "-" varies, so type and super options are found
    // relative to it. In "36 35 98:0 / /mnt rw master:1 - ext3 /dev/sda1 rw" the dash has index 7,
    // the type index 8 and the super options index 10.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6
        || fields.end() - dash < 4)
        return std::nullopt;
    MountLine m;
    m.device = fields[2];
    m.mountPoint = unescapeMountField(fields[4]);
    m.options = fields[5];
    m.type = *(dash + 1);
    m.superOptions = *(dash + 3);
    return m;
}

// Compares whole options between commas, so "ro" is not found in "rw,errors=remount-ro".
bool hasOption(const std::string &options, const char *name)
{
    std::istringstream in(options);
    std::string option;
    while (std::getline(in, option, ','))
        if (option == name)
            return true;
    return false;
}

// Network file systems by their statfs magic.
bool isNetworkMagic(unsigned long magic)
{
    switch (magic) {
    case 0x6969:     // nfs
    case 0x517B:     // smbfs
    case 0xFF534D42: // cifs
    case 0xFE534D42: // smb2
    case 0x564C:     // ncp
    case 0x5346414F: // afs
    case 0x73757245: // coda
    case 0x00C36400: // ceph
    case 0x01021997: // 9p
        return true;
    default:
        return false;
    }
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = char(std::tolower((unsigned char) c));
    return text;
}

// The bundle folder above "<bundle>/Contents/<folder>/<program>".
std::string bundleOfProgram(const std::string &exe)
{
    // Only the folders count, not the program's name: "/opt/K.app/Contents/MacOS/K" gives
    // "/opt/K.app", while "/usr/bin/ls" gives an empty string.
    const std::string folder = paths::dirName(exe);
    const std::string contents = paths::dirName(folder);
    if (paths::baseName(contents) != "Contents")
        return {};
    return paths::dirName(contents);
}

} // namespace

bool isNetworkFileSystemType(const std::string &type)
{
    static const char *const kNetworkTypes[] = {
        "nfs",
        "nfs4",
        "cifs",
        "smb3",
        "smbfs",
        "ncpfs",
        "afs",
        "ceph",
        "glusterfs",
        "9p",
        "coda",
        "lustre",
        "davfs",
        "fuse.sshfs",
        "fuse.glusterfs",
        "fuse.davfs2",
        "fuse.rclone",
        "fuse.s3fs",
    };
    for (const char *network : kNetworkTypes)
        if (type == network)
            return true;
    return false;
}

std::optional<RootVolumeFacts> rootVolumeFromMountInfo(const std::string &mountInfo, uid_t owner)
{
    std::optional<RootVolumeFacts> root;
    std::istringstream in(mountInfo);
    std::string line;
    while (std::getline(in, line)) {
        const auto m = parseMountLine(line);
        // Lines that cannot be parsed are passed over like those of other mount points, so one odd
        // line does not spoil the table.
        if (!m || m->mountPoint != "/")
            continue;
        RootVolumeFacts facts;
        facts.mountPoint = m->mountPoint;
        facts.type = m->type;
        facts.owner = owner;
        // Either place can make the root read-only: the options of this one mount or those of the
        // file system beneath it.
        facts.readOnly = hasOption(m->options, "ro") || hasOption(m->superOptions, "ro");
        facts.local = !isNetworkFileSystemType(m->type);
        root = facts;
    }
    return root;
}

bool isLimitedSystem(uid_t realUserId, const std::optional<RootVolumeFacts> &root, bool singleUser)
{
    // Without root facts the answer is no, so an unreadable mount table leads to the ordinary
    // start.
    if (realUserId != 0 || !root)
        return false;
    if (root->mountPoint != "/" || root->owner != 0 || !root->local)
        return false;
    return root->readOnly || singleUser;
}

std::optional<InstallVolumeFacts> installVolumeFacts(const std::string &path)
{
    struct statvfs vfs
    {};
    struct statfs fs
    {};
    struct stat st
    {};
    // All three calls must succeed, as each supplies one of the facts; a partly filled result is
    // not handed out.
    if (::statvfs(path.c_str(), &vfs) != 0 || ::statfs(path.c_str(), &fs) != 0
        || ::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    InstallVolumeFacts facts;
    facts.readOnly = (vfs.f_flag & ST_RDONLY) != 0;
    facts.local = !isNetworkMagic((unsigned long) fs.f_type);
    facts.device = uint64_t(st.st_dev);
    // User-space file systems tell their kind only in the mount table.
    if (facts.local) {
        // Written in the form of the table's third field, so device 8, 1 is looked up as "8:1".
        const std::string device
            = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        if (Result<std::string> table = readFileText("/proc/self/mountinfo")) {
            std::istringstream in(*table);
            std::string line;
            while (std::getline(in, line)) {
                const auto m = parseMountLine(line);
                // A match can only turn `local` off. If the table cannot be read, the answer from
                // the statfs magic stands.
                if (m && m->device == device && isNetworkFileSystemType(m->type))
                    facts.local = false;
            }
        }
    }
    return facts;
}

namespace {

// The DISPLAY in a process's environment, or "".
std::string displayOfProcess(const std::string &procPath)
{
    const Result<std::string> environ = readFileText(procPath + "/environ");
    if (!environ)
        return {};
    const std::string &text = *environ;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos)
            end = text.size();
        // Entries are separated by NUL and compared from their start, so "WAYLAND_DISPLAY=" does
        // not match. In "HOME=/root", NUL, "DISPLAY=:0" the second entry starts at 11 and ends at
        // 21, and the 2 characters from 19 on are ":0".
        if (text.compare(at, 8, "DISPLAY=") == 0)
            return text.substr(at + 8, end - at - 8);
        at = end + 1;
    }
    return {};
}

} // namespace

std::vector<pid_t> processesOfApplication(const std::string &bundleID, const std::string &procRoot)
{
    std::vector<pid_t> found;
    const std::string want = lower(bundleID);
    // An empty identifier would equal that of a bundle that has none, so it finds nothing.
    if (want.empty())
        return found;
    DIR *dir = ::opendir(procRoot.c_str());
    if (!dir)
        return found;
    const pid_t self = ::getpid();
    const uid_t me = ::getuid();
    const char *ownDisplay = std::getenv("DISPLAY");
    const std::string display = ownDisplay ? ownDisplay : "";
    while (dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Leaves only entries that are numbers as a whole: for "self" strtol stops at the "s" and
        // `*end` is not NUL. The upper limit keeps the later cast to pid_t from changing the
        // number.
        if (!end || *end || pid <= 0 || pid == self || pid > INT_MAX)
            continue;
        const std::string procPath = procRoot + "/" + entry->d_name;
        struct stat st
        {};
        if (::stat(procPath.c_str(), &st) != 0 || st.st_uid != me)
            continue;
        char target[PATH_MAX];
        // readlink does not end the text with NUL, hence the string built from `n`. A process that
        // has ended or whose link may not be read is skipped.
        const ssize_t n = ::readlink((procPath + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string bundle = bundleOfProgram(std::string(target, size_t(n)));
        if (bundle.empty())
            continue;
        // A process whose environment cannot be read yields "" and so counts as being on another
        // display.
        if (!display.empty() && displayOfProcess(procPath) != display)
            continue;
        const auto info = QMBundleInfo::bundleWithPath(bundle);
        if (info && lower(info->bundleIdentifier()) == want)
            found.push_back(pid_t(pid));
    }
    ::closedir(dir);
    // readdir promises no order; firstProcessOfApplication() relies on the lowest id being in
    // front.
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<pid_t> firstProcessOfApplication(const std::string &bundleID,
                                               const std::string &procRoot)
{
    const std::vector<pid_t> all = processesOfApplication(bundleID, procRoot);
    if (all.empty())
        return std::nullopt;
    return all.front();
}

bool KRUserIsAdmin(uid_t uid, const std::string &group)
{
    if (uid == 0)
        return true;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    struct passwd pw
    {};
    struct passwd *user = nullptr;
    // getpwuid_r returns 0 for an unknown user too and then leaves `user` null, so both are
    // tested.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) != 0 || !user)
        return false;
    const std::string name = user->pw_name;
    const gid_t primary = user->pw_gid;
    size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> groupBuffer(size_t(size > 0 ? size : 16384));
    struct group gr
    {};
    struct group *found = nullptr;
    // The system's size is only a hint, and a group with many members can need more. The buffer
    // doubles while the call answers ERANGE; once it is above 16 MiB and still too small, the
    // answer is no.
    while (::getgrnam_r(group.c_str(), &gr, groupBuffer.data(), groupBuffer.size(), &found)
           == ERANGE) {
        if (groupBuffer.size() > (1u << 24))
            return false;
        groupBuffer.resize(groupBuffer.size() * 2);
    }
    if (!found)
        return false;
    // The user database holds the primary group, and the group's member list often does not repeat
    // it, so the id is compared before the names.
    if (found->gr_gid == primary)
        return true;
    for (char **member = found->gr_mem; member && *member; ++member)
        if (name == *member)
            return true;
    return false;
}

} // namespace kr::app
