// The About window: its texts from the main bundle, its size, one shared
// window, the gradient rules, the turning icon on an injected clock, drawn
// pixels, and a picture in the gallery.

#include "app/about/aboutwindow.h"
#include "framework/bundleinfo.h"
#include "kittest.h"
#include "tests/support/tempdir.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include <fstream>
#include <numbers>

using namespace kr;
using namespace kr::app;
using kr::ui::test::colorNear;
using kr::ui::test::pixelAt;

namespace {

// A bundle with the About window's keys and an icon whose top-left quarter
// is red and the rest blue, standing as the main bundle.
class AboutBundle
{
public:
    explicit AboutBundle(const std::string &copyright = "Copyright 2026 Quenmoor")
    {
        write(copyright);
    }
    ~AboutBundle()
    {
        // Path and cache outlive this object, so both are cleared for the tests that follow.
        QMBundleInfo::setMainBundlePath({});
        QMBundleInfo::flushCache();
    }

    void write(const std::string &copyright)
    {
        const std::string bundle = m_dir.file("Korvane.app");
        QDir().mkpath(QString::fromStdString(bundle + "/Contents/MacOS"));
        QDir().mkpath(QString::fromStdString(bundle + "/Contents/Resources"));
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>com.quenmoor.Korvane2</string>"
               "<key>CFBundleShortVersionString</key><string>2.5</string>"
               "<key>CFBundleVersion</key><string>250</string>"
               "<key>CFBundleIconFile</key><string>Korvane</string>"
               "<key>NSHumanReadableCopyright</key><string>"
            << copyright << "</string></dict></plist>\n";
        QImage icon(64, 64, QImage::Format_ARGB32);
        icon.fill(Qt::blue);
        // This painter is a temporary too and ends here, before the image is saved.
        QPainter(&icon).fillRect(0, 0, 32, 32, Qt::red);
        // The plist names the icon without an extension, so applicationIcon() finds this file on
        // its second try.
        icon.save(QString::fromStdString(bundle + "/Contents/Resources/Korvane.png"));
        QMBundleInfo::flushCache();
        QMBundleInfo::setMainBundlePath(bundle);
    }

private:
    kr::test::TempDir m_dir;
};

void pump()
{
    // showWindow() acts through a zero timer, so events must run before a window is visible.
    // Further rounds take in events that the earlier ones posted.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Closes the shared window, if any, and lets it go.
void closeShared()
{
    if (QMAboutController *c = AboutController::sharedWindowController())
        c->window()->close();
    // close() has already cleared the shared pointer and asked for the deletion; this delivers it
    // now, so controller and window are gone on return.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    pump();
}

} // namespace

TEST(AboutWindow, TextsComeFromTheBundleInTheirSizes)
{
    AboutBundle bundle;
    auto c = QMAboutController::create();
    ASSERT_TRUE(c);
    const QString text = c->infoText();
    const QString name = QCoreApplication::applicationName();
    // Each search string runs from the style into the text, so size and text must belong to the
    // same span. The "<" after "(250)" below also rules out the 64-bit suffix.
    EXPECT_TRUE(text.contains("font-size:24pt; font-weight:bold;\">" + name)) << text.toStdString();
    EXPECT_TRUE(text.contains("font-size:14pt;\">version 2.5 (250)<")) << text.toStdString();
    EXPECT_TRUE(text.contains("font-size:11pt;\">Copyright 2026 Quenmoor<"));
    EXPECT_TRUE(text.contains("font-size:11pt;\">All rights reserved.<"));
    EXPECT_LT(text.indexOf("version"), text.indexOf("Copyright"));
    c->setShows64Bit(true);
    EXPECT_TRUE(c->infoText().contains("version 2.5 (250) / 64-bit"));
    // White text by default.
    EXPECT_TRUE(c->infoText().contains("color:#ffffffff"));
}

TEST(AboutWindow, ContentSizeIsTextWidthPlusIconAndMargins)
{
    AboutBundle bundle;
    auto c = QMAboutController::create();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->spacing(), 20.0);
    EXPECT_EQ(c->iconSize(), 192.0);
    const QLabel *field = c->infoField();
    // 252 is the icon and three margins, 192 + 3 * 20; 232 is the icon and two.
    EXPECT_EQ(c->window()->size(), QSize(field->width() + 252, 232));
    EXPECT_GT(field->width(), 100);
    // The field sits right of the icon, centred vertically.
    EXPECT_EQ(field->x(), 232);
    // layout() rounds down from the bottom edge while y() counts from the top: a field 81 high
    // gets 75 below and 76 above, where this division gives 75.
    EXPECT_LE(std::abs((232 - field->height()) / 2 - field->y()), 1);
}

