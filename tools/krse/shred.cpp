#include "tools/krse/shred.h"

#include "platform/blockdevice.h"
#include "platform/fileio.h"
#include "platform/uniquefd.h"
#include "tools/common/options.h"
#include "tools/common/stopflag.h"
#include "tools/common/writequeue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kr::krse {

using namespace toolcommon;

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;
constexpr int FolderRemoved = -99999;
constexpr int Stopped = 89;
constexpr size_t PatternSlack = 8;
// Writes the passes keep in flight on the device at once, and the bytes
// of chunks each of them carries at most (one chunk when it is larger).
constexpr size_t WritesInFlight = 4;
constexpr uint64_t WriteBytes = 1 * MiB;

// Whether the folder open on `fd` is the root of the startup volume.
bool isStartupRoot(int fd)
{
    struct stat folder
    {
    }, root{};
    return ::fstat(fd, &folder) == 0 && ::stat("/", &root) == 0 && folder.st_dev == root.st_dev
           && folder.st_ino == root.st_ino;
}

struct ShredOptions
{
    Method method = Method::SevenPass;
    unsigned randomPasses = 1;
    std::vector<uint8_t> userPattern;
    bool userPatternSet = false;
    uint64_t chunkBytes = 0;
    bool freeSpace = false;
    bool manyFiles = false;
    bool quiet = false;
    bool lowPriority = false;
    bool cleanup = false;
    // -F: the root folder of the volume whose free space is erased, open on
    // this descriptor; the operand only names it.
    int volumeRoot = -1;
    bool volumeRootBad = false;
};

// One progress record; `error` turns it into a warning.
struct Progress
{
    const char *kind = "shred";
    int file = 0;
    unsigned pass = 0;
    unsigned passes = 0;
    uint64_t chunkBytes = 0;
    uint64_t done = 0;
    uint64_t total = 0;
    int error = 0;
};

class Reporter
{
public:
    Reporter(ToolEnvironment &env, bool quiet, bool severalOperands)
        : m_env(env)
        , m_quiet(quiet)
        , m_several(severalOperands)
    {}

    void resetLimit() { m_lastSecond = -1; }

