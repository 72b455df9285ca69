#pragma once

// KROperationController: the base of every disk-tool engine, the object that
// runs one tool's daemon commands for one medium, turns their progress and
// end callbacks into progress-bar movement and texts, and reports the end of
// each operation exactly once to its delegate, the tool pane.
//
// The panes use the engines bare (without a window of their own): a pane
// makes its engine, sets itself as delegate and hands in its progress bar
// and other controls; before every change of the selected medium it calls
// windowWillClose(nullptr), sets the device and, for a medium, calls the
// engine's windowDidLoad(). An engine made with a window (the application's
// notice window) shows it; every window step does nothing without one.
//
// Daemon commands go through EngineCommandPort (the shared helper proxy in
// the program) with this engine's routing identifier. Callbacks arrive on the
// main thread through a small forwarder the proxy holds, one per command; it
// drops them once its engine is gone or has taken a new identifier (after a
// tear-down or a forced abort), so late callbacks of an earlier medium or of
// an abandoned command never reach the engine.
//
// Keys: every engine exposes "inProgress", "helperCommand", "progressBar",
// "device", "delegate", "abort" and "parentWindow" as properties of the same
// names (QObject::setProperty works with the key).
//
// Threads: main thread only, except delegateID(), which may be asked from
// any thread.

#include "app/tooldelegate.h"
#include "app/toolengine.h"
#include "app/tools/engines/engineport.h"
#include "media/daemonclient/helperdelegate.h"
#include "media/extfsmedia.h"
#include "platform/notificationcenter.h"
#include "platform/value.h"
#include "uikit/progressbar.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::tools {

// What an engine asks of its pane. Every tool pane implements it beside its
// ToolDelegate base. The two finish reports are optional: a pane says
// whether it implements each; reinitializeOperation() is required.
class OperationDelegate
{
public:
    virtual ~OperationDelegate() = default;

    // Whether the pane implements each of the finish reports.
    virtual bool implementsFinishWithMessage() const { return true; }
    virtual bool implementsOperationDidFinish() const { return false; }

    virtual void operationDidFinishSuccessfully(bool success,
                                                const QString &message,
                                                const QString &messageTitle)
    {
        (void) success;
        (void) message;
        (void) messageTitle;
    }
    virtual void operationDidFinish() {}
    // Sent after either finish report: the pane re-reads the selected medium.
    virtual void reinitializeOperation() = 0;

    // The tool's Stop button ("toolController.stopPerform"): whether the pane
    // has one, and switching it on or off while a step must not be stopped.
    virtual bool hasStopPerform() const { return false; }
    virtual bool stopPerformEnabled() const { return true; }
    virtual void setStopPerformEnabled(bool enabled) { (void) enabled; }

    // Optional: the daemon's progress records, passed on unchanged by the
    // engines that forward them (scan, duplicate).
    virtual bool implementsProgressReport() const { return false; }
    virtual void progressReport(const Value &progress) { (void) progress; }

    // The end of an unmount-all an engine ran for the pane's medium
    // (forwarded unchanged; `failed` marks the operation cancelled).
    virtual void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
    {
        (void) medium;
        (void) failed;
    }
};

// A pane's Stop button ("toolController.stopPerform"): whether it has one,
// whether it is on (true without one), and switching it; for panes that are
// their engine's delegate themselves.
bool paneHasStopPerform(const app::ToolDelegate *pane);
bool paneStopPerformEnabled(const app::ToolDelegate *pane);
void setPaneStopPerformEnabled(const app::ToolDelegate *pane, bool enabled);

// The usual pane side: forwards an engine's calls to a ToolDelegate and its
// tool's Stop button. A pane holds one and hands it to its engine as the
// delegate (or derives from OperationDelegate itself).
class ToolPaneBridge : public OperationDelegate
{
public:
    explicit ToolPaneBridge(app::ToolDelegate *pane)
        : m_pane(pane)
    {}
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;
    void reinitializeOperation() override;
    bool hasStopPerform() const override;
    bool stopPerformEnabled() const override;
    void setStopPerformEnabled(bool enabled) override;
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override;

private:
    QPointer<app::ToolDelegate> m_pane;
};

