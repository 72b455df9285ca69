// The benchmark and integrity graphs, their frame, scale and popups.

#include "kittest.h"
#include "uikit/graphview.h"
#include "uikit/integrityview.h"

#include <QComboBox>
#include <QPainter>

#include <array>

using namespace kr::ui;
using kr::ui::test::colorNear;
using kr::ui::test::pixelAt;
using kr::ui::test::renderView;

namespace {

QStringList itemsOf(const QComboBox &popup)
{
    QStringList items;
    for (int i = 0; i < popup.count(); ++i) {
        items << popup.itemText(i);
    }
    return items;
}

// Mostly one channel: `channel` 0 red, 1 green, 2 blue.
::testing::AssertionResult dominated(const QColor &color, int channel)
{
    // Gradient-filled bars have no single colour to compare with, so this asks only which channel
    // leads: above 100, the others at most 60, fully opaque. `channel` indexes the array unchecked
    // and must be 0 to 2. White and the grid grey fail for every channel.
    const int c[3] = {color.red(), color.green(), color.blue()};
    bool ok = c[channel] > 100 && color.alpha() == 255;
    for (int i = 0; i < 3; ++i) {
        if (i != channel && c[i] > 60) {
            ok = false;
        }
    }
    if (ok) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "colour (" << c[0] << ", " << c[1] << ", " << c[2] << ", " << color.alpha()
           << ") is not mostly channel " << channel;
}

const QColor kGrid = QColor::fromRgbF(0.55078125f, 0.55078125f, 0.55078125f);
const QColor kWhite = Qt::white;

} // namespace

TEST(GraphScale, StepAndDivisionsByLargestValue)
{
    struct Case
    {
        float maximum;
        float step;
        int divisions;
    };
    // The rows fit one rule: the step doubles from 4 until the maximum is at most 6.5 steps, and
    // the divisions are the nearest whole number of steps, held between 4 and 6. So 26 is 6.5
    // steps of 4 and gives 6 divisions, while 27 moves to step 8, where 3.4 steps become 4
    // divisions. The largest value may pass the top line: 26 against 24.
    const Case cases[] = {
        {0, 4, 4},
        {17.9f, 4, 4},
        {18, 4, 5},
        {21.9f, 4, 5},
        {22, 4, 6},
        {26, 4, 6},
        {27, 8, 4},
        {52, 8, 6},
        {52.1f, 16, 4},
        {3200, 512, 6},
        {32000, 8192, 4},
    };
    for (const Case &c : cases) {
        const GraphScale scale = graphScale(c.maximum);
        EXPECT_EQ(scale.step, c.step) << c.maximum;
        EXPECT_EQ(scale.divisions, c.divisions) << c.maximum;
    }
}

TEST(GraphMenus, ItemsSelectionsAndTables)
{
    QComboBox graph, type, size, time;
    KRGraphMenus::initGraphTypePopup(&graph);
    KRGraphMenus::initTestTypePopup(&type);
    KRGraphMenus::initSizePopup(&size);
    KRGraphMenus::initTimePopup(&time);
    EXPECT_EQ(itemsOf(graph), (QStringList{"Bar Graph", "Line Graph", "Raw Data"}));
    EXPECT_EQ(itemsOf(type),
              (QStringList{"Sustained Read", "Sustained Write", "Random Read", "Random Write"}));
    EXPECT_EQ(type.currentIndex(), 3);
    EXPECT_EQ(itemsOf(size),
              (QStringList{"32KiB",
                           "64KiB",
                           "128KiB",
                           "256KiB",
                           "512KiB",
                           "1MiB",
                           "2MiB",
                           "4MiB",
                           "8MiB",
                           "16MiB"}));
    EXPECT_EQ(size.currentText(), "1MiB");
    EXPECT_EQ(itemsOf(time),
              (QStringList{"1 minute", "5 minutes", "30 minutes", "1 hour", "1 day"}));
    EXPECT_EQ(time.currentText(), "30 minutes");

    // Filling again replaces the items.
    KRGraphMenus::initTimePopup(&time);
    EXPECT_EQ(time.count(), 5);

    const uint32_t sizes[]
        = {32768, 65536, 131072, 262144, 524288, 1048576, 2097152, 4194304, 8388608, 16777216};
    // Sizes double with the index, 32768 << i, so item 5, "1MiB", gives 1048576.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(KRGraphMenus::blockSize(i), sizes[i]) << i;
    }
    // Seconds for the five time items in menu order: 1800 is "30 minutes". The sleep table is
    // indexed alike, so a new menu item needs an entry in both.
    const uint32_t times[] = {60, 300, 1800, 3600, 86400};
    const uint32_t sleeps[] = {0, 0, 1, 2, 6};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(KRGraphMenus::testTime(i), times[i]) << i;
        EXPECT_EQ(KRGraphMenus::sleepTime(i), sleeps[i]) << i;
    }
    EXPECT_STREQ(KRGraphMenus::testTypeName(0), "sustread");
    EXPECT_STREQ(KRGraphMenus::testTypeName(1), "suswrite");
    EXPECT_STREQ(KRGraphMenus::testTypeName(2), "randread");
    EXPECT_STREQ(KRGraphMenus::testTypeName(3), "randwrite");
}

