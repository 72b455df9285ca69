// The coloured checkbox: its shades, the box's gradient, border and check
// mark by state (pixel probes of the drawn box), a click toggling it, the
// colours following the window becoming and leaving key, and the hidden box
// each plan tab keeps; with the gallery's pictures.

#include "app/tools/recoverspace/checkboxbutton.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "kittest.h"
#include "uikit/style.h"

#include <QDir>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace kr::app::test {
namespace {

using ui::test::colorNear;

QColor rgb(double r, double g, double b)
{
    return QColor::fromRgbF(float(r), float(g), float(b));
}

// Dark pixels (a black check mark) and grey-mark pixels of a drawn box.
int pixelsDarkerThan(const QImage &image, int lightness)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 200 && c.lightness() < lightness)
                ++n;
        }
    return n;
}

TEST(RSCheckboxColors, ShadesAddAndTakeFromEachComponentClamped)
{
    struct Case
    {
        QColor actual, expected;
    };
    const Case cases[] = {
        {checkboxColor(0.2f, 0.4f, 0.6f), rgb(0.2, 0.4, 0.6)},
        {checkboxColor(1.5f, -1.0f, 0.5f), rgb(1.0, 0.0, 0.5)},
        {checkboxLighterBy(rgb(0.2, 0.4, 0.8), 0.4f), rgb(0.6, 0.8, 1.0)},
        {checkboxDarkerBy(rgb(0.2, 0.4, 0.8), 0.3f), rgb(0.0, 0.1, 0.5)},
        {checkboxDarker(rgb(0.5, 0.5, 0.5)), rgb(0.3, 0.3, 0.3)},
        // Translucent in, opaque out.
        {checkboxLighterBy(QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.3f), 0.1f), rgb(0.2, 0.2, 0.2)},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(colorNear(c.actual, c.expected, 1));
}