    void report(const Progress &p)
    {
        if (m_quiet)
            return;
        if (p.error != 0) {
            writeWarn(*m_env.sink, p.error, p.kind);
            return;
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Progress is limited to a record a second; a change of step (a
        // flush, the next file) is told at once.
        if (m_lastSecond >= 0 && now.tv_sec < m_lastSecond + 1 && m_lastKind == p.kind
            && m_lastFile == p.file)
            return;
        m_lastSecond = now.tv_sec;
        m_lastKind = p.kind;
        m_lastFile = p.file;
        m_env.record("%s,%d,%d,%d,%u,%llu,%llu",
                     {p.kind,
                      p.file,
                      int(p.pass),
                      int(p.passes),
                      unsigned(p.chunkBytes),
                      (unsigned long long) p.done,
                      (unsigned long long) p.total});
    }

    void operand(const std::string &path)
    {
        if (!m_quiet && m_several)
            m_env.record("%s,%s", {"spath", path});
    }

    void warn(int code, std::string_view text)
    {
        if (!m_quiet)
            writeWarn(*m_env.sink, code, text);
    }

private:
    ToolEnvironment &m_env;
    bool m_quiet;
    bool m_several;
    long m_lastSecond = -1;
    std::string m_lastKind;
    int m_lastFile = -1;
};

std::string joinPath(const std::string &folder, const std::string &name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Opens a regular file for the passes: direct I/O when every write of the
// plan is block-aligned, buffered (and flushed after each pass) otherwise.
Result<std::shared_ptr<BlockDevice>> openForPasses(int folderFd,
                                                   const std::string &name,
                                                   const std::string &path,
                                                   const struct stat &expected,
                                                   const ChunkPlan &plan)
{
    const bool aligned = plan.chunk % 4096 == 0 && plan.remainder % 4096 == 0;
    int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(folderFd, name.c_str(), flags | (aligned ? O_DIRECT : 0));
    if (fd < 0 && aligned && errno == EINVAL)
        fd = ::openat(folderFd, name.c_str(), flags);
    if (fd < 0)
        return Error::fromErrno("open", path);
    UniqueFd owned(fd);
    struct stat st
    {};
    if (::fstat(fd, &st) != 0)
        return Error::fromErrno("fstat", path);
    // The name was swapped for another file after it was looked at.
    if (!S_ISREG(st.st_mode) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino)
        return Error::posix(EPERM, "the file changed", path);
    return adoptBlockDevice(owned.release(), path);
}

// ext4 keeps a pool of free clusters (2 % of the volume, at most 4096) that
// no ordinary write receives, root's included, so the fill never reaches
// them and whatever a deleted file left there would outlive the erase. The
// pool is emptied while the last of the free space is taken and erased, and
// given back on every way out.
class ReservedPool
{
public:
    ReservedPool(int volumeFd, const std::string &sysfsRoot)
    {
        struct stat st
        {};
        if (::fstat(volumeFd, &st) != 0)
            return;
        char *resolved = ::realpath((sysfsRoot + "/dev/block/" + std::to_string(major(st.st_dev))
                                     + ":" + std::to_string(minor(st.st_dev)))
                                        .c_str(),
                                    nullptr);
        if (!resolved)
            return;
        std::string folder(resolved);
        std::free(resolved);
        const std::string path
            = sysfsRoot + "/fs/ext4/" + folder.substr(folder.rfind('/') + 1) + "/reserved_clusters";
        auto text = readFileText(path);
        if (!text)
            return;
        m_path = path;
        m_saved = *text;
        while (!m_saved.empty() && (m_saved.back() == '\n' || m_saved.back() == ' '))
            m_saved.pop_back();
    }
    ~ReservedPool() { restore(); }
    ReservedPool(const ReservedPool &) = delete;
    ReservedPool &operator=(const ReservedPool &) = delete;

    const std::string &saved() const { return m_saved; }

    void empty()
    {
        if (!m_path.empty() && m_saved != "0")
            m_emptied = write("0");
    }
    void restore()
    {
        if (m_emptied)
            m_emptied = !write(m_saved);
    }

private:
    bool write(const std::string &value) const
    {
        int fd = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        UniqueFd owned(fd);
        const std::string line = value + "\n";
        return ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    }

    std::string m_path;
    std::string m_saved;
    bool m_emptied = false;
};

// Gives file `f` every block of free space the fill files left: the last
// partial block of the plan and whatever the file system held back. Answers
// the file's size.
uint64_t takeRemainingSpace(int f, uint64_t blockBytes)
{
    struct stat st
    {};
    struct statvfs vfs
    {};
    if (::fstat(f, &st) != 0 || ::fstatvfs(f, &vfs) != 0)
        return 0;
    uint64_t at = uint64_t(st.st_size);
    uint64_t length = uint64_t(vfs.f_bfree) * blockBytes;
    bool allocates = true;
    // Halving on a refusal: a file system may take less than it counts
    // free, its own records of the new blocks included.
    for (int round = 0; round < 128 && length >= blockBytes && allocates; ++round) {
        if (::fallocate(f, 0, off_t(at), off_t(length)) == 0) {
            at += length;
            if (::fstatvfs(f, &vfs) != 0)
                break;
            length = uint64_t(vfs.f_bfree) * blockBytes;
            continue;
        }
        if (errno == EOPNOTSUPP) {
            allocates = false;
            break;
        }
        if (::fstat(f, &st) == 0)
            at = std::max<uint64_t>(at, uint64_t(st.st_size));
        length = length / 2 / blockBytes * blockBytes;
    }
    if (!allocates) {
        // No preallocation here: blocks are handed out as they are written.
        std::vector<char> zeros(size_t(blockBytes), 0);
        while (!stopRequested()
               && ::pwrite(f, zeros.data(), zeros.size(), off_t(at)) == ssize_t(zeros.size()))
            at += blockBytes;
    }
    (void) ::fsync(f);
    if (::fstat(f, &st) != 0)
        return 0;
    return uint64_t(st.st_size);
}

class Shredder
{
public:
    Shredder(ToolEnvironment &env,
             const ShredOptions &options,
             const ShredHooks &hooks,
             bool severalOperands)
        : m_env(env)
        , m_options(options)
        , m_hooks(hooks)
        , m_reporter(env, options.quiet, severalOperands)
    {}

    int shredPath(const std::string &operand);
    int eraseFreeSpaceOf(const std::string &mountPoint, int rootFd);
    int cleanUpAllVolumes();

private:
    PassPlan newPlan() const
    {
        return PassPlan(m_options.method, m_options.randomPasses, m_options.userPattern);
    }
    int shredFile(BlockDevice &device,
                  const std::string &path,
                  const ChunkPlan &chunks,
                  Progress progress,
                  bool announce);
    int shredDevice(const std::string &path);
    int shredRegular(int folderFd,
                     const std::string &name,
                     const std::string &path,
                     const struct stat &st);
    int walkFolder(int folderFd, const std::string &path, dev_t device);
    int eraseFreeSpace(const std::string &mountPoint, int rootFd);
    int eraseFillFile(int folderFd,
                      const std::string &name,
                      const std::string &mountPoint,
                      const ChunkPlan &cp,
                      int fileNumber,
                      uint64_t doneBase,
                      uint64_t total);
    int removeFillFolder(int baseFd, bool quietRefusal, int heldFd = -1);
    int openFillBase(const std::string &mountPoint, int rootFd, bool startup, UniqueFd *base);
    std::string mountPointFor(const std::string &path) const;

    ToolEnvironment &m_env;
    ShredOptions m_options;
    ShredHooks m_hooks;
    Reporter m_reporter;
};

int Shredder::shredFile(BlockDevice &device,
                        const std::string &path,
                        const ChunkPlan &chunks,
                        Progress progress,
                        bool announce)
{
    const uint64_t doneBase = progress.done;
    // Small chunks go down several to a write: the device gets requests as
    // large as it takes at once, and several of them (the block layer cuts
    // a large write to the driver's size and sends the pieces together).
    // Progress, errors and stops still count chunk by chunk.
    const uint64_t perWrite
        = std::max<uint64_t>(1, WriteBytes / std::max<uint64_t>(chunks.chunk, 1));
    // Each write in flight has a buffer of its own, so the next write's
    // bytes are made while the earlier ones go down.
    const size_t slotBytes = size_t(perWrite * chunks.chunk + chunks.remainder + PatternSlack);
    const size_t stride = (slotBytes + 4095) / 4096 * 4096;
    AlignedBuffer buffers(WritesInFlight * stride, 4096);
    if (buffers.empty()) {
        progress.error = ENOMEM;
        m_reporter.report(progress);
        return ENOMEM;
    }
    if (announce)
        m_reporter.operand(path);
    PassPlan plan = newPlan();
    if (int err = plan.prepare(m_hooks.random)) {
        progress.error = err;
        m_reporter.report(progress);
        return err;
    }
    progress.passes = plan.passes();
    progress.chunkBytes = chunks.chunk;
    if (progress.total == 0)
        progress.total = chunks.count;
    WriteQueue queue(device, WritesInFlight);
    std::deque<uint64_t> queuedChunks; // per pending write, oldest first
    auto fail = [&](int err) {
        queue.drain();
        progress.error = err;
        m_reporter.report(progress);
        return err;
    };
    for (unsigned pass = 1; pass <= plan.passes(); ++pass) {
        const PassContent &content = plan.pass(pass);
        // A random pass's stream starts with its first write.
        RandomStream random;
        progress.pass = pass;
        progress.done = doneBase;
        m_reporter.resetLimit();
        // A pattern that every write starts at the same phase of (one byte,
        // or a period dividing the chunk) is made once for the whole pass.
        const bool fillOnce
            = !content.random
              && (content.pattern.size() == 1 || chunks.chunk % content.pattern.size() == 0);
        if (fillOnce)
            (void) fillPass(content, buffers.data(), slotBytes, 0, m_hooks.random);
        uint64_t offset = 0;
        uint64_t written = 0;
        uint64_t slot = 0;
        // The oldest write's result, in the order of the chunks; each chunk
        // it wrote is counted before its error.
        auto collect = [&]() -> int {
            size_t bytes = 0;
            const int err = queue.pop(&bytes);
            const uint64_t count = queuedChunks.front();
            queuedChunks.pop_front();
            uint64_t good = err ? std::min<uint64_t>(bytes / chunks.chunk, count) : count;
            // The pass's first chunk is told on its own (the first record
            // of a pass is written at once); after that a record a write is
            // as many as the once-a-second limit lets through.
            if (good > 0 && written == 0) {
                progress.done = doneBase + ++written;
                m_reporter.report(progress);
                --good;
            }
            if (good > 0) {
                written += good;
                progress.done = doneBase + written;
                m_reporter.report(progress);
            }
            if (err)
                return err;
            return stopRequested() ? Stopped : 0;
        };
        for (uint64_t c = 0; c < chunks.count;) {
            if (queue.pending() == queue.depth())
                if (int err = collect())
                    return fail(err);
            if (stopRequested())
                return fail(Stopped);
            const uint64_t count = std::min(perWrite, chunks.count - c);
            const bool last = c + count == chunks.count;
            const size_t length = size_t(count * chunks.chunk + (last ? chunks.remainder : 0));
            uint8_t *data
                = buffers.data() + (fillOnce ? 0 : size_t(slot++ % WritesInFlight) * stride);
            if (content.random) {
                int err = random.started() ? 0 : random.start(m_hooks.random);
                if (err == 0)
                    err = random.fill(data, length);
                if (err)
                    return fail(err);
            } else if (!fillOnce) {
                (void) fillPass(content, data, length, offset, m_hooks.random);
            }
            queue.push(data, length, offset, size_t(chunks.chunk));
            queuedChunks.push_back(count);
            offset += length;
            c += count;
        }
        while (queue.pending() > 0)
            if (int err = collect())
                return fail(err);
        Progress sync = progress;
        sync.kind = "sync";
        m_reporter.report(sync);
        if (auto flushed = device.flush(); !flushed) {
            progress.error = flushed.error().code;
            m_reporter.report(progress);
            return progress.error;
        }
    }
    return 0;
}

int Shredder::shredDevice(const std::string &path)
{
    // The daemon's claim holds the disk's exclusive open; this is what keeps
    // the erase off a mounted file system (on the device or a partition).
    if (isDeviceMounted(path, m_env.mounts)) {
        m_env.warn(ToolCode::Mounted, "The device is mounted.");
        return ToolCode::Mounted;
    }
    auto opened = m_env.openDevice(path, OpenMode::ReadWrite);
    if (!opened) {
        m_env.warn(opened.error().code, "Failed to open %s.", {path});
        return opened.error().code;
    }
    BlockDevice &device = **opened;
    auto count = device.blockCount();
    if (!count) {
        writeWarn(*m_env.sink, count.error().code, "Failed to obtain device block count.");
        return count.error().code;
    }
    auto bs = device.blockSize();
    if (!bs || *bs == 0) {
        int err = bs ? EINVAL : bs.error().code;
        writeWarn(*m_env.sink, err, "Failed to obtain device block size.");
        return err;
    }
    const uint64_t bytes = *count * *bs;
    m_env.record("DEBUG, block device counts: %llu blocks @ %u bytes = %llu total bytes",
                 {(unsigned long long) *count, unsigned(*bs), (unsigned long long) bytes});
    uint64_t chunk = m_options.chunkBytes;
    const uint64_t max = device.maxTransferBytes();
    if (chunk == 0)
        chunk = *bs;
    else if (max != 0 && max < chunk)
        chunk = max;
    // Direct writes take whole device blocks.
    chunk = std::max<uint64_t>(chunk / *bs * *bs, *bs);
    ChunkPlan plan{chunk, bytes / chunk, bytes % chunk};
    if (plan.count == 0)
        plan = ChunkPlan{bytes, bytes ? 1u : 0u, 0};
    Progress progress;
    return shredFile(device, path, plan, progress, true);
}

int Shredder::shredRegular(int folderFd,
                           const std::string &name,
                           const std::string &path,
                           const struct stat &st)
{
    uint64_t chunk = m_options.chunkBytes ? m_options.chunkBytes
                                          : uint64_t(st.st_blksize > 0 ? st.st_blksize : 4096);
    ChunkPlan plan = chunksForSize(uint64_t(st.st_size), chunk);
    auto device = openForPasses(folderFd, name, path, st, plan);
    if (!device) {
        Progress p;
        p.error = device.error().code;
        m_reporter.report(p);
        return device.error().code;
    }
    Progress progress;
    return shredFile(**device, path, plan, progress, true);
}

int Shredder::walkFolder(int folderFd, const std::string &path, dev_t device)
{
    int listFd = ::dup(folderFd);
    if (listFd < 0)
        return errno;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        int err = errno;
        ::close(listFd);
        return err;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    int listErr = errno;
    ::closedir(dir);
    if (listErr)
        return listErr;

    for (const std::string &name : names) {
        const std::string child = joinPath(path, name);
        struct stat st
        {};
        if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != device)
                continue; // another volume is mounted here: not ours to erase
            int fd
                = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT)
                    continue;
                return errno;
            }
            UniqueFd sub(fd);
            struct stat opened
            {};
            if (::fstat(fd, &opened) != 0)
                return errno;
            if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
                return EPERM;
            if (int rc = walkFolder(fd, child, device))
                return rc;
            if (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0)
                return errno;
        } else if (S_ISREG(st.st_mode)) {
            if (int rc = shredRegular(folderFd, name, child, st))
                return rc;
            if (::unlinkat(folderFd, name.c_str(), 0) != 0)
                return errno;
        } else {
            // Links, sockets, nodes: removed, never written through.
            if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT)
                return errno;
        }
        if (stopRequested())
            return Stopped;
    }
    return 0;
}

