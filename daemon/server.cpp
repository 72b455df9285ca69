#include "daemon/server.h"

#include "daemon/authority.h"
#include "daemon/controller.h"
#include "daemon/userfiles.h"
#include "media/daemonclient/helpersettings.h"
#include "platform/fileio.h"
#include "platform/paths.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

// Writes to a client that does not read end its connection after this long.
constexpr std::chrono::seconds kSendTimeout{10};

// How long the system's authority may take to answer (a person may be
// typing a password meanwhile).
constexpr std::chrono::minutes kAuthorityTimeout{2};

// What a connection may send while one of its requests waits for the
// authority.
constexpr size_t kMaxHeldFrames = 64;
constexpr size_t kMaxHeldBytes = size_t(16) << 20;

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

ClientConnection::~ClientConnection()
{
    if (m_source)
        RunLoop::main().remove(m_source);
}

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
    return {};
}

void ClientConnection::onEvents(unsigned)
{
    auto keep = shared_from_this();
    std::vector<std::string> frames;
    const auto state = m_reader.readAvailable(m_fd.get(), frames);
    for (std::string &body : frames) {
        if (!m_open)
            return;
        if (!takeBody(std::move(body))) {
            close();
            return;
        }
    }
    if (state != ipcsocket::FrameReader::State::Open)
        close();
}

bool ClientConnection::takeBody(std::string body)
{
    if (!m_waitingForAuthority)
        return handleBody(body);
    // A client that keeps sending while its request waits is not kept
    // without bound.
    m_heldBytes += body.size();
    if (m_held.size() >= kMaxHeldFrames || m_heldBytes > kMaxHeldBytes) {
        HelperServer::shared().log(1,
                                   "Closing connection " + std::to_string(m_cid)
                                       + ": too many requests while one waits for the authority");
        return false;
    }
    m_held.push_back(std::move(body));
    return true;
}

void ClientConnection::askAuthority(std::string body, const AuthorityNeeded &need)
{
    m_waitingForAuthority = true;
    const AuthoritySubject subject{m_identity.pid, m_identity.startTime, m_identity.uid};
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    const unsigned cid = m_cid;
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
    if (!m_open)
        return;
    auto keep = shared_from_this();
    m_waitingForAuthority = false;
    m_controller->noteAuthorityAnswer(key, granted);
    if (!handleBody(body)) {
        close();
        return;
    }
    // The frames that came meanwhile, in order, until one waits again.
    while (m_open && !m_waitingForAuthority && !m_held.empty()) {
        std::string next = std::move(m_held.front());
        m_held.erase(m_held.begin());
        m_heldBytes -= std::min(m_heldBytes, next.size());
        if (!handleBody(next)) {
            close();
            return;
        }
    }
}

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
    if (auto checked = checkArguments(*op, frame->args); !checked) {
        if (answer)
            replyException(
                frame->id, frame->op, HelperException::InvalidArgument, checked.error().message);
        return m_open;
    }
    auto controller = m_controller;
    try {
        auto result = controller->perform(*op, frame->args);
        controller->requestDone();
        if (answer)
            reply(frame->id, frame->op, std::move(result));
    } catch (const AuthorityNeeded &need) {
        // Nothing has been done yet: the request runs again once the
        // authority has answered.
        askAuthority(body, need);
    } catch (const OperationException &e) {
        controller->requestDone();
        if (answer)
            replyException(frame->id, frame->op, e.name, e.what());
    } catch (const std::exception &e) {
        controller->requestDone();
        HelperServer::shared().log(1, std::string("Exception in ") + op->name + ": " + e.what());
        if (answer)
            replyException(frame->id, frame->op, HelperException::Generic, e.what());
    }
    return m_open;
}

bool ClientConnection::sendFrame(const HelperFrame &frame)
{
    if (!m_open)
        return false;
    static const KRVeritasNexus auth(HelperSettings::load().nexusConstant);
    auto message = encodeHelperMessage(frame);
    if (!message)
        return false;
    auto sent = helpersocket::writeMessage(
        m_fd.get(), auth, *message, std::chrono::steady_clock::now() + kSendTimeout);
    if (!sent) {
        // The connection's end is handled from the main loop, not in the
        // middle of whoever is sending.
        std::weak_ptr<ClientConnection> weak = weak_from_this();
        RunLoop::main().perform([weak] {
            if (auto self = weak.lock())
                self->close();
        });
        return false;
    }
    return true;
}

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

bool ClientConnection::sendCallback(const std::string &op, const Value &argument)
{
    HelperFrame frame;
    frame.kind = FrameKind::Callback;
    frame.op = op;
    frame.args = {argument};
    return sendFrame(frame);
}

