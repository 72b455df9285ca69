/*
 * Runs a named job in a child process that takes on a client's identity, and carries messages
 * between it and the daemon. CallerWork::start runs the current program again with the job's name
 * and the credentials in its arguments, then sends the job's arguments as the first message. In
 * the child, callerWorkMain takes the identity, reads that message and calls the function found in
 * jobs(). Both sides share writeMessage and readMessage, so the framing has to change for both at
 * once. The daemon reads answers with receive(), which filters out log lines, and finish() or the
 * destructor reaps the child.
 */
#include "daemon/callerwork.h"

#include "daemon/archiveimage.h"
#include "daemon/callerfiles.h"
#include "daemon/spacerecovery.h"
#include "daemon/volumeops.h"
#include "platform/credentials.h"
#include "platform/plist.h"
#include "platform/spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kr {

namespace {

// The worker's end of the socket pair.
constexpr int kChannelDescriptor = 3;
// The largest message either side takes: a sector transfer fits.
constexpr uint32_t kMaxMessage = 64u << 20;

// Log lines one worker may write into the daemon's log.
constexpr size_t kMaxLogLines = 10000;

// Exit statuses of a worker that did not get to its job.
constexpr int kExitUsage = 64;
// Also the status when the daemon is found to be gone at start.
constexpr int kExitNoUser = 77;

// Set only while a job runs in a worker and null in the daemon, which is how fileWorkLog chooses
// its way. It points to a local of callerWorkMain and must be cleared before that returns.
CallerChannel *g_channel = nullptr;

// The table serves the worker's side: a job name missing here makes the worker exit with
// kExitUsage, while the daemon sees only a channel that ends.
const std::map<std::string, CallerJob> &jobs()
{
    static const std::map<std::string, CallerJob> table = {
        {kSpaceRecoveryJob, &spaceRecoveryWork},
        {kArchiveImageJob, &archiveImageWork},
        {kCallerFileJob, &callerFileWork},
        {volumeops::kPlistWalkJob, &volumeops::plistWalkWork},
    };
    return table;
}

// One send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the daemon.
Status sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("send to the worker's channel");
        }
        data += n;
        size -= size_t(n);
    }
    return {};
}

// Waits until `fd` is readable; ETIMEDOUT after `limit`.
Status waitReadable(int fd, std::optional<std::chrono::milliseconds> limit)
{
    // The end is fixed once, so a poll interrupted by a signal goes on with the time left rather
    // than the full limit.
    const auto end = limit ? std::chrono::steady_clock::now() + *limit
                           : std::chrono::steady_clock::time_point::max();
    for (;;) {
        int timeout = -1;
        if (limit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            timeout = int(std::max<int64_t>(0, left.count()));
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        // A hang-up also counts as ready; the read that follows then reports the end of the
        // stream.
        if (ready > 0)
            return {};
        if (ready == 0)
            return Error::posix(ETIMEDOUT, "nothing from the other side");
        if (errno != EINTR)
            return Error::fromErrno("poll");
    }
}

// Reads exactly `size` bytes; false at the end of the stream before any.
Result<bool> readExactly(int fd, char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("read the channel");
        }
        // An end between messages is a normal close, an end inside one an error: with 2 of 4 bytes
        // read the answer is EPROTO, with none it is false.
        if (n == 0) {
            if (done == 0)
                return false;
            return Error::posix(EPROTO, "the channel ended inside a message");
        }
        done += size_t(n);
    }
    return true;
}

Status writeMessage(int fd, const Value &message)
{
    auto body = encodeBinaryPlist(message);
    if (!body)
        return body.error();
    // Checked before the length goes out, so a refused message leaves the stream intact for the
    // next one.
    if (body->size() > kMaxMessage)
        return Error::posix(EMSGSIZE, "message too large for the channel");
    const uint32_t n = uint32_t(body->size());
    // The high byte goes first: a body of 300 bytes is announced as 0, 0, 1, 44.
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    if (auto sent = sendAll(fd, length, sizeof length); !sent)
        return sent;
    return sendAll(fd, body->data(), body->size());
}

