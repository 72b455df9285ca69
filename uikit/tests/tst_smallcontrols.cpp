/*
 * Checks a set of small hand-drawn controls: warning signs, callout parts, reveal and help
 * buttons, legend boxes, segmented controls and a spinner. Many tests size a control, render it to
 * an image and compare single pixels with expected colours, often half a point into a row or
 * column so that the point falls on a pixel's centre. pixelAt counts y up from the bottom edge
 * unless its third argument is false, when y runs down from the top. Other tests drive state
 * directly, such as segment selection and widths, or the spinner's angle and timer, including
 * inside nested event loops.
 */
#include "controltest.h"
#include "uikit/calloutwindow.h"
#include "uikit/helpbutton.h"
#include "uikit/legendview.h"
#include "uikit/progressspinner.h"
#include "uikit/revealbutton.h"
#include "uikit/segmentedcontrol.h"
#include "uikit/warningimageview.h"

#include <QDialog>
#include <QMenu>
#include <QPainterPath>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <functional>

using namespace kr::ui;
using namespace kr::ui::test;

TEST(WarningSign, FillsTheShorterSideCentredWithACrispOutline)
{
    QMWarningImageView view;
    view.resize(60, 30);
    const QImage image = renderView(&view);
    // Square of side 30 at x = 15; inset by one and on pixel centres: the
    // base runs along row 1 from 16.5 to 44.5.
    const QColor border = calibratedRgb(0.4706, 0.2863, 0.0275);
    EXPECT_TRUE(colorNear(pixelAt(image, {30, 1.5}), border));
    EXPECT_TRUE(colorNear(pixelAt(image, {17, 1.5}), border));
    EXPECT_EQ(pixelAt(image, {30, 0.5}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {15.5, 1.5}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {45.5, 1.5}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {5, 15}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {55, 15}).alpha(), 0);
    // Near the bottom inside: close to the gradient's bottom colour.
    EXPECT_TRUE(colorNear(pixelAt(image, {22, 2.5}), calibratedRgb(0.9882, 0.7608, 0.0667), 6));

    QMWarningImageView tall;
    tall.resize(30, 60);
    // Here (60 - 30) / 2 = 15 points stay free below the square, so its base row lies at 15 + 1.5
    // = 16.5.
    EXPECT_TRUE(colorNear(pixelAt(renderView(&tall), {15, 16.5}), border)) << "centred vertically";
}

TEST(WarningSign, HUDVariantDiffersOnlyInItsColours)
{
    QMWarningImageView light;
    QMHUDWarningImageView dark;
    light.resize(40, 40);
    dark.resize(40, 40);
    const QImage a = renderView(&light);
    const QImage b = renderView(&dark);
    int differentShape = 0;
    // Only alpha is compared, because it gives the shape while the colours are meant to differ. A
    // difference of up to 2 out of 255 still counts as the same.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            if (std::abs(a.pixelColor(x, y).alpha() - b.pixelColor(x, y).alpha()) > 2)
                ++differentShape;
    EXPECT_EQ(differentShape, 0);
    EXPECT_TRUE(colorNear(pixelAt(b, {20, 1.5}), calibratedWhite(0.9)));
    EXPECT_EQ(light.exclamationFontSize(), dark.exclamationFontSize());
}

TEST(Callout, WindowIsFramelessAndCanBecomeKey)
{
    QMCALWindow window(QRectF(0, 0, 200, 100), TitledWindowMask | ResizableWindowMask);
    EXPECT_EQ(window.styleMask(), 0u);
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(window.canBecomeKeyWindow());
    EXPECT_TRUE(window.isMovableByWindowBackground());
}

TEST(Callout, PointerTipLies35PointsAboveTheBottom)
{
    const QPainterPath path
        = QMCALWindowView::bezierPathWithRoundRectInRect(QRectF(0, 0, 200, 100), 6, 24);
    bool tip = false;
    for (int i = 0; i < path.elementCount(); ++i)
        tip = tip || QPointF(path.elementAt(i)) == QPointF(0, 35);
    EXPECT_TRUE(tip);
    // At 8 points from the left only the pointer is there, and the body has not begun. Height 35
    // is therefore inside, while 15 points lower or higher is outside.
    EXPECT_TRUE(path.contains(QPointF(8, 35)));
    EXPECT_FALSE(path.contains(QPointF(8, 20)));
    EXPECT_FALSE(path.contains(QPointF(8, 50)));
    EXPECT_EQ(path.boundingRect(), QRectF(0, 0, 200, 100));

    QMCALWindowView view;
    view.resize(200, 100);
    const QImage image = renderView(&view);
    EXPECT_GT(pixelAt(image, {8, 35.5}).alpha(), 250);
    EXPECT_EQ(pixelAt(image, {8, 20}).alpha(), 0);
    EXPECT_GT(pixelAt(image, {100, 50}).lightnessF(), 0.84);
}

