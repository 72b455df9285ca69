#pragma once

// Small helpers of the control tests: drawing a cell into an image, and
// finding the colour of solid text (a full block glyph) in an image.

#include "kittest.h"
#include "uikit/buttoncell.h"

#include <QPainter>

#include <functional>

namespace kr::ui::test {

// A transparent image of `size` with `draw` run on a y-down painter.
inline QImage drawInto(const QSize &size, const std::function<void(QPainter &)> &draw)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter);
    return image;
}

// The most opaque pixel inside `area` (the whole image when empty); ties go
// to the first found, row by row.
inline QColor strongestPixel(const QImage &image, QRect area = QRect())
{
    if (area.isEmpty())
        area = image.rect();
    QColor best(0, 0, 0, 0);
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > best.alpha())
                best = c;
        }
    return best;
}

// The first and last rows (y-down) holding a pixel of `color` (within 2
// levels), or (-1, -1).
inline std::pair<int, int> rowsOf(const QImage &image, const QColor &color)
{
    int first = -1;
    int last = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (colorNear(image.pixelColor(x, y), color)) {
                if (first < 0)
                    first = y;
                last = y;
                break;
            }
    return {first, last};
}

// A full block: text whose pixels are all of the text's colour.
inline const QString kBlock = QStringLiteral("\u2588\u2588");

} // namespace kr::ui::test
