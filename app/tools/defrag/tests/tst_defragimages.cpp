// The defragment animation's pictures: the move strips and their windows,
// the pacing of image sets, the platter, and moves outside the map.

#include "app/applicationside.h"
#include "app/tools/defrag/defragimages.h"
#include "app/tools/defrag/defragview.h"
#include "uikit/beep.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;

namespace {

// Drives the defragment animation's image maker against a block map built from a predicate, with
// time supplied by the test. A move goes through updateDiskMapFrom, which changes the map's bitmap
// at once and may also build a set of five pictures. That set reaches the handOver callback only
// once the event loop runs, whereas genInitialImages delivers its set before it returns. The
// fixture therefore collects the sets in a vector, and the tests check strips, bitmap, set count
// and beeps separately.
struct AnimationsOn : ApplicationSide
{
    bool showToolAnimations() const override { return true; }
};

struct ImagesFixture
{
    // Blocks are packed with the highest bit first, and the byte count is rounded up so that a
    // partial last byte still exists. Block 10, for example, is byte 1 with mask 0x80 >> 2 = 0x20.
    explicit ImagesFixture(qint64 blocks, const std::function<bool(qint64)> &used)
    {
        previous = setApplicationSide(std::make_shared<AnimationsOn>());
        // The hook silences the beep; the tests read ui::beepCount() instead of listening for a
        // sound.
        ui::setBeepHook([] {});
        QByteArray bytes(qsizetype((blocks + 7) / 8), '\0');
        for (qint64 b = 0; b < blocks; ++b)
            if (used(b))
                bytes[qsizetype(b / 8)] = char(uchar(bytes[qsizetype(b / 8)]) | (0x80 >> (b % 8)));
        map.setData(bytes);
        map.setTotalBlocks(blocks);
        images.setDefragView(&map);
        // Both time sources read fixture fields, so a test moves time by assignment. The lambdas
        // capture this, so the fixture must stay where it was constructed.
        images.now = [this] { return clock; };
        images.nextUpdate = [this] { return nextUpdate; };
        images.handOver = [this](const QVariantList &set) { handed.push_back(set); };
    }
    // The application side is global, so the earlier one is put back. Fixtures that overlap in one
    // test unwind correctly because they are destroyed in reverse order.
    ~ImagesFixture() { setApplicationSide(previous); }

    bool bit(qint64 b) const { return (uchar(map.data()[qsizetype(b / 8)]) >> (7 - b % 8)) & 1; }
    QImage buffer(int i) const { return images.pxBuffers().at(size_t(i)); }

    std::shared_ptr<ApplicationSide> previous;
    // Declared before images, which holds a pointer to it, so the map is destroyed after its user.
    KRDefragView map;
    DefragAnimationImages images;
    double clock = 100;
    double nextUpdate = 0.01;
    std::vector<QVariantList> handed;
};

std::vector<int> setCells(const QImage &strip)
{
    // A strip shows 400 blocks as 40 columns by 10 rows, and cell c is the block at window start +
    // c.
    std::vector<int> cells;
    for (int c = 0; c < 400; ++c)
        if (DefragAnimationImages::cellIsSet(strip, c))
            cells.push_back(c);
    return cells;
}

std::vector<int> range(int first, int count)
{
    std::vector<int> v;
    for (int i = 0; i < count; ++i)
        v.push_back(first + i);
    return v;
}

} // namespace

TEST(DefragImages, TenBlockMoveInALargeMap)
{
    ImagesFixture f(100000, [](qint64 b) { return b >= 50000 && b < 50010; });
    f.images.updateDiskMapFrom(50000, 20000, 10, true);
    ASSERT_EQ(f.images.pxBuffers().size(), 5u);
    // Ten blocks are centred in the 400-block window: (400 - 10) / 2 = 195 cells come before them.
    // The destination has its own window, so the blocks land on the same cells there.
    EXPECT_EQ(setCells(f.buffer(1)), range(195, 10)) << "source before";
    EXPECT_TRUE(setCells(f.buffer(2)).empty()) << "source after";
    EXPECT_TRUE(setCells(f.buffer(3)).empty()) << "destination before";
    EXPECT_EQ(setCells(f.buffer(4)), range(195, 10)) << "destination after";
    // A cell is 4 x 4 pixels with a transparent fifth row and column.
    const QImage strip = f.buffer(1);
    // Cell 195 is column 35, row 4, so its corner is at pixel (175, 20). The probe at (178, 23) is
    // the last painted pixel of the cell, and the next column and row are the gaps.
    const int x = (195 % 40) * 5, y = (195 / 40) * 5;
    EXPECT_EQ(strip.pixel(x + 3, y + 3), qRgba(255, 255, 255, 250));
    EXPECT_EQ(qAlpha(strip.pixel(x + 4, y)), 0);
    EXPECT_EQ(qAlpha(strip.pixel(x, y + 4)), 0);
    // The bitmap follows the move.
    for (qint64 b = 0; b < 10; ++b) {
        EXPECT_TRUE(f.bit(20000 + b));
        EXPECT_FALSE(f.bit(50000 + b));
    }
    // The set is handed over after the composition's next update.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.handed.empty(); }, 5000));
    EXPECT_EQ(f.handed.front().size(), 5);
    EXPECT_FALSE(f.images.handOverPending());
}