TEST(Callout, ButtonHalvesAndOutline)
{
    QMCALButton button;
    button.resize(60, 20);
    for (bool pressed : {false, true}) {
        button.setDown(pressed);
        const QImage image = renderView(&button);
        // Rows 4 and 14 of 20 fall in the upper and lower half. Pressing darkens both by 0.15,
        // while the outline stays at 0.57.
        EXPECT_TRUE(
            colorNear(pixelAt(image, {30, 4.5}, false), calibratedWhite(pressed ? 0.84 : 0.99)));
        EXPECT_TRUE(
            colorNear(pixelAt(image, {30, 14.5}, false), calibratedWhite(pressed ? 0.8 : 0.95)));
        EXPECT_TRUE(colorNear(pixelAt(image, {30, 0.5}, false), calibratedWhite(0.57)));
        EXPECT_TRUE(colorNear(pixelAt(image, {30, 19.5}, false), calibratedWhite(0.57)));
    }
}

TEST(Callout, ButtonTitleIsCentredInTheWholeControl)
{
    QMCALButtonCell cell;
    const AttributedString title(QStringLiteral("OK"));
    const QSizeF size = attributedTitleSize(title, cell.font());
    QImage image(100, 20, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    // The title's rectangle is only 20 wide, but the context carries the control's full 100. A
    // title 21 wide would start at floor(79 / 2) = 39, outside the narrow rectangle. The returned
    // rectangle is what is checked, not the pixels.
    const QRectF used = cell.drawTitle(
        painter, title, QRectF(0, 0, 20, 20), CellContext{true, QRectF(0, 0, 100, 20), true});
    EXPECT_EQ(used.x(), std::floor((100 - size.width()) / 2));
    EXPECT_EQ(used.y(), std::floor((20 - size.height()) / 2));
}

TEST(RevealButton, DiscFillsTheHeightAndDarkensWhenPressed)
{
    QMRevealButton button;
    button.resize(40, 20);
    for (bool pressed : {false, true}) {
        button.setDown(pressed);
        const QImage image = renderView(&button);
        // The disc is 20 across in a width of 40, so it covers x from 10 to 30: columns 10 and 29
        // are filled, 9 and 30 clear. Row 2 lies above the glass and shows the plain disc shade.
        EXPECT_TRUE(
            colorNear(pixelAt(image, {20.5, 2.5}, false), calibratedWhite(0, pressed ? 0.5 : 0.3)));
        EXPECT_GT(pixelAt(image, {10.5, 10.5}, false).alpha(), 30);
        EXPECT_EQ(pixelAt(image, {9.5, 10.5}, false).alpha(), 0);
        EXPECT_GT(pixelAt(image, {29.5, 10.5}, false).alpha(), 30);
        EXPECT_EQ(pixelAt(image, {30.5, 10.5}, false).alpha(), 0);
    }
    // The glass keeps its size: its white pixels span the same box.
    const auto whiteBox = [](const QImage &image) {
        // A default QRect is null, and uniting it with a pixel gives just that pixel, so the box
        // does not reach back to the origin.
        QRect box;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).lightness() > 200
                    && image.pixelColor(x, y).alpha() > 200)
                    box |= QRect(x, y, 1, 1);
        return box.size();
    };
    QMRevealButton big;
    big.resize(60, 60);
    // Heights of 60 and 20 must give boxes of one size. `button` is still pressed from the loop's
    // last pass, so pressing must not change the glass either.
    EXPECT_EQ(whiteBox(renderView(&big)), whiteBox(renderView(&button)));
}

