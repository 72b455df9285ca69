/*
 * Runs one child process per Command and turns its terminal output into lines for handlers on the
 * main thread. startWithArgs() spawns the child and detaches a reader thread, which appends raw
 * bytes to m_buffer and posts calls of the output handler; that handler pulls lines with
 * getLine(). When reading ends, the thread reaps the child, records how it ended and posts
 * didExit(), which settles the result dictionary and picks the ending handler. Descriptors and the
 * user to run as must be set before the start. A registry maps serials to weak references, so that
 * a later request can find its command.
 */
#include "daemon/command.h"

#include "daemon/controller.h"
#include "daemon/localized.h"
#include "daemon/server.h"
#include "platform/fileio.h"
#include "platform/runloop.h"
#include "platform/spawn.h"

#include <cerrno>
#include <csignal>
#include <map>
#include <thread>

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr size_t kChunk = 16384;
// Read text is erased from the front of the buffer only once this many bytes have piled up, so
// that short lines do not each shift the rest.
constexpr size_t kCompactAfter = 1024;

struct Registry
{
    std::mutex mutex;
    std::map<int32_t, std::weak_ptr<Command>> commands;
    int32_t counter = 0;
};

Registry &registry()
{
    // Never deleted, so that a command whose last reference goes away late, on a detached thread,
    // still finds the mutex and the map.
    static Registry *r = new Registry;
    return *r;
}

void logLine(unsigned level, const std::string &text)
{
    HelperServer::shared().log(level, text);
}

// For the log only: {"tool", "My Disk"} gives tool "My Disk" and a trailing space. Quotes inside
// an argument are not escaped; the child gets the vector itself, not this text.
std::string quoted(const std::vector<std::string> &argv)
{
    std::string out;
    for (const std::string &a : argv)
        out += (a.find(' ') != std::string::npos ? "\"" + a + "\"" : a) + " ";
    return out;
}

} // namespace

std::string abnormalExitText(int number)
{
    return localizedDaemonFormat("An unrecoverable error occurred. (Abnormal exit: %d)", {number});
}

// Takes only the serial; the registry entry needs the shared_ptr to exist, so create() adds it.
// "error" starts out empty, which didExit() reads as no error recorded.
Command::Command(std::string path, bool lineMode)
    : m_path(std::move(path))
    , m_lineMode(lineMode)
    , m_results(Value::dictionary({{"error", ""}}))
{
    std::lock_guard lock(registry().mutex);
    m_serial = ++registry().counter;
}

Command::~Command()
{
    std::lock_guard lock(registry().mutex);
    auto it = registry().commands.find(m_serial);
    if (it != registry().commands.end() && it->second.expired())
        registry().commands.erase(it);
}

std::shared_ptr<Command> Command::create(std::string path, bool lineMode)
{
    std::shared_ptr<Command> command(new Command(std::move(path), lineMode));
    // Locked only after the construction: the constructor takes the same non-recursive mutex for
    // the serial, so an earlier lock would deadlock.
    std::lock_guard lock(registry().mutex);
    registry().commands[command->m_serial] = command;
    return command;
}

std::shared_ptr<Command> Command::commandWithSerial(int32_t serial)
{
    std::lock_guard lock(registry().mutex);
    auto it = registry().commands.find(serial);
    // An expired entry gives null just as an unknown serial does; a live one comes back as a
    // strong reference.
    return it == registry().commands.end() ? nullptr : it->second.lock();
}

