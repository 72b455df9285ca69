/*
 * Checks the HUD window with its content view, the separator box, the alert view and window, and
 * the stop button, mostly by rendering them and sampling pixels. The window tests install a
 * content view first, since that gives it its size and its close button. The alert tests put a
 * fake image store in place before they build a view, so that image sizes and colours are known.
 * The stop button is tested as a widget, as a bare cell and as a cell drawn by a table delegate.
 * Positions count y up from the bottom unless pixelAt gets false or the image is read directly.
 */
#include "controltest.h"
#include "uikit/hudcontrols.h"
#include "uikit/hudpanels.h"
#include "uikit/imagestore_fake.h"
#include "uikit/imageview.h"
#include "uikit/stopbutton.h"

#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

using namespace kr::ui;
using namespace kr::ui::test;

namespace {

// The horizontal centre of the light pixels in rows [top, bottom] (y-down).
double lightCentre(const QImage &image, int top, int bottom)
{
    // These start values make the first light pixel set both ends, and last stays -1 when there is
    // none. The + 1 in the result accounts for the width of the last pixel: columns 140 to 159
    // give (140 + 159 + 1) / 2 = 150.
    int first = image.width();
    int last = -1;
    for (int y = top; y <= bottom; ++y)
        for (int x = 20; x < image.width(); ++x)
            if (image.pixelColor(x, y).lightnessF() > 0.6 && image.pixelColor(x, y).alpha() > 200) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return last < 0 ? -1 : (first + last + 1) / 2.0;
}

} // namespace

TEST(HUDWindow, IsFramelessWhateverStyleIsAsked)
{
    QMHUDWindow window(QRectF(100, 100, 300, 200), TitledWindowMask | ClosableWindowMask);
    // The requested mask is dropped, not stored: a titled, closable request still reads back as 0.
    EXPECT_EQ(window.styleMask(), 0u);
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(window.canBecomeKeyWindow());
    EXPECT_TRUE(window.hidesOnDeactivate());
}

TEST(HUDWindow, ContentViewDrawsBodyTitleBarAndCloseButton)
{
    QMHUDWindow window(QRectF(0, 0, 300, 200), TitledWindowMask);
    auto *content = new QMHUDContentView;
    window.setContentView(content);
    // With no system title bar to make room for, the content view gets the window's full 300 by
    // 200 points.
    ASSERT_EQ(content->size(), QSize(300, 200));
    ASSERT_NE(content->closeButton(), nullptr);
    // In y-up coordinates the button ends at 184 + 13 = 197, 3 points below the top. Its middle,
    // 190.5, is also the middle of the title bar, which spans 181 to 200.
    EXPECT_EQ(frameOf(content->closeButton()), QRectF(4, 184, 13, 13));
    EXPECT_EQ(content->closeButton()->size(), QSize(13, 13));

    // Without the close button in the way.
    content->closeButton()->hide();
    // Body and bar meet at y = 181 and share the opacity 0.8, so only the grey, 0.1 against 0.25,
    // tells them apart.
    const QImage image = renderView(content);
    const QColor body = calibratedWhite(0.1, 0.8);
    const QColor bar = calibratedWhite(0.25, 0.8);
    EXPECT_TRUE(colorNear(pixelAt(image, {150, 0.5}), body));
    EXPECT_TRUE(colorNear(pixelAt(image, {150, 180.5}), body));
    EXPECT_TRUE(colorNear(pixelAt(image, {150, 181.5}), bar));
    EXPECT_TRUE(colorNear(pixelAt(image, {250, 199.5}), bar));
    // The body's lower corners and the bar's upper corners are rounded; the
    // corners where they meet are square.
    EXPECT_EQ(pixelAt(image, {0.5, 0.5}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {299.5, 0.5}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {0.5, 199.5}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {299.5, 199.5}).alpha(), 0);
    // These samples lie in the outermost columns just below and above the seam; rounding either
    // shape there would leave them transparent.
    EXPECT_TRUE(colorNear(pixelAt(image, {0.5, 180.5}), body));
    EXPECT_TRUE(colorNear(pixelAt(image, {0.5, 181.5}), bar));
    EXPECT_TRUE(colorNear(pixelAt(image, {299.5, 181.5}), bar));
}

