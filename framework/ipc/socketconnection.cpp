/*
 * Moves whole frames over a Unix socket for clients, services and accepted children.
 * connectClient() or listen() fills m_fd and calls watch(), which registers the descriptor with
 * the shared I/O loop. From there onEvents() either accepts new peers or reads frames and passes
 * them to frameArrived(). Errors, hang-ups and close() meet in end(), which the m_ended flag lets
 * through once. The child map is shared between the I/O thread and callers, so it is used under
 * m_childrenMutex.
 */
#include "framework/ipc/socketconnection.h"

#include "framework/ipc/ipclog.h"
#include "platform/fileio.h"

#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

QMIPCSocketConnection::QMIPCSocketConnection(Role role,
                                             std::string serviceName,
                                             std::shared_ptr<QMIPCContext> context,
                                             std::string queueLabel)
    : QMIPCConnection(std::move(context))
    , m_role(role)
    , m_name(std::move(serviceName))
    , m_q(Queue::serial(std::move(queueLabel)))
{}

QMIPCSocketConnection::~QMIPCSocketConnection()
{
    // The exchange takes the id and clears it in one step, so this and end() cannot both remove
    // the same source.
    if (const RunLoop::SourceId id = m_source.exchange(0))
        ioLoop().remove(id);
    // The path is removed only while it still names the socket this object bound. If another
    // service has since put its own file there, device or inode differ and that file stays.
    if (m_ownsPath) {
        struct stat st;
        if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_pathDev && st.st_ino == m_pathIno)
            ::unlink(m_path.c_str());
    }
}

RunLoop &QMIPCSocketConnection::ioLoop()
{
    // One thread for the life of the process reads every IPC socket.
    static RunLoop *loop = [] {
        // The loop is never deleted, so the detached thread can go on using it while the process
        // exits.
        auto *l = new RunLoop;
        std::thread([l] { l->run(); }).detach();
        return l;
    }();
    return *loop;
}

size_t QMIPCSocketConnection::childCount() const
{
    std::lock_guard lock(m_childrenMutex);
    return m_children.size();
}

std::vector<QMIPCConnection::Ptr> QMIPCSocketConnection::children() const
{
    std::lock_guard lock(m_childrenMutex);
    // Hands out a copy, so the caller can work through the children without the lock, which
    // removeChild() needs when one of them ends.
    std::vector<Ptr> out;
    for (const auto &[key, child] : m_children)
        out.push_back(child);
    return out;
}

Status QMIPCSocketConnection::connectClient(const QMIPCPeerPolicy &policy)
{
    Result<std::string> path = ipcsocket::socketPath(serviceFolder(), m_name);
    if (!path)
        return path.error();
    m_path = *path;
    Result<UniqueFd> fd = ipcsocket::connectTo(m_path);
    if (!fd)
        return fd.error();
    Result<QMIPCPeerCredentials> peer = ipcsocket::peerCredentials(fd->get());
    if (!peer)
        return peer.error();
    // Checked before m_fd is set: on refusal the local descriptor closes on return, and no frame
    // has been read or sent.
    if (!policy.allows(*peer)) {
        ipcLogf(1,
                "ipc: service %s runs as uid %u, refused",
                m_name.c_str(),
                static_cast<unsigned>(peer->uid));
        return Error::posix(EPERM, "The service runs as a user that is not trusted.", m_path);
    }
    m_peer = *peer;
    m_fd = std::move(fd).value();
    watch(true);
    return {};
}

Status QMIPCSocketConnection::listen()
{
    const std::string folder = serviceFolder();
    Result<std::string> path = ipcsocket::socketPath(folder, m_name);
    if (!path)
        return path.error();
    m_path = *path;
    // An inherited socket leaves m_ownsPath false, so its file is not unlinked when this service
    // ends.
    if (std::optional<UniqueFd> inherited = ipcsocket::inheritedListener(m_path)) {
        m_fd = std::move(*inherited);
    } else {
        if (Status made = makeDirectories(folder, 0755); !made)
            return made;
        Result<UniqueFd> fd = ipcsocket::listenAt(m_path);
        if (!fd)
            return fd.error();
        m_fd = std::move(fd).value();
        struct stat st;
        // Device and inode are noted right after binding; end() and the destructor compare them
        // before they unlink.
        if (::lstat(m_path.c_str(), &st) == 0) {
            m_ownsPath = true;
            m_pathDev = st.st_dev;
            m_pathIno = st.st_ino;
        }
    }
    watch(false);
    return {};
}

// With `keepAlive` the callback holds a strong reference, so the loop keeps a client alive until
// its source is removed. Otherwise it holds a weak one, and the owner or the parent's map decides
// the lifetime. The object must already be owned by a shared_ptr.
void QMIPCSocketConnection::watch(bool keepAlive)
{
    auto self = std::static_pointer_cast<QMIPCSocketConnection>(shared_from_this());
    std::weak_ptr<QMIPCSocketConnection> weak = self;
    // Registered on the I/O thread, so that the id is known before the first
    // callback and end() there cannot miss it.
    ioLoop().perform([weak, strong = keepAlive ? self : nullptr] {
        auto me = weak.lock();
        // end() may have run before this task got its turn; registering now would leave a source
        // that nothing removes.
        if (!me || me->m_ended.load())
            return;
        std::function<void(unsigned)> callback;
        if (strong) {
            callback = [strong](unsigned events) { strong->onEvents(events); };
        } else {
            callback = [weak](unsigned events) {
                if (auto c = weak.lock())
                    c->onEvents(events);
            };
        }
        Result<RunLoop::SourceId> id
            = ioLoop().addFd(me->m_fd.get(), FdEvent::Readable, std::move(callback));
        if (!id) {
            ipcLog(1, "ipc: cannot watch a socket: " + id.error().describe());
            me->end();
            return;
        }
        me->m_source.store(*id);
    });
}

