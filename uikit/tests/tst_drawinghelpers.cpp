/*
 * Checks the drawing helpers in two ways: by inspecting the paths, rectangles and shadows they
 * return, and by painting with them and reading pixels back. For the second way a test wraps its
 * drawing in a DrawView, sizes it, passes it to renderView and samples the image with pixelAt.
 * Those sample points count y upwards, so a large y is near the top, and pixel centres lie at half
 * coordinates. The three-part image test reads its QImage directly instead.
 */
#include "kittest.h"
#include "uikit/drawinghelpers.h"
#include "uikit/kitview.h"

#include <QPainter>

#include <functional>

using namespace kr::ui;
using kr::ui::test::colorNear;
using kr::ui::test::pixelAt;
using kr::ui::test::renderView;

namespace {

// A y-up kit view that runs a drawing function.
class DrawView : public KitView
{
public:
    // The callable is taken by value and moved into the view, which keeps it for as long as it
    // lives, so a temporary lambda can be passed.
    explicit DrawView(std::function<void(QPainter &)> draw)
        : m_draw(std::move(draw))
    {}

protected:
    // The dirty rectangle is ignored, so each paint runs the whole drawing. Expectations inside a
    // callable run here too and are checked only if the view is painted.
    void drawRect(QPainter &painter, const QRectF &) override { m_draw(painter); }

private:
    std::function<void(QPainter &)> m_draw;
};

// Whether a point just inside each corner of `rect` lies in the path:
// (minX,minY), (minX,maxY), (maxX,maxY), (maxX,minY).
std::array<bool, 4> cornersFilled(const QPainterPath &path, const QRectF &rect)
{
    // Half a point in tells round from square: with radius 10 the point is 9.5 from the arc's
    // centre on both axes, about 13.4 away, so a rounded corner excludes it.
    const double e = 0.5;
    return {path.contains(QPointF(rect.left() + e, rect.top() + e)),
            path.contains(QPointF(rect.left() + e, rect.bottom() - e)),
            path.contains(QPointF(rect.right() - e, rect.bottom() - e)),
            path.contains(QPointF(rect.right() - e, rect.top() + e))};
}

} // namespace

TEST(DrawingHelpers, CornerMasksRoundTheNamedCorners)
{
    // In the path's own coordinates: 8 = (minX, minY), 2 = (minX, maxY),
    // 4 = (maxX, maxY), 16 = (maxX, minY). A rounded corner leaves the
    // point just inside the corner outside the path.
    const QRectF rect(10, 20, 100, 60);
    struct Case
    {
        unsigned mask;
        std::array<bool, 4> filled;
    };
    // Bits add up: 6 is 2 + 4, so both maxY corners are rounded and the two minY slots stay true;
    // 30 is all four. Bit 1 names no corner, so its row equals that of 0.
    const Case cases[] = {
        {30, {false, false, false, false}},
        {6, {true, false, false, true}},
        {24, {false, true, true, false}},
        {0, {true, true, true, true}},
        {1, {true, true, true, true}},
        {8, {false, true, true, true}},
        {16, {true, true, true, false}},
    };
    for (const Case &c : cases) {
        const QPainterPath path
            = RoundRectAdditions::bezierPathWithRoundRectInRect(rect, 10, c.mask);
        EXPECT_EQ(cornersFilled(path, rect), c.filled) << "mask " << c.mask;
        EXPECT_TRUE(path.contains(rect.center())) << "mask " << c.mask;
        EXPECT_EQ(path.boundingRect(), rect) << "mask " << c.mask;
    }
}

TEST(DrawingHelpers, MaskZeroIsThePlainRectangleAndOneIsBuiltOfLines)
{
    const QRectF rect(0, 0, 40, 30);
    QPainterPath plain;
    plain.addRect(rect);
    const QPainterPath zero = RoundRectAdditions::bezierPathWithRoundRectInRect(rect, 5, 0);
    // Path equality compares elements, not the area covered, which is how mask 1 can differ below
    // although it outlines the same rectangle.
    EXPECT_EQ(zero, plain);

    const QPainterPath lines = RoundRectAdditions::bezierPathWithRoundRectInRect(rect, 5, 1);
    EXPECT_NE(lines, plain);
    for (int i = 0; i < lines.elementCount(); ++i)
        EXPECT_NE(lines.elementAt(i).type, QPainterPath::CurveToElement);
    // Starts at (x + r, y) and passes through every corner.
    EXPECT_EQ(QPointF(lines.elementAt(0)), QPointF(5, 0));
    for (const QPointF corner : {QPointF(0, 0), QPointF(0, 30), QPointF(40, 30), QPointF(40, 0)}) {
        bool found = false;
        for (int i = 0; i < lines.elementCount(); ++i)
            found = found || QPointF(lines.elementAt(i)) == corner;
        EXPECT_TRUE(found) << corner.x() << "," << corner.y();
    }
}

