// The pictures the bundles ship: each is drawn at the size the program uses
// it, the tool icons are pictures of their own (no two alike, drawn where
// the icon stands), the store prefers the bundle's files, and the arena's
// pages carry each tool's icon at its hot spot.

#include "kittest.h"
#include "uikit/bundleart.h"
#include "uikit/imagestore.h"

#include <QDir>
#include <QSet>
#include <QTemporaryDir>

using namespace kr::ui;
using namespace kr::ui::test;

namespace {

QByteArray bytesOf(const QImage &image)
{
    const QImage plain = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return QByteArray(reinterpret_cast<const char *>(plain.constBits()), int(plain.sizeInBytes()));
}

// The share of pixels that are drawn (not transparent).
double coverage(const QImage &image)
{
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += qAlpha(image.pixel(x, y)) > 0;
    return double(drawn) / (image.width() * image.height());
}

} // namespace

TEST(BundleArt, EveryPictureIsDrawnAtTheSizeTheProgramUses)
{
    for (const auto &list : {applicationBundleImages(), agentBundleImages()}) {
        for (const BundleImage &entry : list) {
            SCOPED_TRACE(entry.name.toStdString());
            const QImage image = BundleImageStore::drawnImage(entry.name);
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.size(), entry.size);
            EXPECT_GT(coverage(image), 0.02);
        }
    }
    EXPECT_EQ(bundleImageFileName("drivedetails"), "drivedetails.png");
    EXPECT_EQ(bundleImageFileName("MainMenu.jpg"), "MainMenu.jpg");
    EXPECT_EQ(bundleImageFileName("vigilor_menu_err.png"), "vigilor_menu_err.png");
    EXPECT_TRUE(drawnBundleImage("NoSuchPicture").isNull());
}

TEST(BundleArt, EachToolHasAPictureOfItsOwnAtEverySize)
{
    const QStringList tools = toolIconNames();
    ASSERT_EQ(tools.size(), 13);
    for (int size : {128, 64, 48, 32}) {
        QSet<QByteArray> distinct;
        for (const QString &tool : tools) {
            SCOPED_TRACE(tool.toStdString() + " at " + std::to_string(size));
            const QImage icon = drawnToolIcon(tool, size);
            ASSERT_EQ(icon.size(), QSize(size, size));
            // A picture fills much of its square, with clear corners.
            EXPECT_GT(coverage(icon), 0.25);
            EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
            distinct.insert(bytesOf(icon));
        }
        EXPECT_EQ(distinct.size(), tools.size()) << "no two tools look alike at " << size;
    }
    // The agent's badge and the checks' icons are the tools' own.
    EXPECT_EQ(BundleImageStore::drawnImage("vigilor.png"), drawnToolIcon("vigilor", 128));
    EXPECT_EQ(BundleImageStore::drawnImage("scan.png"), drawnToolIcon("scan", 128));
}

TEST(BundleArt, TheStoreReadsTheBundlesFilesFirst)
{
    QTemporaryDir folder;
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QDir(folder.path()).filePath("drivedetails.png")));
    QImage blue(40, 20, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    ASSERT_TRUE(blue.save(QDir(folder.path()).filePath("MainMenu.jpg"), "JPG", 95));

    BundleImageStore store(folder.path());
    EXPECT_EQ(store.imageNamed("drivedetails").pixelColor(8, 8), QColor(Qt::red));
    const QImage page = store.imageNamed("MainMenu.jpg");
    ASSERT_EQ(page.size(), QSize(40, 20));
    EXPECT_TRUE(colorNear(page.pixelColor(20, 10), QColor(Qt::blue), 8));
    // What the bundle lacks, the kit draws.
    EXPECT_EQ(store.imageNamed("scan"), drawnToolIcon("scan", 128));
}

TEST(BundleArt, TheArenaPagesShowTheToolsAtTheirHotSpots)
{
    const QSize size(960, 540);
    std::vector<QImage> icons;
    for (int i = 0; i < 7; ++i) {
        QImage plain(64, 64, QImage::Format_ARGB32_Premultiplied);
        plain.fill(QColor::fromHsv(i * 50, 255, 255));
        icons.push_back(plain);
    }
    const QImage page = drawnArenaPage(size, true, icons);
    const std::vector<QRectF> spots = arenaEntryFractions(7, true);
    ASSERT_EQ(spots.size(), 7u);
    for (size_t i = 0; i < spots.size(); ++i) {
        const QRectF &f = spots[i];
        const QPointF centre((f.x() + f.width() / 2) * size.width(),
                             size.height() - (f.y() + f.height() / 2) * size.height());
        EXPECT_TRUE(colorNear(page.pixelColor(centre.toPoint()), icons[i].pixelColor(0, 0), 6))
            << "entry " << i;
    }
    // The second page's entries lie on their own arc.
    EXPECT_NE(arenaEntryFractions(8, false)[0], arenaEntryFractions(8, true)[0]);
}
