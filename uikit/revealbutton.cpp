/*
 * Draws a round button as a translucent disc with a magnifying glass, in either y direction. The
 * disc fills the shorter side of the frame and is centred along the longer one.
 */
#include "uikit/revealbutton.h"

#include <QPainter>

#include <cmath>

namespace kr::ui {

QMRevealButtonCell::QMRevealButtonCell()
{
    setImagePosition(CellImagePosition::ImageOnly);
    setBezelStyle(BezelRegularSquare);
}

std::unique_ptr<ButtonCell> QMRevealButtonCell::clone() const
{
    // Copying as this class keeps its drawing in the copy.
    return std::unique_ptr<ButtonCell>(new QMRevealButtonCell(*this));
}

void QMRevealButtonCell::drawBezelWithFrame(QPainter &painter,
                                            const QRectF &f,
                                            const CellContext &view)
{
    const double s = float(std::min(f.width(), f.height()));
    const double left = std::floor((f.width() - s) / 2) + f.x();
    const double bottom = std::floor((f.height() - s) / 2) + f.y();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(calibratedWhite(0, isHighlighted() ? 0.5 : 0.3));
    painter.drawEllipse(QRectF(left, bottom, s, s));

    const double lx = left + 2;
    // "bottom" is the smaller y, which is the top edge when flipped. In a flipped disc 16 high the
    // lens covers 4 to 11, leaving 5 below it. Lens and handle keep their size whatever the
    // disc's.
    const double ly = view.flipped ? bottom + s - 5 - 7 : bottom + 5;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(whiteColor(), 1));
    painter.drawEllipse(QRectF(lx, ly, 7, 7));
    const double y1 = view.flipped ? ly + 7 - 1 : ly + 1;
    const double y2 = view.flipped ? ly + 7 + 2 : ly - 2;
    painter.setPen(QPen(whiteColor(), 1.5));
    painter.drawLine(QPointF(lx + 7 - 1, y1), QPointF(lx + 7 + 2, y2));
    painter.restore();
}

QMRevealButton::QMRevealButton(QWidget *parent, BuildOrigin)
    : CellButton(std::make_unique<QMRevealButtonCell>(), parent)
{}

} // namespace kr::ui
