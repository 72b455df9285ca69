#pragma once

// AniShredDelegate: the Shred tool's pane. Securely erases the drive or
// volume selected in the main window, the free space of a mounted volume,
// or files and folders handed to the tool, at the strength chosen in its
// menu. It asks before anything is destroyed, unmounts what must be
// unmounted, runs KRShredController and feeds the "shred" composition with
// what is shredded, how much, the rate and names of files of the volume.
//
// A mounted volume starts as free space only; the startup volume, the
// application's volume, volumes whose file system cannot take a free-space
// erase and sparse-backed volumes keep it so (the box stays disabled).
//
// Main thread.

#include "app/tooldelegate.h"
#include "app/tools/engines/paneunmount.h"
#include "app/tools/engines/shredcontroller.h"
#include "app/tools/filesampler/filesampler.h"

#include <QCheckBox>
#include <QComboBox>
#include <QMap>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace kr::app {

class AniShredDelegate : public ToolDelegate, public tools::ShredEngineDelegate
{
    Q_OBJECT

public:
    AniShredDelegate();
    ~AniShredDelegate() override;

    // The pane's tool view: the strength menu and the free-space box.
    QWidget *makeToolView();

    tools::KRShredController *engine() const { return m_classic.get(); }
    ToolEngine *classic() const override { return m_classic.get(); }
    QCheckBox *freeSpaceOnlyBox() const { return m_freeSpaceOnly; }
    QComboBox *strengthMenu() const { return m_strength; }
    // The composition's texts by key ("shredding", "shredded", "rate",
    // "fileNames").
    const QMap<QString, QVariant> &uiStrings() const { return m_uiStrings; }
    bool unmountInProgress() const { return m_unmountInProgress; }

    // --- Tool life -------------------------------------------------------
    void awakeFromNib() override;
    void prepareTool() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    void setFiles(const QStringList &paths) override;
    bool supportsVolume(const media::MediaPtr &medium) const override;
    QString unsupportedVolumeReason(const media::MediaPtr &medium) const override;
    bool allowsPerforming() const override;
    bool shouldPerformAction(ToolController *tool) override;
    void performActionWithAC(PerformAnimationController *controller) override;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;
    void reinitializeOperation() override;
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override;
    bool cancel() override;
    void leavingTool() override;
    void runTool() override {}

    // --- From the engine ---------------------------------------------------
    bool implementsProgressReport() const override { return true; }
    void progressReport(const Value &progress) override;
    bool hasStopPerform() const override;
    bool stopPerformEnabled() const override;
    void setStopPerformEnabled(bool enabled) override;

    // Free-space erase works on the medium's file system.
    bool supportsVolumeFreeSpace(const media::MediaPtr &medium) const;

    // --- Seams for tests -----------------------------------------------------
    // Seconds on a monotonic clock (none: the steady clock).
    static void setClock(std::function<double()> clock);
    // Whether the system mounts exFAT (none: asks the media controller).
    static void setExFATSupport(std::function<bool()> probe);
    // Starts an unmount of every volume of a medium (none: the sequencer).
    using UnmountAll = tools::PaneUnmountAll;
    static void setUnmountAll(UnmountAll unmountAll);

    static QString welcomeText();
    static QString longHelpText();

private:
    void buildStrengthMenu();
    void syncFreeSpaceBox();
    void resetUiStrings();
    void setUnmountInProgress(bool pending);
    void observeCompletedText(bool on);
    void sendStrings();

    std::unique_ptr<tools::KRShredController> m_classic;
    QPointer<QWidget> m_view;
    QPointer<QCheckBox> m_freeSpaceOnly;
    QPointer<QComboBox> m_strength;
    QMap<QString, QVariant> m_uiStrings;
    tools::PaneSampling m_sampling;
    double m_lastUiUpdate = 0;
    double m_lastProgress = 0;
    uint64_t m_lastOffset = 0;
    bool m_unmountInProgress = false;
    bool m_willPerform = false;
    QMetaObject::Connection m_completedObservation;
    QMetaObject::Connection m_runningObservation;
};

// Makes "AniShred" the Shred tool's interface.
void registerShredPane();

} // namespace kr::app
