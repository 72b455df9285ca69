#pragma once

// QMIPCMessage: one request or reply of the message IPC, a dictionary of
// property-list values under string keys plus out-of-band entries that stay
// in the process (a transport's reply context, the peer's credentials, the
// id of the request a reply answers).
//
// Reserved keys: "_tY" (the type; handlers are chosen by it), "_rtY" (in a
// reply, the type of the request), "_err_" (an error as a plain dictionary
// {"domain", "code", "info"}), "_<key>_l9d_" (the user-visible name of
// <key>), and every key beginning "__ob_" (out-of-band: never serialised;
// "__ob_<key>_" is the slot of oobObject(<key>)).
//
// Messages are shared (QMIPCMessage::Ptr) and may be read and changed from
// any thread; a read-write lock guards the entries and the connection. A
// message never keeps its connection alive, and answers no connection once
// that connection has died.

#include "framework/ipc/ipcsocket.h"
#include "platform/error.h"
#include "platform/value.h"

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class QMIPCConnection;

class QMIPCMessage
{
public:
    using Ptr = std::shared_ptr<QMIPCMessage>;

    static constexpr const char *kTypeKey = "_tY";
    static constexpr const char *kReplyTypeKey = "_rtY";
    static constexpr const char *kErrorKey = "_err_";
    static constexpr const char *kOOBPrefix = "__ob_";
    // Out-of-band entries the IPC itself sets on received messages.
    static constexpr const char *kPeerKey = "peer";           // QMIPCPeerCredentials
    static constexpr const char *kRequestIdKey = "requestId"; // uint64_t

    // An empty message without a type.
    QMIPCMessage() = default;
    QMIPCMessage(const QMIPCMessage &) = delete;
    QMIPCMessage &operator=(const QMIPCMessage &) = delete;

    // A new message of type "".
    static Ptr message();
    static Ptr messageWithType(std::string type);
    // A reply: the request's out-of-band entries only, "_tY" = `type` and
    // "_rtY" = the request's type.
    static Ptr replyToMessage(const QMIPCMessage &request, std::string type = "");
    // Reads packet data. Data that is missing, does not parse or is not a
    // dictionary gives an empty message whose error is POSIX 22 "The message
    // data was invalid.". Keys beginning "__ob_" in the data are dropped:
    // out-of-band entries never come from a peer.
    static Ptr fromPacketData(const std::optional<std::string> &data);

    // The entries without the out-of-band ones as a binary property list.
    std::optional<std::string> packetData() const;
    // A shallow copy of the entries; the connection is not copied.
    Ptr copy() const;

    // "_tY"; none when missing or not a string.
    std::optional<std::string> type() const;
    void setType(std::string type);

    // The error under "_err_"; none when missing or malformed.
    std::optional<Error> error() const;
    void setError(const Error &error);

    // The value under `key` (Null when missing, or when the entry is an
    // out-of-band object that is not a Value).
    Value objectForKey(std::string_view key) const;
    // Stores under `key` without a user-visible name; a Null value removes
    // the key and its name.
    void setObject(Value value, std::string_view key);
    void setObject(Value value, std::string_view key, std::optional<std::string> localizedName);
    std::optional<std::string> localizedNameForKey(std::string_view key) const;

    // The out-of-band slot "__ob_<key>_".
    std::any OOBObjectForKey(std::string_view key) const;
    // An empty `object` removes the entry.
    void setOOBObject(std::any object, std::string_view key);
    // The same by full key ("__ob_Xc_").
    std::any outOfBandEntry(std::string_view fullKey) const;
    void setOutOfBandEntry(std::any object, std::string_view fullKey);

    // The peer that sent a received message, as the socket saw it.
    std::optional<QMIPCPeerCredentials> peerCredentials() const;

    // Every key, out-of-band ones included.
    std::vector<std::string> keys() const;
    // The serialisable entries.
    Value::Dictionary entries() const;

    std::shared_ptr<QMIPCConnection> connection() const;
    void setConnection(const std::shared_ptr<QMIPCConnection> &connection);

    static bool isOutOfBandKey(std::string_view key) { return key.starts_with(kOOBPrefix); }
    static std::string localizedNameKey(std::string_view key);
    static std::string oobKey(std::string_view key);

private:
    mutable std::shared_mutex m_lock;
    Value::Dictionary m_storage;
    std::map<std::string, std::any, std::less<>> m_oob;
    std::weak_ptr<QMIPCConnection> m_connection;
};

// Errors travel as plain dictionaries: {"domain": string, "code": integer,
// "info": {string: string}}, the message under "NSLocalizedDescription" and
// what it concerns under "where". Only strings, numbers and booleans are
// taken from a received info dictionary.
Value errorToValue(const Error &error);
std::optional<Error> errorFromValue(const Value &value);

} // namespace kr
