#pragma once

// File work for a client, done with the client's own rights. Whatever a
// client asks the daemon to do with files (read, write, copy, image,
// remove, walk) runs in a worker: korvaned's own program started again as a
// child, which gives up root for the client's uid, gid and groups (the
// groups the peer process had as it connected) before it reads its job,
// keeps no capability and can gain none (platform/credentials.h). So the
// kernel judges each name, access list, set-id bit, quota and reserve as it
// would for the client itself, and nothing a client names is ever opened,
// changed or removed as root. For root the worker stays root.
//
// The daemon and its worker talk over a socket pair in property lists (a
// 4-byte big-endian length, then a binary property list), the job's
// arguments first. What a worker says is the client's word: the daemon
// checks it as it checks the client's own requests, and a worker that dies
// or says nonsense fails the job, never the daemon.
//
// The worker's jobs are named; each is one function of the daemon's library
// (CallerJob), run in the worker with the channel back to the daemon.
//
// Threads: CallerWork's calls block until the worker answers; a client's
// worker may take as long as the client's files make it, so they never run
// on the main thread.

#include "daemon/server.h"
#include "platform/error.h"
#include "platform/uniquefd.h"
#include "platform/value.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace kr {

// The first argument of korvaned's worker mode.
inline constexpr const char *kCallerWorkFlag = "--caller-work";

// The daemon's side of one worker.
class CallerWork
{
public:
    // Starts a worker for `who` running the job `job` with `arguments`.
    static Result<std::unique_ptr<CallerWork>>
    start(const ClientIdentity &who, const std::string &job, const Value &arguments);
    // A worker still running is killed and reaped.
    ~CallerWork();
    CallerWork(const CallerWork &) = delete;
    CallerWork &operator=(const CallerWork &) = delete;

    // The worker's next message (a dictionary); none once the worker has
    // closed its side. Waits up to `limit` (none: until something comes),
    // then ETIMEDOUT. Log lines the worker sends go to the daemon's log on
    // the way (at most a job's worth) and are not answered.
    Result<std::optional<Value>> receive(std::optional<std::chrono::milliseconds> limit = {});
    Status send(const Value &message);
    // Waits for the worker's end; true when it exited with status 0.
    bool finish();
    pid_t pid() const { return m_pid; }

private:
    CallerWork(pid_t pid, UniqueFd channel, UniqueFd handle, std::string job);

    pid_t m_pid;
    UniqueFd m_channel;
    UniqueFd m_handle; // the worker's process handle
    std::string m_job;
    bool m_reaped = false;
    size_t m_logLines = 0;
};

// Runs `relay` on a thread of its own. Whatever waits on a worker waits as
// long as the client makes it (a client may stop its own worker), so never
// on a thread of the shared pool (platform/queue.h), which one client would
// otherwise fill for everyone. EAGAIN when no thread can be had.
Status startRelayThread(std::function<void()> relay);

// Runs a job that answers once: its first message, or an error when the
// worker ended without one (EIO) or could not start.
Result<Value>
runCallerJob(const ClientIdentity &who, const std::string &job, const Value &arguments);

// --- The worker's side ---------------------------------------------------------

class CallerChannel
{
public:
    explicit CallerChannel(int fd)
        : m_fd(fd)
    {}

    Status send(const Value &message);
    // The daemon's next message; none when the daemon closed its side.
    // Waits up to `limit` (none: until something comes), then ETIMEDOUT.
    Result<std::optional<Value>> receive(std::optional<std::chrono::milliseconds> limit = {});
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// A job: the arguments the daemon sent, the channel back; the worker's exit
// status.
using CallerJob = int (*)(CallerChannel &channel, const Value &arguments);

// A line for the daemon's log: in a worker it travels to the daemon, in the
// daemon it is written at once. Code shared by both uses this.
void fileWorkLog(unsigned level, const std::string &text);

// korvaned's worker mode: argv[1] is kCallerWorkFlag.
bool isCallerWorkInvocation(int argc, char **argv);
int callerWorkMain(int argc, char **argv);

} // namespace kr
