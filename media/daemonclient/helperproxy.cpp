/*
 * Gives the process one lasting object through which commands reach the daemon and callbacks come
 * back, while the connections beneath it come and go. Requests go through call(), which turns
 * errors into plain values; startCommand() also files the delegate under an identifier that
 * travels with the command. Callbacks carrying that identifier are routed to the delegate on the
 * main thread, and others to the default controller. When the daemon dies, the proxy ends the
 * commands in flight and launches again, which wires the new connection into this same object.
 */
#include "media/daemonclient/helperproxy.h"

#include "framework/application.h"
#include "framework/product/krapplication.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperprocessquery.h"
#include "platform/notificationcenter.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <cstdlib>

#include <unistd.h>

namespace kr {

namespace {

// Guards the shared proxy slot and the process-wide media callback. Like both slots it is
// allocated once and not destroyed, so callbacks that arrive while the process exits still find
// it.
std::mutex &sharedMutex()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

std::shared_ptr<KRHelperProxy> &sharedSlot()
{
    static auto *slot = new std::shared_ptr<KRHelperProxy>;
    return *slot;
}

std::function<void(const std::string &, const Value &)> &mediaCallbackSlot()
{
    static auto *slot = new std::function<void(const std::string &, const Value &)>;
    return *slot;
}

// Callers of call() get a value shaped like the operation's normal answer instead of an error. The
// -1 for a command start matters most: startCommand() takes a number below 1 as "not started". An
// operation that isn't in the table gives an empty value.
Value failureValue(const OperationInfo *op, const Error &error)
{
    if (!op)
        return Value();
    switch (op->kind) {
    case OperationKind::AsyncStart:
    case OperationKind::Integer:
        return Value(-1);
    case OperationKind::Dictionary:
        return Value::dictionary(
            {{HelperKey::Error, "failed"},
             {HelperKey::Info, helperExceptionName(error) + ": " + error.message}});
    case OperationKind::Array:
        return Value(Value::Array{});
    case OperationKind::Bool:
        return Value(false);
    case OperationKind::Void:
    case OperationKind::OneWay:
        break;
    }
    return Value();
}

// Runs the block at once, before returning, when already on the main thread; from another thread
// it is queued and the caller goes on without waiting.
void onMain(std::function<void()> block)
{
    if (RunLoop::isMainThread())
        block();
    else
        Queue::main().async(std::move(block));
}

} // namespace

std::shared_ptr<KRHelperProxy>
KRHelperProxy::initWithPath(const std::string &path,
                            std::shared_ptr<HelperDelegate> defaultController)
{
    std::shared_ptr<KRHelperProxy> proxy;
    {
        std::lock_guard lock(sharedMutex());
        if (!sharedSlot())
            sharedSlot().reset(new KRHelperProxy);
        proxy = sharedSlot();
    }
    {
        // A null controller or an empty path keeps what an earlier call set. Watching is turned on
        // again here, which undoes an earlier quit().
        std::lock_guard lock(proxy->m_mutex);
        if (defaultController)
            proxy->m_defaultController = std::move(defaultController);
        if (!path.empty())
            proxy->m_helperPath = path;
        proxy->m_watching = true;
    }
    // Called after the lock is released, since wire() takes the same mutex itself. Without a
    // connection it just clears the old one.
    proxy->wire(helperRootProxy());
    // The process watcher asks the daemon from now on (and this process's
    // own view while no connection exists), unless the front end chose
    // its own query.
    if (!KRApplication::processQuery())
        installHelperProcessQuery();
    return proxy;
}

std::shared_ptr<KRHelperProxy> KRHelperProxy::sharedHelperProxy()
{
    std::lock_guard lock(sharedMutex());
    return sharedSlot();
}

void KRHelperProxy::wire(std::shared_ptr<HelperConnection> connection)
{
    {
        std::lock_guard lock(m_mutex);
        m_helper = connection;
    }
    if (!connection)
        return;
    // The proxy holds the connection and the connection holds these handlers; a strong pointer
    // back would form a cycle that keeps both alive.
    std::weak_ptr<KRHelperProxy> weak = weak_from_this();
    connection->setCallbackHandler([weak](const std::string &op, const Value &arg) {
        auto self = weak.lock();
        if (!self)
            return;
        if (op == UiCallback::ProgressReport)
            self->progressReport(arg);
        else if (op == UiCallback::EndAsyncCommand)
            self->endAsyncCommand(arg);
        else if (op == UiCallback::CommandDidCancel)
            self->commandDidCancel(arg);
        else if (op == UiCallback::MediaOperationDidComplete
                 || op == UiCallback::ClaimWasReleased) {
            // Copied under the lock and called without it, so a handler may replace itself through
            // setMediaCallbackHandler() without a deadlock. Unlike the command callbacks, media
            // callbacks are not moved to the main thread here: the handler runs on the thread that
            // delivers them.
            std::function<void(const std::string &, const Value &)> media;
            {
                std::lock_guard lock(sharedMutex());
                media = mediaCallbackSlot();
            }
            if (media)
                media(op, arg);
        } else if (op == UiCallback::MediaProbeDidEnd || op == UiCallback::MediaSMARTStatusDidEnd
                   || op == UiCallback::MediaContentDidEnd) {
            MediaCallback handler;
            {
                std::lock_guard lock(self->m_mutex);
                handler = self->m_mediaCallback;
            }
            if (handler)
                handler(op, arg);
        }
    });
    std::weak_ptr<HelperConnection> weakConnection = connection;
    // A connection replaced by a later wire() no longer equals m_helper, so its late death does
    // not disturb the new one. After quit() watching is off, and the daemon's end is expected.
    connection->setDeathHandler([weak, weakConnection] {
        auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard lock(self->m_mutex);
            // Only the death of the connection in use counts.
            if (!self->m_watching || self->m_helper != weakConnection.lock())
                return;
        }
        self->handleBackendDied();
    });
}

