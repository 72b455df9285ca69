// The block map and its scrub strip, offscreen: geometry, the square size,
// the colours by pixel probes, the rectangles a fill is made of and the
// reuse of the cached picture, the strip's rows, box and clicks.

#include "app/tools/defrag/defragview.h"
#include "kittest.h"

#include <QApplication>
#include <QDir>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace kr::app;

namespace {

// A bitmap of `blocks` bits, block b allocated when `used(b)`.
template<typename F>
QByteArray bitmap(qint64 blocks, F used)
{
    QByteArray bytes(qsizetype((blocks + 7) / 8), '\0');
    for (qint64 b = 0; b < blocks; ++b)
        if (used(b))
            bytes[qsizetype(b / 8)] = char(uchar(bytes[qsizetype(b / 8)]) | (0x80 >> (b % 8)));
    return bytes;
}

// A map in its scroll view with a strip beside it; the map's content is
// `width` points wide.
struct MapFixture
{
    explicit MapFixture(int width = 400, int height = 300)
    {
        window.resize(width + 200, height + 20);
        scroll = new KRDefragScrollView(&window);
        map = new KRDefragView;
        strip = new DefragScrubView(&window);
        map->setScrubView(strip);
        strip->setDefragView(map);
        scroll->setDefragView(map);
        const int bar = scroll->verticalScrollBar()->sizeHint().width();
        scroll->setGeometry(0, 0, width + 2 + bar, height + 2);
        strip->setGeometry(width + 10 + bar, 0, 20, 201);
        window.show();
        EXPECT_EQ(scroll->contentSize().width(), width);
    }
    void feed(const QByteArray &bits, qint64 blocks, qint64 reserved = 0)
    {
        map->setData(bits);
        map->setTotalBlocks(blocks);
        map->setReservedZoneLastBlock(reserved);
        map->adjustDiskMapViewSize();
        map->scrollToBlock(0);
        map->update();
    }
    QImage picture() { return kr::ui::test::renderView(map); }

    QWidget window;
    KRDefragScrollView *scroll;
    KRDefragView *map;
    DefragScrubView *strip;
};

QColor colour(int type)
{
    return KRDefragView::colorForBlockType(type);
}

// The pixel at the centre of block `b`'s square (y down).
QColor blockPixel(MapFixture &f, const QImage &image, qint64 b)
{
    return kr::ui::test::pixelAt(image, f.map->rectOfBlockAtIndex(b).center(), false);
}

void shiftWheel(QWidget *view, int dx)
{
    QWheelEvent event(QPointF(5, 5),
                      view->mapToGlobal(QPointF(5, 5)),
                      QPoint(),
                      QPoint(dx, 0),
                      Qt::NoButton,
                      Qt::ShiftModifier,
                      Qt::NoScrollPhase,
                      false);
    QApplication::sendEvent(view, &event);
}

} // namespace

TEST(BlockMap, GeometryOfRowsAndSquares)
{
    MapFixture f;
    f.feed(bitmap(1000, [](qint64 b) { return b == 250; }), 1000);
    f.map->setBlockSize(4);
    EXPECT_EQ(f.map->blocksPerRow(), 100u);
    EXPECT_EQ(f.map->rectOfBlockAtIndex(250), QRectF(200, 8, 4, 4));
    EXPECT_EQ(f.map->blockIndexAtPoint(QPointF(201.5, 9.9)), 250);
    EXPECT_EQ(f.map->blocksPerColumnInRect(QRectF(0, 0, 10, 41.7)), 10);
    qint64 start = 0, end = 0;
    f.map->getBlocksRangeForRect(QRectF(8, 4, 400, 9), start, end);
    EXPECT_EQ(start, 102);
    EXPECT_EQ(end, 402);
    f.map->getBlocksRangeForRect(QRectF(0, 36, 400, 40), start, end);
    EXPECT_EQ(end, 1000) << "never past the last block";
    const QImage image = f.picture();
    EXPECT_TRUE(kr::ui::test::colorNear(blockPixel(f, image, 250), colour(KRDefragView::Used), 0));
    EXPECT_TRUE(kr::ui::test::colorNear(blockPixel(f, image, 249), colour(KRDefragView::Free), 0));
    EXPECT_TRUE(kr::ui::test::colorNear(blockPixel(f, image, 350), colour(KRDefragView::Free), 0));
}

