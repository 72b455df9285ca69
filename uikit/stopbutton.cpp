/*
 * Paints a translucent disc with a cross over it as the bezel of an image-only button cell. The
 * whole picture is drawn in the bezel step, which reads the cell's size and colours afresh each
 * time and fills in defaults for those left unset. The button itself only creates the cell and
 * hands its ownership to the base class.
 */
#include "uikit/stopbutton.h"

#include <QPainter>
#include <QPainterPath>

namespace kr::ui {

QMStopButtonCell::QMStopButtonCell()
{
    setImagePosition(CellImagePosition::ImageOnly);
    setBezelStyle(BezelRegularSquare);
}

// A field missing from this list would fall back to its default in the clone, so new fields must
// be added here.
std::unique_ptr<ButtonCell> QMStopButtonCell::clone() const
{
    auto copy = std::make_unique<QMStopButtonCell>();
    copy->m_fillColor = m_fillColor;
    copy->m_strokeColor = m_strokeColor;
    copy->m_highlightedFillColor = m_highlightedFillColor;
    copy->m_size = m_size;
    copy->m_onlyDrawWhenHighlighted = m_onlyDrawWhenHighlighted;
    copy->setAction(action());
    return copy;
}

void QMStopButtonCell::drawBezelWithFrame(QPainter &painter,
                                          const QRectF &frame,
                                          const CellContext &view)
{
    const bool pressed = isHighlighted();
    if (!pressed && m_onlyDrawWhenHighlighted && !(view.inTable && view.rowSelected))
        return;
    double dw = m_size.width();
    double dh = m_size.height();
    if (m_size.isNull()) {
        dw = float(std::min(frame.width(), frame.height()));
        dh = dw;
    }
    const QRectF disc(frame.x() + std::floor((frame.width() - dw) / 2),
                      frame.y() + std::floor((frame.height() - dh) / 2),
                      dw,
                      dh);
    QColor fill = pressed ? calibratedWhite(0.0, 0.4) : calibratedWhite(0.3, 0.4);
    // A pressed cell without its own pressed colour takes the normal fill colour, so the pressed
    // default shows only when neither is set.
    if (pressed && m_highlightedFillColor)
        fill = *m_highlightedFillColor;
    else if (m_fillColor)
        fill = *m_fillColor;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath oval;
    oval.addEllipse(disc);
    painter.fillPath(oval, fill);

    const QPointF c = disc.center();
    // Both strokes take their reach from the width: a disc 16 wide gets arms of 4 each way from
    // the centre and a pen 2 wide.
    const double arm = float(float(dw / 2) / 2);
    QPen pen(m_strokeColor.value_or(whiteColor()), float(dw * 0.125));
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawLine(c + QPointF(-arm, arm), c + QPointF(arm, -arm));
    painter.drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
    painter.restore();
}

QMStopButton::QMStopButton(QWidget *parent, BuildOrigin)
    : CellButton(std::make_unique<QMStopButtonCell>(), parent)
{}

} // namespace kr::ui