TEST(AboutWindow, LongerCopyrightWidensToTheRightKeepingTheOrigin)
{
    AboutBundle bundle;
    auto c = QMAboutController::create();
    ASSERT_TRUE(c);
    // Shown first because layout() centres a window that was never shown, which would move the
    // origin.
    c->showWindow();
    pump();
    ASSERT_TRUE(c->hasBeenVisible());
    const QRectF before = kr::ui::frameOf(c->window());
    bundle.write("Copyright 2026 Quenmoor Software and every one of its many contributors");
    c->layout();
    const QRectF after = kr::ui::frameOf(c->window());
    EXPECT_GT(after.width(), before.width());
    EXPECT_EQ(after.height(), before.height());
    // Frames are y-up, so topLeft(), the corner with the smallest x and y, is the window's
    // bottom-left corner.
    EXPECT_EQ(after.topLeft(), before.topLeft()) << "origin moved";
    EXPECT_EQ(after.width() - before.width(), c->infoField()->width() + 252 - before.width());
}

TEST(AboutWindow, OnlyViewClassesMakeAController)
{
    // QObject and QTimer fail the inherits check, before an object of either is made.
    EXPECT_FALSE(QMAboutController::withViewClass(&QObject::staticMetaObject));
    EXPECT_FALSE(QMAboutController::withViewClass(&QTimer::staticMetaObject));
    EXPECT_FALSE(QMAboutController::withViewClass(nullptr));
    auto c = QMAboutController::withViewClass(&KRAboutBackgroundView::staticMetaObject);
    ASSERT_TRUE(c);
    auto *view = qobject_cast<QMAboutBackgroundView *>(c->contentView());
    ASSERT_TRUE(view);
    EXPECT_TRUE(qobject_cast<KRAboutBackgroundView *>(view));
    // Made with the kit's grey gradient turned downwards.
    EXPECT_EQ(view->gradientAngle(), -90.0);
    EXPECT_EQ(view->spacing(), 20.0);
}

TEST(AboutWindow, GradientWithoutAngleKeepsTheAngle)
{
    auto c = QMAboutController::create();
    ASSERT_TRUE(c);
    auto *view = qobject_cast<QMAboutBackgroundView *>(c->contentView());
    const QGradientStops red = {{0.0, Qt::red}, {1.0, Qt::white}};
    const QGradientStops green = {{0.0, Qt::green}, {1.0, Qt::white}};
    // 180 differs from the -90 set on creation, so the check proves that this call changed it. The
    // later calls keep it, both without an angle and with 0.
    c->setGradient(red, 180);
    EXPECT_EQ(view->gradientAngle(), 180.0);
    c->setGradient(green);
    EXPECT_EQ(view->gradientAngle(), 180.0);
    EXPECT_EQ(view->gradient()->front().second, QColor(Qt::green));
    c->setGradient(red, 0);
    EXPECT_EQ(view->gradientAngle(), 180.0);
    EXPECT_EQ(view->gradient()->front().second, QColor(Qt::red));
}

TEST(AboutWindow, AboutTwiceShowsOneWindowAndAfterClosingANewOne)
{
    AboutBundle bundle;
    // A window left open would be reused, so the test starts with none.
    closeShared();
    AboutController::sharedController().showWindow();
    // The controller exists at once; its window appears only after pump().
    QMAboutController *first = AboutController::sharedWindowController();
    ASSERT_TRUE(first);
    pump();
    EXPECT_TRUE(first->window()->isVisible());
    AboutController::sharedController().showWindow();
    pump();
    EXPECT_EQ(AboutController::sharedWindowController(), first);
    int aboutWindows = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && qobject_cast<KRAboutBackgroundView *>(w))
            ++aboutWindows;
    EXPECT_EQ(aboutWindows, 1);

    // The pointer turns null when the controller is destroyed, which tells two steps apart: the
    // shared pointer is cleared during close(), the controller is deleted only when the deferred
    // delete is delivered.
    QPointer<QMAboutController> gone(first);
    first->window()->close();
    EXPECT_FALSE(AboutController::sharedWindowController());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull()) << "the closed window's controller is freed";

    AboutController::sharedController().showWindow();
    QMAboutController *second = AboutController::sharedWindowController();
    ASSERT_TRUE(second);
    pump();
    EXPECT_TRUE(second->window()->isVisible());
    // The application's colours: black text, the blue gradient at 180 degrees.
    EXPECT_TRUE(second->infoText().contains("color:#ff000000"));
    auto *view = qobject_cast<KRAboutBackgroundView *>(second->contentView());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->gradientAngle(), 180.0);
    EXPECT_EQ(view->backgroundColor(), QColor(200, 200, 200));
    closeShared();
}

