#pragma once

// View animation: all moving layout of the main application goes through
// AnimationHelper, which places views at new frames at once or, when the
// application's animated-menu switch is on, through a KRViewAnimation that
// moves windows and views between a start and an end frame and can fade
// them in or out. Frames are those of kitview.h (a view's in its parent's
// coordinates, y-up unless the parent is flipped). Main thread only;
// animations run on the main event loop.

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <optional>

class QEventLoop;
class QWidget;

namespace kr::ui {

class ImageView;

// The application's animated-menu switch (the machine can animate and the
// user wants animations). Off until the application sets it.
bool showAnimatedMenu();
void setShowAnimatedMenu(bool on);

enum class ViewAnimationEffect { FadeIn, FadeOut };

// One target of a view animation: a window or a view. A description whose
// target is anything else is ignored.
struct ViewAnimationDescription
{
    QPointer<QObject> target;
    std::optional<QRectF> startFrame;
    std::optional<QRectF> endFrame;
    std::optional<ViewAnimationEffect> effect;
};

enum class AnimationCurve { EaseInOut, EaseIn, EaseOut, Linear };

// Blocking: startAnimation returns when the animation has ended.
// NonBlocking: it returns at once and the animation runs on the event loop.
enum class AnimationBlockingMode : int { Blocking = 0, NonBlocking = 1 };

class KRViewAnimation : public QObject
{
public:
    // Defaults: 0.5 s, ease-in-out, non-blocking, both flags on, a progress
    // mark at 1.0.
    explicit KRViewAnimation(const QList<ViewAnimationDescription> &viewAnimations = {},
                             QObject *parent = nullptr);
    ~KRViewAnimation() override;

    // Keeps the descriptions whose target is a window or a view, with any
    // missing frame set to the target's current frame.
    void setViewAnimations(const QList<ViewAnimationDescription> &viewAnimations);
    const QList<ViewAnimationDescription> &viewAnimations() const { return m_viewAnimations; }

    // start + (end - start) * progress, each component rounded to a whole
    // number (halves away from zero); the zero rectangle for null.
    QRectF frameForView(const QObject *target, float progress) const;
    // The start or end frame of the first description of `target`; the zero
    // rectangle when there is none.
    QRectF originalFrameForView(const QObject *target) const;
    QRectF destinationFrameForView(const QObject *target) const;

    bool continuouslyUpdatesFadingViews() const { return m_continuouslyUpdatesFadingViews; }
    void setContinuouslyUpdateFadingViews(bool on) { m_continuouslyUpdatesFadingViews = on; }
    bool ordersOutFadedWindows() const { return m_ordersOutFadedWindows; }
    void setOrdersOutFadedWindows(bool on) { m_ordersOutFadedWindows = on; }

    // The timed-animation part.
    double duration() const { return m_duration; }
    void setDuration(double seconds) { m_duration = seconds; }
    AnimationCurve animationCurve() const { return m_curve; }
    void setAnimationCurve(AnimationCurve curve) { m_curve = curve; }
    AnimationBlockingMode animationBlockingMode() const { return m_blockingMode; }
    void setAnimationBlockingMode(AnimationBlockingMode mode) { m_blockingMode = mode; }
    const QList<float> &progressMarks() const { return m_progressMarks; }
    // Steps per second while running.
    static constexpr double kFrameRate = 60.0;

    void startAnimation();
    // When running: stops and applies progress 1.0, so every target ends in
    // its end state and no fade cover is left.
    void stopAnimation();
    bool isAnimating() const { return m_running; }
    float currentProgress() const { return m_progress; }
    // The progress after the curve.
    float currentValue() const;

    // One step of the animation at raw progress `progress` (0..1).
    void setCurrentProgress(float progress);

    // The view covering description `index` during a fade, or null.
    ImageView *fadeCover(int index) const;

    // Deletes the animation (later) once it has ended or been stopped.
    void setDeletesWhenFinished(bool on) { m_deleteWhenFinished = on; }

private:
    void tick();
    void finish();
    void removeCover(int index);

