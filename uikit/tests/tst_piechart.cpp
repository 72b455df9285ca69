// The partition pie: slice layout, selection by click and drag, titles,
// geometry beside its information panel, colours, the preview wedges and
// when the cached pie picture is drawn again.

#include "kittest.h"
#include "uikit/piechartview.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <memory>

using namespace kr::ui;
using kr::ui::test::colorNear;
using kr::ui::test::pixelAt;
using kr::ui::test::renderView;

namespace {

// Sizes are in blocks of 512 bytes, so 1000000 blocks give the text "512 MB". Free space is marked
// by the row's type alone.
PieRow pieRow(double blocks, const char *name, bool freeSpace = false, bool bootable = false)
{
    PieRow r;
    r.size = blocks;
    r.type = freeSpace ? QStringLiteral("Apple_Free") : QStringLiteral("Apple_HFS");
    r.displayName = QString::fromLatin1(name);
    r.sizeText = QStringLiteral("%1 MB").arg(blocks * 512 / 1e6, 0, 'f', 0);
    r.bootable = bootable;
    return r;
}

// A chart of 400 × 200 at the bottom left of a container, as the pane has it.
struct PieFixture
{
    PieFixture()
    {
        container.resize(400, 200);
        // The container owns the chart as its child and deletes it, so the fixture keeps a plain
        // pointer.
        chart = new PieChartDriveView(&container);
        chart->setGeometry(0, 0, 400, 200);
        chart->awakeFromNib();
        container.show();
    }
    // A point of the chart (y-up) in Qt's widget coordinates.
    QPoint widgetPoint(const QPointF &p) const { return chart->convertToWidget(p).toPoint(); }
    // Angles are in radians, counter-clockwise from the right, and the fraction is of the radius.
    // With the centre at (100, 100) and radius 80, an angle of pi and a fraction of 1.2 give (4,
    // 100), outside the disc but still inside the chart.
    QPointF atAngle(double angle, double fraction) const
    {
        return chart->centre()
               + QPointF(std::cos(angle), std::sin(angle)) * fraction * chart->radius();
    }
    QWidget container;
    PieChartDriveView *chart = nullptr;
};

// Quarter, quarter, half: slices 0, 1 (free) and 2 in counter-clockwise order.
std::vector<PieRow> threeRows()
{
    // Of 4000000 blocks in all, the slices run from 0 to 90, 90 to 180 and 180 to 360 degrees. The
    // angles used in the tests below rely on this.
    return {pieRow(1000000, "One"), pieRow(1000000, "Gap", true), pieRow(2000000, "Two")};
}

bool pieGreenish(const QColor &c)
{
    // Green must lead by more than 40, so greys never match, and nearly transparent pixels are
    // left out by the alpha limit.
    return c.alpha() > 40 && c.green() > c.red() + 40 && c.green() > c.blue() + 40;
}

bool pieReddish(const QColor &c)
{
    return c.alpha() > 40 && c.red() > c.green() + 40 && c.red() > c.blue() + 40;
}

} // namespace

// --- Layout --------------------------------------------------------------------

