/*
 * Draws one frame of the animation from the input ports and the time alone, in a style fixed at
 * construction. renderFrame splits the string list into status lines and names, lays out the
 * status lines first and gives the height left below them to the drifting names or, when there are
 * none, to drawSpace. No position is stored between frames: a name's place, opacity and turn in
 * the list are worked out again from the time. The function at the end makes both styles available
 * by name.
 */
#include "app/tools/filetexts/filetextscomposition.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace kr::app {

namespace {

// Seconds a name takes to cross the lower part of the view.
constexpr double kCrossingSeconds = 6.0;
// Names on the way at once.
constexpr int kNamesInFlight = 5;

} // namespace

FileTextsComposition::FileTextsComposition(Style style)
    : m_style(style)
{
    addInputPort("StringArray", QVariantList());
    addInputPort("StatusLines", 3);
    addInputPort("Percentage", 0.0);
    // The motion follows the time passed to renderFrame, not a count of frames, so this cap
    // changes the smoothness and not the speed.
    setMaxFrameRate(30);
}

void FileTextsComposition::renderFrame(QPainter &painter, const QSizeF &size, double time)
{
    const double w = size.width(), h = size.height();
    painter.save();
    // The canvas is y-up; text is drawn in a y-down frame.
    painter.translate(0, h);
    painter.scale(1, -1);
    QLinearGradient background(0, 0, 0, h);
    background.setColorAt(0, QColor(40, 44, 52));
    background.setColorAt(1, QColor(12, 13, 16));
    painter.fillRect(QRectF(0, 0, w, h), background);

    QStringList lines;
    for (const QVariant &v : valueForInputKey("StringArray").toList())
        lines << v.toString();
    // A list shorter than "StatusLines" is all status: two strings with the default of 3 give two
    // status lines and no names.
    const int statusCount = std::min<int>(valueForInputKey("StatusLines").toInt(), lines.size());
    const QStringList status = lines.mid(0, statusCount);
    const QStringList names = lines.mid(statusCount);

    QFont font = painter.font();
    // A view 200 high gets 14 pixel text; one 100 high would get 7 and is held at 10.
    font.setPixelSize(std::max(10, int(h / 14)));
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    // drawText places the baseline, so the ascent is added to keep the first line's tops inside
    // the view.
    double y = metrics.ascent() + 6;
    painter.setPen(QColor(235, 235, 235));
    for (const QString &line : status) {
        painter.drawText(QPointF(12, y), metrics.elidedText(line, Qt::ElideRight, w - 24));
        y += metrics.height();
    }
    // After the loop y is the baseline the next status line would have had, so the lower part
    // starts clear of the last line's descenders.
    const double top = y + 4;
    const double bottom = h - 8;
    // The progress line under the status lines.
    const double fraction = std::clamp(valueForInputKey("Percentage").toDouble(), 0.0, 1.0);
    painter.fillRect(QRectF(12, top - 3, (w - 24) * fraction, 2), QColor(90, 160, 255));

    if (names.isEmpty() && bottom > top + 8)
        drawSpace(painter, QRectF(12, top + 4, w - 24, bottom - top - 4), fraction);
    if (!names.isEmpty() && bottom > top) {
        for (int k = 0; k < kNamesInFlight; ++k) {
            // Slots are a fifth of a crossing apart. At 3 s the phases are 0.5, 0.7, 0.9, 1.1 and
            // 1.3, giving the indexes 0, 1, 2, 8 and 9; with three names these wrap to 0, 1, 2, 2
            // and 0. A slot changes its name only when t returns to 0, where the name is fully
            // transparent, so the change is not seen. Time must not be negative, or the index
            // would be too.
            const double phase = time / kCrossingSeconds + double(k) / kNamesInFlight;
            const int index = int(std::floor(phase)) * kNamesInFlight + k;
            const QString name = names[index % names.size()];
            const double t = phase - std::floor(phase); // 0..1 across the view
            const double ny = bottom - t * (bottom - top);
            const double alpha = std::sin(t * M_PI);
            if (m_style == Style::Duplicate) {
                // The original starts at 16 and ends by w / 2 - 14, short of the arrow; the copy
                // has the same width on the other side.
                const QString shown = metrics.elidedText(name, Qt::ElideMiddle, w / 2 - 30);
                painter.setPen(QColor(200, 220, 255, int(255 * alpha)));
                painter.drawText(QPointF(16, ny), shown);
                // The copy appears once the original is half way.
                const double copied = std::clamp((t - 0.3) / 0.4, 0.0, 1.0);
                // The copy is invisible up to t = 0.3 and as strong as the original from 0.7; at
                // 0.5 its alpha is 127.
                painter.setPen(QColor(160, 255, 180, int(255 * alpha * copied)));
                painter.drawText(QPointF(w / 2 + 14, ny), shown);
                painter.setPen(QColor(120, 120, 140, int(160 * alpha)));
                painter.drawText(QPointF(w / 2 - 8, ny), QStringLiteral("\u2192"));
            } else {
                const QString shown = metrics.elidedText(name, Qt::ElideMiddle, w - 40);
                const double cutter = top + (bottom - top) * 0.5;
                const double textWidth = metrics.horizontalAdvance(shown);
                const double x = (w - textWidth) / 2;
                if (ny > cutter) {
                    painter.setPen(QColor(255, 220, 200, int(255 * alpha)));
                    painter.drawText(QPointF(x, ny), shown);
                } else {
                    // Past the cutter: vertical strips that drift apart.
                    const double spread = (cutter - ny) / std::max(1.0, cutter - top);
                    // The spread runs from 0 at the cutter to 1 at the top. The divisor is at
                    // least 1, so a very low view cannot divide by zero.
                    const int strips = 8;
                    for (int s = 0; s < strips; ++s) {
                        const double sx = x + textWidth * s / strips;
                        painter.save();
                        painter.setClipRect(QRectF(sx,
                                                   ny - metrics.ascent() - 2,
                                                   textWidth / strips + 0.5,
                                                   metrics.height() + 4));
                        painter.translate((s - strips / 2.0) * spread * 6, spread * (s % 3) * 4);
                        painter.setPen(
                            QColor(255, 160, 120, int(255 * alpha * (1.0 - spread * 0.7))));
                        painter.drawText(QPointF(x, ny), shown);
                        painter.restore();
                    }
                }
                painter.setPen(QColor(255, 90, 60, 180));
                painter.drawLine(QPointF(20, cutter), QPointF(w - 20, cutter));
            }
        }
    }
    painter.restore();
}

