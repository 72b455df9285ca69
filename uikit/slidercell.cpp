/*
 * Paints a horizontal or circular slider and connects that painting to a Qt slider. At each paint
 * the widget copies its value, enabled state and pressed state into the cell, then hands it the
 * widget's rectangle. The cell stores that rectangle, and the track and knob geometry is worked
 * out from it, so the frame must be set before either is asked for.
 */
#include "uikit/slidercell.h"

#include "uikit/drawinghelpers.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kr::ui {

SliderCell::~SliderCell() = default;

QRectF SliderCell::trackRect() const
{
    const double height = 5.0;
    double y = m_frame.y() + std::floor((m_frame.height() - height) / 2);
    // Tick marks take the bottom of the frame, so the track moves up to a fixed offset instead of
    // being centred.
    if (m_tickMarks > 0)
        y = m_frame.y() + 4;
    return QRectF(m_frame.x() + 2, y, m_frame.width() - 4, height);
}

QRectF SliderCell::knobRectFlipped(bool) const
{
    // The knob's left edge travels the width less one knob, so the knob stays inside at both ends:
    // width 115 and fraction 0.25 give a travel of 100 and x = 25.
    const double travel = std::max(0.0, m_frame.width() - kKnobSize);
    const double x = m_frame.x() + std::round(travel * std::clamp(m_fraction, 0.0, 1.0));
    const QRectF track = trackRect();
    const double y = std::floor(track.center().y() - kKnobSize / 2);
    return QRectF(x, y, kKnobSize, kKnobSize);
}

void SliderCell::drawBarInside(QPainter &painter, const QRectF &track, bool)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(calibratedWhite(0.5), 1));
    painter.setBrush(calibratedWhite(0.8));
    painter.drawRoundedRect(QMDrawingUtilities::prepareRectForRoundedCorners(track), 2, 2);
    painter.restore();
}

void SliderCell::drawKnob(QPainter &painter, const QRectF &knob)
{
    drawStandardKnob(painter, knob);
}

void SliderCell::drawStandardKnob(QPainter &painter, const QRectF &knob)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(calibratedWhite(0.45), 1));
    painter.setBrush(m_highlighted ? calibratedWhite(0.85) : whiteColor());
    // The half-unit inset keeps the 1-wide outline within the knob's rectangle.
    painter.drawEllipse(knob.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.restore();
}

void SliderCell::drawCircular(QPainter &painter)
{
    const double side = std::min(m_frame.width(), m_frame.height()) - 2;
    const QRectF dial(m_frame.x() + (m_frame.width() - side) / 2,
                      m_frame.y() + (m_frame.height() - side) / 2,
                      side,
                      side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(calibratedWhite(0.45), 1));
    painter.setBrush(whiteColor());
    painter.drawEllipse(dial);
    const double angle = m_fraction * 2 * M_PI;
    // Zero points straight up and the dot moves clockwise, as y grows downward: fraction 0.25
    // gives (1, 0), the right side.
    const QPointF dot = dial.center() + QPointF(std::sin(angle), -std::cos(angle)) * (side / 2 - 5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(calibratedWhite(0.3));
    painter.drawEllipse(dot, 2, 2);
    painter.restore();
}

void SliderCell::drawWithFrame(QPainter &painter, const QRectF &frame, bool flipped)
{
    m_frame = frame;
    if (m_type == SliderType::Circular) {
        drawCircular(painter);
        return;
    }
    const QRectF track = trackRect();
    drawBarInside(painter, track, flipped);
    if (m_tickMarks > 0) {
        painter.save();
        painter.setPen(QPen(calibratedWhite(0.4), 1));
        // Marks span the path of the knob's centre, so they line up with it: width 115 with 5
        // marks gives x = 7.5, 32.5, 57.5, 82.5 and 107.5. A single mark sits in the middle, which
        // also avoids dividing by zero.
        const double first = frame.x() + kKnobSize / 2;
        const double span = frame.width() - kKnobSize;
        for (int i = 0; i < m_tickMarks; ++i) {
            const double x
                = std::floor(first + (m_tickMarks == 1 ? span / 2 : span * i / (m_tickMarks - 1)))
                  + 0.5;
            painter.drawLine(QPointF(x, frame.bottom() - 5), QPointF(x, frame.bottom() - 1));
        }
        painter.restore();
    }
    drawKnob(painter, knobRectFlipped(flipped));
}

// The cell must not be null: the setters and painting use it unchecked.
CellSlider::CellSlider(std::unique_ptr<SliderCell> cell, QWidget *parent)
    : QSlider(Qt::Horizontal, parent)
    , m_cell(std::move(cell))
{}

CellSlider::~CellSlider() = default;

void CellSlider::setNumberOfTickMarks(int count)
{
    m_cell->setNumberOfTickMarks(std::max(0, count));
    setTickPosition(count > 0 ? QSlider::TicksBelow : QSlider::NoTicks);
    update();
}

void CellSlider::setSliderType(SliderType type)
{
    m_cell->setSliderType(type);
    update();
}

void CellSlider::paintEvent(QPaintEvent *)
{
    const int span = maximum() - minimum();
    // An empty range counts as the minimum, avoiding a division by zero.
    m_cell->setFraction(span > 0 ? double(value() - minimum()) / span : 0.0);
    m_cell->setEnabled(isEnabled());
    m_cell->setHighlighted(isSliderDown());
    QPainter painter(this);
    if (!isEnabled())
        painter.setOpacity(0.5);
    m_cell->drawWithFrame(painter, QRectF(rect()), true);
}

} // namespace kr::ui
