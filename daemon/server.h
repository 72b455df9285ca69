#pragma once

// The daemon's side of the connection: the listening socket, one
// ClientConnection per accepted peer, and the process-wide state the
// connections share (live count, client bundle, debug level, device slots,
// idle quit).
//
// Every peer is identified by its kernel credentials as it is accepted:
// root and members of the configured group are served, anyone else gets one
// refusal frame and is closed before a byte of theirs is read; so is a
// user who already has kMaxConnectionsPerUser connections (root has no
// limit). Each frame is then checked for its signature, decoded and
// dispatched to the connection's Controller on the main thread, one request
// at a time. A frame that is malformed, oversized or badly signed closes
// its own connection only; an unknown operation, arguments of the wrong
// type or a failure inside an operation answer that one request with an
// exception.
//
// No client can hold up the others: what goes to a client is queued per
// connection and written as the client takes it, never waiting on the main
// thread. A client whose queue passes kMaxQueuedBytes, or that takes
// nothing of it for kSendTimeout, loses its connection. A request whose
// work may take long is answered later (replyLater), and a request whose
// authorisation only the system's authority can give (daemon/authority.h)
// waits for its answer, asked on a thread of its own, and then runs again
// with it. Meanwhile that connection's further requests wait unread, so
// each client's answers keep their order.
//
// Threads: everything here runs on the main thread (RunLoop::main()).

#include "media/daemonclient/helpersocket.h"
#include "media/daemonclient/protocol.h"
#include "platform/runloop.h"
#include "platform/uniquefd.h"
#include "platform/value.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kr {

class Controller;
struct AuthorityNeeded;

// Who a connection serves, from the kernel's credentials; the home folder
// comes from the user database (below KORVANE_ROOT), never from the client.
struct ClientIdentity
{
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    std::string home;
    // The peer process's supplementary groups as it connected (its rights
    // are judged by them, not by the user database).
    std::vector<gid_t> groups;
    // The peer process's start time (clock ticks after boot, as
    // /proc/<pid>/stat gives it), read as it connected: with the pid it
    // names that process to the system's authority, never a later one
    // that reuses the pid. 0 when unknown.
    uint64_t startTime = 0;
};

// Answers the request being performed, later: called once, on the main
// thread, with the request's result.
using ReplyLater = std::function<void(std::optional<Value> result)>;

class ClientConnection : public std::enable_shared_from_this<ClientConnection>
{
public:
    static constexpr size_t kMaxQueuedBytes = size_t(12) << 20;
    static constexpr std::chrono::seconds kSendTimeout{10};

    ClientConnection(UniqueFd fd, ClientIdentity identity, unsigned cid);
    ~ClientConnection();

    Status startReading();
    // A callback frame to the client, queued; false when the connection is
    // closed or its queue overflowed (the connection is then closed).
    bool sendCallback(const std::string &op, const Value &argument);
    // Inside the controller's perform: the request being performed is
    // answered by calling what this answers instead of on return.
    ReplyLater replyLater();
    // Ends the connection (idempotent); the controller learns of it.
    void close();

    bool isOpen() const { return m_open; }
    // Whether a start of a command waits for its work queue (its answer,
    // the serial, comes later): it counts as a running command.
    bool waitingForStart() const { return m_waitingForReply && m_replyIsStart; }
    const ClientIdentity &identity() const { return m_identity; }
    unsigned cid() const { return m_cid; }
    const std::shared_ptr<Controller> &controller() const { return m_controller; }

private:
    struct Request
    {
        int64_t id = 0;
        std::string op;
        bool answer = false;
        bool start = false; // an operation that starts a command
    };

    void onEvents(unsigned events);
    // Handles the frames read, in order, until one is answered later.
    void dispatch();
    // False: the connection must close.
    bool handleBody(const std::string &body);
    // The request in `body` waits for the authority's answer (asked on a
    // thread of its own); the connection's later frames wait with it, in
    // order.
    void askAuthority(std::string body, const AuthorityNeeded &need);
    // A request of this connection waits: nothing more is read meanwhile.
    bool waiting() const { return m_waitingForReply || m_waitingForAuthority; }
    void authorityAnswered(const std::string &body, const std::string &key, bool granted);
    bool sendFrame(const HelperFrame &frame);
    // Writes what the client takes now.
    void flush();
    void closeSoon();
    void watch();
    void restartStallTimer();
    void reply(int64_t id, const std::string &op, std::optional<Value> result);
    void replyException(int64_t id, const std::string &op, std::string name, std::string reason);

    UniqueFd m_fd;
    ClientIdentity m_identity;
    unsigned m_cid;
    RunLoop::SourceId m_source = 0;
    unsigned m_interest = 0;
    ipcsocket::FrameReader m_reader;
    std::deque<std::string> m_received;
    bool m_readEnded = false;
    std::optional<Request> m_performing;
    bool m_waitingForReply = false;
    bool m_replyIsStart = false;
    std::string m_outbox;
    size_t m_outboxSent = 0;
    RunLoop::SourceId m_stallTimer = 0;
    std::shared_ptr<Controller> m_controller;
    bool m_open = true;
    // The connection ends with the next pass of the main loop.
    bool m_closing = false;
    bool m_waitingForAuthority = false;
};

class HelperServer
{
public:
    struct Options
    {
        std::string socketPath;    // default helperSocketPath()
        std::string supportFolder; // where the tools are
        std::string execPath;      // the daemon's own executable
        bool minimalSystem = false;
        std::chrono::milliseconds idleQuit{10000};
        // Ends the process (the application's terminate).
        std::function<void()> quit;
        // Writes one log line at a level.
        std::function<void(unsigned level, const std::string &)> log;
        // Changes the log file's level.
        std::function<void(unsigned level)> setLogFileLevel;
    };