TEST(HelpButton, ALightDiscWithADarkQuestionMarkDarkerWhenPressed)
{
    QMHelpButton button;
    EXPECT_EQ(button.size(), QSize(21, 21));
    // The mark's dark pixels: the hook's top above the middle, the dot below
    // it, and nothing dark at the disc's left and right sides.
    const auto dark = [](const QImage &image, const QRect &area) {
        int n = 0;
        // QRect's bottom and right are the last row and column inside it, hence the <=. QRect(8,
        // 4, 5, 3) covers columns 8 to 12 and rows 4 to 6.
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (image.pixelColor(x, y).alpha() > 200
                    && image.pixelColor(x, y).lightness() < 110)
                    ++n;
        return n;
    };
    const QImage up = renderView(&button);
    EXPECT_GT(dark(up, QRect(8, 4, 5, 3)), 2) << "the hook's top";
    EXPECT_GE(dark(up, QRect(9, 14, 3, 3)), 2) << "the dot";
    EXPECT_EQ(dark(up, QRect(3, 8, 3, 5)), 0);
    EXPECT_EQ(dark(up, QRect(15, 8, 3, 5)), 0);
    // Light inside, corners clear.
    EXPECT_GT(pixelAt(up, {4.5, 10.5}, false).lightness(), 200);
    EXPECT_EQ(pixelAt(up, {0.5, 0.5}, false).alpha(), 0);
    button.setDown(true);
    const QImage down = renderView(&button);
    EXPECT_LT(pixelAt(down, {4.5, 10.5}, false).lightness(),
              pixelAt(up, {4.5, 10.5}, false).lightness());
    button.setDown(false);
    button.setEnabled(false);
    EXPECT_LT(pixelAt(renderView(&button), {10.5, 5.5}, false).alpha(), 200);
}

TEST(Legend, BoxIsFaintWithAnInsideStroke)
{
    KRLegendView legend;
    legend.resize(40, 20);
    const QImage image = renderView(&legend);
    EXPECT_TRUE(colorNear(pixelAt(image, {20, 10}), calibratedWhite(0, 0.05)));
    // The edge value matches a stroke of 0.3 lying over the fill: 0.3 + 0.7 x 0.05 = 0.335. One
    // column further in, the plain fill shows again, so the stroke is one point wide.
    EXPECT_TRUE(colorNear(pixelAt(image, {0.5, 10}), calibratedWhite(0, 0.335)));
    EXPECT_TRUE(colorNear(pixelAt(image, {20, 19.5}), calibratedWhite(0, 0.335)));
    EXPECT_TRUE(colorNear(pixelAt(image, {1.5, 10}), calibratedWhite(0, 0.05)));
}

