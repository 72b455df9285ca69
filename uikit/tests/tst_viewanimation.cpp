/*
 * Drives view animations in two ways: by setting the progress of a KRViewAnimation by hand, which
 * needs no timer, and through AnimationHelper, which starts one or places the views at once. The
 * fixture supplies a parent with a red and a blue view whose frames are measured from the bottom
 * left. Fades of child views are followed through the cover image that stands in for the hidden
 * view, fades of windows through their opacity. The show-animated-menu switch decides whether the
 * helper animates, so tests of the helper set it first.
 */
#include "kittest.h"
#include "uikit/colorview.h"
#include "uikit/imageview.h"
#include "uikit/viewanimation.h"

#include <QElapsedTimer>
#include <QTest>
#include <QWindow>

using namespace kr::ui;
using kr::ui::test::colorNear;
using kr::ui::test::pixelAt;
using kr::ui::test::renderView;

namespace {

// ImageView has no meta object of its own, so findChildren cannot tell it.
int coverCount(const QWidget &parent)
{
    int count = 0;
    // children() lists direct children only, which is enough because a cover is placed beside the
    // view it stands for.
    for (QObject *child : parent.children())
        count += dynamic_cast<ImageView *>(child) != nullptr;
    return count;
}

class ViewAnimation : public ::testing::Test
{
protected:
    ViewAnimation()
    {
        // The parent needs its size before setFrame is called: y-up frames are converted with its
        // height.
        superview.resize(200, 100);
        // The parent owns both views and deletes them, so the fixture keeps plain pointers.
        a = new ColorView(Qt::red, &superview);
        b = new ColorView(Qt::blue, &superview);
        setFrame(a, QRectF(0, 0, 20, 10));
        setFrame(b, QRectF(50, 50, 30, 30));
    }
    // The switch lives outside the fixture and would otherwise stay on for the next test.
    ~ViewAnimation() override { setShowAnimatedMenu(false); }

    QWidget superview;
    ColorView *a = nullptr;
    ColorView *b = nullptr;
};

} // namespace

TEST_F(ViewAnimation, FramesAreYUpInTheParentUnlessItIsFlipped)
{
    // The top edge is 100 - 0 - 10 = 90.
    EXPECT_EQ(a->geometry(), QRect(0, 90, 20, 10));
    EXPECT_EQ(frameOf(a), QRectF(0, 0, 20, 10));
    setFlippedView(&superview, true);
    // Flipping moves nothing; the same geometry is only read from the top now.
    EXPECT_EQ(frameOf(a), QRectF(0, 90, 20, 10));
}

TEST_F(ViewAnimation, Defaults)
{
    KRViewAnimation animation;
    EXPECT_EQ(animation.duration(), 0.5);
    EXPECT_EQ(animation.animationCurve(), AnimationCurve::EaseInOut);
    EXPECT_EQ(animation.animationBlockingMode(), AnimationBlockingMode::NonBlocking);
    EXPECT_TRUE(animation.continuouslyUpdatesFadingViews());
    EXPECT_TRUE(animation.ordersOutFadedWindows());
    EXPECT_EQ(animation.progressMarks(), QList<float>{1.0f});
    EXPECT_FALSE(animation.isAnimating());
}

TEST_F(ViewAnimation, FramesAreRoundedHalvesAwayFromZero)
{
    KRViewAnimation animation({{a, QRectF(0, 0, 20, 10), QRectF(-3, 5, 21, 11), {}}});
    EXPECT_EQ(animation.frameForView(a, 0.5f), QRectF(-2, 3, 21, 11)); // -1.5, 2.5, 20.5, 10.5
    // A quarter of the way x is -0.75, y 1.25, the width 20.25 and the height 10.25. Each is
    // rounded by itself, giving -1, 1, 20 and 10.
    EXPECT_EQ(animation.frameForView(a, 0.25f), QRectF(-1, 1, 20, 10));
    EXPECT_EQ(animation.frameForView(nullptr, 0.5f), QRectF());
    // b is a real view but not part of this animation, so it gets an empty rectangle just as null
    // does.
    EXPECT_EQ(animation.originalFrameForView(b), QRectF());
    // Setting the progress moves the view directly; the animation does not have to be started.
    animation.setCurrentProgress(1.0f);
    EXPECT_EQ(frameOf(a), QRectF(-3, 5, 21, 11));
    animation.setCurrentProgress(0.5f);
    const QRectF mid = frameOf(a);
    // Going through whole numbers and back changes nothing only if the frame had no fractions.
    EXPECT_EQ(mid, mid.toRect().toRectF());
}

