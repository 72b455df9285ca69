/*
 * Checks how table cells place and paint their parts: a count badge, an icon with title and
 * subtitle, a bare image and a right-aligned size. Layout is compared as numbers where a cell
 * exposes its rectangles, and otherwise the cell is drawn and its ink measured. Widths and heights
 * that depend on the installed font are read from the code and used in the expected values, so the
 * arithmetic is tested and not the font. The tests with a delegate go through a QTableView, since
 * focus and model data reach a cell by that way.
 */
#include "listtest.h"
#include "uikit/tablecells.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>

using namespace kr::ui;
using kr::ui::test::colorNear;
using kr::ui::test::countNear;
using kr::ui::test::FakeServices;
using kr::ui::test::inkColumns;
using kr::ui::test::renderView;
using kr::ui::test::solid;

namespace {

// Draws one cell on a transparent image of its own, with the frame at the origin. The cell is not
// const because drawing can change it: it clears the mouse-over flag.
QImage drawCell(QMTableCell &cell, QSize size, const QWidget *view)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    cell.drawWithFrame(painter, QRectF(QPointF(), size), view);
    return image;
}

const QColor kRed(255, 0, 0);

} // namespace

TEST(QMCountCell, BadgeSizeFollowsTheFormattedCount)
{
    // A short count gets a badge of 22 by 14. The longer one below gets its text width plus 12 at
    // the same height, so a text 40 wide makes a badge of 52.
    EXPECT_EQ(QMCountCell::sizeForCount(7), QSizeF(22, 14));
    EXPECT_EQ(QMCountCell::stringForCount(12345), QStringLiteral("12,345"));
    const double text = QFontMetricsF(boldSystemFont(11)).horizontalAdvance("12,345");
    EXPECT_DOUBLE_EQ(QMCountCell::sizeForCount(12345).width(), text + 12);
    EXPECT_EQ(QMCountCell::sizeForCount(12345).height(), 14);

    QMCountCell cell;
    cell.setIntegerValue(12345);
    EXPECT_EQ(cell.stringValue(), QStringLiteral("12,345"));
    EXPECT_TRUE(cell.shouldDisplay());
    // Uses the other setter than above; both feed the same count. Zero and negative counts mean no
    // badge.
    for (int count : {0, -1, -500}) {
        cell.setIntValue(count);
        EXPECT_FALSE(cell.shouldDisplay()) << count;
    }
}

TEST(QMTableCell, CountsOfZeroOrBelowLeaveTheWholeRowToIconAndText)
{
    struct Case
    {
        int count;
        double badgeWidth; // 0: no badge
    };
    // Measured here because the width of "12,345" depends on the font.
    const double wide = QMCountCell::sizeForCount(12345).width();
    for (const Case &c : {Case{0, 0}, Case{-3, 0}, Case{7, 22}, Case{12345, wide}}) {
        QMTableCell cell;
        cell.setTitle("Macintosh HD");
        cell.setIcon(solid({32, 32}, kRed));
        cell.setCount(c.count);
        const QMTableCell::Layout layout = cell.layoutForFrame(QRectF(0, 0, 300, 32), true);
        EXPECT_EQ(layout.icon, QRectF(4, 0, 32, 32)) << c.count;
        // The badge column is the badge plus a gap of 4, or nothing at all without a badge. For a
        // count of 7 that is 22 + 4 = 26.
        const double column = c.badgeWidth > 0 ? c.badgeWidth + 4 : 0;
        EXPECT_DOUBLE_EQ(layout.title.left(), 4 + 32 + 4) << c.count;
        // A count of 7 leaves 300 - 26 - 4 - 32 - 4 = 234 for the title, a count of 0 leaves 260.
        EXPECT_DOUBLE_EQ(layout.title.width(), 300 - column - 4 - 32 - 4) << c.count;
        if (c.badgeWidth > 0) {
            EXPECT_EQ(layout.badge.size(), QSizeF(c.badgeWidth, 14)) << c.count;
            // Half of the 4 pixel gap goes before the badge: 300 - 26 + 2 = 276 for a count of 7.
            EXPECT_DOUBLE_EQ(layout.badge.left(), 300 - column + std::floor(2.0)) << c.count;
            EXPECT_DOUBLE_EQ(layout.badge.top(), 9) << c.count; // floor((32 - 14) / 2)
        } else {
            EXPECT_TRUE(layout.badge.isEmpty()) << c.count;
        }
    }
}

