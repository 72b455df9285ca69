// The shift pictures: the after-list of a shift (moved copy, the free space
// it leaves, covered rows dropped) and the rings drawn from both lists.

#include "app/tools/repartition/shiftimages.h"

#include <QColor>

#include <cmath>

#include <gtest/gtest.h>

using namespace kr::repartition;

namespace {

// Rows are counted in 512-byte blocks. An index of 0 marks free space, which has no partition
// number; any index above 0 becomes part of the BSD name, so index 2 gives "sdz2".
PartitionRow shiftRow(int64_t index, const char *type, int64_t start, int64_t size)
{
    PartitionRow r;
    r.index = index;
    r.type = type;
    r.start = start;
    r.size = size;
    r.bsdname = index > 0 ? "sdz" + std::to_string(index) : "Free Space";
    return r;
}

PartitionRow freeAt(int64_t start, int64_t size)
{
    return shiftRow(0, "Apple_Free", start, size);
}

// The limits are held in bytes while rows are in blocks, so the helper multiplies by 512:
// shiftBy(200000, 0) allows 102400000 bytes up and none down.
ShiftLimits shiftBy(int64_t upBlocks, int64_t downBlocks)
{
    ShiftLimits l;
    l.maxShiftUp = upBlocks * 512;
    l.maxShiftDown = downBlocks * 512;
    return l;
}

// Both values are bytes. In these cases a move up leaves its space after the copy and a move down
// leaves it before.
ShiftPreview leaving(int64_t beforeBytes, int64_t afterBytes)
{
    ShiftPreview p;
    p.newSpaceBefore = beforeBytes;
    p.newSpaceAfter = afterBytes;
    return p;
}

// Writes a list as name:start+size with a space after each row, so an expected text ends in a
// space and an empty list gives an empty text.
std::string layoutOf(const Rows &rows)
{
    std::string out;
    for (const auto &r : rows)
        out += (r.type == "Apple_Free" ? "free:" : r.bsdname + ":") + std::to_string(r.start) + "+"
               + std::to_string(r.size) + " ";
    return out;
}

// The alpha of the picture at `radius` from the centre (to the right).
int ringAlpha(const QImage &image, double radius)
{
    // The picture is 512 pixels wide with its centre at 256, so the radius has to stay below 256
    // to hit a pixel: 254 reads x = 510.
    return qAlpha(image.pixel(int(std::lround(256 + radius)), 256));
}

// The disk's size in blocks, which is also where the rows end in the cases with partitions.
constexpr int64_t kDisk = 1000000;

} // namespace

TEST(ShiftAfterList, TheMovedCopyAndTheFreeSpaceItLeaves)
{
    struct Case
    {
        const char *what;
        Rows rows;
        // A position in `rows`, counted from 0 with free rows included, not a partition number.
        // The last case passes 3 for a list of one row to get the empty answer.
        int selected;
        bool up;
        ShiftLimits limits;
        ShiftPreview preview;
        std::string expected;
        // Where the moved copy stands in the new list, which may differ from `selected` as free
        // rows go or come; -1 when nothing was moved.
        int moved;
    };
    // In the first "down" case sdz1 starts at 200000 and moves by the 100000 blocks free behind
    // it, so it lands at 300000. The gap then runs from 0 to 300000 and takes in the free row that
    // was there.
    const std::vector<Case> cases = {
        {"up through all free space before: one merged gap behind",
         {freeAt(0, 200000),
          shiftRow(1, "Linux filesystem", 200000, 100000),
          freeAt(300000, 700000)},
         1,
         true,
         shiftBy(200000, 700000),
         leaving(0, 900000 * 512),
         "sdz1:0+100000 free:100000+900000 ",
         0},
        {"down: the gap replaces the free row before the copy",
         {freeAt(0, 200000),
          shiftRow(1, "Linux filesystem", 200000, 100000),
          freeAt(300000, 100000),
          shiftRow(2, "Apple_HFS", 400000, 600000)},
         1,
         false,
         shiftBy(200000, 100000),
         leaving(300000 * 512, 0),
         "free:0+300000 sdz1:300000+100000 sdz2:400000+600000 ",
         1},
        {"down after a partition: the gap goes in before the copy",
         {shiftRow(1, "Apple_HFS", 0, 200000),
          shiftRow(2, "Linux filesystem", 200000, 100000),
          freeAt(300000, 100000),
          shiftRow(3, "Apple_HFS", 400000, 600000)},
         1,
         false,
         shiftBy(0, 100000),
         leaving(100000 * 512, 0),
         "sdz1:0+200000 free:200000+100000 sdz2:300000+100000 sdz3:400000+600000 ",
         2},
        {"less than 512 bytes left adds no free row",
         {freeAt(0, 100000), shiftRow(1, "Apple_HFS", 100000, 900000)},
         1,
         true,
         shiftBy(100000, 0),
         leaving(0, 511),
         "sdz1:0+900000 ",
         0},
        {"a row beginning inside the last appended one is dropped",
         {shiftRow(1, "Apple_HFS", 0, 100000),
          freeAt(100000, 100000),
          shiftRow(2, "Apple_HFS", 200000, 100000),
          freeAt(300000, 50000),
          shiftRow(3, "Apple_HFS", 350000, 650000)},
         2,
         true,
         shiftBy(100000, 50000),
         leaving(0, 150000 * 512),
         "sdz1:0+100000 sdz2:100000+100000 free:200000+150000 sdz3:350000+650000 ",
         1},
        {"no valid row: nothing",
         {freeAt(0, kDisk)},
         3,
         true,
         shiftBy(1, 0),
         leaving(0, 0),
         "",
         -1},
    };
    for (const Case &c : cases) {
        const ShiftAfterList after = shiftAfterList(c.rows, c.selected, c.up, c.limits, c.preview);
        EXPECT_EQ(layoutOf(after.rows), c.expected) << c.what;
        EXPECT_EQ(after.moved, c.moved) << c.what;
    }
}

