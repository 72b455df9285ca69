#pragma once

// The round help button: a light disc with a thin grey rim and a dark
// question mark, drawn as shapes (no font is involved), darker while
// pressed and faded while disabled. The question mark keeps its size and
// the disc takes the largest square that fits the frame, centred. Its
// action opens the help of whatever it belongs to.

#include "uikit/buttoncell.h"

namespace kr::ui {

class QMHelpButtonCell : public ButtonCell
{
public:
    // The button's size in points, as the desktop's help buttons have it.
    static constexpr int kSize = 21;

    QMHelpButtonCell();
    std::unique_ptr<ButtonCell> clone() const override;
    void
    drawBezelWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    void drawInteriorWithFrame(QPainter &, const QRectF &, const CellContext &) override {}
};

class QMHelpButton : public CellButton
{
    Q_OBJECT

public:
    explicit QMHelpButton(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
    QSize sizeHint() const override;
};

} // namespace kr::ui
