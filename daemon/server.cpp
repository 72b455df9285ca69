/*
 * Serves the daemon's clients from the main loop: HelperServer accepts and limits them, and a
 * ClientConnection reads signed frames, has its Controller perform them and queues the answers.
 * Requests of one connection run one at a time in order of arrival; one that needs an authority's
 * answer or a later reply holds back those behind it. Loop callbacks hold weak references, so a
 * connection lives as long as the server's list or a running call holds it. The server also counts
 * connections, commands and media requests against its limits, and quits some time after the last
 * client has gone.
 */
#include "daemon/server.h"

#include "daemon/authority.h"
#include "daemon/claims.h"
#include "daemon/controller.h"
#include "daemon/devicequeue.h"
#include "daemon/userfiles.h"
#include "media/daemonclient/helpersettings.h"
#include "platform/fileio.h"
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

// Refused peers logged per minute at most.
constexpr unsigned kRefusalLinesPerMinute = 5;

// How long the system's authority may take to answer (a person may be
// typing a password meanwhile).
constexpr std::chrono::minutes kAuthorityTimeout{2};

// The user's home folder, or an empty string when the user is unknown or has none. The passwd
// fields point into `buf`, so the path has to become a string before the function returns.
std::string homeOf(uid_t uid)
{
    passwd pw{};
    passwd *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
        return {};
    return paths::systemPath(pw.pw_dir);
}

} // namespace

// Together with the pid this tells a process from a later one that was given the same number. The
// value is in clock ticks since boot; 0 means it could not be found.
uint64_t processStartTime(pid_t pid)
{
    if (pid <= 0)
        return 0;
    auto text = readFileText("/proc/" + std::to_string(pid) + "/stat");
    if (!text)
        return 0;
    // "pid (comm) state ppid ...": the name may hold spaces and
    // parentheses, so the fields are counted after its last ')'.
    const size_t close = text->rfind(')');
    if (close == std::string::npos)
        return 0;
    // The text now begins with field 3, so the loop reads 20 fields and leaves the last, number
    // 22, in `field`.
    std::istringstream fields(text->substr(close + 1));
    std::string field;
    // The start time is field 22; field 3 (the state) follows the name.
    for (int n = 3; n <= 22; ++n)
        if (!(fields >> field))
            return 0;
    return std::strtoull(field.c_str(), nullptr, 10);
}

std::string placeholderBundlePath(const std::string &supportFolder)
{
    return paths::join(supportFolder, "NoClientBundle");
}

// --- ClientConnection ------------------------------------------------------

ClientConnection::ClientConnection(UniqueFd fd, ClientIdentity identity, unsigned cid)
    : m_fd(std::move(fd))
    , m_identity(std::move(identity))
    , m_cid(cid)
{}

// Covers a connection dropped without close(), as when startReading fails; close() itself leaves
// both ids at 0.
ClientConnection::~ClientConnection()
{
    if (m_source)
        RunLoop::main().remove(m_source);
    if (m_stallTimer)
        RunLoop::main().remove(m_stallTimer);
}

// Must be called once a shared_ptr owns the object, because weak_from_this gives nothing usable
// inside the constructor. A failure means that the loop does not watch the socket, and the caller
// should drop the connection.
Status ClientConnection::startReading()
{
    m_controller = std::make_shared<Controller>(weak_from_this(), m_identity, m_cid);
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    auto id = RunLoop::main().addFd(m_fd.get(), FdEvent::Readable, [weak](unsigned events) {
        if (auto self = weak.lock())
            self->onEvents(events);
    });
    if (!id)
        return id.error();
    m_source = *id;
    m_interest = FdEvent::Readable;
    return {};
}

void ClientConnection::onEvents(unsigned events)
{
    // close() takes the connection off the server's list, which may be the last reference, so this
    // one keeps the object valid to the end of the call.
    auto keep = shared_from_this();
    if (events & FdEvent::Writable)
        flush();
    if (!m_open)
        return;
    // When reading is wanted, a hang-up is found by the read itself, so frames the peer sent
    // before leaving are still collected.
    if (m_interest & FdEvent::Readable) {
        std::vector<std::string> frames;
        const auto state = m_reader.readAvailable(m_fd.get(), frames);
        for (std::string &body : frames)
            m_received.push_back(std::move(body));
        // The end of the stream or a bad frame stops further reading for good, but the frames
        // already taken are still handled.
        if (state != ipcsocket::FrameReader::State::Open)
            m_readEnded = true;
        dispatch();
    } else if (events & (FdEvent::HangUp | FdEvent::Error)) {
        // Not reading meanwhile: the peer is gone, and nobody would take
        // an answer.
        close();
    }
}

