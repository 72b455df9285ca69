#include "framework/logfile.h"

#include "framework/bundleinfo.h"
#include "platform/fileio.h"
#include "platform/queue.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

struct qmlog_handle
{
    kr::Queue queue;
    uint64_t lineLimit = 4096;
    int64_t hourStamp = -1; // on the queue only
    int fd = -1;
    std::atomic<unsigned> level{kr::QMLogLevelDefault};
    uint32_t flags = 0;
    // For rotation by size; on the queue only.
    std::string folder;
    std::string name;
    uint64_t size = 0;
    uint64_t sizeLimit = 0;
    // The group that may read a private log and its copies; none: the
    // creator's.
    std::optional<gid_t> readers;
    std::atomic<long> references{1};
};

namespace kr {

namespace {

struct Entry
{
    unsigned level = 0;
    std::string text;
    timeval time{};
    bool untagged = false;
};

void rotateBySize(qmlog_handle *h);

// Builds "<date line?>:MM:SS.mmm: [tag] text\n" and writes it in one call.
void writeEntry(qmlog_handle *h, const Entry &entry)
{
    if (entry.level > h->level.load(std::memory_order_relaxed))
        return;
    time_t seconds = entry.time.tv_sec;
    tm local{};
    if (!::localtime_r(&seconds, &local))
        return;
    std::string line;
    line.reserve(entry.text.size() + 64);
    const long offsetMinutes = local.tm_gmtoff / 60;
    const int64_t stamp = int64_t(local.tm_hour) + 100 * int64_t(local.tm_mday)
                          + 10000 * int64_t(local.tm_mon)
                          + 1000000 * (int64_t(offsetMinutes) + 100000);
    if (stamp != h->hourStamp) {
        h->hourStamp = stamp;
        line += QMLogDateLine(
            local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_gmtoff);
    }
    char prefix[64];
    const long millis = long(entry.time.tv_usec / 1000);
    if (entry.untagged)
        std::snprintf(
            prefix, sizeof prefix, ":%02d:%02d.%-3ld: ", local.tm_min, local.tm_sec, millis);
    else
        std::snprintf(prefix,
                      sizeof prefix,
                      ":%02d:%02d.%-3ld: %s ",
                      local.tm_min,
                      local.tm_sec,
                      millis,
                      QMLogLevelTag(entry.level));
    line += prefix;
    line += entry.text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // A failed write loses this entry only; later entries are still tried.
    (void) writeFull(h->fd, line.data(), line.size());
    h->size += line.size();
    if (h->sizeLimit != 0 && h->size >= h->sizeLimit)
        rotateBySize(h);
}

void submit(qmlog_handle *h, Entry entry)
{
    h->queue.async([h, entry = std::move(entry)] { writeEntry(h, entry); });
}

Entry makeEntry(unsigned level, std::string text)
{
    Entry entry;
    entry.level = level;
    entry.text = std::move(text);
    ::gettimeofday(&entry.time, nullptr);
    return entry;
}

struct PathParts
{
    std::string folder;
    std::string name;
};

PathParts splitPath(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool existsNoFollow(int dirFd, const std::string &name)
{
    struct stat st
    {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The name of copy `n` of <base>.<ext> ("<base><n>.<ext>"; the current file
// for -1), or "" when it is longer than the folder can hold.
std::string copyName(const std::string &base, const char *extension, int n)
{
    std::string name = base;
    if (n >= 0)
        name += std::to_string(n);
    if (extension) {
        name += '.';
        name += extension;
    }
    // Names longer than the folder can hold are not ours to shift.
    return name.size() < 1024 ? name : std::string();
}

void rotateIn(int dirFd, const std::string &base, const char *extension, int highest)
{
    for (int n = highest; n >= -1; --n) {
        const std::string name = copyName(base, extension, n);
        if (name.empty() || !existsNoFollow(dirFd, name))
            continue;
        if (n == highest) {
            (void) ::unlinkat(dirFd, name.c_str(), 0);
        } else {
            const std::string next = copyName(base, extension, n + 1);
            if (!next.empty())
                (void) ::renameat(dirFd, name.c_str(), dirFd, next.c_str());
        }
    }
}

// The folder the log lives in, opened without following a final link. A
// process running as root refuses a folder that another user owns or may
// write to: names in it could be swapped under us.
int openLogFolder(const std::string &folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::geteuid() == 0) {
        struct stat st
        {};
        if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            ::close(fd);
            errno = EPERM;
            return -1;
        }
    }
    return fd;
}

// Opens the log by name inside the folder. `created` tells whether this call
// made the file.
int openLogFile(int dirFd, const std::string &name, bool &created, uint32_t flags)
{
    const int common = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    const mode_t mode = (flags & QMLogOpenPrivate) ? 0640 : 0644;
    created = true;
    int fd;
    do {
        fd = ::openat(dirFd, name.c_str(), common | O_CREAT | O_EXCL, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        do {
            fd = ::openat(dirFd, name.c_str(), common);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0)
        return -1;
    struct stat st
    {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        (void) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// The copies of a log: "<base>0.<ext>" to "<base>4.<ext>".
constexpr int kHighestCopy = 4;

void rotateNamed(int dirFd, const std::string &name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        rotateIn(dirFd, name, nullptr, kHighestCopy);
    else
        rotateIn(dirFd, name.substr(0, dot), name.substr(dot + 1).c_str(), kHighestCopy);
}

// Gives a private log's numbered copies to the group that may read the log,
// mode 0640, so that a copy made before (by an earlier run, or for another
// group) is readable by exactly those who may read the log. Only regular
// files with one link are touched; nobody else may change the folder.
void giveCopiesToReaders(int dirFd, const std::string &name, gid_t readers)
{
    const auto dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (int n = 0; n <= kHighestCopy; ++n) {
        const std::string copy
            = copyName(base, dot == std::string::npos ? nullptr : extension.c_str(), n);
        if (copy.empty())
            continue;
        const int fd = ::openat(
            dirFd, copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st
        {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
            (void) ::fchown(fd, uid_t(-1), readers);
            (void) ::fchmod(fd, 0640);
        }
        ::close(fd);
    }
}

// Gives a file made by this process its owner, group and mode.
void finishNewFile(int fd, uint32_t flags, bool created, std::optional<gid_t> readers)
{
    if (created && ::geteuid() == 0 && ::getuid() != 0)
        (void) ::fchown(fd, ::getuid(), ::getgid());
    if (flags & QMLogOpenPrivate) {
        if (readers)
            (void) ::fchown(fd, uid_t(-1), *readers);
        (void) ::fchmod(fd, 0640);
    }
}

void rotateBySize(qmlog_handle *h)
{
    const int dirFd = openLogFolder(h->folder);
    if (dirFd < 0)
        return;
    rotateNamed(dirFd, h->name);
    if ((h->flags & QMLogOpenPrivate) && h->readers)
        giveCopiesToReaders(dirFd, h->name, *h->readers);
    bool created = false;
    const int fd = openLogFile(dirFd, h->name, created, h->flags);
    ::close(dirFd);
    if (fd < 0)
        return;
    finishNewFile(fd, h->flags, created, h->readers);
    ::close(h->fd);
    h->fd = fd;
    h->size = 0;
    h->hourStamp = -1;
    std::string start;
    if ((h->flags & QMLogOpenByteOrderMark) && created)
        start = "\xEF\xBB\xBF";
    start += QMLogFileBanner();
    (void) writeFull(fd, start.data(), start.size());
    h->size = start.size();
}

} // namespace

std::string architectureText()
{
    utsname names{};
    if (::uname(&names) != 0)
        return "unknown";
    if (std::strcmp(names.machine, "x86_64") == 0)
        return "Intel 64-bit";
    return names.machine;
}

// "CFBundleShortVersionString/CFBundleVersion" when both are set, else
// whichever is set, else "".
static std::string bundleVersionText(const QMBundleInfo *bundle)
{
    if (!bundle)
        return {};
    const std::string shortVersion = bundle->infoString("CFBundleShortVersionString");
    const std::string version = bundle->infoString("CFBundleVersion");
    if (!shortVersion.empty() && !version.empty())
        return shortVersion + "/" + version;
    return shortVersion.empty() ? version : shortVersion;
}

// "<sysname> <release>" of the running kernel.
std::string operatingSystemText()
{
    utsname names{};
    if (::uname(&names) != 0)
        return "Linux";
    return std::string(names.sysname) + " " + names.release;
}

const char *QMLogLevelTag(unsigned level)
{
    switch (level) {
    case 0:
        return "[C]";
    case 1:
        return "[E]";
    case 2:
        return "[W]";
    case 3:
        return "[I]";
    case 4:
        return "[U]";
    case 10:
        return "[V]";
    case 15:
        return "[D]";
    default:
        return level >= 16 ? "[T]" : "";
    }
}

std::string QMLogDateLine(int year, int month, int day, int hour, long utcOffsetSeconds)
{
    // Whole hours with the offset's sign, then the remaining minutes: +100
    // for one hour east, -330 for three and a half hours west. The sign is
    // taken from the whole offset so that half an hour west reads -030.
    const long minutes = utcOffsetSeconds / 60;
    const long absMinutes = minutes < 0 ? -minutes : minutes;
    char buf[96];
    std::snprintf(buf,
                  sizeof buf,
                  "%d-%02d-%02d %02d:00:00 %c%ld%02ld\n",
                  year,
                  month,
                  day,
                  hour,
                  minutes < 0 ? '-' : '+',
                  absMinutes / 60,
                  absMinutes % 60);
    return buf;
}

const std::string &QMLogFileBanner()
{
    static std::once_flag once;
    static std::string banner;
    std::call_once(once, [] {
        const std::string version = bundleVersionText(QMBundleInfo::mainBundle().get());
        if (version.empty())
            banner = "**** " + operatingSystemText() + " (" + architectureText() + ") ****\n";
        else
            banner = "**** " + version + " - " + operatingSystemText() + " (" + architectureText()
                     + ") ****\n";
    });
    return banner;
}

void QMLogFileRotate(const char *folder, const char *base, const char *extension, int highest)
{
    if (!folder || !base)
        return;
    int dirFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    rotateIn(dirFd, base, extension, highest);
    ::close(dirFd);
}

qmlog_handle *QMLogFileCreate(const char *path, uint32_t flags)
{
    if (!path || !*path)
        return nullptr;
    const PathParts parts = splitPath(path);
    if (parts.name.empty() || parts.name == "." || parts.name == "..")
        return nullptr;
    const int dirFd = openLogFolder(parts.folder);
    if (dirFd < 0)
        return nullptr;

    if ((flags & QMLogOpenRotate) && existsNoFollow(dirFd, parts.name))
        rotateNamed(dirFd, parts.name);

    bool created = false;
    const int fd = openLogFile(dirFd, parts.name, created, flags);
    ::close(dirFd);
    if (fd < 0)
        return nullptr;
    if (::geteuid() == 0 && ::getuid() != 0)
        (void) ::fchown(fd, ::getuid(), ::getgid());
    if (flags & QMLogOpenPrivate)
        (void) ::fchmod(fd, 0640);

    // Handles live for the process; the registry keeps every one reachable.
    static std::mutex registryMutex;
    static auto *registry = new std::vector<std::unique_ptr<qmlog_handle>>;
    auto *h = new qmlog_handle{
        Queue::serial("com.quenmoor.log", Queue::global(Queue::Priority::Background))};
    {
        std::lock_guard lock(registryMutex);
        registry->emplace_back(h);
    }
    h->fd = fd;
    h->flags = flags & 0xFFFFFFu;
    h->folder = parts.folder;
    h->name = parts.name;
    struct stat opened
    {};
    if (::fstat(fd, &opened) == 0)
        h->size = uint64_t(opened.st_size);
    if ((flags & QMLogOpenByteOrderMark) && created) {
        h->queue.async([fd] {
            static const unsigned char bom[] = {0xEF, 0xBB, 0xBF};
            (void) writeFull(fd, bom, sizeof bom);
        });
    }
    const std::string &banner = QMLogFileBanner();
    if (flags & QMLogOpenHeader) {
        Entry entry = makeEntry(0, banner);
        entry.untagged = true;
        submit(h, std::move(entry));
    }
    return h;
}

void QMLogFileSetReaderGroup(qmlog_handle *handle, gid_t readers)
{
    if (!handle)
        return;
    handle->queue.async([handle, readers] {
        if (!(handle->flags & QMLogOpenPrivate))
            return;
        handle->readers = readers;
        (void) ::fchown(handle->fd, uid_t(-1), readers);
        (void) ::fchmod(handle->fd, 0640);
        const int dirFd = openLogFolder(handle->folder);
        if (dirFd < 0)
            return;
        giveCopiesToReaders(dirFd, handle->name, readers);
        ::close(dirFd);
    });
}

void QMLogFileWrite(qmlog_handle *handle, unsigned level, std::string_view text)
{
    if (!handle)
        return;
    submit(handle, makeEntry(level, std::string(text)));
}

void QMLogFileWritef(qmlog_handle *handle, unsigned level, const char *format, ...)
{
    if (!handle || !format || level > handle->level.load(std::memory_order_relaxed))
        return;
    std::string text(handle->lineLimit, '\0');
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (n < 0)
        return;
    text.resize(std::min<size_t>(size_t(n), text.size() - 1));
    submit(handle, makeEntry(level, std::move(text)));
}

void QMLogFileSetSizeLimit(qmlog_handle *handle, uint64_t bytes)
{
    if (!handle)
        return;
    handle->queue.async([handle, bytes] { handle->sizeLimit = bytes; });
}

unsigned QMLogFileLevel(qmlog_handle *handle)
{
    return handle ? handle->level.load(std::memory_order_relaxed) : 0;
}

void QMLogFileSetLevel(qmlog_handle *handle, unsigned level)
{
    if (!handle || level > QMLogLevelMax)
        return;
    Entry entry = makeEntry(level, "log level changed");
    handle->queue.async([handle, level, entry = std::move(entry)] {
        handle->level.store(level, std::memory_order_relaxed);
        writeEntry(handle, entry);
    });
}

qmlog_handle *QMLogFileRetain(qmlog_handle *handle)
{
    if (handle)
        handle->references.fetch_add(1);
    return handle;
}

void QMLogFileRelease(qmlog_handle *handle)
{
    // The handle and its file live for the process; the count only records
    // who holds it.
    if (handle)
        handle->references.fetch_sub(1);
}

void QMLogFileFlush(qmlog_handle *handle)
{
    if (!handle || handle->queue.isCurrent())
        return;
    handle->queue.sync([] {});
}

} // namespace kr