TEST(PieChartLayout, NoRowsGiveOneSliceAndTheHint)
{
    PieFixture f;
    f.chart->updateVolumeList({});
    EXPECT_EQ(f.chart->slices(), 1);
    // The list holds boundaries rather than slices, one more than there are slices: here 0 and a
    // full turn.
    ASSERT_EQ(f.chart->sliceAngles().size(), 2u);
    EXPECT_FLOAT_EQ(f.chart->sliceAngles()[0], 0.0f);
    EXPECT_FLOAT_EQ(f.chart->sliceAngles()[1], 6.2831853072f);
    EXPECT_EQ(f.chart->indexOfSelectedItem(), 0);
    EXPECT_EQ(f.chart->sliceTitle(0), QStringLiteral("Please select a drive."));

    // The disc is grey 0.5; the hint is white text across its centre.
    const QImage image = renderView(f.chart);
    // Taken 56 points straight above the centre, clear of the hint text.
    EXPECT_TRUE(colorNear(pixelAt(image, f.atAngle(M_PI / 2, 0.7)), QColor(128, 128, 128), 3));
    int white = 0;
    const QPointF c = f.chart->centre();
    for (int dx = -35; dx <= 35; ++dx)
        for (int dy = -7; dy <= 7; ++dy)
            white += pixelAt(image, c + QPointF(dx, dy)).lightness() > 230;
    // The count is a loose minimum, as the exact number of bright pixels depends on the font.
    EXPECT_GT(white, 20);
    int whiteAbove = 0;
    for (int dx = -35; dx <= 35; ++dx)
        whiteAbove += pixelAt(image, c + QPointF(dx, 40)).lightness() > 230;
    // The same width 40 points higher has no bright pixel, so the ones counted above come from the
    // text and not from the disc.
    EXPECT_EQ(whiteAbove, 0);
}

TEST(PieChartLayout, ATinyPartitionKeepsAVisibleSlice)
{
    PieFixture f;
    // 1 MB beside 1 TB.
    f.chart->updateVolumeList({pieRow(1953.125, "Small"), pieRow(1953125000, "Large")});
    ASSERT_EQ(f.chart->sliceAngles().size(), 3u);
    const double span = f.chart->sliceAngles()[1] - f.chart->sliceAngles()[0];
    // By size alone the slice would span about 0.000006 radian; it is widened to 0.05.
    EXPECT_NEAR(span, 0.05, 0.001);
    // The pie still closes at a full turn, so the large slice gives up what the small one gains.
    EXPECT_FLOAT_EQ(f.chart->sliceAngles()[2], 6.2831853072f);
}

TEST(PieChartLayout, SlicesFollowTheSizesAndTheFirstPartitionIsSelected)
{
    PieFixture f;
    std::vector<PieRow> rows = threeRows();
    // A free row in front, so that the first partition is no longer row 0 and the default
    // selection has to skip it.
    rows.insert(rows.begin(), pieRow(4000000, "Lead gap", true));
    f.chart->updateVolumeList(rows);
    EXPECT_EQ(f.chart->slices(), 4);
    EXPECT_DOUBLE_EQ(f.chart->fullVolumeSize(), 8000000);
    // 4000000 of 8000000 blocks are half a turn; the next 1000000 add an eighth, a quarter of pi.
    EXPECT_NEAR(f.chart->sliceAngles()[1], M_PI, 1e-5);
    EXPECT_NEAR(f.chart->sliceAngles()[2], M_PI * 1.25, 1e-5);
    EXPECT_EQ(f.chart->indexOfSelectedItem(), 1);

    // All free: the first row.
    f.chart->updateVolumeList({pieRow(10, "a", true), pieRow(10, "b", true)});
    EXPECT_EQ(f.chart->indexOfSelectedItem(), 0);
}

// --- Selection -------------------------------------------------------------------