    static HelperServer &shared();

    // Takes the socket systemd handed over, or binds the socket path;
    // EADDRINUSE when another daemon listens there.
    Status start(Options options);
    bool socketWasInherited() const { return m_inherited; }
    const Options &options() const { return m_options; }

    // Connections one user other than root may hold at once.
    static constexpr unsigned kMaxConnectionsPerUser = 16;

    // --- Limits of the work under way --------------------------------------
    // Each user other than root has a limit of its own; such users
    // together have one, below the daemon's, so that root always keeps
    // room. Everything is judged before anything of the request starts
    // (no tool, no open, no thread).
    //
    // Commands (tools and jobs, daemon/command.h); a start that waits for
    // its work queue counts as running.
    static constexpr unsigned kMaxCommandsPerUser = 8;
    static constexpr unsigned kMaxMemberCommands = 32;
    static constexpr unsigned kMaxCommands = 64;
    // Media requests: probes, S.M.A.R.T. queries and content reads, and the
    // mounts, unmounts, ejects and claims waiting on a disk's queue.
    static constexpr unsigned kMaxMediaRequestsPerUser = 16;
    static constexpr unsigned kMaxMemberMediaRequests = 32;
    static constexpr unsigned kMaxMediaRequests = 48;

    // Whether `who` may start one more command (`op` names the refusal in
    // the log).
    bool mayStartCommand(const ClientIdentity &who, const std::string &op) const;
    // A command of user `uid` was added to or removed from its controller.
    void commandAdded(uid_t uid);
    void commandRemoved(uid_t uid);
    // Takes one media request for `uid`; false (nothing taken, logged under
    // `op`) at a limit. Any thread.
    bool takeMediaRequest(uid_t uid, const std::string &op);
    // Gives one back. Any thread.
    void giveMediaRequest(uid_t uid);

    // --- Process-wide state --------------------------------------------
    unsigned liveConnections() const { return m_live; }
    // Whether anyone but `asker` has work the daemon's end would cut off:
    // a connection of another user, a command, a claim, a device slot or
    // queued work of another connection, or a command of the daemon's own.
    bool othersAreWorking(const Controller *asker) const;
    int debugLevel() const { return m_debugLevel; }
    // The daemon's debug level; the log file follows (0: level 3, above 0:
    // at least 15).
    void setDebugLevel(int level);
    // Writes one log line at a level, escaped (escapedLogText).
    void log(unsigned level, const std::string &text) const;
    // A line of the C layer ("log_printf"): level 3, taken as text.
    void logDebug(const std::string &text) const;

    // The client bundle of the latest setUIProxy:bundlePath: ("" when none).
    const std::string &clientBundle() const { return m_clientBundle; }
    void setClientBundle(const std::string &path);
    // The executable's modification time noted with the first bundle.
    int64_t recordedExecutableTime() const { return m_execMtime; }
    // "<support folder>/<tool>".
    std::string toolPath(const std::string &tool) const;

    void connectionDied(ClientConnection &connection);
    // Ends the daemon for `asker`: root may always, anyone else only while
    // nobody else works (othersAreWorking; logged and answered false
    // otherwise).
    bool quitFor(const Controller &asker);
    // Sends a callback to every open connection.
    void broadcastCallback(const std::string &op, const Value &argument);
    // Runs the erase tool's clean-up of interrupted free-space erasures for
    // the daemon itself (no client).
    void startShredCleanup();
    void quit();

private:
    void acceptPeers();
    void scheduleIdleQuit();
    // Logs a refused peer, at most a few lines a minute; the lines left out
    // are counted in the next one.
    void logRefusal(const std::string &text);

    Options m_options;
    UniqueFd m_listen;
    bool m_inherited = false;
    RunLoop::SourceId m_listenSource = 0;
    RunLoop::SourceId m_quitTimer = 0;
    unsigned m_live = 0;
    int m_debugLevel = 0;
    std::string m_clientBundle;
    int64_t m_execMtime = 0;
    std::vector<std::shared_ptr<ClientConnection>> m_connections;
    std::shared_ptr<Controller> m_master;
    // Running commands by user.
    std::map<uid_t, unsigned> m_commands;
    // Media requests under way by user, and the lock of the count (taken
    // and given back on any thread).
    mutable std::mutex m_mediaMutex;
    std::map<uid_t, unsigned> m_mediaRequests;
    std::chrono::steady_clock::time_point m_refusalWindow{};
    unsigned m_refusalsLogged = 0;
    unsigned m_refusalsUnlogged = 0;
};

// The longest text of one log line; the rest is cut.
inline constexpr size_t kMaxLogText = 8192;

// `text` as one log line: line ends and other control characters (but
// tabs) escaped, so that no text a client sent can start a line of its
// own, and cut after kMaxLogText bytes. Every line of the daemon's log
// passes here (HelperServer::log).
std::string escapedLogText(std::string_view text);

// The daemon's one server, for the request handlers.
inline HelperServer &server()
{
    return HelperServer::shared();
}

// The start time of process `pid` (see ClientIdentity::startTime); 0 when
// it cannot be read.
uint64_t processStartTime(pid_t pid);

// The placeholder bundle path given to tools when no client bundle is known:
// a path in the daemon's own root-owned folder that holds no strings, so no
// other user can plant texts there.
std::string placeholderBundlePath(const std::string &supportFolder);

} // namespace kr
