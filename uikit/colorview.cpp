/*
 * Paints flat and gradient backgrounds. The status bar views share one drawRect(), which lays down
 * the gradient, lets the subclass add its separator lines through drawContent(), and puts the top
 * shade over both. Gradient and shade are made on first use and kept: a new colour drops the
 * gradient, a new size or pixel ratio the shade.
 */
#include "uikit/colorview.h"

#include <QPainter>

namespace kr::ui {

ColorView::ColorView(QWidget *parent)
    : ColorView(calibratedWhite(0.9), parent)
{}

ColorView::ColorView(const QColor &color, QWidget *parent)
    : KitView(parent)
    , m_color(color)
{}

void ColorView::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void ColorView::drawRect(QPainter &painter, const QRectF &dirtyRect)
{
    painter.fillRect(dirtyRect, m_color);
}

QMStatusBarView::QMStatusBarView(QWidget *parent, bool hideShadow)
    : KitView(parent)
    , m_shadow{calibratedWhite(0.0, 0.8), QPointF(0.0, -1.0), 15.0}
    , m_bgColor(calibratedWhite(0.0))
    , m_hideShadow(hideShadow)
{}

void QMStatusBarView::setBackgroundColor(const QColor &color)
{
    if (color != m_bgColor) {
        m_bgColor = color;
        m_grad.reset();
    }
    update();
}

void QMStatusBarView::drawRect(QPainter &painter, const QRectF &)
{
    if (!m_grad) {
        const QColor c = m_bgColor.toRgb();
        // The gradient begins 0.2 darker in each channel and ends in the colour itself; the middle
        // view's red of 106/255, about 0.42, begins at about 0.22.
        m_grad = Gradient::gradientWithBeginningColor(
            calibratedRgb(c.redF() - 0.2, c.greenF() - 0.2, c.blueF() - 0.2, 1.0), m_bgColor);
    }
    const QRectF b = bounds();
    m_grad->fillRect(painter, b, -90.0);
    drawContent(painter);
    if (!m_hideShadow) {
        // A shape just above the view: only its shadow falls in, as a soft
        // shade along the top edge. Blurring is slow and the view repaints
        // under every change of what it holds (a run's progress): the shade
        // is made once for the view's size.
        const qreal ratio = devicePixelRatioF();
        const QSize pixels = (size().toSizeF() * ratio).toSize();
        // The ratio is compared too, because 400 points at 1x and 200 at 2x give the same pixel
        // width. The background colour plays no part in the shade.
        if (m_shadowImage.size() != pixels || m_shadowImage.devicePixelRatio() != ratio) {
            m_shadowImage = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
            m_shadowImage.setDevicePixelRatio(ratio);
            m_shadowImage.fill(Qt::transparent);
            QPainter shade(&m_shadowImage);
            // The image takes on the painter's y-up transform here, so it is drawn below with the
            // transform reset; applying it twice would misplace the shade.
            shade.setTransform(painter.worldTransform());
            drawWithShadow(shade, m_shadow, [&](QPainter &p) {
                p.fillRect(QRectF(b.x() - 3, b.y() + b.height(), b.width() + 6, b.height()),
                           blackColor());
            });
        }
        painter.save();
        painter.resetTransform();
        painter.drawImage(QPointF(0, 0), m_shadowImage);
        painter.restore();
    }
}

QMStatusBarMidView::QMStatusBarMidView(QWidget *parent, bool hideShadow)
    : QMStatusBarView(parent, hideShadow)
{
    setBackgroundColor(calibratedRgb(106.0 / 255.0, 114.0 / 255.0, 128.0 / 255.0));
}

QMStatusBarSideView::QMStatusBarSideView(QWidget *parent, bool hideShadow)
    : QMStatusBarView(parent, hideShadow)
    , m_line1Color(calibratedWhite(0.0, 0.4))
    , m_line2Color(calibratedWhite(1.0, 0.6))
{
    setBackgroundColor(calibratedRgb(142.0 / 255.0, 150.0 / 255.0, 163.0 / 255.0));
}

void QMStatusBarLeftSideView::drawContent(QPainter &painter)
{
    const QRectF b = bounds();
    // In a view 200 wide the light line covers x 198 to 199 and the dark one 199 to 200.
    painter.fillRect(QRectF(b.x() + b.width() - 2, b.y(), 1, b.height()), line2Color());
    painter.fillRect(QRectF(b.x() + b.width() - 1, b.y(), 1, b.height()), line1Color());
}

void QMStatusBarRightSideView::drawContent(QPainter &painter)
{
    const QRectF b = bounds();
    painter.fillRect(QRectF(b.x() + 1, b.y(), 1, b.height()), line2Color());
    painter.fillRect(QRectF(b.x(), b.y(), 1, b.height()), line1Color());
}

} // namespace kr::ui
