#pragma once

// The socket half shared by both transports: a client connected to a
// service's socket, a service listening on it, and one child per accepted
// client. Each connection has its own serial queue for its sends; one
// process-wide I/O thread reads every socket and accepts new peers.
//
// A service checks every peer against its peer policy (root, the listed
// users, a group) as it accepts it and closes refused peers before reading
// anything; a client checks its service the same way after connecting.
//
// Lifetime: a client keeps itself alive while its socket is open (until
// close() or the service goes away). A service lives while its owner keeps
// it; its children live while their client stays connected. A child ends
// when its client closes or exits, and its service forgets it.

#include "framework/ipc/connection.h"
#include "framework/ipc/ipcsocket.h"
#include "platform/queue.h"
#include "platform/runloop.h"
#include "platform/uniquefd.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr {

class QMIPCSocketConnection : public QMIPCConnection
{
public:
    enum class Role { Client, Service, Child };

    ~QMIPCSocketConnection() override;

    Role role() const { return m_role; }
    bool isChild() const { return m_role == Role::Child; }
    const std::string &serviceName() const { return m_name; }
    const std::string &socketPath() const { return m_path; }
    // The other end: a client's service, a child's client; none on a service.
    std::optional<QMIPCPeerCredentials> peer() const { return m_peer; }

    // A service's children.
    size_t childCount() const;
    std::vector<Ptr> children() const;

    // Ends a client or a service (the service's socket file is removed);
    // a child is not affected. Death follows.
    void close() override;

protected:
    QMIPCSocketConnection(Role role,
                          std::string serviceName,
                          std::shared_ptr<QMIPCContext> context,
                          std::string queueLabel);

    // Connects to the service and checks it against `policy`.
    Status connectClient(const QMIPCPeerPolicy &policy);
    // Takes the service's socket (from systemd or by binding) and listens.
    Status listen();

    // The transport's parts.
    virtual std::shared_ptr<QMIPCSocketConnection> makeChild() = 0;
    // A whole frame arrived (on the I/O thread: hand work off quickly).
    virtual void frameArrived(std::string body) = 0;
    // The connection has ended: wake what waits for a reply.
    virtual void connectionEnded() {}

    Status writeBody(std::string_view body, std::chrono::steady_clock::time_point deadline);
    const Queue &queue() const { return m_q; }
    // Ends the connection once: stops reading, tells the service (for a
    // child), wakes waiting sends and marks the connection dead.
    void end();

private:
    static RunLoop &ioLoop();
    void watch(bool keepAlive);
    void onEvents(unsigned events);
    void acceptPeers();
    void removeChild(uint64_t key);

    const Role m_role;
    const std::string m_name;
    std::string m_path;
    Queue m_q;
    UniqueFd m_fd;
    std::atomic<RunLoop::SourceId> m_source{0};
    ipcsocket::FrameReader m_reader; // I/O thread only
    std::optional<QMIPCPeerCredentials> m_peer;
    std::atomic<bool> m_ended{false};
    bool m_ownsPath = false;
    dev_t m_pathDev = 0;
    ino_t m_pathIno = 0;

    mutable std::mutex m_childrenMutex;
    std::map<uint64_t, std::shared_ptr<QMIPCSocketConnection>> m_children;
    uint64_t m_nextChildKey = 0;
    std::weak_ptr<QMIPCSocketConnection> m_parent;
    uint64_t m_childKey = 0;
};

} // namespace kr
