#pragma once

// QMIPCConnectionMach: the transport the installer client and its helper
// use. In place of Mach ports it carries each envelope as one frame on the
// service's Unix-domain socket ("<service folder>/<name>.sock").
//
// A client sends one request at a time on its serial queue
// ("com.quenmoor.ipc.mach"): the write must finish within the time-out, then
// the reply is awaited for up to the time-out again. A reply whose request
// id is not the one awaited (a late answer to a request that gave up) is
// dropped. The service hands each client's requests to the server handler
// through the child made for that client; children answer on their client's
// socket and never wait for replies.

#include "framework/ipc/socketconnection.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace kr {

class QMIPCConnectionMach : public QMIPCSocketConnection
{
public:
    static constexpr const char *kQueueLabel = "com.quenmoor.ipc.mach";

    // A client of the named service; nil when nothing (trusted) listens.
    static std::shared_ptr<QMIPCConnectionMach> connectionWithServiceName(const std::string &name);
    // A listening service; nil when the name cannot be taken. `handler`
    // becomes the server handler, and `prepare` runs on the service (its
    // codec, its peer policy), before the first peer is accepted.
    static std::shared_ptr<QMIPCConnectionMach>
    serviceConnnectionWithName(const std::string &name,
                               std::shared_ptr<QMIPCHandler> handler = nullptr,
                               const std::function<void(QMIPCConnection &)> &prepare = {});

    void send(QMIPCTransportMessage message) override;

    explicit QMIPCConnectionMach(Role role,
                                 std::string serviceName,
                                 std::shared_ptr<QMIPCContext> context = nullptr);

protected:
    std::shared_ptr<QMIPCSocketConnection> makeChild() override;
    void frameArrived(std::string body) override;
    void connectionEnded() override;

private:
    void sendNow(const QMIPCTransportMessage &message);

    std::mutex m_pendingMutex;
    std::condition_variable m_pendingCv;
    bool m_waiting = false;
    uint64_t m_pendingId = 0;
    std::optional<std::string> m_reply;
    bool m_channelEnded = false;
};

} // namespace kr