void ClientConnection::close()
{
    if (!m_open)
        return;
    m_open = false;
    auto keep = shared_from_this();
    if (m_source) {
        RunLoop::main().remove(m_source);
        m_source = 0;
    }
    m_fd.reset();
    HelperServer::shared().connectionDied(*this);
}

// --- HelperServer ----------------------------------------------------------

HelperServer &HelperServer::shared()
{
    static HelperServer *server = new HelperServer;
    return *server;
}

Status HelperServer::start(Options options)
{
    m_options = std::move(options);
    if (m_options.socketPath.empty())
        m_options.socketPath = helperSocketPath();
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

void HelperServer::acceptPeers()
{
    const HelperSettings settings = HelperSettings::load();
    for (;;) {
        auto fd = ipcsocket::acceptFrom(m_listen.get());
        if (!fd)
            return;
        auto cred = ipcsocket::peerCredentials(fd->get());
        if (!cred)
            continue;
        if (!helpersocket::peerPolicy(settings.allowedGroup).allows(*cred)) {
            log(1,
                "Refused a client: uid " + std::to_string(cred->uid) + " (pid "
                    + std::to_string(cred->pid) + ") is neither root nor in the group \""
                    + settings.allowedGroup + "\"");
            HelperFrame refusal;
            refusal.kind = FrameKind::Reply;
            refusal.exception = HelperFrame::Exception{HelperException::FailedAuthentication,
                                                       "this user may not use the daemon"};
            static const KRVeritasNexus auth(settings.nexusConstant);
            if (auto message = encodeHelperMessage(refusal))
                (void) helpersocket::writeMessage(fd->get(),
                                                  auth,
                                                  *message,
                                                  std::chrono::steady_clock::now()
                                                      + std::chrono::seconds(1));
            continue;
        }
        ClientIdentity identity{cred->uid, cred->gid, cred->pid, homeOf(cred->uid)};
        identity.groups = cred->groups;
        identity.startTime = processStartTime(cred->pid);
        ++m_live;
        auto connection = std::make_shared<ClientConnection>(std::move(*fd), identity, m_live);
        if (!connection->startReading()) {
            --m_live;
            continue;
        }
        m_connections.push_back(connection);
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

void HelperServer::broadcastCallback(const std::string &op, const Value &argument)
{
    const auto connections = m_connections;
    for (const auto &connection : connections)
        if (connection->isOpen())
            connection->sendCallback(op, argument);
}

void HelperServer::startShredCleanup()
{
    if (!m_master)
        m_master = std::make_shared<Controller>(
            std::weak_ptr<ClientConnection>(), ClientIdentity{0, 0, ::getpid(), {}}, 0);
    try {
        m_master->startShredCleanup();
    } catch (const std::exception &e) {
        log(1, std::string("Exception @ 3: ") + e.what());
    }
}

void HelperServer::scheduleIdleQuit()
{
    if (m_quitTimer)
        RunLoop::main().remove(m_quitTimer);
    auto id
        = RunLoop::main().addTimer(m_options.idleQuit, RunLoop::Clock::duration::zero(), [this] {
              m_quitTimer = 0;
              if (m_live == 0)
                  quit();
          });
    m_quitTimer = id ? *id : 0;
}

void HelperServer::quit()
{
    log(15, "exiting");
    if (m_options.quit)
        m_options.quit();
}

void HelperServer::setDebugLevel(int level)
{
    m_debugLevel = level;
    if (m_options.setLogFileLevel)
        m_options.setLogFileLevel(level == 0 ? 3u : 15u);
}

void HelperServer::log(unsigned level, const std::string &text) const
{
    if (m_options.log)
        m_options.log(level, text);
}

void HelperServer::logDebug(const std::string &text) const
{
    log(3, text);
}

void HelperServer::setClientBundle(const std::string &path)
{
    m_clientBundle = path;
    if (m_execMtime == 0 && !m_options.execPath.empty()) {
        struct stat st
        {};
        if (::stat(m_options.execPath.c_str(), &st) == 0)
            m_execMtime = st.st_mtim.tv_sec;
    }
}

std::string HelperServer::toolBundleArgument() const
{
    if (m_options.minimalSystem || m_clientBundle.empty())
        return placeholderBundlePath(m_options.supportFolder);
    return m_clientBundle;
}

std::string HelperServer::toolPath(const std::string &tool) const
{
    return paths::join(m_options.supportFolder, tool);
}

} // namespace kr