std::shared_ptr<HelperConnection> KRHelperProxy::helper() const
{
    std::lock_guard lock(m_mutex);
    return m_helper;
}

Value KRHelperProxy::call(const std::string &op, Value::Array args)
{
    const OperationInfo *info = findHelperOperation(op);
    auto conn = helper();
    // The introduction and the file comparison belong to the launcher, which makes them on its own
    // connection before the proxy gets it; here they get the failure value without being sent.
    if (!info || !conn || op == "setUIProxy:bundlePath:"
        || op == "compareFiles:directory1:directory2:")
        return failureValue(info, Error::make(kHelperExceptionDomain, 1, "not available"));
    // No answer comes back, and a failed send is not reported to the caller.
    if (info->kind == OperationKind::OneWay) {
        (void) conn->sendOneWay(op, std::move(args));
        return Value();
    }
    auto answer = conn->call(op, std::move(args), lastHelperLaunchConfig().callTimeout);
    if (!answer) {
        // A time-out also gives up the connection, through the main thread. The caller gets its
        // failure value either way, and from another thread possibly before the connection has
        // been dropped.
        if (helperExceptionName(answer.error()) == HelperException::PortTimeout) {
            std::weak_ptr<KRHelperProxy> weak = weak_from_this();
            onMain([weak] {
                if (auto self = weak.lock())
                    self->backendPortTimedOut();
            });
        }
        return failureValue(info, answer.error());
    }
    return *answer;
}

int32_t KRHelperProxy::startCommand(const std::string &op,
                                    Value command,
                                    std::shared_ptr<HelperDelegate> delegate)
{
    if (delegate) {
        const std::string id = delegate->delegateID();
        // The delegate is filed before the command is sent, because a quick command may report
        // back before call() returns. With an empty identifier the command carries no routing
        // entry from here, and callbacks without one go to the default controller.
        if (!id.empty()) {
            std::lock_guard lock(m_mutex);
            m_delegates[id] = delegate;
            command.set(HelperKey::Uid, id);
        }
    }
    const int64_t serial = call(op, {command}).toInt64(-1);
    if (serial < 1) {
        // Nothing started: the end comes from here, a moment later.
        std::weak_ptr<KRHelperProxy> weak = weak_from_this();
        const bool refused = serial == kStartNotPermitted;
        // The delay lets the caller receive the return value before the end arrives. If the table
        // entry is gone by then, for example because the daemon's death has already ended the
        // command, nobody is told a second time.
        Queue::main().after(std::chrono::milliseconds(100), [weak, command, delegate, refused] {
            if (auto self = weak.lock())
                self->sendEndAsync(command, delegate, refused);
        });
    }
    // A number below the 32-bit range becomes -1 instead of being cut to an arbitrary value:
    // -3000000000 would otherwise turn into 1294967296, which looks like a started command.
    return static_cast<int32_t>(serial < INT32_MIN ? -1 : serial);
}

void KRHelperProxy::sendEndAsync(Value args,
                                 std::shared_ptr<HelperDelegate> delegate,
                                 bool notPermitted)
{
    Value end = Value::dictionary(
        {{HelperKey::Error, "not_started"},
         {HelperKey::Info,
          notPermitted ? kStartNotPermittedInfo : "Asynchronous command could not be started."}});
    // With an identifier, the end takes the same way as one from the daemon, which also removes
    // the delegate from the table. Without one it goes straight to the default controller.
    if (const Value *uid = args.find(HelperKey::Uid)) {
        end.set(HelperKey::Uid, *uid);
        endAsyncCommand(end);
        return;
    }
    std::shared_ptr<HelperDelegate> target;
    {
        std::lock_guard lock(m_mutex);
        target = m_defaultController;
    }
    if (target)
        target->endAsyncCommand(end);
}

