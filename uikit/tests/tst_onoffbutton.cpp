/*
 * Drives a QMOnOffButton with simulated clicks and drags and checks its state, the position of its
 * tab, its painting and its two-way bindings. Switches are 80 by 20, so the tab is 40 wide and
 * travels from 0 to 40. The slide animation is stepped by hand instead of waiting for it, so the
 * intermediate positions do not depend on the clock. The binding tests count writes on the bound
 * object to show that only user changes are written back.
 */
#include "controltest.h"
#include "uikit/onoffbutton.h"
#include "uikit/userdefaultscontroller.h"

#include <QSignalSpy>
#include <QTest>

using namespace kr::ui;
using namespace kr::ui::test;

namespace {

// Widget points from the switch's y-up points (80 x 20 switches).
QPoint at(double x, double y = 10)
{
    // Flips y within the 20 high switch; the default of 10 is the middle and maps to itself.
    return QPoint(int(x), int(20 - y));
}

struct Switch
{
    Switch()
    {
        button.resize(80, 20);
        button.show();
    }
    QMOnOffButton button;
};

} // namespace

TEST(OnOffButton, ClickingTheRightHalfSlidesOnAndTheLeftHalfDoesNothing)
{
    Switch s;
    QTest::mouseClick(&s.button, Qt::LeftButton, {}, at(20));
    EXPECT_FALSE(s.button.isOn());
    EXPECT_EQ(s.button.tabX(), 0.0);

    // The state changes at once, while the tab only starts to move: isOn is already true during
    // the slide.
    QTest::mouseClick(&s.button, Qt::LeftButton, {}, at(60));
    EXPECT_TRUE(s.button.isOn());
    ASSERT_TRUE(s.button.isAnimating());
    QPropertyAnimation *slide = s.button.slideAnimation();
    ASSERT_NE(slide, nullptr);
    EXPECT_EQ(slide->duration(), 250);
    EXPECT_EQ(slide->propertyName(), QByteArray("tabX"));
    EXPECT_EQ(slide->endValue().toDouble(), 40.0);
    // Half of the 250 ms gives half of the 40 points.
    slide->setCurrentTime(125);
    EXPECT_NEAR(s.button.tabX(), 20.0, 0.5);

    // A click during the slide is ignored.
    QTest::mouseClick(&s.button, Qt::LeftButton, {}, at(10));
    // On an on switch a click in the left half turns it off, so isOn would be false here had the
    // click been taken.
    EXPECT_TRUE(s.button.isOn());
    EXPECT_TRUE(s.button.isAnimating());

    slide->setCurrentTime(250);
    EXPECT_FALSE(s.button.isAnimating());
    EXPECT_EQ(s.button.tabX(), 40.0);
}

TEST(OnOffButton, DraggedTabSnapsToTheNearerEnd)
{
    Switch s;
    QTest::mousePress(&s.button, Qt::LeftButton, {}, at(20));
    EXPECT_TRUE(s.button.isDraggingTab());
    // The tab was grabbed at 20, so 75 asks for 55 and is held at 40.
    QTest::mouseMove(&s.button, at(75));
    EXPECT_EQ(s.button.tabX(), 40.0) << "no further than the right end";
    // Still 65 - 20 = 45, so 40 again. The position follows from the press point; stepping back 10
    // from the held position would give 30.
    QTest::mouseMove(&s.button, at(65));
    EXPECT_EQ(s.button.tabX(), 40.0);
    QTest::mouseRelease(&s.button, Qt::LeftButton, {}, at(65));
    EXPECT_TRUE(s.button.isOn());
    EXPECT_FALSE(s.button.isAnimating()) << "a dragged tab does not slide";
    EXPECT_FALSE(s.button.isDraggingTab());

    Switch t;
    QTest::mousePress(&t.button, Qt::LeftButton, {}, at(20));
    // 35 - 20 = 15 is less than half of the travel of 40, so the release returns the tab to 0 and
    // the switch stays off.
    QTest::mouseMove(&t.button, at(35));
    EXPECT_EQ(t.button.tabX(), 15.0);
    QTest::mouseRelease(&t.button, Qt::LeftButton, {}, at(35));
    EXPECT_FALSE(t.button.isOn());
    EXPECT_EQ(t.button.tabX(), 0.0) << "back where it was";
}

TEST(OnOffButton, ReleasingOutsideChangesNothing)
{
    Switch s;
    QTest::mousePress(&s.button, Qt::LeftButton, {}, at(60));
    // The press at 60 would have switched it on, but y = 40 lies below the 20 high widget.
    QTest::mouseRelease(&s.button, Qt::LeftButton, {}, QPoint(60, 40));
    EXPECT_FALSE(s.button.isOn());
    EXPECT_EQ(s.button.tabX(), 0.0);
}