TEST(GraphFrame, StrokesFromTheOriginWhateverTheRectanglesOriginAndAnswersThePlot)
{
    for (const QPointF origin : {QPointF(0, 0), QPointF(7, 9), QPointF(-20, 33)}) {
        QImage image(120, 70, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QRectF plot;
        {
            QPainter painter(&image);
            // Moving to the bottom edge and then flipping y makes the painter y-up: y 49.5 lands
            // at 70 - 49.5 = 20.5 from the top of the image.
            painter.translate(0, image.height());
            painter.scale(1, -1);
            plot = KRDrawGraphFrame(painter, QRectF(origin, QSizeF(100, 50)));
        }
        // The returned plot keeps the passed origin, inset by 1 on each side (100 - 2 = 98), while
        // the strokes start at the painter's origin. For (7, 9) the plot starts at (8, 10), but
        // the left edge is still drawn at x 0.5.
        EXPECT_EQ(plot, QRectF(origin + QPointF(1, 1), QSizeF(98, 48)));

        const QColor faint = disabledControlTextColor();
        // Top edge black (the frame's second stroke passes over it, faintly).
        EXPECT_TRUE(colorNear(pixelAt(image, {50, 49.5}), Qt::black));
        EXPECT_TRUE(colorNear(pixelAt(image, {1.5, 49.5}), Qt::black));
        // Left, bottom and right edges in the disabled-text colour.
        const QColor expected
            = QColor::fromRgbF(0, 0, 0, faint.alphaF()); // premultiplied black at that alpha
        EXPECT_TRUE(colorNear(pixelAt(image, {0.5, 25}), expected)) << origin.x();
        EXPECT_TRUE(colorNear(pixelAt(image, {50, 0.5}), expected));
        EXPECT_TRUE(colorNear(pixelAt(image, {99.5, 25}), expected));
        // Nothing inside or beyond it.
        EXPECT_EQ(pixelAt(image, {50, 25}).alpha(), 0);
        EXPECT_EQ(pixelAt(image, {1.5, 25}).alpha(), 0);
        EXPECT_EQ(pixelAt(image, {50, 48.5}).alpha(), 0);
        EXPECT_EQ(pixelAt(image, {100.5, 25}).alpha(), 0);
        EXPECT_EQ(pixelAt(image, {50, 50.5}).alpha(), 0);
    }
}

TEST(GraphView, SamplesAsSpeedsWithFloorsAndAtMostTen)
{
    KRGraphView view;
    view.resetSamples();
    // setSample takes hundredths of a second for 32 MiB, so the speed is 3200 / timing. Without
    // the floor a timing of 0 would divide by zero.
    view.setSample(0);    // floored at 1 hundredth: 3200 MiB/s
    view.setSample(0.5f); // likewise
    view.setSample(200);  // 2 s for 32 MiB: 16 MiB/s
    EXPECT_EQ(view.testSampleCount(), 3);
    EXPECT_FLOAT_EQ(view.testSamples()[0], 3200);
    EXPECT_FLOAT_EQ(view.testSamples()[1], 3200);
    EXPECT_FLOAT_EQ(view.testSamples()[2], 16);
    for (int i = 0; i < 8; ++i) {
        view.setSample(100);
    }
    EXPECT_EQ(view.testSampleCount(), 10);
    EXPECT_FLOAT_EQ(view.testSamples()[9], 32);
    view.resetSamples();
    EXPECT_EQ(view.testSampleCount(), 0);

    // The profile is in seconds for 32 MiB, unlike setSample's hundredths, so the speed is 32 /
    // value: 0.5 gives 64. The two tiny values are floored at 0.001, which gives 32000. The
    // pointer carries no length; ten floats are expected behind it.
    std::array<float, 10> profile{0, 0.0005f, 1, 2, 4, 8, 16, 32, 64, 0.5f};
    view.drawBenchmark(profile.data());
    EXPECT_FLOAT_EQ(view.benchmarkSamples()[0], 32000);
    EXPECT_FLOAT_EQ(view.benchmarkSamples()[1], 32000);
    EXPECT_FLOAT_EQ(view.benchmarkSamples()[2], 32);
    EXPECT_FLOAT_EQ(view.benchmarkSamples()[9], 64);
}

TEST(GraphView, SummaryShowsZerosWithoutMeasuredSpeeds)
{
    KRGraphView view;
    std::array<float, 10> profile{1, 1, 1, 1, 1, 2, 2, 2, 2, 2};
    view.drawBenchmark(profile.data());
    EXPECT_EQ(view.summaryText(),
              "Current / Profile: Max 0 / 32   Min 0 / 16   Avg 0 / 24 (MiB/s)");
    // Only measured speeds count, not the unfilled slots: (10.67 + 32) / 2 = 21.33. The profile's
    // five of 32 and five of 16 average 24.
    view.setSample(300); // 10.67
    view.setSample(100); // 32
    EXPECT_EQ(view.summaryText(),
              "Current / Profile: Max 32 / 32   Min 10.67 / 16   Avg 21.33 / 24 (MiB/s)");
}

TEST(GraphView, BarGradientStops)
{
    // The edge stops are the colour less 0.8 and the middle stop the colour less 0.2, per channel
    // and not below 0: green 0.5 becomes 0 at the edges and 0.3 in the middle.
    const QGradientStops stops = KRGraphView::barGradientForColor(QColor::fromRgbF(1, 0.5f, 0.9f));
    ASSERT_EQ(stops.size(), 3);
    EXPECT_EQ(stops[0].first, 0.0);
    EXPECT_EQ(stops[1].first, 0.5);
    EXPECT_EQ(stops[2].first, 1.0);
    EXPECT_NEAR(stops[0].second.redF(), 0.2, 0.01);
    EXPECT_NEAR(stops[0].second.greenF(), 0.0, 0.01);
    EXPECT_NEAR(stops[0].second.blueF(), 0.1, 0.01);
    EXPECT_NEAR(stops[1].second.redF(), 0.8, 0.01);
    EXPECT_NEAR(stops[1].second.greenF(), 0.3, 0.01);
    EXPECT_NEAR(stops[1].second.blueF(), 0.7, 0.01);
    EXPECT_EQ(stops[2].second, stops[0].second);
    EXPECT_EQ(stops[1].second.alphaF(), 1.0);
}

// Profile 32 MiB/s everywhere, measured 16 MiB/s in the first two columns:
// step 8, 4 divisions.
class LoadedGraph : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The size is set before awakeFromNib, and the tests that resize count their growth from
        // this 500 by 200. The profile array dies with SetUp, so later renders depend on the
        // speeds the view holds.
        view.resize(500, 200);
        view.awakeFromNib();
        std::array<float, 10> profile;
        profile.fill(1.0f);
        view.drawBenchmark(profile.data());
        view.setSample(200);
        view.setSample(200);
    }
    KRGraphView view;
};

