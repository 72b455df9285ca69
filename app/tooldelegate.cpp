/*
 * Runs the pane side of a tool: its running, busy and disabled states, the watch on the selected
 * medium, and the report made when an operation ends. prepareTool starts a session and leavingTool
 * undoes it; in between, performActionWithAC sets isRunning and operationDidFinishSuccessfully or
 * cancel clears it. Running state drives the progress indicator and the sleep assertion, while
 * busy state locks the host's navigation. A lazily made ID string stands for the current operation
 * and is replaced when the medium changes and dropped when the operation ends.
 */
#include "app/tooldelegate.h"

#include "app/applicationside.h"
#include "app/notify.h"
#include "app/performanimationcontroller.h"
#include "app/toolengine.h"
#include "app/toolhost.h"
#include "app/tooltable.h"
#include "framework/product/productlogger.h"
#include "platform/delayedcalls.h"
#include "platform/queue.h"
#include "platform/runloop.h"
#include "uikit/completionbanner.h"
#include "uikit/progressbar.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <QFileInfo>

#include <cstdio>

namespace kr::app {

namespace {

// Only the main thread touches it.
unsigned long long s_delegateCounter = 0;

// Keys for delayed calls. setDisabledForDuration schedules and cancels under the same key, so it
// can withdraw its own pending call and leave others alone.
constexpr const char *kDisableStateExpired = "disableStateExpired";
constexpr const char *kSelectedMediaDidChange = "selectedMediaDidChange:";

} // namespace

ToolDelegate::ToolDelegate(QObject *parent)
    : QObject(parent)
{}

// Pending calls go first, then a sleep assertion still held, which happens when the pane is
// destroyed while running, and last the ID string this object owns.
ToolDelegate::~ToolDelegate()
{
    DelayedCalls::main().cancelAll(this);
    if (m_powerAssert && QMApp())
        QMApp()->allowSleep(m_powerAssert);
    delete m_delegateID.exchange(nullptr);
}

void ToolDelegate::setMainWindowController(MainWindowController *controller)
{
    setHost(hostOf(controller));
}

void ToolDelegate::setToolController(ToolController *controller)
{
    m_toolController = controller;
}

void ToolDelegate::setAnimationController(PerformAnimationController *controller)
{
    m_animationController = controller;
}

QString ToolDelegate::toolTitle() const
{
    return titleOfTool(m_toolController);
}

// Holds at most one assertion: a repeated true keeps the existing one and a repeated false does
// nothing, so callers need not track the state. Without an application object nothing is acquired,
// and a later true tries again.
void ToolDelegate::setPreventSleep(bool prevent)
{
    QMApplication *app = QMApp();
    if (prevent && !m_powerAssert) {
        const QString reason = toolTitle() + " - " + itemDescription();
        if (app)
            m_powerAssert = app->preventSystemIdleSleep(reason.toStdString());
    } else if (!prevent && m_powerAssert) {
        if (app)
            app->allowSleep(m_powerAssert);
        m_powerAssert.reset();
    }
}

// --- Life cycle -------------------------------------------------------------

void ToolDelegate::selectedMediaDidChange(const media::MediaPtr &)
{
    newDelegateID();
}

void ToolDelegate::observeSelectedMedia(bool on)
{
    // Dropping the old connection first means that a second call with true replaces the
    // observation instead of doubling it.
    QObject::disconnect(m_mediaObservation);
    m_mediaObservation = {};
    if (on && m_host)
        m_mediaObservation = m_host->observeSelectedMedia(this, [this] { selectedMediaChanged(); });
}

// Ends a timed disable at once, since it belonged to the previous medium. The signal comes last
// because allowsPerforming depends on the selection.
void ToolDelegate::selectedMediaChanged()
{
    setDisabledForDuration(0);
    selectedMediaDidChange(m_host ? m_host->selectedMedia() : nullptr);
    emit allowsPerformingChanged();
}

void ToolDelegate::prepareTool()
{
    dropDelegateID();
    observeSelectedMedia(true);
    setDisabled(false);
    KRLog("** %s opened **", toolTitle().toUtf8().constData());
}

bool ToolDelegate::shouldPerformAction(ToolController *)
{
    return true;
}

void ToolDelegate::performActionWithAC(PerformAnimationController *)
{
    setProperty("isRunning", true);
}

bool ToolDelegate::cancel()
{
    setProperty("isRunning", false);
    setProgressMessageText(localized("The user aborted the action!"));
    return true;
}

void ToolDelegate::performDone()
{
    ui::KRSuccessAlert::closeShared();
}

// Also withdraws delayed calls, so a pending re-enable or reinitialization can't fire after the
// pane has closed.
void ToolDelegate::leavingTool()
{
    ui::KRSuccessAlert::closeShared();
    observeSelectedMedia(false);
    DelayedCalls::main().cancelAll(this);
    setPreventSleep(false);
    KRLog("** %s closed **", toolTitle().toUtf8().constData());
}

void ToolDelegate::setIsRunning(bool running)
{
    // Stored before any signal goes out, because allowsPerforming reads it when observers ask.
    m_isRunning = running;
    if (progressIndicator) {
        if (running)
            progressIndicator->startAnimation();
        else
            progressIndicator->stopAnimation();
    }
    setPreventSleep(running);
    emit allowsPerformingChanged();
    const QString item = itemDescription();
    KRLog("** %s %s on %s **",
          toolTitle().toUtf8().constData(),
          running ? "started" : "stopped",
          item.isNull() ? "unknown" : item.toUtf8().constData());
    // Every set reaches the observers (the tool controller's binding), as a
    // key-value observed property does.
    emit isRunningChanged(running);
}

// Returns a null string when there is no engine or no device. setIsRunning tests for null, not
// empty, to log "unknown".
QString ToolDelegate::itemDescription() const
{
    ToolEngine *engine = classic();
    if (!engine)
        return {};
    media::MediaPtr device = engine->device();
    if (!device)
        return {};
    return QString::fromStdString(device->displayName());
}

void ToolDelegate::setDisabled(bool disabled)
{
    m_disabled = disabled;
    emit allowsPerformingChanged();
}

// Each call replaces the previous timer: 10 seconds followed two seconds later by 3 expires at
// second 5, not 10. Anything under one second, such as 0 or 0.5, counts as already expired and
// schedules nothing.
void ToolDelegate::setDisabledForDuration(double seconds)
{
    DelayedCalls::main().cancel(this, kDisableStateExpired);
    if (seconds >= 1.0) {
        setDisabled(true);
        QPointer<ToolDelegate> self(this);
        DelayedCalls::main().perform(this, kDisableStateExpired, seconds, [self] {
            if (self)
                self->disableStateExpired();
        });
    } else {
        disableStateExpired();
    }
}

// Computed on each call from the disabled flag, the running flag and the host's selection, so code
// that changes one of them must emit allowsPerformingChanged itself.
bool ToolDelegate::allowsPerforming() const
{
    return !m_disabled && !m_isRunning && m_host && m_host->selectedMedia();
}

void ToolDelegate::becameBusy()
{
    if (m_host)
        m_host->disableNavigation();
}

void ToolDelegate::becameIdle()
{
    if (m_host)
        m_host->restoreNavigation();
}

void ToolDelegate::setBusy(bool busy)
{
    // Unlike setIsRunning, repeats are dropped here, which keeps disableNavigation and
    // restoreNavigation strictly paired.
    if (busy == m_isBusy)
        return;
    m_isBusy = busy;
    if (busy)
        becameBusy();
    else
        becameIdle();
}

void ToolDelegate::setFile(const QString &path)
{
    // Only a null path means no file; an empty but non-null one is passed on as a single path.
    setFiles(path.isNull() ? QStringList() : QStringList{path});
}

void ToolDelegate::setFiles(const QStringList &paths)
{
    // An empty list leaves the host's current name and overview as they are.
    if (paths.isEmpty() || !m_host)
        return;
    ApplicationSide &side = applicationSide();
    if (paths.size() == 1) {
        const QString &path = paths.front();
        m_host->outlets().deviceName->setStringValue(QFileInfo(path).fileName());
        m_host->setOverview(side.overviewForPath(path), side.iconForPath(path), QString());
    } else {
        m_host->outlets().deviceName->setStringValue(localized("Multiple items"));
        m_host->setOverview(side.overviewForMultipleItems(paths),
                            side.iconForMultipleItems(paths),
                            side.descriptionForMultipleItems(paths));
    }
}

bool ToolDelegate::supportsVolume(const media::MediaPtr &medium) const
{
    return medium && medium->isHFS();
}

QString ToolDelegate::unsupportedVolumeReason(const media::MediaPtr &) const
{
    return localized("The volume is not an HFS volume.");
}

// --- Reports ------------------------------------------------------------------

void ToolDelegate::unmountAllDidCompleteFor(const media::MediaPtr &, bool failed)
{
    // A failed unmount counts as a cancellation, so the final report says canceled whatever
    // success value arrives.
    if (failed)
        cancelled = true;
}

// Title "Check" with message "2 errors" gives "Check: 2 errors"; either one alone is used as it
// is. With neither, the text follows the cancelled flag, so that flag must be settled before the
// call.
QString ToolDelegate::endText(const QString &message, const QString &messageTitle) const
{
    if (!messageTitle.isEmpty() && !message.isEmpty())
        return QString("%1: %2").arg(messageTitle, message);
    if (!messageTitle.isEmpty())
        return messageTitle;
    if (!message.isEmpty())
        return message;
    return (cancelled ? localized("%@ canceled.") : localized("%@ completed."))
        .replace("%@", toolTitle());
}

void ToolDelegate::operationDidFinishSuccessfully(bool success,
                                                  const QString &message,
                                                  const QString &messageTitle)
{
    ToolEngine *engine = classic();
    // An aborted engine sets the flag before endText reads it below.
    if (engine && engine->abort())
        cancelled = true;
    const QString text = endText(message, messageTitle);
    // The help field while it is in the main window, else the end message.
    const bool helpInWindow
        = helpDescription && m_host && helpDescription->window() == m_host->window();
    if (helpInWindow) {
        helpDescription->setStringValue(text);
        ui::TextFormat::assignDescriptionAttributes(helpDescription);
    } else {
        setAbortDoneMessageText(text);
    }
    setProperty("isRunning", false);

    media::MediaPtr medium = engine ? engine->device() : nullptr;
    // Tools without an engine, or whose engine has no device, report the host's selection instead.
    if (!medium && m_host)
        medium = m_host->selectedMedia();

    if (m_animationController) {
        QWidget *view = m_animationController->placeholder();
        if (view && view->isVisible() && m_isRunByUser) {
            // Cancellation outranks the result: a run that was aborted yet reports success still
            // shows Canceled.
            const int type = cancelled ? ui::KRSuccessAlert::Canceled
                             : success ? ui::KRSuccessAlert::Success
                                       : ui::KRSuccessAlert::Failed;
            ui::KRSuccessAlert::sharedAlert().showAboveView(view, toolTitle(), type);
        }
    }

    Notification n;
    n.object = static_cast<ToolDelegate *>(this);
    n.userInfo["cancelled"] = cancelled;
    n.userInfo["operation"] = toolTitle().toStdString();
    n.userInfo["message"] = text.toStdString();
    if (medium)
        n.userInfo["media"] = medium;
    n.name = kToolOperationDidFinishNotification;
    postLoggingAt(449, n);
    // With an engine only the tool notification is posted here; without one the general
    // notification goes out too, carrying the same payload.
    if (!engine) {
        n.name = kOperationDidFinishNotification;
        postLoggingAt(452, n);
    }
    // Dropped after the posts, so the ID is still in place while they are made.
    dropDelegateID();
}

// Clearing earlier calls first leaves a single pending one however often this is called. The
// selection is read when the call fires, not when it is scheduled.
void ToolDelegate::reinitializeOperation()
{
    DelayedCalls::main().cancelAll(this);
    QPointer<ToolDelegate> self(this);
    DelayedCalls::main().perform(this, kSelectedMediaDidChange, 0.0, [self] {
        if (self)
            self->selectedMediaDidChange(self->m_host ? self->m_host->selectedMedia() : nullptr);
    });
}

void ToolDelegate::dropDelegateID()
{
    delete m_delegateID.exchange(nullptr, std::memory_order_acq_rel);
}

// Must run on the main thread, where delegateID copies the string, since the old one is deleted
// here.
void ToolDelegate::newDelegateID()
{
    std::string *old = m_delegateID.exchange(nullptr, std::memory_order_acq_rel);
    delegateID();
    delete old;
}

// Returns a copy, so a later drop can't invalidate it. Off the main thread the caller blocks until
// the main queue has run the lookup; the main thread must not be waiting for that caller, or both
// hang.
std::string ToolDelegate::delegateID()
{
    if (!RunLoop::isMainThread()) {
        std::string result;
        Queue::main().sync([&] { result = delegateID(); });
        return result;
    }
    if (std::string *current = m_delegateID.load(std::memory_order_acquire))
        return *current;
    char buffer[64];
    // The counter keeps IDs distinct when an object gets a new one or a later object reuses the
    // address. An address of 18 characters, the underscore and 20 digits make 39, well within the
    // buffer.
    std::snprintf(buffer, sizeof buffer, "%p_%llu", static_cast<void *>(this), s_delegateCounter++);
    auto *made = new std::string(buffer);
    std::string *expected = nullptr;
    // If a string was installed since the load, the exchange fails and puts it in expected; ours
    // is discarded so that one ID stays in force.
    if (!m_delegateID.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        delete made;
        return *expected;
    }
    return *made;
}

void ToolDelegate::setProgressMessageText(const QString &text)
{
    if (!progressDescription)
        return;
    progressDescription->setStringValue(text);
    ui::TextFormat::assignProgressNormalAttributes(progressDescription);
}

void ToolDelegate::setAbortDoneMessageText(const QString &text)
{
    if (!abortDoneMessage)
        return;
    abortDoneMessage->setStringValue(text);
    ui::TextFormat::assignDescriptionAttributes(abortDoneMessage);
}

} // namespace kr::app