TEST(DefragImages, WindowsStayInsideTheMap)
{
    struct Case
    {
        int64_t first;
        uint32_t count;
        int64_t last;
        int64_t start;
    };
    // The cases are, in order: centred, clamped to block 0, clamped to last - 400, a move longer
    // than the window (which starts at its first block), an odd count whose 194.5 leading cells
    // round up to 195, and a map shorter than one window.
    for (const Case c : {Case{50000, 10, 100000, 49805},
                         Case{5, 10, 100000, 0},
                         Case{99950, 10, 100000, 99600},
                         Case{1000, 500, 100000, 1000},
                         Case{1000, 11, 100000, 1000 - 194 - 1},
                         Case{10, 10, 300, 0}})
        EXPECT_EQ(DefragAnimationImages::windowStart(c.first, c.count, c.last), c.start)
            << c.first << " " << c.count;

    // A move within the last 100 blocks: the window ends at the last block.
    ImagesFixture f(100000, [](qint64 b) { return b >= 99990; });
    f.images.updateDiskMapFrom(99990, 99900, 10, true);
    // The window starts at 100000 - 400 = 99600, so block 99990 is cell 390.
    EXPECT_EQ(setCells(f.buffer(1)), range(390, 10));
}

TEST(DefragImages, OneImageSetASecondButEveryMoveApplied)
{
    ImagesFixture f(10000, [](qint64 b) { return b >= 5000 && b < 5020; });
    f.images.updateDiskMapFrom(5000, 100, 10, true);
    // Only half a second has passed since the first set, so this move makes no pictures but must
    // still change the bitmap.
    f.clock += 0.5;
    f.images.updateDiskMapFrom(5010, 110, 10, true);
    EXPECT_EQ(f.images.imageSetsMade(), 1u);
    for (qint64 b = 0; b < 20; ++b) {
        EXPECT_TRUE(f.bit(100 + b)) << b;
        EXPECT_FALSE(f.bit(5000 + b)) << b;
    }
    // A second later, with a set still waiting and the composition's next
    // update close: none; once it is a second away: a new one.
    f.clock += 1.0;
    f.nextUpdate = 0.5;
    f.images.updateDiskMapFrom(100, 200, 1, true);
    EXPECT_EQ(f.images.imageSetsMade(), 1u);
    f.nextUpdate = 1.0;
    f.images.updateDiskMapFrom(101, 201, 1, true);
    EXPECT_EQ(f.images.imageSetsMade(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.handed.empty(); }, 5000));
    // No event loop runs between the moves, so the first set is still waiting when the second one
    // takes its place.
    EXPECT_EQ(f.handed.size(), 1u) << "the waiting set was replaced, not handed over";
}

TEST(DefragImages, PlatterPixels)
{
    // Byte i of the bitmap holds 1 allocated block when i is even, 4 when odd.
    ImagesFixture f(179976, [](qint64 b) {
        const qint64 byte = b / 8, bit = b % 8;
        return byte % 2 ? bit < 4 : bit == 0;
    });
    f.images.genInitialImages();
    ASSERT_EQ(f.handed.size(), 1u);
    ASSERT_EQ(f.handed[0].size(), 5);
    const QImage platter = f.handed[0][0].value<QImage>();
    ASSERT_EQ(platter.size(), QSize(512, 512));
    for (QPoint p :
         {QPoint(255, 255), QPoint(0, 0), QPoint(511, 0), QPoint(0, 511), QPoint(511, 511)})
        EXPECT_EQ(qAlpha(platter.pixel(p)), 0) << p.x() << "," << p.y();
    // Row 355, column 255: radius 100, angle pi/2; blocks 6514 (byte 814, 1
    // set) and 7131 (byte 891, 4 set) with weight 0.25: grey 3.25, level 104.
    const auto &w = f.images.blockWeights()[size_t(355) * 512 + 255];
    EXPECT_EQ(w.innerBlock, 6514);
    EXPECT_EQ(w.outerBlock, 7131);
    EXPECT_NEAR(w.weight, 0.25, 1e-6);
    // The weight belongs to the inner block: 0.25 * 1 + 0.75 * 4 = 3.25 allocated blocks, and 3.25
    // * 32 = 104.
    EXPECT_EQ(platter.pixel(255, 355), qRgba(104, 104, 104, 255));
    for (int i = 1; i < 5; ++i)
        EXPECT_TRUE(setCells(f.handed[0][i].value<QImage>()).empty());
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(platter.save(folder + "/defrag-platter.png"));
}

TEST(DefragImages, MovesOutsideTheMapAndMissingBitmapsBeep)
{
    ImagesFixture f(1000, [](qint64 b) { return b < 100; });
    const QByteArray before = f.map.data();
    const uint64_t beeps = ui::beepCount();
    f.images.updateDiskMapFrom(10, 995, 10, true);
    // The first move overruns at its destination and this one at its source, since 995 + 10 = 1005
    // is past 1000. Each is refused whole, with one beep and no bit changed.
    f.images.updateDiskMapFrom(995, 10, 10, true);
    EXPECT_EQ(ui::beepCount(), beeps + 2);
    EXPECT_EQ(f.map.data(), before);
    EXPECT_EQ(f.images.imageSetsMade(), 0u);
    f.images.updateDiskMapFrom(990, 0, 10, true); // ends exactly at the last block
    EXPECT_EQ(ui::beepCount(), beeps + 2);

    ImagesFixture empty(0, [](qint64) { return false; });
    empty.images.genInitialImages();
    empty.images.updateDiskMapFrom(0, 1, 1, true);
    // The map without blocks adds two beeps, one for the initial images and one for the move.
    EXPECT_EQ(ui::beepCount(), beeps + 4);
    EXPECT_TRUE(empty.handed.empty());
}
