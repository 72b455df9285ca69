/*
 * Moves, fades and reveals widgets over time. KRViewAnimation steps a list of targets from a
 * timer, with progress taken from a clock; each step goes through setCurrentProgress, and finish()
 * ends the run. AnimationHelper builds such animations from views and target frames, or places the
 * views at once when animation is switched off. RevealTransition works separately, uncovering or
 * covering one widget with a growing or shrinking mask.
 */
#include "uikit/viewanimation.h"

#include "uikit/imageview.h"
#include "uikit/kitview.h"

#include <QEasingCurve>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainter>
#include <QWidget>

#include <cmath>

namespace kr::ui {

namespace {

// Read by AnimationHelper::scrollViews. While it is false, views are put at their final frames
// without animation.
bool g_showAnimatedMenu = false;

QWidget *asWidget(QObject *target)
{
    return qobject_cast<QWidget *>(target);
}

QImage snapshot(QWidget *view)
{
    // grab() also renders a hidden widget, which the fades rely on because they hide the target
    // behind its cover.
    return view->grab(QRect(QPoint(0, 0), view->size())).toImage();
}

} // namespace

bool showAnimatedMenu()
{
    return g_showAnimatedMenu;
}

void setShowAnimatedMenu(bool on)
{
    g_showAnimatedMenu = on;
}

KRViewAnimation::KRViewAnimation(const QList<ViewAnimationDescription> &viewAnimations,
                                 QObject *parent)
    : QObject(parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    // The interval only sets how often steps come. Progress is measured from m_clock, so a late
    // tick jumps further ahead instead of lengthening the animation.
    m_timer.setInterval(int(1000.0 / kFrameRate));
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    setViewAnimations(viewAnimations);
}

KRViewAnimation::~KRViewAnimation()
{
    if (m_loop)
        m_loop->quit();
    // Covers are children of the target's parent, not of this object, so they must be deleted
    // here. Their QPointers are null if the parent has already destroyed them.
    for (const QPointer<ImageView> &cover : std::as_const(m_fadeViews))
        delete cover.data();
}

void KRViewAnimation::setViewAnimations(const QList<ViewAnimationDescription> &viewAnimations)
{
    m_viewAnimations.clear();
    m_views.clear();
    for (const ViewAnimationDescription &description : viewAnimations) {
        ViewAnimationDescription copy = description;
        QWidget *target = asWidget(copy.target);
        // Targets that are null or not widgets are dropped, so indexes into m_viewAnimations can
        // differ from those of the list passed in.
        if (!target)
            continue;
        m_views.append(copy.target);
        // A missing frame is taken from the widget as it is now, not when the animation starts.
        // With both missing the target stays in place and can still fade.
        if (!copy.startFrame)
            copy.startFrame = frameOf(target);
        if (!copy.endFrame)
            copy.endFrame = frameOf(target);
        m_viewAnimations.append(copy);
    }
}

QRectF KRViewAnimation::originalFrameForView(const QObject *target) const
{
    for (const ViewAnimationDescription &description : m_viewAnimations) {
        // The null test keeps a null query from matching an entry whose target is gone. If a
        // target is listed twice, the first entry's frames win.
        if (target && description.target == target)
            return description.startFrame.value_or(QRectF());
    }
    return QRectF();
}

QRectF KRViewAnimation::destinationFrameForView(const QObject *target) const
{
    for (const ViewAnimationDescription &description : m_viewAnimations) {
        if (target && description.target == target)
            return description.endFrame.value_or(QRectF());
    }
    return QRectF();
}

QRectF KRViewAnimation::frameForView(const QObject *target, float progress) const
{
    if (!target)
        return QRectF();
    const QRectF from = originalFrameForView(target);
    const QRectF to = destinationFrameForView(target);
    // Each component is rounded to a whole number on its own, halves away from zero: from 10 to 15
    // at 0.5 gives 12.5, so 13.
    const auto step = [progress](double a, double b) { return std::round(a + (b - a) * progress); };
    return QRectF(step(from.x(), to.x()),
                  step(from.y(), to.y()),
                  step(from.width(), to.width()),
                  step(from.height(), to.height()));
}

// Maps the raw progress through the chosen curve; at 0.5 EaseIn gives about 0.29 and EaseOut about
// 0.71. Only frames use this value, as the fades follow m_progress directly.
float KRViewAnimation::currentValue() const
{
    QEasingCurve::Type type = QEasingCurve::Linear;
    switch (m_curve) {
    case AnimationCurve::EaseInOut:
        type = QEasingCurve::InOutSine;
        break;
    case AnimationCurve::EaseIn:
        type = QEasingCurve::InSine;
        break;
    case AnimationCurve::EaseOut:
        type = QEasingCurve::OutSine;
        break;
    case AnimationCurve::Linear:
        break;
    }
    return float(QEasingCurve(type).valueForProgress(m_progress));
}

ImageView *KRViewAnimation::fadeCover(int index) const
{
    return m_fadeViews.value(index);
}

void KRViewAnimation::removeCover(int index)
{
    // Covers and their images are keyed by index in m_viewAnimations. With no cover at the index
    // this deletes null, which does nothing.
    delete m_fadeViews.take(index).data();
    m_fadeImages.remove(index);
}

// Applies one step to each target still alive: its frame first, then its fade. Windows fade
// through their opacity. Child widgets are hidden and replaced by a cover, an ImageView that shows
// a snapshot at the current strength. Reaching 1 removes the covers and settles the final
// visibility.
void KRViewAnimation::setCurrentProgress(float progress)
{
    m_progress = std::clamp(progress, 0.0f, 1.0f);
    const float value = currentValue();
    const bool done = m_progress >= 1.0f;
    QList<QWidget *> marked;

    for (int i = 0; i < m_viewAnimations.size(); ++i) {
        const ViewAnimationDescription &description = m_viewAnimations[i];
        QWidget *target = asWidget(description.target);
        if (!target)
            continue; // gone since the animation was made
        const QRectF frame = frameForView(target, value);
        setFrame(target, frame);
        if (target->isWindow())
            target->repaint();

        if (description.effect) {
            const bool fadeOut = *description.effect == ViewAnimationEffect::FadeOut;
            if (target->isWindow()) {
                if (!fadeOut) {
                    if (!target->isVisible()) {
                        // Made transparent before show(), so the window cannot flash at full
                        // opacity; later steps raise it.
                        target->setWindowOpacity(0.0);
                        target->show();
                        target->raise();
                    } else {
                        target->setWindowOpacity(m_progress);
                    }
                } else if (done) {
                    target->setWindowOpacity(0.0);
                    // Without this option the window stays shown but fully transparent.
                    if (m_ordersOutFadedWindows)
                        target->hide();
                } else {
                    target->setWindowOpacity(1.0 - m_progress);
                }
            } else if (QWidget *superview = target->parentWidget()) {
                bool created = false;
                // True on the first step for this entry, and again if something has shown the
                // target meanwhile; a fresh snapshot and cover are then made. Hiding the target
                // below sends the following steps to the branch that only redraws the cover.
                if (!target->isHidden() || !m_fadeViews.value(i)) {
                    removeCover(i);
                    const QImage content = snapshot(target);
                    m_fadeImages[i] = content;
                    auto *cover = new ImageView(superview);
                    setFrame(cover, frame);
                    // A fade-in starts from nothing, so its cover stays empty until the next step
                    // draws into it.
                    cover->setImage(fadeOut ? content : QImage());
                    // Directly above the target.
                    cover->stackUnder(target);
                    // The line before puts the cover just beneath the target; this one swaps the
                    // two, so no other sibling ends up between them.
                    target->stackUnder(cover);
                    cover->show();
                    m_fadeViews[i] = cover;
                    target->hide();
                    created = true;
                }
                if (done) {
                    // Also when the cover was made in this very step, so a
                    // stopped animation never leaves one behind.
                    removeCover(i);
                    // A faded-out target stays hidden, as it was when its cover was made.
                    if (!fadeOut)
                        target->show();
                } else if (!created) {
                    QImage content = m_fadeImages.value(i);
                    // Takes a new picture of the hidden target at each step, so changes in its
                    // content show during the fade, at the cost of rendering it each time.
                    if (m_continuouslyUpdatesFadingViews) {
                        content = snapshot(target);
                        m_fadeImages[i] = content;
                    }
                    QImage faded(frame.size().toSize(), QImage::Format_ARGB32_Premultiplied);
                    faded.fill(Qt::transparent);
                    // A frame with no width or height gives a null image, which QPainter cannot
                    // paint on; the cover then simply gets that empty image.
                    if (!faded.isNull()) {
                        QPainter painter(&faded);
                        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
                        // At progress 0.25 a fade-out draws at 0.75 and a fade-in at 0.25.
                        painter.setOpacity(fadeOut ? 1.0 - m_progress : m_progress);
                        // At the image's origin: its bottom-left corner in a
                        // y-up view, its top-left in a flipped one.
                        const double y
                            = isFlippedView(target) ? 0.0 : faded.height() - content.height();
                        // The snapshot is not scaled to the frame. With a frame 40 high and a
                        // snapshot 30 high, y is 10 in an unflipped view, which lines up the
                        // bottom edges.
                        painter.drawImage(QPointF(0, y), content);
                    }
                    ImageView *cover = m_fadeViews.value(i);
                    cover->setImage(faded);
                    setFrame(cover, frame);
                }
            }
        }
        // Each parent is collected once, so siblings moving together cause one repaint after all
        // of them are in place.
        if (!target->isWindow() && target->parentWidget()
            && !marked.contains(target->parentWidget()))
            marked.append(target->parentWidget());
    }
    for (QWidget *superview : std::as_const(marked))
        superview->repaint();
}

void KRViewAnimation::startAnimation()
{
    if (m_running)
        return;
    m_running = true;
    m_progress = 0.0f;
    // Jumps straight to the end state without clock or timer; this also keeps a zero duration out
    // of the division in tick().
    if (m_duration <= 0.0) {
        setCurrentProgress(1.0f);
        finish();
        return;
    }
    m_clock.start();
    m_timer.start();
    // A nested event loop holds the caller here until finish() quits it. Timers still fire inside
    // it, while user input is left waiting until the loop ends.
    if (m_blockingMode == AnimationBlockingMode::Blocking) {
        QEventLoop loop;
        m_loop = &loop;
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        m_loop = nullptr;
    }
}

void KRViewAnimation::stopAnimation()
{
    if (!m_running)
        return;
    // Stopping completes the animation instead of freezing it: targets land on their end frames
    // and covers are removed.
    setCurrentProgress(1.0f);
    finish();
}

void KRViewAnimation::tick()
{
    const double elapsed = m_clock.nsecsElapsed() / 1e9;
    // With a duration of 0.5 s, 0.125 s elapsed gives 0.25. The cap makes the last step land
    // exactly on 1.
    const float progress = float(std::min(1.0, elapsed / m_duration));
    setCurrentProgress(progress);
    if (progress >= 1.0f)
        finish();
}

void KRViewAnimation::finish()
{
    m_timer.stop();
    m_running = false;
    if (m_loop)
        m_loop->quit();
    // Deletion is deferred because callers such as tick() are still running in this object.
    if (m_deleteWhenFinished)
        deleteLater();
}

QPointer<KRViewAnimation>
AnimationHelper::scrollView(QWidget *view, const QPointF &origin, AnimationBlockingMode mode)
{
    return scrollView(view, origin, kDefaultDuration, mode);
}

QPointer<KRViewAnimation> AnimationHelper::scrollView(QWidget *view,
                                                      const QPointF &origin,
                                                      double duration,
                                                      AnimationBlockingMode mode)
{
    if (!view)
        return nullptr;
    // Only the position changes; the size is the view's current one.
    return scrollViews({view}, {QRectF(origin, frameOf(view).size())}, duration, mode);
}

QPointer<KRViewAnimation> AnimationHelper::scrollViews(const QList<QWidget *> &views,
                                                       const QList<QRectF> &frames)
{
    return scrollViews(views, frames, AnimationBlockingMode::Blocking);
}

QPointer<KRViewAnimation> AnimationHelper::scrollViews(const QList<QWidget *> &views,
                                                       const QList<QRectF> &frames,
                                                       AnimationBlockingMode mode)
{
    return scrollViews(views, frames, kDefaultDuration, mode);
}

QPointer<KRViewAnimation> AnimationHelper::scrollViews(const QList<QWidget *> &views,
                                                       const QList<QRectF> &frames,
                                                       double duration,
                                                       AnimationBlockingMode mode)
{
    // Surplus frames are ignored, but too few make the call do nothing.
    if (views.isEmpty() || frames.size() < views.size())
        return nullptr;
    // The views are still moved here, so a null result means that no animation is running, not
    // that the call failed.
    if (!showAnimatedMenu() || duration <= 0.0) {
        for (int i = 0; i < views.size(); ++i)
            setFrame(views[i], frames[i]);
        return nullptr;
    }
    // Holding Shift plays the animation ten times slower: 0.2 s becomes 2 s.
    if (QGuiApplication::keyboardModifiers() & Qt::ShiftModifier)
        duration *= 10.0;

    QList<ViewAnimationDescription> descriptions;
    for (int i = 0; i < views.size(); ++i) {
        if (!views[i])
            continue;
        const QRectF current = frameOf(views[i]);
        // Views already at their frame are left out; if that leaves none, nothing is started and a
        // blocking call returns at once.
        if (current != frames[i])
            descriptions.append(ViewAnimationDescription{views[i], current, frames[i], {}});
    }
    if (descriptions.isEmpty())
        return nullptr;

    auto *animation = new KRViewAnimation(descriptions);
    animation->setAnimationCurve(AnimationCurve::EaseInOut);
    animation->setAnimationBlockingMode(mode);
    animation->setDuration(duration);
    if (mode == AnimationBlockingMode::Blocking) {
        // Returns only once the nested loop has ended, so the animation can be deleted directly.
        animation->startAnimation();
        delete animation;
        return nullptr;
    }
    // The animation has no parent and deletes itself after its last step; the returned QPointer
    // then turns null.
    animation->setDeletesWhenFinished(true);
    QPointer<KRViewAnimation> running(animation);
    animation->startAnimation();
    return running;
}

QPointer<KRViewAnimation> AnimationHelper::animateViews(const QList<QWidget *> &views,
                                                        const QVariantList &frames)
{
    return animateViews(views, frames, kDefaultDuration, AnimationBlockingMode::Blocking);
}

QPointer<KRViewAnimation> AnimationHelper::animateViews(const QList<QWidget *> &views,
                                                        const QVariantList &frames,
                                                        double duration,
                                                        AnimationBlockingMode mode)
{
    QList<QRectF> rects;
    for (const QVariant &frame : frames) {
        // The type must be exactly QRectF. A QRect, or any other type, rejects the whole call
        // before a single view has moved.
        if (frame.metaType() != QMetaType::fromType<QRectF>())
            return nullptr;
        rects.append(frame.toRectF());
    }
    return scrollViews(views, rects, duration, mode);
}

RevealTransition::RevealTransition(QWidget *view, From from, bool orderingIn, double seconds)
    : QObject(view)
    , m_view(view)
    , m_from(from)
    , m_in(orderingIn)
    , m_seconds(std::max(seconds, 0.0))
{
    m_timer.setInterval(int(1000 / KRViewAnimation::kFrameRate));
    connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
}

QRect RevealTransition::visiblePart(double progress) const
{
    if (!m_view)
        return QRect();
    const double p = std::clamp(progress, 0.0, 1.0);
    const int w = m_view->width();
    const int h = m_view->height();
    // Ordering in, the shown part grows from the edge; ordering out, the
    // covered part grows from it.
    const int shown = int(std::lround(h * (m_in ? p : 1.0 - p)));
    const bool anchoredAtTop = (m_from == From::Top) == m_in;
    return anchoredAtTop ? QRect(0, 0, w, shown) : QRect(0, h - shown, w, shown);
}

void RevealTransition::setProgress(double progress)
{
    if (!m_view)
        return;
    if (progress >= 1.0) {
        // The mask goes at the end in both directions, so a view that was ordered out appears
        // whole when it is next shown.
        m_view->clearMask();
        if (!m_in)
            m_view->hide();
        return;
    }
    const QRect part = visiblePart(progress);
    // An empty mask would show everything: a one-pixel strip stands in.
    m_view->setMask(part.isEmpty() ? QRegion(part.x(), part.y(), part.width(), 1) : QRegion(part));
    // Shown only after the mask is set, so the full view does not flash up first.
    if (m_in)
        m_view->show();
}

void RevealTransition::start()
{
    if (!m_view)
        return;
    if (m_seconds <= 0) {
        setProgress(1.0);
        return;
    }
    // Applies the starting mask at once instead of waiting for the first tick.
    setProgress(0.0);
    m_clock.start();
    m_timer.start();
}

void RevealTransition::tick()
{
    // start() runs the timer only for a positive m_seconds, so the divisor is never zero.
    const double progress = double(m_clock.elapsed()) / (m_seconds * 1000.0);
    if (progress >= 1.0)
        m_timer.stop();
    setProgress(progress);
}

} // namespace kr::ui