TEST_F(ViewAnimation, MissingFramesDefaultToTheCurrentFrameAndOtherTargetsAreSkipped)
{
    QObject notAView;
    KRViewAnimation animation({{&notAView, QRectF(0, 0, 1, 1), QRectF(5, 5, 1, 1), {}},
                               {a, {}, QRectF(100, 0, 20, 10), {}},
                               {b, {}, {}, {}}});
    // The plain QObject is dropped from the list, not kept as an idle entry, so the remaining
    // indexes move up.
    ASSERT_EQ(animation.viewAnimations().size(), 2);
    EXPECT_EQ(animation.originalFrameForView(a), QRectF(0, 0, 20, 10));
    EXPECT_EQ(animation.destinationFrameForView(b), QRectF(50, 50, 30, 30));
    animation.setCurrentProgress(1.0f);
    EXPECT_EQ(frameOf(a), QRectF(100, 0, 20, 10));
    EXPECT_EQ(frameOf(b), QRectF(50, 50, 30, 30));
}

TEST_F(ViewAnimation, SwitchOffOrNoDurationSetsFramesAtOnce)
{
    setShowAnimatedMenu(false);
    // A false result means no animation was made; the frames are already in place when the call
    // returns.
    EXPECT_FALSE(AnimationHelper::scrollViews(
        {a, b}, {QRectF(1, 2, 3, 4), QRectF(50, 50, 30, 30)}, AnimationBlockingMode::NonBlocking));
    EXPECT_EQ(frameOf(a), QRectF(1, 2, 3, 4));
    EXPECT_EQ(frameOf(b), QRectF(50, 50, 30, 30));

    setShowAnimatedMenu(true);
    // The switch is on here, so it is the duration of zero, and below the negative one, that rules
    // out animating.
    EXPECT_FALSE(AnimationHelper::animateViews(
        {a}, {QVariant(QRectF(9, 9, 9, 9))}, 0.0, AnimationBlockingMode::NonBlocking));
    EXPECT_EQ(frameOf(a), QRectF(9, 9, 9, 9));
    EXPECT_FALSE(AnimationHelper::animateViews(
        {a}, {QVariant(QRectF(8, 8, 8, 8))}, -1.0, AnimationBlockingMode::Blocking));
    EXPECT_EQ(frameOf(a), QRectF(8, 8, 8, 8));
}

TEST_F(ViewAnimation, ViewsAtTheirTargetAreLeftOutAndNothingRunsWhenAllAre)
{
    setShowAnimatedMenu(true);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(AnimationHelper::scrollViews({a, b}, {frameOf(a), frameOf(b)}));
    // The two-argument form would block for half a second, so a quick return shows that nothing
    // ran.
    EXPECT_LT(clock.elapsed(), 200);

    // A QPointer turns null when its object dies, which is how the self-deletion is seen at the
    // end.
    QPointer<KRViewAnimation> running = AnimationHelper::scrollViews(
        {a, b}, {QRectF(10, 0, 20, 10), frameOf(b)}, AnimationBlockingMode::NonBlocking);
    ASSERT_TRUE(running);
    ASSERT_EQ(running->viewAnimations().size(), 1);
    EXPECT_EQ(running->viewAnimations()[0].target, a);
    EXPECT_EQ(running->duration(), 0.5);
    EXPECT_EQ(running->animationBlockingMode(), AnimationBlockingMode::NonBlocking);
    EXPECT_TRUE(running->isAnimating());
    running->stopAnimation();
    // Stopping jumps to the target and does not freeze the view on its way.
    EXPECT_EQ(frameOf(a), QRectF(10, 0, 20, 10));
    // No event loop runs in this test, so the pending deletion has to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(running); // it deleted itself
}

