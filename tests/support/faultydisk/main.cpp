// kr-faultydisk: serves one image file as the single file "disk" of a FUSE
// mount, with direct I/O, and makes listed 512-byte sectors fail reads, fail
// writes, fail the first reads, fail reads until rewritten, answer slowly,
// or hold reads until the map lets them go. Every write request is logged as
// "<offset> <length> ok|eio" (bytes), every read that starts to wait on a
// hold as "<offset> <length> held". The fault map file is re-read when it
// changes (checked at each request) and on SIGHUP, which also wakes the held
// reads at once; SIGINT and SIGTERM end the program and unmount (held reads
// then fail). Runs in the foreground.

#define FUSE_USE_VERSION 312

#include "platform/fileio.h"
#include "tests/support/faultmap.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <fuse.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using kr::test::FaultMap;

namespace {

constexpr const char *DiskPath = "/disk";

const char *Usage
    = "usage: kr-faultydisk [options] <image> <mount point>\n"
      "  --map FILE              fault map (read-fail <first> [count],\n"
      "                          write-fail <first> [count], slow <first> <count> <ms>,\n"
      "                          read-fail-times <first> <count> <n>,\n"
      "                          read-fail-until-write <first> [count])\n"
      "  --log FILE              append \"<offset> <length> ok|eio\" per write request\n"
      "  --read-fail FIRST[,COUNT]\n"
      "  --write-fail FIRST[,COUNT]\n"
      "  --slow FIRST,COUNT,MS   sectors of 512 bytes, delay in milliseconds\n"
      "  --parent-pid PID        end when the thread of PID that started us ends\n";

struct Server
{
    int imageFd = -1;
    uint64_t imageSize = 0;
    struct stat imageStat = {};
    int logFd = -1;

    std::string mapPath;
    FaultMap fixedFaults; // from the command line, always in force

