// The space-recovery pane's layout transitions, the search movie, the
// flight of found files' names to their tabs and the archive animation's
// names.

#include "app/applicationside.h"
#include "app/autoresize.h"
#include "app/panehost.h"
#include "app/performanimationcontroller.h"
#include "app/spacerecovery/transitions.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "app/tools/recoverspace/rsanimations.h"
#include "app/tools/recoverspace/transitionrunner.h"
#include "framework/gui/extensions.h"
#include "framework/gui/itemicons.h"
#include "platform/delayedcalls.h"
#include "uikit/aniplaceholderview.h"
#include "uikit/colorview.h"
#include "uikit/imagestore.h"
#include "uikit/imageview.h"
#include "uikit/krqcview.h"
#include "uikit/viewanimation.h"

#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QRandomGenerator>

#include <chrono>
#include <cmath>
#include <deque>

namespace kr::app {

namespace {

using ui::ViewAnimationDescription;
using ui::ViewAnimationEffect;
using Descriptions = QList<ViewAnimationDescription>;

// Key of the flight's delayed call. Scheduling and cancelling must use the same key, or
// killFileAnimation would leave a tick pending.
constexpr const char *kFlightTick = "rsFlightTick";
// Seconds between ticks, so a flight of 2.5 s gets about 62 of them. Progress is worked out from
// the clock and not by counting ticks, so late ticks make the flight coarser but not longer.
constexpr double kFlightInterval = 0.04;
constexpr double kFlightDuration = 2.5;

// The one movie shared by all delegates, and its owner. It is filled in transitionToSearchTabs and
// emptied in releaseSearchMovie; the views and searchMovie() hand out or hold plain pointers that
// do not keep it alive.
std::unique_ptr<RSSearchMovie> &sharedMovie()
{
    static std::unique_ptr<RSSearchMovie> movie;
    return movie;
}

RSFrame toRS(const QRectF &r)
{
    return {r.x(), r.y(), r.width(), r.height()};
}

QRectF toQt(const RSFrame &f)
{
    return {f.x, f.y, f.w, f.h};
}

// The view's own area with its origin at zero, which is the coordinate system its subviews are
// placed in.
QRectF boundsOf(const QWidget *view)
{
    return {0, 0, double(view->width()), double(view->height())};
}

// The start frame is filled in only when placeFirst is set, for moves that must begin at a
// computed place. Otherwise the description names just the end frame, and m.from goes unused.
ViewAnimationDescription moveDesc(QWidget *view, const RSMove &m, bool placeFirst = false)
{
    ViewAnimationDescription d;
    d.target = view;
    if (placeFirst)
        d.startFrame = toQt(m.from);
    d.endFrame = toQt(m.to);
    return d;
}

ViewAnimationDescription fadeDesc(QWidget *view, ViewAnimationEffect effect)
{
    ViewAnimationDescription d;
    d.target = view;
    d.effect = effect;
    return d;
}

// The still picture shown instead of the movie: the application's image,
// or the movie's first frame.
QImage searchStill()
{
    QImage still = ui::imageNamed("rssearch-still.jpg");
    if (!still.isNull())
        return still;
    // Without the image file the picture is drawn from the loop composition at time 0, at the
    // composition's own size.
    RSSearchLoopComposition drawing;
    still = QImage(int(RSSearchLoopComposition::kWidth),
                   int(RSSearchLoopComposition::kHeight),
                   QImage::Format_ARGB32_Premultiplied);
    QPainter p(&still);
    // Turns the painter's y axis upwards for the drawing. With a height of 300, y = 0 lands on the
    // bottom edge and y = 300 on the top. The translation has to come before the scaling, or the
    // picture would fall outside the image.
    p.translate(0, still.height());
    p.scale(1, -1);
    drawing.renderFrame(p, QSizeF(still.size()), 0.0);
    return still;
}

// A view's frame in the content view of its window, y-up.
QRectF frameInContent(const QWidget *view, const QWidget *content)
{
    // Qt measures from the top, the flight's geometry from the bottom. In a content view 600 high,
    // a view 40 high whose top is at 100 gets y = 600 - 100 - 40 = 460.
    const QPoint topLeft = view->mapTo(content, QPoint(0, 0));
    return {double(topLeft.x()),
            double(content->height() - topLeft.y() - view->height()),
            double(view->width()),
            double(view->height())};
}

} // namespace

// --- Dispatch ---------------------------------------------------------------------------------

void AniRecoverSpaceDelegate::transition(const std::string &name)
{
    // Built on the first call and kept. A new transition must be entered here to be reachable by
    // name.
    static const std::map<std::string, void (AniRecoverSpaceDelegate::*)()> transitions{
        {"transitionToOptionsView", &AniRecoverSpaceDelegate::transitionToOptionsView},
        {"transitionToSummaryView", &AniRecoverSpaceDelegate::transitionToSummaryView},
        {"transitionToSearchTabs", &AniRecoverSpaceDelegate::transitionToSearchTabs},
        {"transitionContentUp", &AniRecoverSpaceDelegate::transitionContentUp},
        {"transitionToMainView", &AniRecoverSpaceDelegate::transitionToMainView},
        {"transitionToArchive", &AniRecoverSpaceDelegate::transitionToArchive},
        {"transitionToMainViewFromArchive",
         &AniRecoverSpaceDelegate::transitionToMainViewFromArchive},
        {"transitionToDelete", &AniRecoverSpaceDelegate::transitionToDelete},
        {"transitionToMainViewFromDelete",
         &AniRecoverSpaceDelegate::transitionToMainViewFromDelete},
    };
    // A name that is not in the table is ignored without any message.
    const auto found = transitions.find(name);
    if (found != transitions.end())
        (this->*found->second)();
}

bool AniRecoverSpaceDelegate::showToolAnimations() const
{
    return applicationSide().showToolAnimations();
}

// Null means there is no device panel to move. The callers then skip the frame moves but may still
// have to switch views or state. Sharing a parent also means that both frames are in the same
// coordinates, which the frame calculations rely on.
QWidget *AniRecoverSpaceDelegate::deviceView() const
{
    QWidget *d = host() ? host()->deviceInfoView() : nullptr;
    // Only while it and the tool view share the window's container.
    return d && m_toolView && d->parentWidget() && d->parentWidget() == m_toolView->parentWidget()
               ? d
               : nullptr;
}

// Called first by the transitions that build or delete views at once or read frames up front, so
// that they do not start in the middle of an earlier one. The options, summary and content-up
// transitions leave it out and read their frames inside the stage's function instead.
void AniRecoverSpaceDelegate::finishTransitions()
{
    if (m_transitions)
        m_transitions->finishNow();
}

ui::KRViewAnimation *AniRecoverSpaceDelegate::runningTransition() const
{
    return m_transitions ? m_transitions->current() : nullptr;
}

// Seconds on the clock of the delayed calls, so that measured times and scheduled ticks agree.
// Only differences between two readings are used here.
double AniRecoverSpaceDelegate::now() const
{
    return std::chrono::duration<double>(DelayedCalls::main().now().time_since_epoch()).count();
}

// Null until a search has opened the movie. The pointer is borrowed and ends with
// releaseSearchMovie.
RSSearchMovie *AniRecoverSpaceDelegate::searchMovie()
{
    return sharedMovie().get();
}

void AniRecoverSpaceDelegate::releaseSearchMovie()
{
    sharedMovie().reset();
}

ui::ColorView *AniRecoverSpaceDelegate::aniMovieSuperview() const
{
    return m_aniMovieSuperview;
}

RSMovieView *AniRecoverSpaceDelegate::aniMovieView() const
{
    return m_aniMovieView;
}

ui::ImageView *AniRecoverSpaceDelegate::aniStillView() const
{
    return m_aniStillView;
}

ui::ColorView *AniRecoverSpaceDelegate::aniArchiveSuperview() const
{
    return m_aniArchiveSuperview;
}

ui::KRQCView *AniRecoverSpaceDelegate::aniArchiveView() const
{
    return m_aniArchiveView;
}

ui::AniPlaceholderView *AniRecoverSpaceDelegate::aniPlaceholder() const
{
    return m_aniPlaceholder;
}

RSAniWindow *AniRecoverSpaceDelegate::aniWindow() const
{
    return m_aniWindow;
}

QLabel *AniRecoverSpaceDelegate::aniTextField() const
{
    return m_aniTextField;
}

// --- Options and summary ------------------------------------------------------------------------

void AniRecoverSpaceDelegate::transitionToOptionsView()
{
    QWidget *d = deviceView();
    QWidget *t = m_toolView;
    // A stage is a pair of functions: the first returns the animations, the second runs when they
    // are done. The frames are read when the stage asks for them, and without a device panel the
    // list is empty and nothing moves.
    m_transitions->run({{[d, t] {
                             if (!d)
                                 return Descriptions();
                             const auto f = rstransitions::toOptionsView(toRS(viewFrame(t)),
                                                                         toRS(viewFrame(d)));
                             return Descriptions{moveDesc(t, f.tool), moveDesc(d, f.device)};
                         },
                         {}}},
                       showToolAnimations());
}

void AniRecoverSpaceDelegate::transitionToSummaryView()
{
    QWidget *d = deviceView();
    QWidget *t = m_toolView;
    // Shown before the move, so the summary is already there while the tool view changes its
    // frame.
    m_summaryView->show();
    m_transitions->run({{[d, t] {
                             if (!d)
                                 return Descriptions();
                             const auto f = rstransitions::toSummaryView(toRS(viewFrame(t)),
                                                                         toRS(viewFrame(d)));
                             return Descriptions{moveDesc(t, f.tool), moveDesc(d, f.device)};
                         },
                         {}}},
                       showToolAnimations());
}

// --- Search ---------------------------------------------------------------------------------------

void AniRecoverSpaceDelegate::transitionToSearchTabs()
{
    finishTransitions();
    const bool animated = showToolAnimations();
    const bool limited = applicationSide().limitedSystem();
    // 1. The shared movie, opened once and looping.
    if (!sharedMovie() && animated && !limited) {
        // If the movie cannot be opened the pointer stays null, the black backdrop is shown alone,
        // and the next search tries again.
        sharedMovie() = RSSearchMovie::movieNamed(kRSSearchMovieName);
        if (RSSearchMovie *movie = sharedMovie().get()) {
            movie->setLoops(true);
            // Connected once, when the movie is opened. Loading may still be going on when the
            // view is built, and each change of state gives tryToPlaySearchMovie another chance. A
            // movie left open by an earlier search is started by the direct call further down.
            connect(movie, &RSSearchMovie::loadStateDidChange, this, [this] {
                searchMovieLoadStateDidChange();
            });
        }
    }
    // 2. The tabs fill the stage.
    m_tabsView->setGeometry(m_stage->rect());
    // Changing the parent hides a widget, so show() has to follow.
    m_tabsView->setParent(m_stage);
    m_tabsView->show();
    // 3. The movie's black backdrop fills the device panel.
    QWidget *d = deviceView();
    if (d) {
        // Clears away the views of an earlier search first; otherwise the old backdrop would stay
        // in the panel with no member pointing to it.
        releaseMovieView();
        m_aniMovieSuperview = new ui::ColorView(Qt::black);
        m_aniMovieSuperview->setObjectName("rsMovieBackdrop");
        setViewFrame(m_aniMovieSuperview, boundsOf(d));
        addSubview(d, m_aniMovieSuperview);
        setResizeMask(m_aniMovieSuperview, Resize::Width | Resize::Height);
    }
    // 4. The summary gives way to the tabs and the backdrop.
    Descriptions fades;
    if (animated) {
        // Hidden first, so that the tabs appear through the fade and not before it. The settle
        // step shows them for good.
        m_tabsView->hide();
        fades << fadeDesc(m_summaryView, ViewAnimationEffect::FadeOut)
              << fadeDesc(m_tabsView, ViewAnimationEffect::FadeIn);
        if (m_aniMovieSuperview) {
            m_aniMovieSuperview->hide();
            fades << fadeDesc(m_aniMovieSuperview, ViewAnimationEffect::FadeIn);
        }
    }
    // 5. The movie, or its still picture.
    if (m_aniMovieSuperview) {
        const QRectF backdrop = boundsOf(m_aniMovieSuperview);
        if (animated && !limited) {
            m_aniMovieView = new RSMovieView(m_aniMovieSuperview);
            m_aniMovieView->setObjectName("rsMovieView");
            setViewFrame(m_aniMovieView, backdrop);
            // Width is not in the mask: the movie keeps its size, and the margins at both sides
            // take up a change of the panel's width.
            setResizeMask(m_aniMovieView, Resize::LeftMargin | Resize::RightMargin);
            m_aniMovieView->setControllerVisible(false);
            m_aniMovieView->show();
            tryToPlaySearchMovie();
        } else {
            const QImage still = searchStill();
            m_aniStillView = new ui::ImageView(m_aniMovieSuperview);
            m_aniStillView->setObjectName("rsSearchStill");
            m_aniStillView->setImage(still);
            // Centred on whole pixels: a still 200 wide in a backdrop of 301 starts at floor(50.5)
            // = 50. A still larger than the backdrop gets a negative origin and is cut off evenly
            // at both sides.
            setViewFrame(m_aniStillView,
                         QRectF(std::floor((backdrop.width() - still.width()) / 2),
                                std::floor((backdrop.height() - still.height()) / 2),
                                still.width(),
                                still.height()));
            setResizeMask(m_aniStillView, Resize::LeftMargin | Resize::RightMargin);
            m_aniStillView->show();
        }
    }
    // 6. Tabs shown, summary hidden.
    auto settle = [this] {
        m_tabsView->show();
        m_summaryView->hide();
        if (m_toolView)
            m_toolView->window()->update();
    };
    if (animated)
        m_transitions->run({{[fades] { return fades; }, settle}}, true);
    else
        settle();
}

// May be called at any time and as often as needed; it does nothing until the movie, its view and
// the backdrop exist and the load state has reached 2000. From there the movie is put into the
// view, and from 10000 on it also plays. At 5000, say, it is shown but does not run until a later
// state change calls this again.
void AniRecoverSpaceDelegate::tryToPlaySearchMovie()
{
    RSSearchMovie *movie = sharedMovie().get();
    if (!movie || !m_aniMovieView || !m_aniMovieSuperview || movie->loadState() < 2000)
        return;
    // The natural size is asked for only after the load state check. The frame is set only if the
    // view's size differs, so repeated calls during loading do not move the view again.
    const QSizeF natural = movie->naturalSize();
    if (m_aniMovieView->size() != natural.toSize())
        setViewFrame(m_aniMovieView,
                     QMRectCenteredInRect(natural, true, boundsOf(m_aniMovieSuperview)));
    m_aniMovieView->setMovie(movie);
    if (movie->loadState() >= 10000)
        movie->play();
}

void AniRecoverSpaceDelegate::searchMovieLoadStateDidChange()
{
    tryToPlaySearchMovie();
}

// Only pauses. The shared movie stays open, so the next search need not load it again.
void AniRecoverSpaceDelegate::pauseSearchMovie()
{
    if (RSSearchMovie *movie = sharedMovie().get())
        movie->pause();
}

// Takes down everything inside the device panel's backdrop. The shared movie outlives its view, so
// it is paused and detached before the view is deleted. The movie view and the still are children
// of the backdrop and go before it. Deleting a null pointer does nothing, so this may be called
// when nothing was built.
void AniRecoverSpaceDelegate::releaseMovieView()
{
    if (m_aniMovieView) {
        pauseSearchMovie();
        m_aniMovieView->setMovie(nullptr);
        delete m_aniMovieView.data();
    }
    delete m_aniStillView.data();
    delete m_aniMovieSuperview.data();
}

// The movie's views are released in the stage's ending, so the panel keeps its picture while it
// moves. The ending is passed along even when there is no device panel and no move.
void AniRecoverSpaceDelegate::transitionContentUp()
{
    QWidget *d = deviceView();
    QWidget *t = m_toolView;
    m_transitions->run({{[d, t] {
                             if (!d)
                                 return Descriptions();
                             const auto f
                                 = rstransitions::contentUp(toRS(viewFrame(t)), toRS(viewFrame(d)));
                             return Descriptions{moveDesc(d, f.device), moveDesc(t, f.tool)};
                         },
                         [this] { releaseMovieView(); }}},
                       showToolAnimations());
}

void AniRecoverSpaceDelegate::transitionToMainView()
{
    finishTransitions();
    // Only the movie view goes at once. The backdrop, and a still if there is one, must last until
    // the first stage has faded them out.
    if (m_aniMovieView) {
        pauseSearchMovie();
        m_aniMovieView->setMovie(nullptr);
        delete m_aniMovieView.data();
    }
    m_summaryView->show();
    QWidget *d = deviceView();
    QWidget *t = m_toolView;
    // The stage's function runs later, when the backdrop may have been deleted. The guarded
    // pointer is then null and the fade is left out.
    QPointer<ui::ColorView> backdrop = m_aniMovieSuperview;
    const bool animated = showToolAnimations();
    TransitionRunner::Stage frames{[d, t, backdrop] {
                                       Descriptions out;
                                       if (d) {
                                           // Frames are y-up, so the container's height is the
                                           // coordinate of its top edge.
                                           const double top = d->parentWidget()->height();
                                           const auto f = rstransitions::toMainView(
                                               toRS(viewFrame(t)), toRS(viewFrame(d)), top);
                                           out << moveDesc(d, f.device) << moveDesc(t, f.tool);
                                       }
                                       if (backdrop)
                                           out << fadeDesc(backdrop, ViewAnimationEffect::FadeOut);
                                       return out;
                                   },
                                   [this] {
                                       delete m_aniStillView.data();
                                       delete m_aniMovieSuperview.data();
                                   }};
    // Second stage, after the panels are in place: the tabs fade into the summary.
    TransitionRunner::Stage swap{[this] {
                                     return Descriptions{
                                         fadeDesc(m_summaryView, ViewAnimationEffect::FadeIn),
                                         fadeDesc(m_tabsView, ViewAnimationEffect::FadeOut)};
                                 },
                                 [this] {
                                     m_tabsView->hide();
                                     // The tabs leave the stage but are not deleted;
                                     // transitionToSearchTabs puts them back for the next search.
                                     m_tabsView->setParent(nullptr);
                                     m_summaryView->show();
                                 }};
    m_transitions->run({frames, swap}, animated);
}

// --- Archive and delete -----------------------------------------------------------------------------

void AniRecoverSpaceDelegate::transitionToArchive()
{
    finishTransitions();
    QWidget *d = deviceView();
    QWidget *t = m_toolView;
    const bool animated = showToolAnimations();
    // Removes the views of an earlier archive run, so that there is never more than one backdrop
    // under the device panel.
    releaseArchiveViews();
    if (d) {
        // Computed now and not inside the stage, because the backdrop must already stand at its
        // starting frame before anything moves. The same result is then captured by value for the
        // animation.
        const auto f = rstransitions::toArchive(toRS(viewFrame(t)), toRS(viewFrame(d)));
        m_aniArchiveSuperview = new ui::ColorView(Qt::black);
        m_aniArchiveSuperview->setObjectName("rsArchiveBackdrop");
        setViewFrame(m_aniArchiveSuperview, toQt(f.archive.from));
        // A sibling of the device view, not a child, and stacked below it, so the device view
        // covers it wherever they overlap.
        addSubview(d->parentWidget(), m_aniArchiveSuperview, d, Place::Below);
        setResizeMask(m_aniArchiveSuperview, Resize::Width | Resize::Height);
        const QRectF bounds = boundsOf(m_aniArchiveSuperview);
        if (animated) {
            m_aniArchiveView = new ui::KRQCView(m_aniArchiveSuperview);
            m_aniArchiveView->setObjectName("rsArchiveView");
            setViewFrame(m_aniArchiveView, bounds);
            setResizeMask(m_aniArchiveView, Resize::Width | Resize::Height);
            m_aniArchiveView->show();
        } else {
            // Without animations the archive and the names going into it
            // stand still.
            m_aniPlaceholder = buildAnimationsOff(kRSArchivingName);
            setViewFrame(m_aniPlaceholder, bounds);
            addSubview(m_aniArchiveSuperview, m_aniPlaceholder);
            setResizeMask(m_aniPlaceholder, Resize::Width | Resize::Height);
            m_aniPlaceholder->start();
        }
        QPointer<ui::ColorView> a = m_aniArchiveSuperview;
        m_transitions->run({{[t, d, a, f] {
                                 return Descriptions{moveDesc(t, f.tool),
                                                     moveDesc(d, f.device),
                                                     moveDesc(a, f.archive)};
                             },
                             {}}},
                           animated);
        // Darkening and the resize mask belong together with the way back:
        // transitionToMainViewFromArchive undoes both. A change to one side needs the matching
        // change to the other.
        host()->darkenDeviceInfoBackground(true);
        setResizeMask(d, Resize::Width | Resize::TopMargin);
    }
    m_tabsView->hide();
    m_tabsView->setParent(nullptr);
    if (m_aniArchiveView) {
        m_aniArchiveView->loadComposition(kRSArchivingName);
        if (ui::Composition *c = m_aniArchiveView->composition()) {
            // The inputs are set before rendering starts, so that the first frame already uses
            // them.
            c->setValueForInputKey("TestMode", false);
            c->setValueForInputKey("StringArray", QStringList{QString()});
        }
        // Zero stands for "no names shown yet" and lets the next aniPopArchivedFile through
        // without waiting for a cycle to pass.
        m_aniArchiveCycle = 0;
        m_aniArchiveView->startRendering();
    } else if (ui::KRQCView *still = stillViewOf(m_aniPlaceholder)) {
        if (ui::Composition *c = still->composition()) {
            c->setValueForInputKey("TestMode", false);
            c->setValueForInputKey("StringArray", QStringList{QString()});
        }
        m_aniArchiveCycle = 0;
        still->showStillFrame(0);
    }
}

// Rendering is stopped before the views are deleted, and the backdrop, their parent, goes last.
// Missing views are skipped, so this also serves as the clean-up before new ones are built.
void AniRecoverSpaceDelegate::releaseArchiveViews()
{
    if (m_aniArchiveView)
        m_aniArchiveView->stopRendering();
    if (m_aniPlaceholder)
        m_aniPlaceholder->stop();
    delete m_aniArchiveView.data();
    delete m_aniPlaceholder.data();
    delete m_aniArchiveSuperview.data();
}

void AniRecoverSpaceDelegate::transitionToMainViewFromArchive()
{
    finishTransitions();
    QWidget *d = deviceView();
    QWidget *t = m_toolView;
    const bool animated = showToolAnimations();
    // Paused and not released: the picture should stand still while its backdrop moves away. The
    // views are deleted in the stage's ending.
    if (m_aniArchiveView)
        m_aniArchiveView->pauseRendering();
    m_summaryView->show();
    if (d) {
        host()->darkenDeviceInfoBackground(false);
        setResizeMask(d, Resize::Width | Resize::BottomMargin);
        QWidget *a = m_aniArchiveSuperview;
        // Without a backdrop the tool view takes the height it had.
        const RSFrame archive = a ? toRS(viewFrame(a)) : RSFrame{0, 0, 0, viewFrame(t).height()};
        const auto f
            = rstransitions::toMainViewFromArchive(toRS(viewFrame(t)), toRS(viewFrame(d)), archive);
        // The tool view is placed at the computed start frame first; the device view gets just its
        // end frame.
        Descriptions moves{moveDesc(t, f.tool, true), moveDesc(d, f.device)};
        // Without animations the backdrop need not move, as the ending deletes it anyway.
        if (a && animated)
            moves << moveDesc(a, f.archive);
        m_transitions->run({{[moves] { return moves; },
                             [this] {
                                 releaseArchiveViews();
                                 // The state changes only after the archive views are gone.
                                 // Without a device panel there is no stage to wait for, and the
                                 // other branch does both steps directly.
                                 m_run->setUIState(0);
                             }}},
                           animated);
    } else {
        releaseArchiveViews();
        m_run->setUIState(0);
    }
}

// Only the panels' frames change here, so without a device panel there is nothing to do. The
// device view's mask is changed to let its top margin give, and transitionToMainViewFromDelete
// sets it back.
void AniRecoverSpaceDelegate::transitionToDelete()
{
    finishTransitions();
    QWidget *d = deviceView();
    QWidget *t = m_toolView;
    if (!d)
        return;
    setResizeMask(d, Resize::Width | Resize::TopMargin);
    const auto f = rstransitions::toDelete(toRS(viewFrame(t)), toRS(viewFrame(d)));
    // These two always move through the kit's view animation (which is
    // animated whenever the application animates its views).
    m_transitions->run({{[t, d, f] {
                             return Descriptions{moveDesc(d, f.device, true), moveDesc(t, f.tool)};
                         },
                         {}}},
                       ui::showAnimatedMenu());
}

// Views and state are switched at once, before the check for the device panel, so the summary
// comes back even when nothing can move. This differs from the way back from the archive, where
// the state waits for the end of the animation.
void AniRecoverSpaceDelegate::transitionToMainViewFromDelete()
{
    finishTransitions();
    QWidget *d = deviceView();
    QWidget *t = m_toolView;
    m_summaryView->show();
    m_tabsView->hide();
    m_tabsView->setParent(nullptr);
    m_run->setUIState(0);
    if (!d)
        return;
    setResizeMask(d, Resize::Width | Resize::BottomMargin);
    // Both stages are computed from the frames as they are now, before the first has moved
    // anything. The second therefore places the device view at its own start frame instead of
    // going on from where the first left it.
    const auto stages = rstransitions::toMainViewFromDelete(toRS(viewFrame(t)), toRS(viewFrame(d)));
    const RSTransitionFrames first = stages[0], second = stages[1];
    m_transitions->run(
        {{[t, d, first] {
              return Descriptions{moveDesc(d, first.device), moveDesc(t, first.tool)};
          },
          {}},
         {[t, d, second] {
              return Descriptions{moveDesc(d, second.device, true), moveDesc(t, second.tool)};
          },
          {}}},
        ui::showAnimatedMenu());
}

// --- File flight ------------------------------------------------------------------------------------

void AniRecoverSpaceDelegate::animateFileToTab(const std::string &path, RSSearchController *plan)
{
    // Without a plan, or without a tab for its tag, no name flies.
    if (RSTabButtonView *tab = plan ? tabButton(plan->tag()) : nullptr)
        animateFile(QString::fromStdString(path), tab);
}

// The time in the movie's loop from which the flight's starting point is derived. Without a source
// it is random, from 0.0 to 99.9 in steps of a tenth: a draw of 437 gives 43.7.
double AniRecoverSpaceDelegate::movieLoopTime()
{
    if (m_loopTimeSource)
        return m_loopTimeSource();
    return double(QRandomGenerator::global()->bounded(1000)) / 10.0;
}

// Sets up one flight and schedules its first tick; updateAniWindow carries it on and
// killFileAnimation ends it. Only one name flies at a time: a file found while m_flightTimer is
// set is dropped, not queued. There is also no flight without a movie backdrop to start from or
// while the window is minimized.
void AniRecoverSpaceDelegate::animateFile(const QString &path, QWidget *tabButton)
{
    QWidget *window = host() ? host()->window() : nullptr;
    QWidget *content = host() ? host()->outlets().contentView : nullptr;
    if (!kr::richGraphics() || m_flightTimer || !window || !content || window->isMinimized()
        || !m_aniMovieSuperview || !tabButton)
        return;
    // The overlay and its label are built for the first flight and reused by later ones, which is
    // why colour, text and opacity are all set again below. The opacity effect installed here is
    // what the static casts later count on.
    if (!m_aniWindow) {
        m_aniWindow = new RSAniWindow(window);
        m_aniWindow->setObjectName("rsAniWindow");
        m_aniTextField = new QLabel(m_aniWindow);
        m_aniTextField->setObjectName("rsAniText");
        m_aniTextField->resize(200, 17);
        m_aniTextField->setGraphicsEffect(new QGraphicsOpacityEffect(m_aniTextField));
    }
    const QSizeF text = m_aniTextField->size();
    const QRectF movie = frameInContent(m_aniMovieSuperview, content);
    const RSPoint start
        = rstransitions::flightStart(toRS(movie), text.width(), text.height(), movieLoopTime());
    const QRectF tab = frameInContent(tabButton, content);
    m_aniStart = QPointF(start.x, start.y);
    // Two units in from the tab's left edge, at its bottom: a tab at (120, 460) gives (122, 460).
    m_aniEnd = QPointF(tab.x() + 2, tab.y());
    m_aniStartTime = now();
    // Over the main window's content, in its coordinates.
    m_aniWindow->setGeometry(QRect(content->mapToGlobal(QPoint(0, 0)), content->size()));
    // The name starts over the black backdrop. This must be set before originForProgress is
    // called, which turns the text black along the way.
    m_isWhite = true;
    QPalette palette = m_aniTextField->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    m_aniTextField->setPalette(palette);
    // Only the last suffix is dropped: "notes.old.txt" flies as "notes.old".
    m_aniTextField->setText(QFileInfo(path).completeBaseName());
    // Fully transparent and in position before the overlay is shown, so the name does not flash up
    // at the place of the last flight.
    static_cast<QGraphicsOpacityEffect *>(m_aniTextField->graphicsEffect())->setOpacity(0.0);
    const QPointF origin = originForProgress(0.0);
    ui::setFrame(m_aniTextField, QRectF(origin, text));
    m_aniWindow->show();
    m_aniWindow->raise();
    // Set before the tick is scheduled, as updateAniWindow does nothing without it.
    m_flightTimer = true;
    DelayedCalls::main().perform(this, kFlightTick, kFlightInterval, [this] { updateAniWindow(); });
}

// Besides computing the position, this changes the text's colour, once per flight. The test
// compares the distance fallen with half the movie's height: from y 300 to 100 with a movie 161
// high, 200 * q must exceed 80, so the text turns black when q passes 0.4.
QPointF AniRecoverSpaceDelegate::originForProgress(double progress)
{
    double q = 0;
    const RSPoint at = rstransitions::originForProgress(
        progress, {m_aniStart.x(), m_aniStart.y()}, {m_aniEnd.x(), m_aniEnd.y()}, &q);
    if (m_isWhite && m_aniMovieSuperview
        && (m_aniStart.y() - m_aniEnd.y()) * q > std::floor(m_aniMovieSuperview->height() / 2.0)) {
        // It has left the dark movie.
        m_isWhite = false;
        if (m_aniTextField) {
            QPalette palette = m_aniTextField->palette();
            palette.setColor(QPalette::WindowText, Qt::black);
            m_aniTextField->setPalette(palette);
        }
    }
    return {at.x, at.y};
}

// One tick. Each call schedules just the next one, so the flight ends as soon as a tick does not
// reschedule.
void AniRecoverSpaceDelegate::updateAniWindow()
{
    if (!m_flightTimer || !m_aniTextField)
        return;
    // Share of the flight that has passed: 0.5 s after the start gives 0.2. Above 1 the flight is
    // over, and the last position drawn is that of the tick before.
    const double p = (now() - m_aniStartTime) / kFlightDuration;
    if (p > 1) {
        killFileAnimation();
        return;
    }
    auto *opacity = static_cast<QGraphicsOpacityEffect *>(m_aniTextField->graphicsEffect());
    opacity->setOpacity(rstransitions::flightOpacity(p));
    ui::setFrame(m_aniTextField, QRectF(originForProgress(p), m_aniTextField->size()));
    DelayedCalls::main().perform(this, kFlightTick, kFlightInterval, [this] { updateAniWindow(); });
}

// Ends the flight at its goal or earlier. Clearing the flag lets animateFile start the next one;
// the overlay is only hidden, to be used again.
void AniRecoverSpaceDelegate::killFileAnimation()
{
    DelayedCalls::main().cancel(this, kFlightTick);
    m_flightTimer = false;
    if (m_aniWindow)
        m_aniWindow->hide();
}

// --- Archive names ---------------------------------------------------------------------------------

void AniRecoverSpaceDelegate::showItem(const std::string &path)
{
    // The name list is updated for every path, even an empty one; the overview changes only for a
    // path that is not empty.
    const QString item = QString::fromStdString(path);
    aniPopArchivedFile(item);
    if (host() && !item.isEmpty())
        host()->setOverview(applicationSide().overviewForPath(item),
                            applicationSide().iconForPath(item),
                            QString());
}

// Goes back from the single item of showItem to what the run is about: its folder if it has one,
// otherwise the selected media.
void AniRecoverSpaceDelegate::resetOverviewInfo()
{
    if (const auto &folder = m_run->folder())
        ToolDelegate::setFiles({QString::fromStdString(*folder)});
    else if (host())
        host()->updateWithMedia(host()->selectedMedia());
}

// Takes a finished file off the list and, at most once per animation cycle, hands the first names
// left to the composition. The list is trimmed before the cycle check, so a call that returns
// early still counts, and its change shows up with the next update.
void AniRecoverSpaceDelegate::aniPopArchivedFile(const QString &path)
{
    // The names go to the archive animation, or to its still picture.
    ui::KRQCView *still = m_aniArchiveView ? nullptr : stillViewOf(m_aniPlaceholder);
    ui::KRQCView *view = m_aniArchiveView ? m_aniArchiveView.data() : still;
    ui::Composition *c = view ? view->composition() : nullptr;
    if (!c)
        return;
    // The last eight stay on show.
    if (m_aniArchivedFiles.size() >= 9)
        m_aniArchivedFiles.removeAll(path);
    // m_aniArchiveCycle holds the time of the last update, not a length. With a cycle of 4 s and
    // an update at 100, a call at 102 changes nothing and one at 104 does. If the output gives no
    // number, the cycle is 0 and each call updates.
    const double cycle = c->valueForOutputKey("CycleLength").toDouble();
    const double at = now();
    if (m_aniArchiveCycle > 0 && at - m_aniArchiveCycle < cycle)
        return;
    std::vector<std::string> names;
    for (const QString &file : m_aniArchivedFiles.mid(0, 8))
        names.push_back(QFileInfo(file).fileName().toStdString());
    c->setValueForInputKey(
        "StringArray", QStringList{QString::fromStdString(rstransitions::archiveNamesText(names))});
    m_aniArchiveCycle = at;
    // The running animation picks up the new names itself; the still picture must be drawn again.
    if (still)
        still->showStillFrame(0);
}

} // namespace kr::app
