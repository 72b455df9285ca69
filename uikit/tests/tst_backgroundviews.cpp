/*
 * Checks the backdrop views by rendering them to images and probing single pixels, with y counted
 * up from the bottom edge. The expected colours of gradients and edge lines are computed here from
 * calibrated values, while the top shade is judged against a view without one. The placeholder
 * tests share a fixture that drives one view through a settings object: they change a key, then
 * look at the backdrop or at whether the content is hidden.
 */
#include "kittest.h"
#include "uikit/aniplaceholderview.h"
#include "uikit/colorview.h"
#include "uikit/userdefaultscontroller.h"

using namespace kr::ui;
using kr::ui::test::colorNear;
using kr::ui::test::pixelAt;
using kr::ui::test::renderView;

namespace {

// Takes `by` off each channel without clamping, so no channel may be smaller than `by`: 106 / 255
// less 0.2 is about 0.216.
QColor darker(const QColor &c, double by)
{
    return calibratedRgb(c.redF() - by, c.greenF() - by, c.blueF() - by);
}

const QColor kMid = calibratedRgb(106 / 255.0, 114 / 255.0, 128 / 255.0);

} // namespace

TEST(ColorView, FrameOnlyIsWhite09AndSetColorRepaints)
{
    ColorView view;
    view.resize(20, 10);
    EXPECT_TRUE(colorNear(pixelAt(renderView(&view), {10, 5}), calibratedWhite(0.9)));
    view.setColor(QColor(10, 200, 30));
    const QImage image = renderView(&view);
    // Opposite corners, bottom left and top right, show that the fill reaches the edges.
    EXPECT_TRUE(colorNear(pixelAt(image, {0.5, 0.5}), QColor(10, 200, 30)));
    EXPECT_TRUE(colorNear(pixelAt(image, {19.5, 9.5}), QColor(10, 200, 30)));
}

TEST(StatusBarView, MidViewRunsFromDarkerAtTheTopToItsColourAtTheBottom)
{
    QMStatusBarMidView view(nullptr, /*hideShadow=*/true);
    view.resize(60, 40);
    const QImage image = renderView(&view);
    // In 40 rows, y = 39.5 is the top row, 0.5 the bottom one and 20 the middle, where half of the
    // 0.2 darkening is left.
    EXPECT_TRUE(colorNear(pixelAt(image, {30, 39.5}), darker(kMid, 0.2)));
    EXPECT_TRUE(colorNear(pixelAt(image, {30, 0.5}), kMid));
    EXPECT_TRUE(colorNear(pixelAt(image, {30, 20}), darker(kMid, 0.1)));
}

TEST(StatusBarView, SideViewsDrawTheDarkLineOutermostAtTheirCommonEdge)
{
    const QColor side = calibratedRgb(142 / 255.0, 150 / 255.0, 163 / 255.0);
    // Source-over blending on an opaque ground: black at alpha 0.4 over the red 142 / 255 leaves
    // 0.6 * 0.557 = 0.334, and white at 0.6 raises it to 0.823.
    const auto over = [](const QColor &below, const QColor &line) {
        const double a = line.alphaF();
        return calibratedRgb(below.redF() * (1 - a) + line.redF() * a,
                             below.greenF() * (1 - a) + line.greenF() * a,
                             below.blueF() * (1 - a) + line.blueF() * a);
    };
    const QColor dark = over(side, calibratedWhite(0, 0.4));
    const QColor light = over(side, calibratedWhite(1, 0.6));

    QMStatusBarLeftSideView left(nullptr, true);
    left.resize(30, 40);
    QImage image = renderView(&left);
    // Counted inwards from the right edge: the dark line, the light line, then the plain side
    // colour. The right view below mirrors this from its left edge.
    EXPECT_TRUE(colorNear(pixelAt(image, {29.5, 0.5}), dark));
    EXPECT_TRUE(colorNear(pixelAt(image, {28.5, 0.5}), light));
    EXPECT_TRUE(colorNear(pixelAt(image, {27.5, 0.5}), side));
    EXPECT_TRUE(colorNear(pixelAt(image, {0.5, 0.5}), side));

    QMStatusBarRightSideView right(nullptr, true);
    right.resize(30, 40);
    image = renderView(&right);
    EXPECT_TRUE(colorNear(pixelAt(image, {0.5, 0.5}), dark));
    EXPECT_TRUE(colorNear(pixelAt(image, {1.5, 0.5}), light));
    EXPECT_TRUE(colorNear(pixelAt(image, {2.5, 0.5}), side));
    EXPECT_TRUE(colorNear(pixelAt(image, {29.5, 0.5}), side));
}

TEST(StatusBarView, TopShadeDarkensOnlyTheTopRows)
{
    QMStatusBarMidView shaded;
    QMStatusBarMidView plain(nullptr, true);
    EXPECT_FALSE(shaded.hideShadow());
    EXPECT_EQ(shaded.shadow().blurRadius, 15.0);
    EXPECT_EQ(shaded.shadow().offset, QPointF(0, -1));
    shaded.resize(80, 40);
    plain.resize(80, 40);
    const QImage a = renderView(&shaded);
    const QImage b = renderView(&plain);
    // These are image rows 0, 1 and 3. The shaded view must be more than 3 levels darker in red
    // than the plain one, yet still opaque.
    for (double y : {39.5, 38.5, 36.5}) {
        EXPECT_LT(pixelAt(a, {40, y}).red() + 3, pixelAt(b, {40, y}).red()) << y;
        EXPECT_EQ(pixelAt(a, {40, y}).alpha(), 255);
    }
    // Far from the top the shade has faded out.
    EXPECT_TRUE(colorNear(pixelAt(a, {40, 1.5}), pixelAt(b, {40, 1.5})));
}