TEST(OnOffButton, DisabledSwitchIsFaintAndIgnoresClicks)
{
    Switch s;
    const QImage enabled = renderView(&s.button);
    s.button.setEnabled(false);
    const QImage disabled = renderView(&s.button);
    const QColor track = pixelAt(enabled, {60, 10});
    EXPECT_EQ(track.alpha(), 255);
    // 255 * 0.4 = 102: a disabled switch is painted at 40 percent opacity.
    EXPECT_NEAR(pixelAt(disabled, {60, 10}).alpha(), 102, 2);
    QTest::mouseClick(&s.button, Qt::LeftButton, {}, at(60));
    EXPECT_FALSE(s.button.isOn());
}

TEST(OnOffButton, GeometryAndLook)
{
    Switch s;
    // The rectangle starts at y = 1 because the bottom row is left to the shadow.
    EXPECT_EQ(s.button.tabRect(), QRectF(0, 1, 40, 19));
    EXPECT_EQ(s.button.offsettedBounds(), QRectF(0, 1, 80, 19));
    // Setting the state in code puts the tab at its end immediately, with no slide.
    s.button.setOn(true);
    EXPECT_EQ(s.button.tabRect(), QRectF(40, 1, 40, 19)) << "an on switch rests at the right";
    QMOnOffButton narrow;
    narrow.resize(30, 20);
    // At 30 points the tab fills the whole width instead of half of it.
    EXPECT_EQ(narrow.tabRect().width(), 30.0);

    Switch fresh;
    const QImage image = renderView(&fresh.button);
    // Track gradient: 150/255 at the top to 180/255 at the bottom; the tab
    // 240/255 to 220/255; the white outer shadow on the bottom row.
    EXPECT_TRUE(colorNear(pixelAt(image, {60, 10}), calibratedWhite((150 + 180) / 2.0 / 255), 4));
    // Halfway down the tab the gradient is at (240 + 220) / 2 = 230.
    EXPECT_TRUE(colorNear(pixelAt(image, {20, 10}), calibratedWhite(230 / 255.0), 4));
    EXPECT_GT(pixelAt(image, {60, 0.5}).lightnessF(), 0.7);
}

TEST(OnOffButton, ColorTransformer)
{
    EXPECT_EQ(OnColorTransformer::transformedValue(true), calibratedRgb(0.2, 0.6, 0.8));
    EXPECT_EQ(OnColorTransformer::transformedValue(false), calibratedWhite(0.25));
    EXPECT_EQ(OnColorTransformer::transformedValue(QVariant()), calibratedWhite(0.25));
}

TEST(OnOffButton, BoundToADefaultsKeyWritesUserChangesOnly)
{
    UserDefaultsController defaults;
    defaults.setValue("BackgroundMonitor", true);
    Switch s;
    // Created before the binding, so a write made while binding would be counted too.
    QSignalSpy writes(&defaults, &UserDefaultsController::valueChanged);
    s.button.bindOn(&defaults, QStringLiteral("BackgroundMonitor"));
    EXPECT_TRUE(s.button.isOn());
    EXPECT_EQ(writes.count(), 0) << "showing the value writes nothing";

    QTest::mouseClick(&s.button, Qt::LeftButton, {}, at(20));
    EXPECT_FALSE(s.button.isOn());
    ASSERT_EQ(writes.count(), 1);
    EXPECT_EQ(defaults.value("BackgroundMonitor"), QVariant(false));

    defaults.setValue("BackgroundMonitor", true);
    EXPECT_TRUE(s.button.isOn());
    // One write from the click and one from the line above; a switch that echoed outside changes
    // would make it 3.
    EXPECT_EQ(writes.count(), 2) << "only the outside change itself";
    defaults.setValue("Other", false);
    EXPECT_TRUE(s.button.isOn());
}

namespace {

class Model : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    bool enabled() const { return m_enabled; }
    // Counts and notifies even when the value stays the same, so a needless write back by the
    // switch would show up in writes.
    void setEnabled(bool on)
    {
        ++writes;
        m_enabled = on;
        emit enabledChanged();
    }
    int writes = 0;

signals:
    void enabledChanged();

private:
    bool m_enabled = true;
};

} // namespace

TEST(OnOffButton, BoundToAPropertyOfAnObject)
{
    Model model;
    Switch s;
    // Here the binding goes through a Qt property by name: the setter receives the click, and the
    // notify signal brings outside changes back.
    s.button.bindOn(&model, "enabled");
    EXPECT_TRUE(s.button.isOn());
    EXPECT_EQ(s.button.observedObjectForOn(), &model);
    EXPECT_EQ(s.button.observedKeyPathForOn(), QStringLiteral("enabled"));
    QTest::mouseClick(&s.button, Qt::LeftButton, {}, at(20));
    EXPECT_FALSE(model.enabled());
    EXPECT_EQ(model.writes, 1);
    model.setEnabled(true);
    EXPECT_TRUE(s.button.isOn());
    EXPECT_EQ(model.writes, 2);
}

#include "tst_onoffbutton.moc"