TEST(Legend, SwatchShadeMayGoBelowZeroAndItsFrameAlwaysShows)
{
    KRLegendColorView swatch;
    swatch.resize(16, 16);
    const QImage blank = renderView(&swatch);
    EXPECT_TRUE(colorNear(pixelAt(blank, {0.5, 8}), calibratedWhite(0.6)));
    EXPECT_EQ(pixelAt(blank, {8, 8}).alpha(), 0);

    swatch.setColor(calibratedRgb(0.05, 0.5, 0.9));
    ASSERT_TRUE(swatch.gradient());
    // The shade is the colour less 0.1: blue goes from 0.9 to 0.8 and red from 0.05 to -0.05. The
    // negative value must be kept, not cut to 0.
    EXPECT_NEAR(swatch.gradient()->endingColor().redF(), -0.05, 1e-3);
    EXPECT_NEAR(swatch.gradient()->endingColor().blueF(), 0.8, 1e-3);
    const QImage image = renderView(&swatch);
    // -45 degrees: the colour at the top left, the shade at the bottom right.
    EXPECT_GT(pixelAt(image, {1.5, 14.5}).blue(), pixelAt(image, {14.5, 1.5}).blue());

    swatch.show();
    QTest::mouseClick(&swatch, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_FALSE(swatch.isEnabled());
    EXPECT_EQ(renderView(&swatch), image);
}

TEST(SegmentedControl, SelectingASegmentDeselectsTheOthers)
{
    QMSegmentedControl control;
    control.resize(90, 24);
    control.setSegmentCount(3);
    control.setSelectedSegment(0);
    EXPECT_EQ(control.selectedSegment(), 0);
    control.show();
    // This goes through the segment's own button, while setSelectedSegment is called from code;
    // either way the segment chosen before must be unchecked.
    QTest::mouseClick(control.segmentButton(2), Qt::LeftButton);
    EXPECT_EQ(control.selectedSegment(), 2);
    EXPECT_FALSE(control.segmentButton(0)->isChecked());
    control.setSelectedSegment(1);
    EXPECT_FALSE(control.segmentButton(2)->isChecked());
    EXPECT_TRUE(control.segmentButton(1)->isChecked());
}

TEST(SegmentedControl, GrowingAddsEmptySegmentsAtTheEndAndWidthsAreEqual)
{
    QMSegmentedControl control;
    control.resize(103, 24);
    control.setSegmentCount(3);
    control.setLabel(QStringLiteral("A"), 2);
    control.setSegmentCount(5);
    EXPECT_EQ(control.segmentCount(), 5);
    EXPECT_EQ(control.labelForSegment(2), QStringLiteral("A"));
    EXPECT_TRUE(control.labelForSegment(3).isEmpty());
    EXPECT_TRUE(control.labelForSegment(4).isEmpty());
    // A width of 20 is below the even share of 103 / 5 = 20.6, as 51 is below 103 / 2 = 51.5
    // further down. Widths stay whole and equal, with no segment made wider to take up the rest.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(control.segmentFrame(i).size(), QSizeF(20, 24)) << i;
    control.setSegmentCount(2);
    EXPECT_EQ(control.segmentCount(), 2);
    EXPECT_EQ(control.segmentFrame(1).width(), 51.0);
    control.setSegmentCount(0);
    EXPECT_EQ(control.segmentCount(), 2) << "a count below 1 changes nothing";
}

TEST(SegmentedControl, LabelHidesTheImageAndImageTheLabel)
{
    QMSegmentedControl control;
    control.setSegmentCount(2);
    QImage image(8, 8, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::red);
    control.setImage(image, 0);
    EXPECT_EQ(control.cellAt(0)->imagePosition(), CellImagePosition::ImageOnly);
    control.setLabel(QStringLiteral("Files"), 0);
    EXPECT_EQ(control.cellAt(0)->imagePosition(), CellImagePosition::NoImage);
    control.setImage(image, 0);
    EXPECT_EQ(control.cellAt(0)->imagePosition(), CellImagePosition::ImageOnly);
    EXPECT_EQ(control.imageForSegment(0), image);
}

TEST(SegmentedControl, PressedImageSegmentIsInvertedAndDarker)
{
    QMITSegmentedControl control;
    control.resize(92, 24);
    control.setSegmentCount(3);
    QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::red);
    for (int i = 0; i < 3; ++i)
        control.setImage(image, i);
    control.setSelectedSegment(2);
    // setDown makes the segment look pressed without a click, so the selection stays on segment 2
    // and all three looks appear in one picture.
    control.segmentButton(0)->setDown(true);
    const QImage shot = renderView(&control);
    // Segment 0 pressed, 1 off, 2 on; each 30 wide with 1-point gaps.
    EXPECT_TRUE(colorNear(pixelAt(shot, {15, 12}, false), Qt::cyan));
    // The segments start at 0, 31 and 62 in the width of 92, which puts their centres at 15, 46
    // and 77. Cyan is the inverse of red, expected for the pressed and the selected segment alike.
    EXPECT_TRUE(colorNear(pixelAt(shot, {46, 12}, false), Qt::red));
    EXPECT_TRUE(colorNear(pixelAt(shot, {77, 12}, false), Qt::cyan));
    // Five points into a segment lies left of the 10-wide image at its centre, so these samples
    // show the background. The selected one is 0.1 darker than the pressed one.
    EXPECT_TRUE(
        colorNear(pixelAt(shot, {5, 2.5}, false), calibratedRgb(0.5471, 0.5392, 0.5471), 6));
    EXPECT_TRUE(colorNear(pixelAt(shot, {36, 2.5}, false), calibratedWhite(250 / 255.0), 6));
    EXPECT_TRUE(
        colorNear(pixelAt(shot, {67, 2.5}, false), calibratedRgb(0.4471, 0.4392, 0.4471), 6));
    EXPECT_TRUE(colorNear(pixelAt(shot, {30.5, 12}, false), calibratedWhite(0.4471))) << "gap";
}