TEST(QMTableCell, TitleAndSubtitleAreCentredTogether)
{
    QMTableCell cell;
    cell.setTitle("Macintosh HD");
    const QMTableCell::Layout alone = cell.layoutForFrame(QRectF(0, 10, 200, 40), true);
    const double th = alone.title.height();
    // Guards the arithmetic below, which would also hold for a text of no height.
    ASSERT_GT(th, 10);
    // With a title 16 high the top is 10 + floor(24 / 2) = 22.
    EXPECT_DOUBLE_EQ(alone.title.top(), 10 + std::floor((40 - th) / 2));
    EXPECT_TRUE(alone.subtitle.isEmpty());

    cell.setSubtitle("500 GB");
    const QMTableCell::Layout flipped = cell.layoutForFrame(QRectF(0, 10, 200, 40), true);
    const double sh = flipped.subtitle.height();
    // Both heights are centred as one block. With 16 and 14 the block starts at 10 + floor(10 / 2)
    // = 15, the title there and the subtitle at 31.
    const double y0 = 10 + std::floor((40 - th - sh) / 2);
    EXPECT_DOUBLE_EQ(flipped.title.top(), y0);
    EXPECT_DOUBLE_EQ(flipped.subtitle.top(), y0 + th);
    // In a y-up view the title sits above the subtitle too.
    const QMTableCell::Layout unflipped = cell.layoutForFrame(QRectF(0, 10, 200, 40), false);
    // Larger y is higher up here, so the two swap places within the same block: the subtitle
    // starts at 15 and the title at 15 + 14 = 29.
    EXPECT_DOUBLE_EQ(unflipped.title.top(), y0 + sh);
    EXPECT_DOUBLE_EQ(unflipped.subtitle.top(), y0);
}

TEST(QMTableCell, TextColourAndObjectValueRules)
{
    QMTableCell cell;
    cell.setTextColor(blackColor());
    EXPECT_EQ(cell.titleColor(), blackColor());
    // Black text turns white on a highlight, while another colour, such as the blue below, is used
    // for both states.
    EXPECT_EQ(cell.titleHighlightColor(), whiteColor());
    const QColor blue = calibratedRgb(0, 0, 1);
    cell.setTextColor(blue);
    EXPECT_EQ(cell.titleColor(), blue);
    EXPECT_EQ(cell.titleHighlightColor(), blue);

    cell.setTitle("Backup");
    // A value that is not a string leaves the title alone; a string replaces it.
    cell.setObjectValue(42);
    EXPECT_EQ(cell.title(), QStringLiteral("Backup"));
    cell.setObjectValue(QStringLiteral("Data"));
    EXPECT_EQ(cell.title(), QStringLiteral("Data"));
}

TEST(QMTableCell, MouseOverHighlightsOneDrawingOnly)
{
    FakeServices services;
    QTableView table;
    QMTableCell cell;
    cell.setTitle("WWWWWWWW");
    cell.setTitleHighlightColor(kRed);
    cell.setMouseOver(true);
    // The first drawing uses the highlight colour and clears the flag, so the second drawing of
    // the same cell comes out plain. Hovering has to be reported again through trackMouse before
    // the next highlighted drawing.
    EXPECT_GT(countNear(drawCell(cell, {200, 30}, &table), QRect(0, 0, 200, 30), kRed), 10);
    EXPECT_FALSE(cell.mouseOver());
    EXPECT_EQ(countNear(drawCell(cell, {200, 30}, &table), QRect(0, 0, 200, 30), kRed), 0);
    cell.trackMouse();
    EXPECT_TRUE(cell.mouseOver());
}