// An 18-point small box: the fill spans rows 4..13 of the image (y-down),
// the border runs through column 3; the gradient's bottom row is 13.
TEST(RSCheckboxCell, BoxGradientBorderAndMarkFollowTheState)
{
    RCheckboxButtonCell cell;
    cell.setButtonColor(rgb(0.2, 0.4, 0.6));
    cell.setHighlightButtonColor(rgb(0.6, 0.1, 0.1));
    EXPECT_EQ(cell.boxRect(QSizeF(18, 18)), QRectF(3.5, 3.5, 11, 11));
    cell.setControlSize(RCheckboxButtonCell::ControlSize::Regular);
    EXPECT_EQ(cell.boxRect(QSizeF(18, 18)), QRectF(2.5, 2.5, 13, 13));
    cell.setControlSize(RCheckboxButtonCell::ControlSize::Small);

    struct Case
    {
        const char *what;
        RCheckboxButtonCell::DrawState state;
        QColor bottom, top, border;
    };
    const QColor grey = ui::calibratedWhite(0.8);
    const Case cases[] = {
        {"enabled, key",
         {true, false, false, true},
         rgb(0.22, 0.42, 0.62),
         rgb(0.58, 0.78, 0.98),
         ui::calibratedWhite(0.388)},
        {"pressed: the highlight colour",
         {true, true, false, true},
         rgb(0.62, 0.12, 0.12),
         rgb(0.98, 0.48, 0.48),
         ui::calibratedWhite(0.388)},
        {"not key: grey",
         {true, false, true, false},
         grey,
         rgb(0.99, 0.99, 0.99),
         ui::calibratedWhite(0.388)},
        {"disabled: grey, lighter border",
         {false, false, true, true},
         grey,
         rgb(0.99, 0.99, 0.99),
         ui::calibratedWhite(0.6)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QImage box = cell.drawImage(QSizeF(18, 18), c.state);
        ASSERT_EQ(box.size(), QSize(18, 18));
        EXPECT_TRUE(colorNear(box.pixelColor(5, 13), c.bottom, 8));
        EXPECT_TRUE(colorNear(box.pixelColor(5, 4), c.top, 8));
        EXPECT_TRUE(colorNear(box.pixelColor(3, 9), c.border, 3));
        // Outside the box: nothing.
        EXPECT_EQ(box.pixelColor(1, 1).alpha(), 0);
    }
    // The check mark: black when enabled, grey when disabled; none when off.
    const QImage off = cell.drawImage(QSizeF(18, 18), {true, false, false, true});
    const QImage on = cell.drawImage(QSizeF(18, 18), {true, false, true, true});
    const QImage disabledOff = cell.drawImage(QSizeF(18, 18), {false, false, false, true});
    const QImage disabledOn = cell.drawImage(QSizeF(18, 18), {false, false, true, true});
    EXPECT_EQ(pixelsDarkerThan(off, 60), 0);
    EXPECT_GT(pixelsDarkerThan(on, 60), 6);
    EXPECT_EQ(pixelsDarkerThan(disabledOn, 60), 0);
    EXPECT_GT(pixelsDarkerThan(disabledOn, 150), pixelsDarkerThan(disabledOff, 150) + 6);
    // A border colour of its own wins in every state.
    cell.setBorderColor(rgb(0, 0, 1));
    EXPECT_TRUE(
        colorNear(cell.drawImage(QSizeF(18, 18), {false, false, false, true}).pixelColor(3, 9),
                  rgb(0, 0, 1),
                  3));
}

TEST(RSCheckboxButton, AClickTogglesItAndTheWindowKeyStateColoursIt)
{
    QWidget window;
    window.resize(60, 40);
    auto *box = new RCheckboxButton(&window);
    box->setGeometry(10, 10, 18, 18);
    box->setButtonColor(rgb(0.2, 0.4, 0.6));
    ASSERT_TRUE(ui::test::activate(&window));
    EXPECT_TRUE(box->drawsActive());
    EXPECT_FALSE(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(9, 9));
    EXPECT_TRUE(box->isChecked());
    QImage picture = box->grab().toImage();
    EXPECT_TRUE(colorNear(picture.pixelColor(5, 13), rgb(0.22, 0.42, 0.62), 8));
    EXPECT_GT(pixelsDarkerThan(picture, 60), 6);
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(9, 9));
    EXPECT_FALSE(box->isChecked());

    // Another window takes the key: grey; back: coloured again.
    QWidget other;
    other.resize(40, 40);
    ASSERT_TRUE(ui::test::activate(&other));
    EXPECT_FALSE(box->drawsActive());
    picture = box->grab().toImage();
    EXPECT_TRUE(colorNear(picture.pixelColor(5, 13), ui::calibratedWhite(0.8), 8));
    ASSERT_TRUE(ui::test::activate(&window));
    EXPECT_TRUE(box->drawsActive());
    picture = box->grab().toImage();
    EXPECT_TRUE(colorNear(picture.pixelColor(5, 13), rgb(0.22, 0.42, 0.62), 8));

    // Disabled: grey whatever its colours, and a click does nothing.
    box->setEnabled(false);
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(9, 9));
    EXPECT_FALSE(box->isChecked());
    picture = box->grab().toImage();
    EXPECT_TRUE(colorNear(picture.pixelColor(3, 9), ui::calibratedWhite(0.6), 3));
}

TEST(RSCheckboxButton, EachPlanTabKeepsAHiddenBoxOfItsOwn)
{
    RSTabButtonView tab("Large Files");
    RCheckboxButton *box = tab.checkbox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->geometry(), QRect(4, 5, 18, 18));
    EXPECT_TRUE(colorNear(*box->buttonColor(), ui::calibratedWhite(0.8), 1));
    EXPECT_TRUE(colorNear(*box->highlightButtonColor(), ui::calibratedWhite(0.6), 1));
    EXPECT_EQ(box->representedObject(), &tab);
    // Not on the tab: the plans list shows the plan's box.
    EXPECT_FALSE(tab.isAncestorOf(box));
    EXPECT_FALSE(box->isVisible());
}

TEST(RSCheckboxButton, Gallery)
{
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    RCheckboxButtonCell cell;
    cell.setButtonColor(rgb(0.2, 0.4, 0.8));
    cell.setHighlightButtonColor(rgb(0.1, 0.2, 0.6));
    const RCheckboxButtonCell::DrawState states[] = {
        {true, false, false, true},
        {true, false, true, true},
        {true, true, true, true},
        {true, false, true, false},
        {false, false, true, true},
    };
    QImage strip(5 * 36, 36, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::white);
    QPainter p(&strip);
    for (int i = 0; i < 5; ++i)
        p.drawImage(QRectF(i * 36, 0, 36, 36), cell.drawImage(QSizeF(18, 18), states[i]));
    p.end();
    EXPECT_TRUE(strip.save(folder + "/recoverspace-checkboxes.png"));
}

} // namespace
} // namespace kr::app::test
