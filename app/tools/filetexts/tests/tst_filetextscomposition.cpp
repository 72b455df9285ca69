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

// Paints a single frame the way a y-up canvas would. The renderer flips the axis back, so row 0 of
// the image is the top of the view and the tests can count rows from there.
QImage render(ui::Composition &c, double time, QSize size = QSize(480, 200))
{
    QImage image(size, QImage::Format_ARGB32);
    // A new QImage has undefined pixels; filling it gives the pixel comparisons a fixed start.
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
    // The limit of 120 lies between what is idle and what is lit: the background reaches a grey of
    // about 43 and a waiting block 75, while status text is 235. toRow is exclusive and must not
    // exceed the image height.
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
        // A fatal check, as the lines below use the pointer. It leaves the whole test, so a
        // failure for "duplicate" means "shred" is not tried.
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
        // With no strings the frame still has its waiting blocks, which stay under the brightness
        // limit.
        const QImage empty = render(c, 1.0);
        EXPECT_EQ(brightPixels(empty, 0, empty.height()), 0) << "nothing to show yet";

        c.setValueForInputKey("StringArray",
                              QVariantList{"Shredding Data (1 GB)",
                                           "Shredded 100 MB of 1 GB",
                                           "Shred rate = 20 MB/second",
                                           "Report.pdf",
                                           "Photos",
                                           "Movie.mov"});
        // "StatusLines" keeps its default of 3, so the last three strings are the names. The
        // percentage is the same for both frames, which leaves the time as the only difference.
        c.setValueForInputKey("Percentage", 0.4);
        const QImage first = render(c, 1.0);
        const QImage later = render(c, 2.5);
        // The status lines fill the top, the same at every frame.
        EXPECT_GT(brightPixels(first, 0, 45), 50);
        // Exact equality can be asked for because the top rows depend on the inputs and not on the
        // time.
        EXPECT_EQ(first.copy(0, 0, 480, 40), later.copy(0, 0, 480, 40));
        // The names move.
        EXPECT_GT(brightPixels(first, 70, 200), 20);
        EXPECT_NE(first.copy(0, 70, 480, 130), later.copy(0, 70, 480, 130));
    }
}

TEST(FileTextsComposition, WithoutNamesTheSpaceFillsAsFarAsTheWorkHasCome)
{
    // Free space has no names: the space itself is drawn, done as far as
    // "Percentage" (0 to 1) says, and the progress line follows it.
    const QVariantList status{"Shredding Data's free space (1 GB)",
                              "Shredded 250 MB of 1 GB",
                              "Shred rate = 20 MB/second"};
    for (auto style :
         {FileTextsComposition::Style::Duplicate, FileTextsComposition::Style::Shred}) {
        FileTextsComposition c(style);
        c.setValueForInputKey("StringArray", status);
        // Sets the percentage, renders and counts the pixels of done blocks and of the progress
        // line. The value stays set on the composition afterwards.
        const auto done = [&](double fraction) {
            c.setValueForInputKey("Percentage", fraction);
            const QImage image = render(c, 1.0);
            int cells = 0, line = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    // The colours are told apart by saturation and blue. A waiting block has a
                    // saturation of about 52, the green 115 and the orange-red 179; the progress
                    // line is saturated too, but its blue of 255 keeps it out of the block count.
                    const QColor p = image.pixelColor(x, y);
                    // Done blocks: saturated green or orange-red.
                    cells += p.saturation() > 100 && p.blue() < 150;
                    // The progress line: blue.
                    line += p.blue() > 200 && p.red() < 120;
                }
            return std::pair{cells, line};
        };
        const auto [none, noLine] = done(0.0);
        const auto [quarter, quarterLine] = done(0.25);
        const auto [most, mostLine] = done(0.75);
        EXPECT_EQ(none, 0);
        EXPECT_GT(quarter, 0);
        // Three times the fraction should give three times the pixels. Whole blocks are rounded
        // down, so the ratio is not exact: with 450 blocks it would be 337 to 112.
        EXPECT_NEAR(double(most) / quarter, 3.0, 0.3);
        EXPECT_EQ(noLine, 0);
        EXPECT_NEAR(double(mostLine) / quarterLine, 3.0, 0.3);
        // At three quarters the line reaches past the middle.
        EXPECT_GT(quarterLine, 0);
        // Relies on the 0.75 left by the last call of done. The line then runs from 12 to 354,
        // past the column at 320 looked at here; at a quarter it would end at 126.
        const QImage image = render(c, 1.0);
        bool pastMiddle = false;
        for (int y = 0; y < image.height() && !pastMiddle; ++y) {
            const QColor p = image.pixelColor(image.width() * 2 / 3, y);
            pastMiddle = p.blue() > 200 && p.red() < 120;
        }
        EXPECT_TRUE(pastMiddle);
    }
}

// Writes two pictures for each style to be looked at; the only thing checked is that they could be
// saved.
TEST(FileTextsComposition, Gallery)
{
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    // QImage::save does not create folders, so a missing one would make the saves below fail.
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
        c.setValueForInputKey("Percentage", 0.35);
        // At 3.3 s the first three names are past the middle and the last two are below it, so the
        // shred picture has both whole and cut names.
        EXPECT_TRUE(render(c, 3.3).save(folder + "/" + name + "-animation.png"));
        // Keeping only the three status lines leaves no names, which switches the same composition
        // to the blocks at 35 percent.
        c.setValueForInputKey("StringArray", strings.mid(0, 3));
        EXPECT_TRUE(render(c, 3.3).save(folder + "/" + name + "-animation-space.png"));
    }
}
