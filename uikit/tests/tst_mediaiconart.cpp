// The kit's pictures of media: every kind is drawn (no icon theme needed),
// the image store answers them by name, and the source list shows them.

#include "kittest.h"
#include "uikit/imagestore.h"
#include "uikit/mediaiconart.h"
#include "uikit/sourcelist.h"

#include <QHeaderView>
#include <QSet>
#include <QStandardItemModel>

using namespace kr::ui;
using namespace kr::ui::test;

TEST(MediaIconArt, EveryKindIsDrawnAndTheStoreAnswersItByName)
{
    BundleImageStore store; // no resources folder: the kit's drawings only
    QSet<QByteArray> distinct;
    for (const QString &kind : mediaIconKinds()) {
        SCOPED_TRACE(kind.toStdString());
        const QImage image = store.imageNamed(QStringLiteral("MediaIcon") + kind);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(128, 128));
        // Transparent at the corner, drawn in the middle.
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
        EXPECT_GT(image.pixelColor(64, 56).alpha(), 0);
        distinct.insert(QByteArray(reinterpret_cast<const char *>(image.constBits()),
                                   int(image.sizeInBytes())));
    }
    EXPECT_EQ(distinct.size(), mediaIconKinds().size()) << "each kind has its own picture";
    // The default media icon, and names that are no kind.
    EXPECT_EQ(store.imageNamed("Removable"), drawnMediaIcon("Removable"));
    EXPECT_TRUE(store.imageNamed("MediaIconFloppy").isNull());
    EXPECT_TRUE(drawnMediaIcon("Internal", 0).isNull());
    // An optical disc has its hole.
    const QImage disc = drawnMediaIcon("Optical", 128);
    EXPECT_EQ(disc.pixelColor(64, 64).alpha(), 0);
    EXPECT_GT(disc.pixelColor(64, 40).alpha(), 200);
}

TEST(MediaIconArt, TheSourceListShowsTheMediaPictures)
{
    SourceMediaTableView table;
    table.resize(200, 2 * 200);
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    table.verticalHeader()->setDefaultSectionSize(200);
    table.horizontalHeader()->setStretchLastSection(true);
    QStandardItemModel model(2, 1);
    model.setData(model.index(0, 0), "External");
    model.setData(model.index(0, 0), drawnMediaIcon("External"), IconRole);
    model.setData(model.index(1, 0), "Volume");
    model.setData(model.index(1, 0), drawnMediaIcon("VolumeExt"), IconRole);
    table.setModel(&model);
    table.setItemDelegate(new DeviceListCellDelegate(&table));
    const QImage shot = renderView(table.viewport());
    // The orange case of the external drive and the green one of the ext
    // volume somewhere in their rows.
    auto rowHas = [&](int top, auto test) {
        for (int y = top; y < top + 200; y += 2)
            for (int x = 0; x < shot.width(); x += 2)
                if (test(shot.pixelColor(x, y)))
                    return true;
        return false;
    };
    EXPECT_TRUE(rowHas(0, [](const QColor &c) {
        return c.red() > 200 && c.green() > 120 && c.green() < 200 && c.blue() < 120;
    }));
    EXPECT_TRUE(rowHas(
        200, [](const QColor &c) { return c.green() > 150 && c.red() < 150 && c.blue() < 150; }));
}
