/*
 * Checks the HUD button, slider, text field, table and scroll view by drawing them to images and
 * comparing single pixels with calibrated greys. Widgets go through renderView or a viewport grab,
 * bare cells through drawInto. With false as its last argument pixelAt counts y down from the top;
 * without it, y counts up from the bottom. Samples sit on pixel centres, so a change to a
 * control's size or inset moves the expected values too.
 */
#include "controltest.h"
#include "uikit/hudcontrols.h"

#include <QStandardItemModel>

using namespace kr::ui;
using namespace kr::ui::test;

namespace {

// The pill's colour at row `y` (pixel centre) of a 22-point button.
QColor pillAt(double top, double bottom, double y)
{
    // Aligned to pixel centres: from 0.5 to 21.5.
    const double t = (y - 0.5) / 21.0;
    // For the normal pill, 0.4 to 0.2, row 1.5 gives t = 1/21 and a grey of about 0.390; row 20.5
    // gives t = 20/21 and about 0.210.
    return calibratedWhite(top + (bottom - top) * t);
}

} // namespace

TEST(HUDButton, PillRunsLightToDarkOnScreenAndIsOutlined)
{
    struct Case
    {
        bool pressed;
        double top;
        double bottom;
    };
    for (const Case c : {Case{false, 0.4, 0.2}, Case{true, 0.8, 0.6}}) {
        QMHUDButton button;
        button.resize(80, 22);
        button.setDown(c.pressed);
        const QImage image = renderView(&button);
        EXPECT_TRUE(colorNear(pixelAt(image, {40, 1.5}, false), pillAt(c.top, c.bottom, 1.5)));
        EXPECT_TRUE(colorNear(pixelAt(image, {40, 20.5}, false), pillAt(c.top, c.bottom, 20.5)));
        EXPECT_TRUE(colorNear(pixelAt(image, {40, 11.5}, false), pillAt(c.top, c.bottom, 11.5)));
        // The first and last rows are the outline, 0.8 in both states. When pressed, that equals
        // the gradient's light end, so only the bottom row then tells the outline from the fill.
        EXPECT_TRUE(colorNear(pixelAt(image, {40, 0.5}, false), calibratedWhite(0.8)));
        EXPECT_TRUE(colorNear(pixelAt(image, {40, 21.5}, false), calibratedWhite(0.8)));
        EXPECT_EQ(pixelAt(image, {0.5, 0.5}, false).alpha(), 0) << "round ends";
    }
}

TEST(HUDButton, InnerGradientFollowsTheViewsFlippedness)
{
    QMHUDButtonCell cell;
    // Flipping swaps the gradient's ends, which keeps the light end uppermost on screen: the
    // normal pair is 0.4 and 0.2, the highlighted pair 0.8 and 0.6.
    EXPECT_EQ(cell.innerGradient(false).beginningColor(), calibratedWhite(0.4));
    EXPECT_EQ(cell.innerGradient(true).beginningColor(), calibratedWhite(0.2));
    cell.setHighlighted(true);
    EXPECT_EQ(cell.innerGradient(false).endingColor(), calibratedWhite(0.6));
    EXPECT_EQ(cell.innerGradient(true).endingColor(), calibratedWhite(0.8));
}

TEST(HUDButton, SmallCheckBoxIs12PointsWithTheMarkTwoPointsInside)
{
    QMHUDButtonCell cell;
    cell.setKind(ButtonKind::Switch);
    cell.setControlSize(ControlSize::Small);
    cell.setState(1);
    const QImage on = cell.checkBoxImage(true);
    // A 12-point box centred in 18 points leaves (18 - 12) / 2 = 3 clear columns on each side.
    ASSERT_EQ(on.size(), QSize(18, 18));
    // The box spans columns 3 to 14.
    EXPECT_EQ(pixelAt(on, {2.5, 9}).alpha(), 0);
    EXPECT_GT(pixelAt(on, {3.5, 9}).alpha(), 200);
    EXPECT_GT(pixelAt(on, {14.5, 9}).alpha(), 200);
    EXPECT_EQ(pixelAt(on, {15.5, 9}).alpha(), 0);
    // The mark's lowest point lies at (3.5 + 2 + 3.5, 3.5 + 2), y-up.
    const QPointF inMark(5.5 + 3.5, 5.5 + 1.5);
    EXPECT_TRUE(colorNear(pixelAt(on, inMark), calibratedWhite(0.8), 6));

    cell.setState(-1);
    const QImage mixed = cell.checkBoxImage(true);
    EXPECT_FALSE(colorNear(pixelAt(mixed, inMark), calibratedWhite(0.8), 6));
    cell.setState(0);
    EXPECT_EQ(cell.checkBoxImage(true), mixed) << "mixed draws as off";

    cell.setControlSize(ControlSize::Regular);
    const QImage regular = cell.checkBoxImage(true);
    // At 14 points the margin shrinks to (18 - 14) / 2 = 2, so column 2, clear at the small size,
    // is now covered.
    EXPECT_GT(pixelAt(regular, {2.5, 9}).alpha(), 200) << "14 points at the regular size";
}