TEST(AboutWindow, CopiesTurnAQuarterTurnAMinuteInOppositeDirections)
{
    AboutBundle bundle;
    auto c = QMAboutController::withViewClass(&KRAboutBackgroundView::staticMetaObject);
    ASSERT_TRUE(c);
    auto *view = qobject_cast<KRAboutBackgroundView *>(c->contentView());
    // Starting at 1000 rather than 0 shows that the angles count from the start time, not from the
    // clock's zero. The clock is set before startAnimation(), which reads it.
    double now = 1000.0;
    view->setClock([&now] { return now; });
    EXPECT_FALSE(view->isAnimating());
    view->startAnimation();
    ASSERT_TRUE(view->isAnimating());
    EXPECT_FALSE(view->drawsIcon());
    EXPECT_EQ(view->animationRect(), view->imageRect().adjusted(4, 4, -4, -4));
    EXPECT_DOUBLE_EQ(view->baseAngle(), 0.0);
    EXPECT_DOUBLE_EQ(view->overlayAngle(), std::numbers::pi);
    now += 60.0;
    EXPECT_NEAR(view->baseAngle(), -std::numbers::pi / 2, 1e-12);
    EXPECT_NEAR(view->overlayAngle(), std::numbers::pi + std::numbers::pi / 2, 1e-12);
    now += 60.0;
    EXPECT_NEAR(view->baseAngle(), -std::numbers::pi, 1e-12);

    // Without an icon nothing starts.
    KRAboutBackgroundView bare;
    // Returns before the still icon is turned off, so the view goes on drawing it.
    bare.startAnimation();
    EXPECT_FALSE(bare.isAnimating());
    EXPECT_TRUE(bare.drawsIcon());
}

TEST(AboutWindow, DrawsGradientAndTheTurnedIcon)
{
    AboutBundle bundle;
    AboutController::sharedController().showWindow();
    QMAboutController *c = AboutController::sharedWindowController();
    ASSERT_TRUE(c);
    auto *view = qobject_cast<KRAboutBackgroundView *>(c->contentView());
    double now = 0.0;
    // showWindow() has only queued the showing, so nothing is drawn yet and the first rendering
    // takes its start time, 0, from this clock.
    view->setClock([&now] { return now; });

    const QRectF icon = view->imageRect();
    // y grows upwards, so 3/4 of the height is in the upper half. With the icon 192 square at (20,
    // 20) the points are (68, 164), (164, 164) and (164, 68), the centres of three quarters.
    const QPointF topLeft(icon.left() + icon.width() / 4, icon.top() + icon.height() * 3 / 4);
    const QPointF topRight(icon.left() + icon.width() * 3 / 4, icon.top() + icon.height() * 3 / 4);
    const QPointF bottomRight(icon.left() + icon.width() * 3 / 4, icon.top() + icon.height() / 4);

    QImage image = kr::ui::test::renderView(view);
    // The axis runs right to left: the left edge is near the last stop.
    EXPECT_TRUE(colorNear(pixelAt(image, QPointF(2, 116)), QColor(40, 120, 190), 6));
    // At the start the upper copy is turned half a turn: the red quarter is
    // at the bottom right.
    EXPECT_GT(pixelAt(image, bottomRight).red(), 200);
    // The lower copy's red quarter lies here under 95 % blue: 5 % of 255 leaves about 13, against
    // about 242 at the bottom right.
    EXPECT_LT(pixelAt(image, topLeft).red(), 60);

    // A minute later both copies stand a quarter turn clockwise from the
    // icon: the red quarter is at the top right.
    now = 60.0;
    // The lower copy is at -pi/2 and the upper at 3 pi/2, the same position, so their red quarters
    // coincide.
    image = kr::ui::test::renderView(view);
    EXPECT_GT(pixelAt(image, topRight).red(), 200);
    EXPECT_LT(pixelAt(image, bottomRight).red(), 60);
    EXPECT_LT(pixelAt(image, topLeft).red(), 60);

    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    // Runs the showing queued at the start before the window is grabbed.
    pump();
    EXPECT_TRUE(c->window()->grab().toImage().save(folder + "/about-window.png"));
    // The view's clock reads the local `now` by reference, so the window must be gone before the
    // test returns.
    closeShared();
}
