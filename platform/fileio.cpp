/*
 * Wraps the raw descriptor calls so that callers get either a finished transfer or an Error. The
 * transfer loops carry on after short counts and EINTR, and the whole-file helpers are built on
 * them. Descriptors are held by UniqueFd, so early returns close them. Writing a file atomically
 * depends on its order of steps: temporary file, mode, data, flush, close, rename.
 */
#include "platform/fileio.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

// Takes over `fd` after closing the descriptor held so far; a negative value means none is held.
void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

Result<UniqueFd> openFile(const std::string &path, int flags, mode_t mode)
{
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0)
            return UniqueFd(fd);
        if (errno != EINTR)
            return Error::fromErrno({}, path);
    }
}

Result<UniqueFd> openFileUntouched(const std::string &path, int folder)
{
    const int base = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // O_NOATIME is tried first and dropped at the first EPERM. A second EPERM finds the flag gone
    // and is reported, so the loop cannot repeat on it.
    int flags = base | O_NOATIME;
    for (;;) {
        int fd = ::openat(folder, path.c_str(), flags);
        if (fd >= 0) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            return UniqueFd(fd);
        }
        if (errno == EINTR)
            continue;
        if (errno == EPERM && (flags & O_NOATIME)) {
            flags = base;
            continue;
        }
        return Error::fromErrno({}, path);
    }
}

Result<size_t> readFull(int fd, void *buf, size_t size)
{
    size_t done = 0;
    auto *p = static_cast<char *>(buf);
    while (done < size) {
        ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("read failed");
        }
        // A count of 0 is the end of the file. `done` then falls short of `size`, which is how
        // callers recognise a short file.
        if (n == 0)
            break;
        done += size_t(n);
    }
    return done;
}

Result<size_t> preadFull(int fd, void *buf, size_t size, uint64_t offset)
{
    size_t done = 0;
    auto *p = static_cast<char *>(buf);
    while (done < size) {
        // Each round asks for the rest at `offset + done`: after 100 of 256 bytes from offset
        // 1000, the next call reads 156 from 1100. The descriptor's own position is not moved.
        ssize_t n = ::pread(fd, p + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("read failed", "offset " + std::to_string(offset + done));
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return done;
}

Status writeFull(int fd, const void *buf, size_t size)
{
    size_t done = 0;
    const auto *p = static_cast<const char *>(buf);
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("write failed");
        }
        // Taken as an error, since trying again after a write of 0 bytes could loop forever.
        if (n == 0)
            return Error::posix(EIO, "write made no progress");
        done += size_t(n);
    }
    return {};
}

Status pwriteFull(int fd, const void *buf, size_t size, uint64_t offset)
{
    size_t done = 0;
    const auto *p = static_cast<const char *>(buf);
    while (done < size) {
        ssize_t n = ::pwrite(fd, p + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("write failed", "offset " + std::to_string(offset + done));
        }
        if (n == 0)
            return Error::posix(
                EIO, "write made no progress", "offset " + std::to_string(offset + done));
        done += size_t(n);
    }
    return {};
}

Result<std::string> readFileText(const std::string &path)
{
    auto fd = openFile(path, O_RDONLY);
    if (!fd)
        return fd.error();
    std::string text;
    char buf[4096];
    for (;;) {
        // Reads to the end instead of trusting a size from stat, because files under /proc report
        // 0. A text of exactly 4096 bytes takes a second round, which gets 0 bytes and ends the
        // loop.
        auto n = readFull(fd->get(), buf, sizeof buf);
        if (!n) {
            Error e = n.error();
            // readFull knows only the descriptor, so the path is filled in here.
            e.where = path;
            return e;
        }
        text.append(buf, *n);
        if (*n < sizeof buf)
            break;
    }
    return text;
}

Status writeFileAtomic(const std::string &path, const void *data, size_t size, mode_t mode)
{
    // The temporary name extends the full path, so both lie in one folder and the rename stays
    // within one file system. mkostemp replaces the X's in `tmp` itself, which the later unlink
    // and rename use.
    std::string tmp = path + ".XXXXXX";
    int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (raw < 0)
        return Error::fromErrno("cannot create a temporary file", path);
    UniqueFd fd(raw);
    // Its argument is built before the body runs, so errno is captured before unlink can change
    // it.
    auto fail = [&](Error e) {
        ::unlink(tmp.c_str());
        e.where = path;
        return e;
    };
    // mkostemp creates the file with mode 0600. fchmod sets `mode` exactly, with no umask applied.
    if (::fchmod(fd.get(), mode) != 0)
        return fail(Error::fromErrno("cannot set the mode"));
    if (auto st = writeFull(fd.get(), data, size); !st)
        return fail(st.error());
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd.get()) != 0)
        return fail(Error::fromErrno("cannot flush"));
    fd.reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail(Error::fromErrno("cannot rename into place"));
    return {};
}

Status makeDirectories(const std::string &path, mode_t mode)
{
    if (path.empty())
        return Error::posix(EINVAL, "empty path");
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Each round creates a longer prefix: "/a/b" gives "/a", then "/a/b". The search starts at
        // `pos + 1` to step over the slash found last.
        size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/")
            continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return Error::fromErrno("cannot create folder", partial);
    }
    struct stat st
    {};
    // EEXIST is accepted above even where a plain file has the name, so the end result is checked
    // here. stat follows links, so a link to a folder passes.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Error::posix(ENOTDIR, "not a folder", path);
    return {};
}

} // namespace kr