TEST(HUDButton, TitleIsWhite09OrDisabled07)
{
    for (bool enabled : {true, false}) {
        QMHUDButtonCell cell;
        cell.setEnabled(enabled);
        const QImage image = drawInto(QSize(60, 20), [&](QPainter &p) {
            cell.drawTitle(p, AttributedString(kBlock), QRectF(0, 0, 60, 20), CellContext{});
        });
        EXPECT_TRUE(colorNear(strongestPixel(image), calibratedWhite(enabled ? 0.9 : 0.7)));
    }
}

TEST(HUDSlider, RoundKnobOnlyForALinearSliderWithoutTickMarks)
{
    const auto render = [](SliderCell &cell, int ticks, SliderType type) {
        cell.setNumberOfTickMarks(ticks);
        cell.setSliderType(type);
        cell.setFraction(0.5);
        return drawInto(QSize(100, 24),
                        [&](QPainter &p) { cell.drawWithFrame(p, QRectF(0, 0, 100, 24), true); });
    };
    QMHUDSliderCell hud;
    SliderCell standard;
    EXPECT_EQ(render(hud, 0, SliderType::Circular), render(standard, 0, SliderType::Circular));
    EXPECT_EQ(render(hud, 5, SliderType::Linear), render(standard, 5, SliderType::Linear));
    // This is the last drawing made with hud. It leaves the cell linear, without tick marks and at
    // fraction 0.5, the state in which its knob rectangle is read below.
    const QImage round = render(hud, 0, SliderType::Linear);
    EXPECT_NE(round, render(standard, 0, SliderType::Linear));
    // A 12-point knob centred on the standard knob rectangle, outlined 0.8.
    // A 12-point knob in the middle of the standard knob rectangle, its
    // gradient halfway at the centre.
    const QPointF c = hud.knobRectFlipped(true).center();
    EXPECT_TRUE(colorNear(pixelAt(round, c, false), calibratedWhite(0.3), 12));
}

TEST(HUDTextField, TextIsWhite09HoweverItIsMade)
{
    EXPECT_EQ(QMHUDTextField(nullptr, BuildOrigin::Code).textColor(), calibratedWhite(0.9));
    EXPECT_EQ(QMHUDTextField(nullptr, BuildOrigin::Interface).textColor(), calibratedWhite(0.9));
}

namespace {

// Takes ownership of the view, which must therefore be heap allocated. Rows are 20 points high in
// a 100-point table, so row r covers y from 20r to 20r + 20.
struct TableFixture
{
    explicit TableFixture(QMHUDTableView *view, int rows)
        : table(view)
        , model(rows, 1)
    {
        for (int r = 0; r < rows; ++r)
            model.setItem(r, 0, new QStandardItem(kBlock));
        table->setModel(&model);
        table->horizontalHeader()->hide();
        table->verticalHeader()->setDefaultSectionSize(20);
        table->setColumnWidth(0, 100);
        table->resize(100, 100);
    }
    // Grabs the viewport rather than the whole table, so headers and frame are left out and y = 0
    // is the top of the first row.
    QImage render()
    {
        table->show();
        return table->viewport()->grab().toImage();
    }

    std::unique_ptr<QMHUDTableView> table;
    QStandardItemModel model;
};

} // namespace

TEST(HUDTable, EmptyTableIsStripedOverItsWholeHeight)
{
    TableFixture f(new QMHUDTableView, 0);
    const QImage image = f.render();
    // Five 20-point stripes fill this height exactly. Stripe 3, for instance, is sampled at y =
    // 70.5 and has the alternate colour.
    ASSERT_EQ(image.height(), 100);
    for (int stripe = 0; stripe < 5; ++stripe) {
        const QColor expected
            = stripe % 2 ? QMHUDTableView::altRowColor() : QMHUDTableView::backgroundColor();
        EXPECT_TRUE(colorNear(pixelAt(image, {50, stripe * 20 + 10.5}, false), expected))
            << "stripe " << stripe;
    }
}

