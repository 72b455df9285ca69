#pragma once

// The socket under the daemon connection: a Unix-domain stream socket,
// length-prefixed frames, the peer's kernel credentials, and the signed
// message body.
//
// Frame: a 4-byte big-endian length, then the body. A body is one signed
// message: one byte giving the digest's length, the digest, then the
// message's binary property list (protocol.h). A length of 0 or above
// kHelperMaxFrame breaks the framing, as does a stream that ends inside a
// frame; the connection is then closed.
//
// The same shapes as the message IPC's socket layer, kept apart because the
// daemon's socket is a fixed path (not a service name) and its bodies are
// signed.

#include "media/daemonclient/veritasnexus.h"
#include "platform/error.h"
#include "platform/uniquefd.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kr::helpersocket {

// Sector data is the largest payload a request carries.
inline constexpr size_t kHelperMaxFrame = size_t(16) << 20;

struct PeerCredentials
{
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
};

// Binds and listens at `path`, mode 0666 (peers are checked by credentials),
// creating its folder (mode 0755). A socket file left by an ended process is
// replaced; a live listener gives EADDRINUSE; anything else at the path
// gives EEXIST.
Result<UniqueFd> listenAt(const std::string &path);
// The listening Unix stream socket handed over by systemd (LISTEN_PID and
// LISTEN_FDS naming this process), if any; the variables are then removed.
std::optional<UniqueFd> inheritedListener();
// Connects (blocking); ENOENT or ECONNREFUSED when nobody listens.
Result<UniqueFd> connectTo(const std::string &path);
// Accepts one waiting peer (non-blocking, close-on-exec); EAGAIN when none.
Result<UniqueFd> acceptFrom(int listenFd);
Result<PeerCredentials> peerCredentials(int fd);

// Is `uid` root, or a member (primary or supplementary) of `group`?
bool userInGroup(uid_t uid, gid_t primaryGid, const std::string &group);

// The signed body of a message.
std::string signMessage(const KRVeritasNexus &auth, std::string_view message);
// The message inside a signed body; EINVAL when the body is malformed,
// EACCES when the digest does not match.
Result<std::string_view> openMessage(const KRVeritasNexus &auth, std::string_view body);

// Header and body as one buffer; EMSGSIZE above the cap.
Result<std::string> frame(std::string_view body);
// Writes all of `bytes` by `deadline` (the descriptor may be non-blocking);
// ETIMEDOUT when the peer does not take it in time, EPIPE when it is gone.
Status writeAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// Collects frames from a stream as it is read.
class FrameReader
{
public:
    enum class State { Open, Closed, Broken };
    // Reads what is available (until EAGAIN, or one read on a blocking
    // descriptor) and appends each complete body to `frames`.
    State readAvailable(int fd, std::vector<std::string> &frames);
    // The same rules on bytes given directly (tests and fuzzing).
    State feed(std::string_view bytes, std::vector<std::string> &frames);

private:
    std::string m_buffer;
    bool m_broken = false;
};

} // namespace kr::helpersocket