TEST(QMTableCell, SelectedRowsUseHighlightColoursOnlyWhenTheTableHasTheFocus)
{
    FakeServices services;
    QWidget window;
    window.resize(240, 120);
    auto *table = new QTableView(&window);
    table->setGeometry(0, 0, 240, 80);
    // Gives the focus somewhere else to go within the same window.
    auto *other = new QWidget(&window);
    other->setFocusPolicy(Qt::StrongFocus);
    other->setGeometry(0, 90, 20, 20);
    QStandardItemModel model(2, 1);
    model.setData(model.index(0, 0), "WWWWWWWW");
    model.setData(model.index(0, 0), "Subtitle", SubtitleRole);
    model.setData(model.index(1, 0), "Other");
    table->setModel(&model);
    auto *delegate = new QMTableCellDelegate(table);
    // Red is used for nothing else in the table, so a red pixel means that the highlight colour
    // was chosen.
    delegate->cell().setTitleHighlightColor(kRed);
    table->setItemDelegate(delegate);
    table->selectRow(0);

    const QRect row0 = table->visualRect(model.index(0, 0));
    // Renders afresh on each call, so it sees the focus and service state of that moment. Row 0
    // stays selected throughout.
    const auto redInRow = [&] {
        const QImage image = renderView(table->viewport());
        return countNear(image, row0, kRed);
    };
    // The window is never shown, so setFocus just records which child would have the focus.
    other->setFocus();
    EXPECT_EQ(redInRow(), 0) << "not the first responder";
    table->setFocus();
    EXPECT_GT(redInRow(), 10) << "first responder";
    services.inactive = true;
    EXPECT_EQ(redInRow(), 0) << "inactive look";
    // Restored so that the background state is tested alone and not hidden behind the inactive
    // look.
    services.inactive = false;
    services.applicationActive = false;
    EXPECT_EQ(redInRow(), 0) << "application in the background";
}

TEST(QMImageCell, ScalesDownNeverUpAndCentres)
{
    QMImageCell cell;
    cell.setImage(solid({512, 512}, kRed));
    EXPECT_EQ(cell.imageRectForFrame(QRectF(10, 20, 16, 16)), QRectF(10, 20, 16, 16));
    cell.setImage(solid({8, 8}, kRed));
    // A smaller image keeps its size and is centred: (16 - 8) / 2 = 4, giving 14 and 24.
    EXPECT_EQ(cell.imageRectForFrame(QRectF(10, 20, 16, 16)), QRectF(14, 24, 8, 8));

    QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        cell.drawWithFrame(painter, QRectF(0, 0, 16, 16));
    }
    // The 8 pixel square covers 4 to 11 in both directions, so 3 and 12 are the first bare pixels
    // on either side.
    EXPECT_TRUE(colorNear(image.pixelColor(4, 4), kRed));
    EXPECT_TRUE(colorNear(image.pixelColor(11, 11), kRed));
    EXPECT_EQ(image.pixelColor(3, 3).alpha(), 0);
    EXPECT_EQ(image.pixelColor(12, 12).alpha(), 0);
}

TEST(QMImageCell, HighlightedCellsDarkenTheImage)
{
    const QColor grey(128, 128, 128);
    const auto draw = [&](bool highlighted, bool darker) {
        QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
        // The background has the image's own colour, so a difference from grey can come only from
        // darkening.
        image.fill(grey);
        QMImageCell cell;
        cell.setImage(solid({16, 16}, grey));
        cell.setHighlighted(highlighted);
        cell.setDrawHighlightedDarker(darker);
        QPainter painter(&image);
        cell.drawWithFrame(painter, QRectF(0, 0, 16, 16));
        painter.end();
        return image.pixelColor(8, 8);
    };
    EXPECT_TRUE(colorNear(draw(false, true), grey));
    EXPECT_TRUE(colorNear(draw(true, false), grey));
    // Darkening needs both flags. The limit of 80 is well under the 128 of the plain image.
    EXPECT_LT(draw(true, true).red(), 80);
    EXPECT_TRUE(QMImageCell().drawHighlightedDarker());
}