TEST(ShiftImages, HubRingsAndRadii)
{
    const Rows rows = {freeAt(0, 200000),
                       shiftRow(1, "Linux filesystem", 200000, 100000),
                       freeAt(300000, 100000),
                       shiftRow(2, "Apple_HFS", 400000, 600000)};
    const ShiftImages images = createShiftAnimationImages(
        rows, 1, kDisk, true, shiftBy(200000, 100000), leaving(0, 300000 * 512));
    // Asserted, not just expected, because the probes below read pixels at places that exist only
    // in a picture of this size.
    ASSERT_EQ(images.before.size(), QSize(512, 512));
    ASSERT_EQ(images.after.size(), QSize(512, 512));

    // Before: free 87-120.6, moving 120.6-137.4, free 137.4-154.2, other 154.2-255.
    struct Probe
    {
        double radius;
        int alpha;
    };
    // Rings run from radius 87 to 255, so a block lies at 87 + 168 * block / 1000000: the moving
    // row from 200000 to 300000 covers 120.6 to 137.4. The probes stay clear of the edges, where
    // smoothing could change the alpha.
    for (const Probe &p : {Probe{60, 255},
                           Probe{86, 255},
                           Probe{104, 51},
                           Probe{129, 255},
                           Probe{146, 51},
                           Probe{200, 128},
                           Probe{254, 128}})
        EXPECT_NEAR(ringAlpha(images.before, p.radius), p.alpha, 2) << "before at " << p.radius;
    // The hub is white.
    EXPECT_EQ(QColor::fromRgba(images.before.pixel(256, 256)), QColor(Qt::white));
    // This point is about 70.7 pixels from the centre, still inside the hub's radius of 87.
    EXPECT_EQ(QColor::fromRgba(images.after.pixel(256 - 50, 256 + 50)), QColor(Qt::white));

    // After: moving 87-103.8, one free ring 103.8-154.2, other 154.2-255.
    for (const Probe &p : {Probe{95, 255}, Probe{110, 51}, Probe{146, 51}, Probe{200, 128}})
        EXPECT_NEAR(ringAlpha(images.after, p.radius), p.alpha, 2) << "after at " << p.radius;

    // The inner and outer radius of the moving ring before the shift, then the same pair after it,
    // each divided by 255. At block 0 the ring starts at 87, and its 100000 blocks add 16.8.
    const double expected[4] = {120.6 / 255, 137.4 / 255, 87.0 / 255, 103.8 / 255};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(images.numbers[size_t(i)], expected[i], 1e-9) << i;
        EXPECT_GE(images.numbers[size_t(i)], 87.0 / 255);
        EXPECT_LE(images.numbers[size_t(i)], 1.0);
    }
}
