#pragma once

// The base of every tool pane: the object a tool's interface builder makes
// and its ToolController calls at each step of the tool's life (prepare,
// run, perform, cancel, done, leave). It keeps the pane's running, busy and
// disabled states and the derived "allowsPerforming", holds a sleep
// assertion while an operation runs, names the pane to the daemon with a
// delegate identifier, and reports the end of an operation (end text,
// completion banner, two notifications).
//
// Panes override the virtuals; the base behaviour is the one every pane
// starts from. Main thread only, except delegateID().

#include "framework/application.h"
#include "media/extfsmedia.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <memory>
#include <string>

class QLabel;
class QWidget;

namespace kr::ui {
class ProgressbarWithPercentage;
class TextField;
} // namespace kr::ui

namespace kr::app {

class MainWindowController;
class PaneHost;
class PerformAnimationController;
class ToolController;
class ToolEngine;

// Posted by the end report (object: the pane). The names keep their
// established spelling.
inline constexpr const char *kToolOperationDidFinishNotification
    = "KRToolOperationDidFinishNotificaiton";
inline constexpr const char *kOperationDidFinishNotification = "KROperationDidFinishNotificaiton";

class ToolDelegate : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning WRITE setIsRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool allowsPerforming READ allowsPerforming NOTIFY allowsPerformingChanged)
    Q_PROPERTY(bool disabled READ disabled WRITE setDisabled NOTIFY allowsPerformingChanged)

public:
    explicit ToolDelegate(QObject *parent = nullptr);
    ~ToolDelegate() override;

    // --- Outlets (set by the tool's interface builder) ---------------------
    QPointer<ui::TextField> helpDescription;
    QPointer<ui::TextField> abortDoneMessage;
    QPointer<ui::ProgressbarWithPercentage> progressIndicator;
    QPointer<ui::TextField> progressDescription;

    // The pane's engine ("classic"); none for a pane without one.
    virtual ToolEngine *classic() const { return nullptr; }

    // --- Connections --------------------------------------------------------
    virtual void awakeFromNib() {}
    // Hands the pane its window as its host.
    virtual void setMainWindowController(MainWindowController *controller);
    virtual void setToolController(ToolController *controller);
    virtual void setAnimationController(PerformAnimationController *controller);
    void setHost(PaneHost *host) { m_host = host; }
    // The window the pane is shown in (none before its tool connects it).
    PaneHost *host() const { return m_host; }
    ToolController *toolController() const { return m_toolController; }
    PerformAnimationController *animationController() const { return m_animationController; }

    // --- Sleep ---------------------------------------------------------------
    bool preventSleep() const { return m_powerAssert.has_value(); }
    void setPreventSleep(bool prevent);

    // --- Life cycle ----------------------------------------------------------
    virtual void selectedMediaDidChange(const media::MediaPtr &medium);
    virtual void prepareTool();
    virtual void runTool() {}
    virtual bool shouldPerformAction(ToolController *tool);
    virtual void willPerformAction() {}
    virtual void performActionWithAC(PerformAnimationController *controller);
    virtual bool cancel();
    virtual void performDone();
    virtual void leavingTool();
    virtual void didLeave() {}
    virtual void remove() {}

    bool isRunByUser() const { return m_isRunByUser; }
    virtual void setIsRunByUser(bool on) { m_isRunByUser = on; }
    bool isRunning() const { return m_isRunning; }
    void setIsRunning(bool running);
    virtual QString itemDescription() const;

    bool disabled() const { return m_disabled; }
    void setDisabled(bool disabled);
    void disableStateExpired() { setDisabled(false); }
    void setDisabledForDuration(double seconds);
    virtual bool allowsPerforming() const;

    bool isBusy() const { return m_isBusy; }
    void becameBusy();
    void becameIdle();
    virtual void setBusy(bool busy);

    virtual void setFile(const QString &path);
    virtual void setFiles(const QStringList &paths);
    virtual bool supportsVolume(const media::MediaPtr &medium) const;
    // Why supportsVolume() refuses the volume, in one sentence for its
    // row's tool tip.
    virtual QString unsupportedVolumeReason(const media::MediaPtr &medium) const;
    virtual bool canSave() const { return false; }
    // Saves what the pane shows (panes that answer canSave()).
    virtual void saveDocument() {}

    // --- Reports from engines and the daemon --------------------------------
    virtual void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed);
    virtual void operationDidFinishSuccessfully(bool success,
                                                const QString &message,
                                                const QString &messageTitle);
    void operationDidFinish() { operationDidFinishSuccessfully(true, {}, {}); }
    virtual void reinitializeOperation();
    void newDelegateID();
    std::string delegateID();
    void setProgressMessageText(const QString &text);
    void setAbortDoneMessageText(const QString &text);

    // The end text of the end report (without the report's other steps).
    QString endText(const QString &message, const QString &messageTitle) const;

    bool cancelled = false;

signals:
    void isRunningChanged(bool running);
    void allowsPerformingChanged();

protected:
    // Drops the delegate identifier (atomic swap to none).
    void dropDelegateID();
    QString toolTitle() const;

private:
    void observeSelectedMedia(bool on);
    void selectedMediaChanged();

    PaneHost *m_host = nullptr;                 // outlives its panes
    ToolController *m_toolController = nullptr; // owns the pane
    PerformAnimationController *m_animationController = nullptr;
    std::atomic<std::string *> m_delegateID{nullptr};
    PowerAssertion m_powerAssert;
    QMetaObject::Connection m_mediaObservation;
    bool m_isRunning = false;
    bool m_isRunByUser = false;
    bool m_isBusy = false;
    bool m_disabled = false;
};

} // namespace kr::app