TEST(HUDWindow, NewTitleIsDrawnCentred)
{
    QMHUDWindow window(QRectF(0, 0, 300, 200), TitledWindowMask);
    auto *content = new QMHUDContentView;
    window.setContentView(content);
    content->closeButton()->hide();
    // Both titles go through the same window and view, so the second pass also shows that a
    // changed title is measured and centred afresh.
    for (const QString &title :
         {QStringLiteral("Info"), QStringLiteral("Drive information panel")}) {
        window.setTitle(title);
        const QImage image = renderView(content);
        // Rows 0 to 18, counted from the top, are the 19 rows of the title bar, and 150 is half
        // the window's width.
        EXPECT_NEAR(lightCentre(image, 0, 18), 150.0, 1.5) << title.toStdString();
    }
}

TEST(HUDWindow, CloseButtonClosesTheWindow)
{
    QMHUDWindow window(QRectF(0, 0, 200, 100), 0);
    auto *content = new QMHUDContentView;
    window.setContentView(content);
    // The window has to be visible first, or the check after the click would pass without the
    // button doing anything.
    window.show();
    ASSERT_TRUE(window.isVisible());
    QTest::mouseClick(content->closeButton(), Qt::LeftButton);
    // The window lives on the stack and is still read here, so closing may hide it but must not
    // delete it.
    EXPECT_FALSE(window.isVisible());
}

TEST(HUDBox, DrawsOneWhiteLineAlongItsLowerEdge)
{
    QMHUDBox box;
    box.resize(50, 10);
    const QImage image = renderView(&box);
    EXPECT_TRUE(colorNear(pixelAt(image, {25, 0.5}), whiteColor()));
    // The line starts at the very first column, with no inset, and is one point thick: the next
    // row is clear.
    EXPECT_TRUE(colorNear(pixelAt(image, {0.5, 0.5}), whiteColor()));
    EXPECT_EQ(pixelAt(image, {25, 1.5}).alpha(), 0);
}

TEST(AlertView, ShowsItsImagesAndAnswersTheirSize)
{
    ScopedFakeImageStore store;
    store->setImage("alerthud", QSize(100, 60), Qt::red);
    store->setImage("alerthudshadow", QSize(100, 32), Qt::blue);
    KRAlertView view(QRectF(0, 0, 200, 120));
    auto *control = new QWidget(&view);
    control->setGeometry(0, 0, 10, 10);
    // Qt stacks sibling widgets in the order of the child list, so index 0 is the bottom one.
    EXPECT_EQ(view.children().indexOf(view.backgroundImageView()), 0) << "below every subview";
    const QImage image = renderView(&view);
    // The 100 by 60 image is centred unscaled in 200 by 120, covering x 50 to 150 and y 30 to 90.
    // That is why x = 20 is clear and y = 100 shows only the shadow.
    EXPECT_TRUE(colorNear(pixelAt(image, {100, 60}), Qt::red));
    EXPECT_TRUE(colorNear(pixelAt(image, {100, 100}), Qt::blue));
    EXPECT_EQ(pixelAt(image, {20, 60}).alpha(), 0);
    // The strip spans the view's width, keeps the image's height and ends at the top edge: 120 -
    // 32 = 88.
    EXPECT_EQ(frameOf(view.shadowImageView()), QRectF(0, 88, 200, 32));
    EXPECT_EQ(KRAlertView::backgroundImageSize(), QSize(100, 60));

    // The view still exists, but the size is looked up in the store at each call, so the loss
    // shows at once. The answer is an explicit zero size, not a default QSize, which is -1 by -1.
    store->setMissing("alerthud");
    EXPECT_EQ(KRAlertView::backgroundImageSize(), QSize(0, 0));
}

TEST(AlertView, AsksForALayerOnlyWhenTheMachineCanAnimate)
{
    ScopedFakeImageStore store;
    // The setting is global to the process. The test needs it off at the start and turns it off
    // again at the end; the checks between are EXPECTs, which do not return early, so the reset is
    // reached.
    ASSERT_FALSE(machineSupportsAnimation());
    EXPECT_FALSE(KRAlertView(QRectF(0, 0, 10, 10), true).wantsLayer());
    setMachineSupportsAnimation(true);
    EXPECT_TRUE(KRAlertView(QRectF(0, 0, 10, 10), true).wantsLayer());
    EXPECT_FALSE(KRAlertView(QRectF(0, 0, 10, 10), false).wantsLayer());
    setMachineSupportsAnimation(false);
}

