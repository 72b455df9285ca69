#pragma once

// QMIPCConnectionXPC: the second transport, over the same sockets as
// QMIPCConnectionMach, carrying each envelope in a dictionary frame:
// {"__Xd_": envelope, "__Xr_": true when a reply is awaited}. A received
// request that awaits a reply keeps its reply dictionary as the message
// context "__ob_Xc_", which a reply made with replyToMessage brings back to
// send().
//
// Unlike the Mach transport, a client may have several requests in flight;
// each waits up to the time-out for its reply (paired by request id).
// "privileged" clients accept only a service that runs as root.

#include "framework/ipc/socketconnection.h"

#include <map>
#include <mutex>

namespace kr {

class QMIPCConnectionXPC : public QMIPCSocketConnection
{
public:
    static constexpr const char *kQueueLabel = "com.quenmoor.ipc.xpc";
    static constexpr const char *kContextKey = "__ob_Xc_";

    // A client of an XPC service by name.
    static std::shared_ptr<QMIPCConnectionXPC> connectionWithName(const std::string &name);
    // A client of a service by its Mach name.
    static std::shared_ptr<QMIPCConnectionXPC> connectionWithServiceName(const std::string &name,
                                                                         bool privileged);
    // A listening service.
    static std::shared_ptr<QMIPCConnectionXPC>
    serviceConnnectionWithName(const std::string &name,
                               std::shared_ptr<QMIPCHandler> handler = nullptr);

    void send(QMIPCTransportMessage message) override;

    explicit QMIPCConnectionXPC(Role role,
                                std::string serviceName,
                                std::shared_ptr<QMIPCContext> context = nullptr);

protected:
    std::shared_ptr<QMIPCSocketConnection> makeChild() override;
    void frameArrived(std::string body) override;
    void connectionEnded() override;

private:
    void sendNow(const QMIPCTransportMessage &message);
    void expire(uint64_t requestId, const char *reason);

    std::mutex m_pendingMutex;
    std::map<uint64_t, QMIPCTransportMessage> m_pending;
};

} // namespace kr