TEST_F(LoadedGraph, BarsWhereTheLayoutPutsThemAtTheLoadedSize)
{
    // Column 30 wide, bars 16 wide, 39 points a step of 8: measured bar
    // x 88.5-104.5 up to 98.5, profile bar x 101.5-117.5 up to 176.5.
    const QImage image = renderView(&view);
    // Bar tops are at 20.5 + speed / 8 * 39: 98.5 for 16 MiB/s and 176.5 for 32. x 96 is left of
    // the profile bar and 112 right of the measured one, so each sample meets one bar only.
    EXPECT_TRUE(dominated(pixelAt(image, {96, 50}), 1));
    EXPECT_TRUE(dominated(pixelAt(image, {96, 97}), 1));
    EXPECT_TRUE(colorNear(pixelAt(image, {96, 110}), kWhite));
    EXPECT_TRUE(dominated(pixelAt(image, {112, 120}), 2));
    EXPECT_TRUE(dominated(pixelAt(image, {112, 175}), 2));
    EXPECT_TRUE(colorNear(pixelAt(image, {112, 178}), kWhite));
    // The third column has no measurement: only its profile bar.
    EXPECT_TRUE(colorNear(pixelAt(image, {156, 50}), kWhite));
    EXPECT_TRUE(dominated(pixelAt(image, {172, 50}), 2));
    // A horizontal grid line at 20.5 + 39, left of the bars.
    EXPECT_TRUE(colorNear(pixelAt(image, {60, 59.5}), kGrid));
    EXPECT_TRUE(colorNear(pixelAt(image, {60, 62}), kWhite));
}

