/*
 * Matches calls from any number of threads with the replies that one detached reader thread takes
 * off the socket. A call registers a Pending entry under its id, sends the signed frame and sleeps
 * on m_cv until the reader fills in the entry or the time runs out. m_mutex guards the entries,
 * the refusal, the handlers and the authenticator; m_sendMutex guards writing alone. When the
 * socket ends, the reader runs died(), which fails the calls still waiting and queues the death
 * handler.
 */
#include "media/daemonclient/helperconnection.h"

#include "platform/queue.h"

#include <poll.h>
#include <sys/socket.h>

namespace kr {

namespace {

// The name travels in info, where helperExceptionName() finds it; the reason becomes the message,
// or the name does when the reason is empty.
Error helperException(std::string name, std::string reason)
{
    Error e = Error::make(kHelperExceptionDomain, 1, reason.empty() ? name : reason);
    e.info["name"] = std::move(name);
    return e;
}

} // namespace

std::string helperExceptionName(const Error &error)
{
    if (error.domain != kHelperExceptionDomain)
        return {};
    auto it = error.info.find("name");
    return it == error.info.end() ? std::string() : it->second;
}

Result<std::shared_ptr<HelperConnection>>
HelperConnection::connect(const std::string &socketPath,
                          std::unique_ptr<KRVeritasNexus> authenticator)
{
    auto fd = ipcsocket::connectTo(socketPath);
    if (!fd)
        return fd.error();
    auto peer = ipcsocket::peerCredentials(fd->get());
    if (!peer)
        return peer.error();
    // Checked before the reader starts and before anything is sent, so a listener under another
    // user never sees a request.
    if (peer->uid != 0)
        return Error::posix(EPERM, "the daemon at the socket does not run as root", socketPath);
    std::shared_ptr<HelperConnection> conn(new HelperConnection(std::move(*fd), *peer));
    // Must be set before start(): the reader dereferences m_auth for the first frame it gets.
    conn->m_auth = std::move(authenticator);
    conn->start();
    return conn;
}

HelperConnection::HelperConnection(UniqueFd fd, QMIPCPeerCredentials peer)
    : m_fd(std::move(fd))
    , m_peer(peer)
{}

// Once start() has run, this waits for the reader to finish, as its thread owns a reference.
// Dropping the outside references does not end the connection; close() does.
HelperConnection::~HelperConnection() = default;

// Needs a shared_ptr that already owns the object, because of shared_from_this(); connect()
// therefore calls it after construction, not the constructor.
void HelperConnection::start()
{
    // The reader keeps the connection alive while the socket is open.
    std::thread([self = shared_from_this()] { self->readLoop(); }).detach();
}

void HelperConnection::setCallbackHandler(CallbackHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_onCallback = std::move(handler);
}

void HelperConnection::setDeathHandler(DeathHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_onDeath = std::move(handler);
}

void HelperConnection::setAuthenticator(std::unique_ptr<KRVeritasNexus> authenticator)
{
    std::lock_guard lock(m_mutex);
    m_auth = std::move(authenticator);
}

void HelperConnection::readLoop()
{
    ipcsocket::FrameReader reader;
    std::vector<std::string> frames;
    for (;;) {
        pollfd p{m_fd.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            break;
        const auto state = reader.readAvailable(m_fd.get(), frames);
        // Handled before the state is looked at, so a refusal that arrives together with the end
        // of the stream is still stored and reaches the callers.
        for (const std::string &body : frames)
            handleFrame(body);
        frames.clear();
        if (state != ipcsocket::FrameReader::State::Open || m_dead.load())
            break;
    }
    died();
}

void HelperConnection::handleFrame(const std::string &body)
{
    // A reference of its own keeps the authenticator alive while the frame is checked, even if
    // setAuthenticator() replaces it meanwhile.
    std::shared_ptr<const KRVeritasNexus> auth;
    {
        std::lock_guard lock(m_mutex);
        auth = m_auth;
    }
    auto message = helpersocket::openMessage(*auth, body);
    if (!message) {
        // The two sides do not sign alike: the daemon refused our signing
        // (and its answer is signed in a way we cannot check), or someone
        // else answers. Either way the calls fail as refused.
        {
            std::lock_guard lock(m_mutex);
            m_refusal = HelperFrame::Exception{HelperException::FailedAuthentication,
                                               "the daemon's messages are not signed alike"};
        }
        ::shutdown(m_fd.get(), SHUT_RDWR);
        return;
    }
    auto frame = decodeHelperMessage(*message);
    // No refusal is stored here, so the waiting calls fail with ConnectionDied once the read loop
    // ends.
    if (!frame) {
        ::shutdown(m_fd.get(), SHUT_RDWR);
        return;
    }
    // Id 0 cannot belong to a call, since m_nextId starts at 1.
    if (frame->kind == FrameKind::Reply && frame->id == 0 && frame->exception) {
        // The daemon refused this client as a whole: every call fails with
        // its exception, and the connection ends.
        std::lock_guard lock(m_mutex);
        m_refusal = *frame->exception;
        for (auto &[id, pending] : m_pending) {
            pending.result = helperException(frame->exception->name, frame->exception->reason);
            pending.done = true;
        }
        m_cv.notify_all();
        return;
    }
    if (frame->kind == FrameKind::Reply) {
        std::lock_guard lock(m_mutex);
        auto it = m_pending.find(frame->id);
        if (it == m_pending.end())
            return; // the caller gave up waiting
        // A reply with neither exception nor result counts as a Null answer.
        if (frame->exception)
            it->second.result = helperException(frame->exception->name, frame->exception->reason);
        else
            it->second.result = frame->result.value_or(Value());
        it->second.done = true;
        m_cv.notify_all();
        return;
    }
    // Callbacks of another shape, or with an op that is no UI callback, are dropped without an
    // error.
    if (frame->kind == FrameKind::Callback && isUiCallback(frame->op) && frame->args.size() == 1
        && frame->args[0].isDictionary()) {
        Queue::main().async(
            [self = shared_from_this(), op = frame->op, arg = std::move(frame->args[0])] {
                // Looked up when the block runs, so a handler replaced in the meantime gets the
                // callback. It is called without the lock, which lets it use this connection
                // itself.
                CallbackHandler handler;
                {
                    std::lock_guard lock(self->m_mutex);
                    handler = self->m_onCallback;
                }
                if (handler)
                    handler(op, arg);
            });
    }
}

// Runs once, on the reader thread. Setting m_dead under m_mutex leaves no gap for call(): it has
// either registered its entry, which is failed here, or it sees the flag and gives up. Entries
// already done keep their result.
void HelperConnection::died()
{
    DeathHandler handler;
    {
        std::lock_guard lock(m_mutex);
        m_dead.store(true);
        for (auto &[id, pending] : m_pending) {
            if (!pending.done) {
                pending.result = m_refusal ? helperException(m_refusal->name, m_refusal->reason)
                                           : helperException(HelperException::ConnectionDied,
                                                             "the connection to the daemon ended");
                pending.done = true;
            }
        }
        m_cv.notify_all();
        handler = m_onDeath;
    }
    if (handler)
        Queue::main().async([handler] { handler(); });
}

// Only marks and shuts down the socket; the reader wakes from poll() and does the rest in died().
// The descriptor stays open because the reader is still using it.
void HelperConnection::close()
{
    m_dead.store(true);
    ::shutdown(m_fd.get(), SHUT_RDWR);
}

Status HelperConnection::send(const HelperFrame &frame)
{
    auto message = encodeHelperMessage(frame);
    if (!message)
        return message.error();
    std::shared_ptr<const KRVeritasNexus> auth;
    {
        std::lock_guard lock(m_mutex);
        auth = m_auth;
    }
    // Keeps frames of several threads from mixing in the stream. It is separate from m_mutex so
    // that the reader can deliver replies during a slow write, and the 60 seconds start only once
    // the lock is held.
    std::lock_guard lock(m_sendMutex);
    return helpersocket::writeMessage(
        m_fd.get(), *auth, *message, std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

Result<Value>
HelperConnection::call(const std::string &op, Value::Array args, std::chrono::milliseconds timeout)
{
    HelperFrame frame;
    frame.kind = FrameKind::Request;
    frame.op = op;
    frame.args = std::move(args);
    {
        std::lock_guard lock(m_mutex);
        if (m_refusal)
            return helperException(m_refusal->name, m_refusal->reason);
        if (m_dead.load())
            return helperException(HelperException::ConnectionDied,
                                   "the connection to the daemon ended");
        frame.id = m_nextId++;
        // Registered before sending, or a quick reply would find no entry and be dropped.
        m_pending[frame.id] = Pending{};
    }
    if (auto sent = send(frame); !sent) {
        // The reader may still be taking in why the daemon ended the
        // connection (a refusal); give it a moment.
        std::unique_lock lock(m_mutex);
        // died() sets the flag and notifies. If the second passes without that, the send error
        // itself is reported below.
        m_cv.wait_for(lock, std::chrono::seconds(1), [&] { return m_dead.load(); });
        m_pending.erase(frame.id);
        if (m_refusal)
            return helperException(m_refusal->name, m_refusal->reason);
        return helperException(HelperException::ConnectionDied, sent.error().describe());
    }
    std::unique_lock lock(m_mutex);
    // The condition is tested before sleeping, so a reply that came in since the send is not
    // missed. After a time-out the entry goes away, and as ids are not reused a late reply cannot
    // reach another call.
    const bool answered = m_cv.wait_for(lock, timeout, [&] { return m_pending[frame.id].done; });
    Result<Value> result
        = answered ? std::move(m_pending[frame.id].result)
                   : Result<Value>(helperException(HelperException::PortTimeout,
                                                   "the daemon did not answer " + op + " in time"));
    m_pending.erase(frame.id);
    return result;
}

// Registers no Pending entry: success means the frame was written, not that the daemon acted on
// it.
Status HelperConnection::sendOneWay(const std::string &op, Value::Array args)
{
    if (m_dead.load())
        return helperException(HelperException::ConnectionDied,
                               "the connection to the daemon ended");
    HelperFrame frame;
    frame.kind = FrameKind::OneWay;
    frame.op = op;
    frame.args = std::move(args);
    {
        std::lock_guard lock(m_mutex);
        frame.id = m_nextId++;
    }
    return send(frame);
}

} // namespace kr
