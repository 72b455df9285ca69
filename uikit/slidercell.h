#pragma once

// The painter behind the kit's sliders, and a slider drawn by it. A slider
// lays out y-down (flipped) like the platform's; it runs horizontally.
// The base cell draws the platform's plain track and knob.

#include "uikit/buttoncell.h"

#include <QSlider>

namespace kr::ui {

enum class SliderType { Linear, Circular };

class SliderCell
{
public:
    static constexpr double kKnobSize = 15.0;

    virtual ~SliderCell();

    // What the slider tells the cell before each drawing.
    QRectF frame() const { return m_frame; }
    void setFrame(const QRectF &frame) { m_frame = frame; }
    // The value's position between the minimum (0) and the maximum (1).
    double fraction() const { return m_fraction; }
    void setFraction(double fraction) { m_fraction = fraction; }
    int numberOfTickMarks() const { return m_tickMarks; }
    void setNumberOfTickMarks(int count) { m_tickMarks = count; }
    SliderType sliderType() const { return m_type; }
    void setSliderType(SliderType type) { m_type = type; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool highlighted) { m_highlighted = highlighted; }

    // The track's rectangle in the frame.
    QRectF trackRect() const;
    virtual QRectF knobRectFlipped(bool flipped) const;
    virtual void drawBarInside(QPainter &painter, const QRectF &track, bool flipped);
    virtual void drawKnob(QPainter &painter, const QRectF &knob);
    // Track, tick marks and knob (a circular slider: its dial).
    void drawWithFrame(QPainter &painter, const QRectF &frame, bool flipped);

protected:
    void drawStandardKnob(QPainter &painter, const QRectF &knob);

private:
    void drawCircular(QPainter &painter);

    QRectF m_frame;
    double m_fraction = 0.0;
    int m_tickMarks = 0;
    SliderType m_type = SliderType::Linear;
    bool m_enabled = true;
    bool m_highlighted = false;
};

class CellSlider : public QSlider
{
    Q_OBJECT

public:
    CellSlider(std::unique_ptr<SliderCell> cell, QWidget *parent = nullptr);
    ~CellSlider() override;

    SliderCell *cell() const { return m_cell.get(); }
    void setNumberOfTickMarks(int count);
    void setSliderType(SliderType type);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::unique_ptr<SliderCell> m_cell;
};

} // namespace kr::ui