TEST_F(LoadedGraph, BarsGrowWithTheView)
{
    // 150 wider, 100 higher: column 45, bars 26 wide, 64 points a step.
    view.resize(650, 300);
    // The extra 150 points spread over ten columns add 15 to each, and the extra 100 over 4
    // divisions add 25 to the 39. Sampling the second column makes a wrong column width show up as
    // a shift.
    const QImage image = renderView(&view);
    // Second column: measured x 133.5-159.5 up to 148.5; profile x
    // 151.5-177.5 up to 276.5.
    EXPECT_TRUE(dominated(pixelAt(image, {146, 147}), 1));
    EXPECT_TRUE(colorNear(pixelAt(image, {146, 152}), kWhite));
    EXPECT_TRUE(dominated(pixelAt(image, {170, 275}), 2));
    EXPECT_TRUE(colorNear(pixelAt(image, {170, 278}), kWhite));
    EXPECT_TRUE(colorNear(pixelAt(image, {60, 84.5}), kGrid));
}

TEST_F(LoadedGraph, LinesAndTable)
{
    // Types follow the popup's order: 0 bars, 1 lines, 2 the table.
    view.setGraphType(1);
    QImage image = renderView(&view);
    // Profile line at 20.5 + 156 between x 98.5 and 368.5, measured line at
    // 98.5 (over a grid line) from 98.5 to 128.5.
    EXPECT_TRUE(colorNear(pixelAt(image, {200, 176.5}), QColor::fromRgbF(0, 0, 0.96484375f)));
    EXPECT_TRUE(
        colorNear(pixelAt(image, {110, 98.5}), QColor::fromRgbF(0.09375f, 0.96484375f, 0.09375f)));
    // Two measurements make one segment, ending at 128.5, so at x 140 the grid line of the same
    // height (20.5 + 2 * 39) is visible.
    EXPECT_TRUE(colorNear(pixelAt(image, {140, 98.5}), kGrid));

    view.setGraphType(2);
    image = renderView(&view);
    // Row lines every 18 points from 10.5, x 40.5 to 377.5.
    EXPECT_TRUE(colorNear(pixelAt(image, {300, 64.5}), kGrid));
    EXPECT_TRUE(colorNear(pixelAt(image, {300, 67}), kWhite));
    EXPECT_TRUE(colorNear(pixelAt(image, {390, 64.5}), kWhite));
    view.resize(605, 305); // rows 28 apart, lines to 482.5
    image = renderView(&view);
    // The third row line after the first is now at 10.5 + 3 * 28 = 94.5, and its former place at
    // 64.5 falls between two lines. x 470 is past the former line end of 377.5.
    EXPECT_TRUE(colorNear(pixelAt(image, {470, 94.5}), kGrid));
    EXPECT_TRUE(colorNear(pixelAt(image, {470, 64.5}), kWhite));
}

