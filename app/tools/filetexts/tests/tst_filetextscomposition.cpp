// The Duplicate and Shred animations: registered under their names, fed
// through their input ports, drawn over their frames; pictures for the
// gallery.

#include "app/tools/filetexts/filetextscomposition.h"
#include "kittest.h"

#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;

namespace {

QImage render(ui::Composition &c, double time, QSize size = QSize(480, 200))
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The canvas is y-up.
    painter.translate(0, size.height());
    painter.scale(1, -1);
    c.renderFrame(painter, QSizeF(size), time);
    return image;
}

// Pixels clearly brighter than the dark background in the band of rows.
int brightPixels(const QImage &image, int fromRow, int toRow)
{
    int n = 0;
    for (int y = fromRow; y < toRow; ++y)
        for (int x = 0; x < image.width(); ++x)
            n += qGray(image.pixel(x, y)) > 120;
    return n;
}

} // namespace

TEST(FileTextsComposition, RegisteredUnderTheToolsNamesWithTheirPorts)
{
    registerFileTextsCompositions();
    registerFileTextsCompositions(); // once is enough; a second call changes nothing
    for (const char *name : {"duplicate", "shred"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ui::CompositionRegistry::contains(name));
        auto c = ui::CompositionRegistry::create(name);
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->inputKeys().contains("StringArray"));
        EXPECT_TRUE(c->inputKeys().contains("Percentage"));
        EXPECT_TRUE(c->setValueForInputKey("StringArray", QVariantList{"a", "b"}));
        EXPECT_FALSE(c->setValueForInputKey("NoSuchPort", 1));
    }
}

TEST(FileTextsComposition, StatusLinesOnTopAndNamesMovingBelow)
{
    for (auto style :
         {FileTextsComposition::Style::Duplicate, FileTextsComposition::Style::Shred}) {
        FileTextsComposition c(style);
        const QImage empty = render(c, 1.0);
        EXPECT_EQ(brightPixels(empty, 0, empty.height()), 0) << "nothing to show yet";

        c.setValueForInputKey("StringArray",
                              QVariantList{"Shredding Data (1 GB)",
                                           "Shredded 100 MB of 1 GB",
                                           "Shred rate = 20 MB/second",
                                           "Report.pdf",
                                           "Photos",
                                           "Movie.mov"});
        c.setValueForInputKey("Percentage", 40.0);
        const QImage first = render(c, 1.0);
        const QImage later = render(c, 2.5);
        // The status lines fill the top, the same at every frame.
        EXPECT_GT(brightPixels(first, 0, 45), 50);
        EXPECT_EQ(first.copy(0, 0, 480, 40), later.copy(0, 0, 480, 40));
        // The names move.
        EXPECT_GT(brightPixels(first, 70, 200), 20);
        EXPECT_NE(first.copy(0, 70, 480, 130), later.copy(0, 70, 480, 130));
    }
}

TEST(FileTextsComposition, Gallery)
{
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    const QVariantList strings{"Duplicating Data (68.72 GB)",
                               "Copied 1.4 GB of 16 GB",
                               "Copy rate = 100 MB/second",
                               "Report.pdf",
                               "Photos",
                               "Movie.mov",
                               "Projects"};
    for (auto [style, name] : {std::pair{FileTextsComposition::Style::Duplicate, "duplicate"},
                               std::pair{FileTextsComposition::Style::Shred, "shred"}}) {
        FileTextsComposition c(style);
        c.setValueForInputKey("StringArray", strings);
        c.setValueForInputKey("Percentage", 35.0);
        EXPECT_TRUE(render(c, 3.3).save(folder + "/" + name + "-animation.png"));
    }
}
