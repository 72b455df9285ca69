#pragma once

// AniScanDelegate: the Scan tool's pane. The user picks a drive or volume,
// may turn on sparing of bad blocks and an extended scan, confirms, and the
// pane lets its engine (KRScanController) run the daemon's surface scan,
// unmounting the medium's volumes first when the scan may write. While the
// scan runs the pane counts bad, spared and suspect blocks, writes one log
// line per such block, keeps a one-line summary with the time remaining and
// flashes the animation's bad-block state; at the end it puts the summary on
// top of the log and warns about the drive when the counts call for it. The
// log can be saved as a text file.
//
// The pane's view holds the two check boxes and the log. Main thread only:
// the engine's callbacks arrive on the main queue, the animation steps are
// delayed calls.

#include "app/tooldelegate.h"
#include "app/tools/engines/scancontroller.h"
#include "app/tools/scan/scanlog.h"
#include "media/extfsmediacontroller.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTextEdit>

#include <functional>
#include <memory>

class QWidget;

namespace kr::ui {
class Composition;
}

namespace kr::app {

class KRElapsedTime;

class AniScanDelegate : public ToolDelegate, public tools::OperationDelegate
{
    Q_OBJECT
    Q_PROPERTY(bool unmountInProgress READ unmountInProgress NOTIFY allowsPerformingChanged)

public:
    // Builds the pane's view (check boxes and log) as the tool view's
    // content; `view` is owned by its caller.
    explicit AniScanDelegate(QWidget *view, QObject *parent = nullptr);
    ~AniScanDelegate() override;

    // --- Outlets ------------------------------------------------------------
    QPointer<QCheckBox> spareBlocksButton;
    QPointer<QCheckBox> extScanButton;
    QPointer<QTextEdit> logText;

    // --- Tool life ------------------------------------------------------------
    void awakeFromNib() override;
    void prepareTool() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    bool allowsPerforming() const override;
    bool shouldPerformAction(ToolController *tool) override;
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override;
    void runTool() override {}
    bool supportsVolume(const media::MediaPtr &) const override { return true; }
    void performActionWithAC(PerformAnimationController *controller) override;
    bool cancel() override;
    void leavingTool() override;
    bool canSave() const override;
    // Asks where to save the log (a save panel for "txt"), then writes it.
    void saveDocument();
    void savePanelDidEnd(int returnCode, const QString &path);

    // --- Reports from the engine -----------------------------------------
    ToolEngine *classic() const override { return m_classic.get(); }
    tools::KRScanController *engine() const { return m_classic.get(); }
    bool implementsProgressReport() const override { return true; }
    void progressReport(const Value &report) override;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;
    void reinitializeOperation() override { ToolDelegate::reinitializeOperation(); }
    bool hasStopPerform() const override;
    bool stopPerformEnabled() const override;
    void setStopPerformEnabled(bool enabled) override;

    // --- Animation steps ------------------------------------------------------
    void setAnimationHasBadBlock(ui::Composition *composition);
    void clearAnimationHasBadBlock(ui::Composition *composition);

    // --- State ----------------------------------------------------------------
    bool unmountInProgress() const { return m_unmountInProgress; }
    bool readOnlyScan() const { return m_readOnlyScan; }
    bool cycleIsOk() const { return m_cycleIsOk; }
    const ScanLog &scanLog() const { return m_log; }
    const QMap<QString, QString> &uiStrings() const { return m_uiStrings; }
    KRElapsedTime *elapsedTime() const { return m_elapsedTime.get(); }
    // The save panel while it is up.
    QFileDialog *savePanel() const { return m_savePanel; }

    // --- Services (replaceable by tests) --------------------------------------
    // Seconds on a steady clock: the pacing of the summary.
    std::function<double()> now;
    // The drive-integrity warning: a critical or a plain alert with one
    // button. By default the application's alerts.
    std::function<void(bool critical, const QString &title, const QString &message)> alert;
    // The media model the unmounts go through (none: the process's).
    std::shared_ptr<media::ExtFSMediaController> mediaController;

private:
    void setHelpText(const QString &text);
    void setUnmountInProgress(bool on);
    void syncChoices();
    void setChoicesEnabled(bool enabled);
    void appendToLog(const QString &text);
    void showLog();
    ui::Composition *composition() const;
    double badBlockThreshold() const;

    QWidget *m_view;
    ScanLog m_log;
    std::unique_ptr<tools::KRScanController> m_classic;
    std::unique_ptr<KRElapsedTime> m_elapsedTime;
    bool m_unmountInProgress = false;
    QMap<QString, QString> m_uiStrings;
    bool m_cycleIsOk = false;
    bool m_readOnlyScan = false;
    QPointer<QFileDialog> m_savePanel;
};

// Registers the Scan tool's interface ("AniScan") and its animation
// ("scan") with the main application.
void registerScanPane();

} // namespace kr::app
