#pragma once

// RepairDelegate: the Repair tool's pane. The user picks a volume and one of
// the engine's five operations (Verify, Repair, Rebuild, Repair Permissions,
// Verify Preferences) and clicks Start; the engine runs the steps through the
// daemon and writes their log into the pane's result view. After a Verify
// Preferences run that found damaged preference files, the pane offers to
// reveal them in the file manager (when one runs) or to remove them.
//
// The interface "AniRepair": the operation popup, the result view and the
// reveal and remove buttons, whose lists of paths are their represented
// objects (the property "representedObject"). Main thread.

#include "app/tooldelegate.h"
#include "app/tools/engines/repaircontroller.h"

#include <QComboBox>
#include <QPushButton>
#include <QTextEdit>

#include <functional>
#include <memory>

namespace kr::app {

class RepairDelegate : public ToolDelegate
{
    Q_OBJECT

public:
    RepairDelegate();
    ~RepairDelegate() override;

    // --- Outlets ---------------------------------------------------------------
    QPointer<QComboBox> operationPopup;
    QPointer<QTextEdit> resultText;
    QPointer<QPushButton> revealButton;
    QPointer<QPushButton> removeButton;

    ToolEngine *classic() const override { return m_classic.get(); }
    tools::KRRepairController *engine() const { return m_classic.get(); }
    media::MediaPtr media() const { return m_media; }

    // --- Life cycle ----------------------------------------------------------
    void awakeFromNib() override;
    void connectOutlets();
    void runTool() override;
    void prepareTool() override;
    void leavingTool() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    void mediaChanged();
    bool canRun() const;
    bool allowsPerforming() const override;
    bool shouldPerformAction(ToolController *tool) override;
    void performActionWithAC(PerformAnimationController *controller) override;
    bool cancel() override;
    void performDone() override;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;

    // --- Damaged preference files ----------------------------------------------
    void disableRevealRemoveButtons();
    void revealInFinder();
    void removeFiles();
    // The paths a button acts on (its represented object).
    static QStringList representedPaths(const QPushButton *button);

    // Whether a file manager runs (isWorkspaceActive() unless replaced), how
    // a file is revealed in it (org.freedesktop.FileManager1 ShowItems) and
    // moved to the Trash (QFile::moveToTrash); for the tests.
    static void setWorkspaceActiveHook(std::function<bool()> hook);
    static void setRevealHook(std::function<void(const QString &path)> hook);

private:
    std::unique_ptr<tools::KRRepairController> m_classic;
    std::unique_ptr<tools::ToolPaneBridge> m_bridge;
    media::MediaPtr m_media;
};

// Registers the interface "AniRepair".
void registerRepairPane();

} // namespace kr::app