TEST(Spinner, StepsOnePolePerTickAndWrapsToExactly2Pi)
{
    QMProgressSpinner spinner;
    EXPECT_EQ(spinner.numberOfPoles(), 12u);
    EXPECT_EQ(spinner.color(), blackColor());
    spinner.progressAngle();
    EXPECT_EQ(spinner.startAngle(), 2 * M_PI);
    double previous = spinner.startAngle();
    int wraps = 0;
    for (int i = 0; i < 30; ++i) {
        spinner.progressAngle();
        const double angle = spinner.startAngle();
        // Twelve poles make a step of 2 pi / 12 = pi / 6. Twelve steps down from 2 pi end at about
        // 0, and rounding decides whether that is just below, so the wrap comes at step 12 or 13;
        // hence the 1e-9. Wrapping lands on 2 pi itself, so rounding errors do not pile up over
        // the turns and the exact comparison holds.
        if (angle == 2 * M_PI) {
            ++wraps;
            EXPECT_LT(previous - M_PI / 6, 1e-9) << "wraps only from below 0";
        } else {
            EXPECT_NEAR(previous - angle, M_PI / 6, 1e-9);
        }
        previous = angle;
    }
    // Two turns take 26 ticks at most, which fits into the 30.
    EXPECT_GE(wraps, 2);
}

TEST(Spinner, NoPolesDrawNothing)
{
    QMProgressSpinner spinner;
    spinner.resize(20, 20);
    // A step of 2 pi / 0 has no finite value, yet a tick must still leave the angle at 2 pi, and
    // drawing must cope with having no poles.
    spinner.setNumberOfPoles(0);
    spinner.progressAngle();
    EXPECT_EQ(spinner.startAngle(), 2 * M_PI);
    const QImage image = renderView(&spinner);
    EXPECT_EQ(strongestPixel(image).alpha(), 0);
}

TEST(Spinner, PolesFollowTheHeightAndTheFirstIsOpaque)
{
    QMProgressSpinner spinner;
    spinner.resize(100, 40);
    // The colour's own alpha of 0.3 must not carry over to the first pole, which is expected
    // opaque.
    spinner.setColor(calibratedRgb(0.1, 0.3, 0.9, 0.3));
    const QImage image = renderView(&spinner);
    // The first pole stands at the top centre: 0.27 x 40 long, 3.6 wide.
    EXPECT_TRUE(colorNear(pixelAt(image, {50, 35}), calibratedRgb(0.1, 0.3, 0.9), 3));
    // The pole reaches from 40 down to 40 - 10.8 = 29.2, so 30 is inside and 28 is clear. Half its
    // width is 1.8, so it ends at x = 51.8, short of 53.
    EXPECT_GT(pixelAt(image, {50, 30}).alpha(), 200);
    EXPECT_EQ(pixelAt(image, {50, 28}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {53, 35}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {15, 20}).alpha(), 0) << "no pole beyond the height's circle";
}

TEST(Spinner, StartingTwiceOrStoppingTwiceChangesNothing)
{
    QMProgressSpinner spinner;
    spinner.startAnimation();
    const QTimer *timer = spinner.timer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 50);
    spinner.startAnimation();
    EXPECT_EQ(spinner.timer(), timer);
    spinner.stopAnimation();
    EXPECT_FALSE(spinner.isAnimating());
    spinner.stopAnimation();
    EXPECT_FALSE(spinner.isAnimating());
}

TEST(Spinner, KeepsTurningInMenusAndModalDialogs)
{
    QMProgressSpinner spinner;
    spinner.resize(20, 20);
    spinner.startAnimation();
    // Each nested loop ends after three ticks (or, if the spinner stood
    // still, after a few seconds).
    const auto ticksDuring = [&](QWidget &modal, const std::function<void()> &run) {
        int ticks = 0;
        const double before = spinner.startAngle();
        const QMetaObject::Connection counter
            = QObject::connect(spinner.timer(), &QTimer::timeout, &modal, [&] {
                  if (++ticks == 3)
                      modal.close();
              });
        // With `modal` as its context, this call is dropped if the widget is destroyed before the
        // five seconds are up.
        QTimer::singleShot(5000, &modal, &QWidget::close);
        run();
        // The counting lambda refers to the local `ticks`, so it must be cut off before this
        // function returns, while the spinner's timer runs on.
        QObject::disconnect(counter);
        // Three steps of pi / 6 make a quarter turn, well short of coming round to the starting
        // angle.
        EXPECT_NE(spinner.startAngle(), before);
        return ticks;
    };
    QMenu menu;
    menu.addAction(QStringLiteral("Item"));
    EXPECT_GE(ticksDuring(menu, [&] { menu.exec(QPoint(0, 0)); }), 3);
    QDialog dialog;
    EXPECT_GE(ticksDuring(dialog, [&] { dialog.exec(); }), 3);
    spinner.stopAnimation();
}
