#pragma once

// Helpers of the IPC tests: a service folder, test peers run as child
// processes, waiting while the main run loop delivers notifications, and a
// log recorder.

#include "framework/ipc/connection.h"
#include "framework/ipc/ipclog.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "platform/tests/testutil.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::test {

inline const char *kTestService = "com.quenmoor.Korvane.ipctest";

// A folder for service sockets, reachable by other users (the peer tests
// run a client as "nobody").
class ServiceFolder
{
public:
    ServiceFolder()
    {
        std::string templ = "/tmp/kripc.XXXXXX";
        if (char *p = ::mkdtemp(templ.data()))
            m_path = p;
        ::chmod(m_path.c_str(), 0755);
        QMIPCConnection::setServiceFolder(m_path);
    }
    ~ServiceFolder()
    {
        QMIPCConnection::setServiceFolder({});
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string &path() const { return m_path; }
    std::string socket(const std::string &name = kTestService) const
    {
        return m_path + "/" + name + ".sock";
    }

private:
    std::string m_path;
};

// Runs the main run loop until `done` answers true or the time runs out.
inline bool runMainUntil(const std::function<bool()> &done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        RunLoop::main().runOnce(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(20)));
    }
    return true;
}

// A child process with its standard output on a pipe.
class Peer
{
public:
    Peer() = default;
    explicit Peer(std::vector<std::string> argv, bool stdinPipe = false)
    {
        SpawnOptions options;
        options.argv = std::move(argv);
        options.stdoutMode = ChildIo::Pipe;
        options.stdinMode = stdinPipe ? ChildIo::Pipe : ChildIo::Null;
        Result<SpawnedProcess> p = spawnProcess(options);
        if (p)
            m_process = std::move(p).value();
        else
            ADD_FAILURE() << p.error().describe();
    }
    Peer(Peer &&) = default;
    Peer &operator=(Peer &&) = default;
    ~Peer() { stop(); }

    pid_t pid() const { return m_process.pid; }
    // The next line of output ("" at the end).
    std::string readLine()
    {
        std::string line;
        char c;
        while (m_process.stdoutFd && ::read(m_process.stdoutFd.get(), &c, 1) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }
    void closeInput() { m_process.stdinFd.reset(); }
    void kill(int signal) const
    {
        if (m_process.pid > 0)
            ::kill(m_process.pid, signal);
    }
    ExitStatus wait()
    {
        ExitStatus status;
        if (m_process.pid > 0) {
            if (Result<ExitStatus> s = waitForExit(m_process.pid))
                status = *s;
            m_process.pid = -1;
        }
        return status;
    }
    void stop()
    {
        if (m_process.pid > 0) {
            kill(SIGKILL);
            wait();
        }
    }

private:
    SpawnedProcess m_process;
};

// The test service program, started and ready.
inline Peer startService(const ServiceFolder &folder, std::vector<std::string> extra = {})
{
    std::vector<std::string> argv{
        KR_IPC_SERVICE, "--folder", folder.path(), "--name", kTestService};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Peer peer(argv);
    const std::string line = peer.readLine();
    EXPECT_EQ(line.rfind("ready", 0), 0u) << line;
    return peer;
}

// Records the IPC's log lines for the scope.
class LogRecorder
{
public:
    LogRecorder()
    {
        setIPCLogHook([this](unsigned, const std::string &line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~LogRecorder() { setIPCLogHook({}); }
    bool contains(const std::string &text) const
    {
        std::lock_guard lock(m_mutex);
        for (const std::string &line : m_lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// What a reply block received, for waiting on the main thread.
struct ReplyBox
{
    std::mutex mutex;
    int calls = 0;
    QMIPCMessage::Ptr reply;
    std::chrono::steady_clock::time_point at;

    QMIPCMessageBlock block()
    {
        return [this](QMIPCMessage::Ptr m) {
            std::lock_guard lock(mutex);
            ++calls;
            reply = std::move(m);
            at = std::chrono::steady_clock::now();
        };
    }
    int count()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    bool waitFor(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return runMainUntil([this] { return count() > 0; }, timeout);
    }
};

} // namespace kr::test
