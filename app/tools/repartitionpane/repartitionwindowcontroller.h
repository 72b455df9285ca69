#pragma once

// RepartitionController: the Repartition tool's controller in the main
// window. The tool area is the repartition view (pie and action buttons)
// and, while an action is being prepared, a 168-point settings strip that
// slides in on the main status bar and pushes the repartition view up. The
// perform layout plays the "shift" composition for a shift only; a resize
// that needs a defragmentation first runs the Defragment tool inside this
// window and takes the window back when that run ends. Frames are y-up.
// Main thread.

#include "app/toolcontroller.h"

#include <QPointer>
#include <QRectF>

#include <memory>

namespace kr::app {

class RepartitionDelegate;
struct ToolEntry;

// The name of the shift composition.
inline constexpr const char *kShiftCompositionName = "shift";

class RepartitionController : public ToolController
{
    Q_OBJECT

public:
    // Height of the settings strip.
    static constexpr double kStripHeight = 168;

    RepartitionController(const ToolEntry &entry,
                          std::shared_ptr<PerformAnimationController> performAC,
                          MainWindowController *mainWindowController,
                          ToolController *defragController);
    ~RepartitionController() override;

    void awakeFromNib() override;
    void prepareMainview() override;
    void runMainview() override;
    void animatePerform(bool toPerform,
                        const QList<QWidget *> &extraViews,
                        const QList<QRectF> &frames) override;
    using ToolController::animatePerform;
    void toolIsDone() override;
    void remove() override;

    // The animation controller of the shift composition, made once.
    PerformAnimationController *shiftAC();
    // The settings strip comes in with `view`; the pie takes no clicks.
    void showToolSettings(QWidget *view);
    // Back to the action buttons (only while a settings view is held).
    void showToolsList();
    // The Defragment tool's pane and controller.
    ToolDelegate *defragToolDelegate();
    ToolController *defragController() const { return m_defragController; }
    // Runs the Defragment tool's pane inside this window; `toolIsDone`
    // brings the resize settings back when its run ends.
    void performDefragWithDelegate(ToolDelegate *defragPane);
    void showHelp();

    QWidget *settingsView() const { return m_rpToolSettingsView; }
    QString helpText;

    // --- Frames ---------------------------------------------------------------
    QRectF frameForRPToolButtons() const;
    // The settings strip, shown or out of sight behind the status bar.
    QRectF frameForRPTool(bool visible, bool withDeviceList) const;
    // The repartition view, raised above the strip or lowered onto the bar.
    QRectF frameForRepartitionView(bool stripVisible, bool withDeviceList) const;

private:
    RepartitionDelegate *pane() const;
    // Takes `view` out of the window; it stays with the pane's view, hidden.
    void park(QWidget *view);
    void placeResetButton();

    ToolController *m_defragController; // a tool of the same table
    QPointer<QWidget> m_rpToolSettingsView;
    QPointer<QWidget> m_resetButton;
    QPointer<QWidget> m_discardButton;
    std::shared_ptr<PerformAnimationController> m_shiftAC;
};

// Registers the shift composition and the Repartition tool's controller.
void registerRepartitionController();

} // namespace kr::app