void FileTextsComposition::drawSpace(QPainter &painter, const QRectF &area, double fraction) const
{
    // The space as rows of blocks, filled in reading order as far as the
    // work has come: copied (green) or overwritten (red-orange).
    constexpr double kCell = 10;
    const int columns = std::max(1, int(area.width() / kCell));
    const int rows = std::max(1, int(area.height() / kCell));
    const int cells = columns * rows;
    // The small addition makes up for rounding: 0.29 of 100 blocks comes out just under 29 and
    // would lose a block. A quarter of 450 blocks is 112.5, so 112 are done.
    const int done = int(std::floor(fraction * cells + 1e-9));
    const QColor doneColour
        = m_style == Style::Duplicate ? QColor(110, 200, 130) : QColor(235, 110, 70);
    const QColor waitingColour(70, 76, 88);
    const double left = area.left() + (area.width() - columns * kCell) / 2;
    for (int i = 0; i < cells; ++i) {
        const QRectF cell(left + (i % columns) * kCell, area.top() + (i / columns) * kCell, 8, 8);
        painter.fillRect(cell, i < done ? doneColour : waitingColour);
    }
}

void registerFileTextsCompositions()
{
    if (!ui::CompositionRegistry::contains("duplicate"))
        ui::CompositionRegistry::registerComposition("duplicate", [] {
            return std::make_unique<FileTextsComposition>(FileTextsComposition::Style::Duplicate);
        });
    if (!ui::CompositionRegistry::contains("shred"))
        ui::CompositionRegistry::registerComposition("shred", [] {
            return std::make_unique<FileTextsComposition>(FileTextsComposition::Style::Shred);
        });
}

} // namespace kr::app