TEST(BlockMap, ShiftScrollChangesSquareSizeWithinOneToTen)
{
    MapFixture f;
    f.feed(bitmap(1000, [](qint64) { return true; }), 1000);
    struct Case
    {
        uint64_t from;
        int delta;
        uint64_t to;
    };
    for (const Case c : {Case{2, -120, 1},
                         Case{1, -120, 1},
                         Case{10, 120, 10},
                         Case{5, 120, 6},
                         Case{5, -120, 4},
                         Case{5, 0, 5}}) {
        f.map->setBlockSize(c.from);
        shiftWheel(f.map, c.delta);
        EXPECT_EQ(f.map->blockSize(), c.to) << c.from << " " << c.delta;
    }
    f.map->setBlockSize(40);
    EXPECT_EQ(f.map->blockSize(), 10u);
    f.map->setBlockSize(0);
    EXPECT_EQ(f.map->blockSize(), 1u);
}

TEST(BlockMap, ASmallVolumesMapFillsTheViewWithLargerSquares)
{
    // 4,000 blocks in a 400 x 300 view: at one point a block they would be
    // a band of ten rows, and at five points (the largest whole size that
    // fits) 50 rows, with a sixth of the view left white as if free. The
    // squares take the side at which the whole map fills the view: 73 to a
    // row, 55 rows of 300/55 points.
    MapFixture f;
    f.feed(bitmap(4000, [](qint64) { return true; }), 4000);
    EXPECT_EQ(f.map->blocksPerRow(), 73u);
    EXPECT_DOUBLE_EQ(f.map->side(), 300.0 / 55);
    EXPECT_EQ(f.map->blockSize(), 5u);
    EXPECT_EQ(f.map->height(), 300) << "nothing to scroll";
    const QImage image = f.picture();
    // The last block ends at the view's bottom, and is drawn; no seam of
    // the free colour runs between the rows or the columns.
    const QRectF last = f.map->rectOfBlockAtIndex(3999);
    EXPECT_NEAR(last.bottom(), 300, 1e-9);
    EXPECT_TRUE(kr::ui::test::colorNear(blockPixel(f, image, 3999), colour(1), 0));
    const int right = int(std::floor(73 * f.map->side()));
    const int fullRows = int(std::floor(54 * f.map->side())); // the 55th holds 58 blocks
    for (int y = 0; y < fullRows; ++y)
        for (int x = 0; x < right; ++x)
            ASSERT_TRUE(kr::ui::test::colorNear(image.pixelColor(x, y), colour(1), 0))
                << x << "," << y;
    // The view grows: the squares follow it.
    f.scroll->resize(f.scroll->width(), 2 * f.scroll->height() - 2);
    EXPECT_GT(f.map->side(), 300.0 / 55);
    EXPECT_NEAR(
        f.map->rectOfBlockAtIndex(3999).bottom(), f.scroll->contentSize().height(), f.map->side());
    // A large volume keeps one point a block; the user's size holds until
    // the next map.
    f.feed(bitmap(400000, [](qint64) { return true; }), 400000);
    EXPECT_EQ(f.map->blockSize(), 1u);
    shiftWheel(f.map, 120);
    EXPECT_EQ(f.map->blockSize(), 2u);
}

TEST(BlockMap, TotalBlocksNeverPassTheBitmap)
{
    MapFixture f;
    f.map->setData(QByteArray(10, '\xff'));
    f.map->setTotalBlocks(1000);
    EXPECT_EQ(f.map->totalBlocks(), 80);
    f.map->setTotalBlocks(50);
    EXPECT_EQ(f.map->totalBlocks(), 50);
}

