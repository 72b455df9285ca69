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
#include "app/tools/engines/erasepane.h"
#include "app/tools/engines/shredcontroller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QMap>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace kr::app {

using ShredPaneBase = tools::ErasePane<tools::KRShredController, tools::ShredEngineDelegate>;

class AniShredDelegate : public ShredPaneBase
{
    Q_OBJECT

public:
    AniShredDelegate();

    // The pane's tool view: the strength menu and the free-space box.
    QWidget *makeToolView();

    QCheckBox *freeSpaceOnlyBox() const { return m_freeSpaceOnly; }
    QComboBox *strengthMenu() const { return m_strength; }
    // The composition's texts (uiStrings()) by key: "shredding", "shredded",
    // "rate", "fileNames".

    // --- Tool life -------------------------------------------------------
    void awakeFromNib() override;
    void prepareTool() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    void setFiles(const QStringList &paths) override;
    bool supportsVolume(const media::MediaPtr &medium) const override;
    QString unsupportedVolumeReason(const media::MediaPtr &medium) const override;
    bool allowsPerforming() const override;
    bool shouldPerformAction(ToolController *tool) override;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;
    void reinitializeOperation() override;
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override;
    void leavingTool() override;
    void runTool() override {}

    // --- From the engine ---------------------------------------------------
    void progressReport(const Value &progress) override;

    // Free-space erase works on the medium's file system.
    bool supportsVolumeFreeSpace(const media::MediaPtr &medium) const;

    // --- Seams for tests -----------------------------------------------------
    // setClock() and setUnmountAll() come with the base.
    // Whether the system mounts exFAT (none: asks the media controller).
    static void setExFATSupport(std::function<bool()> probe);

    static QString welcomeText();
    static QString longHelpText();

private:
    // The strength chosen in the menu goes to the engine.
    void willStartEngine() override;
    void buildStrengthMenu();
    void syncFreeSpaceBox();

    QPointer<QWidget> m_view;
    QPointer<QCheckBox> m_freeSpaceOnly;
    QPointer<QComboBox> m_strength;
    bool m_willPerform = false;
    QMetaObject::Connection m_runningObservation;
};

// Makes "AniShred" the Shred tool's interface.
void registerShredPane();

} // namespace kr::app
