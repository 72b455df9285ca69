#pragma once

// QMIPCConnection: the transport-independent half of the message IPC. It
// turns a QMIPCMessage into an envelope for its transport, matches replies
// to the request that waits for them, hands requests that reach a service to
// the service's handler, and reports the connection's birth and death
// ("QMIPCConnectionCreatedNotification", "QMIPCConnectionDiedNotification",
// posted on the main queue with the connection as object).
//
// Envelope: a binary property list {"__d_": packet data, "__s_": 8-byte tag
// (when the connection has a codec block), "__i_": request id (a request
// that awaits a reply, and the reply to it)}.
//
// Reply blocks of a client are called exactly once: with the reply, or with
// nil when the send fails, the reply does not come within the time-out or
// does not decode, the connection dies while the request waits, or at once
// when the connection is already dead. A service and its children never
// wait for replies: a reply block given to them is dropped without a call.
//
// The transports are subclasses: QMIPCConnectionMach (machconnection.h) and
// QMIPCConnectionXPC (xpcconnection.h), both over Unix-domain sockets named
// by service under serviceFolder().
//
// Threads: every operation may be called from any thread. Handlers run on
// their queue (by default the global queue, so two requests may be handled
// at once).

#include "framework/ipc/message.h"
#include "framework/ipc/tagcodec.h"
#include "platform/queue.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kr {

class QMIPCConnection;

using QMIPCMessageBlock = std::function<void(QMIPCMessage::Ptr message)>;

// A block and the queue it runs on. A reply handler runs at most once.
class QMIPCHandler
{
public:
    // `delegate`: the queue; none means the global queue of default priority.
    QMIPCHandler(std::optional<Queue> delegate, QMIPCMessageBlock handler, bool once = false);

    const Queue &delegate() const { return m_queue; }
    const QMIPCMessageBlock &handler() const { return m_handler; }

    // Builds the message from `packet` (none: the block gets nil), gives it
    // the connection and the out-of-band entries, and queues the block.
    void invoke(const std::shared_ptr<QMIPCConnection> &connection,
                const std::optional<std::string> &packet,
                const std::map<std::string, std::any> &outOfBand = {});

private:
    Queue m_queue;
    QMIPCMessageBlock m_handler;
    bool m_once;
    std::atomic<bool> m_fired{false};
};

// An opaque transport object that travels with a received message to its
// reply, stored under `name` (an out-of-band key). The finalizer runs once
// when the context is freed.
class QMIPCMessageContext
{
public:
    QMIPCMessageContext(std::any context,
                        std::function<void(std::any &)> finalizer,
                        std::string name);
    ~QMIPCMessageContext();
    QMIPCMessageContext(const QMIPCMessageContext &) = delete;
    QMIPCMessageContext &operator=(const QMIPCMessageContext &) = delete;

    const std::any &context() const { return m_context; }
    const std::string &name() const { return m_name; }

private:
    std::any m_context;
    std::function<void(std::any &)> m_finalizer;
    std::string m_name;
};

// Codec block, time-out, peer policy and server handler of one client or
// service; a service shares it with all its children.
class QMIPCContext
{
public:
    double timeout() const { return m_timeout.load(); }
    void setTimeout(double seconds) { m_timeout.store(seconds); }
    QMIPCCodecBlock aerrorHandler() const;
    void setAerrorHandler(QMIPCCodecBlock block);
    std::shared_ptr<QMIPCHandler> serverHandler() const;
    void setServerHandler(std::shared_ptr<QMIPCHandler> handler);
    QMIPCPeerPolicy peerPolicy() const;
    void setPeerPolicy(QMIPCPeerPolicy policy);

private:
    std::atomic<double> m_timeout{5.0};
    mutable std::mutex m_mutex;
    QMIPCCodecBlock m_codec;
    std::shared_ptr<QMIPCHandler> m_serverHandler;
    QMIPCPeerPolicy m_policy = QMIPCPeerPolicy::defaultPolicy();
};

// What the common part hands to a transport for one send.
struct QMIPCTransportMessage
{
    std::string envelope;                  // "__d_"
    std::shared_ptr<QMIPCHandler> handler; // "__h_": the reply handler, if any
    QMIPCMessage::Ptr message;             // "__sm_": the copy being sent
    uint64_t requestId = 0;                // the id in the envelope (0: none)
};

