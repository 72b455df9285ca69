/*
 * Carries messages between callers and a transport. Outgoing, a message is copied, encoded on the
 * global queue and passed to the virtual send(); incoming, handleMessageData() decodes the
 * envelope, picks the waiting reply handler or the service's handler and queues its block. Request
 * ids tie the two directions together. Codec, time-out, policy and server handler sit in a context
 * that several connections may share, so a change made through one shows in the others.
 * Connections must be owned by a shared_ptr, because sending, receiving and posting call
 * shared_from_this().
 */
#include "framework/ipc/connection.h"

#include "framework/ipc/ipclog.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/plist.h"

namespace kr {

namespace {

constexpr const char *kDataKey = "__d_";
constexpr const char *kTagKey = "__s_";
constexpr const char *kIdKey = "__i_";

// Guards g_folder, which is shared by the whole process.
std::mutex g_folderMutex;
std::string g_folder;

} // namespace

// --- QMIPCHandler -----------------------------------------------------------

QMIPCHandler::QMIPCHandler(std::optional<Queue> delegate, QMIPCMessageBlock handler, bool once)
    : m_queue(delegate ? *delegate : Queue::global())
    , m_handler(std::move(handler))
    , m_once(once)
{}

void QMIPCHandler::invoke(const std::shared_ptr<QMIPCConnection> &connection,
                          const std::optional<std::string> &packet,
                          const std::map<std::string, std::any> &outOfBand)
{
    // The exchange is atomic, so when a reply, a time-out and a death race, the first one gets
    // through and the others return here.
    if (m_once && m_fired.exchange(true))
        return;
    QMIPCMessage::Ptr message;
    if (packet) {
        try {
            message = QMIPCMessage::fromPacketData(packet);
            message->setConnection(connection);
            for (const auto &[key, object] : outOfBand)
                message->setOutOfBandEntry(object, key);
        } catch (...) {
            // A packet that can't be turned into a message still leads to a call, with nil, so the
            // caller isn't left waiting.
            ipcLogCaughtException(1);
            message = nullptr;
        }
    }
    // The block is captured by value, so this handler object may be freed before the queue gets to
    // it.
    m_queue.async([handler = m_handler, message] {
        try {
            if (handler)
                handler(message);
        } catch (...) {
            ipcLogCaughtException(2);
        }
    });
}

// --- QMIPCMessageContext ----------------------------------------------------

QMIPCMessageContext::QMIPCMessageContext(std::any context,
                                         std::function<void(std::any &)> finalizer,
                                         std::string name)
    : m_context(std::move(context))
    , m_finalizer(std::move(finalizer))
    , m_name(std::move(name))
{}

QMIPCMessageContext::~QMIPCMessageContext()
{
    if (m_finalizer) {
        // Destructors are noexcept by default, so an exception escaping the finalizer would end
        // the process.
        try {
            m_finalizer(m_context);
        } catch (...) {
        }
    }
}

// --- QMIPCContext -----------------------------------------------------------

QMIPCCodecBlock QMIPCContext::aerrorHandler() const
{
    // Hands out a copy, so the block runs without the mutex held and may itself use the context.
    std::lock_guard lock(m_mutex);
    return m_codec;
}

void QMIPCContext::setAerrorHandler(QMIPCCodecBlock block)
{
    std::lock_guard lock(m_mutex);
    m_codec = std::move(block);
}

std::shared_ptr<QMIPCHandler> QMIPCContext::serverHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_serverHandler;
}

void QMIPCContext::setServerHandler(std::shared_ptr<QMIPCHandler> handler)
{
    std::lock_guard lock(m_mutex);
    m_serverHandler = std::move(handler);
}

QMIPCPeerPolicy QMIPCContext::peerPolicy() const
{
    std::lock_guard lock(m_mutex);
    return m_policy;
}

void QMIPCContext::setPeerPolicy(QMIPCPeerPolicy policy)
{
    std::lock_guard lock(m_mutex);
    m_policy = std::move(policy);
}

// --- QMIPCConnection --------------------------------------------------------

QMIPCConnection::QMIPCConnection(std::shared_ptr<QMIPCContext> context)
    : m_ctx(context ? std::move(context) : std::make_shared<QMIPCContext>())
{}

QMIPCConnection::~QMIPCConnection() = default;

void QMIPCConnection::setServiceFolder(std::string folder)
{
    std::lock_guard lock(g_folderMutex);
    g_folder = std::move(folder);
}

std::string QMIPCConnection::serviceFolder()
{
    {
        // The inner scope releases the lock before the runtime folder is looked up.
        std::lock_guard lock(g_folderMutex);
        if (!g_folder.empty())
            return g_folder;
    }
    return paths::runtimeFolder();
}

std::shared_ptr<QMIPCContext> QMIPCConnection::context() const
{
    std::lock_guard lock(m_ctxMutex);
    return m_ctx;
}