TEST_F(ViewAnimation, BlockingCallsReturnAfterTheAnimationEnds)
{
    setShowAnimatedMenu(true);
    QElapsedTimer clock;
    clock.start();
    AnimationHelper::scrollViews(
        {a}, {QRectF(40, 20, 20, 10)}, 0.1, AnimationBlockingMode::Blocking);
    // Slightly less than the 100 ms asked for, so a timer that ends a little early does not fail
    // the test.
    EXPECT_GE(clock.elapsed(), 90);
    EXPECT_EQ(frameOf(a), QRectF(40, 20, 20, 10));

    // The two-argument forms block too (0.5 s).
    clock.restart();
    AnimationHelper::animateViews({a}, {QVariant(QRectF(0, 0, 20, 10))});
    EXPECT_GE(clock.elapsed(), 450);
    EXPECT_EQ(frameOf(a), QRectF(0, 0, 20, 10));
}

TEST_F(ViewAnimation, TooFewRectanglesOrOtherValuesMoveNothing)
{
    setShowAnimatedMenu(false);
    // Two views but one rectangle: the whole call is ignored, and even a, which has a rectangle,
    // stays put.
    AnimationHelper::scrollViews({a, b}, {QRectF(1, 1, 1, 1)});
    EXPECT_EQ(frameOf(a), QRectF(0, 0, 20, 10));
    AnimationHelper::scrollViews({}, {QRectF(1, 1, 1, 1)});
    AnimationHelper::animateViews({a}, {QVariant(QStringLiteral("no rectangle"))});
    EXPECT_EQ(frameOf(a), QRectF(0, 0, 20, 10));
}

TEST_F(ViewAnimation, ScrollViewKeepsTheSize)
{
    setShowAnimatedMenu(false);
    AnimationHelper::scrollView(b, QPointF(5, 6), AnimationBlockingMode::NonBlocking);
    EXPECT_EQ(frameOf(b), QRectF(5, 6, 30, 30));
}

TEST_F(ViewAnimation, ShiftMakesItTenTimesSlower)
{
    setShowAnimatedMenu(true);
    superview.show();
    // The key event goes to the native window, which must exist and be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&superview));
    QTest::keyPress(superview.windowHandle(), Qt::Key_Shift, Qt::ShiftModifier);
    // Checks that the simulated key reached the application-wide modifier state before anything
    // depends on it.
    ASSERT_TRUE(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);
    QPointer<KRViewAnimation> running = AnimationHelper::scrollViews(
        {a}, {QRectF(10, 0, 20, 10)}, AnimationBlockingMode::NonBlocking);
    ASSERT_TRUE(running);
    // Ten times the usual 0.5 s. The animation is stopped next so the test does not wait for it.
    EXPECT_EQ(running->duration(), 5.0);
    running->stopAnimation();
    // Without the release Shift would still count as held, and later animations would take ten
    // times as long.
    QTest::keyRelease(superview.windowHandle(), Qt::Key_Shift, Qt::NoModifier);
}

TEST_F(ViewAnimation, FadeOutCoverShowsTheSnapshotAtOneMinusProgress)
{
    KRViewAnimation animation({{a, {}, {}, ViewAnimationEffect::FadeOut}});
    // The first step already hides the view and puts the cover in its place, even at progress 0.
    animation.setCurrentProgress(0.0f);
    ImageView *cover = animation.fadeCover(0);
    ASSERT_TRUE(cover);
    EXPECT_TRUE(a->isHidden());
    EXPECT_EQ(cover->parentWidget(), &superview);
    EXPECT_EQ(frameOf(cover), frameOf(a));

    // From here the picture taken at the first step is reused and only its opacity changes.
    animation.setContinuouslyUpdateFadingViews(false);
    animation.setCurrentProgress(0.25f);
    const QColor c = pixelAt(cover->image(), {5, 5});
    // Opacity 0.75 of 255 is 191.25, hence an alpha of 191.
    EXPECT_TRUE(colorNear(c, QColor(255, 0, 0, 191)));

    animation.setCurrentProgress(1.0f);
    EXPECT_FALSE(animation.fadeCover(0));
    EXPECT_TRUE(a->isHidden()); // a faded-out view stays hidden
    // The cover must also be gone from the parent, not just forgotten by the animation.
    EXPECT_EQ(coverCount(superview), 0);
}

