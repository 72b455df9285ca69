/*
 * Paints two pictures of a disk, before and after a partition shift, as concentric rings growing
 * outward from a white hub in row order. The current rows give the first picture, and the list
 * computed by shiftAfterList gives the second. Both go through the same ring drawing, which also
 * reports the moving ring's radii for the caller.
 */
#include "app/tools/repartition/shiftimages.h"

#include <QPainter>
#include <QPainterPath>

namespace kr::repartition {

namespace {

QImage hubImage()
{
    QImage image(kShiftImageSide, kShiftImageSide, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so it must be cleared before painting.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    const QPointF centre(kShiftImageSide / 2.0, kShiftImageSide / 2.0);
    painter.drawEllipse(centre, kShiftHubRadius, kShiftHubRadius);
    return image;
}

// Draws the rows as rings; answers the moving ring's radii.
std::pair<double, double>
drawRings(QImage &image, const Rows &rows, int moving, int64_t deviceBlocks)
{
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QPointF centre(kShiftImageSide / 2.0, kShiftImageSide / 2.0);
    // Stays zero when `moving` matches no row.
    std::pair<double, double> radii{0, 0};
    double inner = kShiftHubRadius;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Radial width, not area, follows size: half the device's blocks take 84 of the 168 units.
        const double width
            = deviceBlocks > 0 ? kShiftRingSpan * double(rows[i].size) / double(deviceBlocks) : 0;
        const double outer = inner + width;
        double alpha = 0.5;
        if (int(i) == moving)
            alpha = 1.0;
        else if (rows[i].type == "Apple_Free")
            alpha = 0.2;
        QPainterPath ring;
        // Odd-even filling leaves the inner circle open, so translucent rings don't tint the hub
        // or rings inside them.
        ring.setFillRule(Qt::OddEvenFill);
        ring.addEllipse(centre, outer, outer);
        ring.addEllipse(centre, inner, inner);
        painter.fillPath(ring, QColor::fromRgbF(1, 1, 1, float(alpha)));
        if (int(i) == moving)
            radii = {inner, outer};
        inner = outer;
    }
    return radii;
}

} // namespace

ShiftImages createShiftAnimationImages(const Rows &rows,
                                       int selectedRow,
                                       int64_t deviceBlocks,
                                       bool up,
                                       const ShiftLimits &limits,
                                       const ShiftPreview &preview)
{
    ShiftImages images;
    images.before = hubImage();
    images.after = hubImage();
    const auto before = drawRings(images.before, rows, selectedRow, deviceBlocks);
    const ShiftAfterList after = shiftAfterList(rows, selectedRow, up, limits, preview);
    const auto moved = drawRings(images.after, after.rows, after.moved, deviceBlocks);
    // 255 is hub plus span (87 + 168); a first row filling half the device gives 87/255 and
    // 171/255.
    images.numbers
        = {before.first / 255, before.second / 255, moved.first / 255, moved.second / 255};
    return images;
}

} // namespace kr::repartition