void QMIPCConnection::setContext(std::shared_ptr<QMIPCContext> context)
{
    // The new context must not be null: isServer(), timeout() and the other accessors dereference
    // it unchecked. Only the constructor replaces null with a fresh context.
    std::lock_guard lock(m_ctxMutex);
    m_ctx = std::move(context);
}

bool QMIPCConnection::isServer() const
{
    // Having a server handler in the context is what makes a connection a server, so those sharing
    // a service's context count as servers too.
    return context()->serverHandler() != nullptr;
}

double QMIPCConnection::timeout() const
{
    return context()->timeout();
}

void QMIPCConnection::setTimeout(double seconds)
{
    context()->setTimeout(seconds);
}

QMIPCCodecBlock QMIPCConnection::aerrorHandler() const
{
    return context()->aerrorHandler();
}

void QMIPCConnection::setAerrorHandler(QMIPCCodecBlock block)
{
    context()->setAerrorHandler(std::move(block));
}

QMIPCPeerPolicy QMIPCConnection::peerPolicy() const
{
    return context()->peerPolicy();
}

void QMIPCConnection::setPeerPolicy(QMIPCPeerPolicy policy)
{
    context()->setPeerPolicy(std::move(policy));
}

void QMIPCConnection::postNotification(const std::string &name)
{
    Notification n;
    n.name = name;
    // The notification holds a reference that keeps the connection alive until it is delivered.
    // This can't be called from a constructor or destructor, where shared_from_this() throws.
    n.object = shared_from_this();
    NotificationCenter::defaultCenter().postOnMain(std::move(n));
}

void QMIPCConnection::sendMessage(const QMIPCMessage &message)
{
    encodeAndSendMessage(message, std::nullopt, nullptr);
}

void QMIPCConnection::sendMessage(const QMIPCMessage &message, QMIPCMessageBlock reply)
{
    encodeAndSendMessage(message, std::nullopt, std::move(reply));
}

void QMIPCConnection::sendMessage(const QMIPCMessage &message,
                                  std::optional<Queue> replyTo,
                                  QMIPCMessageBlock reply)
{
    encodeAndSendMessage(message, std::move(replyTo), std::move(reply));
}

void QMIPCConnection::encodeAndSendMessage(const QMIPCMessage &message,
                                           std::optional<Queue> replyTo,
                                           QMIPCMessageBlock reply)
{
    if (reply && isServer())
        return; // a service only answers
    std::shared_ptr<QMIPCHandler> handler;
    if (reply)
        handler = std::make_shared<QMIPCHandler>(std::move(replyTo), std::move(reply), true);
    // On a dead connection a request gets nil at once, while a message without a reply block is
    // dropped silently.
    if (isDead()) {
        if (handler)
            handler->invoke(shared_from_this(), std::nullopt);
        return;
    }
    // Encoding happens later on another thread, when the caller may have changed or destroyed its
    // message.
    QMIPCMessage::Ptr copy = message.copy();
    uint64_t id = 0;
    if (handler) {
        // Pre-increment makes the first id 1, which leaves 0 free to mean "no id".
        id = ++m_nextRequestId;
    } else if (isServer()) {
        // A service's answer takes its id from the entry handleMessageData() attached to the
        // request. The pointer form of any_cast yields null when the entry is missing or not
        // exactly a uint64_t, and the id stays 0.
        const std::any answered = copy->OOBObjectForKey(QMIPCMessage::kRequestIdKey);
        if (const auto *requestId = std::any_cast<uint64_t>(&answered))
            id = *requestId;
    }
    // The global queue may run blocks side by side, so two messages can reach send() in a
    // different order than they were sent.
    Queue::global().async([self = shared_from_this(), copy, handler, id] {
        std::optional<std::string> envelope;
        try {
            envelope = self->encodedMessage(*copy, id);
        } catch (...) {
            ipcLogCaughtException(3);
        }
        if (!envelope) {
            if (handler)
                handler->invoke(self, std::nullopt);
            return;
        }
        QMIPCTransportMessage transport;
        transport.envelope = std::move(*envelope);
        transport.handler = handler;
        transport.message = copy;
        transport.requestId = id;
        self->send(std::move(transport));
    });
}

std::optional<std::string> QMIPCConnection::encodedMessage(const QMIPCMessage &message,
                                                           uint64_t requestId) const
{
    Value envelope = Value(Value::Dictionary{});
    std::optional<std::string> packet = message.packetData();
    if (packet) {
        std::string tag;
        // The tag goes in empty, which asks the block to make one; decodeMessage() passes the
        // received tag instead.
        if (QMIPCCodecBlock codec = aerrorHandler()) {
            if (std::optional<std::string> coded = codec(*packet, tag))
                packet = std::move(coded);
        }
        envelope.set(kDataKey, Value::data(*packet));
        if (!tag.empty())
            envelope.set(kTagKey, Value::data(tag));
        if (requestId != 0)
            envelope.set(kIdKey, Value(requestId));
    }
    Result<std::string> bytes = encodeBinaryPlist(envelope);
    if (!bytes)
        return std::nullopt;
    return std::move(bytes).value();
}