TEST(QMImageCell, ImagesStayUprightInFlippedAndUnflippedViews)
{
    // Top half red, bottom half blue.
    QImage picture(8, 8, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::blue);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            picture.setPixelColor(x, y, kRed);
    QMImageCell cell;
    cell.setImage(picture);
    for (bool flipped : {true, false}) {
        QImage image(8, 8, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        // Turns the painter to y-up by mapping y to 8 - y. The cell gets no other hint, so it has
        // to take the direction from the painter.
        if (!flipped) {
            painter.translate(0, 8);
            painter.scale(1, -1);
        }
        cell.drawWithFrame(painter, QRectF(0, 0, 8, 8));
        painter.end();
        EXPECT_TRUE(colorNear(image.pixelColor(4, 1), kRed)) << flipped;
        EXPECT_TRUE(colorNear(image.pixelColor(4, 6), QColor(Qt::blue))) << flipped;
    }
}

TEST(QMSizeCell, RightAlignedSizesKeepAnElevenPointMargin)
{
    QMSizeCell cell("123.4 MB");
    EXPECT_EQ(cell.drawingRectForBounds(QRectF(0, 0, 100, 20)), QRectF(0, 0, 100, 20));
    cell.setAlignment(Qt::AlignRight);
    // The margin comes off the right side only: the width drops from 100 to 89 and the left edge
    // stays at 5.
    EXPECT_EQ(cell.drawingRectForBounds(QRectF(5, 0, 100, 20)), QRectF(5, 0, 89, 20));

    QImage image(100, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        cell.drawWithFrame(painter, QRectF(0, 0, 100, 20));
    }
    const auto [first, last] = inkColumns(image, image.rect());
    // A negative first column means that nothing was drawn.
    ASSERT_GE(first, 0);
    EXPECT_LE(last, 100 - 11 - 1);
    // The last column inside the margin is 88; ink may stop up to 2 pixels earlier because of the
    // last letter's side bearing.
    EXPECT_GE(last, 100 - 11 - 3);
    // Vertically centred.
    int top = 20, bottom = -1;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 100; ++x)
            if (image.pixelColor(x, y).alpha() > 40) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // 10 is the middle of the frame; the tolerance covers letters that do not fill the line height
    // evenly.
    EXPECT_LE(std::abs((top + bottom) / 2.0 - 10.0), 2.5);
}

TEST(QMSizeCellDelegate, TakesTheModelsAlignment)
{
    QTableView table;
    table.resize(200, 80);
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), "9.9 GB");
    // The alignment is set in the model alone, never on the delegate, so right-aligned text shows
    // that the role was read.
    model.setData(model.index(0, 0), int(Qt::AlignRight), Qt::TextAlignmentRole);
    table.setModel(&model);
    table.setColumnWidth(0, 150);
    table.setItemDelegate(new QMSizeCellDelegate(&table));
    const QRect cell = table.visualRect(model.index(0, 0));
    QImage image = renderView(table.viewport());
    // Only the text is dark in the cell (the grid is light).
    int last = -1;
    // Skips a few pixels at the cell's top and bottom to keep clear of its borders. Without dark
    // pixels `last` stays -1 and the lower limit below fails.
    for (int x = cell.left(); x <= cell.right(); ++x)
        for (int y = cell.top() + 2; y < cell.bottom() - 1; ++y)
            if (image.pixelColor(x, y).lightness() < 100)
                last = x;
    EXPECT_LE(last, cell.right() - 11);
    EXPECT_GE(last, cell.right() - 14);
}