void QMIPCSocketConnection::onEvents(unsigned events)
{
    if (m_ended.load())
        return;
    if (m_role == Role::Service) {
        acceptPeers();
        return;
    }
    std::vector<std::string> frames;
    const ipcsocket::FrameReader::State state = m_reader.readAvailable(m_fd.get(), frames);
    // Frames are delivered before the state is looked at, so a reply that arrives together with
    // the peer's hang-up still gets through.
    for (std::string &body : frames)
        frameArrived(std::move(body));
    if (state == ipcsocket::FrameReader::State::Broken)
        ipcLogf(1, "ipc: broken frame from the peer of %s, connection closed", m_name.c_str());
    if (state != ipcsocket::FrameReader::State::Open
        || (events & (FdEvent::Error | FdEvent::HangUp)))
        end();
}

void QMIPCSocketConnection::acceptPeers()
{
    // Takes every waiting peer until accept reports EAGAIN. A peer that fails a check is skipped
    // with `continue`, so it does not hold up those behind it; any other accept error ends this
    // round.
    for (;;) {
        Result<UniqueFd> fd = ipcsocket::acceptFrom(m_fd.get());
        if (!fd) {
            if (!fd.error().isPosix(EAGAIN))
                ipcLog(1, "ipc: " + fd.error().describe());
            return;
        }
        Result<QMIPCPeerCredentials> peer = ipcsocket::peerCredentials(fd->get());
        if (!peer) {
            ipcLog(1, "ipc: " + peer.error().describe());
            continue;
        }
        if (!peerPolicy().allows(*peer)) {
            ipcLogf(1,
                    "ipc: peer uid %u pid %d refused by %s",
                    static_cast<unsigned>(peer->uid),
                    static_cast<int>(peer->pid),
                    m_name.c_str());
            continue; // closing the descriptor turns the peer away
        }
        std::shared_ptr<QMIPCSocketConnection> child = makeChild();
        child->setContext(context());
        child->m_fd = std::move(fd).value();
        child->m_peer = *peer;
        child->m_path = m_path;
        child->m_parent = std::static_pointer_cast<QMIPCSocketConnection>(shared_from_this());
        {
            // The child must be in the map before watch(false), which keeps only a weak reference;
            // the map holds it once this function's pointer is gone. Keys start at 1.
            std::lock_guard lock(m_childrenMutex);
            child->m_childKey = ++m_nextChildKey;
            m_children.emplace(child->m_childKey, child);
        }
        child->watch(false);
    }
}

void QMIPCSocketConnection::removeChild(uint64_t key)
{
    std::shared_ptr<QMIPCSocketConnection> child;
    std::lock_guard lock(m_childrenMutex);
    if (auto it = m_children.find(key); it != m_children.end()) {
        child = std::move(it->second);
        m_children.erase(it);
    }
    // `child` is declared before the lock, so a last reference goes after
    // the lock is released.
}

Status QMIPCSocketConnection::writeBody(std::string_view body,
                                        std::chrono::steady_clock::time_point deadline)
{
    if (m_ended.load() || !m_fd)
        return Error::posix(EPIPE, "The connection has ended.");
    return ipcsocket::writeFrame(m_fd.get(), body, deadline);
}

void QMIPCSocketConnection::end()
{
    if (m_ended.exchange(true))
        return;
    // Removing the source or the parent's map entry can drop the last other reference; `self`
    // keeps the object alive to the end of this function, and its copy in the task until that has
    // run.
    auto self = std::static_pointer_cast<QMIPCSocketConnection>(shared_from_this());
    // Shutdown wakes blocked reads and writes but keeps the descriptor number taken, so a
    // concurrent writeBody() cannot hit a reused one. A service's descriptor is instead closed on
    // the I/O thread, where acceptPeers() uses it.
    if (m_role != Role::Service && m_fd)
        ::shutdown(m_fd.get(), SHUT_RDWR);
    ioLoop().perform([self] {
        if (const RunLoop::SourceId id = self->m_source.exchange(0))
            ioLoop().remove(id);
        if (self->m_role == Role::Service) {
            if (self->m_ownsPath) {
                struct stat st;
                if (::lstat(self->m_path.c_str(), &st) == 0 && st.st_dev == self->m_pathDev
                    && st.st_ino == self->m_pathIno)
                    ::unlink(self->m_path.c_str());
                self->m_ownsPath = false;
            }
            self->m_fd.reset();
        }
    });
    if (auto parent = m_parent.lock())
        parent->removeChild(m_childKey);
    connectionDied();
    connectionEnded();
}

void QMIPCSocketConnection::close()
{
    // A child ends only through its socket: hang-up, a read error or a broken frame, or a failed
    // watch.
    if (m_role == Role::Child)
        return;
    end();
}

} // namespace kr
