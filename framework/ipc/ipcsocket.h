#pragma once

// The socket layer under the IPC transports: Unix-domain stream sockets named
// by service, length-prefixed frames and the peer's credentials.
//
// A service name maps to "<folder>/<name>.sock". The name must be a plain
// file name (letters, digits, '.', '-', '_'; no leading dot), so no name can
// reach outside the folder.
//
// Frame: a 4-byte big-endian length, then that many bytes of body. A length
// above kIPCMaxFrameLength breaks the framing, as does a stream that ends
// inside a frame; the connection then ends.
//
// Descriptors handed back are non-blocking and close-on-exec. Writes never
// raise SIGPIPE.

#include "platform/error.h"
#include "platform/uniquefd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kr {

inline constexpr size_t kIPCMaxFrameLength = size_t(4) << 20;

// Who is at the other end of a socket, as the kernel saw it when the
// connection was made (SO_PEERCRED, SO_PEERGROUPS): the peer process's own
// groups, not what the user database says the user belongs to.
struct QMIPCPeerCredentials
{
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    // The peer's supplementary groups.
    std::vector<gid_t> groups;
};

// Whom a connection serves: root always, the listed users, and the members
// of one group: the peer process's primary or supplementary group.
struct QMIPCPeerPolicy
{
    std::vector<uid_t> users;
    std::optional<gid_t> group;

    // Root and the process's own effective user.
    static QMIPCPeerPolicy defaultPolicy();
    bool allows(const QMIPCPeerCredentials &peer) const;
};

namespace ipcsocket {

bool isValidServiceName(std::string_view name);
// "<folder>/<name>.sock"; EINVAL for an invalid name, ENAMETOOLONG when the
// path does not fit a socket address.
Result<std::string> socketPath(const std::string &folder, std::string_view name);

// Binds and listens at `path` (mode 0666: peers are checked by their
// credentials, not by file modes). A socket file left by a process that has
// ended is replaced; a live listener gives EADDRINUSE, and anything at the
// path that is not a socket gives EEXIST.
Result<UniqueFd> listenAt(const std::string &path);
// The listening socket systemd handed over for `path` (LISTEN_FDS), if any.
std::optional<UniqueFd> inheritedListener(const std::string &path);
// Connects to the service at `path`; ENOENT or ECONNREFUSED when none listens.
Result<UniqueFd> connectTo(const std::string &path);
// Accepts one waiting peer; EAGAIN when none waits.
Result<UniqueFd> acceptFrom(int listenFd);

Result<QMIPCPeerCredentials> peerCredentials(int fd);

// The frame header and body as one buffer; EMSGSIZE above the cap.
Result<std::string> frame(std::string_view body);
// Writes the whole frame of `body` by `deadline`; ETIMEDOUT when the peer
// does not take it in time, EPIPE when it is gone.
Status writeFrame(int fd, std::string_view body, std::chrono::steady_clock::time_point deadline);

// Collects frames from a non-blocking stream as it becomes readable.
class FrameReader
{
public:
    enum class State {
        Open,   // all that was there has been read
        Closed, // the peer ended the stream between frames
        Broken, // oversized frame, stream ended inside a frame, or a read error
    };

    // Reads what is available and appends each complete body to `frames`.
    State readAvailable(int fd, std::vector<std::string> &frames);
    // Feeds bytes directly (the same rules; for tests and fuzzing).
    State feed(std::string_view bytes, std::vector<std::string> &frames);

private:
    std::string m_buffer;
    bool m_broken = false;
};

} // namespace ipcsocket
} // namespace kr
