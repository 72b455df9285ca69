/*
 * Draws the cells, tables and tooltip of a source list into images, then reads back pixels,
 * rectangles and window state. The drawing tests give each layer its own solid colour, so the
 * colour left at a point tells which layer was painted last there. The tooltip tests and the table
 * under test work on one shared ToolTip, so its text, position and visibility carry over between
 * tests, and a test has to set up the state it relies on. Where a FakeServices is present it
 * supplies the named images, the cursor's place and height, and whether the application is active;
 * it is built first so that it outlives the widgets.
 */
#include "listtest.h"
#include "uikit/kitview.h"
#include "uikit/sourcelist.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>

using namespace kr::ui;
using kr::ui::test::colorNear;
using kr::ui::test::countNear;
using kr::ui::test::FakeServices;
using kr::ui::test::renderView;
using kr::ui::test::solid;

namespace {

const QColor kRing(255, 0, 0);
const QColor kIcon(0, 255, 0);
const QColor kArrow(0, 0, 255);
const QColor kStop(255, 255, 0);

// A table of `rows` rows 40 high, tips "row N" except row 1 (none), in a
// window at a known place.
struct TipFixture
{
    // Members are destroyed in reverse order, so the model goes before the window and the table in
    // it; a Qt view lets go of a model that is destroyed first. The window owns the table as its
    // child, hence the plain pointer.
    QWidget window;
    SourceMediaTableView *table = nullptr;
    QStandardItemModel model;
    // One "row/column/has cell" entry for each request for a tip, so "0/0/1" is row 0, column 0
    // with a cell delegate passed along.
    QStringList calls;

    // Ten rows of 40 make 400 pixels of content in a table 160 high, which leaves room to scroll
    // and puts later rows outside the visible part.
    explicit TipFixture(int rows = 10)
        : model(rows, 1)
    {
        window.setGeometry(100, 100, 220, 180);
        table = new SourceMediaTableView(&window);
        table->setGeometry(10, 10, 200, 160);
        table->horizontalHeader()->hide();
        table->verticalHeader()->hide();
        // The hidden vertical header still decides the row height.
        table->verticalHeader()->setDefaultSectionSize(40);
        table->setModel(&model);
        // The callback receives the column before the row, while the log writes the row first. The
        // empty string for row 1 is how a row says it has no tip.
        table->setToolTipDelegate(
            [this](SourceMediaTableView *, QAbstractItemDelegate *cell, int column, int row) {
                calls.append(QStringLiteral("%1/%2/%3").arg(row).arg(column).arg(cell != nullptr));
                return row == 1 ? QString() : QStringLiteral("row %1").arg(row);
            });
        // A child widget becomes visible only with its window, so the table counts as visible from
        // here on.
        window.show();
    }
    // The global point of the centre of visible row `row`'s first cell.
    QPoint rowCentre(int row) const
    {
        // visualRect answers in viewport coordinates, so the point is mapped through the viewport
        // and not the table, whose frame would shift it.
        const QRect cell = table->visualRect(model.index(row, 0));
        return table->viewport()->mapToGlobal(cell.center());
    }
};

// The same object the table shows its tips in, which is how the tests can see what the table did.
ToolTip &tip()
{
    return ToolTip::sharedToolTip();
}

} // namespace

TEST(DeviceListCell, RectanglesOfARow)
{
    DeviceListCell cell;
    const QRectF row(0, 50, 200, 200);
    // A new cell centres its icon: (200 - 64) / 2 = 68 across, and 10 below the row's top at 50.
    EXPECT_EQ(cell.imageRectForBounds(row), QRectF(68, 60, 64, 64));
    cell.setAlignment(Qt::AlignRight);
    // Right alignment keeps a margin of 16: 200 - 64 - 16 = 120. Left alignment below keeps the
    // same 16 on its side.
    EXPECT_EQ(cell.imageRectForBounds(row), QRectF(120, 60, 64, 64));
    cell.setAlignment(Qt::AlignLeft);
    EXPECT_EQ(cell.imageRectForBounds(row), QRectF(16, 60, 64, 64));
    // Horizontal places are measured from 0, whatever the row's x.
    EXPECT_EQ(cell.imageRectForBounds(QRectF(30, 50, 200, 200)).x(), 16);
    cell.setAlignment(Qt::AlignCenter);
    // The ring rectangle is the icon's grown by 6 on each side: 68 - 6 = 62, 60 - 6 = 54 and 64 +
    // 12 = 76.
    EXPECT_EQ(cell.selectionRectForBounds(row), QRectF(62, 54, 76, 76));
    // The stop sign hangs over the icon's lower right corner: it ends at x 136 and y 125, the icon
    // at 132 and 124.
    EXPECT_EQ(cell.disabledSymbolRectForBounds(row), QRectF(108, 95, 28, 30));
    // The title band is 35 high and ends 10 above the row's bottom: 250 - 10 - 35 = 205.
    EXPECT_EQ(cell.titleRectForBounds(row), QRectF(0, 205, 200, 35));
    EXPECT_EQ(cell.expansionFrameWithFrame(row, nullptr), QRectF());
}

