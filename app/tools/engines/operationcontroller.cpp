#include "app/tools/engines/operationcontroller.h"

#include "app/notify.h"
#include "app/tooldelegate.h"
#include "media/extfsmediacontroller.h"
#include "platform/delayedcalls.h"
#include "uikit/progressbar.h"

#include <QWidget>

#include <cstdio>

namespace kr::tools {

namespace {

// The engines' identifier counter; the first identifier ends in "_0".
std::atomic<unsigned long long> g_delegateCounter{0};

} // namespace

// What the helper proxy holds for an engine: forwards the callbacks while
// the engine lives, drops them after.
class KROperationController::Forwarder : public HelperDelegate
{
public:
    explicit Forwarder(KROperationController *engine)
        : m_engine(engine)
    {}
    void detach() { m_engine = nullptr; }
    void endAsyncCommand(const Value &result) override
    {
        if (m_engine)
            m_engine->endAsyncCommand(result);
    }
    void progressReport(const Value &progress) override
    {
        if (m_engine)
            m_engine->progressReport(progress);
    }
    void commandDidCancel(const Value &result) override
    {
        if (m_engine)
            m_engine->commandDidCancel(result);
    }
    std::string delegateID() override { return m_engine ? m_engine->delegateID() : std::string(); }

private:
    KROperationController *m_engine;
};

KROperationController::KROperationController(QObject *parent)
    : QObject(parent)
    , m_forwarder(std::make_shared<Forwarder>(this))
{}

KROperationController::KROperationController(QWidget *window,
                                             media::MediaPtr medium,
                                             QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_device(std::move(medium))
    , m_forwarder(std::make_shared<Forwarder>(this))
{
    if (m_device)
        observeMedia(true);
}

KROperationController::~KROperationController()
{
    m_forwarder->detach();
    DelayedCalls::main().cancelAll(this);
    delete m_uuid.exchange(nullptr);
}

void KROperationController::setDevice(media::MediaPtr medium)
{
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
    if (m_device && medium && m_device->isEqual(*medium))
        m_device.reset();
}

void KROperationController::showWindow()
{
    if (!m_window)
        return;
    if (m_parentWindow) {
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
    if (OperationDelegate *delegate = m_delegate) {
        if (delegate->implementsFinishWithMessage())
            delegate->operationDidFinishSuccessfully(success, message, title);
        else if (delegate->implementsOperationDidFinish())
            delegate->operationDidFinish();
        // The report may have replaced or cleared the delegate.
        if (m_delegate)
            m_delegate->reinitializeOperation();
    }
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
    if (!closingWindow || closingWindow == m_window) {
        observeMedia(false);
        if (m_device) {
            media::MediaPtr medium = m_device;
            medium->setMountAllowed(true);
            Notification n;
            n.name = app::kOperationDidFinishNotification;
            n.object = medium;
            n.userInfo["cancelled"] = m_abort;
            try {
                NotificationCenter::defaultCenter().post(n);
            } catch (...) {
            }
            m_device.reset();
        }
    }
    m_abort = false;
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
    std::snprintf(text,
                  sizeof(text),
                  "%p_%llu",
                  static_cast<const void *>(this),
                  g_delegateCounter.fetch_add(1));
    auto *made = new std::string(text);
    std::string *expected = nullptr;
    if (!m_uuid.compare_exchange_strong(expected, made)) {
        delete made;
        return *expected;
    }
    return *made;
}

void KROperationController::dropDelegateID()
{
    delete m_uuid.exchange(nullptr);
}

int32_t KROperationController::startCommand(const std::string &op, Value::Dictionary args)
{
    int32_t serial
        = EngineCommandPort::current().startCommand(op, Value(std::move(args)), m_forwarder);
    m_helperCommand = serial;
    return serial;
}

Value KROperationController::callDaemon(const std::string &op, Value::Array args)
{
    return EngineCommandPort::current().call(op, std::move(args));
}

void KROperationController::abortCommand(int32_t serial, bool dieNow)
{
    Value::Dictionary args{{"cmdserial", Value(int64_t(serial))}};
    if (dieNow)
        args["dieNow"] = Value(true);
    callDaemon("abortAsyncCommand:", {Value(std::move(args))});
}

void KROperationController::performLater(const std::string &name,
                                         double seconds,
                                         std::function<void()> call)
{
    QPointer<KROperationController> self(this);
    DelayedCalls::main().perform(this, name, seconds, [self, call = std::move(call)] {
        if (self)
            call();
    });
}

void KROperationController::cancelDelayed(const std::string &name)
{
    DelayedCalls::main().cancel(this, name);
}

void KROperationController::setProgressValue(double value)
{
    if (m_progressBar)
        m_progressBar->setDoubleValue(value);
}

} // namespace kr::tools