    QList<ViewAnimationDescription> m_viewAnimations;
    QList<QPointer<QObject>> m_views;
    QMap<int, QPointer<ImageView>> m_fadeViews;
    QMap<int, QImage> m_fadeImages;
    bool m_continuouslyUpdatesFadingViews = true;
    bool m_ordersOutFadedWindows = true;

    double m_duration = 0.5;
    AnimationCurve m_curve = AnimationCurve::EaseInOut;
    AnimationBlockingMode m_blockingMode = AnimationBlockingMode::NonBlocking;
    QList<float> m_progressMarks{1.0f};
    float m_progress = 0.0f;
    bool m_running = false;
    bool m_deleteWhenFinished = false;
    QTimer m_timer;
    QElapsedTimer m_clock;
    QEventLoop *m_loop = nullptr;
};

// Class operations that move views to new frames, animated only when the
// animated-menu switch is on. Views and rectangles pair up by index; with no
// views, or fewer rectangles than views, nothing moves. Each answers the
// animation left running in non-blocking mode (it deletes itself when it
// ends), or null.
class AnimationHelper
{
public:
    AnimationHelper() = delete;
    static constexpr double kDefaultDuration = 0.5;

    static QPointer<KRViewAnimation>
    scrollView(QWidget *view, const QPointF &origin, AnimationBlockingMode mode);
    // Moves the view's origin, keeping its size.
    static QPointer<KRViewAnimation>
    scrollView(QWidget *view, const QPointF &origin, double duration, AnimationBlockingMode mode);
    // Blocking, 0.5 s.
    static QPointer<KRViewAnimation> scrollViews(const QList<QWidget *> &views,
                                                 const QList<QRectF> &frames);
    static QPointer<KRViewAnimation> scrollViews(const QList<QWidget *> &views,
                                                 const QList<QRectF> &frames,
                                                 AnimationBlockingMode mode);
    // The core operation. With the switch off or a duration of 0 or less,
    // every view gets its frame at once. Otherwise views already at their
    // frame are left out (and nothing runs when all are); Shift held makes
    // the animation ten times slower.
    static QPointer<KRViewAnimation> scrollViews(const QList<QWidget *> &views,
                                                 const QList<QRectF> &frames,
                                                 double duration,
                                                 AnimationBlockingMode mode);
    // Frames as rectangle values (QRectF); a list holding anything else
    // moves nothing. Blocking, 0.5 s.
    static QPointer<KRViewAnimation> animateViews(const QList<QWidget *> &views,
                                                  const QVariantList &frames);
    static QPointer<KRViewAnimation> animateViews(const QList<QWidget *> &views,
                                                  const QVariantList &frames,
                                                  double duration,
                                                  AnimationBlockingMode mode);
};

// A reveal transition of one view: the view is uncovered (ordering in) or
// covered (ordering out) line by line from one edge, by a mask that grows or
// shrinks over `seconds`. The transition is a child of the view; it clears
// the mask when it ends, and an ordering-out transition hides the view.
// Main thread.
class RevealTransition : public QObject
{
public:
    enum class From { Top, Bottom };

    RevealTransition(QWidget *view, From from, bool orderingIn, double seconds);

    From from() const { return m_from; }
    bool orderingIn() const { return m_in; }
    double duration() const { return m_seconds; }
    bool isRunning() const { return m_timer.isActive(); }

    // Plays the transition on the event loop (it returns at once).
    void start();
    // The state at `progress` (0..1): the view's visible part.
    void setProgress(double progress);
    // The part of the view shown at `progress`, in the view's coordinates.
    QRect visiblePart(double progress) const;

private:
    void tick();

    QPointer<QWidget> m_view;
    From m_from;
    bool m_in;
    double m_seconds;
    QTimer m_timer;
    QElapsedTimer m_clock;
};

} // namespace kr::ui