TEST(BlockMap, TypesAndColours)
{
    struct Case
    {
        int type;
        QColor colour;
    };
    for (const Case c : {Case{0, QColor(255, 255, 255)},
                         Case{1, QColor(127, 208, 108)},
                         Case{2, QColor(221, 220, 126)},
                         Case{3, QColor(209, 101, 98)},
                         Case{4, QColor(0, 0, 0)}})
        EXPECT_EQ(colour(c.type), c.colour) << c.type;

    // Reserved zone over fragments over used; bits beyond the buffers clear.
    MapFixture f;
    f.feed(bitmap(4000, [](qint64 b) { return b < 3000; }), 4000, 1000);
    auto file = std::make_shared<FragmentedFile>();
    file->blockRanges = {{900, 200}, {2000, 5}, {3990, 100}};
    f.map->addFragmentedFile(file);
    EXPECT_EQ(f.map->blockAtIndex(950), KRDefragView::Reserved);
    EXPECT_EQ(f.map->blockAtIndex(1050), KRDefragView::Fragmented);
    EXPECT_EQ(f.map->blockAtIndex(1100), KRDefragView::Used);
    EXPECT_EQ(f.map->blockAtIndex(2004), KRDefragView::Fragmented);
    EXPECT_EQ(f.map->blockAtIndex(3500), KRDefragView::Free);
    EXPECT_EQ(f.map->blockAtIndex(3995), KRDefragView::Fragmented);
    EXPECT_EQ(f.map->blockAtIndex(99999), KRDefragView::Free);
    f.map->setBlockSize(2);
    const QImage image = f.picture();
    for (auto [block, type] : {std::pair{950, 2}, {1050, 3}, {1100, 1}, {2004, 3}, {3500, 0}})
        EXPECT_TRUE(kr::ui::test::colorNear(blockPixel(f, image, block), colour(type), 0)) << block;
}

TEST(BlockMap, AnEmptyBitmapShowsOnlyTheBackground)
{
    MapFixture f;
    f.feed(QByteArray(500, '\0'), 4000);
    const QImage image = kr::ui::test::renderView(f.scroll->viewport());
    for (int y = 0; y < image.height(); y += 13)
        for (int x = 0; x < image.width(); x += 13)
            ASSERT_EQ(QColor(image.pixel(x, y)), colour(0)) << x << "," << y;
}

TEST(BlockMap, RunsAndUniformRowsBecomeFewRectanglesAndTheLayerIsReused)
{
    struct Case
    {
        const char *name;
        std::function<bool(qint64)> used;
        uint64_t usedRects;
    };
    // 100 blocks a row, 100 rows.
    const Case cases[] = {
        {"all used", [](qint64) { return true; }, 1},
        {"first half used", [](qint64 b) { return b < 5000; }, 1},
        {"runs of ten", [](qint64 b) { return (b / 10) % 2 == 0; }, 5 * 100},
        {"alternating", [](qint64 b) { return b % 2 == 0; }, 50 * 100},
        {"every other row", [](qint64 b) { return (b / 100) % 2 == 0; }, 50},
    };
    for (const Case &c : cases) {
        MapFixture f(100, 100);
        f.feed(bitmap(10000, c.used), 10000);
        f.map->ensureLayer();
        EXPECT_EQ(f.map->rectCounts()[KRDefragView::Used], c.usedRects) << c.name;
        EXPECT_EQ(f.map->rectCounts()[KRDefragView::Free], 0u) << c.name;
        const QImage first = f.picture();
        const QImage second = f.picture();
        EXPECT_EQ(f.map->layerFills(), 1u) << c.name << ": a repaint draws from the layer";
        EXPECT_EQ(first, second);
        for (qint64 b : {0, 1, 10, 99, 100, 5050, 9999})
            EXPECT_TRUE(
                kr::ui::test::colorNear(blockPixel(f, first, b), colour(c.used(b) ? 1 : 0), 0))
                << c.name << " block " << b;
    }
}

TEST(ScrubStrip, RowsMapToBlocksAndShowTheDominantType)
{
    MapFixture f;
    f.strip->resize(20, 201); // working height 200
    f.feed(bitmap(1000000, [](qint64 b) { return b < 500000; }), 1000000);
    EXPECT_EQ(f.strip->totalBlocks(), 1000000);
    EXPECT_EQ(f.strip->blockForRow(100), 500000);
    EXPECT_EQ(f.strip->blockForRow(0), 0);
    const QImage image = kr::ui::test::renderView(f.strip);
    EXPECT_TRUE(kr::ui::test::colorNear(
        kr::ui::test::pixelAt(image, QPointF(10, 60), false), colour(KRDefragView::Used), 0));
    EXPECT_TRUE(kr::ui::test::colorNear(
        kr::ui::test::pixelAt(image, QPointF(10, 150), false), colour(KRDefragView::Free), 0));
    // The visible box at the top, darker than the rows under it.
    EXPECT_LT(kr::ui::test::pixelAt(image, QPointF(10, 2.5), false).green(), 208);
    // Fragments painted on the map show on the strip's next draw.
    auto file = std::make_shared<FragmentedFile>();
    file->blockRanges = {{750000, 250000}};
    f.map->addFragmentedFile(file);
    EXPECT_TRUE(f.strip->layer().isNull());
    const QImage after = kr::ui::test::renderView(f.strip);
    EXPECT_TRUE(kr::ui::test::colorNear(kr::ui::test::pixelAt(after, QPointF(10, 180), false),
                                        colour(KRDefragView::Fragmented),
                                        0));
}

