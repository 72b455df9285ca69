#include "app/tools/defragpane/defragcomposition.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kr::app {

DefragComposition::DefragComposition()
{
    addInputPort("ImageArray", QVariantList());
    addInputPort("Percentage", 0.0);
    // One image set is shown for a cycle; the next is wanted when it ends.
    addOutputPort("CycleLength", kCycleLength);
    addOutputPort("NextUpdate", 0.0);
}

void DefragComposition::renderFrame(QPainter &p, const QSizeF &size, double time)
{
    setOutputValue("NextUpdate", kCycleLength - std::fmod(std::max(time, 0.0), kCycleLength));
    const QVariantList images = valueForInputKey("ImageArray").toList();
    const double fraction = std::clamp(valueForInputKey("Percentage").toDouble(), 0.0, 1.0);
    p.save();
    p.fillRect(QRectF(QPointF(0, 0), size), QColor(24, 26, 30));
    // y-up canvas: flip once so the pictures read top-down.
    p.translate(0, size.height());
    p.scale(1, -1);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);

    const double side = std::min(size.width() * 0.55, size.height()) * 0.9;
    const QPointF centre(size.width() * 0.3, size.height() / 2);
    // The platter turns slowly.
    p.save();
    p.translate(centre);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 64, 72));
    p.drawEllipse(QPointF(0, 0), side / 2, side / 2);
    if (!images.isEmpty()) {
        const QImage platter = images.front().value<QImage>();
        if (!platter.isNull()) {
            p.rotate(std::fmod(time * 20.0, 360.0));
            p.drawImage(QRectF(-side / 2, -side / 2, side, side), platter);
        }
    }
    p.restore();
    // The progress ring around it.
    p.setPen(QPen(QColor(127, 208, 108), 4));
    p.setBrush(Qt::NoBrush);
    const QRectF ring(centre.x() - side / 2 - 6, centre.y() - side / 2 - 6, side + 12, side + 12);
    p.drawArc(ring, 90 * 16, int(-360 * 16 * fraction));

    // The four windows of the latest move: source before/after, destination
    // before/after, stacked at the right.
    const double stripW = size.width() * 0.3;
    const double stripH = stripW / 4;
    const double x = size.width() * 0.64;
    for (int i = 1; i < 5 && i < images.size(); ++i) {
        const QImage strip = images.at(i).value<QImage>();
        const QRectF frame(x, size.height() * 0.12 + (i - 1) * (stripH + 10), stripW, stripH);
        p.fillRect(frame, QColor(40, 44, 50));
        if (!strip.isNull())
            p.drawImage(frame, strip);
    }
    p.restore();
}

} // namespace kr::app