TEST(IntegrityView, RatesCapacityAndTexts)
{
    KRIntegrityView view;
    // resetSamples sets the capacity. A sample beyond it is dropped, so the texts keep describing
    // the last accepted one, 1 MiB/s. The average is (3200 + 0.5 + 1) / 3.
    view.resetSamples(3);
    EXPECT_EQ(view.summaryText(), "Max 0 MiB/s Min 0 MiB/s");
    EXPECT_EQ(view.rateText(), "");
    view.setSample(0.2f); // below 1: 3200
    view.setSample(6400); // 0.5 MiB/s
    view.setSample(3200); // 1 MiB/s
    view.setSample(100);  // dropped
    ASSERT_EQ(view.testSampleCount(), 3);
    EXPECT_FLOAT_EQ(view.testSamples()[0], 3200);
    EXPECT_FLOAT_EQ(view.testSamples()[1], 0.5f);
    EXPECT_EQ(view.rateText(), "1 Megabytes per Second");
    EXPECT_EQ(view.secondsPerMegabyteText(), "1 Seconds per Megabyte");
    EXPECT_EQ(view.summaryText(), "Max 3,200 MiB/s Min 0.5 MiB/s Avg 1,067.17 MiB/s");

    view.resetSamples(2);
    EXPECT_EQ(view.testSampleCount(), 0);
    EXPECT_EQ(view.maxGraphSamples(), 2);
    view.setSample(6400);
    EXPECT_EQ(view.secondsPerMegabyteText(), "2 Seconds per Megabyte");
    // 3200 / 1500 is about 2.13 MiB/s, or 0.47 seconds per MiB; below one second the text gives a
    // bound instead of a figure.
    view.setSample(1500);
    EXPECT_EQ(view.secondsPerMegabyteText(), "Less than 1 Second per Megabyte");
}

TEST(IntegrityView, VerticalLineSpacingAndBarColours)
{
    // The spacing climbs through 5, 10, 50, 100 and so on, moving up when the count reaches 13
    // spacings: 64 keeps 5, while 65 (13 * 5) takes 10.
    const std::pair<int64_t, int64_t> spacings[] = {
        {1, 5},
        {64, 5},
        {65, 10},
        {129, 10},
        {130, 50},
        {649, 50},
        {650, 100},
        {1300, 500},
        {6500, 1000},
        {13000, 5000},
        {250000, 50000},
    };
    for (const auto &[count, spacing] : spacings) {
        EXPECT_EQ(KRIntegrityView::verticalLineSpacing(count), spacing) << count;
    }
    // The arguments are the sample, the minimum and the maximum. Index 0 is drawn red, 1 blue and
    // 2 green, which is not the channel order that dominated() uses.
    EXPECT_EQ(KRIntegrityView::barColorIndex(10, 10, 20), 0);
    EXPECT_EQ(KRIntegrityView::barColorIndex(10.1f, 10, 20), 0);
    EXPECT_EQ(KRIntegrityView::barColorIndex(15, 10, 20), 1);
    EXPECT_EQ(KRIntegrityView::barColorIndex(19.5f, 10, 20), 1);
    EXPECT_EQ(KRIntegrityView::barColorIndex(20, 10, 20), 2);
    EXPECT_EQ(KRIntegrityView::barColorIndex(5, 5, 5), 1) << "all equal: blue";
}