TEST(DeviceListCell, SelectedUnusableMediumStacksRingNameIconArrowAndStopSign)
{
    FakeServices services;
    services.setImage("selection-ring", kRing);
    services.setImage("stop", kStop);
    // The arrow covers the icon's left half only.
    QImage arrow = solid({64, 64}, Qt::transparent);
    {
        // The block ends the painter before the image is shared with the services, since a QImage
        // should not be copied while it is being painted on.
        QPainter p(&arrow);
        p.fillRect(0, 0, 32, 64, kArrow);
    }
    services.images.insert("selection-arrow", arrow);

    DeviceListCell cell;
    cell.setImage(solid({64, 64}, kIcon));
    cell.setStringValue("WWWW");
    // Highlighting brings in the ring and the arrow, and being unselectable brings in the stop
    // sign, so one drawing holds all the layers.
    cell.setHighlighted(true);
    cell.setSelectable(false);
    QImage image(200, 200, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        cell.drawInteriorWithFrame(painter, QRectF(0, 0, 200, 200));
    }
    // Icon at (68, 10, 64, 64); ring 6 around it; stop at (108, 45, 28, 30).
    EXPECT_TRUE(colorNear(image.pixelColor(64, 40), kRing)) << "ring beside the icon";
    // x 80 falls in the arrow's opaque left half. x 104 in the next check falls in its transparent
    // right half and still left of the stop sign, which starts at 108.
    EXPECT_TRUE(colorNear(image.pixelColor(80, 40), kArrow)) << "arrow over the icon";
    EXPECT_TRUE(colorNear(image.pixelColor(104, 20), kIcon)) << "icon over the ring";
    EXPECT_TRUE(colorNear(image.pixelColor(120, 60), kStop)) << "stop sign over the icon";
    // x 134 is past the icon's right edge at 132 but inside the stop sign, which ends at 136.
    EXPECT_TRUE(colorNear(image.pixelColor(134, 70), kStop)) << "stop sign beyond the ring";
    EXPECT_GT(countNear(image, QRect(0, 155, 200, 35), QColor(0, 0, 0)), 5) << "name";
    // Between the ring's bottom at 80 and the title band's top at 155 there must be no text.
    EXPECT_EQ(countNear(image, QRect(0, 80, 200, 75), QColor(0, 0, 0)), 0);

    // Unselected and usable: the icon alone, and the images were looked up
    // once each.
    cell.setHighlighted(false);
    cell.setSelectable(true);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        cell.drawInteriorWithFrame(painter, QRectF(0, 0, 200, 200));
    }
    // With the ring gone this point is bare, because the icon starts at x 68.
    EXPECT_EQ(image.pixelColor(64, 40).alpha(), 0);
    EXPECT_TRUE(colorNear(image.pixelColor(80, 40), kIcon));
    EXPECT_TRUE(colorNear(image.pixelColor(120, 60), kIcon));
    // The list spans both drawings, so a repeated lookup in the second would show as an extra
    // entry. It gives the order of lookup, not of painting.
    EXPECT_EQ(services.asked, QStringList({"selection-ring", "stop", "selection-arrow"}));
}

