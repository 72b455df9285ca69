/*
 * Judges a client's rights from mode bits and, under those rights, opens and removes files
 * relative to directory descriptors. A path is split into components, then walkFolders descends
 * from "/" one openat at a time and hands back a folder descriptor, from which the last component
 * is opened; only root's openCallerFile takes the parent path in one open. A null CallerRights
 * pointer skips the rights checks, not the link checks. Removal recurses between removeTree, which
 * judges and removes one entry, and removeFolderContents, which empties a folder first. In both,
 * the first errno ends the work.
 */
#include "daemon/callerrights.h"

#include "platform/administrators.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

namespace kr {

namespace {

// Deeper trees are refused rather than running out of descriptors.
constexpr int kMaxRightsDepth = 512;

// `device`: when set, an entry on another file system (a mount point
// below) stops the removal with EXDEV.
int removeTree(int parent,
               const std::string &name,
               const CallerRights *rights,
               const dev_t *device,
               int depth);

// Empties the folder but leaves the folder itself to removeTree. The listing descriptor is closed
// before the recursion, so each level of the tree holds only one descriptor open.
int removeFolderContents(int folder, const CallerRights *rights, const dev_t *device, int depth)
{
    // closedir closes the descriptor it was given, so the listing gets a duplicate and `folder`
    // stays open for the removals.
    const int listFd = ::dup(folder);
    if (listFd < 0)
        return errno;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        const int err = errno;
        ::close(listFd);
        return err;
    }
    // The names are read first: removing while reading may skip entries.
    std::vector<std::string> names;
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            result = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    // A failed listing leaves `result` non-zero, so nothing is removed on the strength of a
    // partial list.
    for (const std::string &name : names) {
        if (result != 0)
            break;
        result = removeTree(folder, name, rights, device, depth + 1);
    }
    return result;
}

int removeTree(
    int parent, const std::string &name, const CallerRights *rights, const dev_t *device, int depth)
{
    // The entry named by the caller has depth 0 and its children depth 1, so entries at depth 512
    // are still handled and one at 513 gives ELOOP.
    if (depth > kMaxRightsDepth)
        return ELOOP;
    struct stat st
    {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // Checked before anything below is opened, so a mounted folder is refused with its contents
    // untouched.
    if (device && st.st_dev != *device)
        return EXDEV;
    if (rights) {
        struct stat folder
        {};
        if (::fstat(parent, &folder) != 0)
            return errno;
        if (!rights->mayRemoveEntry(folder, st))
            return EACCES;
    }
    // The stat did not follow links, so a link to a folder counts as a non-folder here and only
    // the link is unlinked.
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent, name.c_str(), 0) == 0 ? 0 : errno;
    UniqueFd folder(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        return errno;
    struct stat opened
    {};
    if (::fstat(folder.get(), &opened) != 0)
        return errno;
    // Device and inode together identify a file. If they differ from the earlier stat, the rights
    // judged above belonged to another folder, so nothing in this one is removed.
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return EAGAIN; // replaced while we looked
    // Emptying a folder takes listing it (read) and changing it (write and search). The earlier
    // check covered only the parent folder.
    if (rights && !(rights->mayRead(opened) && rights->mayChangeFolder(opened)))
        return EACCES;
    if (const int err = removeFolderContents(folder.get(), rights, device, depth))
        return err;
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

} // namespace

CallerRights::CallerRights(const ClientIdentity &who)
    : m_uid(who.uid)
    , m_gid(who.gid)
    , m_groups{who.gid}
{
    // The primary group is already in the list, and the peer's groups may name it again; the
    // search keeps each group once.
    for (const gid_t g : who.groups)
        if (std::find(m_groups.begin(), m_groups.end(), g) == m_groups.end())
            m_groups.push_back(g);
}

gid_t CallerRights::groupForNewEntry(const struct stat &folder) const
{
    return (folder.st_mode & S_ISGID) ? folder.st_gid : m_gid;
}

// Only the first matching class decides, as in the kernel: owner, then group, then others. A file
// of mode 0077 is therefore unreadable to its own owner. The shifts move the owner's bit to the
// other classes: 0400 becomes 0040 for the group and 0004 for others.
bool CallerRights::permits(const struct stat &st, mode_t ownerBit) const
{
    if (m_uid == 0)
        return true;
    if (st.st_uid == m_uid)
        return st.st_mode & ownerBit;
    for (gid_t g : m_groups)
        if (g == st.st_gid)
            return st.st_mode & (ownerBit >> 3);
    return st.st_mode & (ownerBit >> 6);
}

bool CallerRights::mayRemoveEntry(const struct stat &folder, const struct stat &entry) const
{
    if (m_uid == 0)
        return true;
    if (!mayChangeFolder(folder))
        return false;
    if (folder.st_mode & S_ISVTX)
        return entry.st_uid == m_uid || folder.st_uid == m_uid;
    return true;
}

bool isAdministrator(const ClientIdentity &who)
{
    if (who.uid == 0)
        return true;
    const std::string name = administratorsGroupName();
    group gr{};
    group *found = nullptr;
    std::vector<char> buf(16384);
    // A failed lookup, or a group that does not exist, answers false, so only root then counts as
    // an administrator.
    if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    return who.gid == found->gr_gid
           || std::find(who.groups.begin(), who.groups.end(), found->gr_gid) != who.groups.end();
}

bool splitAbsolutePath(const std::string &path, std::vector<std::string> &components)
{
    components.clear();
    if (path.empty() || path[0] != '/')
        return false;
    size_t start = 1;
    // For "/a//b/" the pieces are "a", "", "b" and "", giving {"a", "b"}; a trailing slash is thus
    // dropped. `start` may equal the size, which yields one last empty piece. On failure
    // `components` may hold the pieces found so far.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string piece = path.substr(start, slash - start);
        if (piece == "." || piece == "..")
            return false;
        if (!piece.empty())
            components.push_back(std::move(piece));
        start = slash + 1;
    }
    return !components.empty();
}

// Opens the first `count` components as nested folders. With count 0 the answer is "/" itself.
// `out` is set only on success.
static int walkFolders(const std::vector<std::string> &components,
                       size_t count,
                       const CallerRights *rights,
                       UniqueFd &out)
{
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current)
        return errno;
    for (size_t i = 0;; ++i) {
        if (rights) {
            struct stat st
            {};
            if (::fstat(current.get(), &st) != 0)
                return errno;
            if (!rights->maySearch(st))
                return EACCES;
        }
        // The test comes after the rights check, so the folder that is answered must be searchable
        // too, not just those above it.
        if (i == count)
            break;
        UniqueFd next(::openat(
            current.get(), components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return errno;
        current = std::move(next);
    }
    out = std::move(current);
    return 0;
}

int openParentFolder(const std::string &path,
                     const CallerRights *rights,
                     UniqueFd &parent,
                     std::string &leaf)
{
    std::vector<std::string> components;
    if (!splitAbsolutePath(path, components))
        return EINVAL;
    leaf = components.back();
    return walkFolders(components, components.size() - 1, rights, parent);
}

int openFolderNoFollow(const std::string &path, const CallerRights *rights, UniqueFd &folder)
{
    std::vector<std::string> components;
    if (!splitAbsolutePath(path, components))
        return EINVAL;
    return walkFolders(components, components.size(), rights, folder);
}

namespace {

// Opens `leaf` in `folder` as an existing regular file and judges the
// user's rights on what was opened.
int openExistingAt(
    int folder, const std::string &leaf, const CallerRights &rights, bool write, UniqueFd &file)
{
    // O_NONBLOCK keeps the open of a pipe from waiting for its other end, before fstat can tell
    // what was opened. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd opened(::openat(folder, leaf.c_str(), flags));
    if (!opened)
        return errno;
    struct stat st
    {};
    if (::fstat(opened.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if (!rights.mayRead(st) || (write && !rights.mayWrite(st)))
        return EACCES;
    // Blocking from here on, as any regular file is.
    const int fl = ::fcntl(opened.get(), F_GETFL);
    if (fl < 0 || ::fcntl(opened.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return errno;
    file = std::move(opened);
    return 0;
}

// The folder of a caller's file: for root as the kernel reaches it (root
// may read and write anywhere), for anyone else by the no-follow walk.
int openFileFolder(const std::string &path,
                   const CallerRights &rights,
                   UniqueFd &folder,
                   std::string &leaf)
{
    if (!rights.isRoot())
        return openParentFolder(path, &rights, folder, leaf);
    std::vector<std::string> components;
    if (!splitAbsolutePath(path, components))
        return EINVAL;
    leaf = components.back();
    std::string parent = "/";
    // Joins all components but the last: "/a/b/c" gives "/a/b", and "/a" leaves "/".
    for (size_t i = 0; i + 1 < components.size(); ++i)
        parent += (i == 0 ? "" : "/") + components[i];
    folder = UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return folder ? 0 : errno;
}

} // namespace

int openCallerFile(const std::string &path, const CallerRights &rights, bool write, UniqueFd &file)
{
    UniqueFd folder;
    std::string leaf;
    if (const int err = openFileFolder(path, rights, folder, leaf))
        return err;
    return openExistingAt(folder.get(), leaf, rights, write, file);
}

int removeTreeAt(int parent, const std::string &name, const CallerRights *rights)
{
    return removeTree(parent, name, rights, nullptr, 0);
}

int removeTreeOnDeviceAt(int parent, const std::string &name)
{
    struct stat st
    {};
    // The device is taken from the entry itself, not from `parent`, so an entry that is a mount
    // point is judged by the file system mounted there.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return removeTree(parent, name, nullptr, &st.st_dev, 0);
}

} // namespace kr