std::string Shredder::mountPointFor(const std::string &path) const
{
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0)
        return path;
    auto text = readFileText(m_env.mounts.mountInfoPath);
    if (!text)
        return path;
    std::string best;
    for (const MountEntry &m : parseMountInfo(*text)) {
        struct stat mst
        {};
        if (::stat(m.mountPoint.c_str(), &mst) != 0 || mst.st_dev != st.st_dev)
            continue;
        if (m.mountPoint.size() > best.size())
            best = m.mountPoint;
    }
    return best.empty() ? path : best;
}

int Shredder::eraseFreeSpaceOf(const std::string &mountPoint, int rootFd)
{
    int rc = 0;
    // A folder left by an earlier run is removed first; then the free
    // space is measured again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        rc = eraseFreeSpace(mountPoint, rootFd);
        if (rc != FolderRemoved)
            break;
    }
    return rc == FolderRemoved ? EAGAIN : rc;
}

int Shredder::shredPath(const std::string &operandIn)
{
    // The volume is the one open on the descriptor: its name is not looked
    // up again, so nothing renamed or linked in its place since the caller
    // opened it can lead the fill elsewhere.
    if (m_options.freeSpace && m_options.volumeRoot >= 0)
        return eraseFreeSpaceOf(operandIn, m_options.volumeRoot);
    std::string operand = operandIn;
    while (operand.size() > 1 && operand.back() == '/')
        operand.pop_back();
    struct stat st
    {};
    if (::lstat(operand.c_str(), &st) != 0) {
        int err = errno;
        if (!m_options.quiet)
            writeWarn(*m_env.sink, err, "Failed to query " + operandIn + ".");
        return err;
    }

    if (m_options.freeSpace) {
        const std::string mount = mountPointFor(operand);
        return eraseFreeSpaceOf(mount, -1);
    }

    const size_t slash = operand.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : operand.substr(0, slash);
    const std::string name = slash == std::string::npos ? operand : operand.substr(slash + 1);

    if (S_ISDIR(st.st_mode)) {
        struct stat pst
        {};
        if (::stat(parent.c_str(), &pst) != 0)
            return errno;
        // The root of a volume (a mount point, or "/") is never erased.
        if (!S_ISDIR(pst.st_mode) || pst.st_dev != st.st_dev || operand == "/" || name == "."
            || name == "..")
            return ToolCode::BadUsage;
    } else if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode)
               && !S_ISLNK(st.st_mode)) {
        return ToolCode::BadUsage;
    }

    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
        return shredDevice(operand);

    int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0)
        return errno;
    UniqueFd parentFd(pfd);
    if (S_ISLNK(st.st_mode)) {
        if (::unlinkat(pfd, name.c_str(), 0) != 0)
            return errno;
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        if (int rc = shredRegular(pfd, name, operand, st))
            return rc;
        if (::unlinkat(pfd, name.c_str(), 0) != 0)
            return errno;
        return 0;
    }
    int fd = ::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    UniqueFd folder(fd);
    struct stat opened
    {};
    if (::fstat(fd, &opened) != 0)
        return errno;
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return EPERM;
    if (int rc = walkFolder(fd, operand, st.st_dev))
        return rc;
    if (::unlinkat(pfd, name.c_str(), AT_REMOVEDIR) != 0)
        return errno;
    return 0;
}