std::optional<std::string> QMIPCConnection::decodeMessage(std::string_view envelope,
                                                          uint64_t *requestId) const
{
    // Cleared first so that the early returns below leave 0 rather than a stale id.
    if (requestId)
        *requestId = 0;
    Result<Value> parsed = decodePlist(envelope);
    if (!parsed || !parsed->isDictionary()) {
        ipcLog(3, "ipc: unexpected message type");
        return std::nullopt;
    }
    const Value &data = (*parsed)[kDataKey];
    const Value *tag = parsed->find(kTagKey);
    // Set before the packet is checked, so the id can be nonzero even when the result is none.
    if (requestId)
        *requestId = (*parsed)[kIdKey].toUInt64(0);
    if (!data.isData())
        return std::nullopt;
    std::string packet(data.asData().begin(), data.asData().end());
    // Both ends must agree on using a codec: with one, an untagged envelope is refused; without
    // one, a tagged envelope is.
    if (QMIPCCodecBlock codec = aerrorHandler()) {
        if (!tag || !tag->isData())
            return std::nullopt;
        std::string received(tag->asData().begin(), tag->asData().end());
        if (received.empty())
            return std::nullopt; // an empty slot would ask the block for a new tag
        return codec(packet, received);
    }
    if (tag)
        return std::nullopt;
    return packet;
}

uint64_t QMIPCConnection::envelopeRequestId(std::string_view envelope)
{
    Result<Value> parsed = decodePlist(envelope);
    if (!parsed || !parsed->isDictionary())
        return 0;
    return (*parsed)[kIdKey].toUInt64(0);
}

void QMIPCConnection::handleMessageData(const std::optional<std::string> &data,
                                        const QMIPCTransportMessage *inReplyTo,
                                        std::shared_ptr<QMIPCMessageContext> context,
                                        std::optional<QMIPCPeerCredentials> peer)
{
    // No handler means nobody is interested: a reply to a message sent without a reply block, or a
    // request reaching a client.
    std::shared_ptr<QMIPCHandler> handler
        = inReplyTo ? inReplyTo->handler : this->context()->serverHandler();
    if (!handler)
        return;
    if (isDead()) {
        if (inReplyTo)
            deliverNoReply(*inReplyTo);
        return;
    }
    if (!data) {
        handler->invoke(shared_from_this(), std::nullopt);
        return;
    }
    std::optional<std::string> packet;
    uint64_t requestId = 0;
    // The codec block may throw; that counts as a failed decode.
    try {
        packet = decodeMessage(*data, &requestId);
    } catch (...) {
        ipcLogCaughtException(4);
        packet = std::nullopt;
    }
    // If request 3 gets an envelope with id 2, or with no id (read as 0), its block receives nil,
    // and that uses up its single call.
    if (packet && inReplyTo && requestId != inReplyTo->requestId)
        packet = std::nullopt; // not the answer to this request
    if (!packet) {
        ipcLog(3, "ipc: failed to decode message");
        handler->invoke(shared_from_this(), std::nullopt);
        return;
    }
    std::map<std::string, std::any> outOfBand;
    // Storing the shared pointer keeps the transport's context alive as long as the message. Its
    // name already is a full out-of-band key, so it doesn't go through oobKey().
    if (context)
        outOfBand.emplace(context->name(), std::any(context));
    if (peer)
        outOfBand.emplace(QMIPCMessage::oobKey(QMIPCMessage::kPeerKey), std::any(*peer));
    // Lets the answer find its way back: a request with id 7 reaches the service's block carrying
    // 7, and a reply holding this entry is sent with 7.
    if (!inReplyTo && requestId != 0)
        outOfBand.emplace(QMIPCMessage::oobKey(QMIPCMessage::kRequestIdKey), std::any(requestId));
    handler->invoke(shared_from_this(), packet, outOfBand);
}

void QMIPCConnection::deliverNoReply(const QMIPCTransportMessage &message)
{
    if (message.handler)
        message.handler->invoke(shared_from_this(), std::nullopt);
}

void QMIPCConnection::connectionDied()
{
    // fetch_add returns the old count, so only the first caller sees 0 and posts. The count is
    // raised before posting, so observers find isDead() true. Waiting requests aren't answered
    // here; a transport does that with deliverNoReply().
    if (m_died.fetch_add(1, std::memory_order_acq_rel) == 0)
        postNotification(kDiedNotification);
}

// The base drops the message without calling its reply handler, so a transport has to override
// this.
void QMIPCConnection::send(QMIPCTransportMessage) {}

void QMIPCConnection::close() {}

} // namespace kr
