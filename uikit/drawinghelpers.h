#pragma once

// Small drawing operations the kit's controls share: rounded rectangles with
// a choice of corners, strokes that stay inside a path, the etched-text
// shadow, the check mark, pixel alignment for crisp one-pixel strokes, and
// the three-part button image. Stateless; main thread, during drawing. All
// coordinates are those of the painter (the view's own, see KitView).

#include "uikit/style.h"

#include <QImage>
#include <QPainterPath>
#include <QRectF>

class QPainter;
class QWidget;

namespace kr::ui {

// Corner mask bits of a rounded rectangle, by the corner's coordinates in
// the path's own space. In a y-up view maxY is the top.
enum RoundRectCorner : unsigned {
    RoundRectNoCorner = 1,
    RoundRectMinXMaxY = 2,
    RoundRectMaxXMaxY = 4,
    RoundRectMinXMinY = 8,
    RoundRectMaxXMinY = 16,
    RoundRectAllCorners = 30,
};

class RoundRectAdditions
{
public:
    // A closed path of `rect` whose corners named in `corners` are rounded
    // with `radius`. A mask of 0 gives the plain rectangle; a mask without
    // any corner bit (1) a rectangle built of lines.
    static QPainterPath
    bezierPathWithRoundRectInRect(const QRectF &rect, float radius, unsigned corners);
    // Appends a line to `first` and one from there to `second`.
    static void lineToPoint(QPainterPath &path, const QPointF &first, const QPointF &second);
    // Strokes `path` with the painter's pen so that the whole stroke, of the
    // pen's width, lies inside the path; clipped to `rect` as well when it
    // has a width and a height. The painter is left as it was.
    static void
    strokeInsideWithinRect(QPainter &painter, const QPainterPath &path, const QRectF &rect);
    static void strokeInside(QPainter &painter, const QPainterPath &path)
    {
        strokeInsideWithinRect(painter, path, QRectF());
    }
};

class NSShadowAdditions
{
public:
    // The vertical offset of an etched text shadow: one point down.
    static double etchedTextShadowOffsetY();
    // A new shadow: blur 0, `color`, offset (0, etchedTextShadowOffsetY()).
    static Shadow etchedTextShadowWithColor(const QColor &color);
};

class QMDrawingUtilities
{
public:
    // The check mark with its origin at (0, 0): 10.5 wide, 11 high.
    static QPainterPath checkmarkPath();
    // Fills the check mark placed at `point` with the painter's brush.
    static void drawCheckmarkAtPoint(QPainter &painter, const QPointF &point);
    // `rect` moved onto pixel centres and shrunk by one, for a crisp
    // one-point stroke: (floor(x) + 0.5, floor(y) + 0.5, w - 1, h - 1).
    static QRectF prepareRectForRoundedCorners(const QRectF &rect);
};

class GraphicsHelper
{
public:
    // An image of the button's size holding the left cap, the stretched
    // centre and the right cap side by side; caps are optional (null).
    static QImage getButtonImageWithLeft(const QImage *left,
                                         const QImage *right,
                                         const QImage &center,
                                         const QWidget *button);
};

} // namespace kr::ui