// Handles queued frames until one has to wait, the queue is empty or the connection ends. It is
// called again by whatever ends the waiting: an authority's answer or a later reply.
void ClientConnection::dispatch()
{
    auto keep = shared_from_this();
    while (m_open && !m_closing && !waiting() && !m_received.empty()) {
        // Moved out and popped before handling, because handling can close the connection, which
        // clears the queue.
        const std::string body = std::move(m_received.front());
        m_received.pop_front();
        if (!handleBody(body)) {
            close();
            return;
        }
    }
    if (!m_open)
        return;
    // The client ended its side: what it asked for is still answered.
    if (m_readEnded && !waiting() && m_received.empty() && m_outboxSent == m_outbox.size()) {
        close();
        return;
    }
    watch();
}

// Works out anew what the loop should watch for and tells it only about a change. The result may
// be nothing at all, while a request waits and no output is left; onEvents then hears just of
// hang-ups and errors, and closes.
void ClientConnection::watch()
{
    if (!m_open || !m_source)
        return;
    unsigned interest = 0;
    // While a request waits, the client's later requests wait in the
    // socket: nothing more is read, so nothing is kept without bound.
    if (!waiting() && !m_readEnded)
        interest |= FdEvent::Readable;
    if (m_outboxSent < m_outbox.size())
        interest |= FdEvent::Writable;
    if (interest != m_interest) {
        m_interest = interest;
        (void) RunLoop::main().setFdInterest(m_source, interest);
    }
}

// Puts the request on hold and asks the authority on a thread of its own, since the answer can
// take up to kAuthorityTimeout and the main loop must go on serving other clients.
void ClientConnection::askAuthority(std::string body, const AuthorityNeeded &need)
{
    m_waitingForAuthority = true;
    watch();
    // The start time goes along so that the authority can tell the client from another process
    // that later gets its pid.
    const AuthoritySubject subject{m_identity.pid, m_identity.startTime, m_identity.uid};
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    // Copied so that the answer can be logged even if the connection has gone by then.
    const unsigned cid = m_cid;
    // The thread works on its own copies. It carries the weak reference without locking it, so the
    // connection is touched, and destroyed, only on the main thread.
    std::thread([weak, subject, need, cid, body = std::move(body)]() mutable {
        std::string why;
        const AuthorityAnswer answer
            = checkAuthorization(subject, need.action, need.details, kAuthorityTimeout, &why);
        const bool granted = answer == AuthorityAnswer::Granted;
        RunLoop::main().perform([weak, need, cid, granted, answer, why, body = std::move(body)] {
            HelperServer::shared().log(
                granted ? 3 : 1,
                "connection " + std::to_string(cid) + ": " + need.action
                    + (need.details.empty() ? "" : " for " + need.details.front().second) + ": "
                    + (granted                             ? "granted"
                       : answer == AuthorityAnswer::Absent ? "no authority (" + why + ")"
                                                           : "denied (" + why + ")"));
            if (auto self = weak.lock())
                self->authorityAnswered(body, need.key, granted);
        });
    }).detach();
}

void ClientConnection::authorityAnswered(const std::string &body,
                                         const std::string &key,
                                         bool granted)
{
    // The client may have left while the authority was being asked; the answer is then dropped.
    if (!m_open)
        return;
    auto keep = shared_from_this();
    // Cleared before the request runs again, because that run may need another authority and set
    // it anew.
    m_waitingForAuthority = false;
    // Noted before the body is handled, so that the controller finds the answer on the second run
    // instead of asking again.
    m_controller->noteAuthorityAnswer(key, granted);
    if (!handleBody(body)) {
        close();
        return;
    }
    // The frames that came meanwhile, in order, until one waits again.
    dispatch();
}