TEST(AlertHUDWindow, IsFramelessAndCanBecomeKey)
{
    KRAlertHUDWindow window(QRectF(0, 0, 100, 100), TitledWindowMask);
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window.canBecomeKeyWindow());
}

// Stop button.

TEST(StopButton, HUDCloseButtonDrawsDiscAndCross)
{
    QMStopButton button;
    button.resize(13, 13);
    button.stopCell()->setFillColor(calibratedWhite(0.828));
    button.stopCell()->setHighlightedFillColor(calibratedWhite(0.628));
    button.stopCell()->setStrokeColor(calibratedWhite(0.23));
    QImage image = renderView(&button);
    const QPointF c(6.5, 6.5);
    EXPECT_TRUE(colorNear(pixelAt(image, {6.5, 1.5}, false), calibratedWhite(0.828)));
    EXPECT_TRUE(colorNear(pixelAt(image, c, false), calibratedWhite(0.23)));
    // The arms run along the diagonals, so two points out both ways hits the cross, while three
    // points straight to the side falls between arms and shows the fill.
    EXPECT_TRUE(colorNear(pixelAt(image, c + QPointF(2, 2), false), calibratedWhite(0.23)));
    EXPECT_TRUE(colorNear(pixelAt(image, c + QPointF(-2, 2), false), calibratedWhite(0.23)));
    EXPECT_TRUE(colorNear(pixelAt(image, c + QPointF(3, 0), false), calibratedWhite(0.828)));
    // A 13-point disc: the frame's corners stay empty, its edges are covered.
    EXPECT_EQ(pixelAt(image, {0.5, 0.5}, false).alpha(), 0);
    EXPECT_GT(pixelAt(image, {6.5, 0.5}, false).alpha(), 200);
    EXPECT_GT(pixelAt(image, {12.5, 6.5}, false).alpha(), 200);
    button.setDown(true);
    image = renderView(&button);
    // Pressing changes the fill from 0.828 to 0.628 and leaves the cross at 0.23.
    EXPECT_TRUE(colorNear(pixelAt(image, {6.5, 1.5}, false), calibratedWhite(0.628)));
    EXPECT_TRUE(colorNear(pixelAt(image, c, false), calibratedWhite(0.23)));
}

TEST(StopButton, CrossArmsAndLineWidthFollowTheDisc)
{
    // A 40-point disc: arms of 10 points, line width 5, round caps.
    QMStopButtonCell cell;
    const QImage image = drawInto(QSize(40, 40), [&](QPainter &p) {
        cell.drawWithFrame(p, QRectF(0, 0, 40, 40), CellContext{});
    });
    // Pixels by their top left corner.
    const auto white = [&](int x, int y) {
        return colorNear(pixelAt(image, {x + 0.5, y + 0.5}, false), whiteColor(), 4);
    };
    // The arm runs from the centre (20, 20) to (30, 30) and is 2.5 points wide on each side. Pixel
    // (25, 27) has its centre 1.4 points from the diagonal, inside; (24, 29) is 3.5 away, outside.
    // Past the end, (30, 31) is 1.6 from the tip and (32, 33) is 4.3.
    EXPECT_TRUE(white(30, 30)) << "end of an arm";
    EXPECT_TRUE(white(30, 31)) << "inside the round cap";
    EXPECT_FALSE(white(32, 33)) << "beyond the cap";
    EXPECT_TRUE(white(25, 27)) << "within half the line width";
    EXPECT_FALSE(white(24, 29)) << "beyond half the line width";
}

TEST(StopButton, CellWithoutColoursIsTranslucentDark)
{
    QMStopButtonCell cell;
    for (bool pressed : {false, true}) {
        cell.setHighlighted(pressed);
        const QImage image = drawInto(QSize(20, 20), [&](QPainter &p) {
            cell.drawWithFrame(p, QRectF(0, 0, 20, 20), CellContext{});
        });
        // Without colours set, only the disc is see-through, at 0.4 opacity; the cross is opaque
        // white.
        EXPECT_TRUE(
            colorNear(pixelAt(image, {10, 2}, false), calibratedWhite(pressed ? 0.0 : 0.3, 0.4)));
        EXPECT_TRUE(colorNear(pixelAt(image, {10, 10}, false), whiteColor(), 3));
    }
}

