#include "media/daemonclient/helpersocket.h"
#include "platform/fileio.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kr::helpersocket {

namespace {

Result<sockaddr_un> address(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return Error::posix(ENAMETOOLONG, "socket path does not fit", path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

Result<UniqueFd> streamSocket(int extraFlags)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extraFlags, 0);
    if (fd < 0)
        return Error::fromErrno("socket");
    return UniqueFd(fd);
}

} // namespace

Result<UniqueFd> listenAt(const std::string &path)
{
    auto addr = address(path);
    if (!addr)
        return addr.error();
    if (auto made = makeDirectories(paths::dirName(path), 0755); !made)
        return made.error();
    auto sock = streamSocket(SOCK_NONBLOCK);
    if (!sock)
        return sock.error();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const mode_t old = ::umask(0);
        const int rc = ::bind(sock->get(), reinterpret_cast<sockaddr *>(&*addr), sizeof(*addr));
        const int err = errno;
        ::umask(old);
        if (rc == 0)
            break;
        if (err != EADDRINUSE || attempt > 0)
            return Error::posix(err, "cannot bind the daemon socket", path);
        struct stat st
        {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return Error::posix(EEXIST, "something other than a socket is in the way", path);
        if (connectTo(path))
            return Error::posix(EADDRINUSE, "another daemon is listening", path);
        ::unlink(path.c_str());
    }
    ::chmod(path.c_str(), 0666);
    if (::listen(sock->get(), 64) != 0)
        return Error::fromErrno("listen", path);
    return std::move(*sock);
}

std::optional<UniqueFd> inheritedListener()
{
    const char *pidText = std::getenv("LISTEN_PID");
    const char *fdsText = std::getenv("LISTEN_FDS");
    if (!pidText || !fdsText)
        return std::nullopt;
    const long pid = std::strtol(pidText, nullptr, 10);
    const long count = std::strtol(fdsText, nullptr, 10);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (pid != ::getpid() || count < 1)
        return std::nullopt;
    const int fd = 3; // SD_LISTEN_FDS_START
    int domain = 0, type = 0, listening = 0;
    socklen_t len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
        return std::nullopt;
    len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return std::nullopt;
    len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return std::nullopt;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return UniqueFd(fd);
}

Result<UniqueFd> connectTo(const std::string &path)
{
    auto addr = address(path);
    if (!addr)
        return addr.error();
    auto sock = streamSocket(0);
    if (!sock)
        return sock.error();
    int rc;
    do {
        rc = ::connect(sock->get(), reinterpret_cast<sockaddr *>(&*addr), sizeof(*addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return Error::fromErrno("cannot reach the daemon", path);
    return std::move(*sock);
}

Result<UniqueFd> acceptFrom(int listenFd)
{
    int fd;
    do {
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Error::fromErrno("accept");
    return UniqueFd(fd);
}

Result<PeerCredentials> peerCredentials(int fd)
{
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return Error::fromErrno("SO_PEERCRED");
    return PeerCredentials{cred.uid, cred.gid, cred.pid};
}

bool userInGroup(uid_t uid, gid_t primaryGid, const std::string &group)
{
    if (uid == 0)
        return true;
    if (group.empty())
        return false;
    std::vector<char> buf(16384);
    struct group *found = nullptr;
    struct group gr
    {};
    if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    const gid_t gid = gr.gr_gid;
    if (primaryGid == gid)
        return true;
    passwd pw{};
    passwd *pwFound = nullptr;
    std::vector<char> pbuf(16384);
    if (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwFound) != 0 || !pwFound)
        return false;
    if (pw.pw_gid == gid)
        return true;
    int count = 64;
    std::vector<gid_t> groups(count);
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0)
            return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[i] == gid)
            return true;
    return false;
}

std::string signMessage(const KRVeritasNexus &auth, std::string_view message)
{
    const std::string digest = auth.authenticationDataForComponents({message});
    std::string body;
    body.reserve(1 + digest.size() + message.size());
    body.push_back(static_cast<char>(digest.size()));
    body += digest;
    body += message;
    return body;
}

Result<std::string_view> openMessage(const KRVeritasNexus &auth, std::string_view body)
{
    if (body.empty())
        return Error::posix(EINVAL, "empty message");
    const size_t digestLength = static_cast<unsigned char>(body[0]);
    if (body.size() < 1 + digestLength)
        return Error::posix(EINVAL, "message shorter than its digest");
    const std::string_view digest = body.substr(1, digestLength);
    const std::string_view message = body.substr(1 + digestLength);
    if (!auth.authenticateComponents({message}, digest))
        return Error::posix(EACCES, "message signature does not match");
    return message;
}

Result<std::string> frame(std::string_view body)
{
    if (body.empty() || body.size() > kHelperMaxFrame)
        return Error::posix(EMSGSIZE, "message too large for one frame");
    std::string out(4, '\0');
    const uint32_t n = static_cast<uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    out += body;
    return out;
}

Status writeAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return Error::posix(ETIMEDOUT, "peer does not take its messages");
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left)));
            continue;
        }
        return Error::fromErrno("send");
    }
    return {};
}

FrameReader::State FrameReader::feed(std::string_view bytes, std::vector<std::string> &frames)
{
    if (m_broken)
        return State::Broken;
    m_buffer.append(bytes);
    size_t pos = 0;
    while (m_buffer.size() - pos >= 4) {
        const auto *p = reinterpret_cast<const unsigned char *>(m_buffer.data() + pos);
        const size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
        if (n == 0 || n > kHelperMaxFrame) {
            m_broken = true;
            m_buffer.clear();
            return State::Broken;
        }
        if (m_buffer.size() - pos - 4 < n)
            break;
        frames.emplace_back(m_buffer, pos + 4, n);
        pos += 4 + n;
    }
    m_buffer.erase(0, pos);
    return State::Open;
}

FrameReader::State FrameReader::readAvailable(int fd, std::vector<std::string> &frames)
{
    char buf[65536];
    const bool blocking = !(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            if (feed(std::string_view(buf, static_cast<size_t>(n)), frames) == State::Broken)
                return State::Broken;
            if (blocking)
                return State::Open;
            continue;
        }
        if (n == 0)
            return m_buffer.empty() && !m_broken ? State::Closed : State::Broken;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return State::Open;
        return State::Broken;
    }
}

} // namespace kr::helpersocket
