/*
 * Paints one stored image centred in the widget; the setters store their value and request a
 * repaint, which works out size and position afresh.
 */
#include "uikit/imageview.h"

#include <QPainter>

namespace kr::ui {

ImageView::ImageView(QWidget *parent)
    : QWidget(parent)
{}

void ImageView::setImage(const QImage &image)
{
    m_image = image;
    update();
}

void ImageView::setScalesDown(bool scalesDown)
{
    m_scalesDown = scalesDown;
    update();
}

void ImageView::paintEvent(QPaintEvent *)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    QSizeF size = m_image.deviceIndependentSize();
    if (m_scalesDown && (size.width() > width() || size.height() > height())) {
        size.scale(QSizeF(this->size()), Qt::KeepAspectRatio);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
    }
    // Negative when an unscaled image is larger than the view, which crops it equally on opposite
    // sides.
    const QPointF origin((width() - size.width()) / 2.0, (height() - size.height()) / 2.0);
    painter.drawImage(QRectF(origin, size), m_image);
}

} // namespace kr::ui