TEST(StopButton, SizedCellSitsCentredInItsRow)
{
    QMStopButtonCell cell;
    cell.setSize(QSizeF(14, 14));
    const QImage image = drawInto(QSize(30, 20), [&](QPainter &p) {
        cell.drawWithFrame(p, QRectF(0, 0, 30, 20), CellContext{});
    });
    // 14 points centred in 30 by 20 cover x 8 to 22 and y 3 to 17. The threshold of 60 is low
    // because the unset fill is at most about 0.4 * 255 = 102, and less on the curved edge.
    EXPECT_EQ(pixelAt(image, {15, 2.5}, false).alpha(), 0);
    EXPECT_GT(pixelAt(image, {15, 3.5}, false).alpha(), 60);
    EXPECT_GT(pixelAt(image, {15, 16.5}, false).alpha(), 60);
    EXPECT_EQ(pixelAt(image, {15, 17.5}, false).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {7.5, 10}, false).alpha(), 0);
    EXPECT_GT(pixelAt(image, {8.5, 10}, false).alpha(), 60);
}

TEST(StopButton, DrawOnlyWhenHighlightedShowsInTheSelectedRowOrWhilePressed)
{
    QStandardItemModel model(2, 1);
    QTableView table;
    table.setModel(&model);
    table.resize(120, 80);
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    table.verticalHeader()->setDefaultSectionSize(20);
    table.setColumnWidth(0, 100);
    auto cell = std::make_unique<QMStopButtonCell>();
    cell->setOnlyDrawsWhenHighlighted(true);
    cell->setSize(QSizeF(14, 14));
    cell->setFillColor(Qt::red);
    // The cell is moved into the delegate, so it has to be set up before this line. The table is
    // the delegate's QObject parent and deletes it; setItemDelegate alone would not take
    // ownership.
    auto *delegate = new ButtonCellDelegate(std::move(cell), &table);
    table.setItemDelegate(delegate);
    table.setPalette(QPalette(Qt::white));
    table.show();
    table.selectRow(0);

    const auto redAt = [&](int row) {
        const QImage image = table.viewport()->grab().toImage();
        // The 14-point disc covers y 3 to 17 of its 20-point row, so a point 5 below the row's top
        // at mid-column is fill, clear of the cross.
        return colorNear(image.pixelColor(50, row * 20 + 5), Qt::red, 12);
    };
    EXPECT_TRUE(redAt(0));
    EXPECT_FALSE(redAt(1));

    QSignalSpy clicked(delegate, &ButtonCellDelegate::clicked);
    QTest::mousePress(table.viewport(), Qt::LeftButton, {}, QPoint(50, 30));
    EXPECT_TRUE(redAt(1)) << "shown while pressed";
    QTest::mouseRelease(table.viewport(), Qt::LeftButton, {}, QPoint(50, 30));
    EXPECT_EQ(clicked.count(), 1);
    // A press in a table normally selects the cell under it, so the selection is moved back to row
    // 0 before row 1 is expected to be empty.
    table.selectRow(0);
    EXPECT_FALSE(redAt(1));
}

TEST(StopButton, CopyDrawsLikeItsOriginal)
{
    QMStopButtonCell cell;
    cell.setSize(QSizeF(16, 16));
    cell.setFillColor(calibratedRgb(0.1, 0.5, 0.2));
    cell.setHighlightedFillColor(calibratedRgb(0.7, 0.2, 0.2));
    cell.setStrokeColor(calibratedRgb(0.9, 0.9, 0.1));
    const std::unique_ptr<ButtonCell> copy = cell.clone();
    for (bool pressed : {false, true}) {
        // The two cells are highlighted separately because the copy holds its own state. Comparing
        // whole images covers size, position and all three colours at once.
        cell.setHighlighted(pressed);
        copy->setHighlighted(pressed);
        const auto draw = [&](ButtonCell &c) {
            return drawInto(QSize(24, 20), [&](QPainter &p) {
                c.drawWithFrame(p, QRectF(0, 0, 24, 20), CellContext{});
            });
        };
        EXPECT_EQ(draw(cell), draw(*copy)) << "pressed " << pressed;
    }
}
