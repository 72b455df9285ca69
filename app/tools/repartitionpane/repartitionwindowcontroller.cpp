/*
 * Moves the Repartition pane's views between the main window's layouts and lends the window to a
 * Defragment run. The normal layout has the action buttons over the pie; showToolSettings()
 * replaces them with a settings strip between status bar and pie, and showToolsList() undoes that.
 * The member m_rpToolSettingsView ties these together: it names the strip in use and stays set
 * while the strip is parked during a run, so the way back knows what to restore. animatePerform()
 * wraps the base class's run layout, adding a drawn animation for a shift.
 * performDefragWithDelegate() and toolIsDone() are the two halves of a Defragment run made from
 * inside this tool.
 */
#include "app/tools/repartitionpane/repartitionwindowcontroller.h"

#include "app/autoresize.h"
#include "app/performanimationcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolhost.h"
#include "app/tools/repartitionpane/repartitiondelegate.h"
#include "app/tooltable.h"
#include "framework/product/productlogger.h"
#include "uikit/buttoncell.h"
#include "uikit/colorview.h"
#include "uikit/composition.h"
#include "uikit/imageview.h"
#include "uikit/piechartview.h"
#include "uikit/progressbar.h"
#include "uikit/style.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"
#include "uikit/viewanimation.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextBrowser>

#include <algorithm>
#include <cmath>

namespace kr::app {

namespace {

// The frame one view height lower, used to slide a view out downwards. Frames here count y upwards
// from the bottom edge, so a view at y 10 and 40 high goes to y -30.
QRectF movedDown(const QWidget *view)
{
    QRectF f = viewFrame(view);
    f.translate(0, -f.height());
    return f;
}

// The shift animation: the disk's picture before the shift fades into the
// picture after it while a bright ring travels from the moving partition's
// old radii to its new ones. Inputs: "ImageArray" (before, after) and
// "NumberArray" (inner and outer radius before, then after, over 255).
class ShiftComposition : public ui::Composition
{
public:
    // In the unit of renderFrame()'s time; the same value is published as CycleLength.
    static constexpr double kCycle = 4.0;

    ShiftComposition()
    {
        // Both inputs start as empty lists, and renderFrame() checks their sizes, so a frame drawn
        // before they are set shows neither picture nor ring.
        addInputPort("ImageArray", QVariantList());
        addInputPort("NumberArray", QVariantList());
        addOutputPort("CycleLength", kCycle);
    }

