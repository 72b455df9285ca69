#pragma once

// Command: one asynchronous operation of the daemon from its start to its
// end callback, usually one tool or system program run on a
// pseudo-terminal. A reader thread collects the child's output and has the
// output handler called on the main thread; getLine() hands out complete
// lines. When the child has ended, the end handler (or, after an abort, the
// cancelled handler) runs once on the main thread.
//
// Serials start at 1 and are never reused; a failed start leaves serial -1.
// The registry keeps no Command alive.
//
// Exit statuses: a child killed by a signal, or ended by SIGINT that the
// daemon did not send, ends with "error" "failed" and the abnormal-exit
// text; a non-zero exit code of a child the daemon did not stop ends with
// "error" "failed" unless the output handler already recorded an error.
//
// Threads: everything but the reader runs on the main thread. The output
// buffer and the end and cancel flags are guarded by the Command's lock.

#include "platform/uniquefd.h"
#include "platform/value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr {

class Controller;

class Command : public std::enable_shared_from_this<Command>
{
public:
    using Handler = std::function<void(Command &)>;
    using LineHandler = std::function<void(Command &, const std::string &line)>;
    using PromptHandler = std::function<void(Command &, const Value &answer)>;

    // A new command for `path`, registered under the next serial.
    static std::shared_ptr<Command> create(std::string path, bool lineMode = false);
    static std::shared_ptr<Command> commandWithSerial(int32_t serial);
    ~Command();

    int32_t serial() const { return m_serial; }
    const std::string &path() const { return m_path; }
    std::string shortName() const;

    std::shared_ptr<Controller> delegate() const { return m_delegate; }
    void setDelegate(std::shared_ptr<Controller> delegate) { m_delegate = std::move(delegate); }
    const Value &params() const { return m_params; }
    void setParams(Value params) { m_params = std::move(params); }
    Value &results() { return m_results; }

    void setHandlers(Handler output, Handler end);
    void setInteractiveHandler(PromptHandler handler) { m_prompt = std::move(handler); }
    const PromptHandler &interactiveHandler() const { return m_prompt; }
    void setTerminationHandler(std::function<void()> handler)
    {
        m_termination = std::move(handler);
    }

    // The argument vector: texts of length above 0 and the non-empty texts
    // of arrays, in order; anything else is skipped (and logged).
    static std::vector<std::string> buildArguments(const std::string &path,
                                                   const std::vector<Value> &args);
    // Starts the child on a new pseudo-terminal; false on failure (serial
    // becomes -1, nothing follows).
    bool startWithArgs(const std::vector<Value> &args);
    // Before the start: the child gets `fd` as its descriptor `number` (3
    // and above); the command closes its copy once the child started.
    void passDescriptor(UniqueFd fd, int number);
    // Before the start: the child runs as this user, with these groups and
    // no capabilities (through setpriv), for work on a user's own files that
    // the kernel then judges as it would for the user.
    void runAsUser(uid_t uid, gid_t gid, std::vector<gid_t> groups);

    // The next complete output line, or none. Runs of line ends count as
    // one, so empty lines are only returned at the very start or when a
    // CR LF pair was split across reads.
    std::optional<std::string> getLine();
    // Writes to the child's terminal.
    bool writeString(const std::string &text);

    // SIGINT to the child (or, before it started, the abort flag), then the
    // termination handler.
    void terminate();
    // SIGKILL to a child that is still running.
    void kill();
    bool terminating() const;
    bool terminated() const;
    // The end of an in-process job (a command without a child), from any
    // thread: once, the end handler, or after an abort the delegate's
    // cancelled handler, runs on the main thread.
    void endKRCommand();
    int exitStatus() const { return m_exitStatus; }
    bool abnormalEnd() const { return m_abnormal; }

    // Adds "$uid$" from the parameters to a callback payload.
    Value proxyArgs(Value payload) const;

    std::atomic<bool> doAbort{false};
    std::atomic<bool> wasAborted{false};
    bool busy = false;
    int64_t lastUpdate = 0;
    // The scan's work record: from the tool's INFO record.
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;

private:
    explicit Command(std::string path, bool lineMode);
    void readerLoop(int fd, pid_t pid);
    void didExit();

    std::string m_path;
    bool m_lineMode;
    int32_t m_serial;
    std::shared_ptr<Controller> m_delegate;
    Value m_params;
    Value m_results;
    Handler m_output;
    Handler m_end;
    PromptHandler m_prompt;
    std::function<void()> m_termination;
    std::vector<std::pair<UniqueFd, int>> m_descriptors;
    struct User
    {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    std::optional<User> m_runAs;

    mutable std::mutex m_lock;
    std::string m_buffer; // collected output
    size_t m_readPos = 0;
    bool m_didEnd = false;
    bool m_cancelled = false;
    int m_terminal = -1;
    pid_t m_pid = -1;
    int m_exitStatus = 0;
    bool m_abnormal = false;
    bool m_interrupted = false;
};

// The abnormal-exit text, with the signal or status number.
std::string abnormalExitText(int number);

} // namespace kr
