/*
 * Checks the blurred picture of a window's content against the exact formula for a blurred edge,
 * and the scaling of images into a box. The blur tests build small windows that are never shown
 * and read the pixels of the ImageView they get back. The fitting tests look only at the resulting
 * size and at whether the image data is shared.
 */
#include "kittest.h"
#include "uikit/colorview.h"
#include "uikit/imageview.h"
#include "uikit/windowblur.h"

#include <QMainWindow>

#include <cmath>
#include <memory>

using namespace kr::ui;

TEST(WindowBlur, StaticBlurFollowsTheErrorFunctionAcrossAnEdge)
{
    // Content half black, half white; the edge at x = 60.
    QWidget window;
    window.resize(120, 40);
    auto *black = new ColorView(blackColor(), &window);
    black->setGeometry(0, 0, 60, 40);
    auto *white = new ColorView(whiteColor(), &window);
    white->setGeometry(60, 0, 60, 40);

    std::unique_ptr<ImageView> blur(
        QMBlurExtensions::gaussianBlurForWindow(&window)
            ? static_cast<ImageView *>(QMBlurExtensions::gaussianBlurForWindow(&window))
            : nullptr);
    ASSERT_TRUE(blur);
    EXPECT_EQ(blur->geometry(), QRect(0, 0, 120, 40));
    const QImage image = blur->image();
    ASSERT_EQ(image.size(), QSize(120, 40));
    const double sigma = QMBlurExtensions::kBlurRadius;
    // Twenty pixels on either side of the edge, where the blur changes most.
    for (int x = 40; x < 80; ++x) {
        // A sharp step blurred by a Gaussian follows the error function, with kBlurRadius as
        // standard deviation. Pixel x is sampled at its centre x + 0.5, so 59 and 60 lie equally
        // far from the edge and their values add up to 1.
        const double expected = 0.5 * (1.0 + std::erf((x + 0.5 - 60.0) / (sigma * std::sqrt(2.0))));
        const double actual = image.pixelColor(x, 20).redF();
        EXPECT_NEAR(actual, expected, 0.02) << "x = " << x;
        EXPECT_EQ(image.pixelColor(x, 20).alpha(), 255);
    }

    // A picture: later changes of the content do not show.
    const QImage before = blur->image();
    black->setColor(Qt::red);
    EXPECT_EQ(blur->image(), before);
}

TEST(WindowBlur, ContentViewOfAMainWindowIsItsCentralWidget)
{
    QMainWindow main;
    auto *central = new ColorView(Qt::red);
    main.setCentralWidget(central);
    main.resize(100, 80);
    EXPECT_EQ(QMBlurExtensions::contentView(&main), central);
    std::unique_ptr<ImageView> blur(QMBlurExtensions::staticGaussianBlurForWindow(&main));
    ASSERT_TRUE(blur);
    // The picture covers the central widget, not the whole main window.
    EXPECT_EQ(blur->size(), central->size());
    EXPECT_TRUE(kr::ui::test::colorNear(blur->image().pixelColor(10, 10), Qt::red));
    EXPECT_EQ(QMBlurExtensions::staticGaussianBlurForWindow(nullptr), nullptr);
}

TEST(ImageFitting, ScalesToFitKeepingTheAspect)
{
    // The box is moved to (7, 9) to show that its position has no influence on the size.
    const auto fit = [](QSize image, QSizeF box) {
        QImage source(image, QImage::Format_ARGB32_Premultiplied);
        source.fill(Qt::blue);
        return scaledImageByPreservingAspectInRect(source, QRectF(QPointF(7, 9), box)).size();
    };
    // The smaller ratio wins: 50/200 = 0.25 against 50/100 = 0.5, giving 50 by 25.
    EXPECT_EQ(fit({200, 100}, {50, 50}), QSize(50, 25));
    EXPECT_EQ(fit({100, 200}, {50, 50}), QSize(25, 50));
    EXPECT_EQ(fit({20, 10}, {100, 100}), QSize(100, 50)); // scales up
    EXPECT_EQ(fit({64, 64}, {32, 128}), QSize(32, 32));
}

TEST(ImageFitting, SameSizeAfterTruncationAnswersTheSameImage)
{
    QImage source(64, 32, QImage::Format_ARGB32_Premultiplied);
    source.fill(Qt::green);
    const QImage same = scaledImageByPreservingAspectInRect(source, QRectF(0, 0, 64.9, 32.4));
    // Equal cache keys mean the very same image data, which comparing pixels could not show. The
    // box of 64.9 by 32.4 is cut to 64 by 32, the size of the source.
    EXPECT_EQ(same.cacheKey(), source.cacheKey());
    const QImage other = scaledImageByPreservingAspectInRect(source, QRectF(0, 0, 65, 32.4));
    EXPECT_NE(other.cacheKey(), source.cacheKey());
}
