#pragma once

// A client's connection to korvaned: one socket, one reader thread.
//
// call() sends a request and waits on the calling thread for its reply, at
// most `timeout`; a reply that never comes (the daemon died, the time ran
// out, the connection was closed) wakes the caller with an error. The
// errors of a call are in the domain kHelperExceptionDomain with the
// exception's name in info["name"]: the daemon's own exceptions,
// "NSPortTimeoutException" for a time-out and
// "NSConnectionDidDieNotification" for a lost connection.
//
// Callbacks from the daemon ("cb" frames) and the end of the connection are
// handed to the handlers on the main queue, in the order they arrived.
// Handlers are set before the first call.
//
// Every member may be called from any thread; calls from several threads
// wait for their own replies.

#include "media/daemonclient/helpersocket.h"
#include "media/daemonclient/protocol.h"
#include "platform/value.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kr {

inline constexpr const char *kHelperExceptionDomain = "KRHelperException";

// The exception name a call's error carries ("" when it has none).
std::string helperExceptionName(const Error &error);

class HelperConnection : public std::enable_shared_from_this<HelperConnection>
{
public:
    using CallbackHandler = std::function<void(const std::string &op, const Value &argument)>;
    using DeathHandler = std::function<void()>;

    // The request and reply time-out of a call.
    static constexpr std::chrono::seconds kDefaultTimeout{600};

    // Connects to the daemon's socket and checks that the daemon runs as
    // root (EPERM otherwise). The authenticator signs and checks every frame.
    static Result<std::shared_ptr<HelperConnection>>
    connect(const std::string &socketPath, std::unique_ptr<KRVeritasNexus> authenticator);

    ~HelperConnection();

    Result<Value> call(const std::string &op,
                       Value::Array args,
                       std::chrono::milliseconds timeout = kDefaultTimeout);
    Status sendOneWay(const std::string &op, Value::Array args);

    void setCallbackHandler(CallbackHandler handler);
    void setDeathHandler(DeathHandler handler);
    // Replaces the authenticator (the fallback to the older digest).
    void setAuthenticator(std::unique_ptr<KRVeritasNexus> authenticator);

    // The daemon's credentials as the kernel gave them at connect time.
    const QMIPCPeerCredentials &peer() const { return m_peer; }
    bool isValid() const { return !m_dead.load(); }
    // Ends the connection; waiting calls fail, the death handler runs.
    void close();

private:
    struct Pending
    {
        bool done = false;
        Result<Value> result = Value();
    };

    HelperConnection(UniqueFd fd, QMIPCPeerCredentials peer);
    void start();
    void readLoop();
    void handleFrame(const std::string &body);
    void died();
    Status send(const HelperFrame &frame);

    UniqueFd m_fd;
    QMIPCPeerCredentials m_peer;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::shared_ptr<const KRVeritasNexus> m_auth;
    std::map<int64_t, Pending> m_pending;
    int64_t m_nextId = 1;
    std::atomic<bool> m_dead{false};
    std::optional<HelperFrame::Exception> m_refusal;
    std::mutex m_sendMutex;
    CallbackHandler m_onCallback;
    DeathHandler m_onDeath;
};

} // namespace kr