TEST(IntegrityView, BarsColouredByClosenessToTheExtremes)
{
    KRIntegrityView view;
    view.resize(391, 200); // three slots of 100 points
    view.awakeFromNib();
    view.resetSamples(3);
    view.setSample(320);     // 10 MiB/s, red
    view.setSample(213.33f); // 15, blue
    view.setSample(160);     // 20, green
    QImage image = renderView(&view);
    EXPECT_TRUE(dominated(pixelAt(image, {120, 30}), 0));
    EXPECT_TRUE(dominated(pixelAt(image, {220, 30}), 2));
    EXPECT_TRUE(dominated(pixelAt(image, {320, 30}), 1));
    // Step 4, 5 divisions of 31: the 20 MiB/s bar stands 155 high.
    EXPECT_TRUE(dominated(pixelAt(image, {320, 174}), 1));
    EXPECT_TRUE(colorNear(pixelAt(image, {320, 177}), kWhite));

    view.resetSamples(2);
    view.setSample(200);
    view.setSample(200);
    image = renderView(&view);
    EXPECT_TRUE(dominated(pixelAt(image, {120, 30}), 2)) << "equal samples are blue";
}

TEST(IntegrityView, ScaleFollowsTheLargestSample)
{
    struct Case
    {
        float timing; // hundredths for 32 MiB
        bool lineAt46;
        bool lineAt59;
    };
    // 26 MiB/s: 6 divisions of 26 points; 27: 4 of 39.
    const Case cases[] = {{3200.0f / 26, true, false}, {3200.0f / 27, false, true}};
    // 6 * 26 and 4 * 39 both make 156, so the top line is at 176.5 either way and only the lower
    // lines tell the scales apart: the first is at 20.5 + 26 = 46.5 or 20.5 + 39 = 59.5.
    for (const Case &c : cases) {
        KRIntegrityView view;
        view.resize(391, 200);
        view.awakeFromNib();
        view.resetSamples(3);
        view.setSample(c.timing);
        const QImage image = renderView(&view);
        EXPECT_EQ(colorNear(pixelAt(image, {40, 46.5}), kGrid), c.lineAt46) << c.timing;
        EXPECT_EQ(colorNear(pixelAt(image, {40, 59.5}), kGrid), c.lineAt59) << c.timing;
        EXPECT_TRUE(colorNear(pixelAt(image, {40, 176.5}), kGrid)) << "top line";
    }
}

TEST(IntegrityView, ManySamplesShareAPixelColumnAsDrawingThemInOrderWould)
{
    KRIntegrityView view;
    view.resize(591, 200); // 500 points for 100,000 slots
    view.awakeFromNib();
    view.resetSamples(100000);
    // Alternating 10 and 20 MiB/s: every column holds both; the slower
    // bars (red) stand below the faster (green) ones' tops.
    for (int i = 0; i < 100000; ++i) {
        // Odd indices are the 20 MiB/s samples, so the last one is green. With 200 samples to a
        // point of width, red bars end at 20.5 + 77.5 = 98 and green ones at 175.5, which puts y
        // 100 just above the red.
        view.setSample(i % 2 ? 160 : 320);
    }
    const QImage image = renderView(&view);
    EXPECT_TRUE(dominated(pixelAt(image, {300, 100}), 1)) << "above the red bars: green";
    // The last sample of each column is green and taller, so it covers all.
    EXPECT_TRUE(dominated(pixelAt(image, {300, 30}), 1));
    EXPECT_TRUE(colorNear(pixelAt(image, {300, 177}), kWhite));

    view.setGraphType(1);
    // y 120 lies between the two levels, so it is coloured only by the strokes that join them;
    // reducing a column to a single value would lose them.
    const QImage lines = renderView(&view);
    // The line jumps between 20.5 + 65 and 20.5 + 130 in every column.
    EXPECT_TRUE(
        colorNear(pixelAt(lines, {300, 120}), QColor::fromRgbF(0.09375f, 0.96484375f, 0.09375f)));
}
