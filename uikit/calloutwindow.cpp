/*
 * Paints a callout panel whose left edge carries an arrow, with a button and a label in a matching
 * style. The view's drawRect builds the outline, clips to it and lets drawBackgroundInRect fill
 * the shape. The button and the label are the kit's ordinary controls given cells of their own,
 * which override single drawing steps and leave the rest to the base classes. Both draw their text
 * through drawWithShadow with a white etched shadow.
 */
#include "uikit/calloutwindow.h"

#include "uikit/drawinghelpers.h"

#include <QPainter>
#include <QPainterPath>

namespace kr::ui {

namespace {

// A quarter circle from the path's current point to `to`, tangent to the
// lines meeting at `corner`.
void arcFromCorner(QPainterPath &path, const QPointF &corner, const QPointF &to)
{
    // The usual factor for a cubic curve close to a quarter circle: each control point lies this
    // share of the way to the corner. The path must already stand at the arc's start.
    constexpr double kappa = 0.5522847498307936;
    const QPointF from = path.currentPosition();
    path.cubicTo(from + (corner - from) * kappa, to + (corner - to) * kappa, to);
}

} // namespace

QMCALWindow::QMCALWindow(const QRectF &contentRect, unsigned styleMask, QWidget *parent)
    : KitWindow(contentRect, styleMask, parent)
{}

QMCALWindowView::QMCALWindowView(QWidget *parent)
    : KitView(parent)
{}

// The arrow takes the first 16 units of the width, so the body starts at x + 16. Its base is 22
// high with the tip halfway: an offset of 24 puts the base at y + 24 to y + 46 and the tip at y +
// 35. The offset must be at least the radius, and offset + 22 + radius must fit the height; with
// radius 6 that is 52.
QPainterPath
QMCALWindowView::bezierPathWithRoundRectInRect(const QRectF &rect, float radius, float arrowYOffset)
{
    const double x = rect.x();
    const double y = rect.y();
    const double w = rect.width();
    const double h = rect.height();
    const double r = radius;
    const double o = arrowYOffset;
    const double left = x + 16;
    QPainterPath path;
    path.moveTo(left + r, y);
    arcFromCorner(path, QPointF(left, y), QPointF(left, y + r));
    path.lineTo(left, y + o);
    path.lineTo(x, y + o + 11);
    path.lineTo(left, y + o + 22);
    path.lineTo(left, y + h - r);
    arcFromCorner(path, QPointF(left, y + h), QPointF(left + r, y + h));
    path.lineTo(x + w - r, y + h);
    arcFromCorner(path, QPointF(x + w, y + h), QPointF(x + w, y + h - r));
    path.lineTo(x + w, y + r);
    arcFromCorner(path, QPointF(x + w, y), QPointF(x + w - r, y));
    path.closeSubpath();
    return path;
}

// Built on first use and shared afterwards. The stripes lie half a pixel down in a tile one pixel
// high, so antialiasing leaves them at most half opaque.
const QImage &QMCALWindowView::patternImage()
{
    static const QImage pattern = [] {
        QImage image(6, 1, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(QRectF(0.5, 0.5, 2, 1), calibratedWhite(0.88));
        painter.fillRect(QRectF(2.5, 0.5, 1, 1), calibratedWhite(0.85));
        painter.fillRect(QRectF(3.5, 0.5, 3, 1), calibratedWhite(0.87));
        return image;
    }();
    return pattern;
}

void QMCALWindowView::drawBackgroundInRect(QPainter &painter, const QRectF &rect)
{
    // The pattern is partly transparent, so the plain fill has to come first. The shape comes from
    // the caller's clip.
    painter.fillRect(rect, calibratedWhite(0.95));
    painter.fillRect(rect, QBrush(patternImage()));
}

void QMCALWindowView::drawRect(QPainter &painter, const QRectF &)
{
    // Uses the full bounds, not the part to repaint, so the arrow and corners stay put in a
    // partial repaint.
    const QRectF r = QMDrawingUtilities::prepareRectForRoundedCorners(bounds());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.save();
    painter.setClipPath(bezierPathWithRoundRectInRect(r, 6, 24));
    drawBackgroundInRect(painter, r);
    painter.restore();
}

std::unique_ptr<ButtonCell> QMCALButtonCell::clone() const
{
    return std::unique_ptr<ButtonCell>(new QMCALButtonCell(*this));
}

void QMCALButtonCell::drawBezelWithFrame(QPainter &painter, const QRectF &f, const CellContext &)
{
    const QPainterPath path = RoundRectAdditions::bezierPathWithRoundRectInRect(
        QMDrawingUtilities::prepareRectForRoundedCorners(f), 2, RoundRectAllCorners);
    const bool pressed = isHighlighted();
    const double half = std::floor(f.height() / 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(path, Qt::IntersectClip);
    painter.fillRect(QRectF(f.x(), f.y(), f.width(), half), calibratedWhite(pressed ? 0.84 : 0.99));
    painter.fillRect(QRectF(f.x(), f.y() + half, f.width(), half),
                     calibratedWhite(pressed ? 0.8 : 0.95));
    painter.restore();
    // The outline is drawn once the clip is gone; inside it the outer half of the pen would be cut
    // off.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(calibratedWhite(0.57), 1));
    painter.drawPath(path);
    painter.restore();
}

QRectF QMCALButtonCell::drawTitle(QPainter &painter,
                                  const AttributedString &title,
                                  const QRectF &,
                                  const CellContext &view)
{
    const QSizeF size = attributedTitleSize(title, font());
    const QRectF b = view.bounds;
    // Centres in the view's bounds and ignores the frame: a title 41.5 wide in a button 100 wide
    // starts at floor(58.5 / 2) = 29.
    const QRectF rect(std::floor((b.width() - size.width()) / 2) + b.x(),
                      std::floor((b.height() - size.height()) / 2) + b.y(),
                      size.width(),
                      size.height());
    drawWithShadow(
        painter, NSShadowAdditions::etchedTextShadowWithColor(whiteColor()), [&](QPainter &p) {
            drawAttributedString(p, rect, title, font(), defaultTitleColor());
        });
    return rect;
}

QMCALButton::QMCALButton(QWidget *parent, BuildOrigin)
    : CellButton(std::make_unique<QMCALButtonCell>(), parent)
{
    cell()->setFont(systemFont(kSmallSystemFontSize));
}

std::unique_ptr<TextFieldCell> QMCALLabelTextFieldCell::clone() const
{
    return std::unique_ptr<TextFieldCell>(new QMCALLabelTextFieldCell(*this));
}

void QMCALLabelTextFieldCell::drawInteriorWithFrame(QPainter &painter,
                                                    const QRectF &frame,
                                                    const CellContext &view)
{
    // The qualified call reaches the base class's drawing; an unqualified one would enter this
    // override again without end.
    drawWithShadow(painter,
                   NSShadowAdditions::etchedTextShadowWithColor(whiteColor()),
                   [&](QPainter &p) { TextFieldCell::drawInteriorWithFrame(p, frame, view); });
}

QMCALLabelTextField::QMCALLabelTextField(QWidget *parent, BuildOrigin)
    : CellTextField(std::make_unique<QMCALLabelTextFieldCell>(), parent)
{
    setTextColor(calibratedWhite(0.45));
    setCellFont(boldSystemFont(11));
}

} // namespace kr::ui
