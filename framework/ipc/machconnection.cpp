/*
 * Pairs a sender that blocks with a reader that runs elsewhere, on top of the socket base class.
 * send() moves each message onto the connection's queue, where sendNow() writes the frame and
 * sleeps on m_pendingCv. frameArrived() and connectionEnded() wake it by filling m_reply or
 * setting m_channelEnded under m_pendingMutex, so they have to be called from a thread other than
 * the one sendNow() is blocking. The two factories at the end give callers that know just
 * QMIPCConnection the same transport, with a name check and a notification added.
 */
#include "framework/ipc/machconnection.h"

#include "framework/ipc/ipclog.h"

namespace kr {

QMIPCConnectionMach::QMIPCConnectionMach(Role role,
                                         std::string serviceName,
                                         std::shared_ptr<QMIPCContext> context)
    : QMIPCSocketConnection(role, std::move(serviceName), std::move(context), kQueueLabel)
{}

std::shared_ptr<QMIPCConnectionMach>
QMIPCConnectionMach::connectionWithServiceName(const std::string &name)
{
    auto c = std::make_shared<QMIPCConnectionMach>(Role::Client, name);
    if (Status st = c->connectClient(QMIPCPeerPolicy::defaultPolicy()); !st) {
        ipcLog(15, "mipc: " + st.error().describe());
        return nullptr;
    }
    return c;
}

std::shared_ptr<QMIPCConnectionMach> QMIPCConnectionMach::serviceConnnectionWithName(
    const std::string &name,
    std::shared_ptr<QMIPCHandler> handler,
    const std::function<void(QMIPCConnection &)> &prepare)
{
    auto c = std::make_shared<QMIPCConnectionMach>(Role::Service, name);
    c->context()->setServerHandler(std::move(handler));
    // A socket-activated service finds its first request waiting: it is read
    // as soon as the service listens.
    if (prepare)
        prepare(*c);
    if (Status st = c->listen(); !st) {
        ipcLog(1, "mipc: " + st.error().describe());
        return nullptr;
    }
    return c;
}

std::shared_ptr<QMIPCSocketConnection> QMIPCConnectionMach::makeChild()
{
    // The child shares the service's context, so the server handler put there by
    // serviceConnnectionWithName() is the one that serves its requests.
    return std::make_shared<QMIPCConnectionMach>(Role::Child, serviceName(), context());
}

void QMIPCConnectionMach::send(QMIPCTransportMessage message)
{
    if (role() == Role::Service)
        return; // the service itself never sends; its children answer
    // The block holds a strong reference, so the connection outlives its queued messages even if
    // the caller lets go of it at once.
    auto self = std::static_pointer_cast<QMIPCConnectionMach>(shared_from_this());
    queue().async([self, message = std::move(message)] { self->sendNow(message); });
}

void QMIPCConnectionMach::sendNow(const QMIPCTransportMessage &message)
{
    // A zero or negative time-out becomes a span of 0: the write deadline is then now, and the
    // wait below tests its condition without sleeping.
    const double seconds = timeout();
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    const bool awaitsReply = message.handler != nullptr;
    if (awaitsReply) {
        std::lock_guard lock(m_pendingMutex);
        // The slot is armed before the write, because the reply can arrive before writeBody()
        // returns and frameArrived() drops whatever comes while m_waiting is false.
        m_waiting = true;
        m_pendingId = message.requestId;
        m_reply.reset();
    }
    const Status sent = isDead()
                            ? Status(Error::posix(EPIPE, "The connection has ended."))
                            : writeBody(message.envelope, std::chrono::steady_clock::now() + span);
    if (!sent) {
        ipcLog(3, "mipc: send failed");
        if (awaitsReply) {
            {
                std::lock_guard lock(m_pendingMutex);
                m_waiting = false;
            }
            // The handler hears of the failure through the same path as a time-out, after the slot
            // is disarmed and the lock released.
            deliverNoReply(message);
        }
        return;
    }
    if (!awaitsReply)
        return;

    std::optional<std::string> reply;
    bool ended = false;
    {
        std::unique_lock lock(m_pendingMutex);
        // The write had its own deadline, so with a time-out of 5 a request can hold the queue for
        // about 10 seconds.
        m_pendingCv.wait_for(lock, span, [this] { return m_reply.has_value() || m_channelEnded; });
        reply = std::move(m_reply);
        // A moved-from optional still has a value, so it is emptied explicitly.
        m_reply.reset();
        m_waiting = false;
        ended = m_channelEnded;
    }
    // A reply that came in just before the channel ended still counts: it is looked at first, and
    // `ended` only decides whether the silence is logged.
    if (reply) {
        handleMessageData(reply, &message, nullptr, peer());
        return;
    }
    if (!ended)
        ipcLog(3, "mipc: empty msg received");
    deliverNoReply(message);
}

void QMIPCConnectionMach::frameArrived(std::string body)
{
    if (role() == Role::Child) {
        auto self = std::static_pointer_cast<QMIPCConnectionMach>(shared_from_this());
        // The request is handled on the global queue, so a slow handler does not hold up the
        // thread that delivers frames.
        Queue::global().async([self, body = std::move(body)] {
            self->handleMessageData(body, nullptr, nullptr, self->peer());
        });
        return;
    }
    if (role() != Role::Client)
        return;
    // Replies are paired by request id. A frame whose id cannot be read goes
    // to the waiting request, which then fails to decode it.
    const uint64_t id = envelopeRequestId(body);
    std::lock_guard lock(m_pendingMutex);
    // If request 7 timed out and 8 is now waiting, a late frame with id 7 matches neither 0 nor 8
    // and is dropped. Once m_reply is filled, a second frame cannot overwrite it.
    if (m_waiting && !m_reply && (id == 0 || id == m_pendingId)) {
        m_reply = std::move(body);
        m_pendingCv.notify_all();
        return;
    }
    ipcLogf(15, "mipc: reply %llu dropped: no request waits for it", (unsigned long long) id);
}

void QMIPCConnectionMach::connectionEnded()
{
    std::lock_guard lock(m_pendingMutex);
    // Nothing here clears this flag again, so a wait that starts after the end returns at once
    // instead of using up its time-out.
    m_channelEnded = true;
    m_pendingCv.notify_all();
}

// --- Factories of the common part ------------------------------------------

QMIPCConnection::Ptr QMIPCConnection::connectionWithServiceName(const std::string &name)
{
    if (name.empty())
        return nullptr;
    Ptr c = QMIPCConnectionMach::connectionWithServiceName(name);
    if (!c) {
        ipcLog(1, "Service connection failed.");
        return nullptr;
    }
    // Posted only after the connect succeeded, so observers do not hear of connections that
    // failed.
    c->postNotification(kCreatedNotification);
    return c;
}

QMIPCConnection::Ptr
QMIPCConnection::serviceConnnectionWithName(const std::string &name,
                                            std::optional<Queue> delegate,
                                            QMIPCMessageBlock handler,
                                            const std::function<void(QMIPCConnection &)> &prepare)
{
    if (name.empty())
        return nullptr;
    auto serverHandler = std::make_shared<QMIPCHandler>(std::move(delegate), std::move(handler));
    Ptr c
        = QMIPCConnectionMach::serviceConnnectionWithName(name, std::move(serverHandler), prepare);
    if (!c) {
        ipcLog(1, "Service creation failed.");
        return nullptr;
    }
    c->postNotification(kCreatedNotification);
    return c;
}

} // namespace kr
