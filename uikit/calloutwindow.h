#pragma once

// The callout: a light, pinstriped speech-bubble window with a pointer on
// its left edge for short hints next to a control, with its small two-tone
// button and etched grey label. Main thread.

#include "uikit/buttoncell.h"
#include "uikit/kitview.h"
#include "uikit/kitwindow.h"
#include "uikit/textfieldcell.h"

#include <QPainterPath>

namespace kr::ui {

// Frameless and transparent whatever style is asked for; can become active.
class QMCALWindow : public KitWindow
{
    Q_OBJECT

public:
    QMCALWindow(const QRectF &contentRect, unsigned styleMask, QWidget *parent = nullptr);
};

// The bubble. Its left 16 points hold the pointer, whose tip lies
// `arrowYOffset` + 11 points above the bottom edge. Unflipped.
class QMCALWindowView : public KitView
{
public:
    explicit QMCALWindowView(QWidget *parent = nullptr);

    bool isOpaque() const { return false; }
    static QPainterPath
    bezierPathWithRoundRectInRect(const QRectF &rect, float radius, float arrowYOffset);
    // White 0.95 under fine vertical pinstripes.
    void drawBackgroundInRect(QPainter &painter, const QRectF &rect);
    // The 6 x 1 pinstripe pattern, made once per process.
    static const QImage &patternImage();

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
};

// Two halves, white 0.99 over 0.95 (0.84 over 0.8 while pressed), a 0.57
// outline, and the etched title centred in the whole control.
class QMCALButtonCell : public ButtonCell
{
public:
    std::unique_ptr<ButtonCell> clone() const override;
    void
    drawBezelWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    QRectF drawTitle(QPainter &painter,
                     const AttributedString &title,
                     const QRectF &frame,
                     const CellContext &view) override;
};

class QMCALButton : public CellButton
{
    Q_OBJECT

public:
    explicit QMCALButton(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

// Text with a white etched shadow.
class QMCALLabelTextFieldCell : public TextFieldCell
{
public:
    std::unique_ptr<TextFieldCell> clone() const override;
    void
    drawInteriorWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
};

// White 0.45, bold 11 points, however it is made.
class QMCALLabelTextField : public CellTextField
{
    Q_OBJECT

public:
    explicit QMCALLabelTextField(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

} // namespace kr::ui