// Checks, decodes and performs one message; false tells the caller to close the connection. A bad
// signature, an undecodable frame or a frame of the wrong kind gives false. An unknown operation
// or bad arguments are answered with an exception and the connection goes on.
bool ClientConnection::handleBody(const std::string &body)
{
    static const KRVeritasNexus auth(HelperSettings::load().nexusConstant);
    auto message = helpersocket::openMessage(auth, body);
    if (!message) {
        if (message.error().isPosix(EACCES)) {
            // Tell the peer why before closing: its call fails with the
            // authentication exception.
            if (auto frame = decodeHelperMessage(
                    std::string_view(body).substr(1 + static_cast<unsigned char>(body[0])));
                frame && frame->kind == FrameKind::Request)
                replyException(frame->id,
                               frame->op,
                               HelperException::FailedAuthentication,
                               "message signature does not match");
            HelperServer::shared().log(1,
                                       "Refused a message with a bad signature from pid "
                                           + std::to_string(m_identity.pid));
        }
        return false;
    }
    auto frame = decodeHelperMessage(*message);
    if (!frame) {
        HelperServer::shared().log(
            1, "Closing connection " + std::to_string(m_cid) + ": " + frame.error().message);
        return false;
    }
    if (frame->kind != FrameKind::Request && frame->kind != FrameKind::OneWay)
        return false;
    // A one-way message gets no frame back, not even for an error.
    const bool answer = frame->kind == FrameKind::Request;
    const OperationInfo *op = findHelperOperation(frame->op);
    if (!op) {
        if (answer)
            replyException(frame->id,
                           frame->op,
                           HelperException::InvalidArgument,
                           "unknown operation " + frame->op);
        return m_open;
    }
    // Checked before the controller sees the request, so operations run with arguments that fit
    // their description.
    if (auto checked = checkArguments(*op, frame->args); !checked) {
        if (answer)
            replyException(
                frame->id, frame->op, HelperException::InvalidArgument, checked.error().message);
        return m_open;
    }
    // This copy keeps the controller alive for the whole call, whatever happens to the connection
    // meanwhile.
    auto controller = m_controller;
    // replyLater reads this to learn which request it belongs to, so it must be set before perform
    // and cleared after it.
    m_performing = Request{frame->id, frame->op, answer, op->kind == OperationKind::AsyncStart};
    try {
        auto result = controller->perform(*op, frame->args);
        controller->requestDone();
        // When the operation has called replyLater, the answer belongs to the function it was
        // given and must not be sent here as well.
        if (answer && !m_waitingForReply)
            reply(frame->id, frame->op, std::move(result));
    } catch (const AuthorityNeeded &need) {
        // Nothing has been done yet: the request runs again once the
        // authority has answered.
        askAuthority(body, need);
    } catch (const OperationException &e) {
        controller->requestDone();
        if (answer && !m_waitingForReply)
            replyException(frame->id, frame->op, e.name, e.what());
    } catch (const std::exception &e) {
        controller->requestDone();
        HelperServer::shared().log(1, std::string("Exception in ") + op->name + ": " + e.what());
        if (answer && !m_waitingForReply)
            replyException(frame->id, frame->op, HelperException::Generic, e.what());
    }
    // From here on replyLater has no request to attach to and hands out a function that does
    // nothing.
    m_performing.reset();
    // False if the operation itself closed the connection; the caller's close() then has nothing
    // left to do.
    return m_open;
}

// Lets the operation being performed answer after it has returned. The function it gets must be
// called at some time: until then the client's next requests are not handled.
ReplyLater ClientConnection::replyLater()
{
    // Outside a request, or when the answer was already taken over, the caller gets a function it
    // can call without effect.
    if (!m_performing || m_waitingForReply)
        return [](std::optional<Value>) {};
    // Copied, because m_performing is cleared as soon as handleBody is done, long before the
    // answer comes.
    const Request request = *m_performing;
    m_waitingForReply = true;
    m_replyIsStart = request.start;
    watch();
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    // Shared by all copies of the returned function, so that a second call through any of them
    // sends nothing.
    auto done = std::make_shared<bool>(false);
    return [weak, request, done](std::optional<Value> result) {
        auto self = weak.lock();
        if (*done || !self)
            return;
        *done = true;
        if (request.answer)
            self->reply(request.id, request.op, std::move(result));
        // Cleared before dispatch, which does nothing while a request waits. The reply was sent
        // while the flag was still set, so closing after the client's last answer is left to
        // dispatch too.
        self->m_waitingForReply = false;
        self->m_replyIsStart = false;
        if (self->m_open)
            self->dispatch();
    };
}