TEST(ScrubStrip, ClicksScrollTheMap)
{
    MapFixture f(100, 100);
    f.feed(bitmap(100000, [](qint64 b) { return b % 3 == 0; }), 100000);
    QScrollBar *bar = f.scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 500);
    // The middle: the box centres on block 50,000.
    QTest::mouseClick(f.strip, Qt::LeftButton, {}, QPoint(10, 100));
    const qint64 visible = f.strip->endBlock() - f.strip->startBlock();
    EXPECT_EQ(bar->value(), int((50000 - visible / 2) / 100));
    EXPECT_EQ(f.strip->startBlock(), (50000 - visible / 2) / 100 * 100);
    EXPECT_FALSE(f.strip->inDrag());
    // The top: block 0 even though half the box would lie above it.
    QTest::mouseClick(f.strip, Qt::LeftButton, {}, QPoint(10, 1));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(f.strip->startBlock(), 0);
}

TEST(ScrubStrip, NoBlocksNoRowsAndTinySizesStaySafe)
{
    MapFixture f;
    // No blocks: only the free colour and the outline; clicks do nothing.
    QTest::mouseClick(f.strip, Qt::LeftButton, {}, QPoint(10, 100));
    EXPECT_FALSE(f.strip->inDrag());
    const QImage empty = kr::ui::test::renderView(f.strip);
    EXPECT_TRUE(kr::ui::test::colorNear(
        kr::ui::test::pixelAt(empty, QPointF(10, 100), false), colour(0), 0));

    // A strip with no working height maps no row and ignores clicks.
    f.feed(bitmap(1000, [](qint64) { return true; }), 1000);
    f.strip->resize(20, 1);
    EXPECT_EQ(f.strip->blockForRow(0), -1);
    f.map->scrollToBlock(500);
    const int before = f.scroll->verticalScrollBar()->value();
    QTest::mouseClick(f.strip, Qt::LeftButton, {}, QPoint(10, 0));
    EXPECT_EQ(f.scroll->verticalScrollBar()->value(), before);
    kr::ui::test::renderView(f.strip);

    // A map narrower than one square still has one block a row.
    MapFixture narrow(0, 50);
    narrow.feed(bitmap(100, [](qint64) { return true; }), 100);
    narrow.map->setBlockSize(10);
    EXPECT_EQ(narrow.map->blocksPerRow(), 1u);
    narrow.map->ensureLayer();
    narrow.picture();
}

TEST(BlockMap, Gallery)
{
    MapFixture f(300, 200);
    f.feed(bitmap(30000, [](qint64 b) { return (b / 37) % 3 != 0 || b < 2000; }), 30000, 600);
    auto file = std::make_shared<FragmentedFile>();
    file->blockRanges = {{4000, 80}, {9000, 40}, {15000, 300}};
    f.map->addFragmentedFile(file);
    f.map->setBlockSize(2);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(kr::ui::test::renderView(&f.window).save(folder + "/defrag-block-map.png"));
}

TEST(BlockMap, TakesTheEnginesMapCalls)
{
    MapFixture f;
    kr::tools::DefragMapReceiver *receiver = f.map;
    EXPECT_TRUE(receiver->isDefragView());
    receiver->setData(bitmap(4000, [](qint64 b) { return b >= 2000; }));
    receiver->setTotalBlocks(4000);
    receiver->setReservedZoneLastBlock(100);
    receiver->adjustDiskMapViewSize();
    f.map->scrollToBlock(3000);
    receiver->scrollToOrigin();
    receiver->redisplay();
    EXPECT_EQ(f.scroll->verticalScrollBar()->value(), 0);
    EXPECT_EQ(f.map->totalBlocks(), 4000);
    EXPECT_EQ(f.map->blockAtIndex(50), KRDefragView::Reserved);
    EXPECT_EQ(f.map->blockAtIndex(2500), KRDefragView::Used);
    // Moves are the animation's; the map's bitmap stays as it was.
    receiver->updateDiskMapFrom(2000, 0, 10, true);
    EXPECT_EQ(f.map->blockAtIndex(2000), KRDefragView::Used);
}