Result<std::optional<Value>> readMessage(int fd, std::optional<std::chrono::milliseconds> limit)
{
    if (auto ready = waitReadable(fd, limit); !ready)
        return ready.error();
    // Unsigned, so that a byte of 128 or more is not sign-extended in the shifts below.
    unsigned char length[4];
    auto got = readExactly(fd, reinterpret_cast<char *>(length), sizeof length);
    if (!got)
        return got.error();
    if (!*got)
        return std::optional<Value>();
    const uint32_t n = uint32_t(length[0]) << 24 | uint32_t(length[1]) << 16
                       | uint32_t(length[2]) << 8 | uint32_t(length[3]);
    // Checked before the buffer is made, so the other side cannot have more than kMaxMessage bytes
    // allocated by its length alone.
    if (n == 0 || n > kMaxMessage)
        return Error::posix(EPROTO, "a message of a bad size on the channel");
    std::string body(n, '\0');
    got = readExactly(fd, body.data(), body.size());
    if (!got)
        return got.error();
    // readExactly counts per call and sees an end right after the length as a clean one; here a
    // body is still owed, so it becomes an error.
    if (!*got)
        return Error::posix(EPROTO, "the channel ended inside a message");
    auto value = decodePlist(body);
    if (!value || !value->isDictionary())
        return Error::posix(EPROTO, "a message that is not a dictionary on the channel");
    return std::optional<Value>(std::move(*value));
}

std::string groupsText(const ClientIdentity &who)
{
    UserCredentials user;
    user.uid = who.uid;
    user.gid = who.gid;
    user.groups = who.groups;
    return credentialsText(user);
}

} // namespace

CallerWork::CallerWork(pid_t pid, UniqueFd channel, UniqueFd handle, std::string job)
    : m_pid(pid)
    , m_channel(std::move(channel))
    , m_handle(std::move(handle))
    , m_job(std::move(job))
{}

Result<std::unique_ptr<CallerWork>>
CallerWork::start(const ClientIdentity &who, const std::string &job, const Value &arguments)
{
    // An id of -1 tells the setresuid family of calls to leave the id unchanged, so it can never
    // stand for a client.
    if (who.uid == static_cast<uid_t>(-1) || who.gid == static_cast<gid_t>(-1))
        return Error::posix(EINVAL, "no client to work for");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return Error::fromErrno("socketpair");
    UniqueFd mine(pair[0]);
    UniqueFd theirs(pair[1]);
    SpawnOptions options;
    // The very program that runs now, even when an update replaced the
    // file meanwhile.
    options.program = "/proc/self/exe";
    // callerWorkMain expects exactly this order and count. The daemon's pid lets the worker notice
    // that its parent has already gone.
    options.argv = {"korvaned", kCallerWorkFlag, job, groupsText(who), std::to_string(::getpid())};
    options.descriptors = {{theirs.get(), kChannelDescriptor}};
    options.stdinMode = ChildIo::Null;
    options.stdoutMode = ChildIo::Null;
    auto child = spawnProcess(options);
    if (!child)
        return child.error();
    // The daemon must drop its copy of the worker's end; while it stayed open, the worker's death
    // would not show as the end of the stream.
    theirs.reset();
    auto handle = openProcessHandle(child->pid);
    // From here the object owns the child, so a failed send below also kills and reaps it on the
    // way out.
    std::unique_ptr<CallerWork> work(
        new CallerWork(child->pid, std::move(mine), handle ? std::move(*handle) : UniqueFd(), job));
    if (auto sent = work->send(arguments); !sent)
        return sent.error();
    return work;
}

CallerWork::~CallerWork()
{
    // Once reaped, the pid may belong to another process, so it is neither signalled nor waited
    // for again.
    if (m_reaped)
        return;
    m_channel.reset();
    if (m_handle)
        (void) signalProcessHandle(m_handle.get(), SIGKILL);
    (void) waitForExit(m_pid);
}

Result<std::optional<Value>> CallerWork::receive(std::optional<std::chrono::milliseconds> limit)
{
    for (;;) {
        if (!m_channel)
            return std::optional<Value>();
        auto message = readMessage(m_channel.get(), limit);
        if (!message) {
            if (message.error().code != ETIMEDOUT)
                server().log(1, m_job + ": the worker's channel: " + message.error().describe());
            return message.error();
        }
        if (!*message)
            return message;
        const Value &m = **message;
        // A log line is a dictionary with "log" and at most one more key, such as {"log",
        // "level"}. An answer that has a "log" key among three or more is passed on as an answer.
        if (const Value *line = m.find("log"); line && m.asDictionary().size() <= 2) {
            // The client's own words: never above the daemon's errors, and
            // no more of them than a job makes.
            if (++m_logLines <= kMaxLogLines) {
                // A worker's level is held within 1 to 99: 0 or -5 becomes 1, and 250 becomes 99.
                const int64_t level = m["level"].toInt64(1);
                server().log(unsigned(std::clamp<int64_t>(level, 1, 99)), line->toString());
            } else if (m_logLines == kMaxLogLines + 1) {
                server().log(1, m_job + ": the worker's further log lines are left out");
            }
            continue;
        }
        return message;
    }
}

