/*
 * Holds a message as two maps behind one read-write lock: m_storage is what packetData() encodes,
 * m_oob is what stays in the process. setObject() and objectForKey() pick the map by the key's
 * prefix, and the type and error accessors are built on those entries. fromPacketData() turns
 * received bytes back into a message, and reports bad input as an error inside the message instead
 * of returning null. The public accessors take the lock themselves, so none of them may be called
 * while it is held. The two functions at the end convert errors to and from the plain dictionary
 * stored under the error key.
 */
#include "framework/ipc/message.h"

#include "framework/ipc/connection.h"
#include "framework/ipc/ipclog.h"
#include "platform/hooks.h"
#include "platform/plist.h"

#include <mutex>

namespace kr {

namespace {

constexpr const char *kDescriptionKey = "NSLocalizedDescription";
constexpr const char *kWhereKey = "where";

} // namespace

std::string QMIPCMessage::localizedNameKey(std::string_view key)
{
    // "size" gives "_size_l9d_".
    return "_" + std::string(key) + "_l9d_";
}

std::string QMIPCMessage::oobKey(std::string_view key)
{
    // "peer" gives "__ob_peer_".
    return std::string(kOOBPrefix) + std::string(key) + "_";
}

QMIPCMessage::Ptr QMIPCMessage::message()
{
    return messageWithType("");
}

QMIPCMessage::Ptr QMIPCMessage::messageWithType(std::string type)
{
    auto m = std::make_shared<QMIPCMessage>();
    m->setType(std::move(type));
    return m;
}

QMIPCMessage::Ptr QMIPCMessage::replyToMessage(const QMIPCMessage &request, std::string type)
{
    auto reply = std::make_shared<QMIPCMessage>();
    {
        // The lock ends with this block because type() below takes it again, and locking a
        // std::shared_mutex twice on one thread is undefined behaviour. The new reply needs no
        // lock, since no other thread can see it yet.
        std::shared_lock lock(request.m_lock);
        reply->m_oob = request.m_oob;
    }
    const std::optional<std::string> requestType = request.type();
    reply->setType(std::move(type));
    // A request without a string type leaves the reply without this entry, rather than with an
    // empty one.
    if (requestType)
        reply->setObject(Value(*requestType), kReplyTypeKey);
    return reply;
}

QMIPCMessage::Ptr QMIPCMessage::fromPacketData(const std::optional<std::string> &data)
{
    auto m = std::make_shared<QMIPCMessage>();
    if (data) {
        Result<Value> parsed = decodePlist(*data);
        if (parsed && parsed->isDictionary()) {
            Value::Dictionary &entries = parsed->asDictionary();
            // erase() returns the next element, so the iterator advances only when the entry is
            // kept.
            for (auto it = entries.begin(); it != entries.end();) {
                if (isOutOfBandKey(it->first))
                    it = entries.erase(it);
                else
                    ++it;
            }
            m->m_storage = std::move(entries);
            return m;
        }
    }
    // Callers get a usable message either way and have to look at error() to notice bad data; such
    // a message has no type.
    m->setError(Error::posix(EINVAL, localizedString("The message data was invalid.")));
    return m;
}

std::optional<std::string> QMIPCMessage::packetData() const
{
    // Works on a snapshot, so the lock is not held during encoding and later changes do not affect
    // the bytes. An encoding failure gives no data.
    Value::Dictionary entries = this->entries();
    Result<std::string> bytes = encodeBinaryPlist(Value(std::move(entries)));
    if (!bytes)
        return std::nullopt;
    return std::move(bytes).value();
}

QMIPCMessage::Ptr QMIPCMessage::copy() const
{
    auto m = std::make_shared<QMIPCMessage>();
    std::shared_lock lock(m_lock);
    m->m_storage = m_storage;
    // The out-of-band entries go along too; objects they hold by pointer are then shared by both
    // messages.
    m->m_oob = m_oob;
    return m;
}

std::optional<std::string> QMIPCMessage::type() const
{
    std::shared_lock lock(m_lock);
    const auto it = m_storage.find(kTypeKey);
    if (it == m_storage.end() || !it->second.isString())
        return std::nullopt;
    return it->second.asString();
}

void QMIPCMessage::setType(std::string type)
{
    setObject(Value(std::move(type)), kTypeKey);
}

std::optional<Error> QMIPCMessage::error() const
{
    return errorFromValue(objectForKey(kErrorKey));
}

void QMIPCMessage::setError(const Error &error)
{
    setObject(errorToValue(error), kErrorKey);
}

Value QMIPCMessage::objectForKey(std::string_view key) const
{
    std::shared_lock lock(m_lock);
    if (isOutOfBandKey(key)) {
        const auto it = m_oob.find(key);
        if (it != m_oob.end())
            if (const Value *v = std::any_cast<Value>(&it->second))
                return *v;
        return {};
    }
    const auto it = m_storage.find(key);
    return it == m_storage.end() ? Value() : it->second;
}

void QMIPCMessage::setObject(Value value, std::string_view key)
{
    setObject(std::move(value), key, std::nullopt);
}

void QMIPCMessage::setObject(Value value,
                             std::string_view key,
                             std::optional<std::string> localizedName)
{
    std::unique_lock lock(m_lock);
    const std::string nameKey = localizedNameKey(key);
    // Null is never stored by this method: setting it erases the entry together with its name, and
    // erasing a missing key does nothing.
    if (value.isNull()) {
        if (isOutOfBandKey(key)) {
            if (auto it = m_oob.find(key); it != m_oob.end())
                m_oob.erase(it);
        } else if (auto it = m_storage.find(key); it != m_storage.end()) {
            m_storage.erase(it);
        }
        if (auto it = m_storage.find(nameKey); it != m_storage.end())
            m_storage.erase(it);
        return;
    }
    if (isOutOfBandKey(key))
        m_oob.insert_or_assign(std::string(key), std::any(std::move(value)));
    else
        m_storage.insert_or_assign(std::string(key), std::move(value));
    // Without a new name the old one is erased, so a replaced value does not keep the name given
    // to its predecessor.
    if (localizedName)
        m_storage.insert_or_assign(nameKey, Value(std::move(*localizedName)));
    else if (auto it = m_storage.find(nameKey); it != m_storage.end())
        m_storage.erase(it);
}

std::optional<std::string> QMIPCMessage::localizedNameForKey(std::string_view key) const
{
    const Value v = objectForKey(localizedNameKey(key));
    if (!v.isString())
        return std::nullopt;
    return v.asString();
}

std::any QMIPCMessage::OOBObjectForKey(std::string_view key) const
{
    return outOfBandEntry(oobKey(key));
}

void QMIPCMessage::setOOBObject(std::any object, std::string_view key)
{
    setOutOfBandEntry(std::move(object), oobKey(key));
}

std::any QMIPCMessage::outOfBandEntry(std::string_view fullKey) const
{
    std::shared_lock lock(m_lock);
    const auto it = m_oob.find(fullKey);
    return it == m_oob.end() ? std::any() : it->second;
}

void QMIPCMessage::setOutOfBandEntry(std::any object, std::string_view fullKey)
{
    // Keys without the prefix are ignored, which keeps m_oob free of entries that objectForKey()
    // would look for in the other map.
    if (!isOutOfBandKey(fullKey))
        return;
    std::unique_lock lock(m_lock);
    if (!object.has_value()) {
        if (auto it = m_oob.find(fullKey); it != m_oob.end())
            m_oob.erase(it);
        return;
    }
    m_oob.insert_or_assign(std::string(fullKey), std::move(object));
}

std::optional<QMIPCPeerCredentials> QMIPCMessage::peerCredentials() const
{
    const std::any entry = OOBObjectForKey(kPeerKey);
    // The type is checked as well as the key, so a slot filled with some other object reads as no
    // credentials.
    if (const auto *peer = std::any_cast<QMIPCPeerCredentials>(&entry))
        return *peer;
    return std::nullopt;
}

std::vector<std::string> QMIPCMessage::keys() const
{
    std::shared_lock lock(m_lock);
    std::vector<std::string> out;
    for (const auto &[key, value] : m_storage)
        out.push_back(key);
    for (const auto &[key, value] : m_oob)
        out.push_back(key);
    return out;
}

Value::Dictionary QMIPCMessage::entries() const
{
    std::shared_lock lock(m_lock);
    return m_storage;
}

std::shared_ptr<QMIPCConnection> QMIPCMessage::connection() const
{
    std::shared_lock lock(m_lock);
    // The weak reference is locked first, so the connection cannot be destroyed between the test
    // for death and the return.
    std::shared_ptr<QMIPCConnection> connection = m_connection.lock();
    if (connection && connection->isDead())
        return nullptr;
    return connection;
}

void QMIPCMessage::setConnection(const std::shared_ptr<QMIPCConnection> &connection)
{
    std::unique_lock lock(m_lock);
    m_connection = connection;
}

Value errorToValue(const Error &error)
{
    Value::Dictionary info;
    for (const auto &[key, text] : error.info)
        info.insert_or_assign(key, Value(text));
    // Written after the info entries, so a non-empty message or place replaces an info entry of
    // the same key. If the field is empty, that info entry stays and is read back as the field.
    if (!error.message.empty())
        info.insert_or_assign(kDescriptionKey, Value(error.message));
    if (!error.where.empty())
        info.insert_or_assign(kWhereKey, Value(error.where));
    Value v;
    v.set("domain", Value(error.domain));
    v.set("code", Value(int64_t(error.code)));
    v.set("info", Value(std::move(info)));
    return v;
}

// The inverse of errorToValue() for input that may come from a peer: a missing or empty domain, a
// code that is not an integer, or an info that is neither absent nor a dictionary rejects the
// whole error.
std::optional<Error> errorFromValue(const Value &value)
{
    if (!value.isDictionary())
        return std::nullopt;
    const Value &domain = value["domain"];
    const Value &code = value["code"];
    if (!domain.isString() || domain.asString().empty() || !code.isInteger())
        return std::nullopt;
    // Error::code is an int, so the range is checked before narrowing; 4294967297 would otherwise
    // turn into 1. The fallback INT64_MIN is itself out of range and is rejected as well.
    const int64_t number = code.toInt64(INT64_MIN);
    if (number < INT32_MIN || number > INT32_MAX)
        return std::nullopt;
    Error error;
    error.domain = domain.asString();
    error.code = int(number);
    const Value &info = value["info"];
    if (!info.isNull() && !info.isDictionary())
        return std::nullopt;
    for (const auto &[key, entry] : info.asDictionary()) {
        // Scalars become text because Error keeps strings only: true gives "true", 5 gives "5" and
        // 1.5 gives "1.500000". Arrays, dictionaries and other kinds are skipped without rejecting
        // the error.
        std::string text;
        if (entry.isString())
            text = entry.asString();
        else if (entry.isBool())
            text = entry.toBool() ? "true" : "false";
        else if (entry.isSigned())
            text = std::to_string(entry.toInt64());
        else if (entry.isUnsigned())
            text = std::to_string(entry.toUInt64());
        else if (entry.isReal())
            text = std::to_string(entry.toReal());
        else
            continue;
        if (key == kDescriptionKey)
            error.message = std::move(text);
        else if (key == kWhereKey)
            error.where = std::move(text);
        else
            error.info.emplace(key, std::move(text));
    }
    return error;
}

} // namespace kr
