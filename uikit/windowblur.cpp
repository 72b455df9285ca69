/*
 * Makes a blurred still picture of a window's content and fits images into rectangles. The blur
 * grabs the content view, blurs the grab once and hands it back in a parentless ImageView, which
 * the caller has to place and delete.
 */
#include "uikit/windowblur.h"

#include "uikit/imageview.h"
#include "uikit/style.h"

#include <QMainWindow>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kr::ui {

QWidget *QMBlurExtensions::contentView(QWidget *window)
{
    if (auto *main = qobject_cast<QMainWindow *>(window); main && main->centralWidget())
        return main->centralWidget();
    return window;
}

ImageView *QMBlurExtensions::staticGaussianBlurForWindow(QWidget *window)
{
    QWidget *content = contentView(window);
    if (!content)
        return nullptr;
    const QImage picture = content->grab().toImage();
    // The grab is in device pixels, so the radius grows with the ratio: 5 becomes 10 at a ratio of
    // 2.
    const QImage blurred = gaussianBlur(picture, kBlurRadius * picture.devicePixelRatio());

    QImage image(picture.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(picture.devicePixelRatio());
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(QPoint(0, 0), blurred);
    }
    auto *view = new ImageView;
    view->setGeometry(0, 0, content->width(), content->height());
    view->setImage(image);
    return view;
}

QWidget *QMBlurExtensions::gaussianBlurForWindow(QWidget *window)
{
    return staticGaussianBlurForWindow(window);
}

QImage scaledImageByPreservingAspectInRect(const QImage &image, const QRectF &rect)
{
    const int width = image.width();
    const int height = image.height();
    if (width == int(rect.width()) && height == int(rect.height()))
        return image;
    if (width <= 0 || height <= 0)
        return image;
    // The smaller ratio wins, so neither side overflows: 400 by 200 into 100 by 100 gives 0.25 and
    // 100 by 50.
    const double factor = std::min(rect.width() / width, rect.height() / height);
    const QSize size(int(std::lround(width * factor)), int(std::lround(height * factor)));
    // A very thin image can round to nothing: 1000 by 1 into 10 by 10 has height 0.01, hence the
    // null image.
    if (size.isEmpty())
        return QImage();
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace kr::ui