TEST(PieChartSelection, ClicksAndDragsSelectThePointedSlice)
{
    PieFixture f;
    f.chart->updateVolumeList(threeRows());
    ASSERT_EQ(f.chart->indexOfSelectedItem(), 0);

    // Outside the circle: nothing.
    QTest::mouseClick(f.chart, Qt::LeftButton, {}, f.widgetPoint(f.atAngle(M_PI, 1.2)));
    EXPECT_EQ(f.chart->indexOfSelectedItem(), 0);
    // Inside slice 2 (the lower half).
    QTest::mouseClick(f.chart, Qt::LeftButton, {}, f.widgetPoint(f.atAngle(M_PI * 1.5, 0.5)));
    EXPECT_EQ(f.chart->indexOfSelectedItem(), 2);
    // Exactly the centre: slice 0.
    QTest::mouseClick(f.chart, Qt::LeftButton, {}, f.widgetPoint(f.chart->centre()));
    // The centre has no direction of its own, so this pins down which slice it counts for.
    EXPECT_EQ(f.chart->indexOfSelectedItem(), 0);

    // A press alone selects nothing; a drag follows; the release selects last.
    QTest::mousePress(f.chart, Qt::LeftButton, {}, f.widgetPoint(f.atAngle(M_PI * 0.75, 0.5)));
    // The press was at 135 degrees, in slice 1, but the selection from the previous click remains.
    EXPECT_EQ(f.chart->indexOfSelectedItem(), 0);
    // A move during a drag has no causing button but the left one held, which is how the chart can
    // tell it from plain hovering.
    QMouseEvent move(QEvent::MouseMove,
                     QPointF(f.widgetPoint(f.atAngle(M_PI * 0.75, 0.6))),
                     f.chart->mapToGlobal(QPointF(f.widgetPoint(f.atAngle(M_PI * 0.75, 0.6)))),
                     Qt::NoButton,
                     Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(f.chart, &move);
    EXPECT_EQ(f.chart->indexOfSelectedItem(), 1);
    QTest::mouseRelease(f.chart, Qt::LeftButton, {}, f.widgetPoint(f.atAngle(M_PI * 1.2, 0.5)));
    // 1.2 pi is 216 degrees, in slice 2, so the release overrides what the drag had selected.
    EXPECT_EQ(f.chart->indexOfSelectedItem(), 2);

    // Not while selecting is off.
    f.chart->setAllowSelecting(false);
    // 0.3 radian lies in slice 0 while slice 2 is selected, so an accepted click would be visible.
    QTest::mouseClick(f.chart, Qt::LeftButton, {}, f.widgetPoint(f.atAngle(0.3, 0.5)));
    EXPECT_EQ(f.chart->indexOfSelectedItem(), 2);
}

TEST(PieChartSelection, ReselectingTheFirstSliceAfterAReloadStillNotifies)
{
    PieFixture f;
    f.chart->updateVolumeList(threeRows());
    // The spies are set up after the first load, so they count only what the reload sends.
    QSignalSpy will(f.chart, &PieChartDriveView::selectionIndexWillChange);
    QSignalSpy did(f.chart, &PieChartDriveView::selectionIndexChanged);
    f.chart->updateVolumeList(threeRows());
    EXPECT_EQ(will.count(), 1);
    // Slice 0 was selected before the reload and is again after it. The signal is still needed,
    // because the rows behind the index may be different ones.
    ASSERT_EQ(did.count(), 1);
    EXPECT_EQ(did.at(0).at(0).toLongLong(), 0);

    // Another repeated index is quiet; a new one notifies once.
    f.chart->selectItemAIndex(2);
    f.chart->selectItemAIndex(2);
    // One from the reload and one for the first change to 2; the repeated call adds none.
    EXPECT_EQ(did.count(), 2);
    f.chart->selectItemAIndex(-1);
    // Moving to -1, where no slice is selected, counts as a change like any other.
    EXPECT_EQ(did.count(), 3);
}

// --- Titles ------------------------------------------------------------------------

TEST(PieChartTitles, OnlyArcsOverSixtyPointsCarryTitles)
{
    // radius 80: the quarter slices span 126 points, a slice of 0.5 radian 40.
    PieFixture f;
    // With a total of 4 pi, a size of 1 spans 1 / (4 pi) of a turn, which is 0.5 radian. The
    // second row spans pi - 0.5 radian, about 211 points of arc.
    const double total = 4 * M_PI;
    std::vector<PieRow> rows
        = {pieRow(1.0, "Narrow"), pieRow(total / 2 - 1.0, "Wide"), pieRow(total / 2, "Rest")};
    f.chart->updateVolumeList(rows);
    // Each load selects the first partition again, and the selected slice is drawn differently.
    // Selecting slice 2 after every load keeps that out of the comparison, so the pictures can
    // differ only through the titles.
    f.chart->selectItemAIndex(2);
    const QImage before = renderView(f.chart);
    rows[0].displayName = QStringLiteral("Changed");
    rows[0].sizeText = QStringLiteral("7 GB");
    f.chart->updateVolumeList(rows);
    f.chart->selectItemAIndex(2);
    // The pictures must be equal pixel for pixel: the narrow slice shows neither its name nor its
    // size.
    EXPECT_TRUE(renderView(f.chart) == before);
    rows[1].displayName = QStringLiteral("Changed");
    f.chart->updateVolumeList(rows);
    f.chart->selectItemAIndex(2);
    EXPECT_TRUE(renderView(f.chart) != before);
}

TEST(PieChartTitles, BootableRowsAreStarred)
{
    PieFixture f;
    f.chart->updateVolumeList(
        {pieRow(1000000, "Macintosh HD", false, true), pieRow(1000000, "Data")});
    EXPECT_EQ(f.chart->sliceTitle(0), QStringLiteral("Macintosh HD *\n512 MB"));
    EXPECT_EQ(f.chart->sliceTitle(1), QStringLiteral("Data\n512 MB"));
    // An index without a row gives the same hint as an empty chart.
    EXPECT_EQ(f.chart->sliceTitle(-1), QStringLiteral("Please select a drive."));
}

// --- Geometry and colours ------------------------------------------------------------

TEST(PieChartGeometry, RadiusCentreBandAndPanel)
{
    PieFixture f;
    auto *panel = new QWidget(f.chart);
    panel->resize(120, 60);
    f.chart->setInfoView(panel);
    // 0.4 of the height of 200; the centre lies half the height from the left and from the bottom.
    EXPECT_DOUBLE_EQ(f.chart->radius(), 80);
    EXPECT_EQ(f.chart->centre(), QPointF(100, 100));
    EXPECT_DOUBLE_EQ(f.chart->barHeight(), 76);
    EXPECT_DOUBLE_EQ(f.chart->barCenter(), 100);
    // (floor(r + cx + 10), floor(barCenter - h / 2)), y-up.
    EXPECT_EQ(frameOf(panel), QRectF(190, 70, 120, 60));
    EXPECT_EQ(frameOf(f.chart->sliceView()), f.chart->bounds());

    // The pie sits in a square at the chart's left end (the chart's frame
    // starting at the container's bottom).
    f.container.resize(500, 150);
    f.chart->resize(500, 150);
    EXPECT_DOUBLE_EQ(f.chart->radius(), 60);
    EXPECT_EQ(f.chart->centre(), QPointF(75, 75));
    // The panel follows the resize without another call: 60 + 75 + 10 = 145 and 75 - 30 = 45.
    EXPECT_EQ(frameOf(panel), QRectF(145, 45, 120, 60));

    // The band joins the pie to the right edge in white 0.2.
    f.chart->updateVolumeList(threeRows());
    const QImage image = renderView(f.chart);
    // At x = 400 the point is past the pie, which ends at 135, and past the panel, which ends at
    // 265, so only the band can colour it.
    EXPECT_TRUE(colorNear(pixelAt(image, QPointF(400, 75)), QColor(51, 51, 51), 2));
    // 40 points above the middle is outside the band, where the chart leaves its background
    // transparent.
    EXPECT_EQ(pixelAt(image, QPointF(400, 75 + 40)).alpha(), 0);
}

TEST(PieChartGeometry, FillsAndThePulledOutSlice)
{
    PieFixture f;
    f.chart->updateVolumeList(threeRows());
    f.chart->selectItemAIndex(2);
    (void) renderView(f.chart);
    // The picture is made while painting, so the chart has to be rendered after the selection and
    // before this line.
    const QImage &pie = f.chart->pieImage();
    ASSERT_FALSE(pie.isNull());
    // Converting to plain ARGB undoes the premultiplied alpha; otherwise a white of 0.27 at 0.75
    // would read as about 52 instead of 69.
    auto unpremultiplied
        = [&](const QPointF &p) { return pixelAt(pie.convertToFormat(QImage::Format_ARGB32), p); };
    // A partition: white 0.27 at 0.75; free space: white 0.11 at 0.75 (away
    // from the titles).
    const double deg = M_PI / 180;
    // Close to the rim on either side of the border at 90 degrees: 80 is in the partition, 100 in
    // the free slice. 0.27 * 255 gives 69, 0.11 * 255 gives 28 and 0.75 * 255 gives 191.
    EXPECT_TRUE(colorNear(unpremultiplied(f.atAngle(80 * deg, 0.9)), QColor(69, 69, 69, 191), 3));
    EXPECT_TRUE(colorNear(unpremultiplied(f.atAngle(100 * deg, 0.9)), QColor(28, 28, 28, 191), 3));
    // The selected slice: white 0.67 at 0.75, pushed out by 0.1 r.
    EXPECT_TRUE(colorNear(unpremultiplied(f.atAngle(225 * deg, 0.8) + QPointF(0, -8)),
                          QColor(171, 171, 171, 191),
                          3));
    // Slice 2 is centred on 270 degrees, so it moves straight down by 8 points and reaches 1.1 of
    // the radius. At 1.06 it covers the point below the disc, while the same distance at 45
    // degrees stays empty.
    EXPECT_GT(unpremultiplied(f.atAngle(M_PI * 1.5, 1.06)).alpha(), 150);
    EXPECT_EQ(unpremultiplied(f.atAngle(M_PI / 4, 1.06)).alpha(), 0);
    EXPECT_NEAR(f.chart->sliceView()->offset().y(), -8, 1e-4);
}

TEST(PieChartGeometry, ThePieImageIsDrawnOnlyWhenMarked)
{
    PieFixture f;
    f.chart->updateVolumeList(threeRows());
    (void) renderView(f.chart);
    // Taken as a baseline, so the later checks do not depend on how many renders the setup caused.
    const int first = f.chart->pieImageRenders();
    (void) renderView(f.chart);
    EXPECT_EQ(f.chart->pieImageRenders(), first);
    f.chart->selectItemAIndex(2);
    (void) renderView(f.chart);
    EXPECT_EQ(f.chart->pieImageRenders(), first + 1);
    f.chart->setUpdatePieChart(true);
    (void) renderView(f.chart);
    EXPECT_EQ(f.chart->pieImageRenders(), first + 2);
    // Wider only: the same picture.
    f.chart->resize(450, 200);
    (void) renderView(f.chart);
    // Radius and centre depend on the height here, so a wider chart can reuse the picture; the
    // change to 180 below cannot.
    EXPECT_EQ(f.chart->pieImageRenders(), first + 2);
    f.chart->resize(450, 180);
    (void) renderView(f.chart);
    EXPECT_EQ(f.chart->pieImageRenders(), first + 3);
    f.chart->setShowArrow(true);
    (void) renderView(f.chart);
    // The arrow is not part of the cached picture, so turning it on costs no new render.
    EXPECT_EQ(f.chart->pieImageRenders(), first + 3);
}

// --- Previews ---------------------------------------------------------------------------

TEST(PieChartPreview, GrowShiftShrinkAndAdd)
{
    PieFixture f;
    f.chart->updateVolumeList(threeRows()); // slice 0 selected: 0 to 90 degrees
    (void) renderView(f.chart);             // gives the wedge the slice's offset
    PieSliceView *wedge = f.chart->sliceView();
    EXPECT_TRUE(wedge->isHidden());

    // Nothing to show: extent 0, nothing drawn.
    f.chart->showResizeToSize(0, 0);
    // The wedge is shown even for an empty preview; it is the zero extent that leaves it blank, as
    // the pixel count below confirms.
    EXPECT_FALSE(wedge->isHidden());
    EXPECT_DOUBLE_EQ(wedge->percentage(), 0);
    {
        const QImage image = renderView(wedge);
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                drawn += qAlpha(image.pixel(x, y)) != 0;
        EXPECT_EQ(drawn, 0);
    }

    struct Case
    {
        const char *what;
        // Both are in blocks. A size of 0 keeps the slice's own size, which is how the two shift
        // cases leave it at 0.25.
        double size, shift;
        double start, percentage;
        bool useOffset;
        double probeAngle; // radians, where the wedge shows
        bool green;
    };
    // Expected values are shares of the 4000000 blocks, for a selected slice of 1000000. Growing
    // to 1500000 adds 500000 / 4000000 = 0.125 from the slice's end at 90 degrees. A shift of
    // 500000 turns the start by 0.125 * 360 = 45 degrees, one of 100000 by 9. Shrinking to 500000
    // gives -0.125, which runs backwards from 90 to 45 degrees, so its probe at 72 degrees is
    // inside.
    const Case cases[] = {
        {"grow into the free slice", 1500000, 0, 90, 0.125, false, M_PI * 0.6, true},
        {"shift down by half the slice", 0, 500000, 45, 0.25, false, M_PI * 0.45, true},
        {"small shift: the offset follows", 0, 100000, 9, 0.25, true, M_PI * 0.3, true},
        {"shrink to half", 500000, 0, 90, -0.125, true, M_PI * 0.4, false},
    };
    for (const Case &c : cases) {
        // The same wedge is used for all cases without hiding it in between, so each call has to
        // replace everything the previous one set.
        f.chart->showResizeToSize(c.size, c.shift);
        EXPECT_NEAR(wedge->startAngle(), c.start, 1e-4) << c.what;
        EXPECT_NEAR(wedge->percentage(), c.percentage, 1e-9) << c.what;
        EXPECT_EQ(wedge->useOffset(), c.useOffset) << c.what;
        const QImage image = renderView(wedge);
        QPointF probe = wedge->wedgeCentre()
                        + QPointF(std::cos(c.probeAngle), std::sin(c.probeAngle)) * 0.6
                              * wedge->wedgeRadius();
        if (c.useOffset || c.percentage < 0)
            probe += wedge->offset();
        int hits = 0;
        for (int dx = -4; dx <= 4; ++dx)
            hits += c.green ? pieGreenish(pixelAt(image, probe + QPointF(dx, 0)))
                            : pieReddish(pixelAt(image, probe + QPointF(dx, 0)));
        // At least four of the nine pixels around the probe must have the colour, which leaves
        // room for a few that differ.
        EXPECT_GT(hits, 3) << c.what;
        // Nothing on the far side.
        EXPECT_EQ(
            pixelAt(image, wedge->wedgeCentre() + QPointF(0, -0.6 * wedge->wedgeRadius())).alpha(),
            0)
            << c.what;
    }

    // An add in the free slice (90 to 180 degrees): green from its start.
    f.chart->selectItemAIndex(1);
    f.chart->showAddParition(400000);
    EXPECT_NEAR(wedge->startAngle(), 90, 1e-4);
    // 400000 of 4000000 blocks.
    EXPECT_NEAR(wedge->percentage(), 0.1, 1e-9);
    EXPECT_TRUE(wedge->useOffset());
    f.chart->showAddParition(0);
    // A size of 0 stands for the whole free slice, 1000000 of 4000000 blocks.
    EXPECT_NEAR(wedge->percentage(), 0.25, 1e-9);

    f.chart->hideResize();
    EXPECT_TRUE(wedge->isHidden());
    // Hiding also clears the extent and the start angle, so no old preview is left in the wedge.
    EXPECT_DOUBLE_EQ(wedge->percentage(), 0);
    EXPECT_DOUBLE_EQ(wedge->startAngle(), 0);
}