    void renderFrame(QPainter &painter, const QSizeF &size, double time) override
    {
        const QVariantList images = valueForInputKey("ImageArray").toList();
        const QVariantList numbers = valueForInputKey("NumberArray").toList();
        // Half a cycle moving, a quarter resting at each end.
        const double phase = std::fmod(std::max(time, 0.0), kCycle) / kCycle;
        // The share of the move done so far. With a cycle of 4, time 1 gives phase 0.25 and t 0,
        // time 2 gives 0.5, and time 3 gives 1, which the clamp holds until the cycle ends. The
        // next cycle then starts at 0 again, with no move backwards.
        const double t = std::clamp((phase - 0.25) * 2.0, 0.0, 1.0);
        const double side = std::min(size.width(), size.height());
        // Leaves before save(), so save() and restore() stay paired.
        if (side <= 0)
            return;
        // A centred square keeps the disk round when the view is wider or taller than it should be
        // for a circle.
        const QRectF square((size.width() - side) / 2, (size.height() - side) / 2, side, side);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (images.size() >= 2) {
            const QImage before = images[0].value<QImage>();
            const QImage after = images[1].value<QImage>();
            painter.setOpacity(1.0 - t);
            painter.drawImage(square, before);
            painter.setOpacity(t);
            painter.drawImage(square, after);
            // Without this the ring would be painted with the strength of the second picture, and
            // so be invisible at the start of the move.
            painter.setOpacity(1.0);
        }
        if (numbers.size() >= 4) {
            // The radii come in as fractions of half the side. With a side of 200, an inner radius
            // going from 0.4 to 0.6 is drawn at 50 when t is 0.5.
            const double scale = side / 2;
            const double inner
                = (numbers[0].toDouble() * (1 - t) + numbers[2].toDouble() * t) * scale;
            const double outer
                = (numbers[1].toDouble() * (1 - t) + numbers[3].toDouble() * t) * scale;
            QPainterPath ring;
            // The inner ellipse lies within the outer one, so odd-even filling leaves it as a
            // hole. A winding fill would paint the whole disk, as both ellipses run the same way
            // round.
            ring.setFillRule(Qt::OddEvenFill);
            ring.addEllipse(square.center(), outer, outer);
            ring.addEllipse(square.center(), inner, inner);
            painter.fillPath(ring, QColor::fromRgbF(0.45f, 0.75f, 1.0f, 0.85f));
        }
        painter.restore();
    }
};

} // namespace

// The Defragment controller may be null; the methods that use it test for that and then do
// nothing. The destructor does not delete it.
RepartitionController::RepartitionController(const ToolEntry &entry,
                                             std::shared_ptr<PerformAnimationController> performAC,
                                             MainWindowController *mainWindowController,
                                             ToolController *defragController)
    : ToolController(entry.title,
                     entry.icon,
                     entry.nibName,
                     entry.description,
                     entry.deviceMask,
                     entry.uuid,
                     std::move(performAC),
                     mainWindowController)
    , m_defragController(defragController)
{}

// Qt deletes a widget together with its parent, so the ones without a parent at this point have to
// be deleted here. Those parked under the tool view are left to it.
RepartitionController::~RepartitionController()
{
    // Views kept while out of every window.
    for (QWidget *w : {m_resetButton.data(), m_discardButton.data()})
        if (w && !w->parentWidget())
            delete w;
    // The pane's start button and strip get the same treatment. The pane may be missing, hence the
    // test.
    if (RepartitionDelegate *p = pane())
        for (QWidget *w : {static_cast<QWidget *>(p->startButton.data()), p->settingsStrip.data()})
            if (w && !w->parentWidget())
                delete w;
}

// Null when there is no delegate or it is of another type, so callers check the result.
RepartitionDelegate *RepartitionController::pane() const
{
    return dynamic_cast<RepartitionDelegate *>(delegate());
}

// Puts a view out of sight but keeps it for later use by moving it under the tool view, which then
// owns it. Without a pane or a tool view it is hidden where it is. A null view is accepted.
void RepartitionController::park(QWidget *view)
{
    RepartitionDelegate *p = pane();
    if (!view)
        return;
    if (p && toolView() && view->parentWidget() != toolView()) {
        view->hide();
        view->setParent(toolView());
    }
    // An explicit hide() keeps the view hidden when its parent is shown again later.
    view->hide();
}

void RepartitionController::awakeFromNib()
{
    ToolController::awakeFromNib();
    if (QWidget *tool = toolView()) {
        // Qt paints the palette's Window colour on a child widget only with this switched on.
        tool->setAutoFillBackground(true);
        QPalette p = tool->palette();
        p.setColor(QPalette::Window, Qt::black);
        tool->setPalette(p);
    }
    // The tool's title in the standard grey is faint on the black view: a
    // light grey here.
    if (ui::TextField *title = outlets().toolTitle)
        title->setTextColor(ui::calibratedWhite(0.8));
    if (RepartitionDelegate *p = pane()) {
        // Kept here as well as in the pane, because this controller moves both buttons between the
        // window's panels.
        m_resetButton = p->resetButton;
        m_discardButton = p->cancelButton;
        // From here on the pane has a window controller to show its settings strip, instead of
        // laying it out in its own view.
        p->setWindowController(this);
        // The pie follows the tool view's size.
        if (p->repartitionView && toolView()) {
            setResizeMask(p->repartitionView, Resize::Width | Resize::Height);
            addSubview(toolView(), p->repartitionView, nullptr, Place::Below);
            if (p->pieChart) {
                setResizeMask(p->pieChart, Resize::Width | Resize::Height);
                addSubview(p->repartitionView, p->pieChart, nullptr, Place::Below);
            }
        }
        if (p->rpToolButtons)
            setResizeMask(p->rpToolButtons, Resize::LeftMargin | Resize::TopMargin);
    }
}

// Made at the first shift and kept for later ones. The name is the one
// registerRepartitionController() registers ShiftComposition under.
PerformAnimationController *RepartitionController::shiftAC()
{
    if (!m_shiftAC)
        m_shiftAC = std::make_shared<PerformAnimationController>(kShiftCompositionName);
    return m_shiftAC.get();
}

void RepartitionController::showHelp()
{
    ui::TextField *field = outlets().helpDescription;
    if (!field)
        return;
    field->setStringValue(helpText);
    ui::TextFormat::assignDescriptionAttributes(field);
}

// --- Frames ----------------------------------------------------------------------

QRectF RepartitionController::frameForRPToolButtons() const
{
    RepartitionDelegate *p = pane();
    // 456 by 26 stands in for the row's size when there is no row.
    const double w = p && p->rpToolButtons ? p->rpToolButtons->width() : 456;
    const double h = p && p->rpToolButtons ? p->rpToolButtons->height() : 26;
    const double width = toolView() ? viewFrame(toolView()).width() : 0;
    // Right-aligned with a margin of 20: a row 456 wide in a tool view 800 wide starts at x 324.
    return QRectF(width - 20 - w, 20, w, h);
}

QRectF RepartitionController::frameForRPTool(bool visible, bool withDeviceList) const
{
    const double S = viewFrame(host()->statusBarMain()).height();
    const double width = frameForContainerView(withDeviceList).width();
    // Shown, the strip stands on the status bar. Hidden, its top edge is level with the bar's top,
    // so it lies behind the bar: with a bar of 80 and a strip of 120, y is 80 or -40.
    return QRectF(0, visible ? S : S - kStripHeight, width, kStripHeight);
}

QRectF RepartitionController::frameForRepartitionView(bool stripVisible, bool withDeviceList) const
{
    const QRectF c = frameForContainerView(withDeviceList);
    const double S = viewFrame(host()->statusBarMain()).height();
    // The strip's height is taken off in both states, so opening the strip moves the pie up
    // without resizing it. In a container 600 high, with a bar of 80 and a strip of 120, the
    // height stays 400 while y goes from 80 to 200.
    const double h = c.height() - S - kStripHeight;
    return QRectF(0, stripVisible ? S + kStripHeight : S, c.width(), h);
}

// --- Main view --------------------------------------------------------------------

void RepartitionController::placeResetButton()
{
    QWidget *reset = m_resetButton;
    QWidget *info = host()->deviceInfoView();
    if (!reset || !info)
        return;
    // At the panel's lower right, level with the description's last line:
    // the description's lines stay clear of it, however many the medium
    // has, and it keeps to the right edge as the window grows.
    const AniUIOutlets &ui = host()->outlets();
    const double y = ui.deviceDescription ? viewFrame(ui.deviceDescription).y() : 20;
    // A button 90 wide in a panel 700 wide starts at x 590, which leaves 20 at the right.
    const double x = laidOutSize(info).width() - reset->width() - 20;
    addSubview(info, reset);
    setViewFrame(reset, QRectF(x, y, reset->width(), reset->height()));
    setResizeMask(reset, Resize::LeftMargin);
    reset->show();
}

void RepartitionController::prepareMainview()
{
    ToolController::prepareMainview();
    // Forgets a strip from an earlier use, so that showToolsList() does not try to close one that
    // is not up.
    m_rpToolSettingsView = nullptr;
    placeResetButton();
    RepartitionDelegate *p = pane();
    if (!p)
        return;
    // Start and the strip's cancel button show with the settings only.
    park(p->startButton);
    park(m_discardButton);
    // showToolSettings() turns selecting off, so it is turned on again here.
    if (p->pieChart)
        p->pieChart->setAllowSelecting(true);
    if (QWidget *buttons = p->rpToolButtons) {
        if (buttons->parentWidget() != toolView())
            buttons->setParent(toolView());
        setViewFrame(buttons, frameForRPToolButtons());
        buttons->show();
        // The pie's view fills the same tool view, so the buttons have to lie above it.
        buttons->raise();
    }
}

void RepartitionController::runMainview()
{
    if (!isNibLoaded()) {
        KRLog("Nib not loaded:'%s'", nibName().toUtf8().constData());
        return;
    }
    ToolHost *w = host();
    QWidget *help = outlets().helpView;
    // The mask is changed around the move: during it the help text keeps its width and its left
    // margin gives way, and afterwards the text stretches with its parent.
    setResizeMask(help, Resize::LeftMargin | Resize::BottomMargin);
    const QRectF listFrame = w->showDevices(deviceMask());
    // A negative x puts the device list off the left edge, which is taken as the list not showing.
    // The other frames depend on this answer.
    const bool visible = listFrame.x() >= 0;
    moveViews({w->deviceListView(), w->containerView(), help},
              {listFrame,
               frameForContainerView(visible),
               w->frameForStatusContent(true, visible, false, true, false, help)},
              false);
    setResizeMask(help, Resize::Width | Resize::BottomMargin);
    if (ToolDelegate *p = delegate()) {
        // RepartitionDelegate's runTool() is empty, so for this pane the flag is what this block
        // changes.
        p->setIsRunByUser(true);
        p->runTool();
    }
}

// --- Settings strip -------------------------------------------------------------------

void RepartitionController::showToolSettings(QWidget *view)
{
    ToolHost *w = host();
    RepartitionDelegate *p = pane();
    if (!view)
        return;
    // 1.
    if (p && p->pieChart)
        p->pieChart->setAllowSelecting(false);
    if (p && p->rpToolButtons)
        p->rpToolButtons->hide();
    // 2.
    if (m_rpToolSettingsView && m_rpToolSettingsView != view)
        park(m_rpToolSettingsView);
    m_rpToolSettingsView = view;
    // The starting point of the slide: behind the status bar, at the width used while the device
    // list still shows. The move at the end raises the strip and the tool view together.
    setViewFrame(view, frameForRPTool(false, true));
    addSubview(w->containerView(), view, toolView(), Place::Below);
    setResizeMask(view, Resize::Width | Resize::TopMargin);
    view->show();
    // 3.
    for (auto [button, y] :
         {std::pair<QWidget *, double>{m_discardButton, 50},
          std::pair<QWidget *, double>{p ? p->startButton.data() : nullptr, 20}}) {
        // Either button can be null: the start button when there is no pane, the cancel button
        // when the pane had none.
        if (!button)
            continue;
        addSubview(w->statusBarRight(), button);
        setViewFrame(button, QRectF(27, y, button->width(), button->height()));
        button->show();
    }
    // 4.
    QWidget *help = outlets().helpView;
    // Views and frames pair up by position, so an entry added to one list needs its partner in the
    // other. The frames are asked for without the device list, since hideDevices() takes it away
    // in this same move.
    moveViews({w->deviceListView(),
               w->containerView(),
               w->statusBarRight(),
               w->deviceInfoView(),
               toolView(),
               view,
               help},
              {w->hideDevices(),
               frameForContainerView(false),
               frameForRightSB(true, false),
               frameForDeviceInfo(0),
               frameForRepartitionView(true, false),
               frameForRPTool(true, false),
               w->frameForStatusContent(true, false, false, true, false, help)},
              false);
}

void RepartitionController::showToolsList()
{
    // No strip in use means there is nothing to undo, so animatePerform() can call this after a
    // run that had no settings.
    if (!m_rpToolSettingsView)
        return;
    ToolHost *w = host();
    RepartitionDelegate *p = pane();
    QWidget *settings = m_rpToolSettingsView;
    // After a shift the strip is already parked under the tool view. It then takes no part in the
    // slide.
    const bool inContainer = settings->parentWidget() == w->containerView();
    // 1.
    const QRectF listFrame = w->showDevices(deviceMask());
    const bool visible = listFrame.x() >= 0;
    QWidget *help = outlets().helpView;
    QList<QWidget *> views{w->deviceListView(),
                           w->containerView(),
                           w->statusBarRight(),
                           w->deviceInfoView(),
                           toolView(),
                           help};
    QList<QRectF> frames{listFrame,
                         frameForContainerView(visible),
                         frameForRightSB(true, visible),
                         frameForDeviceInfo(1),
                         frameForRepartitionView(false, visible),
                         w->frameForStatusContent(true, visible, false, true, false, help)};
    if (inContainer) {
        views.append(settings);
        frames.append(frameForRPTool(false, visible));
    }
    // The strip is parked after the move, as parking takes it out of the container it slides in.
    moveViews(views, frames, false);
    park(settings);
    m_rpToolSettingsView = nullptr;
    // 2.
    park(m_discardButton);
    if (p) {
        park(p->startButton);
        if (p->rpToolButtons) {
            // Worked out again because the x comes from the tool view's width, which differs with
            // and without the device list.
            setViewFrame(p->rpToolButtons, frameForRPToolButtons());
            p->rpToolButtons->show();
            p->rpToolButtons->raise();
        }
        if (p->pieChart)
            p->pieChart->setAllowSelecting(true);
    }
}

// --- Perform layout -------------------------------------------------------------------

void RepartitionController::animatePerform(bool toPerform,
                                           const QList<QWidget *> &extraViews,
                                           const QList<QRectF> &frames)
{
    RepartitionDelegate *p = pane();
    if (toPerform) {
        // 1.
        removeFromSuperview(m_resetButton);
        const bool shift = p && p->action() == RepartitionDelegate::Shift;
        if (!shift) {
            // 2.
            setPerformAC(nullptr);
            ToolController::animatePerform(true, extraViews, frames);
        } else {
            // 3.
            shiftAC();
            // Set for a shift only; the other branch and the way back pass null, so the shift
            // animation does not stay on for the next action.
            setPerformAC(m_shiftAC);
            QWidget *strip = m_rpToolSettingsView;
            QList<QWidget *> views = extraViews;
            QList<QRectF> targets = frames;
            const QRectF toolTarget = frameForToolView(false);
            if (strip) {
                const double W = host()->outlets().contentView->width();
                views.append(strip);
                // Puts the strip's top edge against the tool view's bottom edge: a tool view going
                // to y 300 with a strip of 120 sends the strip to y 180.
                targets.append(QRectF(0, toolTarget.y() - kStripHeight, W, kStripHeight));
            }
            ToolController::animatePerform(true, views, targets);
            // Parked, but m_rpToolSettingsView still points to it. Clearing that here would make
            // showToolsList() return at once after the run and leave the layout as it is.
            if (strip)
                park(strip);
        }
        // 4.
        if (p)
            p->setAnimationController(shift ? m_shiftAC.get() : nullptr);
        return;
    }
    ToolController::animatePerform(false, extraViews, frames);
    // The pane's own Start runs the actions.
    removeFromSuperview(outlets().startPerform);
    // Closes the strip and brings the action buttons back, so after a run the user is at the
    // choice of actions and not in the old settings.
    showToolsList();
    setPerformAC(nullptr);
    if (p)
        p->setAnimationController(nullptr);
    // The button was taken out of the window when the run began.
    placeResetButton();
}

// --- Defragment inside the window ---------------------------------------------------------

ToolDelegate *RepartitionController::defragToolDelegate()
{
    if (!m_defragController)
        return nullptr;
    // Prepared every time: a pane used before (on its own or inside this
    // window) let its engine go when it was left.
    return m_defragController->toolDelegate();
}

// Takes the pane answered by defragToolDelegate(), which may be null; then nothing happens. The
// window is rearranged before the defragmentation is started.
void RepartitionController::performDefragWithDelegate(ToolDelegate *defragPane)
{
    ToolController *defrag = m_defragController;
    if (!defrag || !defragPane)
        return;
    ToolHost *w = host();
    // 1.
    removeFromSuperview(m_resetButton);
    // Makes this tool the one the Defragment controller reports back to; toolIsDone() clears it.
    defrag->setCallbackTool(this);
    // 2.
    QWidget *strip = m_rpToolSettingsView;
    const QRectF toolTarget = frameForToolView(false);
    const double W = w->outlets().contentView->width();
    QWidget *help = outlets().helpView;
    QList<QWidget *> views{toolView(), help};
    QList<QRectF> targets{
        toolTarget,
        w->frameForStatusContent(true, false, true, true, false, defrag->outlets().progressView)};
    if (strip) {
        views.append(strip);
        targets.append(QRectF(0, toolTarget.y() - kStripHeight, W, kStripHeight));
    }
    // The Defragment controller runs the layout, with this tool's own views passed along so that
    // they move in the same step.
    defrag->animatePerform(true, views, targets);
    removeFromSuperview(help);
    if (strip)
        park(strip);
    // Out of the window for the length of the run, taking the strip parked under it along.
    // toolIsDone() puts it back.
    removeFromSuperview(toolView());
    // 3.
    defragPane->performActionWithAC(defrag->performAC());
}

void RepartitionController::toolIsDone()
{
    ToolController *defrag = m_defragController;
    if (!defrag)
        return;
    ToolHost *w = host();
    // 1.
    const ToolInterface &d = defrag->outlets();
    QWidget *endMessage = d.abortDoneMessageView;
    QWidget *smallIcon = d.smallIcon;
    QWidget *stop = d.stopPerform;
    // Cleared so that a later run of Defragment on its own does not come back to this tool.
    defrag->setCallbackTool(nullptr);
    w->darkenDeviceInfoBackground(false);
    // 2.
    QWidget *tool = toolView();
    if (tool) {
        // Starts from the frame the view was sent to when the run began, so the move below brings
        // it back from there to its place above the strip.
        setViewFrame(tool, frameForToolView(false));
        addSubview(w->containerView(), tool, w->statusBarMain(), Place::Below);
        setResizeMask(tool, Resize::Width | Resize::Height);
        tool->show();
    }
    // 3.
    PerformAnimationController *ac = defrag->performAC();
    // Without a perform controller the second view is null but keeps its place, so the frames
    // after it still match their views.
    moveViews({w->deviceInfoView(),
               ac ? static_cast<QWidget *>(ac->placeholder()) : nullptr,
               w->statusBarLeft(),
               d.progressView.data(),
               w->statusBarRight(),
               tool},
              {frameForDeviceInfo(1),
               defrag->frameForPerformView(false, nullptr),
               frameForLeftSB(false),
               movedDown(d.progressView),
               frameForRightSB(true, false),
               frameForRepartitionView(true, false)},
              false);
    if (ac)
        ac->remove();
    // 4.
    removeFromSuperview(endMessage);
    // These go after the move, so that they stay in the window while it lasts.
    removeFromSuperview(smallIcon);
    removeFromSuperview(stop);
    removeFromSuperview(d.progressView);
    if (QWidget *help = outlets().helpView) {
        addSubview(w->statusBarMain(), help);
        setViewFrame(help, w->frameForStatusContent(true, false, false, true, false, help));
        help->show();
    }
    QWidget *settings = m_rpToolSettingsView;
    // Cleared first so that showToolSettings() opens the strip as if none were up. The user gets
    // back the same settings as before the defragmentation.
    m_rpToolSettingsView = nullptr;
    if (settings)
        showToolSettings(settings);
    placeResetButton();
}

void RepartitionController::remove()
{
    // This and the cancel button leave the window without a new parent, which is the case the
    // destructor looks for. The start button and the strip are parked instead.
    removeFromSuperview(m_resetButton);
    removeFromSuperview(m_discardButton);
    if (RepartitionDelegate *p = pane()) {
        park(p->startButton);
        if (p->rpToolButtons)
            p->rpToolButtons->hide();
    }
    if (m_rpToolSettingsView)
        park(m_rpToolSettingsView);
    m_rpToolSettingsView = nullptr;
    host()->darkenDeviceInfoBackground(false);
    ToolController::remove();
}

void registerRepartitionController()
{
    // The test lets this function be called again without registering the composition twice.
    if (!ui::CompositionRegistry::contains(kShiftCompositionName))
        ui::CompositionRegistry::registerComposition(
            kShiftCompositionName, [] { return std::make_unique<ShiftComposition>(); });
    ToolControllerRegistry::registerController(
        "AniRepartition",
        [](const ToolEntry &entry,
           std::shared_ptr<PerformAnimationController> ac,
           MainWindowController *w) -> std::unique_ptr<ToolController> {
            ToolController *defrag = nullptr;
            ToolHost *host = hostOf(w);
            // The Defragment controller is looked up when this one is created, so it must be in
            // the host's list by then. An index of 3, for instance, needs at least four tools;
            // with fewer the pointer stays null and no defragmentation is run from here.
            if (host && int(host->tools().size()) > kDefragToolIndex)
                defrag = host->tools()[size_t(kDefragToolIndex)];
            return std::make_unique<RepartitionController>(entry, std::move(ac), w, defrag);
        });
}

} // namespace kr::app
