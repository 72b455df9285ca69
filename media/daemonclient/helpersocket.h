#pragma once

// What the daemon connection adds to the message IPC's socket layer
// (framework/ipc/ipcsocket.h: Unix stream sockets, length-prefixed frames,
// peer credentials, the socket systemd hands over): the signed body of a
// frame, and the peer policy from root's settings.
//
// A body is one signed message: one byte giving the digest's length, the
// digest, then the message's binary property list (protocol.h).

#include "framework/ipc/ipcsocket.h"
#include "media/daemonclient/veritasnexus.h"
#include "platform/error.h"

#include <string>
#include <string_view>

namespace kr::helpersocket {

// Root and the members of `group` (a group name; unknown names admit root
// only).
QMIPCPeerPolicy peerPolicy(const std::string &group);

// The signed body of a message.
std::string signMessage(const KRVeritasNexus &auth, std::string_view message);
// The message inside a signed body; EINVAL when the body is malformed,
// EACCES when the digest does not match.
Result<std::string_view> openMessage(const KRVeritasNexus &auth, std::string_view body);

// Signs `message` and writes it as one frame by `deadline`.
Status writeMessage(int fd,
                    const KRVeritasNexus &auth,
                    std::string_view message,
                    std::chrono::steady_clock::time_point deadline);

} // namespace kr::helpersocket