TEST(StatusBarView, AnotherBackgroundColourRebuildsTheGradient)
{
    QMStatusBarMidView view(nullptr, true);
    view.resize(20, 40);
    renderView(&view); // the first drawing makes the gradient
    const QColor red = calibratedRgb(0.8, 0.3, 0.3);
    // This must replace the gradient made by the first rendering, or the probes below would still
    // find the old colours.
    view.setBackgroundColor(red);
    const QImage image = renderView(&view);
    EXPECT_TRUE(colorNear(pixelAt(image, {10, 0.5}), red));
    EXPECT_TRUE(colorNear(pixelAt(image, {10, 39.5}), darker(red, 0.2)));
}

class AniPlaceholder : public ::testing::Test
{
protected:
    AniPlaceholder()
    {
        view.resize(50, 40);
        content = new QWidget(&view);
        content->setGeometry(10, 10, 5, 5);
    }

    // Declared before `view` so that it is destroyed after the view that was given its address.
    UserDefaultsController defaults;
    AniPlaceholderView view;
    QWidget *content = nullptr;
};

TEST_F(AniPlaceholder, BlackWithAnimationsOnAndAGradientWithThemOff)
{
    defaults.setValue("UseAnimatedMenu", true);
    view.awakeFromInterface(&defaults);
    // `content` was never handed over by name; being the view's child is enough for it to become
    // the subview.
    EXPECT_EQ(view.subview(), content);
    content->hide(); // the probe looks at the backdrop only
    EXPECT_TRUE(colorNear(pixelAt(renderView(&view), {25, 20}), blackColor()));

    defaults.setValue("UseAnimatedMenu", false);
    EXPECT_FALSE(view.animationsOn());
    const QImage image = renderView(&view);
    EXPECT_TRUE(colorNear(pixelAt(image, {25, 0.5}), calibratedWhite(0.1)));
    EXPECT_TRUE(colorNear(pixelAt(image, {25, 39.5}), calibratedWhite(0.2)));
}

TEST_F(AniPlaceholder, SubviewShowsOnlyWhileRunningWithAnimationsOff)
{
    defaults.setValue("UseAnimatedMenu", false);
    view.awakeFromInterface(&defaults);
    // isHidden() tells the widget's own state; isVisible() would stay false here because the view
    // itself is never shown.
    EXPECT_TRUE(content->isHidden());
    view.start();
    EXPECT_FALSE(content->isHidden());
    view.stop();
    EXPECT_TRUE(content->isHidden());
}

TEST_F(AniPlaceholder, ChangingTheSettingWhileRunningSwitchesBothAtOnce)
{
    defaults.setValue("UseAnimatedMenu", true);
    view.awakeFromInterface(&defaults);
    view.start();
    // While the view runs, the content is hidden with the setting on and shown with it off, and a
    // change takes effect without another start().
    EXPECT_TRUE(content->isHidden());
    defaults.setValue("UseAnimatedMenu", false);
    EXPECT_FALSE(content->isHidden());
    EXPECT_FALSE(view.animationsOn());
    defaults.setValue("UseAnimatedMenu", true);
    EXPECT_TRUE(content->isHidden());
    EXPECT_TRUE(view.animationsOn());
    // Other keys are not its business.
    defaults.setValue("Other", 1);
    EXPECT_TRUE(view.animationsOn());
}

TEST_F(AniPlaceholder, StopHidesTheSubviewWhateverTheSetting)
{
    // The second round wakes the same view again, now with the setting on, where start() leaves
    // the content hidden anyway.
    for (bool on : {false, true}) {
        defaults.setValue("UseAnimatedMenu", on);
        view.awakeFromInterface(&defaults);
        view.start();
        view.stop();
        EXPECT_TRUE(content->isHidden()) << on;
    }
}

TEST(StatusBarView, TopShadeSpansTheWholeViewInsideAParent)
{
    ColorView parent(whiteColor());
    parent.resize(400, 60);
    auto *mid = new QMStatusBarMidView(&parent);
    // Qt geometry counts y down, so the view covers columns 100 to 299 and image rows 20 to 59.
    // Its top row is y = 39.5 in the probes below: 60 - 1 - 39 = 20.
    mid->setGeometry(100, 20, 200, 40);
    const QImage image = renderView(&parent);
    // The shade is the same at both ends of the view's top row, and all
    // along its middle.
    EXPECT_TRUE(colorNear(pixelAt(image, {105, 39.5}), pixelAt(image, {295, 39.5})));
    for (double x : {150.0, 200.0, 250.0})
        EXPECT_TRUE(colorNear(pixelAt(image, {x, 39.5}), pixelAt(image, {140, 39.5}))) << x;
}