TEST_F(ViewAnimation, FadeInCoverFollowsTheProgressAndShowsTheViewAtTheEnd)
{
    a->hide();
    KRViewAnimation animation({{a, {}, {}, ViewAnimationEffect::FadeIn}});
    animation.setCurrentProgress(0.0f);
    ASSERT_TRUE(animation.fadeCover(0));
    animation.setCurrentProgress(0.6f); // redraws the hidden view's content
    // A fade-in uses the progress itself: 0.6 of 255 is 153.
    EXPECT_TRUE(
        colorNear(pixelAt(animation.fadeCover(0)->image(), {5, 5}), QColor(255, 0, 0, 153)));
    animation.setCurrentProgress(1.0f);
    EXPECT_FALSE(animation.fadeCover(0));
    EXPECT_FALSE(a->isHidden());
}

TEST_F(ViewAnimation, StopLeavesEndFramesAndNoCover)
{
    a->hide();
    KRViewAnimation animation({{a, {}, QRectF(100, 50, 20, 10), ViewAnimationEffect::FadeIn},
                               {b, {}, QRectF(0, 0, 10, 10), ViewAnimationEffect::FadeOut}});
    // Long enough that the timer cannot finish the animation during the test; only stopAnimation
    // ends it.
    animation.setDuration(30.0);
    animation.startAnimation();
    ASSERT_TRUE(animation.isAnimating());
    // A step made by hand ensures there are covers for stopAnimation to clear away.
    animation.setCurrentProgress(0.3f);
    EXPECT_TRUE(animation.fadeCover(0));
    animation.stopAnimation();
    EXPECT_FALSE(animation.isAnimating());
    EXPECT_EQ(frameOf(a), QRectF(100, 50, 20, 10));
    EXPECT_EQ(frameOf(b), QRectF(0, 0, 10, 10));
    EXPECT_EQ(coverCount(superview), 0);
    EXPECT_FALSE(a->isHidden());
    EXPECT_TRUE(b->isHidden());

    // Stopped before its first step: no cover is left behind either.
    KRViewAnimation early({{b, {}, {}, ViewAnimationEffect::FadeIn}});
    early.setDuration(30.0);
    early.startAnimation();
    early.stopAnimation();
    EXPECT_EQ(coverCount(superview), 0);
    // The first animation left b hidden, so stopping must show it although no step was ever made.
    EXPECT_FALSE(b->isHidden());
}

TEST_F(ViewAnimation, WindowFadeOutEndsAtZeroOpacityAndHidden)
{
    QWidget window;
    window.resize(50, 50);
    window.show();
    for (bool ordersOut : {false, true}) {
        window.show();
        // The previous round ended at opacity 0, so the window has to be made opaque again.
        window.setWindowOpacity(1.0);
        KRViewAnimation animation({{&window, {}, {}, ViewAnimationEffect::FadeOut}});
        animation.setOrdersOutFadedWindows(ordersOut);
        animation.setCurrentProgress(0.25f);
        EXPECT_NEAR(window.windowOpacity(), 0.75, 0.01);
        animation.setCurrentProgress(1.0f);
        EXPECT_NEAR(window.windowOpacity(), 0.0, 0.01);
        // Without ordering out, the window stays visible as far as Qt is concerned, though fully
        // transparent.
        EXPECT_EQ(window.isVisible(), !ordersOut);
    }
}

TEST_F(ViewAnimation, WindowFadeInStartsTransparentThenFollows)
{
    QWidget window;
    window.resize(50, 50);
    KRViewAnimation animation({{&window, {}, {}, ViewAnimationEffect::FadeIn}});
    animation.setCurrentProgress(0.5f);
    EXPECT_TRUE(window.isVisible());
    // The first step only brings the window up, at opacity 0 whatever the progress; the same
    // progress set again then takes effect.
    EXPECT_NEAR(window.windowOpacity(), 0.0, 0.01);
    animation.setCurrentProgress(0.5f);
    EXPECT_NEAR(window.windowOpacity(), 0.5, 0.01);
}
