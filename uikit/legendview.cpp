/*
 * Paints a legend's box and its colour swatches. A swatch has no gradient until setColor is called
 * and shows just its grey border until then.
 */
#include "uikit/legendview.h"

#include "uikit/drawinghelpers.h"

#include <QPainter>

namespace kr::ui {

KRLegendView::KRLegendView(QWidget *parent)
    : KitView(parent)
{}

void KRLegendView::drawRect(QPainter &painter, const QRectF &)
{
    const QPainterPath path
        = RoundRectAdditions::bezierPathWithRoundRectInRect(bounds(), 0, RoundRectAllCorners);
    painter.fillPath(path, calibratedWhite(0, 0.05));
    painter.setPen(QPen(calibratedWhite(0, 0.3), 1));
    RoundRectAdditions::strokeInside(painter, path);
}

KRLegendColorView::KRLegendColorView(QWidget *parent)
    : KitView(parent)
{
    setEnabled(false);
}

void KRLegendColorView::setColor(const QColor &color)
{
    const QColor rgb = color.toRgb();
    m_color = rgb;
    // A component of 0.5 becomes 0.4; the darker end is always opaque.
    const QColor darker
        = QColor::fromRgbF(rgb.redF() - 0.1f, rgb.greenF() - 0.1f, rgb.blueF() - 0.1f, 1.0f);
    m_gradient = Gradient(rgb, darker);
    update();
}

void KRLegendColorView::drawRect(QPainter &painter, const QRectF &)
{
    if (m_gradient)
        m_gradient->fillRect(painter, bounds(), -45);
    painter.setPen(QPen(calibratedWhite(0.6), 1));
    // The inset of half a point keeps the 1-point line wholly inside the view, where the edge
    // would otherwise cut half of it away.
    painter.drawRect(bounds().adjusted(0.5, 0.5, -0.5, -0.5));
}

} // namespace kr::ui
