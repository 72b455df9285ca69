#pragma once

// KRHelperProxy: the one object per client process through which every
// subsystem calls the daemon. It forwards each operation over the current
// connection and never lets a failure reach its caller: each kind of
// operation has a fixed failure value (async start -1, dictionary
// {"error": "failed", "info": "<name>: <reason>"}, array empty, BOOL NO,
// integer -1, none: nothing). It routes a command's callbacks to the
// delegate that started it: before an asynchronous start it remembers the
// delegate under its delegateID and sends "$uid$" instead; callbacks carrying
// "$uid$" go to that delegate, others to the default controller. A start
// answered with a serial below 1 gets a made-up end {"error":
// "not_started"} 0.1 s later, so every start ends with exactly one end
// callback.
//
// When the daemon dies each command in flight ends with commandDidCancel,
// and the proxy reconnects (launchHelperWithArgs with the
// last configuration) and shows "Internal Failure"; a call that times out
// shows "Internal Timeout".
//
// Threads: operations from any thread; delegates are called on the main
// thread only; the delegate table is guarded by one mutex.

#include "media/daemonclient/helperconnection.h"
#include "media/daemonclient/helperdelegate.h"
#include "platform/value.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kr {

// Posted on the default centre (main thread) once the proxy has connected
// to a new daemon after the last one died: what the clients had set up on
// the dead one (mount refusals) is to be set up again.
inline constexpr const char *kHelperDidReconnectNotification = "KRHelperDidReconnect";

class KRHelperProxy : public std::enable_shared_from_this<KRHelperProxy>
{
public:
    using Alert = std::function<void(const std::string &title, const std::string &message)>;

    // The shared proxy, made on first use and rewired to the current
    // connection (helperRootProxy()) with `path` and `defaultController`.
    static std::shared_ptr<KRHelperProxy>
    initWithPath(const std::string &path, std::shared_ptr<HelperDelegate> defaultController);
    // None before the first connection.
    static std::shared_ptr<KRHelperProxy> sharedHelperProxy();

    // Asynchronous starts (startScan:, ...): the serial, or -1.
    int32_t startCommand(const std::string &op,
                         Value command,
                         std::shared_ptr<HelperDelegate> delegate = nullptr);
    // Synchronous and one-way operations by name, with their failure values.
    Value call(const std::string &op, Value::Array args);

    // setPreferences: with "UID", "EUID" and "HOME" added (the daemon takes
    // the user from the connection, not from these).
    void setPreferences(Value prefs);
    // Stops watching the connection, then asks the daemon to quit.
    void quit();

    // Callbacks from the daemon (main thread).
    void progressReport(const Value &progress);
    void endAsyncCommand(const Value &result);
    void commandDidCancel(const Value &result);

    static Value standardizedHelperResults(const Value &dictionary);
    void removeDelegateProxy(const std::string &identifier);
    size_t delegateCount() const;

    void setAlertHandler(Alert alert) { m_alert = std::move(alert); }
    // The front end's limited-system state, passed to the reconnection
    // (the main application's flag, the shell's minimal-system state; NO in
    // the agent).
    void setLimitedSystem(bool limited) { m_limitedSystem.store(limited); }
    bool limitedSystem() const { return m_limitedSystem.load(); }
    // Receives the media callbacks ("mediaOperationDidComplete:",
    // "claimWasReleased:") on the main thread, for every connection.
    static void
    setMediaCallbackHandler(std::function<void(const std::string &, const Value &)> handler);
    // Receives the outcomes of this proxy's media requests (probe,
    // S.M.A.R.T.).
    using MediaCallback = std::function<void(const std::string &op, const Value &outcome)>;
    void setMediaRequestHandler(MediaCallback handler);
    // The daemon died: every command in flight gets commandDidCancel once
    // (its delegate leaves the table), then reconnect and tell the user.
    void handleBackendDied();
    void backendPortTimedOut();
    // Seconds to wait after a death before reconnecting (asked once per
    // death; 0 or none: at once). The commands in flight end at once either
    // way; the agent waits while the main application runs.
    void setReconnectGrace(std::function<double()> grace);

private:
    KRHelperProxy() = default;
    void wire(std::shared_ptr<HelperConnection> connection);
    std::shared_ptr<HelperConnection> helper() const;
    void endCommand(const Value &result, bool cancelled);
    // The end of a start the daemon refused; `notPermitted`: refused for the
    // user's rights.
    void sendEndAsync(Value args, std::shared_ptr<HelperDelegate> delegate, bool notPermitted);

    mutable std::mutex m_mutex;
    std::shared_ptr<HelperConnection> m_helper;
    std::shared_ptr<HelperDelegate> m_defaultController;
    std::string m_helperPath;
    std::map<std::string, std::shared_ptr<HelperDelegate>> m_delegates;
    Alert m_alert;
    std::atomic<bool> m_limitedSystem{false};
    MediaCallback m_mediaCallback; // guarded by m_mutex
    bool m_watching = true;
    std::function<double()> m_grace; // main thread
    void reconnectAfterDeath(const std::string &path, std::shared_ptr<HelperDelegate> ui);
};

} // namespace kr
