/*
 * Builds rounded-rectangle and check mark paths, strokes paths on their inner side, and puts a
 * button picture together from two caps and a centre. The rounded rectangle is traced corner by
 * corner, with turnCorner choosing a curve or two straight lines from the mask. Methods that
 * change a caller's painter save and restore its state around the change.
 */
#include "uikit/drawinghelpers.h"

#include <QPainter>
#include <QWidget>

#include <cmath>

namespace kr::ui {

namespace {

// A quarter circle from the path's current point to `to`, tangent to the
// two lines that meet at `corner`, as a cubic Bézier segment.
void appendCornerArc(QPainterPath &path, const QPointF &corner, const QPointF &to)
{
    constexpr double kappa = 0.5522847498307936; // 4/3 (sqrt(2) - 1)
    const QPointF from = path.currentPosition();
    // Each control point lies kappa of the way to the corner. From (10, 0) round (0, 0) to (0, 10)
    // they are about (4.48, 0) and (0, 4.48).
    path.cubicTo(from + (corner - from) * kappa, to + (corner - to) * kappa, to);
}

// Both branches leave the path at `to`, so the next edge starts at the same point whether the
// corner is round or square.
void turnCorner(QPainterPath &path, bool round, const QPointF &corner, const QPointF &to)
{
    if (round)
        appendCornerArc(path, corner, to);
    else
        RoundRectAdditions::lineToPoint(path, corner, to);
}

} // namespace

QPainterPath RoundRectAdditions::bezierPathWithRoundRectInRect(const QRectF &rect,
                                                               float radius,
                                                               unsigned corners)
{
    QPainterPath path;
    if (corners == 0) {
        path.addRect(rect);
        return path;
    }
    const double x = rect.x();
    const double y = rect.y();
    const double w = rect.width();
    const double h = rect.height();
    // Used as given, so it must not exceed half the shorter side: with height 20 and radius 12 a
    // side would run from 12 back to 8.
    const double r = radius;
    // Starts one radius along the minY edge. The last corner ends at x + w - r on that edge, and
    // closing the path draws the rest of it.
    path.moveTo(x + r, y);
    turnCorner(path, corners & RoundRectMinXMinY, QPointF(x, y), QPointF(x, y + r));
    path.lineTo(x, y + h - r);
    turnCorner(path, corners & RoundRectMinXMaxY, QPointF(x, y + h), QPointF(x + r, y + h));
    path.lineTo(x + w - r, y + h);
    turnCorner(path, corners & RoundRectMaxXMaxY, QPointF(x + w, y + h), QPointF(x + w, y + h - r));
    path.lineTo(x + w, y + r);
    turnCorner(path, corners & RoundRectMaxXMinY, QPointF(x + w, y), QPointF(x + w - r, y));
    path.closeSubpath();
    return path;
}

void RoundRectAdditions::lineToPoint(QPainterPath &path,
                                     const QPointF &first,
                                     const QPointF &second)
{
    path.lineTo(first);
    path.lineTo(second);
}

void RoundRectAdditions::strokeInsideWithinRect(QPainter &painter,
                                                const QPainterPath &path,
                                                const QRectF &rect)
{
    const float lineWidth = float(painter.pen().widthF());
    painter.save();
    QPen pen = painter.pen();
    // A stroke is centred on its path, so the clip removes the outer half. A pen of 2 is stroked
    // at 4, and 2 remain inside.
    pen.setWidthF(2.0 * lineWidth);
    painter.setClipPath(path, Qt::IntersectClip);
    // strokeInside passes an empty rectangle, which has to skip this step because clipping to it
    // would hide the whole stroke.
    if (rect.width() > 0 && rect.height() > 0)
        painter.setClipRect(rect, Qt::IntersectClip);
    painter.strokePath(path, pen);
    painter.restore();
}

double NSShadowAdditions::etchedTextShadowOffsetY()
{
    // Worked out once per process; one point down on every system we run on.
    static const double offset = -1.0;
    return offset;
}

Shadow NSShadowAdditions::etchedTextShadowWithColor(const QColor &color)
{
    return Shadow{color, QPointF(0.0, etchedTextShadowOffsetY()), 0.0};
}

QPainterPath QMDrawingUtilities::checkmarkPath()
{
    // The low tip is at (3.5, 0) and the long arm ends at y 11, so the mark stands upright where y
    // grows upwards.
    QPainterPath path;
    path.moveTo(0, 6);
    path.lineTo(2.5, 6);
    path.lineTo(3.5, 3.25);
    path.lineTo(8, 11);
    path.lineTo(10.5, 11);
    path.lineTo(3.5, 0);
    path.closeSubpath();
    return path;
}

void QMDrawingUtilities::drawCheckmarkAtPoint(QPainter &painter, const QPointF &point)
{
    painter.save();
    painter.translate(point);
    painter.fillPath(checkmarkPath(), painter.brush());
    painter.restore();
}

QRectF QMDrawingUtilities::prepareRectForRoundedCorners(const QRectF &rect)
{
    // For example (10.2, 5.7, 100, 20) becomes (10.5, 5.5, 99, 19).
    return QRectF(std::floor(rect.x()) + 0.5,
                  std::floor(rect.y()) + 0.5,
                  rect.width() - 1.0,
                  rect.height() - 1.0);
}

QImage GraphicsHelper::getButtonImageWithLeft(const QImage *left,
                                              const QImage *right,
                                              const QImage &center,
                                              const QWidget *button)
{
    const QSize size = button ? button->size() : QSize(0, 0);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // Without a button the size is 0 by 0 and the image is null; it is returned before a painter
    // is opened on it.
    if (image.isNull())
        return image;
    // A new QImage has undefined pixels, so it is cleared before anything is blended onto it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const double height = size.height();
    double leftWidth = 0.0;
    double rightWidth = 0.0;
    if (left && !left->isNull()) {
        leftWidth = left->width();
        painter.drawImage(QRectF(0, 0, leftWidth, height), *left);
    }
    if (right && !right->isNull()) {
        rightWidth = right->width();
        painter.drawImage(QRectF(size.width() - rightWidth, 0, rightWidth, height), *right);
    }
    // Caps keep their own width and are stretched to the button's height; the centre takes what is
    // left. A button 100 wide with caps of 8 and 12 gets a centre 80 wide starting at 8.
    painter.drawImage(QRectF(leftWidth, 0, size.width() - leftWidth - rightWidth, height), center);
    return image;
}

} // namespace kr::ui
