// The product layer's window-system helpers: window frames in bottom-left
// coordinates, inactive views, the blur forwards, the gradient helper and
// the code-loading rule.

#include "framework/gui/productgui.h"
#include "kittest.h"
#include "uikit/imageview.h"
#include "uikit/windowblur.h"

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QPainter>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace kr;

namespace {

// Qt counts y downwards from the top, the result counts upwards from the bottom, so y is the
// screen height minus the frame's lower edge. On a screen 800 high, a frame without margins at y
// 50 and 200 high would give 800 - 250 = 550.
TEST(ProductGui, TrueFrameIsTheFrameInBottomLeftScreenCoordinates)
{
    QWidget window;
    window.setGeometry(100, 50, 300, 200);
    // The window is shown before its frame is read, since the margins around the content are not
    // known earlier.
    ASSERT_TRUE(ui::test::activate(&window));
    const QRect frame = window.frameGeometry();
    const double screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    EXPECT_EQ(
        trueFrame(&window),
        QRectF(
            frame.x(), screenHeight - (frame.y() + frame.height()), frame.width(), frame.height()));
    // The offscreen screen's frame adds its margins around the 300 x 200
    // content placed at (100, 50).
    const QMargins margins(window.geometry().x() - frame.x(),
                           window.geometry().y() - frame.y(),
                           frame.right() - window.geometry().right(),
                           frame.bottom() - window.geometry().bottom());
    // The same rectangle is now built from the requested geometry. QRect's right() and bottom()
    // lie one short of the true edge, but this cancels out in the margins because both operands
    // have it.
    EXPECT_EQ(trueFrame(&window),
              QRectF(100 - margins.left(),
                     screenHeight - (50 + 200 + margins.bottom()),
                     300 + margins.left() + margins.right(),
                     200 + margins.top() + margins.bottom()));
    EXPECT_EQ(trueFrame(nullptr), QRectF());
}

TEST(ProductGui, ViewsDrawInactiveOutsideTheActiveWindowAndInToolbarsUnderASheet)
{
    QMainWindow window;
    window.resize(300, 200);
    auto *toolbar = window.addToolBar(QStringLiteral("Tools"));
    auto *tool = new QToolButton;
    toolbar->addWidget(tool);
    auto *content = new QWidget;
    // The window takes over the content widget and the toolbar takes over the button, so neither
    // is deleted here.
    window.setCentralWidget(content);
    ASSERT_TRUE(ui::test::activate(&window));
    EXPECT_FALSE(isInactive(content));
    EXPECT_FALSE(isInactive(tool));

    // A window-modal dialog with the window as its parent plays the part of a sheet.
    QDialog sheet(&window);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    // Lets the dialog's show and activation events arrive before the state is read.
    QApplication::processEvents();
    EXPECT_TRUE(isInactive(tool));
    // The sheet is taken away first, so that the last check depends on which window is active and
    // not on the sheet.
    sheet.hide();

    QWidget other;
    other.resize(100, 100);
    ASSERT_TRUE(ui::test::activate(&other));
    EXPECT_TRUE(isInactive(content));
}

TEST(ProductGui, BlurViewsAreTheKitsStaticBlur)
{
    QWidget window;
    window.resize(120, 80);
    window.setStyleSheet(QStringLiteral("background: #3060c0"));
    ASSERT_TRUE(ui::test::activate(&window));
    // The helper returns a general view; the cast gives null if it is not the kit's image view,
    // which the assertion below catches.
    auto *fromView = dynamic_cast<ui::ImageView *>(staticGaussianBlurForWindow(&window));
    auto *fromKit = ui::QMBlurExtensions::staticGaussianBlurForWindow(&window);
    ASSERT_NE(fromView, nullptr);
    ASSERT_NE(fromKit, nullptr);
    EXPECT_EQ(fromView->image(), fromKit->image());
    EXPECT_EQ(fromView->geometry(), fromKit->geometry());
    // Nothing in the window changes between the calls, so the live form must show the same picture
    // as the static one.
    auto *live = dynamic_cast<ui::ImageView *>(gaussianBlurForWindow(&window));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->image(), fromKit->image());
    EXPECT_EQ(staticGaussianBlurForWindow(nullptr), nullptr);
}

TEST(ProductGui, GradientHelperFillsLikeTheKitsGradient)
{
    const auto gradient = GradientCompatibility::gradientWithBeginningColor(Qt::black, Qt::white);
    // A new QImage has uninitialised pixels, so the two can be relied on to compare equal only if
    // each fill covers the whole 64 x 16 area.
    QImage viaHelper(64, 16, QImage::Format_ARGB32_Premultiplied);
    QImage viaKit(64, 16, QImage::Format_ARGB32_Premultiplied);
    {
        // The inner block ends the painter before the image is read.
        QPainter p(&viaHelper);
        GradientCompatibility::fillRect(gradient, p, QRectF(0, 0, 64, 16), 0);
    }
    {
        QPainter p(&viaKit);
        gradient.fillRect(p, QRectF(0, 0, 64, 16), 0);
    }
    EXPECT_EQ(viaHelper, viaKit);
    // Equality alone would also hold if both fills ran the wrong way; this fixes the direction,
    // dark on the left and light on the right at angle 0.
    EXPECT_LT(qGray(viaHelper.pixel(1, 8)), qGray(viaHelper.pixel(62, 8)));
}

TEST(ProductGui, CodeBundlesInTheGraphicsFolderAreRefused)
{
    // The path is normalised before it is compared: doubled slashes, "." and ".." are resolved, so
    // "/Library/Other/../Graphics/x.bundle" is refused. The comparison includes the slash after
    // the folder, which lets "/Library/GraphicsExtra" through, and it starts at the root, which
    // lets the relative path through.
    struct Case
    {
        const char *path;
        bool allowed;
    } cases[] = {
        {"/Library/Graphics/Filter.plugin", false},
        {"/Library/Graphics/", false},
        {"//Library/Graphics/Filter.plugin", false},
        {"/Library/./Graphics/x.bundle", false},
        {"/Library/Other/../Graphics/x.bundle", false},
        {"/Library/Graphics", true}, // the folder itself holds no code
        {"/Library/GraphicsExtra/x.bundle", true},
        {"/usr/lib/korvane/Plugins/x.bundle", true},
        {"Library/Graphics/x.bundle", true},
    };
    for (const auto &c : cases) {
        auto status = mayLoadCodeBundle(c.path);
        EXPECT_EQ(bool(status), c.allowed) << c.path;
        // A refusal has to carry this exact domain and code, not just any error.
        if (!status) {
            EXPECT_EQ(status.error().domain, kCocoaErrorDomain);
            EXPECT_EQ(status.error().code, 3587);
        }
    }
}

} // namespace
