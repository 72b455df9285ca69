#pragma once

// A small round button with a cross: closes HUD panels and the file
// operation view, and, as a table cell, removes a row. The cell draws a disc
// of its set size (or as large as fits the frame) and a cross inside it.

#include "uikit/buttoncell.h"

#include <optional>

namespace kr::ui {

class QMStopButtonCell : public ButtonCell
{
public:
    QMStopButtonCell();
    std::unique_ptr<ButtonCell> clone() const override;

    // The disc's size; the zero size fits the disc to the frame.
    QSizeF size() const { return m_size; }
    void setSize(const QSizeF &size) { m_size = size; }
    // Draw only while pressed, or in a table only in the selected row.
    bool onlyDrawsWhenHighlighted() const { return m_onlyDrawWhenHighlighted; }
    void setOnlyDrawsWhenHighlighted(bool only) { m_onlyDrawWhenHighlighted = only; }
    void setFillColor(const QColor &color) { m_fillColor = color; }
    void setStrokeColor(const QColor &color) { m_strokeColor = color; }
    void setHighlightedFillColor(const QColor &color) { m_highlightedFillColor = color; }
    std::optional<QColor> fillColor() const { return m_fillColor; }
    std::optional<QColor> strokeColor() const { return m_strokeColor; }
    std::optional<QColor> highlightedFillColor() const { return m_highlightedFillColor; }

    void
    drawBezelWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    void drawInteriorWithFrame(QPainter &, const QRectF &, const CellContext &) override {}

private:
    QSizeF m_size{0, 0};
    bool m_onlyDrawWhenHighlighted = false;
    std::optional<QColor> m_fillColor;
    std::optional<QColor> m_strokeColor;
    std::optional<QColor> m_highlightedFillColor;
};

class QMStopButton : public CellButton
{
    Q_OBJECT

public:
    explicit QMStopButton(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
    QMStopButtonCell *stopCell() const { return static_cast<QMStopButtonCell *>(cell()); }
};

} // namespace kr::ui