TEST(DeviceListCell, NameAndSizeDrawOnTwoCentredLinesInTheTitleBand)
{
    FakeServices services;
    DeviceListCell cell;
    // The name truncates in the middle, the size wraps; both black.
    AttributedString title(QStringLiteral("A volume with a very long name indeed\n409.6 MB"));
    TextAttributes name;
    name.paragraphStyle = ParagraphStyle::defaultParagraphStyle();
    name.paragraphStyle->lineBreakMode = LineBreakMode::TruncatingMiddle;
    // 37 characters is the name without the newline at index 37, so the size line keeps its own
    // line breaking.
    title.addAttributes(name, 0, 37);
    cell.setAttributedStringValue(title);
    const QRectF frame(0, 0, 160, 130);
    QImage image(160, 130, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        cell.drawInteriorWithFrame(painter, frame);
    }
    // Ink rows in the title band (0, 85, 160, 35) form two bands, the name
    // above the size, each centred.
    const QRect band = cell.titleRectForBounds(frame).toRect();
    QList<int> rows;
    // Both limits start at the opposite edge, so the first inked pixel sets them both.
    int left = 160, right = 0;
    for (int y = 0; y < image.height(); ++y) {
        bool inked = false;
        for (int x = 0; x < image.width(); ++x) {
            // The wide tolerance also counts the grey edge pixels of smoothed letters.
            if (colorNear(image.pixelColor(x, y), Qt::black, 120)) {
                inked = true;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        if (inked)
            rows << y;
    }
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_GE(rows.first(), band.top());
    EXPECT_LE(rows.last(), band.bottom());
    // A step of more than one row is a blank stretch. Ink on rows 90 to 98 and 104 to 112 has one
    // such step, from 98 to 104, hence two lines.
    int gaps = 0;
    for (int i = 1; i < rows.size(); ++i)
        gaps += rows[i] > rows[i - 1] + 1;
    EXPECT_EQ(gaps, 1) << "two lines of text";
    // 80 is the middle of the 160 wide frame; the 3 pixels allow for the uneven side bearings of
    // letters.
    EXPECT_NEAR((left + right) / 2.0, 80.0, 3.0);
    // The same lines as laid out: the name shortened in the middle, the size
    // whole on its own line.
    AttributedString aligned = title;
    aligned.setAlignment(Qt::AlignHCenter);
    const auto lines = layOutAttributedString(
        aligned, DeviceListCell::nameFont(), frame.width(), 35, Qt::AlignHCenter);
    // Stops the test here if the count is wrong, as both lines are indexed below. U+2026 is the
    // ellipsis that replaces the middle of the name.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].text.string().startsWith("A vol"));
    EXPECT_TRUE(lines[0].text.string().contains(QChar(0x2026)));
    EXPECT_TRUE(lines[0].text.string().endsWith("indeed"));
    EXPECT_EQ(lines[1].text.string(), "409.6 MB");
}

TEST(DeviceListCellDelegate, DrawsRowsFromTheModelAndShowsNoTips)
{
    FakeServices services;
    services.setImage("selection-ring", kRing);
    services.setImage("stop", kStop);
    NonHighlightningTableView table;
    // Tall enough for both 200 high rows, so one rendering shows them together.
    table.resize(200, 420);
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    table.verticalHeader()->setDefaultSectionSize(200);
    table.horizontalHeader()->setDefaultSectionSize(200);
    QStandardItemModel model(2, 1);
    model.setData(model.index(0, 0), solid({64, 64}, kIcon), IconRole);
    model.setData(model.index(0, 0), false, SelectableRole);
    model.setData(model.index(1, 0), solid({64, 64}, kIcon), IconRole);
    table.setModel(&model);
    auto *delegate = new DeviceListCellDelegate(&table);
    table.setItemDelegate(delegate);
    table.selectRow(1);

    const QImage image = renderView(table.viewport());
    EXPECT_TRUE(colorNear(image.pixelColor(120, 60), kStop)) << "row 0 is unusable";
    // Row 1 starts at y 200, so y 240 is 40 into the row, the same spot beside the icon as in the
    // cell test.
    EXPECT_TRUE(colorNear(image.pixelColor(64, 240), kRing)) << "row 1 is selected";
    // Row 1 has no SelectableRole data and shows its icon where row 0 has the stop sign, so a row
    // without that data counts as usable.
    EXPECT_TRUE(colorNear(image.pixelColor(120, 260), kIcon));

    QHelpEvent help(
        QEvent::ToolTip, QPoint(100, 100), table.viewport()->mapToGlobal(QPoint(100, 100)));
    QStyleOptionViewItem option;
    // Returning true tells the view that the help event has been dealt with.
    EXPECT_TRUE(delegate->helpEvent(&help, &table, option, model.index(0, 0)));
}

TEST(NonHighlightningTableView, PaintsNoSelectionHighlight)
{
    NonHighlightningTableView table;
    table.resize(200, 100);
    QStandardItemModel model(2, 1);
    table.setModel(&model);
    // Rendered before the selection is made, so the comparison needs no knowledge of the style's
    // colours. The tolerance of 0 below asks for an identical pixel.
    const QImage before = renderView(table.viewport());
    table.selectRow(0);
    const QImage after = renderView(table.viewport());
    const QPoint inside = table.visualRect(model.index(0, 0)).center();
    EXPECT_TRUE(colorNear(after.pixelColor(inside), before.pixelColor(inside), 0));
    QMenu menu;
    table.setMenu(&menu);
    EXPECT_EQ(table.menuForEvent(QPoint(1, 1)), &menu);
    EXPECT_EQ(table.menuForEvent(inside), &menu);
}

TEST(ToolTip, WrapsAt260AndFitsTheWindowWithTwoPointsAround)
{
    const QFont font = ToolTip::font();
    EXPECT_DOUBLE_EQ(fontPixelSize(font), 11.0);
    QString text;
    // Stops at the first width of 300 or more, which is past the limit of 260 but well short of
    // two full lines, so the text must wrap exactly once.
    while (QFontMetricsF(font).horizontalAdvance(text) < 300)
        text += QStringLiteral("word ");
    text = text.trimmed();
    const QSizeF one = sizeForWidth(QStringLiteral("word"), font, 260);
    const QSizeF wrapped = sizeForWidth(text, font, 260);
    EXPECT_EQ(wrapped.height(), 2 * one.height()) << "two lines";
    EXPECT_LE(wrapped.width(), 260);

    tip().setText(text);
    // Two pixels on each side add 4 to both dimensions: a text of 200 by 26 gives a window of 204
    // by 30 with the field at (2, 2).
    EXPECT_EQ(tip().window()->size(), QSize(int(wrapped.width()) + 4, int(wrapped.height()) + 4));
    EXPECT_EQ(tip().textField()->geometry(), tip().window()->rect().adjusted(2, 2, -2, -2));
}

TEST(ToolTip, SameTextMovesNothingAndNewTextGrowsAroundTheOrigin)
{
    // Sets a known text first, because the shared tip may still hold one from an earlier test.
    tip().setText("first");
    const QRectF before = frameOf(tip().window());
    tip().setText("first");
    // Each new text moves the origin, so without the check for equal text repeated calls would
    // make the window creep up and left.
    EXPECT_EQ(frameOf(tip().window()), before);
    tip().setText("second text");
    const QRectF after = frameOf(tip().window());
    // The window grows around its old origin: one at (50, 80) goes to (48, 78), whatever the size
    // of the new text.
    EXPECT_EQ(after.x(), before.x() - 2);
    EXPECT_EQ(after.y(), before.y() - 2);
    const QSizeF size = sizeForWidth(QStringLiteral("second text"), ToolTip::font(), 260);
    EXPECT_EQ(after.size(), size + QSizeF(4, 4));
}

TEST(ToolTip, UpperLeftCornerSitsOneCursorHeightBelowThePointer)
{
    FakeServices services;
    services.cursor = QPoint(300, 200);
    services.cursorHeight = 32;
    tip().setText("");
    tip().showAtMouseLocation();
    EXPECT_FALSE(tip().window()->isVisible()) << "empty text shows nothing";
    tip().setText("Disk is busy");
    tip().showAtMouseLocation();
    EXPECT_TRUE(tip().window()->isVisible());
    // The x is the pointer's own, and the y is 200 + 32 = 232, clear of the cursor image.
    EXPECT_EQ(tip().window()->geometry().topLeft(), QPoint(300, 232));

    const Qt::WindowFlags flags = tip().window()->windowFlags();
    // The window type is a field of several bits that Qt::ToolTip shares with other types, so it
    // is masked out and compared whole.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::ToolTip);
    EXPECT_TRUE(flags & Qt::WindowTransparentForInput);
    EXPECT_TRUE(tip().window()->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(tip().window()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(tip().window()->canBecomeKeyWindow());
    const QImage image = renderView(tip().window());
    // (1, 1) lies in the 2 pixel border around the text field, so it shows the window's own
    // background.
    EXPECT_TRUE(colorNear(image.pixelColor(1, 1), QColor(253, 253, 200)));
    tip().hide();
    EXPECT_FALSE(tip().window()->isVisible());
}

TEST(SourceMediaTableView, TipFollowsThePointerFromRowToRow)
{
    FakeServices services;
    TipFixture f;
    f.table->trackMouse(f.rowCentre(0));
    EXPECT_TRUE(tip().window()->isVisible());
    EXPECT_EQ(tip().text(), QStringLiteral("row 0"));
    // value(0) gives an empty string when nothing was logged, so a missing call fails the check
    // instead of reading out of range.
    EXPECT_EQ(f.calls.value(0), QStringLiteral("0/0/1"));
    f.table->trackMouse(f.rowCentre(2));
    EXPECT_EQ(tip().text(), QStringLiteral("row 2"));
    f.table->trackMouse(f.rowCentre(1));
    EXPECT_FALSE(tip().window()->isVisible()) << "no tip for row 1";
    // Coming back to a row after the tip was hidden has to show it again, not just keep the text.
    f.table->trackMouse(f.rowCentre(0));
    EXPECT_TRUE(tip().window()->isVisible());
    f.table->trackMouse(std::nullopt);
    EXPECT_FALSE(tip().window()->isVisible()) << "left the table";
}

TEST(SourceMediaTableView, MouseEventsDriveTheTip)
{
    FakeServices services;
    TipFixture f;
    QWidget *viewport = f.table->viewport();
    const QPoint row0 = f.table->visualRect(f.model.index(0, 0)).center();
    // A plain hover with no button held, sent straight to the viewport, where a scroll area
    // receives its mouse events.
    QMouseEvent move(QEvent::MouseMove,
                     row0,
                     viewport->mapToGlobal(row0),
                     Qt::NoButton,
                     Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    EXPECT_TRUE(tip().window()->isVisible());
    EXPECT_EQ(tip().text(), QStringLiteral("row 0"));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewport, &leave);
    EXPECT_FALSE(tip().window()->isVisible());

    // Nothing is tracked while the application is in the background.
    services.applicationActive = false;
    // The same event showed the tip earlier, and the leave event has hidden it since, so a visible
    // tip could come only from this second delivery.
    QApplication::sendEvent(viewport, &move);
    EXPECT_FALSE(tip().window()->isVisible());
}

TEST(SourceMediaTableView, ScrollingUnderAStillPointerUpdatesTheTip)
{
    FakeServices services;
    TipFixture f;
    // A scroll carries no pointer position, so the cursor the services report must already be over
    // row 0.
    services.cursor = f.rowCentre(0);
    f.table->trackMouse(services.cursor);
    EXPECT_EQ(tip().text(), QStringLiteral("row 0"));
    // The list scrolls by the pixel: two rows down.
    f.table->verticalScrollBar()->setValue(f.table->rowViewportPosition(2)
                                           - f.table->rowViewportPosition(0));
    // Confirms that the scroll really moved 80 pixels and put row 2 under the pointer, before the
    // tip is judged.
    ASSERT_EQ(f.table->rowAt(f.table->viewport()->mapFromGlobal(services.cursor).y()), 2);
    EXPECT_TRUE(tip().window()->isVisible());
    EXPECT_EQ(tip().text(), QStringLiteral("row 2"));
}

TEST(SourceMediaTableView, PointsOutsideTheVisibleBoundsShowNoTip)
{
    FakeServices services;
    TipFixture f;
    f.table->trackMouse(f.rowCentre(0));
    ASSERT_TRUE(tip().window()->isVisible());
    // Below the scroll view, where row 5 of the table would be.
    const QPoint below = f.table->viewport()->mapToGlobal(QPoint(100, 5 * 40 + 20));
    // rowAt looks at row geometry alone and finds row 5 at y 220, although the table is 160 high.
    // A row number therefore does not prove that the point is visible.
    ASSERT_EQ(f.table->rowAt(f.table->viewport()->mapFromGlobal(below).y()), 5);
    // Drops the entry logged for row 0, so that a new entry could come only from the point below.
    f.calls.clear();
    f.table->trackMouse(below);
    EXPECT_FALSE(tip().window()->isVisible());
    EXPECT_TRUE(f.calls.isEmpty()) << "the delegate is not asked";
}
