/*
 * Turns the group name from the settings into a peer policy, and wraps messages in a signed body
 * that the receiving side splits and checks with the same KRVeritasNexus interface.
 */
#include "media/daemonclient/helpersocket.h"

#include <vector>

#include <grp.h>

namespace kr::helpersocket {

QMIPCPeerPolicy peerPolicy(const std::string &group)
{
    QMIPCPeerPolicy policy;
    if (group.empty())
        return policy;
    std::vector<char> buf(16384);
    struct group gr
    {};
    struct group *found = nullptr;
    // getgrnam_r also returns 0 for an unknown name and then leaves `found` null, so both tests
    // are needed before reading the gid.
    if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found)
        policy.group = gr.gr_gid;
    return policy;
}

std::string signMessage(const KRVeritasNexus &auth, std::string_view message)
{
    const std::string digest = auth.authenticationDataForComponents({message});
    std::string body;
    body.reserve(1 + digest.size() + message.size());
    // One byte holds the length, so a digest may have at most 255 bytes. A 20-byte digest and a
    // 5-byte message make a 26-byte body.
    body.push_back(static_cast<char>(digest.size()));
    body += digest;
    body += message;
    return body;
}

Result<std::string_view> openMessage(const KRVeritasNexus &auth, std::string_view body)
{
    if (body.empty())
        return Error::posix(EINVAL, "empty message");
    // Without the unsigned cast a length above 127 could turn negative where char is signed.
    const size_t digestLength = static_cast<unsigned char>(body[0]);
    if (body.size() < 1 + digestLength)
        return Error::posix(EINVAL, "message shorter than its digest");
    const std::string_view digest = body.substr(1, digestLength);
    const std::string_view message = body.substr(1 + digestLength);
    if (!auth.authenticateComponents({message}, digest))
        return Error::posix(EACCES, "message signature does not match");
    // This view points into the caller's `body`, which must outlive it.
    return message;
}

Status writeMessage(int fd,
                    const KRVeritasNexus &auth,
                    std::string_view message,
                    std::chrono::steady_clock::time_point deadline)
{
    return ipcsocket::writeFrame(fd, signMessage(auth, message), deadline);
}

} // namespace kr::helpersocket
