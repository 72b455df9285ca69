#pragma once

// AniInitializeDelegate: the Initialize tool's pane. The user picks a drive
// in the main window, a partition scheme (Apple partition map or GUID
// partition table, GUID by default) and a volume name ("Korvane" offered);
// Start refuses a drive that holds the running system or the application
// with a beep, asks before it erases, and runs KRInitializeController. The
// run cannot be cancelled from the pane; Done deselects the drive, whose
// volumes are gone.
//
// Main thread.

#include "app/tooldelegate.h"
#include "app/tools/engines/initializecontroller.h"

#include <QPointer>

#include <memory>

class QButtonGroup;
class QLineEdit;
class QRadioButton;
class QWidget;

namespace kr::app {

class AniInitializeDelegate : public ToolDelegate, public tools::ToolPaneBridge
{
    Q_OBJECT

public:
    AniInitializeDelegate();
    ~AniInitializeDelegate() override;

    // The pane's tool view: the scheme choice and the name field.
    QWidget *makeToolView();

    tools::KRInitializeController *engine() const { return m_classic.get(); }
    ToolEngine *classic() const override { return m_classic.get(); }

    // The two-cell scheme choice: cell 0 Apple partition map, cell 1 GUID.
    QRadioButton *partitionCell(int index) const;
    int selectedPartitionCell() const;
    QLineEdit *volumeNameText() const { return m_volumeNameText; }

    // --- Tool life -------------------------------------------------------
    void prepareTool() override;
    void selectedMediaDidChange(const media::MediaPtr &drive) override;
    bool shouldPerformAction(ToolController *tool) override;
    void performActionWithAC(PerformAnimationController *controller) override;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;
    void reinitializeOperation() override { ToolDelegate::reinitializeOperation(); }
    void performDone() override;
    void leavingTool() override;
    bool cancel() override { return false; }
    void runTool() override {}

    static QString welcomeText();

private:
    void bindScheme(bool on);

    std::unique_ptr<tools::KRInitializeController> m_classic;
    QPointer<QWidget> m_view;
    QPointer<QButtonGroup> m_partitionType;
    QPointer<QLineEdit> m_volumeNameText;
    QMetaObject::Connection m_schemeToEngine;
    QMetaObject::Connection m_engineToScheme;
};

// Makes "AniInitialize" the Initialize tool's interface.
void registerInitializePane();

} // namespace kr::app