    std::mutex mutex;
    FaultMap faults;
    struct stat mapStat = {};
    bool haveMapStat = false;
};

Server g_server;
// Held reads wait for a new map, or for the end, here (with the mutex).
std::condition_variable g_mapChanged;
bool g_ending = false;
// Signal handlers only write to this pipe; the reloader thread reads it.
int g_wake[2] = {-1, -1};
fuse *g_fuse = nullptr;

void onSignal(int signal)
{
    const int saved = errno;
    // As the library's own handler: the session ends.
    if (signal != SIGHUP && g_fuse)
        fuse_exit(g_fuse);
    const char what = signal == SIGHUP ? 'h' : 'x';
    if (::write(g_wake[1], &what, 1) != 1) {
        // A full pipe already holds a wake-up.
    }
    errno = saved;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Loads the map file when it changed; keeps the old map when the new text is
// bad (and says so). Called with the mutex held.
bool reloadMapLocked(bool force)
{
    if (g_server.mapPath.empty())
        return true;
    struct stat st;
    if (::stat(g_server.mapPath.c_str(), &st) != 0) {
        // No file: only the command-line faults.
        if (g_server.haveMapStat || force)
            g_server.faults = g_server.fixedFaults;
        g_server.haveMapStat = false;
        return true;
    }
    if (!force && g_server.haveMapStat && sameFile(st, g_server.mapStat))
        return true;
    auto text = kr::readFileText(g_server.mapPath);
    if (!text) {
        std::fprintf(stderr, "kr-faultydisk: %s\n", text.error().describe().c_str());
        return false;
    }
    auto map = FaultMap::parse(*text);
    g_server.mapStat = st;
    g_server.haveMapStat = true;
    if (!map) {
        std::fprintf(stderr, "kr-faultydisk: %s\n", map.error().describe().c_str());
        return false;
    }
    g_server.faults = g_server.fixedFaults;
    g_server.faults.merge(*map);
    return true;
}

// What the map says about a request that arrives now; a read is counted
// (for entries that fail a number of reads).
struct Verdict
{
    unsigned delayMs = 0;
    bool fails = false;
};

void logLine(uint64_t offset, uint64_t length, const char *what);

Verdict takeRequest(uint64_t offset, uint64_t length, bool write)
{
    std::unique_lock lock(g_server.mutex);
    reloadMapLocked(false);
    if (!write && g_server.faults.holdsRead(offset, length)) {
        logLine(offset, length, "held");
        g_mapChanged.wait(lock,
                          [&] { return g_ending || !g_server.faults.holdsRead(offset, length); });
        if (g_ending)
            return {0, true};
    }
    FaultMap &faults = g_server.faults;
    return {faults.delayMs(offset, length),
            write ? faults.failsWrite(offset, length) : faults.takeRead(offset, length)};
}

// Re-reads the map on SIGHUP and wakes the held reads; on SIGINT and
// SIGTERM lets them fail. Ends when the pipe's write end is closed.
void reloadOnSignals()
{
    for (;;) {
        char what = 0;
        const ssize_t n = ::read(g_wake[0], &what, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        {
            std::lock_guard lock(g_server.mutex);
            if (what == 'h')
                reloadMapLocked(true);
            else
                g_ending = true;
        }
        g_mapChanged.notify_all();
    }
}

void noteWritten(uint64_t offset, uint64_t length)
{
    std::lock_guard lock(g_server.mutex);
    g_server.faults.noteWrite(offset, length);
}

void logLine(uint64_t offset, uint64_t length, const char *what)
{
    if (g_server.logFd < 0)
        return;
    char line[80];
    int n = std::snprintf(line,
                          sizeof line,
                          "%llu %llu %s\n",
                          static_cast<unsigned long long>(offset),
                          static_cast<unsigned long long>(length),
                          what);
    // One write(2) with O_APPEND keeps lines whole across threads.
    if (::write(g_server.logFd, line, static_cast<size_t>(n)) != n)
        std::fprintf(stderr, "kr-faultydisk: cannot log a request: %s\n", std::strerror(errno));
}

void waitFor(unsigned ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void *fdInit(fuse_conn_info *, fuse_config *cfg)
{
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->entry_timeout = 1;
    cfg->attr_timeout = 1;
    cfg->negative_timeout = 0;
    return nullptr;
}

int fdGetattr(const char *path, struct stat *st, fuse_file_info *)
{
    std::memset(st, 0, sizeof *st);
    st->st_uid = g_server.imageStat.st_uid;
    st->st_gid = g_server.imageStat.st_gid;
    st->st_atim = g_server.imageStat.st_atim;
    st->st_mtim = g_server.imageStat.st_mtim;
    st->st_ctim = g_server.imageStat.st_ctim;
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, DiskPath) == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(g_server.imageSize);
        st->st_blksize = 512;
        st->st_blocks = static_cast<blkcnt_t>((g_server.imageSize + 511) / 512);
        return 0;
    }
    return -ENOENT;
}

int fdReaddir(
    const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, DiskPath + 1, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int fdOpen(const char *path, fuse_file_info *fi)
{
    if (std::strcmp(path, DiskPath) != 0)
        return -ENOENT;
    // No page cache: each read and write comes here and meets the map.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int fdRead(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *)
{
    if (std::strcmp(path, DiskPath) != 0)
        return -ENOENT;
    if (offset < 0)
        return -EINVAL;
    uint64_t start = static_cast<uint64_t>(offset);
    if (start >= g_server.imageSize || size == 0)
        return 0;
    uint64_t length = std::min<uint64_t>(size, g_server.imageSize - start);
    Verdict verdict = takeRequest(start, length, false);
    waitFor(verdict.delayMs);
    if (verdict.fails)
        return -EIO;
    auto got = kr::preadFull(g_server.imageFd, buf, length, start);
    if (!got)
        return -got.error().code;
    return static_cast<int>(*got);
}

int fdWrite(const char *path, const char *buf, size_t size, off_t offset, fuse_file_info *)
{
    if (std::strcmp(path, DiskPath) != 0)
        return -ENOENT;
    if (offset < 0)
        return -EINVAL;
    uint64_t start = static_cast<uint64_t>(offset);
    if (size == 0)
        return 0;
    // The disk has a fixed size, as a real one.
    if (start >= g_server.imageSize)
        return -ENOSPC;
    uint64_t length = std::min<uint64_t>(size, g_server.imageSize - start);
    Verdict verdict = takeRequest(start, length, true);
    waitFor(verdict.delayMs);
    logLine(start, length, verdict.fails ? "eio" : "ok");
    if (verdict.fails)
        return -EIO;
    kr::Status written = kr::pwriteFull(g_server.imageFd, buf, length, start);
    if (!written)
        return -written.error().code;
    noteWritten(start, length);
    return static_cast<int>(length);
}

int fdTruncate(const char *path, off_t size, fuse_file_info *)
{
    if (std::strcmp(path, DiskPath) != 0)
        return -ENOENT;
    return static_cast<uint64_t>(size) == g_server.imageSize ? 0 : -EPERM;
}

int fdFsync(const char *path, int, fuse_file_info *)
{
    if (std::strcmp(path, DiskPath) != 0)
        return -ENOENT;
    if (g_server.logFd >= 0) {
        static const char line[] = "0 0 flush\n";
        if (::write(g_server.logFd, line, sizeof line - 1) != ssize_t(sizeof line - 1))
            std::fprintf(stderr, "kr-faultydisk: cannot log a flush: %s\n", std::strerror(errno));
    }
    return ::fdatasync(g_server.imageFd) == 0 ? 0 : -errno;
}

int fdFlush(const char *, fuse_file_info *)
{
    return 0;
}

// "FIRST,COUNT,..." from the command line as a map line.
bool addOption(FaultMap &faults, const char *kind, const char *value)
{
    std::string line = std::string(kind) + " " + value;
    std::replace(line.begin(), line.end(), ',', ' ');
    auto parsed = FaultMap::parse(line);
    if (!parsed) {
        std::fprintf(
            stderr, "kr-faultydisk: --%s %s: %s\n", kind, value, parsed.error().message.c_str());
        return false;
    }
    faults.merge(*parsed);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string logPath;
    long parentPid = 0;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (arg == "--map" && hasValue) {
            g_server.mapPath = argv[++i];
        } else if (arg == "--log" && hasValue) {
            logPath = argv[++i];
        } else if ((arg == "--read-fail" || arg == "--write-fail" || arg == "--slow") && hasValue) {
            if (!addOption(g_server.fixedFaults, arg.c_str() + 2, argv[++i]))
                return 2;
        } else if (arg == "--parent-pid" && hasValue) {
            parentPid = std::atol(argv[++i]);
        } else if (arg.starts_with("-")) {
            std::fprintf(
                stderr, "kr-faultydisk: unknown or incomplete option %s\n%s", arg.c_str(), Usage);
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const std::string &image = positional[0];
    const std::string &mountPoint = positional[1];

    if (parentPid > 0) {
        // Set first, then check: a parent gone before the prctl is seen.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parentPid)
            return 1;
    }

    auto imageFd = kr::openFile(image, O_RDWR);
    if (!imageFd) {
        std::fprintf(stderr, "kr-faultydisk: %s\n", imageFd.error().describe().c_str());
        return 1;
    }
    g_server.imageFd = imageFd->get();
    if (::fstat(g_server.imageFd, &g_server.imageStat) != 0
        || !S_ISREG(g_server.imageStat.st_mode)) {
        std::fprintf(stderr, "kr-faultydisk: %s is not an image file\n", image.c_str());
        return 1;
    }
    g_server.imageSize = static_cast<uint64_t>(g_server.imageStat.st_size);

    kr::UniqueFd logFd;
    if (!logPath.empty()) {
        auto opened = kr::openFile(logPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (!opened) {
            std::fprintf(stderr, "kr-faultydisk: %s\n", opened.error().describe().c_str());
            return 1;
        }
        logFd = std::move(*opened);
        g_server.logFd = logFd.get();
    }

    g_server.faults = g_server.fixedFaults;
    if (!reloadMapLocked(true))
        return 2;

    fuse_operations ops = {};
    ops.init = fdInit;
    ops.getattr = fdGetattr;
    ops.readdir = fdReaddir;
    ops.open = fdOpen;
    ops.read = fdRead;
    ops.write = fdWrite;
    ops.truncate = fdTruncate;
    ops.fsync = fdFsync;
    ops.flush = fdFlush;

    // auto_unmount: a helper removes the mount even if this program is
    // killed. allow_other lets root's loop driver use the file; only root may
    // set it without /etc/fuse.conf.
    std::string options = "fsname=kr-faultydisk,subtype=krfaulty,auto_unmount";
    if (::geteuid() == 0)
        options += ",allow_other";
    std::string argv0 = argv[0], dashO = "-o";
    char *fuseArgv[] = {argv0.data(), dashO.data(), options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!fs)
        return 1;
    if (fuse_mount(fs, mountPoint.c_str()) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    if (::pipe2(g_wake, O_CLOEXEC) != 0 || ::fcntl(g_wake[1], F_SETFL, O_NONBLOCK) != 0) {
        fuse_unmount(fs);
        fuse_destroy(fs);
        return 1;
    }
    g_fuse = fs;
    std::thread reloader(reloadOnSignals);
    // The library's handlers are replaced by ours, which end the session as
    // they do (SIGHUP re-reads the map instead); without SA_RESTART, so a
    // thread waiting for a request sees the end.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    for (int signal : {SIGHUP, SIGINT, SIGTERM})
        ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    fuse_loop_config *loopConfig = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(loopConfig, 0);
    int rc = fuse_loop_mt(fs, loopConfig);
    fuse_loop_cfg_destroy(loopConfig);
    for (int signal : {SIGHUP, SIGINT, SIGTERM})
        ::signal(signal, SIG_DFL);
    ::close(g_wake[1]);
    reloader.join();
    g_fuse = nullptr;
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc == 0 ? 0 : 1;
}