int Shredder::openFillBase(const std::string &mountPoint, int rootFd, bool startup, UniqueFd *base)
{
    int fd = rootFd >= 0 ? ::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    UniqueFd mount(fd);
    if (!startup) {
        *base = std::move(mount);
        return 0;
    }
    // On the startup volume the folder lives in its tmp folder.
    fd = ::openat(mount.get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    *base = UniqueFd(fd);
    return 0;
}

// Removes the fill folder inside `baseFd` and the files in it: 0 when there
// is none, FolderRemoved after removing it, or an errno. A folder that is
// not a real folder of this user (a link, another user's folder, something
// swapped in after the check) is left alone and answers EPERM. A folder a
// running erase holds locked is its own and answers EBUSY; `heldFd` is the
// caller's own locked folder, removed when the name still leads to it.
int Shredder::removeFillFolder(int baseFd, bool quietRefusal, int heldFd)
{
    struct stat st
    {};
    if (::fstatat(baseFd, FillFolderName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    const uid_t me = m_env.effectiveUid;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) {
        if (!quietRefusal)
            m_reporter.report(Progress{"createtmpd", 0, 0, 0, 0, 0, 0, EPERM});
        return EPERM;
    }
    if (m_hooks.afterFolderCheck)
        m_hooks.afterFolderCheck();
    int fd = ::openat(baseFd, FillFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno == ELOOP || errno == ENOTDIR ? EPERM : errno;
        if (!quietRefusal)
            m_reporter.report(Progress{"createtmpd", 0, 0, 0, 0, 0, 0, err});
        return err;
    }
    UniqueFd folder(fd);
    struct stat opened
    {};
    if (::fstat(fd, &opened) != 0)
        return errno;
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || opened.st_uid != me) {
        if (!quietRefusal)
            m_reporter.report(Progress{"createtmpd", 0, 0, 0, 0, 0, 0, EPERM});
        return EPERM;
    }
    if (heldFd >= 0) {
        struct stat held
        {};
        if (::fstat(heldFd, &held) != 0 || held.st_dev != opened.st_dev
            || held.st_ino != opened.st_ino)
            return EPERM;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // Another run is erasing the volume's free space with it: its fill
        // files stay until that run ends.
        if (!quietRefusal)
            m_reporter.report(Progress{"createtmpd", 0, 0, 0, 0, 0, 0, EBUSY});
        return EBUSY;
    }
    int listFd = ::dup(fd);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return errno;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(dir);
    for (const std::string &name : names) {
        // Entries are removed, never followed; a folder inside goes only
        // when it is empty.
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno == EISDIR)
            (void) ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
    if (::unlinkat(baseFd, FillFolderName, AT_REMOVEDIR) != 0)
        return errno;
    return FolderRemoved;
}

int Shredder::cleanUpAllVolumes()
{
    auto text = readFileText(m_env.mounts.mountInfoPath);
    if (!text)
        return 0;
    static const char *const localTypes[] = {"ext2",
                                             "ext3",
                                             "ext4",
                                             "xfs",
                                             "btrfs",
                                             "vfat",
                                             "exfat",
                                             "hfsplus",
                                             "fuseblk",
                                             "f2fs",
                                             "jfs",
                                             "ntfs",
                                             "ntfs3",
                                             "reiserfs",
                                             "nilfs2"};
    for (const MountEntry &m : parseMountInfo(*text)) {
        bool local = std::find(std::begin(localTypes), std::end(localTypes), m.fsType)
                     != std::end(localTypes);
        if (!local || m.readOnly)
            continue;
        const bool startup = m.mountPoint == "/";
        UniqueFd base;
        if (openFillBase(m.mountPoint, -1, startup, &base) == 0)
            (void) removeFillFolder(base.get(), true);
        if (startup)
            continue;
        // A volume's own tmp folder, where the startup volume's layout puts it.
        int fd = ::openat(base.get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            UniqueFd tmp(fd);
            struct stat a
            {
            }, b{};
            if (::fstat(base.get(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev)
                (void) removeFillFolder(fd, true);
        }
    }
    return 0;
}

// Erases fill file `name` in `folderFd` with every pass and removes it.
int Shredder::eraseFillFile(int folderFd,
                            const std::string &name,
                            const std::string &mountPoint,
                            const ChunkPlan &cp,
                            int fileNumber,
                            uint64_t doneBase,
                            uint64_t total)
{
    struct stat st
    {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno ? errno : EPERM;
        m_reporter.report(Progress{"alloctmp", 0, 0, 0, 0, 0, 0, err});
        return err;
    }
    auto device = openForPasses(folderFd, name, joinPath(mountPoint, name), st, cp);
    if (!device) {
        m_reporter.report(Progress{"shredf", 0, 0, 0, 0, 0, 0, device.error().code});
        return device.error().code;
    }
    Progress progress;
    progress.kind = "shredf";
    progress.file = fileNumber;
    progress.done = doneBase;
    progress.total = total;
    int result = 0;
    if (cp.count > 0)
        result = shredFile(**device, name, cp, progress, false);
    device->reset();
    if (result == 0)
        (void) ::unlinkat(folderFd, name.c_str(), 0);
    return result;
}

int Shredder::eraseFreeSpace(const std::string &mountPoint, int rootFd)
{
    const bool startup = rootFd >= 0 ? isStartupRoot(rootFd) : mountPoint == "/";
    UniqueFd base;
    if (int err = openFillBase(mountPoint, rootFd, startup, &base)) {
        m_reporter.report(Progress{"createtmpd", 0, 0, 0, 0, 0, 0, err});
        return err;
    }
    if (int rc = removeFillFolder(base.get(), false))
        return rc;

    const bool root = m_env.effectiveUid == 0;
    if (::mkdirat(base.get(), FillFolderName, 0700) != 0) {
        int err = errno;
        m_reporter.report(Progress{"createtmpd", 0, 0, 0, 0, 0, 0, err});
        return err;
    }
    int fd = ::openat(base.get(), FillFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        m_reporter.report(Progress{"createtmpd", 0, 0, 0, 0, 0, 0, err});
        return err;
    }
    UniqueFd folder(fd);
    // The folder stays locked while the erase runs, so that a clean-up (the
    // daemon runs one whenever it starts) or a second erase of this volume
    // leaves the fill files alone. One of them may have removed the new
    // folder before the lock was taken: then the erase starts over.
    if (::flock(fd, LOCK_EX) == 0) {
        struct stat opened
        {};
        struct stat named
        {};
        if (::fstat(fd, &opened) != 0
            || ::fstatat(base.get(), FillFolderName, &named, AT_SYMLINK_NOFOLLOW) != 0
            || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
            return FolderRemoved;
    }

    // Everything below happens inside the folder's descriptor; the folder
    // and its files are removed on every way out.
    auto removeAll = [&]() { (void) removeFillFolder(base.get(), true, fd); };

    // Blocks freed by a deletion just before the erase count as free only
    // once the journal has committed it; until then the fill cannot have them.
    (void) ::syncfs(fd);
    struct statvfs vfs
    {};
    if (::fstatvfs(fd, &vfs) != 0) {
        int err = errno;
        removeAll();
        return err;
    }
    const uint64_t blockBytes = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    const uint64_t chunk = m_options.chunkBytes ? m_options.chunkBytes : 4096;
    const uint64_t available = fillableBlocks(vfs, root, startup);
    const uint64_t chunks = available * blockBytes / chunk;
    const uint64_t total = chunk * chunks;
    const long bits = ::fpathconf(fd, _PC_FILESIZEBITS);
    const bool largeFiles = bits < 0 || bits > 41;
    uint64_t memory = m_hooks.physicalMemory;
    if (memory == 0)
        memory = uint64_t(::sysconf(_SC_PHYS_PAGES)) * uint64_t(::sysconf(_SC_PAGESIZE));
    const FillPlan plan
        = fillPlan(total, startup || (m_options.manyFiles && largeFiles), largeFiles, memory);

    // Allocation.
    bool volumeFull = false;
    uint64_t allocated = 0;
    uint64_t made = 0;
    int result = 0;
    for (uint64_t i = 0; i < plan.count && !stopRequested(); ++i) {
        const std::string name = std::to_string(i);
        int f = ::openat(
            fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f < 0) {
            result = errno;
            m_reporter.report(Progress{"createtmp", 0, 0, 0, 0, 0, 0, result});
            break;
        }
        UniqueFd file(f);
        uint64_t size = plan.fileBytes;
        const bool last = i + 1 == plan.count;
        if (last) {
            struct statvfs now
            {};
            if (::fstatvfs(fd, &now) == 0) {
                uint64_t avail = fillableBlocks(now, root, startup);
                size = avail > 0 ? (avail - 1) * (now.f_frsize ? now.f_frsize : now.f_bsize) : 0;
            } else {
                size = total > allocated ? total - allocated : 0;
            }
        }
        m_reporter.report(Progress{"shreda", 0, 0, 0, chunk, allocated, total, 0});
        bool reserved = false;
        if (size > 0) {
            if (::fallocate(f, 0, 0, off_t(size)) != 0) {
                m_env.record("DEBUG,prealloc of %lld bytes for file %d failed with %d.",
                             {(long long) size, int(i), errno});
            } else {
                struct stat st
                {};
                if (::fstat(f, &st) == 0 && st.st_blocks == 0)
                    m_env.record("DEBUG,prealloc of %lld bytes for file %d failed to make the "
                                 "reserve.",
                                 {(long long) size, int(i)});
                else
                    reserved = true;
            }
        }
        bool allocationEnds = false;
        if (!reserved) {
            // Touch every block once so the file system hands it out.
            static const char zeros[4] = {};
            uint64_t writes = 0;
            for (uint64_t at = 0; at < std::max<uint64_t>(size, 1); at += blockBytes) {
                ssize_t n = ::pwrite(f, zeros, sizeof zeros, off_t(at));
                if (n < 0 && errno == EIO)
                    n = ::pwrite(f, zeros, sizeof zeros, off_t(at));
                if (n < 0) {
                    // The plan counts space the file system keeps for itself;
                    // a full volume is where the fill was going anyway.
                    volumeFull = errno == ENOSPC;
                    allocationEnds = true;
                    break;
                }
                if (++writes % 64 == 0)
                    m_reporter.report(Progress{"shreda", 0, 0, 0, chunk, allocated + at, total, 0});
                if (stopRequested())
                    break;
            }
        }
        allocated += size;
        ++made;
        if (allocationEnds)
            break;
    }
    if (made < plan.count && !volumeFull) {
        int code = stopRequested() ? Stopped : 23;
        if (result == 0)
            m_reporter.report(Progress{"createtmp", 0, 0, 0, 0, 0, 0, code});
        removeAll();
        return result ? result : code;
    }

    // Overwrite.
    if (plan.count != 1)
        m_reporter.report(Progress{"sync", 0, 0, 0, chunk, 0, chunks, 0});
    // Written out so the fill files hold their blocks before the rest is
    // taken.
    (void) ::syncfs(fd);

    // The rest of the free space goes to one more file, erased first and
    // removed at once, so the volume is full only for that short while. The
    // startup volume keeps what it holds back for the running system.
    ReservedPool pool(fd, m_env.mounts.sysfsRoot);
    if (!startup) {
        if (root)
            pool.empty();
        const std::string name = std::to_string(made);
        int f = ::openat(
            fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f < 0) {
            result = errno;
            m_reporter.report(Progress{"createtmp", 0, 0, 0, 0, 0, 0, result});
            removeAll();
            return result;
        }
        UniqueFd file(f);
        const uint64_t size = takeRemainingSpace(f, blockBytes);
        file.reset();
        // One write a pass when it is small: each write into preallocated
        // blocks may split the file's extents, which needs blocks the full
        // volume no longer has.
        const uint64_t oneWrite = 64 * MiB;
        result = eraseFillFile(fd,
                               name,
                               mountPoint,
                               size <= oneWrite ? ChunkPlan{size, size ? 1u : 0u, 0}
                                                : ChunkPlan{chunk, size / chunk, size % chunk},
                               made == 1 ? 0 : int(made),
                               0,
                               chunks);
        pool.restore();
        if (result != 0) {
            removeAll();
            return result;
        }
    }

    uint64_t doneBase = 0;
    for (uint64_t i = 0; i < made && result == 0; ++i) {
        const std::string name = std::to_string(i);
        struct stat st
        {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            result = errno ? errno : EPERM;
            m_reporter.report(Progress{"alloctmp", 0, 0, 0, 0, 0, 0, result});
            break;
        }
        uint64_t size = st.st_size ? uint64_t(st.st_size) : uint64_t(st.st_blocks) * 512;
        ChunkPlan cp{chunk, size / chunk, size % chunk};
        result
            = eraseFillFile(fd, name, mountPoint, cp, made == 1 ? 0 : int(i + 1), doneBase, chunks);
        doneBase += cp.count;
    }
    removeAll();
    return result;
}

} // namespace

uint64_t fillableBlocks(const struct statvfs &vfs, bool root, bool startupVolume)
{
    return root && !startupVolume ? uint64_t(vfs.f_bfree) : uint64_t(vfs.f_bavail);
}

FillPlan fillPlan(uint64_t totalBytes, bool manySmall, bool largeFiles, uint64_t physicalMemory)
{
    auto evenCount = [](uint64_t total, uint64_t size) {
        uint64_t n = (total + size - 1) / size;
        return n + (n & 1);
    };
    if (manySmall) {
        const uint64_t memory = std::clamp<uint64_t>(physicalMemory, 2 * GiB, 4 * GiB);
        uint64_t count = std::min(evenCount(totalBytes, 2 * MiB), memory / (2 * MiB) + 1);
        return {2 * MiB, std::max<uint64_t>(count, 1)};
    }
    if (!largeFiles && totalBytes > 2 * GiB)
        return {2 * GiB, evenCount(totalBytes, 2 * GiB)};
    return {totalBytes, 1};
}

ChunkPlan chunksForSize(uint64_t size, uint64_t chunk)
{
    if (chunk == 0 || size < chunk)
        return {size, size ? 1u : 0u, 0};
    return {chunk, size / chunk, size % chunk};
}

int runKrse(const std::vector<std::string> &args, ToolEnvironment &env, const ShredHooks &hooks)
{
    ParsedCommandLine cl = parseOptions(args, "B:CF:Lb:cfhmn:pqsu:z");
    ShredOptions options;
    for (const ParsedOption &o : cl.options) {
        switch (o.letter) {
        case 'B':
            env.loadStrings(o.value);
            break;
        case 'C':
            options.cleanup = true;
            break;
        case 'F': {
            char *end = nullptr;
            errno = 0;
            const long fd = std::strtol(o.value.c_str(), &end, 10);
            struct stat st
            {};
            // A folder open on a descriptor above the standard three.
            if (errno == 0 && end != o.value.c_str() && *end == '\0' && fd > 2 && fd <= INT_MAX
                && ::fstat(int(fd), &st) == 0 && S_ISDIR(st.st_mode))
                options.volumeRoot = int(fd);
            else
                options.volumeRootBad = true;
            break;
        }
        case 'L':
            options.lowPriority = true;
            break;
        case 'b': {
            char *end = nullptr;
            long long v = std::strtoll(o.value.c_str(), &end, 0);
            if (v > 511 && v % 512 == 0)
                options.chunkBytes = uint64_t(v);
            break;
        }
        case 'c':
            options.manyFiles = true;
            break;
        case 'f':
            options.freeSpace = true;
            break;
        case 'h':
            options.method = Method::Gutmann;
            break;
        case 'm':
            options.method = Method::SevenPass;
            break;
        case 'n': {
            long long n = std::strtoll(o.value.c_str(), nullptr, 0);
            options.method = Method::Random;
            options.randomPasses = n > 0 && n < 1000 ? unsigned(n) : 1;
            break;
        }
        case 'p':
            options.quiet = false;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 's':
            options.method = Method::Random;
            options.randomPasses = 1;
            break;
        case 'u':
            if (!options.userPatternSet) {
                if (auto p = parseUserPattern(o.value)) {
                    options.userPattern = *p;
                    options.userPatternSet = true;
                }
            }
            if (options.userPatternSet)
                options.method = Method::User;
            break;
        case 'z':
            options.method = Method::Zeros;
            break;
        }
    }
    if (!options.freeSpace)
        options.manyFiles = false;
    if (options.lowPriority && env.changePriority)
        setLowIoPriority();
    if (env.installSignalHandlers)
        installStopHandlers();

    Shredder shredder(env, options, hooks, cl.operands.size() > 1);
    if (options.cleanup) {
        (void) shredder.cleanUpAllVolumes();
        return 0;
    }
    if (cl.error || cl.operands.empty())
        return exitStatusForCode(env.fatal(ToolCode::BadUsage, "No input files specified."));
    // The volume's folder goes with a free-space erase of that one volume.
    if (options.volumeRootBad
        || (options.volumeRoot >= 0 && (!options.freeSpace || cl.operands.size() != 1)))
        return exitStatusForCode(
            env.fatal(ToolCode::BadUsage, "-F takes an open folder, with -f and one operand."));

    int result = 0;
    for (const std::string &operand : cl.operands) {
        int rc = shredder.shredPath(operand);
        if (rc != 0)
            result = rc;
    }
    if (result != 0) {
        if (!options.quiet)
            env.warn(result, "Shred failed.");
        // A code whose low byte is 0 must still read as a failure.
        return exitStatusForCode(result) ? exitStatusForCode(result) : 1;
    }
    return 0;
}

} // namespace kr::krse
