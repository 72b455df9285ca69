#include "daemon/archivecopy.h"

#include "daemon/callerrights.h"
#include "daemon/callerwork.h"
#include "platform/uniquefd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr int kMaxDepth = 512;
constexpr size_t kFallbackChunk = 1 << 20;

struct CopyContext
{
    const ArchiveStopCheck &stop;
    // The archive folder itself: a folder being copied must not hold it, or
    // the copy would copy its own output.
    dev_t avoidDev = 0;
    ino_t avoidIno = 0;
};

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::array<timespec, 2> timesOf(const struct stat &st)
{
    return {st.st_atim, st.st_mtim};
}

// The attributes an archive copy carries: the user's own and the access
// lists. Security labels and file capabilities ("security.") and root's
// "trusted." attributes stay with the original: the user could never have
// set them on a copy of its own.
bool isArchivedAttribute(const std::string &name)
{
    return name.starts_with("user.") || name == "system.posix_acl_access"
           || name == "system.posix_acl_default";
}

// Copies the extended attributes of `from` that `wanted` accepts to `to`.
int copyAttributes(int from, int to, bool (*wanted)(const std::string &))
{
    std::vector<char> names;
    ssize_t listed = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::flistxattr(from, nullptr, 0);
        if (size < 0)
            return (errno == ENOTSUP) ? 0 : errno;
        if (size == 0)
            return 0;
        names.resize(static_cast<size_t>(size));
        listed = ::flistxattr(from, names.data(), names.size());
        if (listed >= 0 || errno != ERANGE)
            break;
    }
    if (listed < 0)
        return errno;
    std::vector<char> value;
    for (ssize_t at = 0; at < listed;) {
        const std::string name(names.data() + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        if (name.empty() || !wanted(name))
            continue;
        ssize_t got = -1;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
            if (size < 0)
                break;
            value.resize(static_cast<size_t>(size));
            got = ::fgetxattr(from, name.c_str(), value.data(), value.size());
            if (got >= 0 || errno != ERANGE)
                break;
        }
        if (got < 0) {
            if (errno == ENODATA)
                continue; // removed meanwhile
            return errno;
        }
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(got), 0) != 0)
            return errno;
    }
    return 0;
}

// The permission bits a copy gets: the original's without set-user-id and
// set-group-id. The archive lies in a user's folder; a copy of root's
// set-id program there would run with root's rights for that user.
mode_t copiedBits(const struct stat &st)
{
    return st.st_mode & 01777;
}

// The bits of a copy this process owns in place of the original's owner:
// its owner may always read it, and change and enter a folder.
mode_t ownBits(const struct stat &st)
{
    if (::geteuid() == 0)
        return copiedBits(st);
    return copiedBits(st) | (S_ISDIR(st.st_mode) ? S_IRWXU : S_IRUSR);
}

// Gives a new entry the owner and group of `st` as far as this process may:
// root both; anyone else keeps the entry as its own and gives it the
// original's group where it is a member of that group. `link`: `name` in
// `folder` is a link, changed without following it; otherwise `fd` is the
// entry.
int giveOwner(int fd, int folder, const char *name, bool link, const struct stat &st)
{
    auto change = [&](uid_t uid, gid_t gid) {
        return link ? ::fchownat(folder, name, uid, gid, AT_SYMLINK_NOFOLLOW)
                    : ::fchown(fd, uid, gid);
    };
    if (change(st.st_uid, st.st_gid) == 0)
        return 0;
    if (errno != EPERM)
        return errno;
    if (change(uid_t(-1), st.st_gid) == 0 || errno == EPERM)
        return 0;
    return errno;
}

// Owner and group first (a change of owner drops set-id bits and file
// capabilities), then the attributes, then the permission bits (they also
// set an access list's mask, which the bits of the original equal), and the
// times last.
int setMetadata(int from, int to, const struct stat &st)
{
    if (const int err = giveOwner(to, -1, nullptr, false, st))
        return err;
    if (const int err = copyAttributes(from, to, isArchivedAttribute))
        return err;
    if (::fchmod(to, ownBits(st)) != 0)
        return errno;
    const auto times = timesOf(st);
    if (::futimens(to, times.data()) != 0)
        return errno;
    return 0;
}

int copyRangeByReading(int in, int out, off_t offset, off_t length)
{
    std::vector<char> buffer(static_cast<size_t>(std::min<off_t>(length, kFallbackChunk)));
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<off_t>(length, buffer.size()));
        const ssize_t n = ::pread(in, buffer.data(), want, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO; // the source became shorter while it was copied
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(out, buffer.data() + done, n - done, offset + done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += w;
        }
        offset += n;
        length -= n;
    }
    return 0;
}

int copyRange(int in, int out, off_t offset, off_t length)
{
    loff_t inOffset = offset;
    loff_t outOffset = offset;
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<off_t>(length, off_t(1) << 30));
        const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, want, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
                return copyRangeByReading(in, out, inOffset, length);
            return errno;
        }
        if (n == 0)
            return EIO;
        length -= n;
    }
    return 0;
}