TEST(DrawingHelpers, RadiusZeroGivesAClosedRectangle)
{
    const QRectF rect(2, 3, 20, 10);
    // Mask 30 asks for all four corners to be rounded, yet with no radius they must come out
    // square.
    const QPainterPath path = RoundRectAdditions::bezierPathWithRoundRectInRect(rect, 0, 30);
    const QPointF first = path.elementAt(0);
    const QPointF last = path.elementAt(path.elementCount() - 1);
    EXPECT_EQ(first, last);
    EXPECT_EQ(path.boundingRect(), rect);
    EXPECT_EQ(cornersFilled(path, rect), (std::array<bool, 4>{true, true, true, true}));
}

TEST(DrawingHelpers, RoundedCornersAtMaxYAreTheTopOfAnUnflippedView)
{
    DrawView view([](QPainter &p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(RoundRectAdditions::bezierPathWithRoundRectInRect(QRectF(0, 0, 40, 40), 10, 6),
                   Qt::red);
    });
    view.resize(40, 40);
    const QImage image = renderView(&view);
    // The pixel's innermost corner, (1, 39), is about 12.7 from the arc centre (10, 30), beyond
    // the radius of 10, so antialiasing leaves no trace and alpha is exactly 0.
    EXPECT_EQ(pixelAt(image, {0.5, 39.5}).alpha(), 0); // top left: rounded
    EXPECT_EQ(pixelAt(image, {39.5, 39.5}).alpha(), 0);
    EXPECT_TRUE(colorNear(pixelAt(image, {0.5, 0.5}), Qt::red)); // bottom left: square
    EXPECT_TRUE(colorNear(pixelAt(image, {39.5, 0.5}), Qt::red));
}

TEST(DrawingHelpers, StrokeInsideColoursOnlyTheOutermostRing)
{
    DrawView view([](QPainter &p) {
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRect(QRectF(5, 5, 10, 10));
        p.setPen(QPen(Qt::blue, 1));
        // A 1-wide pen centred on the edge at x 5 would cover 4.5 to 5.5 and half tint two pixel
        // columns; kept inside, the stroke fills 5 to 6 alone.
        RoundRectAdditions::strokeInside(p, path);
    });
    view.resize(20, 20);
    const QImage image = renderView(&view);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) {
            const bool inside = x >= 5 && x < 15 && y >= 5 && y < 15;
            // The 10-wide square covers pixels 5 to 14, so these indices are its outermost columns
            // and rows.
            const bool ring = inside && (x == 5 || x == 14 || y == 5 || y == 14);
            const QColor c = pixelAt(image, {x + 0.5, y + 0.5});
            if (ring)
                EXPECT_TRUE(colorNear(c, Qt::blue)) << x << "," << y;
            else
                EXPECT_EQ(c.alpha(), 0) << x << "," << y;
        }
    }
}

TEST(DrawingHelpers, StrokeInsideWithinRectClipsOnlyToANonEmptyRectangle)
{
    const auto draw = [](QRectF clip) {
        DrawView view([clip](QPainter &p) {
            QPainterPath path;
            path.addRect(QRectF(0, 0, 10, 10));
            p.setPen(QPen(Qt::blue, 1));
            RoundRectAdditions::strokeInsideWithinRect(p, path, clip);
            // The painter is left with its pen as it was.
            EXPECT_EQ(p.pen().widthF(), 1.0);
        });
        view.resize(10, 10);
        return renderView(&view);
    };
    const QImage unclipped = draw(QRectF());
    // A rectangle without width is empty even though its height is 10, so it must act like the
    // null one.
    EXPECT_EQ(draw(QRectF(0, 0, 0, 10)), unclipped);
    const QImage clipped = draw(QRectF(0, 0, 5, 10));
    EXPECT_TRUE(colorNear(pixelAt(clipped, {0.5, 9.5}), Qt::blue));
    // x 9.5 lies beyond the clip's edge at 5. The unclipped image is blue at the same spot, which
    // shows that the clip removed it.
    EXPECT_EQ(pixelAt(clipped, {9.5, 9.5}).alpha(), 0);
    EXPECT_TRUE(colorNear(pixelAt(unclipped, {9.5, 9.5}), Qt::blue));
}