// Encodes, signs and queues one frame, and sends what the socket takes at once. False means that
// it was not queued or that the connection is closed; true means queued, not yet received.
bool ClientConnection::sendFrame(const HelperFrame &frame)
{
    if (!m_open || m_closing)
        return false;
    static const KRVeritasNexus auth(HelperSettings::load().nexusConstant);
    auto message = encodeHelperMessage(frame);
    if (!message)
        return false;
    auto bytes = ipcsocket::frame(helpersocket::signMessage(auth, *message));
    if (!bytes)
        return false;
    // Only unsent bytes count: with 900 bytes in the outbox and 300 of them sent, 600 are added to
    // the new frame's size.
    if (m_outbox.size() - m_outboxSent + bytes->size() > kMaxQueuedBytes) {
        HelperServer::shared().log(1,
                                   "Closing connection " + std::to_string(m_cid)
                                       + ": the client does not take what is sent to it");
        // Closing is put off because the caller may be in the middle of performing a request or
        // going through the connections.
        closeSoon();
        return false;
    }
    if (m_outboxSent == m_outbox.size()) {
        m_outbox.clear();
        m_outboxSent = 0;
    }
    // Appended behind anything still unsent, so frames leave whole and in order.
    m_outbox += *bytes;
    flush();
    return m_open;
}