class KROperationController;

// The question an engine asks before it stops (or starts) something that
// cannot be taken back: the confirmation sheet's texts.
struct ConfirmQuestion
{
    QString warningTitle;
    QString message;
    QString okTitle;
    QString alternateTitle; // none: two buttons
    QString title;          // the sheet's own title line
    // Asked even when the user turned confirmations off.
    bool ignoreUserConfirmPreference = false;
    // A question whether to stop this engine's run: it goes away by itself,
    // answered as its default button (carry on), once the run ends or the
    // engine goes.
    QPointer<KROperationController> whileRunning;
    // What the operation changes, named ahead of the message ("Continuing
    // will resize the volume 'Travel' on the drive 'Backup Disk'."); none:
    // the message alone.
    QString target;
};
// Shows the sheet and answers its clicked button (1 default, 0 cancel, -1
// alternate), or nothing when no sheet was made (confirmations are off).
using ConfirmationSheet = std::function<std::optional<int>(const ConfirmQuestion &)>;

class KROperationController : public QObject, public app::ToolEngine
{
    Q_OBJECT
    Q_PROPERTY(bool inProgress READ inProgress WRITE setInProgress NOTIFY inProgressChanged)
    Q_PROPERTY(int helperCommand READ helperCommand WRITE setHelperCommand)
    Q_PROPERTY(bool abort READ abort WRITE setAbort)
    Q_PROPERTY(QWidget *parentWindow READ parentWindow WRITE setParentWindow)

public:
    // Bare mode (the panes): no window, no medium.
    explicit KROperationController(QObject *parent = nullptr);
    // With a medium (observes its appearing and disappearing) and, when
    // `window` is given, a window the engine shows and closes. The engine
    // does not own the window.
    KROperationController(QWidget *window, media::MediaPtr medium, QObject *parent = nullptr);
    ~KROperationController() override;

    KROperationController(const KROperationController &) = delete;
    KROperationController &operator=(const KROperationController &) = delete;

    // --- Keys ------------------------------------------------------------------
    media::MediaPtr device() const override { return m_device; }
    virtual void setDevice(media::MediaPtr medium);
    bool abort() const override { return m_abort; }
    void setAbort(bool abort) { m_abort = abort; }
    OperationDelegate *delegate() const { return m_delegate; }
    // Not owned: the pane clears it before it goes.
    virtual void setDelegate(OperationDelegate *delegate) { m_delegate = delegate; }
    bool inProgress() const { return m_inProgress; }
    void setInProgress(bool inProgress);
    int32_t helperCommand() const { return m_helperCommand; }
    void setHelperCommand(int32_t serial) { m_helperCommand = serial; }
    // The daemon's reference to the selected device opened for measuring
    // ("openDevice:"), 0 while none is open.
    bool openDevice();
    void closeDevice();
    int32_t deviceRef() const { return m_deviceRef; }
    ui::ProgressbarWithPercentage *progressBar() const { return m_progressBar; }
    void setProgressBar(ui::ProgressbarWithPercentage *bar) { m_progressBar = bar; }
    QWidget *parentWindow() const { return m_parentWindow; }
    void setParentWindow(QWidget *window) { m_parentWindow = window; }
    QWidget *window() const { return m_window; }

    // --- Media notifications ---------------------------------------------------
    virtual void mediaAdd(const media::MediaPtr &medium);
    // Clears the device when it is `medium`.
    virtual void mediaRemove(const media::MediaPtr &medium);

    // --- Life cycle ----------------------------------------------------------
    // Set-up for the device (engines override; the base does nothing).
    virtual void windowDidLoad() {}
    virtual void awakeFromNib() {}
    virtual void showWindow();