void KRHelperProxy::setPreferences(Value prefs)
{
    // These entries replace the ones the caller may have put in, so the daemon is told the
    // identity of this process. HOME is sent as an empty string when the environment has none.
    prefs.set("UID", static_cast<uint64_t>(::getuid()));
    prefs.set("EUID", static_cast<uint64_t>(::geteuid()));
    const char *home = std::getenv("HOME");
    prefs.set("HOME", home ? home : "");
    call("setPreferences:", {prefs});
}

void KRHelperProxy::quit()
{
    {
        // Watching is switched off before the request goes out; otherwise the daemon's exit could
        // be taken for a crash and a new one launched.
        std::lock_guard lock(m_mutex);
        m_watching = false;
    }
    call("quit", {});
}

void KRHelperProxy::progressReport(const Value &progress)
{
    if (!RunLoop::isMainThread()) {
        // The strong pointer keeps the proxy alive until the queued block has run, and the value
        // is copied because the caller's may be gone by then.
        Queue::main().async(
            [self = shared_from_this(), progress] { self->progressReport(progress); });
        return;
    }
    std::shared_ptr<HelperDelegate> delegate;
    // An identifier that is no longer in the table drops the report; it does not fall back to the
    // default controller. The delegate is copied out so that it can be called without the lock and
    // may call back into the proxy.
    if (const Value *uid = progress.find(HelperKey::Uid)) {
        std::lock_guard lock(m_mutex);
        auto it = m_delegates.find(uid->toString());
        if (it == m_delegates.end())
            return; // the command has ended
        delegate = it->second;
    } else {
        std::lock_guard lock(m_mutex);
        delegate = m_defaultController;
    }
    if (delegate)
        delegate->progressReport(standardizedHelperResults(progress));
}

void KRHelperProxy::endAsyncCommand(const Value &result)
{
    endCommand(result, false);
}

void KRHelperProxy::commandDidCancel(const Value &result)
{
    endCommand(result, true);
}

void KRHelperProxy::endCommand(const Value &result, bool cancelled)
{
    if (!RunLoop::isMainThread()) {
        Queue::main().async([self = shared_from_this(), result, cancelled] {
            self->endCommand(result, cancelled);
        });
        return;
    }
    std::shared_ptr<HelperDelegate> delegate;
    // Taking the entry out under the lock is what makes the end arrive once: a second end, or a
    // late progress report, with the same identifier finds nothing.
    if (const Value *uid = result.find(HelperKey::Uid)) {
        std::lock_guard lock(m_mutex);
        auto it = m_delegates.find(uid->toString());
        if (it == m_delegates.end())
            return;
        delegate = std::move(it->second);
        m_delegates.erase(it);
    } else {
        std::lock_guard lock(m_mutex);
        delegate = m_defaultController;
    }
    // Tested after the table entry was removed, so a result marked this way still frees its
    // delegate, though no delegate method is called for it.
    if (!delegate || result.contains(HelperKey::DefaultHandler))
        return;
    const Value standardized = standardizedHelperResults(result);
    if (cancelled)
        delegate->commandDidCancel(standardized);
    else
        delegate->endAsyncCommand(standardized);
}

// Process-wide: it serves completed media operations and released claims, and can be set before a
// proxy exists. Probe, SMART status and content results go to the handler of the proxy itself.
void KRHelperProxy::setMediaCallbackHandler(
    std::function<void(const std::string &, const Value &)> handler)
{
    std::lock_guard lock(sharedMutex());
    mediaCallbackSlot() = std::move(handler);
}

void KRHelperProxy::removeDelegateProxy(const std::string &identifier)
{
    // Declared before the lock so that it is destroyed after it: should this be the last
    // reference, the delegate's destructor runs with the mutex free and may use the proxy.
    std::shared_ptr<HelperDelegate> gone;
    std::lock_guard lock(m_mutex);
    auto it = m_delegates.find(identifier);
    if (it != m_delegates.end()) {
        gone = std::move(it->second);
        m_delegates.erase(it);
    }
}

size_t KRHelperProxy::delegateCount() const
{
    std::lock_guard lock(m_mutex);
    return m_delegates.size();
}

