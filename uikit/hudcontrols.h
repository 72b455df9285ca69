#pragma once

// The controls of the HUD panels and sheets: a push button and check box
// drawn as a grey gradient pill, a slider with a round gradient knob, light
// text fields and text cells, and a dark striped table with its header and
// scroll view. Main thread.

#include "uikit/buttoncell.h"
#include "uikit/slidercell.h"
#include "uikit/textfieldcell.h"

#include <QHeaderView>
#include <QScrollArea>
#include <QTableView>

namespace kr::ui {

class QMHUDButtonCell : public ButtonCell
{
public:
    std::unique_ptr<ButtonCell> clone() const override;

    // Lighter 0.4 / darker 0.2, or 0.8 / 0.6 while pressed; from the lighter
    // to the darker in an unflipped view, the other way in a flipped one.
    Gradient innerGradient(bool flipped) const;

    void
    drawBezelWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    void drawImage(QPainter &painter,
                   const QImage &image,
                   const QRectF &frame,
                   const CellContext &view) override;
    QRectF drawTitle(QPainter &painter,
                     const AttributedString &title,
                     const QRectF &frame,
                     const CellContext &view) override;

    // The 18 x 18 check box image of the cell's state and size.
    QImage checkBoxImage(bool flipped) const;
};

class QMHUDButton : public CellButton
{
    Q_OBJECT

public:
    explicit QMHUDButton(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

class QMHUDSliderCell : public SliderCell
{
public:
    // A linear slider without tick marks gets a 12-point gradient knob.
    void drawKnob(QPainter &painter, const QRectF &knob) override;
};

class QMHUDSlider : public CellSlider
{
    Q_OBJECT

public:
    explicit QMHUDSlider(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

// A text field with light text (white 0.9) on the dark panels.
class QMHUDTextField : public CellTextField
{
    Q_OBJECT

public:
    explicit QMHUDTextField(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

// A text table cell: dark text (white 0.1) in the light selection bar of a
// HUD table, light text (white 0.9) elsewhere and in tables that show no
// selection.
class QMHUDTextFieldCell : public TextFieldCell
{
public:
    std::unique_ptr<TextFieldCell> clone() const override;
    void
    drawInteriorWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
};

// A dark table striped white 0.25 and 0.27 over its whole height, with a
// light gradient bar under each selected row. Its default cells are HUD text
// cells. Flipped.
class QMHUDTableView : public QTableView
{
    Q_OBJECT

public:
    explicit QMHUDTableView(QWidget *parent = nullptr);

    static QColor backgroundColor() { return calibratedWhite(0.25); }
    static QColor altRowColor() { return calibratedWhite(0.27); }

    // Once the table is in a window: light header titles, the HUD header,
    // and no focus ring. The table calls it when it is first shown.
    void viewWillMoveToWindow();
    bool showsFocusRing() const { return false; }
    // Row height plus vertical spacing between rows.
    double rowPitch() const;

    void drawBackgroundInClipRect(QPainter &painter, const QRectF &clip);
    virtual void highlightSelectionInClipRect(QPainter &painter, const QRectF &clip);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
};

class QMHUDTableViewNoHighlite : public QMHUDTableView
{
    Q_OBJECT

public:
    using QMHUDTableView::QMHUDTableView;
    void highlightSelectionInClipRect(QPainter &, const QRectF &) override {}
};

// A header of grey gradient sections with a one-point gap between columns
// and light titles.
class QMHUDTableHeaderView : public QHeaderView
{
    Q_OBJECT

public:
    explicit QMHUDTableHeaderView(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const override;
};

// A scroll view that paints white 0.6 behind its content only when it has
// a border.
class QMHUDScrollView : public QScrollArea
{
    Q_OBJECT

public:
    explicit QMHUDScrollView(QWidget *parent = nullptr);
    static QColor backgroundColor() { return calibratedWhite(0.6); }
    bool hasBorder() const { return frameShape() != QFrame::NoFrame; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace kr::ui
