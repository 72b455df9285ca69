/*
 * Carries one tool through its life in the host window: its interface is built on first need, slid
 * in as the main view, swapped for the perform layout during a run and taken out when the tool is
 * left. The host owns the shared bars, device list and info strip, while the controller computes
 * their frames and moves them together with its own outlets. The pane's delegate does the work and
 * reports its running state back, and that report drives the buttons and the end of a run. Two
 * flags, one for the running state and one for the visible layout, decide what a click, a quit or
 * a removal does. The interface has to be loaded before the main view is run, and the perform
 * layout has to be up before the pane starts its work.
 */
#include "app/toolcontroller.h"

#include "app/applicationside.h"
#include "app/autoresize.h"
#include "app/notify.h"
#include "app/performanimationcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolhost.h"
#include "app/tooltable.h"
#include "framework/product/productlogger.h"
#include "platform/delayedcalls.h"
#include "uikit/beep.h"
#include "uikit/imagestore.h"
#include "uikit/imageview.h"
#include "uikit/kitservices.h"
#include "uikit/progressbar.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"
#include "uikit/viewanimation.h"

#include <map>

namespace kr::app {

namespace {

// Names the delayed call, so that a new request can cancel the one still waiting.
constexpr const char *kCancelDone = "cancelDone:";

// Frames here count y upwards from the parent's bottom edge, so going down means subtracting: a
// view 60 high at y 0 ends at y -60, just out of sight.
QRectF movedDown(const QWidget *view)
{
    QRectF f = viewFrame(view);
    f.translate(0, -f.height());
    return f;
}

// The map is created at the first call, so a registration made during static initialization finds
// it ready whatever the order of the source files.
std::map<QString, ToolControllerFactory> &controllerFactories()
{
    static std::map<QString, ToolControllerFactory> s_factories;
    return s_factories;
}

} // namespace

// Views and frames are paired by index, and the longer list's surplus is ignored. A null view or
// one without a parent is dropped together with its frame, so callers can list optional outlets
// without checking them and the remaining pairs stay aligned.
void ToolController::moveViews(const QList<QWidget *> &views,
                               const QList<QRectF> &frames,
                               bool wait)
{
    QList<QWidget *> v;
    QList<QRectF> f;
    for (qsizetype i = 0; i < views.size() && i < frames.size(); ++i) {
        if (views[i] && views[i]->parentWidget()) {
            v.append(views[i]);
            f.append(frames[i]);
        }
    }
    if (!v.isEmpty())
        ui::AnimationHelper::scrollViews(v,
                                         f,
                                         wait ? ui::AnimationBlockingMode::Blocking
                                              : ui::AnimationBlockingMode::NonBlocking);
}

// Registering a name again replaces its earlier factory.
void ToolControllerRegistry::registerController(const QString &nibName,
                                                ToolControllerFactory factory)
{
    controllerFactories()[nibName] = std::move(factory);
}

void ToolControllerRegistry::unregisterController(const QString &nibName)
{
    controllerFactories().erase(nibName);
}

std::unique_ptr<ToolController>
ToolControllerRegistry::make(const ToolEntry &entry,
                             std::shared_ptr<PerformAnimationController> ac,
                             MainWindowController *mainWindowController)
{
    auto it = controllerFactories().find(entry.nibName);
    // An unknown name and an empty factory both give null, so the caller has to be ready for a
    // tool without a controller.
    if (it == controllerFactories().end() || !it->second)
        return nullptr;
    return it->second(entry, std::move(ac), mainWindowController);
}

// No interface exists after construction: the outlets stay empty until loadNib() runs, so a tool
// that is never opened costs little more than its icon.
ToolController::ToolController(const QString &title,
                               const QString &icon,
                               const QString &nibName,
                               const QString &description,
                               uint32_t deviceMask,
                               const QString &uuid,
                               std::shared_ptr<PerformAnimationController> performAC,
                               MainWindowController *mainWindowController)
    : m_uuid(uuid)
    , m_nibName(nibName)
    , m_title(title)
    , m_description(description)
    , m_icon(ui::kitImageNamed(icon))
    , m_deviceMask(deviceMask)
    , m_window(mainWindowController)
    , m_host(hostOf(mainWindowController))
    , m_performAC(std::move(performAC))
{}

QString titleOfTool(const ToolController *tool)
{
    return tool ? tool->title() : QString();
}

ToolController::~ToolController()
{
    // A cancelDone() that is still scheduled must not outlive the controller.
    DelayedCalls::main().cancelAll(this);
    // These views move in and out of the host's bars and container, so at this point some may have
    // no parent that would delete them. Outlets the pane does not have are null, which delete
    // accepts.
    for (QWidget *w : std::initializer_list<QWidget *>{m_outlets.toolView,
                                                       m_outlets.helpView,
                                                       m_outlets.startPerform,
                                                       m_outlets.stopPerform,
                                                       m_outlets.progressView,
                                                       m_outlets.smallIcon,
                                                       m_outlets.abortDoneMessageView})
        delete w;
}

// --- Frames ---------------------------------------------------------------------

QRectF ToolController::frameForContainerView(bool deviceListShown) const
{
    // With the list shown the container starts at the list's right edge and takes the rest. With
    // content 900 wide and a list of 250 that gives x 250 and width 650; without the list, x 0 and
    // width 900.
    const QRectF c = viewFrame(m_host->containerView());
    const double W = m_host->outlets().contentView->width();
    const double L = viewFrame(m_host->deviceListView()).width();
    if (deviceListShown)
        return QRectF(L, c.y(), W - L, c.height());
    return QRectF(0, c.y(), W, c.height());
}

// Layout 0 parks the strip just above the container, 2 sets it on top of the main status bar for a
// run, and other values put it at the container's top. A disabled tool gets the parked frame for
// every layout. With a container 500 high and a bar of 60, layout 0 gives y 500 and layout 2 gives
// y 60.
QRectF ToolController::frameForDeviceInfo(int layout) const
{
    const QRectF c = viewFrame(m_host->containerView());
    const double S = viewFrame(m_host->statusBarMain()).height();
    if (layout == 0 || disabled())
        return QRectF(0, c.height(), c.width(), kDeviceInfoHeight);
    if (layout == 2)
        return QRectF(0, S, c.width(), kDeviceInfoHeight);
    return QRectF(0, c.height() - kDeviceInfoHeight, c.width(), kDeviceInfoHeight);
}

// The tool fills the space between the status bar and the info strip; a disabled tool has no strip
// and takes that space too. Hidden, its top edge lies level with the bar's top. For a disabled
// tool in a container 500 high with a bar of 60, the height is 440, the shown y is 60 and the
// hidden y is -380.
QRectF ToolController::frameForToolView(bool shown) const
{
    const QRectF c = viewFrame(m_host->containerView());
    const double S = viewFrame(m_host->statusBarMain()).height();
    const double h = disabled() ? c.height() - S : c.height() - S - kDeviceInfoHeight;
    return QRectF(0, shown ? S : S - h, c.width(), h);
}

// More than a calculation: with a view to show, it also parks that view above the container and
// inserts it below the info strip. It therefore has to run before the slide, since moveViews()
// drops a view without a parent. With a null view it just returns the frame.
QRectF ToolController::frameForPerformView(bool shown, QWidget *view)
{
    const QRectF c = viewFrame(m_host->containerView());
    const double S = viewFrame(m_host->statusBarMain()).height();
    const double h = c.height() - kDeviceInfoHeight - S;
    const QRectF hidden(0, c.height(), c.width(), h);
    const QRectF visible(0, S + kDeviceInfoHeight, c.width(), h);
    if (shown && view) {
        setViewFrame(view, hidden);
        addSubview(m_host->containerView(), view, m_host->deviceInfoView(), Place::Below);
        setResizeMask(view, Resize::Width | Resize::Height);
    }
    return shown ? visible : hidden;
}

// The bar keeps its width and is shifted so that its right edge stands at 125 or 25. A bar 150
// wide gets x -25 when wide and x -125 when narrow.
QRectF ToolController::frameForLeftSB(bool wide) const
{
    QRectF f = viewFrame(m_host->statusBarLeft());
    f.moveLeft((wide ? 125.0 : 25.0) - f.width());
    return f;
}

// The x is counted from the right edge of the container, which is narrower while the list is
// shown. With content 900 wide and a list of 250, the wide bar starts at 650 - 125 = 525, and
// without the list at 775. Height, width and y come from the left bar, so the two stay alike.
QRectF ToolController::frameForRightSB(bool wide, bool withDeviceList) const
{
    const QRectF left = viewFrame(m_host->statusBarLeft());
    const double W = m_host->outlets().contentView->width();
    const double L = viewFrame(m_host->deviceListView()).width();
    const double R = withDeviceList ? W - L : W;
    return QRectF(R - (wide ? 125.0 : 25.0), left.y(), left.width(), left.height());
}

// --- Interface ---------------------------------------------------------------------

bool ToolController::loadNib()
{
    // Repeated calls return here, so callers can ask for the interface whenever they need it
    // without connecting the signals twice.
    if (m_isNibLoaded)
        return true;
    std::optional<ToolInterface> built = ToolInterfaceRegistry::build(m_nibName);
    // After a failed build the flag stays false: runMainview() then refuses to go on, and the next
    // loadNib() tries again.
    m_isNibLoaded = built.has_value();
    if (!built) {
        KRLog("Problem loading Nib:'%s'", m_nibName.toUtf8().constData());
        return false;
    }
    m_outlets = *built;
    ToolInterface &o = m_outlets;
    if (o.toolTitle) {
        o.toolTitle->setStringValue(m_title);
        ui::TextFormat::assignTitleAttributes(o.toolTitle);
    }
    if (o.toolIcon)
        o.toolIcon->setImage(m_icon);
    if (o.helpDescription) {
        o.helpDescription->setStringValue(m_description);
        ui::TextFormat::assignDescriptionAttributes(o.helpDescription);
        o.helpDescription->setWraps(true);
        o.helpDescription->setTruncatesLastVisibleLine(true);
    }
    ui::TextFormat::assignDescriptionAttributes(o.abortDoneMessage);
    ui::TextFormat::assignProgressLabelAttributes(o.progressName);
    ui::TextFormat::assignProgressNormalAttributes(o.progressPercentage);
    ui::TextFormat::assignProgressSmallAttributes(o.progressDescription);
    if (o.progressName)
        o.progressName->setStringValue(m_title);
    for (QWidget *w : std::initializer_list<QWidget *>{
             o.abortDoneMessageView, o.abortDoneMessage, o.helpView, o.helpDescription})
        if (w)
            w->setToolTip(QString());
    const double Wb = viewFrame(m_host->statusBarLeft()).width();
    for (QWidget *b : std::initializer_list<QWidget *>{o.startPerform, o.stopPerform})
        if (b)
            setViewFrame(b, QRectF(27, 20, b->width(), b->height()));
    if (o.smallIcon) {
        // 84 is the icon's 64 plus a gap of 20 to the bar's right edge, so the icon lies within
        // the 125 that the wide bar shows.
        setViewFrame(o.smallIcon, QRectF(Wb - 84, 16, 64, 64));
        // A missing icon is handed on as it is, since there is nothing to scale. Others keep their
        // proportions: 128 by 96 becomes 64 by 48.
        o.smallIcon->setImage(
            m_icon.isNull() ? m_icon
                            : m_icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    if (o.startPerform)
        connect(o.startPerform, &QAbstractButton::clicked, this, [this] { performAction(); });
    if (o.helpButton)
        connect(o.helpButton, &QAbstractButton::clicked, this, [this] { openHelp(); });
    if (o.stopPerform) {
        // One button serves as Cancel during a run and as Done after it; cancelDone() tells the
        // two apart by the running flag.
        connect(o.stopPerform, &QAbstractButton::clicked, this, [this] { cancelDone(); });
        // The title is computed anew at each change. This relies on setIsRunning() storing the
        // flag before it emits the signal.
        connect(this, &ToolController::isRunningChanged, o.stopPerform, [this] {
            if (m_outlets.stopPerform)
                m_outlets.stopPerform->setTitle(cancelDoneTitle());
        });
        o.stopPerform->setTitle(cancelDoneTitle());
    }
    if (o.delegate) {
        // As a child object the delegate is deleted by QObject's destructor, which runs after this
        // class's destructor body has deleted the views.
        o.delegate->setParent(this);
        // Connected before the delegate wakes up, so that a running state it reports from there
        // already arrives.
        bindToPane();
    } else {
        KRLog("Warning: %s has no delegate", m_title.toUtf8().constData());
    }
    if (o.delegate) {
        // The delegate gets its window, controller and animation before awakeFromNib(), where it
        // may need them.
        o.delegate->setMainWindowController(m_window);
        o.delegate->setToolController(this);
        o.delegate->setAnimationController(m_performAC.get());
        // The Start button follows the pane's "allowsPerforming".
        if (o.startPerform) {
            const auto follow = [this] {
                if (m_outlets.startPerform && m_outlets.delegate)
                    m_outlets.startPerform->setEnabled(m_outlets.delegate->allowsPerforming());
            };
            // The button is the connection's context, so the connection ends when the button is
            // deleted.
            connect(o.delegate, &ToolDelegate::allowsPerformingChanged, o.startPerform, follow);
            // The signal reports just changes, so the starting state has to be fetched once.
            follow();
        }
        o.delegate->awakeFromNib();
    }
    // Comes after the delegate's own wake-up and also runs for a pane without a delegate.
    awakeFromNib();
    return true;
}

void ToolController::bindToPane()
{
    // The pane's report is the way its run state enters the controller; setIsRunning() does
    // everything that follows from it.
    connect(m_outlets.delegate, &ToolDelegate::isRunningChanged, this, [this](bool running) {
        setIsRunning(running);
    });
}

ToolDelegate *ToolController::toolDelegate()
{
    // Loads the interface if needed and prepares the pane at each call, not just at the first. The
    // result is null if loading failed or the pane has no delegate.
    loadNib();
    if (m_outlets.delegate)
        m_outlets.delegate->prepareTool();
    return m_outlets.delegate;
}

QString ToolController::cancelDoneTitle() const
{
    return m_isRunning ? localized("Cancel") : localized("Done");
}

bool ToolController::disabled() const
{
    return (m_deviceMask & DeviceMask::Disabled) != 0;
}

void ToolController::setDisabled(bool disabled)
{
    // Disabled is one bit of the device mask, so the other bits are kept. Nothing moves here: the
    // frames take the change into account when they are next computed.
    if (disabled)
        m_deviceMask |= DeviceMask::Disabled;
    else
        m_deviceMask &= ~DeviceMask::Disabled;
}

// --- Main view ------------------------------------------------------------------------

void ToolController::prepareMainview()
{
    // The result is not needed here: after a failed load the outlets are null and the steps for
    // them are skipped.
    loadNib();
    QWidget *container = m_host->containerView();
    QWidget *info = m_host->deviceInfoView();
    setViewFrame(info, frameForDeviceInfo(1));
    m_host->darkenDeviceInfoBackground(false);
    // The stacking order matters for the slides: the strip goes below the status bar and the tool
    // view below the strip, so a view moving out passes behind them.
    addSubview(container, info, m_host->statusBarMain(), Place::Below);
    setResizeMask(info, Resize::Width | Resize::BottomMargin);
    if (QWidget *tool = m_outlets.toolView) {
        setViewFrame(tool, frameForToolView(true));
        addSubview(container, tool, info, Place::Below);
        setResizeMask(tool, Resize::Width | Resize::Height);
    }
    // Cleared for a fresh start, since remove() leaves the flag as it was.
    m_isPerformViewVisible = false;
    if (m_outlets.delegate)
        m_outlets.delegate->prepareTool();
}

void ToolController::runMainview()
{
    // This method does not load by itself; prepareMainview() or toolDelegate() has to have done
    // so.
    if (!m_isNibLoaded) {
        KRLog("Nib not loaded:'%s'", m_nibName.toUtf8().constData());
        return;
    }
    QWidget *help = m_outlets.helpView;
    // While the container changes its width in the slide, the help text keeps its own and the left
    // margin gives way. Once everything is in place, the mask set below lets its width follow the
    // window.
    setResizeMask(help, Resize::LeftMargin | Resize::BottomMargin);
    const QRectF listFrame = m_host->showDevices(m_deviceMask);
    // A frame with a negative x means that the list stays out of sight, and the container then
    // takes the full width.
    const bool visible = listFrame.x() >= 0;
    const QRectF helpFrame = m_host->frameForStatusContent(
        true, visible, false, bool(m_outlets.startPerform), false, help);
    // Without a Start button the right bar has nothing to show, so it is left out of the move.
    if (!m_outlets.startPerform) {
        moveViews({m_host->deviceListView(), m_host->containerView(), help},
                  {listFrame, frameForContainerView(visible), helpFrame});
    } else {
        // The button goes into the bar before the slide, so the two come in together.
        addSubview(m_host->statusBarRight(), m_outlets.startPerform);
        setViewFrame(
            m_outlets.startPerform,
            QRectF(27, 20, m_outlets.startPerform->width(), m_outlets.startPerform->height()));
        moveViews(
            {m_host->deviceListView(), m_host->containerView(), m_host->statusBarRight(), help},
            {listFrame, frameForContainerView(visible), frameForRightSB(true, visible), helpFrame});
    }
    setResizeMask(help, Resize::Width | Resize::BottomMargin);
    if (ToolDelegate *pane = m_outlets.delegate) {
        // Set before runTool(), so the pane can already rely on it there. quitTool() clears it
        // again.
        pane->setIsRunByUser(true);
        pane->runTool();
    }
    Notification n;
    n.name = kToolDidTransitionToMainViewNotification;
    n.object = this;
    postOnMainLoggingAt(572, std::move(n));
}

// --- Runs ------------------------------------------------------------------------------

void ToolController::performAction()
{
    ToolDelegate *pane = m_outlets.delegate;
    // The pane can refuse here, before anything has moved or changed.
    if (!pane || !pane->shouldPerformAction(this))
        return;
    pane->willPerformAction();
    // The perform layout has to be up before the work starts: setIsRunning(true) enables the stop
    // button just when that layout is visible.
    animatePerform(true);
    pane->performActionWithAC(m_performAC.get());
}

void ToolController::animatePerform(bool toPerform,
                                    const QList<QWidget *> &extraViews,
                                    const QList<QRectF> &frames)
{
    ToolHost *w = m_host;
    ToolInterface &o = m_outlets;
    QList<QWidget *> extras;
    for (QWidget *view : extraViews) {
        if (view && !view->parentWidget())
            addSubview(w->containerView(), view, w->statusBarMain(), Place::Below);
        // A null view is appended as well, to keep the extras in step with their frames;
        // moveViews() drops the pair later.
        extras.append(view);
    }
    PerformAnimationController *ac = m_performAC.get();
    if (toPerform) {
        // 1. Out with the source list; the status content goes down.
        QWidget *oldStatus = w->statusInfo();
        // Both bars shrink to their narrow width here, and their contents are exchanged before
        // they widen again.
        moveViews({w->deviceListView(),
                   w->containerView(),
                   w->statusBarRight(),
                   w->statusBarLeft(),
                   oldStatus},
                  {w->hideDevices(),
                   frameForContainerView(false),
                   frameForRightSB(false, false),
                   frameForLeftSB(false),
                   movedDown(oldStatus)});
        // 2. The bars' contents for the run.
        for (QObject *child : w->statusBarRight()->children())
            if (auto *view = qobject_cast<QWidget *>(child))
                removeFromSuperview(view);
        removeFromSuperview(oldStatus);
        if (o.stopPerform) {
            // There is nothing to cancel yet: the button stays disabled until the pane reports
            // that it is running.
            o.stopPerform->setEnabled(false);
            addSubview(w->statusBarRight(), o.stopPerform);
            setViewFrame(o.stopPerform,
                         QRectF(27, 20, o.stopPerform->width(), o.stopPerform->height()));
        }
        if (o.smallIcon) {
            addSubview(w->statusBarLeft(), o.smallIcon);
            const double Wb = viewFrame(w->statusBarLeft()).width();
            setViewFrame(o.smallIcon, QRectF(Wb - 84, 16, 64, 64));
        }
        // 3. In with the perform layout.
        if (ac) {
            // The bar holds on to the animation for the length of the run and is released from it
            // on the way back.
            if (o.percentageBar)
                o.percentageBar->setPerformAC(m_performAC);
            QWidget *performView = ac->getView();
            const QRectF performFrame = frameForPerformView(true, performView);
            QList<QWidget *> views{w->deviceInfoView(),
                                   performView,
                                   w->statusBarLeft(),
                                   o.progressView,
                                   w->statusBarRight(),
                                   o.toolView};
            // Each target belongs to the view at the same index above, so a view added to one list
            // needs a frame in the other. The caller's extras follow at the end.
            QList<QRectF> targets{
                frameForDeviceInfo(2),
                performFrame,
                frameForLeftSB(true),
                w->frameForStatusContent(true, false, true, true, false, o.progressView),
                frameForRightSB(true, false),
                frameForToolView(false)};
            views.append(extras);
            targets.append(frames);
            // The strip is about to leave the container's top for its lower edge, so the margin
            // that gives way on resizing changes from the bottom one to the top one.
            setResizeMask(w->deviceInfoView(), Resize::Width | Resize::TopMargin);
            moveViews(views, targets);
            // Taken out after the slide, or it would vanish instead of moving down behind the bar.
            removeFromSuperview(o.toolView);
            w->darkenDeviceInfoBackground(true);
            ac->start();
        } else {
            // Without an animation the info strip and the tool view stay where they are, and just
            // the bars and the progress texts change.
            QList<QWidget *> views{w->statusBarLeft(), o.progressView, w->statusBarRight()};
            QList<QRectF> targets{
                frameForLeftSB(true),
                w->frameForStatusContent(true, false, true, true, false, o.progressView),
                frameForRightSB(true, false)};
            views.append(extras);
            targets.append(frames);
            moveViews(views, targets);
        }
        // 4. The list leaves the window.
        w->removeDeviceList();
    } else {
        // 1. Back to the main layout.
        if (ac) {
            if (o.percentageBar)
                o.percentageBar->setPerformAC(nullptr);
            w->darkenDeviceInfoBackground(false);
            if (o.toolView) {
                // The tool view was taken out when the run began. It is put back at its hidden
                // place, from where the slide below can raise it.
                setViewFrame(o.toolView, frameForToolView(false));
                addSubview(w->containerView(), o.toolView, w->deviceInfoView(), Place::Below);
                setResizeMask(o.toolView, Resize::Width | Resize::Height);
            }
            QList<QWidget *> views{w->deviceInfoView(),
                                   ac->placeholder(),
                                   w->statusBarLeft(),
                                   o.abortDoneMessageView,
                                   w->statusBarRight(),
                                   o.toolView};
            QList<QRectF> targets{frameForDeviceInfo(1),
                                  frameForPerformView(false, nullptr),
                                  frameForLeftSB(false),
                                  movedDown(o.abortDoneMessageView),
                                  frameForRightSB(false, false),
                                  frameForToolView(true)};
            views.append(extras);
            targets.append(frames);
            setResizeMask(w->deviceInfoView(), Resize::Width | Resize::BottomMargin);
            moveViews(views, targets);
        } else {
            QList<QWidget *> views{w->statusBarLeft(), o.abortDoneMessageView, w->statusBarRight()};
            QList<QRectF> targets{frameForLeftSB(false),
                                  movedDown(o.abortDoneMessageView),
                                  frameForRightSB(false, false)};
            views.append(extras);
            targets.append(frames);
            moveViews(views, targets);
        }
        // 2. The bars' contents for the main view.
        removeFromSuperview(o.abortDoneMessageView);
        if (o.startPerform) {
            // The right bar is still narrow at this point, so the Start button comes in when the
            // bar widens below.
            addSubview(w->statusBarRight(), o.startPerform);
            setViewFrame(o.startPerform,
                         QRectF(27, 20, o.startPerform->width(), o.startPerform->height()));
        }
        removeFromSuperview(o.smallIcon);
        removeFromSuperview(o.stopPerform);
        // 3. The source list and the help text come back.
        const QRectF listFrame = w->showDevices(m_deviceMask);
        const bool visible = listFrame.x() >= 0;
        moveViews({w->deviceListView(), w->containerView(), w->statusBarRight(), o.helpView},
                  {listFrame,
                   frameForContainerView(visible),
                   frameForRightSB(true, visible),
                   w->frameForStatusContent(true, visible, false, true, false, o.helpView)});
        // 4. The animation goes.
        if (ac)
            ac->remove();
    }
    // Changed after all the moves. setIsRunning(), quitTool() and remove() choose their steps by
    // this flag, so it has to match the layout that is really up.
    m_isPerformViewVisible = toPerform;
}

void ToolController::setIsRunning(bool running)
{
    ToolDelegate *pane = m_outlets.delegate;
    // The old value is not compared, so a report of "not running" goes through these steps
    // whenever the perform layout is up. In the main layout it just updates the flag and tells the
    // listeners.
    if (!running && m_isPerformViewVisible) {
        if (m_performAC)
            m_performAC->stop();
        m_host->slideStatusInfoOutBlocking(false);
        if ((m_deviceMask & DeviceMask::MainViewAfterCancel) && m_userCanceled) {
            // The return to the main view is already on its way, so a click on the button must not
            // ask for it a second time.
            if (m_outlets.stopPerform)
                m_outlets.stopPerform->setEnabled(false);
            // A direct cancelDone() would not work here: the running flag is still set, and it
            // would try to cancel the run again instead of leaving the layout.
            scheduleCancelDone();
        } else {
            m_host->slideStatusInfoIn(m_outlets.abortDoneMessageView, false, true, true, true);
        }
        if (m_callbackTool) {
            // The run's end report (the engine's own call) is still on the
            // stack: the pane lets its engine go, and the window goes back
            // to the tool that called, once that report has returned.
            QPointer<ToolController> self(this);
            // The controller, the calling tool or the pane may be deleted before the queued call
            // runs, and weak pointers let it notice.
            QPointer<ToolController> caller(m_callbackTool);
            QPointer<ToolDelegate> left(pane);
            QMetaObject::invokeMethod(
                this,
                [self, caller, left] {
                    // Things may have changed in the meantime: the return is dropped if another
                    // tool is now the caller or a new run has begun. A missing pane just skips its
                    // own step.
                    if (!self || !caller || self->m_callbackTool != caller || self->m_isRunning)
                        return;
                    if (left)
                        left->leavingTool();
                    caller->toolIsDone();
                },
                Qt::QueuedConnection);
        }
    }
    if (running && m_isPerformViewVisible) {
        if (m_outlets.stopPerform)
            m_outlets.stopPerform->setEnabled(true);
        // Forgets the cancel of an earlier run, which would otherwise send this one straight back
        // to the main view at its end.
        m_userCanceled = false;
    }
    // Stored before the pane and the listeners are told, because the button's title is read from
    // this flag during the signal.
    m_isRunning = running;
    if (pane)
        pane->setBusy(running);
    emit isRunningChanged(running);
}

void ToolController::scheduleCancelDone()
{
    // At most one such call is left waiting, however often this is requested.
    DelayedCalls::main().cancel(this, kCancelDone);
    QPointer<ToolController> self(this);
    DelayedCalls::main().perform(this, kCancelDone, 0.0, [self] {
        if (self)
            self->cancelDone();
    });
}

void ToolController::cancelDone()
{
    ToolDelegate *pane = m_outlets.delegate;
    if (m_isRunning) {
        // Just the request is noted. The layout changes later, when the pane reports the end of
        // the run. If the pane declines, the run goes on as if nothing had been clicked.
        if (pane && pane->cancel())
            m_userCanceled = true;
        return;
    }
    // No run is active, so the click means Done: the pane finishes first, while its perform layout
    // is still up.
    if (pane)
        pane->performDone();
    animatePerform(false);
    Notification n;
    n.name = kToolDidTransitionToMainViewNotification;
    n.object = this;
    postOnMainLoggingAt(499, std::move(n));
}

void ToolController::openHelp()
{
    applicationSide().showHelp(this);
}

bool ToolController::quitTool()
{
    ToolDelegate *pane = m_outlets.delegate;
    // False tells the caller that the tool stays, which happens when the pane declines to cancel
    // and its run is still going.
    if (m_isRunning && pane && !pane->cancel()) {
        // The run may have ended while its question was up: then nothing is
        // left to stop and the quit goes on.
        if (m_isRunning) {
            ui::systemBeep();
            return false;
        }
        KRLog("quit: the run ended while its question was up");
    }
    if (pane)
        pane->leavingTool();
    // Without an interface there is nothing to slide out, so the tool can be left at once.
    if (!m_isNibLoaded) {
        KRDebugLog("Nib not loaded:'%s'", m_nibName.toUtf8().constData());
        return true;
    }
    ToolHost *w = m_host;
    ToolInterface &o = m_outlets;
    if (m_isPerformViewVisible) {
        if (m_performAC)
            m_performAC->stop();
        // Either the progress or the end message may be in the status area, so both are listed;
        // moveViews() passes over one without a parent.
        moveViews({w->statusBarLeft(),
                   o.abortDoneMessageView.data(),
                   w->statusBarRight(),
                   o.progressView.data()},
                  {frameForLeftSB(false),
                   movedDown(o.abortDoneMessageView),
                   frameForRightSB(false, false),
                   movedDown(o.progressView)});
        removeFromSuperview(o.abortDoneMessageView);
        removeFromSuperview(o.progressView);
        removeFromSuperview(o.smallIcon);
        removeFromSuperview(o.stopPerform);
    } else {
        // In the main layout the source list is still in the window and has to go as well; a run
        // has already removed it.
        moveViews({w->deviceListView(), w->containerView(), w->statusBarRight(), o.helpView},
                  {w->hideDevices(),
                   frameForContainerView(false),
                   frameForRightSB(false, false),
                   movedDown(o.helpView)});
        removeFromSuperview(o.helpView);
        removeFromSuperview(o.startPerform);
        w->removeDeviceList();
    }
    if (pane) {
        // Called once the views have slid out, whereas leavingTool() comes before anything moves.
        pane->didLeave();
        pane->setIsRunByUser(false);
    }
    return true;
}

// Finishes what quitTool() leaves in the container: the info strip and the tool view. The strip
// belongs to the host and is just taken out, while the tool view is kept for the next
// prepareMainview().
void ToolController::remove()
{
    if (m_outlets.delegate)
        m_outlets.delegate->remove();
    if (m_isPerformViewVisible) {
        // quitTool() merely stops the animation; its view is taken away here.
        if (m_performAC)
            m_performAC->remove();
        m_host->darkenDeviceInfoBackground(false);
    }
    removeFromSuperview(m_host->deviceInfoView());
    removeFromSuperview(m_outlets.toolView);
}

} // namespace kr::app