    // The finish report: the delegate's finish report (the one it
    // implements), then reinitializeOperation(); "abort" is cleared after.
    virtual void
    operationDidFinishSuccessfully(bool success, const QString &message, const QString &title);
    void operationDidFinish() { operationDidFinishSuccessfully(true, {}, {}); }
    // Closes the window (if any), then operationDidFinish().
    virtual void closeWindow();
    // Stop request from the pane; the base closes (engines stop first).
    virtual void performClose();
    // Tear-down. `closingWindow`: the window that closed, or none for the
    // panes' tear-down of a medium. Cancels this engine's delayed calls; for
    // none or this engine's own window also stops observing media, allows
    // mounting of the device again, posts the finish notification with
    // "cancelled" and drops the device. Always clears "abort" and the
    // identifier.
    virtual void windowWillClose(QWidget *closingWindow);
    void setMessage(const QString &message, const QString &title);

    // Stops the running daemon command (engines override).
    virtual void stopCommand() {}

    // The process's confirmation sheet (none installed: no sheet is made).
    static void setConfirmationSheet(ConfirmationSheet sheet);
    static std::optional<int> askConfirmation(const ConfirmQuestion &question);
    // Waits `seconds` while the main loop runs (the application's event loop
    // when there is one).
    static void waitInEventLoopFor(double seconds);

    // --- Daemon callbacks (main thread) -----------------------------------
    virtual void commandDidCancel(const Value &result);
    virtual void endAsyncCommand(const Value &result);
    virtual void progressReport(const Value &progress);
    // "%p_%llu" of this object and a process-wide counter, made on first use
    // and kept until windowWillClose() or dropDelegateID().
    std::string delegateID();

protected:
    // Starts a daemon command with this engine as delegate; answers the
    // serial (also stored in "helperCommand").
    int32_t startCommand(const std::string &op, Value::Dictionary args);
    // Any other daemon operation.
    Value callDaemon(const std::string &op, Value::Array args);
    // "abortAsyncCommand:" for `serial` ("dieNow" when asked).
    void abortCommand(int32_t serial, bool dieNow = false);
    // A new identifier on next use: the late callbacks of the old one are
    // dropped.
    void dropDelegateID();
    // The status a claim's completion carries (0: the device is claimed).
    static int64_t claimStatus(const Notification &notification);
    // What a refused claim tells the user: another holder keeps the disk,
    // or the user's own rights do not reach it.
    static QString claimRefusalText(int64_t status);
    // Delayed calls aimed at this engine (cancelled by windowWillClose()).
    void performLater(const std::string &name, double seconds, std::function<void()> call);
    void cancelDelayed(const std::string &name);
    // The progress bar's value, when there is one.
    void setProgressValue(double value);

signals:
    void inProgressChanged(bool inProgress);

private:
    class Forwarder;
    void observeMedia(bool on);

    QPointer<QWidget> m_window;
    QPointer<QWidget> m_parentWindow;
    media::MediaPtr m_device;
    OperationDelegate *m_delegate = nullptr;
    QPointer<ui::ProgressbarWithPercentage> m_progressBar;
    std::atomic<std::string *> m_uuid{nullptr};
    bool m_abort = false;
    bool m_inProgress = false;
    int32_t m_helperCommand = 0;
    int32_t m_deviceRef = 0;
    std::vector<std::weak_ptr<Forwarder>> m_forwarders;
    NotificationCenter::Observer m_appeared;
    NotificationCenter::Observer m_disappeared;
    QString m_message;
    QString m_title;
};

// The question a pane asks before a step that cannot be taken back (the
// sheet's title line, its default button, an optional description and what
// the step changes, named ahead of it): true when the step may go on, the
// user agreed or turned confirmations off.
bool askBeforeRun(const QString &title,
                  const QString &okTitle,
                  const QString &message = {},
                  const QString &target = {});

} // namespace kr::tools
