// Unix-domain stream sockets with SO_PEERCRED, and the frame format of the
// IPC transports.

#include "framework/ipc/ipcsocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kr {

QMIPCPeerPolicy QMIPCPeerPolicy::defaultPolicy()
{
    QMIPCPeerPolicy policy;
    policy.users.push_back(::geteuid());
    return policy;
}

bool QMIPCPeerPolicy::allows(const QMIPCPeerCredentials &peer) const
{
    if (peer.uid == 0)
        return true;
    // An all-ones uid is what credentials hold before they are filled in. It is refused before the
    // lists are searched, so neither a listed user nor a group can admit it.
    if (peer.uid == static_cast<uid_t>(-1))
        return false;
    if (std::find(users.begin(), users.end(), peer.uid) != users.end())
        return true;
    return group
           && (peer.gid == *group
               || std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end());
}

namespace ipcsocket {

namespace {

bool fillAddress(const std::string &path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, which leaves room for the terminating zero that the
    // memset above has already put there.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

UniqueFd newSocket()
{
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// Connects a blocking-style attempt on a non-blocking socket: a Unix stream
// connect either completes or fails at once, except EAGAIN when the
// listener's backlog is full.
int connectNow(int fd, const sockaddr_un &addr)
{
    // Only a full backlog sleeps before the next attempt, so the wait is about 50 * 2 ms = 100 ms
    // at most, plus scheduling delays. Returns 0 or an errno value instead of leaving the result
    // in errno.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return errno;
        ::usleep(2000);
    }
    return EAGAIN;
}

} // namespace

bool isValidServiceName(std::string_view name)
{
    // Refusing a leading dot also rules out "." and "..", and the character set below has no '/',
    // so a name stays one path component.
    if (name.empty() || name.size() > 80 || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || c == '.' || c == '-' || c == '_';
    });
}

Result<std::string> socketPath(const std::string &folder, std::string_view name)
{
    if (!isValidServiceName(name))
        return Error::posix(EINVAL, "Invalid service name.", std::string(name));
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    path += ".sock";
    // The address is filled only to learn whether the path fits; listenAt and connectTo build
    // their own.
    sockaddr_un addr;
    if (!fillAddress(path, addr))
        return Error::posix(ENAMETOOLONG, "The socket path is too long.", path);
    return path;
}

Result<UniqueFd> listenAt(const std::string &path)
{
    sockaddr_un addr;
    if (!fillAddress(path, addr))
        return Error::posix(ENAMETOOLONG, "The socket path is too long.", path);

    struct stat st;
    // lstat does not follow a symbolic link, so a link counts as something other than a socket
    // even when it points to one.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return Error::posix(EEXIST, "Something other than a socket is in the way.", path);
        UniqueFd probe = newSocket();
        if (!probe)
            return Error::fromErrno("Cannot make a socket.", path);
        const int err = connectNow(probe.get(), addr);
        // EAGAIN means the backlog stayed full through all attempts, which takes a listener that
        // exists, so it counts as running just like a successful connection.
        if (err == 0 || err == EAGAIN)
            return Error::posix(EADDRINUSE, "The service is already running.", path);
        // Only a refused connection shows that nobody listens behind the file. After other errors
        // the file stays and bind below reports the conflict. ENOENT from unlink is fine: the file
        // is gone already.
        if (err == ECONNREFUSED && ::unlink(path.c_str()) != 0 && errno != ENOENT)
            return Error::fromErrno("Cannot remove the old socket.", path);
    }

    UniqueFd fd = newSocket();
    if (!fd)
        return Error::fromErrno("Cannot make a socket.", path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        return Error::fromErrno("Cannot bind the socket.", path);
    // bind creates the file with a mode cut down by the umask, so the mode is set explicitly. It
    // comes before listen, so peers are not accepted until the file has its final mode.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 64) != 0) {
        // Captures errno before unlink can overwrite it.
        Error error = Error::fromErrno("Cannot listen on the socket.", path);
        ::unlink(path.c_str());
        return error;
    }
    return fd;
}

std::optional<UniqueFd> inheritedListener(const std::string &path)
{
    const char *pidText = std::getenv("LISTEN_PID");
    const char *countText = std::getenv("LISTEN_FDS");
    // The variables can be inherited from a parent process, so the descriptors count only when
    // LISTEN_PID names this very process.
    if (!pidText || !countText || std::strtol(pidText, nullptr, 10) != ::getpid())
        return std::nullopt;
    const long count = std::strtol(countText, nullptr, 10);
    constexpr int kFirst = 3; // SD_LISTEN_FDS_START
    for (long i = 0; i < count && i < 64; ++i) {
        const int fd = kFirst + int(i);
        sockaddr_un addr{};
        socklen_t len = sizeof addr;
        int type = 0;
        socklen_t typeLen = sizeof type;
        // A descriptor in the range may be closed, or be some other kind of file or socket; it is
        // then passed over and left as it is.
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0
            || addr.sun_family != AF_UNIX
            || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM)
            continue;
        // A path that fills sun_path need not end in a zero, hence the bounded length. Unnamed and
        // abstract sockets yield an empty string here.
        const size_t pathLen = ::strnlen(addr.sun_path, sizeof addr.sun_path);
        if (std::string(addr.sun_path, pathLen) != path)
            continue;
        // The duplicate gets close-on-exec in one step and a number of at least 3, clear of the
        // standard streams. Closing the original afterwards leaves the returned UniqueFd as the
        // one owner in this process.
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirst);
        if (dup < 0)
            return std::nullopt;
        const int flags = ::fcntl(dup, F_GETFL);
        ::fcntl(dup, F_SETFL, flags | O_NONBLOCK);
        ::close(fd);
        return UniqueFd(dup);
    }
    return std::nullopt;
}

