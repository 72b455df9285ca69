#pragma once

// The daemon's side of the connection: the listening socket, one
// ClientConnection per accepted peer, and the process-wide state the
// connections share (live count, client bundle, debug level, device slots,
// idle quit).
//
// Every peer is identified by its kernel credentials as it is accepted:
// root and members of the configured group are served, anyone else gets one
// refusal frame and is closed before a byte of theirs is read. Each frame is
// then checked for its signature, decoded and dispatched to the
// connection's Controller on the main thread, one request at a time. A
// frame that is malformed, oversized or badly signed closes its own
// connection only; an unknown operation, arguments of the wrong type or a
// failure inside an operation answer that one request with an exception.
// A request whose authorisation only the system's authority can give
// (daemon/authority.h) waits for its answer without holding up anyone else:
// the question is asked on a thread of its own, the connection's later
// frames wait in order, and the request then runs again with the answer.
//
// Threads: everything here runs on the main thread (RunLoop::main()).

#include "media/daemonclient/helpersocket.h"
#include "media/daemonclient/protocol.h"
#include "platform/runloop.h"
#include "platform/uniquefd.h"
#include "platform/value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

class ClientConnection : public std::enable_shared_from_this<ClientConnection>
{
public:
    ClientConnection(UniqueFd fd, ClientIdentity identity, unsigned cid);
    ~ClientConnection();

    Status startReading();
    // A callback frame to the client; false when it could not be sent (the
    // connection is then closed).
    bool sendCallback(const std::string &op, const Value &argument);
    // Ends the connection (idempotent); the controller learns of it.
    void close();

    bool isOpen() const { return m_open; }
    const ClientIdentity &identity() const { return m_identity; }
    unsigned cid() const { return m_cid; }
    const std::shared_ptr<Controller> &controller() const { return m_controller; }

private:
    void onEvents(unsigned events);
    // False: the connection must close.
    bool handleBody(const std::string &body);
    // Handles `body` now, or keeps it while a request waits for the
    // system's authority; false: the connection must close.
    bool takeBody(std::string body);
    // The request in `body` waits for the authority's answer (asked on a
    // thread of its own); the connection's later frames wait with it, in
    // order.
    void askAuthority(std::string body, const AuthorityNeeded &need);
    void authorityAnswered(const std::string &body, const std::string &key, bool granted);
    bool sendFrame(const HelperFrame &frame);
    void reply(int64_t id, const std::string &op, std::optional<Value> result);
    void replyException(int64_t id, const std::string &op, std::string name, std::string reason);

    UniqueFd m_fd;
    ClientIdentity m_identity;
    unsigned m_cid;
    RunLoop::SourceId m_source = 0;
    ipcsocket::FrameReader m_reader;
    std::shared_ptr<Controller> m_controller;
    bool m_open = true;
    bool m_waitingForAuthority = false;
    std::vector<std::string> m_held;
    size_t m_heldBytes = 0;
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

    // --- Process-wide state --------------------------------------------
    unsigned liveConnections() const { return m_live; }
    int debugLevel() const { return m_debugLevel; }
    // The daemon's debug level; the log file follows (0: level 3, above 0:
    // at least 15).
    void setDebugLevel(int level);
    void log(unsigned level, const std::string &text) const;
    // A line of the C layer ("log_printf"): level 3, taken as text.
    void logDebug(const std::string &text) const;

    // The client bundle of the latest setUIProxy:bundlePath: ("" when none).
    const std::string &clientBundle() const { return m_clientBundle; }
    void setClientBundle(const std::string &path);
    // The executable's modification time noted with the first bundle.
    int64_t recordedExecutableTime() const { return m_execMtime; }
    // The bundle path handed to tools after "-B".
    std::string toolBundleArgument() const;
    // "<support folder>/<tool>".
    std::string toolPath(const std::string &tool) const;

    void connectionDied(ClientConnection &connection);
    // Sends a callback to every open connection.
    void broadcastCallback(const std::string &op, const Value &argument);
    // Runs the erase tool's clean-up of interrupted free-space erasures for
    // the daemon itself (no client).
    void startShredCleanup();
    void quit();

private:
    void acceptPeers();
    void scheduleIdleQuit();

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
};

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