// Sends as much of the outbox as the socket takes without blocking. What remains goes out when the
// loop reports the socket writable, which watch() asks for as long as something is unsent.
void ClientConnection::flush()
{
    bool moved = false;
    while (m_open && m_outboxSent < m_outbox.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error code here; otherwise SIGPIPE would end
        // the daemon.
        const ssize_t n = ::send(m_fd.get(),
                                 m_outbox.data() + m_outboxSent,
                                 m_outbox.size() - m_outboxSent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_outboxSent += size_t(n);
            moved = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The socket's buffer is full, which is no error; the rest is kept for later.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The peer is gone; its end is handled from the main loop, not in
        // the middle of whoever is sending.
        closeSoon();
        return;
    }
    if (!m_open)
        return;
    if (m_outboxSent == m_outbox.size()) {
        m_outbox.clear();
        m_outboxSent = 0;
        // Nothing is owed to the client any more, so it can no longer be too slow.
        if (m_stallTimer) {
            RunLoop::main().remove(m_stallTimer);
            m_stallTimer = 0;
        }
        // The same end condition as in dispatch, needed here because the last answer may finish
        // going out long after dispatch ran.
        if (m_readEnded && !waiting() && m_received.empty()) {
            closeSoon();
            return;
        }
    } else {
        // Drops the sent part once it reaches 1 MiB. Erasing moves the rest of the string, which
        // would be costly after every small send, while never erasing would let a slow client's
        // outbox grow.
        if (m_outboxSent >= (size_t(1) << 20)) {
            m_outbox.erase(0, m_outboxSent);
            m_outboxSent = 0;
        }
        // The client has kSendTimeout from now to take some of it.
        if (moved || !m_stallTimer)
            restartStallTimer();
    }
    watch();
}

// Gives the client a fresh kSendTimeout. flush() calls it when bytes moved or no timer runs, so a
// slow client that keeps taking something stays connected and one that takes nothing does not.
void ClientConnection::restartStallTimer()
{
    if (m_stallTimer)
        RunLoop::main().remove(m_stallTimer);
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    auto id = RunLoop::main().addTimer(kSendTimeout, RunLoop::Clock::duration::zero(), [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // The timer has fired, so its id is forgotten; close() would otherwise try to remove it.
        self->m_stallTimer = 0;
        if (self->m_open && self->m_outboxSent < self->m_outbox.size()) {
            HelperServer::shared().log(1,
                                       "Closing connection " + std::to_string(self->m_cid)
                                           + ": the client took nothing for "
                                           + std::to_string(kSendTimeout.count()) + " seconds");
            self->close();
        }
    });
    // If no timer could be made the id is 0, and the next flush with output left tries again.
    m_stallTimer = id ? *id : 0;
}

// Closes from the main loop's next turn instead of under the caller's feet. Setting m_closing at
// once already stops new frames and further dispatching, and makes repeated calls harmless.
void ClientConnection::closeSoon()
{
    if (m_closing)
        return;
    m_closing = true;
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    RunLoop::main().perform([weak] {
        if (auto self = weak.lock())
            self->close();
    });
}

// Answers a request under its own id, by which the client can tell which call it belongs to. A
// missing `result` stands for an operation that returns nothing.
void ClientConnection::reply(int64_t id, const std::string &op, std::optional<Value> result)
{
    HelperFrame frame;
    frame.kind = FrameKind::Reply;
    frame.id = id;
    frame.op = op;
    frame.result = std::move(result);
    sendFrame(frame);
}

void ClientConnection::replyException(int64_t id,
                                      const std::string &op,
                                      std::string name,
                                      std::string reason)
{
    HelperFrame frame;
    frame.kind = FrameKind::Reply;
    frame.id = id;
    frame.op = op;
    frame.exception = HelperFrame::Exception{std::move(name), std::move(reason)};
    sendFrame(frame);
}

// Callbacks are sent on the daemon's own account and so carry no request id. The return value is
// that of sendFrame.
bool ClientConnection::sendCallback(const std::string &op, const Value &argument)
{
    HelperFrame frame;
    frame.kind = FrameKind::Callback;
    frame.op = op;
    frame.args = {argument};
    return sendFrame(frame);
}

// Ends the connection now; whatever is unsent or unhandled is lost. Calling it again does nothing,
// since m_open is cleared before anything else can call back in.
void ClientConnection::close()
{
    if (!m_open)
        return;
    m_open = false;
    auto keep = shared_from_this();
    // The loop has to forget the descriptor before it is closed below; the system may give the
    // same number to the next socket.
    if (m_source) {
        RunLoop::main().remove(m_source);
        m_source = 0;
    }
    if (m_stallTimer) {
        RunLoop::main().remove(m_stallTimer);
        m_stallTimer = 0;
    }
    m_received.clear();
    m_outbox.clear();
    m_outboxSent = 0;
    m_fd.reset();
    // Comes last because it drops the server's reference and tells the controller, which may look
    // at the connection and should find it closed.
    HelperServer::shared().connectionDied(*this);
}

// --- HelperServer ----------------------------------------------------------

HelperServer &HelperServer::shared()
{
    // Never deleted, so detached threads and static destructors can still use it while the process
    // ends.
    static HelperServer *server = new HelperServer;
    return *server;
}

Status HelperServer::start(Options options)
{
    m_options = std::move(options);
    if (m_options.socketPath.empty())
        m_options.socketPath = helperSocketPath();
    // A listening socket handed to the process is used as it is. Otherwise the folder and the
    // socket are made here.
    if (auto inherited = ipcsocket::inheritedListener(m_options.socketPath)) {
        m_listen = std::move(*inherited);
        m_inherited = true;
    } else {
        if (auto made = makeDirectories(paths::dirName(m_options.socketPath), 0755); !made)
            return made.error();
        auto fd = ipcsocket::listenAt(m_options.socketPath);
        if (!fd)
            return fd.error();
        m_listen = std::move(*fd);
    }
    auto id = RunLoop::main().addFd(
        m_listen.get(), FdEvent::Readable, [this](unsigned) { acceptPeers(); });
    if (!id)
        return id.error();
    m_listenSource = *id;
    return {};
}

// Takes all the peers waiting on the listening socket. A peer is checked first against the allowed
// group and then against the number of connections its user has; one refused by either is told why
// in an exception frame and dropped when `fd` goes out of scope.
void HelperServer::acceptPeers()
{
    const HelperSettings settings = HelperSettings::load();
    for (;;) {
        auto fd = ipcsocket::acceptFrom(m_listen.get());
        if (!fd)
            return;
        auto cred = ipcsocket::peerCredentials(fd->get());
        // Without credentials there is no telling who the peer is, so it is dropped without a
        // word.
        if (!cred)
            continue;
        std::string refusal;
        if (!helpersocket::peerPolicy(settings.allowedGroup).allows(*cred)) {
            logRefusal("Refused a client: uid " + std::to_string(cred->uid) + " (pid "
                       + std::to_string(cred->pid) + ") is neither root nor in the group \""
                       + settings.allowedGroup + "\"");
            refusal = "this user may not use the daemon";
        } else if (cred->uid != 0
                   && std::count_if(m_connections.begin(),
                                    m_connections.end(),
                                    [&](const std::shared_ptr<ClientConnection> &c) {
                                        // Connections already closed do not use up the user's
                                        // share. Root is not counted at all.
                                        return c->isOpen() && c->identity().uid == cred->uid;
                                    })
                          >= kMaxConnectionsPerUser) {
            logRefusal("Refused a client: uid " + std::to_string(cred->uid) + " (pid "
                       + std::to_string(cred->pid) + ") already has "
                       + std::to_string(kMaxConnectionsPerUser) + " connections");
            refusal = "this user has too many connections to the daemon";
        }
        if (!refusal.empty()) {
            HelperFrame frame;
            frame.kind = FrameKind::Reply;
            frame.exception
                = HelperFrame::Exception{HelperException::FailedAuthentication, refusal};
            static const KRVeritasNexus auth(settings.nexusConstant);
            // One try: a peer that takes nothing is not waited for.
            if (auto message = encodeHelperMessage(frame))
                if (auto bytes = ipcsocket::frame(helpersocket::signMessage(auth, *message)))
                    (void) ::send(
                        fd->get(), bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            continue;
        }
        ClientIdentity identity{cred->uid, cred->gid, cred->pid, homeOf(cred->uid)};
        identity.groups = cred->groups;
        // Taken while the client has just connected, so that later checks concern this process and
        // not a successor with its pid.
        identity.startTime = processStartTime(cred->pid);
        // Counted before the connection is made, because the new count is also its number; taken
        // back if reading cannot start.
        ++m_live;
        auto connection = std::make_shared<ClientConnection>(std::move(*fd), identity, m_live);
        if (!connection->startReading()) {
            --m_live;
            continue;
        }
        m_connections.push_back(connection);
        // A quit planned when the last client left is called off.
        if (m_quitTimer) {
            RunLoop::main().remove(m_quitTimer);
            m_quitTimer = 0;
        }
        if (m_debugLevel > 1)
            log(15,
                "connection " + std::to_string(m_live) + " from pid " + std::to_string(cred->pid));
        linkLogFolderForUser(identity);
    }
}

// Called by close(). The controller is told while the connection is still in the list; erasing it
// may drop the last reference but for the one close() holds.
void HelperServer::connectionDied(ClientConnection &connection)
{
    if (auto controller = connection.controller())
        controller->connectionDied();
    std::erase_if(m_connections, [&](const std::shared_ptr<ClientConnection> &c) {
        return c.get() == &connection;
    });
    if (m_live > 0)
        --m_live;
    if (m_live == 0)
        scheduleIdleQuit();
}

// Limits the log lines that refused peers can cause. Of 8 refusals within a minute 5 are logged
// and 3 counted; the first line of the next window ends with "(3 more refused, not logged)".
void HelperServer::logRefusal(const std::string &text)
{
    const auto now = std::chrono::steady_clock::now();
    if (now - m_refusalWindow >= std::chrono::minutes(1)) {
        m_refusalWindow = now;
        m_refusalsLogged = 0;
    }
    if (m_refusalsLogged >= kRefusalLinesPerMinute) {
        ++m_refusalsUnlogged;
        return;
    }
    ++m_refusalsLogged;
    std::string line = text;
    if (m_refusalsUnlogged > 0) {
        line += " (" + std::to_string(m_refusalsUnlogged) + " more refused, not logged)";
        m_refusalsUnlogged = 0;
    }
    log(1, line);
}

// Whether anything but `asker` would be harmed by quitting. Another user's open connection is
// enough; a further connection of the same user counts only while it has commands. Without an
// asker any open connection counts.
bool HelperServer::othersAreWorking(const Controller *asker) const
{
    if (m_master && !m_master->commands().empty())
        return true;
    for (const auto &connection : m_connections) {
        const auto &controller = connection->controller();
        if (!controller || controller.get() == asker)
            continue;
        if (connection->isOpen() && (!asker || connection->identity().uid != asker->identity().uid))
            return true;
        if (!controller->commands().empty())
            return true;
    }
    // Work can outlast the connection that began it, so claims, device slots and the device queue
    // are asked as well.
    return claims::heldByOtherThan(asker) || DeviceSlots::shared().heldByOtherThan(asker)
           || devicequeue::othersPending(asker);
}

namespace {

// Whether one more unit of work for `uid` stays within the limits, given
// what runs: `ofUser` for the user, `ofMembers` for every user but root,
// `ofAll` in all.
bool withinLimits(uid_t uid,
                  unsigned ofUser,
                  unsigned ofMembers,
                  unsigned ofAll,
                  unsigned perUser,
                  unsigned members,
                  unsigned all)
{
    // The total binds root too. With limits of 2 per user, 6 for members and 8 in all, six running
    // member requests stop a seventh, while root may still start two.
    if (ofAll >= all)
        return false;
    return uid == 0 || (ofUser < perUser && ofMembers < members);
}

} // namespace

// Adds up the running commands and decides whether `who` may start one more. It only asks:
// commandAdded does the counting once the command exists.
bool HelperServer::mayStartCommand(const ClientIdentity &who, const std::string &op) const
{
    unsigned ofUser = 0, ofMembers = 0, ofAll = 0;
    for (const auto &[uid, count] : m_commands) {
        ofAll += count;
        ofMembers += uid == 0 ? 0 : count;
        ofUser += uid == who.uid ? count : 0;
    }
    // A start still waiting for its reply is counted through its connection, so that several slow
    // starts cannot pass the limits together.
    for (const auto &connection : m_connections) {
        if (!connection->waitingForStart())
            continue;
        const uid_t uid = connection->identity().uid;
        ++ofAll;
        ofMembers += uid == 0 ? 0 : 1;
        ofUser += uid == who.uid ? 1 : 0;
    }
    if (withinLimits(who.uid,
                     ofUser,
                     ofMembers,
                     ofAll,
                     kMaxCommandsPerUser,
                     kMaxMemberCommands,
                     kMaxCommands))
        return true;
    log(1,
        op + ": refused to uid " + std::to_string(who.uid) + ": too many commands running ("
            + std::to_string(ofUser) + " of the user's, " + std::to_string(ofAll) + " in all)");
    return false;
}

// Pairs with commandRemoved. Unlike m_mediaRequests this map has no lock, so both must be called
// on the thread that runs mayStartCommand.
void HelperServer::commandAdded(uid_t uid)
{
    ++m_commands[uid];
}

void HelperServer::commandRemoved(uid_t uid)
{
    auto it = m_commands.find(uid);
    // A user's entry goes away with the last command, which keeps the map to users who have
    // something running. A removal for an unknown user is ignored.
    if (it != m_commands.end() && --it->second == 0)
        m_commands.erase(it);
}

// Takes a place for one media request if the limits allow it. After true the caller must call
// giveMediaRequest exactly once, or the place stays taken.
bool HelperServer::takeMediaRequest(uid_t uid, const std::string &op)
{
    unsigned ofUser = 0, ofMembers = 0, ofAll = 0;
    {
        // Counting and adding happen under one lock; otherwise two threads could both see the last
        // place free and take it. The refusal is logged after the lock is released.
        std::lock_guard lock(m_mediaMutex);
        for (const auto &[user, count] : m_mediaRequests) {
            ofAll += count;
            ofMembers += user == 0 ? 0 : count;
            ofUser += user == uid ? count : 0;
        }
        if (withinLimits(uid,
                         ofUser,
                         ofMembers,
                         ofAll,
                         kMaxMediaRequestsPerUser,
                         kMaxMemberMediaRequests,
                         kMaxMediaRequests)) {
            ++m_mediaRequests[uid];
            return true;
        }
    }
    log(1,
        op + ": refused to uid " + std::to_string(uid) + ": too many media requests under way ("
            + std::to_string(ofUser) + " of the user's, " + std::to_string(ofAll) + " in all)");
    return false;
}

void HelperServer::giveMediaRequest(uid_t uid)
{
    std::lock_guard lock(m_mediaMutex);
    auto it = m_mediaRequests.find(uid);
    if (it != m_mediaRequests.end() && --it->second == 0)
        m_mediaRequests.erase(it);
}

// Root may always end the daemon; another user only when nobody else is connected or working.
bool HelperServer::quitFor(const Controller &asker)
{
    if (asker.identity().uid != 0 && othersAreWorking(&asker)) {
        log(1,
            "quit: refused to uid " + std::to_string(asker.identity().uid)
                + ": another client is connected or its work is running");
        return false;
    }
    quit();
    return true;
}

void HelperServer::broadcastCallback(const std::string &op, const Value &argument)
{
    // Sending goes through a copy, so a change to the server's list during a callback cannot upset
    // the loop.
    const auto connections = m_connections;
    for (const auto &connection : connections)
        if (connection->isOpen())
            connection->sendCallback(op, argument);
}

// Runs the cleanup under a controller that has no client, with root's id and the daemon's own pid.
// It is made once and kept; while it has commands, othersAreWorking answers true.
void HelperServer::startShredCleanup()
{
    if (!m_master)
        m_master = std::make_shared<Controller>(
            std::weak_ptr<ClientConnection>(), ClientIdentity{0, 0, ::getpid(), {}}, 0);
    // A failure is logged and goes no further, so the caller carries on without the cleanup.
    try {
        m_master->startShredCleanup();
    } catch (const std::exception &e) {
        log(1, std::string("Exception @ 3: ") + e.what());
    }
}

// Starts the idle time afresh, replacing a timer that is already running.
void HelperServer::scheduleIdleQuit()
{
    if (m_quitTimer)
        RunLoop::main().remove(m_quitTimer);
    auto id
        = RunLoop::main().addTimer(m_options.idleQuit, RunLoop::Clock::duration::zero(), [this] {
              m_quitTimer = 0;
              // Looked at again, since a client may have connected after the timer was set.
              if (m_live == 0)
                  quit();
          });
    m_quitTimer = id ? *id : 0;
}

// Only asks the owner to stop, through the hook given to start(); without a hook the daemon keeps
// running.
void HelperServer::quit()
{
    log(15, "exiting");
    if (m_options.quit)
        m_options.quit();
}

// The log file's level follows: 0 sets it to 3, any other value to 15.
void HelperServer::setDebugLevel(int level)
{
    m_debugLevel = level;
    if (m_options.setLogFileLevel)
        m_options.setLogFileLevel(level == 0 ? 3u : 15u);
}

// Makes text fit for one log line, so that a name or message from a client cannot start a line of
// its own. A line break becomes the two characters \n, and other control characters become a form
// like \x1b. Tabs and bytes from 0x80 up are kept, which leaves UTF-8 text readable.
std::string escapedLogText(std::string_view text)
{
    std::string out;
    out.reserve(std::min(text.size(), kMaxLogText) + 16);
    for (const char c : text) {
        // Tested before a character is added, so an escape is never cut in half. The result may
        // therefore pass kMaxLogText by up to 3 bytes, plus the " [cut]" mark.
        if (out.size() >= kMaxLogText) {
            out += " [cut]";
            break;
        }
        // Where char is signed, bytes from 0x80 up would be negative and be taken for control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// The server's log calls all come through here, so callers pass raw text and must not escape it
// themselves.
void HelperServer::log(unsigned level, const std::string &text) const
{
    if (m_options.log)
        m_options.log(level, escapedLogText(text));
}

void HelperServer::logDebug(const std::string &text) const
{
    log(3, text);
}

void HelperServer::setClientBundle(const std::string &path)
{
    m_clientBundle = path;
    // The executable's time is recorded once and not refreshed by later calls, so it still
    // describes the file as first seen if that is replaced. A failed stat leaves 0, and the next
    // call tries again.
    if (m_execMtime == 0 && !m_options.execPath.empty()) {
        struct stat st
        {};
        if (::stat(m_options.execPath.c_str(), &st) == 0)
            m_execMtime = st.st_mtim.tv_sec;
    }
}

std::string HelperServer::toolPath(const std::string &tool) const
{
    return paths::join(m_options.supportFolder, tool);
}

} // namespace kr
