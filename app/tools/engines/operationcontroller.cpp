/*
 * Links a tool's engine with the daemon, the medium it works on and the pane that hears its
 * result. startCommand() hands the command port a Forwarder tied to the engine's current
 * identifier, and replies pass through it to the engine's virtual callbacks. Dropping the
 * identifier or destroying the engine cuts off replies to earlier commands. Ends are reported to
 * the delegate, and windowWillClose() releases the medium and tells the rest of the application.
 */
#include "app/tools/engines/operationcontroller.h"

#include "app/localized.h"
#include "app/notify.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolinterface.h"
#include "framework/application.h"
#include "media/extfsmediacontroller.h"
#include "platform/delayedcalls.h"
#include "platform/runloop.h"
#include "uikit/progressbar.h"

#include <QCoreApplication>
#include <QWidget>

#include <any>
#include <chrono>
#include <cstdio>

namespace kr::tools {

namespace {

// The engines' identifier counter; the first identifier ends in "_0".
std::atomic<unsigned long long> g_delegateCounter{0};

ConfirmationSheet &confirmationSheet()
{
    // Built on first use, so it does not depend on the order in which static objects are set up.
    // It stays empty until setConfirmationSheet() fills it.
    static ConfirmationSheet sheet;
    return sheet;
}

} // namespace

// What the helper proxy holds for an engine: forwards the callbacks while
// the engine lives, drops them after.
class KROperationController::Forwarder : public HelperDelegate
{
public:
    // The identifier is copied when the command starts, so the forwarder stays tied to that moment
    // even if the engine later takes a new one.
    Forwarder(KROperationController *engine, std::string id)
        : m_engine(engine)
        , m_id(std::move(id))
    {}
    // Called by the engine's destructor. The port may hold the forwarder longer than the engine
    // lives, and the plain pointer would then dangle.
    void detach() { m_engine = nullptr; }
    void endAsyncCommand(const Value &result) override
    {
        if (KROperationController *engine = current())
            engine->endAsyncCommand(result);
    }
    void progressReport(const Value &progress) override
    {
        if (KROperationController *engine = current())
            engine->progressReport(progress);
    }
    void commandDidCancel(const Value &result) override
    {
        if (KROperationController *engine = current())
            engine->commandDidCancel(result);
    }
    std::string delegateID() override { return m_engine ? m_id : std::string(); }

private:
    // The engine while it lives and still answers to this identifier.
    KROperationController *current() const
    {
        // After dropDelegateID() this call makes a new identifier with a higher counter, say one
        // ending in "_1" where m_id ends in "_0". The two differ, so the late reply is dropped.
        if (!m_engine || m_engine->delegateID() != m_id)
            return nullptr;
        return m_engine;
    }

