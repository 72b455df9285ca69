#pragma once

// A small round button showing a white magnifying glass on a dark,
// translucent disc, where the user can reveal an item. The cell draws the
// whole look as its bezel; it has no image or title. Also used as a table
// cell through ButtonCellDelegate.

#include "uikit/buttoncell.h"

namespace kr::ui {

class QMRevealButtonCell : public ButtonCell
{
public:
    QMRevealButtonCell();
    std::unique_ptr<ButtonCell> clone() const override;
    void
    drawBezelWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    void drawInteriorWithFrame(QPainter &, const QRectF &, const CellContext &) override {}
};

class QMRevealButton : public CellButton
{
    Q_OBJECT

public:
    explicit QMRevealButton(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

} // namespace kr::ui