class QMIPCConnection : public std::enable_shared_from_this<QMIPCConnection>
{
public:
    using Ptr = std::shared_ptr<QMIPCConnection>;

    static constexpr const char *kCreatedNotification = "QMIPCConnectionCreatedNotification";
    static constexpr const char *kDiedNotification = "QMIPCConnectionDiedNotification";

    virtual ~QMIPCConnection();
    QMIPCConnection(const QMIPCConnection &) = delete;
    QMIPCConnection &operator=(const QMIPCConnection &) = delete;

    // --- Factories (nil on failure, which is logged) -----------------------
    // A client of the named service.
    static Ptr connectionWithServiceName(const std::string &name);
    // A listening service whose requests go to `handler` on `delegate`;
    // `prepare` sets it up (codec, peer policy) before it accepts a peer.
    static Ptr serviceConnnectionWithName(const std::string &name,
                                          std::optional<Queue> delegate,
                                          QMIPCMessageBlock handler,
                                          const std::function<void(QMIPCConnection &)> &prepare
                                          = {});
    // The same over the XPC transport.
    static Ptr connectionWithXPCName(const std::string &name);
    static Ptr connectionWithXPCServiceName(const std::string &name, bool privileged);
    static Ptr serviceConnectionWithXPCName(const std::string &name,
                                            std::optional<Queue> delegate,
                                            QMIPCMessageBlock handler);

    // Where service sockets live: set for tests; empty means the runtime
    // folder (kr::paths::runtimeFolder()).
    static void setServiceFolder(std::string folder);
    static std::string serviceFolder();

    // --- Sending -----------------------------------------------------------
    void sendMessage(const QMIPCMessage &message);
    // The reply block runs on the global queue.
    void sendMessage(const QMIPCMessage &message, QMIPCMessageBlock reply);
    void
    sendMessage(const QMIPCMessage &message, std::optional<Queue> replyTo, QMIPCMessageBlock reply);

    // --- Envelope ----------------------------------------------------------
    std::optional<std::string> encodedMessage(const QMIPCMessage &message,
                                              uint64_t requestId = 0) const;
    // The packet data, or none when the envelope is refused; `requestId`
    // receives the envelope's id (0 when none).
    std::optional<std::string> decodeMessage(std::string_view envelope,
                                             uint64_t *requestId = nullptr) const;
    // The request id of an envelope without checking anything else (0 when
    // none or unreadable); transports pair replies with it.
    static uint64_t envelopeRequestId(std::string_view envelope);

    // Everything that arrives: an envelope (none: the send failed or timed
    // out), the transport message of the request it answers (a reply) or
    // none (a request to a service), a transport context to keep with the
    // message, and the peer.
    void handleMessageData(const std::optional<std::string> &data,
                           const QMIPCTransportMessage *inReplyTo,
                           std::shared_ptr<QMIPCMessageContext> context,
                           std::optional<QMIPCPeerCredentials> peer);

    // --- State -------------------------------------------------------------
    // Marks the connection dead (once) and posts the death notification.
    void connectionDied();
    bool isDead() const { return m_died.load(std::memory_order_acquire) > 0; }
    bool isServer() const;
    double timeout() const;
    void setTimeout(double seconds);
    QMIPCCodecBlock aerrorHandler() const;
    void setAerrorHandler(QMIPCCodecBlock block);
    // Whom a service serves; a client checks its service against it too.
    QMIPCPeerPolicy peerPolicy() const;
    void setPeerPolicy(QMIPCPeerPolicy policy);
    std::shared_ptr<QMIPCContext> context() const;

    void postNotification(const std::string &name);

    // --- Transport ---------------------------------------------------------
    virtual void send(QMIPCTransportMessage message);
    virtual void close();

protected:
    explicit QMIPCConnection(std::shared_ptr<QMIPCContext> context);
    void setContext(std::shared_ptr<QMIPCContext> context);
    // Calls the reply handler of `message` with nil, whatever the state.
    void deliverNoReply(const QMIPCTransportMessage &message);

private:
    void encodeAndSendMessage(const QMIPCMessage &message,
                              std::optional<Queue> replyTo,
                              QMIPCMessageBlock reply);

    mutable std::mutex m_ctxMutex;
    std::shared_ptr<QMIPCContext> m_ctx;
    std::atomic<int64_t> m_died{0};
    std::atomic<uint64_t> m_nextRequestId{0};
};

} // namespace kr
