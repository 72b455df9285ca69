#pragma once

// The legend under the block map: a faint framed box holding one colour
// swatch per kind of block. A swatch shows its colour as a small diagonal
// gradient towards a darker shade and cannot be clicked. Unflipped.

#include "uikit/kitview.h"
#include "uikit/style.h"

#include <optional>

namespace kr::ui {

class KRLegendView : public KitView
{
public:
    explicit KRLegendView(QWidget *parent = nullptr);

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
};

class KRLegendColorView : public KitView
{
public:
    // A swatch is never enabled: clicks do nothing.
    explicit KRLegendColorView(QWidget *parent = nullptr);

    std::optional<QColor> color() const { return m_color; }
    // Rebuilds the gradient from the colour to the colour less 0.1 in each
    // component (which may go below 0) and redisplays.
    void setColor(const QColor &color);
    const std::optional<Gradient> &gradient() const { return m_gradient; }

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;

private:
    std::optional<QColor> m_color;
    std::optional<Gradient> m_gradient;
};

} // namespace kr::ui