Status CallerWork::send(const Value &message)
{
    if (!m_channel)
        return Error::posix(EPIPE, "the worker's channel is closed");
    return writeMessage(m_channel.get(), message);
}

bool CallerWork::finish()
{
    // Closed before the wait, so a worker blocked in receive() sees the end of the stream instead
    // of both sides waiting for each other.
    m_channel.reset();
    if (m_reaped)
        return false;
    auto status = waitForExit(m_pid);
    // Set even when the wait failed, so the destructor does not wait again. A second finish()
    // answers false.
    m_reaped = true;
    if (!status)
        return false;
    if (!status->success())
        server().log(1,
                     m_job + ": the worker ended "
                         + (status->signaled ? "by signal " + std::to_string(status->signal)
                                             : "with status " + std::to_string(status->code)));
    return status->success();
}

Status startRelayThread(std::function<void()> relay)
{
    try {
        // The thread is detached and nobody joins it, so `relay` must own or keep alive whatever
        // it uses.
        std::thread(std::move(relay)).detach();
    } catch (const std::system_error &) {
        return Error::posix(EAGAIN, "no thread for the job");
    }
    return {};
}

Result<Value>
runCallerJob(const ClientIdentity &who, const std::string &job, const Value &arguments)
{
    auto work = CallerWork::start(who, job, arguments);
    if (!work)
        return work.error();
    // The first message decides the result: a worker that answers and then exits with another
    // status than 0 still has its answer returned, and finish() only logs the status.
    auto answer = (*work)->receive();
    (*work)->finish();
    if (!answer)
        return answer.error();
    if (!*answer)
        return Error::posix(EIO, "the worker ended without an answer");
    return std::move(**answer);
}

// --- The worker ----------------------------------------------------------------

Status CallerChannel::send(const Value &message)
{
    return writeMessage(m_fd, message);
}

Result<std::optional<Value>> CallerChannel::receive(std::optional<std::chrono::milliseconds> limit)
{
    return readMessage(m_fd, limit);
}

void fileWorkLog(unsigned level, const std::string &text)
{
    if (g_channel) {
        (void) g_channel->send(Value::dictionary({{"log", text}, {"level", int64_t(level)}}));
        return;
    }
    server().log(level, text);
}

bool isCallerWorkInvocation(int argc, char **argv)
{
    return argc > 1 && argv[1] && std::strcmp(argv[1], kCallerWorkFlag) == 0;
}

int callerWorkMain(int argc, char **argv)
{
    // korvaned --caller-work <job> <uid:gid:groups> <daemon's pid>
    if (argc != 5)
        return kExitUsage;
    auto job = jobs().find(argv[2]);
    auto user = parseCredentialsText(argv[3]);
    const long parent = std::strtol(argv[4], nullptr, 10);
    // strtol gives 0 for text that is not a number, so the test for a positive pid covers that
    // too.
    if (job == jobs().end() || !user || parent <= 0)
        return kExitUsage;
    // Only the channel is kept of what the daemon had open, and nothing is
    // read or opened before the client's rights are taken.
    if (::close_range(kChannelDescriptor + 1, ~0u, 0) != 0)
        for (int fd = kChannelDescriptor + 1; fd < 4096; ++fd)
            (void) ::close(fd);
    if (!becomeUser(*user))
        return kExitNoUser;
    // The worker does not outlive the daemon.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != pid_t(parent))
        return kExitNoUser;
    // A job that writes to a closed pipe gets EPIPE and can handle it, rather than being ended by
    // the signal.
    std::signal(SIGPIPE, SIG_IGN);
    CallerChannel channel(kChannelDescriptor);
    auto arguments = channel.receive();
    if (!arguments || !*arguments)
        return kExitUsage;
    g_channel = &channel;
    // The job's return value becomes the worker's status, and finish() takes only 0 as success.
    const int status = job->second(channel, **arguments);
    g_channel = nullptr;
    return status;
}

} // namespace kr
