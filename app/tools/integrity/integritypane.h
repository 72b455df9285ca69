#pragma once

// IntegrityDelegate: the Integrity Check tool's pane. It runs one read or
// write speed test on a drive again and again for a chosen time through its
// engine and plots every result, so a drive whose speed drops or fluctuates
// over hours shows it. It asks before a writing test, unmounts the drive's
// volumes first and enables the four popups (graph type, test type, block
// size, duration) at the right moments.
//
// The interface "AniIntegrity": the four popups above the graph view.
// Main thread.

#include "app/tooldelegate.h"
#include "app/tools/engines/integritycheck.h"
#include "app/tools/engines/paneunmount.h"

#include <QComboBox>

#include <functional>
#include <memory>

namespace kr::app {

class IntegrityDelegate : public ToolDelegate
{
    Q_OBJECT

public:
    IntegrityDelegate();
    ~IntegrityDelegate() override;

    // --- Outlets ---------------------------------------------------------------
    QPointer<QComboBox> graphTypePopup;
    QPointer<QComboBox> testTypePopup;
    QPointer<QComboBox> sizePopup;
    QPointer<QComboBox> timePopup;
    QPointer<ui::KRIntegrityView> graphView;

    ToolEngine *classic() const override { return m_classic.get(); }
    tools::KRIntegrityCheck *engine() const { return m_classic.get(); }
    bool unmountInProgress() const { return m_unmountInProgress; }

    // --- Life cycle ----------------------------------------------------------
    void awakeFromNib() override;
    void connectOutlets();
    void prepareTool() override;
    void leavingTool() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    bool allowsPerforming() const override;
    bool canRun() const { return allowsPerforming(); }
    bool supportsVolume(const media::MediaPtr &) const override { return true; }
    bool shouldPerformAction(ToolController *tool) override;
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override;
    void performActionWithAC(PerformAnimationController *controller) override;
    void performDone() override;
    bool cancel() override;

    // The unmount-all before a run (the sequencer unless replaced; tests).
    using UnmountAll = tools::PaneUnmountAll;
    void setUnmountAll(UnmountAll unmountAll) { m_unmountAll = std::move(unmountAll); }

private:
    void setUnmountInProgress(bool on);
    void showWelcome();
    void setSetupPopupsEnabled(bool enabled);

    std::unique_ptr<tools::KRIntegrityCheck> m_classic;
    std::unique_ptr<tools::ToolPaneBridge> m_bridge;
    bool m_unmountInProgress = false;
    UnmountAll m_unmountAll;
};

// Registers the interface "AniIntegrity".
void registerIntegrityPane();

} // namespace kr::app