// Works on results with a non-empty error text and a text in the info entry; others come back
// unchanged. Info such as "tool: ERROR,28,No space left" becomes "No space left (28)", with 28
// stored as the error code.
Value KRHelperProxy::standardizedHelperResults(const Value &dictionary)
{
    const Value &error = dictionary[HelperKey::Error];
    const Value &info = dictionary[HelperKey::Info];
    if (!error.isString() || error.asString().empty() || !info.isString())
        return dictionary;
    const std::string &text = info.asString();
    const size_t at = text.find("ERROR,");
    if (at == std::string::npos)
        return dictionary;
    // Six is the length of "ERROR,", so whatever stood before the marker is dropped as well.
    // "ERROR,28,No space left" leaves "28,No space left".
    const std::string tail = text.substr(at + 6);
    Value out = dictionary;
    const size_t comma = tail.find(',');
    char *end = nullptr;
    const long code = comma == std::string::npos ? 0 : std::strtol(tail.c_str(), &end, 10);
    // Without a second comma, or with no positive number before it, the whole tail is kept as the
    // text: "ERROR,disk full" gives "disk full", and "ERROR,abc,def" gives "abc,def" with no code
    // set.
    if (comma != std::string::npos && code > 0) {
        out.set(HelperKey::ErrCode, static_cast<int64_t>(code));
        out.set(HelperKey::Info, tail.substr(comma + 1) + " (" + std::to_string(code) + ")");
    } else {
        out.set(HelperKey::Info, tail);
    }
    return out;
}

void KRHelperProxy::handleBackendDied()
{
    if (!RunLoop::isMainThread()) {
        Queue::main().async([self = shared_from_this()] { self->handleBackendDied(); });
        return;
    }
    std::string path;
    std::shared_ptr<HelperDelegate> ui;
    std::map<std::string, std::shared_ptr<HelperDelegate>> inFlight;
    {
        // Everything is taken in one step, so a command is either in the swapped-out table and
        // ended below, or filed afterwards and left alone. With m_helper empty, calls made before
        // the reconnection get failure values at once.
        std::lock_guard lock(m_mutex);
        m_helper.reset();
        path = m_helperPath;
        ui = m_defaultController;
        inFlight.swap(m_delegates);
    }
    releaseHelperRootProxy();
    // The dead daemon never ends its commands: each delegate hears of the
    // end of its command here, once; the table is empty, so a late callback
    // finds nobody.
    for (const auto &[id, delegate] : inFlight) {
        if (!delegate)
            continue;
        // An exception from one delegate is logged and the rest still hear of their end. Without
        // this it would also stop the reconnection.
        try {
            delegate->commandDidCancel(Value::dictionary({{HelperKey::Uid, id}}));
        } catch (...) {
            QMLogCaughtException(nullptr, __LINE__);
        }
    }
    // Without a grace function, or with zero or less, the reconnection starts right here.
    // Otherwise a timer on the main loop starts it, unless the proxy is gone by then.
    const double grace = m_grace ? m_grace() : 0;
    if (grace > 0) {
        std::weak_ptr<KRHelperProxy> weak = weak_from_this();
        (void) RunLoop::main().addTimer(std::chrono::duration_cast<RunLoop::Clock::duration>(
                                            std::chrono::duration<double>(grace)),
                                        RunLoop::Clock::duration::zero(),
                                        [weak, path, ui] {
                                            if (auto self = weak.lock())
                                                self->reconnectAfterDeath(path, ui);
                                        });
        return;
    }
    reconnectAfterDeath(path, ui);
}

void KRHelperProxy::setReconnectGrace(std::function<double()> grace)
{
    m_grace = std::move(grace);
}

void KRHelperProxy::reconnectAfterDeath(const std::string &path, std::shared_ptr<HelperDelegate> ui)
{
    // A successful launch calls initWithPath(), which wires the new connection into this same
    // proxy, so holders of it need not fetch another. The latest configuration is used again, and
    // no extra arguments are given.
    const int result
        = launchHelperWithArgs(path, {}, ui, limitedSystem(), lastHelperLaunchConfig());
    // Queued instead of posted directly, so observers run after this function has returned to the
    // main loop.
    if (result == 0)
        Queue::main().async(
            [] { NotificationCenter::defaultCenter().post(kHelperDidReconnectNotification); });
    if (m_alert)
        m_alert("Internal Failure",
                result == 0 ? "An internal failure occurred, but Korvane was able to recover. "
                              "However, if an operation was in progress, it may not have "
                              "completed successfully."
                            : "An internal failure occurred and recovery was not possible. Please "
                              "quit and relaunch Korvane.");
}

// Unlike a death, a time-out starts no new launch. m_helper is cleared before the close, and later
// calls get their failure values at once instead of waiting for another time-out.
void KRHelperProxy::backendPortTimedOut()
{
    {
        std::lock_guard lock(m_mutex);
        m_helper.reset();
    }
    releaseHelperRootProxy();
    if (m_alert)
        m_alert("Internal Timeout", "An operation timed out. Please quit and relaunch Korvane.");
}

void KRHelperProxy::setMediaRequestHandler(MediaCallback handler)
{
    std::lock_guard lock(m_mutex);
    m_mediaCallback = std::move(handler);
}

} // namespace kr
