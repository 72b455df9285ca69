/*
 * Carries message envelopes in property list dictionaries over the socket connection and pairs
 * each reply with its request. A client's send() hops to the connection's queue, where sendNow()
 * records the request in m_pending, writes the frame and starts a timer. On a child connection
 * frameArrived() passes requests to the message handling; on a client it looks up the waiting
 * request by id. A reply, a time-out, a failed write and the end of the connection all compete for
 * the same entry, and whoever takes it out under the lock finishes the request. The factories at
 * the end add notifications and null results.
 */
#include "framework/ipc/xpcconnection.h"

#include "framework/ipc/ipclog.h"
#include "platform/plist.h"

namespace kr {

namespace {

// Both ends of a connection must use the same two keys, so changing one breaks contact with
// programs built before the change.
constexpr const char *kXDataKey = "__Xd_";
constexpr const char *kXReplyKey = "__Xr_";

} // namespace

QMIPCConnectionXPC::QMIPCConnectionXPC(Role role,
                                       std::string serviceName,
                                       std::shared_ptr<QMIPCContext> context)
    : QMIPCSocketConnection(role, std::move(serviceName), std::move(context), kQueueLabel)
{}

std::shared_ptr<QMIPCConnectionXPC> QMIPCConnectionXPC::connectionWithName(const std::string &name)
{
    return connectionWithServiceName(name, false);
}

std::shared_ptr<QMIPCConnectionXPC>
QMIPCConnectionXPC::connectionWithServiceName(const std::string &name, bool privileged)
{
    auto c = std::make_shared<QMIPCConnectionXPC>(Role::Client, name);
    QMIPCPeerPolicy policy = QMIPCPeerPolicy::defaultPolicy();
    if (privileged)
        policy.users.clear(); // root only
    // On failure the half-made connection is dropped and the caller gets null; the reason goes to
    // the log alone.
    if (Status st = c->connectClient(policy); !st) {
        ipcLog(15, "xipc: " + st.error().describe());
        return nullptr;
    }
    return c;
}

std::shared_ptr<QMIPCConnectionXPC>
QMIPCConnectionXPC::serviceConnnectionWithName(const std::string &name,
                                               std::shared_ptr<QMIPCHandler> handler)
{
    auto c = std::make_shared<QMIPCConnectionXPC>(Role::Service, name);
    // The handler is in place before listening starts, so the first client cannot arrive while
    // there is none.
    c->context()->setServerHandler(std::move(handler));
    if (Status st = c->listen(); !st) {
        ipcLog(1, "xipc: " + st.error().describe());
        return nullptr;
    }
    return c;
}

std::shared_ptr<QMIPCSocketConnection> QMIPCConnectionXPC::makeChild()
{
    // The child shares the service's context, so requests that arrive on it can reach the handler
    // set there.
    return std::make_shared<QMIPCConnectionXPC>(Role::Child, serviceName(), context());
}

void QMIPCConnectionXPC::send(QMIPCTransportMessage message)
{
    // A listening service has no single peer to write to. The message is dropped without calling
    // its handler; replies go out through the child connection that received the request.
    if (role() == Role::Service)
        return;
    if (isDead()) {
        ipcLog(1, "xipc: send attempt on dead connection");
        deliverNoReply(message);
        return;
    }
    // The block holds a strong reference, so the connection stays alive until the queued send has
    // run.
    auto self = std::static_pointer_cast<QMIPCConnectionXPC>(shared_from_this());
    queue().async([self, message = std::move(message)] { self->sendNow(message); });
}

void QMIPCConnectionXPC::sendNow(const QMIPCTransportMessage &message)
{
    // The reply dictionary of the request this message answers, if any.
    Value frame = Value(Value::Dictionary{});
    if (message.message) {
        // The pointer forms of any_cast give null on a missing entry or another type, so a message
        // without a usable context just starts from the empty dictionary.
        const std::any entry = message.message->outOfBandEntry(kContextKey);
        if (const auto *ctx = std::any_cast<std::shared_ptr<QMIPCMessageContext>>(&entry)) {
            if (*ctx)
                if (const Value *reply = std::any_cast<Value>(&(*ctx)->context()))
                    frame = *reply;
        }
    }
    frame.set(kXDataKey, Value::data(message.envelope));
    if (message.handler)
        frame.set(kXReplyKey, Value(true));

    // The time-out is in seconds; 0.3 becomes 300 ms. Zero or a negative value becomes a span of
    // zero, so the deadline is already the present moment.
    const double seconds = timeout();
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    // The request is registered before the frame is written, because the reply may arrive as soon
    // as the last byte is out and would otherwise find no entry.
    if (message.handler) {
        {
            std::lock_guard lock(m_pendingMutex);
            m_pending.emplace(message.requestId, message);
        }
        // Death marks the connection before it fails what is pending, so a
        // request registered after that sweep is caught here.
        if (isDead()) {
            expire(message.requestId, "connection invalid");
            return;
        }
    }
    Result<std::string> body = encodeBinaryPlist(frame);
    // An encoding error and a write error take the same way out. For a message without a handler
    // expire() finds no entry and does nothing, so the failure is just logged.
    Status sent = body ? writeBody(*body, std::chrono::steady_clock::now() + span) : body.error();
    if (!sent) {
        ipcLog(1, "xipc: send failed: " + sent.error().describe());
        expire(message.requestId, "send failed");
        return;
    }
    if (message.handler) {
        // The weak reference keeps a waiting timer from holding the connection open. The span
        // starts anew after the write, so with 0.3 seconds a slow write and the wait together may
        // take up to about 0.6.
        std::weak_ptr<QMIPCConnectionXPC> weak
            = std::static_pointer_cast<QMIPCConnectionXPC>(shared_from_this());
        Queue::global().after(span, [weak, id = message.requestId] {
            if (auto self = weak.lock())
                self->expire(id, "timed out");
        });
    }
}

// Ends a request without a reply, if it is still pending. When the reply came first, the entry is
// gone and a late timer does nothing, so the handler is not called twice.
void QMIPCConnectionXPC::expire(uint64_t requestId, const char *reason)
{
    std::optional<QMIPCTransportMessage> message;
    {
        std::lock_guard lock(m_pendingMutex);
        if (auto it = m_pending.find(requestId); it != m_pending.end()) {
            message = std::move(it->second);
            m_pending.erase(it);
        }
    }
    if (message) {
        ipcLogf(1, "xipc: error waiting for reply: %s", reason);
        // Called after the lock is released, so a handler that sends again can register its new
        // request without a deadlock.
        deliverNoReply(*message);
    }
}

void QMIPCConnectionXPC::frameArrived(std::string body)
{
    Result<Value> frame = decodePlist(body);
    // Null unless the body decodes to a dictionary that holds the envelope key. The pointer leads
    // into `frame`, so the envelope is copied before a block takes it to another queue.
    const Value *data = frame && frame->isDictionary() ? frame->find(kXDataKey) : nullptr;
    const bool usable = data && data->isData() && !data->asData().empty();
    if (role() == Role::Child) {
        if (!usable) {
            ipcLog(1, "xipc: invalid msg received");
            return;
        }
        std::shared_ptr<QMIPCMessageContext> context;
        // The context exists just for requests that await a reply; the others pass null on to the
        // message handling.
        if ((*frame)[kXReplyKey].toBool()) {
            // The reply dictionary starts empty: replies are paired by the
            // request id inside the envelope.
            context = std::make_shared<QMIPCMessageContext>(
                std::any(Value(Value::Dictionary{})), nullptr, kContextKey);
        }
        auto self = std::static_pointer_cast<QMIPCConnectionXPC>(shared_from_this());
        std::string envelope(data->asData().begin(), data->asData().end());
        Queue::global().async([self, envelope = std::move(envelope), context] {
            // An exception from the message handling is logged here and does not escape into the
            // queue.
            try {
                self->handleMessageData(envelope, nullptr, context, self->peer());
            } catch (...) {
                ipcLogCaughtException(5);
            }
        });
        return;
    }
    if (role() != Role::Client)
        return;
    if (!usable) {
        ipcLog(1, "xipc: invalid msg reply");
        return; // the request ends with its time-out
    }
    std::string envelope(data->asData().begin(), data->asData().end());
    // Replies may come in any order: with requests 7 and 8 pending, a reply carrying 8 finishes
    // the second and leaves the first waiting.
    const uint64_t id = envelopeRequestId(envelope);
    std::optional<QMIPCTransportMessage> message;
    {
        std::lock_guard lock(m_pendingMutex);
        if (auto it = m_pending.find(id); it != m_pending.end()) {
            message = std::move(it->second);
            m_pending.erase(it);
        }
    }
    // A reply that comes after its request timed out ends here, since expire() has already removed
    // the entry.
    if (!message) {
        ipcLogf(15, "xipc: reply %llu dropped: no request waits for it", (unsigned long long) id);
        return;
    }
    auto self = std::static_pointer_cast<QMIPCConnectionXPC>(shared_from_this());
    Queue::global().async([self, envelope = std::move(envelope), message = std::move(*message)] {
        self->handleMessageData(envelope, &message, nullptr, self->peer());
    });
}

void QMIPCConnectionXPC::connectionEnded()
{
    // Swapping the map out empties it in one step under the lock. The handlers then run without
    // the lock, and a timer that fires later finds nothing to expire.
    std::map<uint64_t, QMIPCTransportMessage> pending;
    {
        std::lock_guard lock(m_pendingMutex);
        pending.swap(m_pending);
    }
    for (auto &[id, message] : pending)
        deliverNoReply(message);
}

// --- Factories of the common part ------------------------------------------

QMIPCConnection::Ptr QMIPCConnection::connectionWithXPCName(const std::string &name)
{
    if (name.empty())
        return nullptr;
    Ptr c = QMIPCConnectionXPC::connectionWithName(name);
    if (!c) {
        ipcLog(1, "Service connection failed.");
        return nullptr;
    }
    // Posted just for a connection that was set up, so observers do not hear of failed attempts.
    c->postNotification(kCreatedNotification);
    return c;
}

QMIPCConnection::Ptr QMIPCConnection::connectionWithXPCServiceName(const std::string &name,
                                                                   bool privileged)
{
    if (name.empty())
        return nullptr;
    Ptr c = QMIPCConnectionXPC::connectionWithServiceName(name, privileged);
    if (!c) {
        ipcLog(1, "Service connection failed.");
        return nullptr;
    }
    c->postNotification(kCreatedNotification);
    return c;
}

QMIPCConnection::Ptr QMIPCConnection::serviceConnectionWithXPCName(const std::string &name,
                                                                   std::optional<Queue> delegate,
                                                                   QMIPCMessageBlock handler)
{
    if (name.empty())
        return nullptr;
    auto serverHandler = std::make_shared<QMIPCHandler>(std::move(delegate), std::move(handler));
    Ptr c = QMIPCConnectionXPC::serviceConnnectionWithName(name, std::move(serverHandler));
    if (!c) {
        ipcLog(1, "XPC Service creation failed.");
        return nullptr;
    }
    // The service is already listening at this point, so a client may connect before observers get
    // the notification.
    c->postNotification(kCreatedNotification);
    return c;
}

} // namespace kr