std::string Command::shortName() const
{
    const size_t slash = m_path.rfind('/');
    return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

void Command::setHandlers(Handler output, Handler end)
{
    m_output = std::move(output);
    m_end = std::move(end);
}

std::vector<std::string> Command::buildArguments(const std::string &path,
                                                 const std::vector<Value> &args)
{
    // The path is argv[0]. With path p, the arguments "-a", "" and ["-b", "x"] give p, -a, -b, x:
    // arrays are flattened by one level, and an empty text vanishes instead of reaching the child
    // as an empty argument.
    std::vector<std::string> argv{path};
    for (const Value &arg : args) {
        if (arg.isString()) {
            if (!arg.asString().empty())
                argv.push_back(arg.asString());
        } else if (arg.isArray()) {
            for (const Value &item : arg.asArray())
                if (item.isString() && !item.asString().empty())
                    argv.push_back(item.asString());
        } else {
            logLine(15, "start_with_args: argument type not supported");
        }
    }
    return argv;
}

void Command::passDescriptor(UniqueFd fd, int number)
{
    m_descriptors.emplace_back(std::move(fd), number);
}

void Command::runAsUser(uid_t uid, gid_t gid, std::vector<gid_t> groups)
{
    m_runAs = User{uid, gid, std::move(groups)};
}

bool Command::startWithArgs(const std::vector<Value> &args)
{
    const std::vector<std::string> argv = buildArguments(m_path, args);
    logLine(15, "Starting: " + quoted(argv));
    SpawnOptions options;
    options.argv = argv;
    options.program = m_path;
    if (m_runAs) {
        std::string groups;
        for (gid_t g : m_runAs->groups)
            groups += (groups.empty() ? "" : ",") + std::to_string(g);
        // setpriv changes the identity and then executes the real command, whose whole vector
        // follows "--" so that none of it is read as a setpriv option. Groups 4 and 24 become
        // --groups=4,24; an empty list takes --clear-groups, so that the daemon's own groups are
        // not passed on.
        options.argv = {"setpriv",
                        "--reuid=" + std::to_string(m_runAs->uid),
                        "--regid=" + std::to_string(m_runAs->gid),
                        groups.empty() ? "--clear-groups" : "--groups=" + groups,
                        "--inh-caps=-all",
                        "--no-new-privs",
                        "--"};
        options.argv.insert(options.argv.end(), argv.begin(), argv.end());
        options.program = "setpriv";
    }
    for (const auto &[fd, number] : m_descriptors)
        options.descriptors.emplace_back(fd.get(), number);
    options.pseudoTerminal = true;
    termios settings{};
    ::cfmakeraw(&settings);
    // Raw mode had switched output processing off. With it on again, the child's newline arrives
    // as CR LF, and getLine() takes either character as a line end.
    settings.c_oflag |= OPOST | ONLCR;
    // With echo on, what writeString() sends would come back as if the child had printed it.
    settings.c_lflag &= ~(ECHO | ECHONL);
    if (m_lineMode)
        settings.c_lflag |= ICANON;
    options.terminalSettings = settings;
    auto child = spawnProcess(options);
    // Closes the daemon's copies whether or not the spawn worked. It has to follow spawnProcess(),
    // as the options carry only the raw descriptor numbers.
    m_descriptors.clear();
    if (!child) {
        logLine(1, "start_with_args command failed: " + child.error().describe());
        std::lock_guard lock(registry().mutex);
        m_serial = -1;
        return false;
    }
    {
        std::lock_guard lock(m_lock);
        m_pid = child->pid;
        m_terminal = child->terminal.release();
    }
    // The reader works on its own copies, so its blocking read and wait need no lock.
    const int fd = m_terminal;
    const pid_t pid = m_pid;
    try {
        // The captured shared_ptr keeps the command alive until the thread ends, even when every
        // other owner has let go.
        std::thread([self = shared_from_this(), fd, pid] { self->readerLoop(fd, pid); }).detach();
    } catch (const std::system_error &) {
        logLine(1, "pthread_create failed");
        ::kill(pid, SIGKILL);
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        m_serial = -1;
        return false;
    }
    return true;
}

void Command::readerLoop(int fd, pid_t pid)
{
    std::vector<char> chunk(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            {
                std::lock_guard lock(m_lock);
                m_buffer.append(chunk.data(), static_cast<size_t>(n));
            }
            if (m_output && !busy) {
                RunLoop::main().perform([self = shared_from_this()] {
                    // Both are asked again on the main thread, as they may have changed since the
                    // post. Once the end is recorded, didExit() makes the last output call itself.
                    if (!self->busy && !self->terminated())
                        self->m_output(*self);
                });
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A pseudo-terminal answers EIO once the child side is closed.
        if (n < 0 && errno != EIO && HelperServer::shared().debugLevel() > 0)
            logLine(3, "Channel read error " + std::to_string(errno) + " for " + m_path);
        break;
    }
    // The terminal can close before the child has ended; the wait then blocks this thread and not
    // the main one.
    auto status = waitForExit(pid);
    {
        // writeString() holds this lock while it writes, so closing the terminal and clearing
        // m_terminal in one step keeps a write from reaching a closed or reused descriptor number.
        std::lock_guard lock(m_lock);
        if (status) {
            if (status->signaled) {
                // terminate() sends SIGINT too, so it is only noted here; didExit() tells the two
                // cases apart by m_cancelled.
                if (status->signal == SIGINT)
                    m_interrupted = true;
                else {
                    m_abnormal = true;
                    // Holds the signal number here but the exit code below; m_abnormal says which.
                    m_exitStatus = status->signal;
                    logLine(3,
                            "Abnormal exit " + std::to_string(status->signal) + " for " + m_path);
                }
            } else if (status->code != 0) {
                m_exitStatus = status->code;
                logLine(3, "Exit status " + std::to_string(status->code) + " for " + m_path);
            }
        }
        ::close(fd);
        m_terminal = -1;
        m_pid = -1;
        m_didEnd = true;
    }
    logLine(15, shortName() + " terminated.");
    RunLoop::main().perform([self = shared_from_this()] { self->didExit(); });
}

void Command::didExit()
{
    // What is left of the output is read before the end is judged.
    if (m_output && !busy)
        m_output(*this);
    bool cancelled;
    {
        std::lock_guard lock(m_lock);
        cancelled = m_cancelled;
    }
    // Read after the last output call, which may just have recorded an error.
    const bool hasError = !m_results["error"].toString().empty();
    // A death by signal replaces an error already recorded, even after a cancel; an exit code does
    // not. Exit code 8 with an error from the output handler keeps that error, while signal 11
    // turns it into "failed".
    if (m_abnormal) {
        m_results.set("error", "failed");
        m_results.set("info", abnormalExitText(m_exitStatus));
    } else if (!cancelled && m_interrupted) {
        // Interrupted by someone other than the daemon: not a success.
        m_results.set("error", "failed");
        m_results.set("info", abnormalExitText(SIGINT));
    } else if (!cancelled && m_exitStatus != 0 && !hasError) {
        m_results.set("error", "failed");
        m_results.set("info", shortName() + " ended with status " + std::to_string(m_exitStatus));
    }
    // An aborted command never reaches m_end; without a delegate it ends with no handler called.
    if (wasAborted.load()) {
        if (m_delegate)
            m_delegate->handleCommandCancelled(*this);
    } else if (m_end) {
        m_end(*this);
    }
}

std::optional<std::string> Command::getLine()
{
    std::optional<std::string> line;
    {
        std::lock_guard lock(m_lock);
        // With "one\r\ntwo" in the buffer, the first call returns "one" and moves m_readPos to 5;
        // the next finds no line end and returns none, and "two" waits for the rest of its line.
        const size_t end = m_buffer.find_first_of("\r\n", m_readPos);
        if (end == std::string::npos)
            return std::nullopt;
        line = m_buffer.substr(m_readPos, end - m_readPos);
        size_t next = m_buffer.find_first_not_of("\r\n", end);
        if (next == std::string::npos)
            next = m_buffer.size();
        if (next < kCompactAfter) {
            m_readPos = next;
        } else {
            m_buffer.erase(0, next);
            m_readPos = 0;
        }
    }
    if (HelperServer::shared().debugLevel() > 1)
        logLine(15, "> " + *line);
    return line;
}

bool Command::writeString(const std::string &text)
{
    std::lock_guard lock(m_lock);
    if (m_terminal < 0)
        return false;
    auto written = writeFull(m_terminal, text.data(), text.size());
    if (!written) {
        logLine(1, "write failed with " + std::to_string(written.error().code) + " for " + m_path);
        return false;
    }
    logLine(15, "< " + text);
    return true;
}

void Command::terminate()
{
    {
        std::lock_guard lock(m_lock);
        // Set before the signal goes out and under the lock the reader needs to record the end, so
        // didExit() sees the cancel.
        m_cancelled = true;
        logLine(15, "Terminating " + shortName());
        if (m_pid < 0) {
            doAbort.store(true);
        } else if (::kill(m_pid, SIGINT) != 0) {
            logLine(1, "kill failed with " + std::to_string(errno) + "!");
        }
    }
    // Called without the lock, so the handler may use terminating() or kill(), which take it
    // themselves.
    if (m_termination) {
        try {
            m_termination();
        } catch (const std::exception &e) {
            logLine(1, std::string("Exception @ 1: ") + e.what());
        }
    }
}

void Command::endKRCommand()
{
    {
        std::lock_guard lock(m_lock);
        // A command with a running child ends through its reader thread instead. A second call
        // finds m_didEnd set and does nothing. Unlike didExit(), this path does not judge the
        // results, so the job has to record its own error first.
        if (m_didEnd || m_pid >= 0)
            return;
        m_didEnd = true;
    }
    RunLoop::main().perform([self = shared_from_this()] {
        if (self->wasAborted.load()) {
            if (self->m_delegate)
                self->m_delegate->handleCommandCancelled(*self);
        } else if (self->m_end) {
            self->m_end(*self);
        }
    });
}

void Command::kill()
{
    std::lock_guard lock(m_lock);
    // The test matters: kill() with -1 would signal every process the daemon can reach.
    // m_cancelled stays as it was, so the end counts as abnormal.
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
}

bool Command::terminating() const
{
    std::lock_guard lock(m_lock);
    return m_cancelled;
}

bool Command::terminated() const
{
    std::lock_guard lock(m_lock);
    return m_didEnd;
}

Value Command::proxyArgs(Value payload) const
{
    if (const Value *uid = m_params.find("$uid$"))
        payload.set("$uid$", *uid);
    return payload;
}

} // namespace kr