// The data with its holes: only the data regions are copied, and the size
// is set at the end.
int copyData(int in, int out, off_t size)
{
    off_t position = 0;
    while (position < size) {
        off_t data = ::lseek(in, position, SEEK_DATA);
        off_t hole = size;
        if (data < 0) {
            if (errno == ENXIO)
                break; // a hole up to the end
            if (errno != EINVAL)
                return errno;
            data = position; // the file system cannot tell holes
        } else {
            hole = ::lseek(in, data, SEEK_HOLE);
            if (hole < 0)
                hole = size;
        }
        hole = std::min(hole, size);
        if (hole > data)
            if (const int err = copyRange(in, out, data, hole - data))
                return err;
        position = std::max(hole, data + 1);
    }
    return ::ftruncate(out, size) == 0 ? 0 : errno;
}

int copyItem(CopyContext &context,
             int srcDir,
             const std::string &srcName,
             int dstDir,
             const std::string &dstName,
             int depth);

int copyFile(int srcDir,
             const std::string &srcName,
             int dstDir,
             const std::string &dstName,
             const struct stat &st)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd in(::openat(srcDir, srcName.c_str(), flags | O_NOATIME));
    if (!in && errno == EPERM)
        in = UniqueFd(::openat(srcDir, srcName.c_str(), flags));
    if (!in)
        return errno;
    struct stat opened
    {};
    if (::fstat(in.get(), &opened) != 0)
        return errno;
    if (!sameFile(opened, st))
        return EAGAIN; // replaced while we looked
    UniqueFd out(::openat(
        dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return errno;
    if (const int err = copyData(in.get(), out.get(), opened.st_size))
        return err;
    return setMetadata(in.get(), out.get(), opened);
}

int copyFolder(CopyContext &context,
               int srcDir,
               const std::string &srcName,
               int dstDir,
               const std::string &dstName,
               const struct stat &st,
               int depth)
{
    UniqueFd in(::openat(srcDir, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!in)
        return errno;
    struct stat opened
    {};
    if (::fstat(in.get(), &opened) != 0)
        return errno;
    if (!sameFile(opened, st))
        return EAGAIN;
    if (opened.st_dev == context.avoidDev && opened.st_ino == context.avoidIno)
        return EINVAL; // the archive lies inside the item
    // Nobody else enters the copy before its bits are set at the end.
    if (::mkdirat(dstDir, dstName.c_str(), 0700) != 0)
        return errno;
    UniqueFd out(
        ::openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out)
        return errno;
    std::vector<std::string> names;
    {
        const int listFd = ::fcntl(in.get(), F_DUPFD_CLOEXEC, 0);
        if (listFd < 0)
            return errno;
        DIR *dir = ::fdopendir(listFd);
        if (!dir) {
            const int err = errno;
            ::close(listFd);
            return err;
        }
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(dir);
            if (!entry)
                break;
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        const int err = errno;
        ::closedir(dir);
        if (err != 0)
            return err;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        if (const int err = copyItem(context, in.get(), name, out.get(), name, depth + 1))
            return err;
    return setMetadata(in.get(), out.get(), opened);
}

int copyLink(int srcDir,
             const std::string &srcName,
             int dstDir,
             const std::string &dstName,
             const struct stat &st)
{
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(srcDir, srcName.c_str(), target.data(), target.size());
    if (n < 0)
        return errno;
    if (static_cast<size_t>(n) >= target.size())
        return ENAMETOOLONG;
    target[n] = '\0';
    if (::symlinkat(target.data(), dstDir, dstName.c_str()) != 0)
        return errno;
    if (const int err = giveOwner(-1, dstDir, dstName.c_str(), true, st))
        return err;
    const auto times = timesOf(st);
    if (::utimensat(dstDir, dstName.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return 0;
}

// Pipes, sockets and device nodes are never copied: a device node in a
// user's folder would open a disk that user may not open, and a pipe or
// socket holds nothing to keep. One inside a folder is left out (logged);
// one archived as an item by itself fails with EPERM, so the original is
// not removed without a copy.
int skipNode(int depth, const std::string &name)
{
    if (depth == 0)
        return EPERM;
    fileWorkLog(1, "archive: " + name + " is not archived: not a file, folder or link");
    return 0;
}

int copyItem(CopyContext &context,
             int srcDir,
             const std::string &srcName,
             int dstDir,
             const std::string &dstName,
             int depth)
{
    if (depth > kMaxDepth)
        return ELOOP;
    if (context.stop && context.stop())
        return kArchiveStopped;
    struct stat st
    {};
    if (::fstatat(srcDir, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        return copyFile(srcDir, srcName, dstDir, dstName, st);
    case S_IFDIR:
        return copyFolder(context, srcDir, srcName, dstDir, dstName, st, depth);
    case S_IFLNK:
        return copyLink(srcDir, srcName, dstDir, dstName, st);
    default:
        return skipNode(depth, srcName);
    }
}

// Deeper trees are refused rather than running out of descriptors.
constexpr int kMaxReadCheckDepth = 512;

int readableTree(int folder, const std::string &name, int depth)
{
    if (depth > kMaxReadCheckDepth)
        return ELOOP;
    struct stat st
    {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return 0; // the link itself is copied, never what it names
    const int mode = S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK;
    if (::faccessat(folder, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == EACCES || errno == EPERM ? EACCES : errno;
    if (!S_ISDIR(st.st_mode))
        return 0;
    const int listFd
        = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listFd < 0)
        return errno;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        const int err = errno;
        ::close(listFd);
        return err;
    }
    int result = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            result = errno;
            break;
        }
        const std::string child = entry->d_name;
        if (child == "." || child == "..")
            continue;
        if ((result = readableTree(::dirfd(dir), child, depth + 1)) != 0)
            break;
    }
    ::closedir(dir);
    return result;
}

} // namespace

int copyItemWithMetadata(int srcDir,
                         const std::string &srcName,
                         int dstDir,
                         const std::string &dstName,
                         const ArchiveStopCheck &stop)
{
    CopyContext context{stop};
    return copyItem(context, srcDir, srcName, dstDir, dstName, 0);
}

int copyExtendedAttributes(int from, int to)
{
    return copyAttributes(from, to, [](const std::string &) { return true; });
}

int mayReadTree(int folder, const std::string &name)
{
    return readableTree(folder, name, 0);
}

int archiveItem(const std::string &path, int archiveFolder, const ArchiveStopCheck &stop)
{
    std::vector<std::string> components;
    if (!splitAbsolutePath(path, components))
        return EINVAL;
    struct stat archive
    {};
    if (::fstat(archiveFolder, &archive) != 0)
        return errno;
    UniqueFd src(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd dst(::fcntl(archiveFolder, F_DUPFD_CLOEXEC, 0));
    if (!src || !dst)
        return errno;
    std::string sourcePath;
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string &name = components[i];
        const bool last = i + 1 == components.size();
        sourcePath += "/" + name;
        struct stat existing
        {};
        if (::fstatat(dst.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (last)
                return 0; // already archived
            UniqueFd nextDst(
                ::openat(dst.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!nextDst)
                return errno;
            UniqueFd nextSrc(
                ::openat(src.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!nextSrc)
                return errno;
            dst = std::move(nextDst);
            src = std::move(nextSrc);
            continue;
        }
        if (errno != ENOENT)
            return errno;
        struct stat st
        {};
        if (::fstatat(src.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            fileWorkLog(1,
                        "archive: failed to archive " + sourcePath + ", the source does not exist ("
                            + std::to_string(err) + ")");
            return err;
        }
        const bool package = S_ISDIR(st.st_mode) && isPackageName(name);
        if (S_ISDIR(st.st_mode) && !package && !last) {
            int err = 0;
            UniqueFd made;
            if (::mkdirat(dst.get(), name.c_str(), 0700) != 0) {
                err = errno;
            } else {
                made = UniqueFd(::openat(
                    dst.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!made)
                    err = errno;
                else if ((err = giveOwner(made.get(), -1, nullptr, false, st)) == 0
                         && ::fchmod(made.get(), ownBits(st)) != 0)
                    err = errno;
            }
            UniqueFd nextSrc;
            if (err == 0) {
                nextSrc = UniqueFd(::openat(
                    src.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!nextSrc)
                    err = errno;
            }
            if (err != 0) {
                fileWorkLog(1,
                            "archive: failed to make archive dir " + sourcePath
                                + " with error: " + std::to_string(err));
                return err;
            }
            dst = std::move(made);
            src = std::move(nextSrc);
            continue;
        }
        // A file, link or package on the way, or the item itself (a folder
        // item is copied whole, with what it holds).
        if (const int err = mayReadTree(src.get(), name)) {
            fileWorkLog(1,
                        "archive: " + sourcePath
                            + " is not archived: the user may not read all of it ("
                            + std::to_string(err) + ")");
            return err;
        }
        fileWorkLog(10, "archive: copy started for " + sourcePath);
        CopyContext context{stop, archive.st_dev, archive.st_ino};
        const int err = copyItem(context, src.get(), name, dst.get(), name, 0);
        if (err != 0) {
            fileWorkLog(10,
                        "archive: copy error for " + sourcePath + " (" + std::to_string(err) + ")");
            fileWorkLog(
                1, "archive: failed to copy " + sourcePath + " with error: " + std::to_string(err));
            removeTreeAt(dst.get(), name, nullptr);
            return err;
        }
        fileWorkLog(10, "archive: copy finished for " + sourcePath);
        if (package || last)
            return 0;
        return ENOTDIR; // a file or link cannot hold the rest of the path
    }
    return 0;
}

} // namespace kr
