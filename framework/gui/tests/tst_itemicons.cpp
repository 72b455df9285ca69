// The icon for several items, with fake icons and fixed random draws.

#include "framework/gui/itemicons.h"
#include "kittest.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

using namespace kr;

namespace {

// Solid icons by path; paths without an entry have none. Records the order
// in which icons are asked for.
class FakeIcons : public ItemIconProvider
{
public:
    std::map<std::string, QImage> icons;
    std::vector<std::string> asked;
    QImage iconForPath(const std::string &path) override
    {
        asked.push_back(path);
        auto it = icons.find(path);
        return it == icons.end() ? QImage() : it->second;
    }
    void add(const std::string &path, QColor colour)
    {
        QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
        image.fill(colour);
        icons[path] = image;
    }
};

struct IconFixture
{
    std::shared_ptr<FakeIcons> fake = std::make_shared<FakeIcons>();
    std::vector<size_t> draws;
    size_t next = 0;
    IconFixture()
    {
        setItemIconProvider(fake);
        setRandomIndexSource([this](size_t count) {
            return next < draws.size() ? draws[next++] : (next++) % count;
        });
        setRichGraphics(false);
    }
    ~IconFixture()
    {
        setItemIconProvider(nullptr);
        setRandomIndexSource({});
        setRichGraphics(false);
    }
};

TEST(ItemIcons, ASingleIconComesBackUnchanged)
{
    IconFixture f;
    f.fake->add("/a", Qt::red);
    EXPECT_EQ(fancyIconForMultipleItems({"/a"}), f.fake->icons["/a"]);
    // Two items of which one has no icon: the other's icon as it is.
    f.fake->add("/b", Qt::green);
    f.next = 0;
    EXPECT_EQ(fancyIconForMultipleItems({"/b", "/none"}), f.fake->icons["/b"]);
}

TEST(ItemIcons, ThreeIconsAreLaidOverEachOtherWithFallingOpacity)
{
    IconFixture f;
    const QColor colours[] = {QColor(200, 40, 40), QColor(40, 200, 40), QColor(40, 40, 200)};
    f.fake->add("/1", colours[0]);
    f.fake->add("/2", colours[1]);
    f.fake->add("/3", colours[2]);
    const QImage stack = fancyIconForMultipleItems({"/1", "/2", "/3"});
    ASSERT_EQ(stack.size(), QSize(512, 512));
    // Source-over of the three at 0.9, 0.675 and 0.45 (step 0.9 / 4).
    double r = 0, g = 0, b = 0, a = 0;
    const double opacities[] = {0.9, 0.675, 0.45};
    for (int i = 0; i < 3; ++i) {
        const double o = opacities[i];
        r = colours[i].redF() * o + r * (1 - o);
        g = colours[i].greenF() * o + g * (1 - o);
        b = colours[i].blueF() * o + b * (1 - o);
        a = o + a * (1 - o);
    }
    // The image is premultiplied: compare premultiplied levels.
    const QRgb centre = stack.pixel(256, 256);
    EXPECT_NEAR(qAlpha(centre), a * 255, 3);
    EXPECT_NEAR(qRed(centre), r * 255, 3);
    EXPECT_NEAR(qGreen(centre), g * 255, 3);
    EXPECT_NEAR(qBlue(centre), b * 255, 3);
}

TEST(ItemIcons, TenItemsTakeFourDistinctIconsOrEightWithRichGraphics)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i)
        paths.push_back("/item" + std::to_string(i));
    {
        IconFixture f;
        for (const auto &p : paths)
            f.fake->add(p, Qt::gray);
        // Repeated draws are drawn again; the icons are asked for in index
        // order whatever order they were drawn in.
        f.draws = {7, 2, 7, 9, 2, 0};
        (void) fancyIconForMultipleItems(paths);
        EXPECT_EQ(f.fake->asked,
                  (std::vector<std::string>{"/item0", "/item2", "/item7", "/item9"}));
    }
    {
        IconFixture f;
        setRichGraphics(true);
        for (const auto &p : paths)
            f.fake->add(p, Qt::gray);
        f.draws = {9, 8, 1, 3, 3, 5, 6, 2, 4};
        (void) fancyIconForMultipleItems(paths);
        EXPECT_EQ(
            f.fake->asked,
            (std::vector<std::string>{
                "/item1", "/item2", "/item3", "/item4", "/item5", "/item6", "/item8", "/item9"}));
    }
}

TEST(ItemIcons, NoItemsGiveTheMultipleDocumentsImage)
{
    IconFixture f;
    const QImage image = iconForMultipleItems({});
    EXPECT_FALSE(image.isNull());
    EXPECT_EQ(image, multipleDocumentsImage());
    EXPECT_TRUE(f.fake->asked.empty());
}

} // namespace