TEST(DrawingHelpers, EtchedTextShadowIsOnePointDownWithoutBlur)
{
    EXPECT_EQ(NSShadowAdditions::etchedTextShadowOffsetY(), -1.0);
    const Shadow shadow = NSShadowAdditions::etchedTextShadowWithColor(Qt::white);
    EXPECT_EQ(shadow.offset, QPointF(0, -1));
    EXPECT_EQ(shadow.blurRadius, 0.0);
    EXPECT_EQ(shadow.color, QColor(Qt::white));
}

TEST(DrawingHelpers, CheckmarkHasItsVerticesAndIsPlacedAtThePoint)
{
    const QPainterPath path = QMDrawingUtilities::checkmarkPath();
    const QPointF expected[]
        = {{0, 6}, {2.5, 6}, {3.5, 3.25}, {8, 11}, {10.5, 11}, {3.5, 0}, {0, 6}};
    // Stops the test on a mismatch, since the loop below indexes `expected` by the path's own
    // count.
    ASSERT_EQ(path.elementCount(), int(std::size(expected)));
    for (int i = 0; i < path.elementCount(); ++i)
        EXPECT_EQ(QPointF(path.elementAt(i)), expected[i]) << i;
    EXPECT_EQ(path.boundingRect(), QRectF(0, 0, 10.5, 11));

    DrawView view([](QPainter &p) {
        p.setBrush(Qt::black);
        QMDrawingUtilities::drawCheckmarkAtPoint(p, QPointF(10, 5));
        EXPECT_EQ(p.worldTransform().dx(), 0.0); // state restored
    });
    view.resize(30, 20);
    const QImage image = renderView(&view);
    // Inside the mark near its top right stroke, and empty at its origin's left.
    EXPECT_GT(pixelAt(image, {10 + 9.2, 5 + 10.5}).alpha(), 200);
    EXPECT_EQ(pixelAt(image, {9.5, 5 + 10.5}).alpha(), 0);
}

TEST(DrawingHelpers, PrepareRectForRoundedCornersAlignsToPixelCentres)
{
    EXPECT_EQ(QMDrawingUtilities::prepareRectForRoundedCorners(QRectF(10.7, 3.2, 40, 20)),
              QRectF(10.5, 3.5, 39, 19));
    // A negative origin tells rounding down from truncation: floor(-0.5) + 0.5 stays -0.5, while
    // truncating would give 0.5.
    EXPECT_EQ(QMDrawingUtilities::prepareRectForRoundedCorners(QRectF(-0.5, 0, 4, 4)),
              QRectF(-0.5, 0.5, 3, 3));
}

TEST(DrawingHelpers, ThreePartImageStretchesTheCentreBetweenTheCaps)
{
    QImage left(4, 8, QImage::Format_ARGB32_Premultiplied);
    left.fill(Qt::red);
    QImage right(6, 8, QImage::Format_ARGB32_Premultiplied);
    right.fill(Qt::blue);
    QImage centre(1, 8, QImage::Format_ARGB32_Premultiplied);
    centre.fill(Qt::green);
    QWidget button;
    button.resize(100, 20);

    const QImage image = GraphicsHelper::getButtonImageWithLeft(&left, &right, centre, &button);
    ASSERT_EQ(image.size(), QSize(100, 20));
    // The caps keep their widths: red fills columns 0 to 3, blue 94 to 99 (100 - 6), and the
    // 1-wide centre stretches over 4 to 93. Rows 0 and 19 show that the 8-high images are
    // stretched to the button's 20.
    for (int y : {0, 19}) {
        EXPECT_TRUE(colorNear(image.pixelColor(3, y), Qt::red));
        EXPECT_TRUE(colorNear(image.pixelColor(4, y), Qt::green));
        EXPECT_TRUE(colorNear(image.pixelColor(93, y), Qt::green));
        EXPECT_TRUE(colorNear(image.pixelColor(94, y), Qt::blue));
    }
    // Without caps the centre fills everything; without a view the image is empty.
    const QImage bare = GraphicsHelper::getButtonImageWithLeft(nullptr, nullptr, centre, &button);
    EXPECT_TRUE(colorNear(bare.pixelColor(0, 0), Qt::green));
    EXPECT_TRUE(colorNear(bare.pixelColor(99, 19), Qt::green));
    EXPECT_TRUE(GraphicsHelper::getButtonImageWithLeft(&left, &right, centre, nullptr).isNull());
}