    KROperationController *m_engine;
    const std::string m_id;
};

void ToolPaneBridge::operationDidFinishSuccessfully(bool success,
                                                    const QString &message,
                                                    const QString &messageTitle)
{
    if (m_pane)
        m_pane->operationDidFinishSuccessfully(success, message, messageTitle);
}

void ToolPaneBridge::reinitializeOperation()
{
    if (m_pane)
        m_pane->reinitializeOperation();
}

namespace {

// Null if the pane, its controller or the button itself is absent; the three helpers below rely on
// this one check.
QWidget *stopButtonOf(const app::ToolDelegate *pane)
{
    if (!pane || !pane->toolController())
        return nullptr;
    return pane->toolController()->outlets().stopPerform;
}

} // namespace

bool paneHasStopPerform(const app::ToolDelegate *pane)
{
    return stopButtonOf(pane) != nullptr;
}

bool paneStopPerformEnabled(const app::ToolDelegate *pane)
{
    QWidget *stop = stopButtonOf(pane);
    // A pane without a Stop button counts as enabled; paneHasStopPerform() tells the two cases
    // apart.
    return !stop || stop->isEnabled();
}

void setPaneStopPerformEnabled(const app::ToolDelegate *pane, bool enabled)
{
    if (QWidget *stop = stopButtonOf(pane))
        stop->setEnabled(enabled);
}

bool ToolPaneBridge::hasStopPerform() const
{
    return paneHasStopPerform(m_pane);
}

bool ToolPaneBridge::stopPerformEnabled() const
{
    return paneStopPerformEnabled(m_pane);
}

void ToolPaneBridge::setStopPerformEnabled(bool enabled)
{
    setPaneStopPerformEnabled(m_pane, enabled);
}

void ToolPaneBridge::unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
{
    if (m_pane)
        m_pane->unmountAllDidCompleteFor(medium, failed);
}

KROperationController::KROperationController(QObject *parent)
    : QObject(parent)
{}

KROperationController::KROperationController(QWidget *window,
                                             media::MediaPtr medium,
                                             QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_device(std::move(medium))
{
    // Only an engine made with a medium starts observing here. One made by the other constructor
    // hears of a removed medium only after observeMedia(true).
    if (m_device)
        observeMedia(true);
}

KROperationController::~KROperationController()
{
    // The forwarders are held weakly, so those the port has already released are skipped. The
    // others are detached, and the delayed calls cancelled, before the engine's memory goes.
    for (const auto &weak : m_forwarders)
        if (auto forwarder = weak.lock())
            forwarder->detach();
    DelayedCalls::main().cancelAll(this);
    delete m_uuid.exchange(nullptr);
}

void KROperationController::setDevice(media::MediaPtr medium)
{
    // Swaps the medium and nothing else: mount permission and observers stay as they are. To
    // release the old medium properly, call windowWillClose(nullptr) first, as
    // MeasuredRunPane::setEngineDevice() does.
    m_device = std::move(medium);
}

void KROperationController::setInProgress(bool inProgress)
{
    if (m_inProgress == inProgress)
        return;
    m_inProgress = inProgress;
    emit inProgressChanged(inProgress);
}

void KROperationController::observeMedia(bool on)
{
    if (!on) {
        m_appeared.reset();
        m_disappeared.reset();
        return;
    }
    auto &center = NotificationCenter::defaultCenter();
    // The pointer form of any_cast gives null for another type instead of throwing, so a
    // notification that carries something else, or a null medium, is ignored.
    m_appeared = center.addObserver(media::kMediaAppeared, [this](const Notification &n) {
        if (auto m = std::any_cast<media::MediaPtr>(&n.object); m && *m)
            mediaAdd(*m);
    });
    m_disappeared = center.addObserver(media::kMediaDisappeared, [this](const Notification &n) {
        if (auto m = std::any_cast<media::MediaPtr>(&n.object); m && *m)
            mediaRemove(*m);
    });
}

void KROperationController::mediaAdd(const media::MediaPtr &medium)
{
    (void) medium;
}

void KROperationController::mediaRemove(const media::MediaPtr &medium)
{
    // Compared with isEqual() rather than by pointer, so another object that stands for the same
    // medium also clears the device.
    if (m_device && medium && m_device->isEqual(*medium))
        m_device.reset();
}

void KROperationController::showWindow()
{
    if (!m_window)
        return;
    if (m_parentWindow) {
        // setParent() hides the widget and the modality takes effect when it is next shown, so
        // both come before show().
        m_window->setParent(m_parentWindow, Qt::Sheet);
        m_window->setWindowModality(Qt::WindowModal);
    }
    m_window->show();
    m_window->raise();
}

void KROperationController::operationDidFinishSuccessfully(bool success,
                                                           const QString &message,
                                                           const QString &title)
{
    // The report with a message is preferred and the plain one is the fallback, so the delegate
    // gets one of them at most. Without a delegate only the abort flag is cleared.
    if (OperationDelegate *delegate = m_delegate) {
        if (delegate->implementsFinishWithMessage())
            delegate->operationDidFinishSuccessfully(success, message, title);
        else if (delegate->implementsOperationDidFinish())
            delegate->operationDidFinish();
        // The report may have replaced or cleared the delegate.
        if (m_delegate)
            m_delegate->reinitializeOperation();
    }
    // Cleared last, so the delegate can still read during the report whether the run was aborted.
    m_abort = false;
}

void KROperationController::closeWindow()
{
    if (m_window)
        m_window->close();
    operationDidFinish();
}

void KROperationController::performClose()
{
    closeWindow();
}

void KROperationController::windowWillClose(QWidget *closingWindow)
{
    DelayedCalls::main().cancelAll(this);
    // Null stands for the engine's own window. When some other window closes, the medium and its
    // observers are kept, but delayed calls, the abort flag and the identifier are still dropped.
    if (!closingWindow || closingWindow == m_window) {
        observeMedia(false);
        if (m_device) {
            // The local copy keeps the medium alive while the observers run, even if one of them
            // clears or replaces m_device.
            media::MediaPtr medium = m_device;
            // Mounting is allowed before the notification is posted, so an observer may mount the
            // medium at once.
            medium->setMountAllowed(true);
            Notification n;
            n.name = app::kOperationDidFinishNotification;
            n.object = medium;
            n.userInfo["cancelled"] = m_abort;
            // An exception from an observer is swallowed; otherwise the medium, the abort flag and
            // the identifier below would keep their old state.
            try {
                NotificationCenter::defaultCenter().post(n);
            } catch (...) {
            }
            m_device.reset();
        }
    }
    m_abort = false;
    // From here on, replies to commands started earlier no longer reach the engine.
    dropDelegateID();
}

void KROperationController::setMessage(const QString &message, const QString &title)
{
    m_message = message;
    m_title = title;
}

void KROperationController::commandDidCancel(const Value &result)
{
    (void) result;
    closeWindow();
}

void KROperationController::endAsyncCommand(const Value &result)
{
    (void) result;
}

void KROperationController::progressReport(const Value &progress)
{
    (void) progress;
}

std::string KROperationController::delegateID()
{
    if (std::string *id = m_uuid.load())
        return *id;
    char text[64];
    // The address alone could come back when a later engine is placed in the same memory; the
    // counter makes each identifier differ within the process.
    std::snprintf(text,
                  sizeof(text),
                  "%p_%llu",
                  static_cast<const void *>(this),
                  g_delegateCounter.fetch_add(1));
    auto *made = new std::string(text);
    std::string *expected = nullptr;
    // If two threads get here together, one stores its string. The other's exchange fails and
    // loads the stored pointer into `expected`, so it deletes its own string and returns the
    // shared one.
    if (!m_uuid.compare_exchange_strong(expected, made)) {
        delete made;
        return *expected;
    }
    return *made;
}

void KROperationController::dropDelegateID()
{
    // The exchange hands the old string to a single caller, so it is deleted once. The next
    // delegateID() makes a new one.
    delete m_uuid.exchange(nullptr);
}

int32_t KROperationController::startCommand(const std::string &op, Value::Dictionary args)
{
    // The port holds the forwarders and this list only tracks them, so entries the port has
    // released are cleared out here to keep the list from growing with each command.
    std::erase_if(m_forwarders, [](const auto &weak) { return weak.expired(); });
    auto forwarder = std::make_shared<Forwarder>(this, delegateID());
    m_forwarders.push_back(forwarder);
    int32_t serial
        = EngineCommandPort::current().startCommand(op, Value(std::move(args)), forwarder);
    // Only the latest serial is kept; a second command started before the first has ended replaces
    // it.
    m_helperCommand = serial;
    return serial;
}

Value KROperationController::callDaemon(const std::string &op, Value::Array args)
{
    return EngineCommandPort::current().call(op, std::move(args));
}

bool KROperationController::openDevice()
{
    if (!device())
        return false;
    const Value ref
        = callDaemon("openDevice:", {Value::dictionary({{"dev", Value(device()->bsdName())}})});
    m_deviceRef = static_cast<int32_t>(ref.toInt64(0));
    // Zero or a negative reference means that the open failed. It is stored as 0, the mark for
    // "nothing open" that closeDevice() checks.
    if (m_deviceRef <= 0) {
        m_deviceRef = 0;
        return false;
    }
    return true;
}

void KROperationController::closeDevice()
{
    // Makes a second call harmless, so the various ways a run can end may each call this.
    if (m_deviceRef == 0)
        return;
    (void) callDaemon("closeDevice:", {Value(int64_t(m_deviceRef))});
    m_deviceRef = 0;
}

void KROperationController::abortCommand(int32_t serial, bool dieNow)
{
    Value::Dictionary args{{"cmdserial", Value(int64_t(serial))}};
    if (dieNow)
        args["dieNow"] = Value(true);
    // Only a request: the serial and the in-progress state stay until the command's callback or
    // the caller resets them.
    callDaemon("abortAsyncCommand:", {Value(std::move(args))});
}

void KROperationController::performLater(const std::string &name,
                                         double seconds,
                                         std::function<void()> call)
{
    QPointer<KROperationController> self(this);
    // Filed under the engine and the name, which lets cancelDelayed() remove this one call and
    // cancelAll() every call of the engine. The QPointer covers a call that comes due after the
    // engine is gone.
    DelayedCalls::main().perform(this, name, seconds, [self, call = std::move(call)] {
        if (self)
            call();
    });
}

void KROperationController::cancelDelayed(const std::string &name)
{
    DelayedCalls::main().cancel(this, name);
}

void KROperationController::setConfirmationSheet(ConfirmationSheet sheet)
{
    confirmationSheet() = std::move(sheet);
}

std::optional<int> KROperationController::askConfirmation(const ConfirmQuestion &question)
{
    // No value means that nobody was asked, which is not the same as a refusal (0). askBeforeRun()
    // and KRInitializeController::performClose() both take it as leave to go on.
    if (!confirmationSheet())
        return std::nullopt;
    return confirmationSheet()(question);
}

int64_t KROperationController::claimStatus(const Notification &notification)
{
    auto it = notification.userInfo.find(media::kOpFailureError);
    if (it == notification.userInfo.end())
        return 0;
    // any_cast matches the exact type only, so the integer types a poster may have used are tried
    // in turn. A missing entry or another type gives 0.
    if (auto *i32 = std::any_cast<int32_t>(&it->second))
        return *i32;
    if (auto *i = std::any_cast<int>(&it->second))
        return *i;
    if (auto *i64 = std::any_cast<int64_t>(&it->second))
        return *i64;
    return 0;
}

QString KROperationController::claimRefusalText(int64_t status)
{
    char info[128];
    // The cast prints the low 32 bits, so a status of -1 reads 0xFFFFFFFF. The temporary UTF-8
    // text lives until the whole call ends, which keeps constData() valid, and a translation must
    // keep the single %X.
    std::snprintf(info,
                  sizeof(info),
                  app::localized(status == media::kStatusNotPermitted
                                     ? "You do not have permission to change this disk (0x%X)."
                                     : "Exclusive use denied (0x%X).")
                      .toUtf8()
                      .constData(),
                  static_cast<unsigned>(status));
    return QString::fromUtf8(info);
}

void KROperationController::waitInEventLoopFor(double seconds)
{
    // Qt's events and the main queue both: what the media model posts on
    // the main queue may reach us through either.
    if (!QCoreApplication::instance()) {
        // Without a Qt application the framework's own application object does the waiting; the
        // loop below is used if there is none either.
        if (QMApplication *application = QMApp()) {
            application->waitInEventLoopFor(seconds);
            return;
        }
    }
    const auto end = std::chrono::steady_clock::now()
                     + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    // Each turn gives both queues up to 10 ms, so the wait can run slightly over. Handlers run
    // inside it, and callers must expect the medium or the engine's state to have changed
    // afterwards.
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        RunLoop::main().runOnce(std::chrono::milliseconds(10));
    }
}

void KROperationController::setProgressValue(double value)
{
    if (m_progressBar)
        m_progressBar->setDoubleValue(value);
}

bool askBeforeRun(const QString &title,
                  const QString &okTitle,
                  const QString &message,
                  const QString &target)
{
    ConfirmQuestion question;
    question.title = title;
    question.message = message;
    question.target = target;
    question.okTitle = okTitle;
    const std::optional<int> answer = KROperationController::askConfirmation(question);
    // Only an answer of 0 stops the run. A non-zero answer, or none because no sheet is installed,
    // lets it go ahead.
    return !answer || *answer != 0;
}

} // namespace kr::tools