TEST(HUDTable, SelectedRowGetsTheLightBarAndDarkText)
{
    TableFixture f(new QMHUDTableView, 3);
    f.table->selectRow(1);
    const QImage image = f.render();
    // Row 1 covers y 20 to 40. Its lines at 20.5 and 38.5 are 0.8, the 17 lines between them run
    // from 0.9 to 0.8, and the line at 39.5 keeps the stripe colour. The first and last gradient
    // lines are sampled half a line inside its ends, hence 0.5 / 17.
    EXPECT_TRUE(colorNear(pixelAt(image, {95, 20.5}, false), calibratedWhite(0.8)));
    EXPECT_TRUE(
        colorNear(pixelAt(image, {95, 21.5}, false), calibratedWhite(0.9 - 0.1 * 0.5 / 17)));
    EXPECT_TRUE(
        colorNear(pixelAt(image, {95, 37.5}, false), calibratedWhite(0.8 + 0.1 * 0.5 / 17)));
    EXPECT_TRUE(colorNear(pixelAt(image, {95, 38.5}, false), calibratedWhite(0.8)));
    EXPECT_TRUE(colorNear(pixelAt(image, {95, 39.5}, false), QMHUDTableView::altRowColor()));
    // x = 8 falls on the text, while the bar is sampled at x = 95, clear of it.
    EXPECT_TRUE(colorNear(pixelAt(image, {8, 30}, false), calibratedWhite(0.1)));
    EXPECT_TRUE(colorNear(pixelAt(image, {8, 10}, false), calibratedWhite(0.9)));
}

TEST(HUDTable, NoHighlightTableDrawsNoBarAndKeepsLightText)
{
    TableFixture f(new QMHUDTableViewNoHighlite, 3);
    f.table->selectRow(1);
    const QImage image = f.render();
    EXPECT_TRUE(colorNear(pixelAt(image, {95, 21.5}, false), QMHUDTableView::altRowColor()));
    EXPECT_TRUE(colorNear(pixelAt(image, {8, 30}, false), calibratedWhite(0.9)));
}

TEST(HUDTable, ShownHeaderIsReplacedAndHiddenHeaderKept)
{
    QStandardItemModel model(1, 2);
    model.setHorizontalHeaderLabels({"Name", "Size"});
    QMHUDTableView shown;
    shown.setModel(&model);
    // The header is replaced during this call, so a pointer to it has to be fetched afterwards.
    shown.viewWillMoveToWindow();
    auto *header = qobject_cast<QMHUDTableHeaderView *>(shown.horizontalHeader());
    ASSERT_NE(header, nullptr);
    EXPECT_FALSE(shown.showsFocusRing());

    QMHUDTableView hidden;
    hidden.setModel(&model);
    // Neither table is put on screen, so isVisible() would be false for both headers; the explicit
    // hide() is what tells them apart.
    hidden.horizontalHeader()->hide();
    QHeaderView *platform = hidden.horizontalHeader();
    hidden.viewWillMoveToWindow();
    EXPECT_EQ(hidden.horizontalHeader(), platform);
    EXPECT_FALSE(hidden.showsFocusRing());

    // Sections: the gradient with a one-point gap between columns.
    header->resize(200, 20);
    header->resizeSection(0, 100);
    const QImage image = renderView(header);
    EXPECT_TRUE(colorNear(pixelAt(image, {90, 1.5}, false), calibratedWhite(0.4 - 0.2 * 0.5 / 18)));
    EXPECT_TRUE(
        colorNear(pixelAt(image, {90, 18.5}, false), calibratedWhite(0.2 + 0.2 * 0.5 / 18)));
    EXPECT_EQ(pixelAt(image, {99.5, 10}, false).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {90, 0.5}, false).alpha(), 0);
}

TEST(HUDScrollView, PaintsItsBackgroundOnlyWithABorder)
{
    QMHUDScrollView view;
    view.resize(60, 60);
    view.setFrameShape(QFrame::NoFrame);
    EXPECT_FALSE(view.hasBorder());
    // The viewport has to stay transparent as well, or its own fill would show at the centre.
    EXPECT_EQ(pixelAt(renderView(&view), {30, 30}).alpha(), 0);
    view.setFrameShape(QFrame::Box);
    EXPECT_TRUE(view.hasBorder());
    EXPECT_TRUE(colorNear(pixelAt(renderView(&view), {30, 30}), calibratedWhite(0.6)));
}