Result<UniqueFd> connectTo(const std::string &path)
{
    sockaddr_un addr;
    if (!fillAddress(path, addr))
        return Error::posix(ENAMETOOLONG, "The socket path is too long.", path);
    UniqueFd fd = newSocket();
    if (!fd)
        return Error::fromErrno("Cannot make a socket.", path);
    // connectNow hands back the error code itself, so the Error is built from that and not from
    // errno.
    if (const int err = connectNow(fd.get(), addr); err != 0)
        return Error::posix(err, "Cannot reach the service.", path);
    return fd;
}

Result<UniqueFd> acceptFrom(int listenFd)
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
            return UniqueFd(fd);
        // A peer that gave up while still queued gives ECONNABORTED. That says nothing about the
        // next one in the queue, so the loop goes on.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        return Error::fromErrno("Cannot accept a peer.");
    }
}

Result<QMIPCPeerCredentials> peerCredentials(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return Error::fromErrno("Cannot read the peer's credentials.");
    QMIPCPeerCredentials peer;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.pid = cred.pid;
    // The groups the peer process had when it connected; none (only the
    // primary group counts) when the kernel cannot tell.
    std::vector<gid_t> groups(64);
    // The kernel answers ERANGE with the size it needs when the buffer is too small. With 100
    // groups the first call fails with size 400, the buffer grows to 101 entries and the second
    // call succeeds. Any other error, or four misses, leaves peer.groups empty and the call still
    // succeeds.
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        if (errno != ERANGE)
            break;
        groups.resize(size / sizeof(gid_t) + 1);
    }
    return peer;
}

Result<std::string> frame(std::string_view body)
{
    if (body.size() > kIPCMaxFrameLength)
        return Error::posix(EMSGSIZE, "The message is too large.");
    // The cast loses nothing, since the cap of 4 MiB is far below the 32-bit limit. A body of 258
    // bytes gets the header 00 00 01 02.
    const auto n = static_cast<uint32_t>(body.size());
    std::string out;
    out.reserve(4 + body.size());
    out += static_cast<char>((n >> 24) & 0xff);
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out.append(body);
    return out;
}

Status writeFrame(int fd, std::string_view body, std::chrono::steady_clock::time_point deadline)
{
    Result<std::string> bytes = frame(body);
    if (!bytes)
        return bytes.error();
    // Counts the bytes the kernel has taken, header included, so a partial send resumes where it
    // stopped. If the call fails midway the peer holds part of a frame and would read a later
    // frame as its rest, so the stream cannot be used for another one.
    size_t done = 0;
    const std::string &out = *bytes;
    while (done < out.size()) {
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return Error::fromErrno("Cannot send the message.");
        // The clock is looked at only when the socket is full, so a frame that fits at once is
        // sent even after the deadline. Less than one millisecond left rounds down to 0 and counts
        // as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Error::posix(ETIMEDOUT, "The peer did not take the message in time.");
        pollfd p{fd, POLLOUT, 0};
        // One extra millisecond makes up for the rounding down. The cap keeps the value within
        // int; with 90 s left, poll waits at most 60 s and the loop then works out the rest.
        const int r = ::poll(&p, 1, int(std::min<long long>(left.count() + 1, 60000)));
        if (r < 0 && errno != EINTR)
            return Error::fromErrno("Cannot wait for the peer.");
        // When the socket is also reported writable, the next send gets to name the actual error.
        if (r > 0 && (p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLOUT))
            return Error::posix(EPIPE, "The peer is gone.");
    }
    return {};
}

FrameReader::State FrameReader::feed(std::string_view bytes, std::vector<std::string> &frames)
{
    // Once the framing is lost there is no way to find the next header, so this state is final for
    // the reader.
    if (m_broken)
        return State::Broken;
    m_buffer.append(bytes);
    size_t pos = 0;
    // Handles each complete frame in the buffer. The bytes 00 00 00 02 'h' 'i' 00 00 yield the
    // body "hi" and move pos to 6; the last two bytes wait as the start of the next header.
    while (m_buffer.size() - pos >= 4) {
        const auto *p = reinterpret_cast<const unsigned char *>(m_buffer.data() + pos);
        const uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8)
                           | uint32_t(p[3]);
        // Tested as soon as the header is there, so an oversized body is not collected first.
        // Frames completed earlier in the same call stay in `frames`.
        if (n > kIPCMaxFrameLength) {
            m_broken = true;
            m_buffer.clear();
            return State::Broken;
        }
        if (m_buffer.size() - pos - 4 < n)
            break;
        frames.emplace_back(m_buffer, pos + 4, n);
        pos += 4 + size_t(n);
    }
    // Drops the consumed bytes once, after the loop, so the remainder is not shifted for every
    // frame.
    m_buffer.erase(0, pos);
    return State::Open;
}

FrameReader::State FrameReader::readAvailable(int fd, std::vector<std::string> &frames)
{
    char buf[65536];
    // Reads until the socket has nothing left, which relies on a non-blocking descriptor: on a
    // blocking one recv would wait instead of giving EAGAIN.
    for (;;) {
        if (m_broken)
            return State::Broken;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            if (feed(std::string_view(buf, size_t(n)), frames) == State::Broken)
                return State::Broken;
            continue;
        }
        // Bytes left in the buffer at the end of the stream belong to an unfinished frame. Frames
        // completed before that are already in `frames`, so callers should handle them whatever
        // the returned state.
        if (n == 0)
            return m_buffer.empty() ? State::Closed : State::Broken;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return State::Open;
        return State::Broken;
    }
}

} // namespace ipcsocket
} // namespace kr
