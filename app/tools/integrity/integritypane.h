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

#include "app/tools/engines/integritycheck.h"
#include "app/tools/engines/measuredrunpane.h"

#include <QComboBox>

namespace kr::app {

class IntegrityDelegate : public tools::MeasuredRunPane
{
    Q_OBJECT

public:
    IntegrityDelegate();

    // --- Outlets ---------------------------------------------------------------
    QPointer<QComboBox> graphTypePopup;
    QPointer<QComboBox> testTypePopup;
    QPointer<QComboBox> sizePopup;
    QPointer<QComboBox> timePopup;
    QPointer<ui::KRIntegrityView> graphView;

    tools::KRIntegrityCheck *engine() const
    {
        return static_cast<tools::KRIntegrityCheck *>(measuredEngine());
    }

    // --- Life cycle ----------------------------------------------------------
    void awakeFromNib() override;
    void connectOutlets();
    void prepareTool() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    bool shouldPerformAction(ToolController *tool) override;
    void performDone() override;

private:
    void startRun() override;
    void showWelcome();
    void setSetupPopupsEnabled(bool enabled);
};

// Registers the interface "AniIntegrity".
void registerIntegrityPane();

} // namespace kr::app
