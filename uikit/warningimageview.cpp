/*
 * Draws a warning triangle that scales with the view: a gradient fill, a thin border and an
 * exclamation mark, painted afresh from the current bounds. The colours and the mark's size come
 * from virtual getters called while drawing, so a subclass restyles the sign without touching the
 * geometry.
 */
#include "uikit/warningimageview.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kr::ui {

QMWarningImageView::QMWarningImageView(QWidget *parent)
    : KitView(parent)
{}

QColor QMWarningImageView::gradientTopColor() const
{
    return calibratedRgb(1.0, 1.0, 0.4588);
}

QColor QMWarningImageView::gradientBottomColor() const
{
    return calibratedRgb(0.9882, 0.7608, 0.0667);
}

QColor QMWarningImageView::borderColor() const
{
    return calibratedRgb(0.4706, 0.2863, 0.0275);
}

QColor QMWarningImageView::exclamationColor() const
{
    return blackColor();
}

void QMWarningImageView::drawRect(QPainter &painter, const QRectF &)
{
    const QRectF b = bounds();
    const float side = float(std::min(b.width(), b.height()));
    const double left = std::floor((b.width() - side) / 2) + b.x();
    const double bottom = std::floor((b.height() - side) / 2) + b.y();
    const double s = side - 2.0;
    // The two units taken off leave room for the border. In a 40 by 20 view side is 20, left is
    // 10, s is 18, x is 11.5 and y is 1.5. The half unit centres the 1-wide pen on a pixel, which
    // keeps the base line sharp.
    if (s <= 0)
        return;
    const double x = std::floor(left + 1) + 0.5;
    const double y = std::floor(bottom + 1) + 0.5;

    QPainterPath triangle;
    triangle.moveTo(x, y);
    triangle.lineTo(x + s, y);
    triangle.lineTo(x + s / 2, y + s);
    triangle.closeSubpath();

    painter.setRenderHint(QPainter::Antialiasing);
    // The clip must be gone before the border is drawn, or it would cut off the outer half of the
    // line.
    painter.save();
    painter.setClipPath(triangle);
    Gradient(gradientTopColor(), gradientBottomColor()).fillRect(painter, QRectF(x, y, s, s), -90);
    painter.restore();
    QPen pen(borderColor(), 1);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.drawPath(triangle);

    const QFont font = boldSystemFont(exclamationFontSize());
    const QFontMetricsF metrics(font);
    const QString mark = QStringLiteral("!");
    const QSizeF size(metrics.horizontalAdvance(mark), metrics.height());
    painter.setFont(font);
    painter.setPen(exclamationColor());
    drawTextUpright(painter,
                    QRectF(x + std::floor((s - size.width()) / 2) + 1,
                           y + std::floor((s - size.height()) / 2) - 1,
                           size.width(),
                           size.height()),
                    Qt::AlignCenter,
                    mark);
}

} // namespace kr::ui
