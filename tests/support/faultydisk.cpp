/*
 * Runs the faulty disk program as a child process and steers it through files in a temporary
 * directory. start() writes the map, spawns the program and waits for its mount; setMap() replaces
 * the map and signals the child; the queries parse the log whose path the program was given.
 * attachLoop() can put a loop device on the served file. stop(), which the destructor and move
 * assignment also run, takes this down from the top and frees the State, after which the methods
 * that read it must not be called.
 */
#include "tests/support/faultydisk.h"

#include "platform/fileio.h"
#include "tests/support/command.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#ifndef KR_FAULTYDISK_PROGRAM
#define KR_FAULTYDISK_PROGRAM "kr-faultydisk"
#endif

namespace kr::test {

using namespace std::chrono_literals;

// Lives on the heap, so moving a FaultyDisk moves one pointer and addresses into the State, such
// as the loop device's, stay valid. A null State means stopped or moved from. Since dir is the
// first member, it is destroyed last.
struct FaultyDisk::State
{
    TempDir dir;
    std::string mountPoint;
    std::string mapPath;
    std::string logPath;
    std::string outputPath;
    // -1 when there is no child to signal or wait for.
    pid_t pid = -1;
    std::optional<LoopDevice> loop;
};

namespace {

// A mounted file system has its own device number, so the mount is up once the directory's number
// differs from its parent's. A failed stat counts as not mounted.
bool isMounted(const std::string &mountPoint, const std::string &parent)
{
    struct stat inner, outer;
    return ::stat(mountPoint.c_str(), &inner) == 0 && ::stat(parent.c_str(), &outer) == 0
           && inner.st_dev != outer.st_dev;
}

// Waits up to `timeout` for the child to end; true when it has (and is reaped).
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means that there is no such child to wait for, for instance because it was reaped
        // before, and counts as ended.
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Made for the end of an error message: trailing newlines go, and a file that cannot be read gives
// an empty string.
std::string programOutput(const std::string &path)
{
    auto text = readFileText(path);
    std::string out = text ? *text : std::string();
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace

std::string faultyDiskProgram()
{
    const char *program = ::getenv("KR_FAULTYDISK");
    // A variable that is set but empty counts as unset.
    return program && *program ? program : KR_FAULTYDISK_PROGRAM;
}

FaultyDisk::FaultyDisk(std::unique_ptr<State> state)
    : m_state(std::move(state))
{}

FaultyDisk::FaultyDisk(FaultyDisk &&other) noexcept = default;

FaultyDisk &FaultyDisk::operator=(FaultyDisk &&other) noexcept
{
    // Without this check, assigning a disk to itself would stop it. Otherwise the old disk is
    // stopped first, while its State still holds the pid and mount point needed for that.
    if (this != &other) {
        (void) stop();
        m_state = std::move(other.m_state);
    }
    return *this;
}

FaultyDisk::~FaultyDisk()
{
    // A destructor cannot return the Status, so a failure is printed instead.
    Status stopped = stop();
    if (!stopped)
        std::fprintf(stderr, "testbed: %s\n", stopped.error().describe().c_str());
}

Result<FaultyDisk> FaultyDisk::start(const std::string &image, const FaultMap &map)
{
    auto state = std::make_unique<State>();
    state->mountPoint = state->dir.file("mnt");
    state->mapPath = state->dir.file("faults.map");
    state->logPath = state->dir.file("writes.log");
    state->outputPath = state->dir.file("output.txt");
    if (::mkdir(state->mountPoint.c_str(), 0755) != 0)
        return Error::fromErrno("cannot make the mount point", state->mountPoint);
    // Written before the spawn, so the path passed with --map names a complete file from the
    // start.
    if (Status written = writeFileAtomic(state->mapPath, map.toText()); !written)
        return written.error();

    std::string program = faultyDiskProgram();
    std::vector<std::string> args = {program,
                                     "--map",
                                     state->mapPath,
                                     "--log",
                                     state->logPath,
                                     "--parent-pid",
                                     std::to_string(::getpid()),
                                     image,
                                     state->mountPoint};
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, 1, state->outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sends standard error to the same file, which the errors below quote. It must follow the open
    // of descriptor 1, or it would copy the parent's output instead.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = ::posix_spawn(&state->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number rather than setting errno, and pid is not meaningful
    // after a failure.
    if (rc != 0) {
        state->pid = -1;
        return Error::posix(rc, "cannot start the faulty disk", program);
    }

    // From here the disk owns the child, so the error returns below clean up through its
    // destructor.
    FaultyDisk disk(std::move(state));
    State &s = *disk.m_state;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!isMounted(s.mountPoint, s.dir.path())) {
        int status = 0;
        if (::waitpid(s.pid, &status, WNOHANG) == s.pid) {
            // The child is already reaped and its number may be reused; -1 keeps stop() from
            // signalling it.
            s.pid = -1;
            return Error::make(ErrorDomain::Korvane,
                               ECHILD,
                               "the faulty disk ended before its mount came up: "
                                   + programOutput(s.outputPath),
                               image);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Read before stop(), which frees the State that s refers to.
            std::string output = programOutput(s.outputPath);
            (void) disk.stop();
            return Error::make(ErrorDomain::Korvane,
                               ETIMEDOUT,
                               "the faulty disk's mount did not come up: " + output,
                               image);
        }
        std::this_thread::sleep_for(5ms);
    }
    return disk;
}

std::string FaultyDisk::filePath() const
{
    return m_state->mountPoint + "/disk";
}

const std::string &FaultyDisk::mountPoint() const
{
    return m_state->mountPoint;
}

pid_t FaultyDisk::pid() const
{
    return m_state->pid;
}

Status FaultyDisk::setMap(const FaultMap &map)
{
    // The program notices the new file (a new inode) at its next request;
    // SIGHUP makes it read the file now, for the reads it holds.
    if (Status written = writeFileAtomic(m_state->mapPath, map.toText()); !written)
        return written;
    if (m_state->pid > 0 && ::kill(m_state->pid, SIGHUP) != 0)
        return Error::fromErrno("cannot signal the faulty disk", std::to_string(m_state->pid));
    return {};
}

// Counts log lines ending in " held"; a log that does not exist yet gives 0. clearWrites() resets
// this count too.
Result<size_t> FaultyDisk::heldReads() const
{
    auto text = readFileText(m_state->logPath);
    if (!text)
        return text.error().isPosix(ENOENT) ? Result<size_t>(size_t(0))
                                            : Result<size_t>(text.error());
    std::istringstream in(*text);
    size_t held = 0;
    for (std::string line; std::getline(in, line);)
        held += line.ends_with(" held") ? 1 : 0;
    return held;
}

Result<std::vector<WriteRecord>> FaultyDisk::writes() const
{
    auto text = readFileText(m_state->logPath);
    if (!text) {
        if (text.error().isPosix(ENOENT))
            return std::vector<WriteRecord>();
        return text.error();
    }
    std::vector<WriteRecord> records;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        WriteRecord record;
        std::string verdict;
        // Flush and held lines must also begin with two numbers, though they are left out of the
        // result. A line such as "4096 512 ok" is a good write; any word besides ok, flush and
        // held marks a failed one.
        if (!(fields >> record.offset >> record.length >> verdict))
            return Error::make(ErrorDomain::Korvane, EINVAL, "bad write log line", line);
        if (verdict == "flush" || verdict == "held")
            continue;
        record.failed = verdict != "ok";
        records.push_back(record);
    }
    return records;
}

Result<bool> FaultyDisk::flushedAfterLastWrite() const
{
    auto text = readFileText(m_state->logPath);
    if (!text)
        return text.error().isPosix(ENOENT) ? Result<bool>(false) : Result<bool>(text.error());
    std::istringstream in(*text);
    bool flushed = false;
    // The last line that is not a held read decides. A flush followed by held reads gives true; a
    // write after the flush, failed or not, gives false, as does an empty log.
    for (std::string line; std::getline(in, line);)
        if (!line.ends_with(" held"))
            flushed = line.ends_with(" flush");
    return flushed;
}

Status FaultyDisk::clearWrites()
{
    // Truncating rather than removing keeps the same file, so a descriptor already open on it
    // still leads to the log.
    if (::truncate(m_state->logPath.c_str(), 0) != 0 && errno != ENOENT)
        return Error::fromErrno("cannot clear the write log", m_state->logPath);
    return {};
}

Result<LoopDevice *> FaultyDisk::attachLoop(LoopOptions options)
{
    if (m_state->loop)
        return Error::posix(
            EBUSY, "the faulty disk already has a loop device", m_state->loop->path());
    // Set whatever the caller chose: direct I/O goes past the page cache of the backing file, so
    // reads reach the faulty disk instead of being met from memory.
    options.directIo = true;
    auto loop = LoopDevice::attach(filePath(), options);
    if (!loop)
        return loop.error();
    m_state->loop.emplace(std::move(*loop));
    // The device stays owned by the State; the pointer is valid until stop().
    return &*m_state->loop;
}

LoopDevice *FaultyDisk::loop()
{
    return m_state && m_state->loop ? &*m_state->loop : nullptr;
}

// May be called again, since a second call finds no State. The result tells only how detaching the
// loop device went; the later steps run regardless, and their failures are not returned.
Status FaultyDisk::stop()
{
    if (!m_state)
        return {};
    Status result;
    // Reads held by the map are let go first, so nothing waits on them.
    if (m_state->pid > 0)
        (void) setMap({});
    // Detached before the unmount because the loop device keeps the file on that mount open.
    if (m_state->loop) {
        result = m_state->loop->detach();
        m_state->loop.reset();
    }
    if (m_state->pid > 0) {
        // A lazy unmount never blocks on a request that hangs; the program
        // sees the session end and exits.
        runCommand("fusermount3 -u -z " + shellQuote(m_state->mountPoint));
        // Each wait gives the child time before a harsher step: 3 s after the unmount, 2 s after
        // SIGTERM, 5 s after SIGKILL.
        if (!waitForExit(m_state->pid, 3s)) {
            ::kill(m_state->pid, SIGTERM);
            if (!waitForExit(m_state->pid, 2s)) {
                ::kill(m_state->pid, SIGKILL);
                waitForExit(m_state->pid, 5s);
            }
        }
        m_state->pid = -1;
        // If the program died with the mount in place, drop it.
        if (isMountPoint(m_state->mountPoint))
            runCommand("umount -l " + shellQuote(m_state->mountPoint));
    }
    // Comes last because the steps above need the paths, and the temporary directory object goes
    // with it.
    m_state.reset();
    return result;
}

} // namespace kr::test
