#pragma once

// The image-drawn slider and pop-up buttons of the application's panels, a
// plain dark pop-up button for interface files, and the toolbar item that
// carries a view and asks its target whether it is enabled. Pop-up buttons
// and sliders lay out y-down. Main thread.

#include "uikit/buttoncell.h"
#include "uikit/slidercell.h"

#include <QComboBox>
#include <QPointer>

namespace kr::ui {

class GradientSliderCell : public SliderCell
{
public:
    // With tick marks the knob rectangle is 2 points taller and 2 lower.
    QRectF knobRectFlipped(bool flipped) const override;
    void drawBarInside(QPainter &painter, const QRectF &track, bool flipped) override;
    void drawKnob(QPainter &painter, const QRectF &knob) override;
};

class GradientSlider : public CellSlider
{
    Q_OBJECT

public:
    explicit GradientSlider(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

// The painter of a pop-up button: the bezel with its arrows and the title
// of the selected item. The base cell draws the platform's plain pop-up.
class PopUpButtonCell
{
public:
    PopUpButtonCell();
    virtual ~PopUpButtonCell();

    QString title() const { return m_title; }
    void setTitle(const QString &title) { m_title = title; }
    const AttributedString &attributedTitle() const { return m_attributedTitle; }
    void setAttributedTitle(const AttributedString &title) { m_attributedTitle = title; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool highlighted) { m_highlighted = highlighted; }
    QFont font() const { return m_font; }
    void setFont(const QFont &font) { m_font = font; }

    virtual void drawWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view);
    // The title of the selected item in titleRectForBounds.
    virtual void
    drawInteriorWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view);
    virtual QRectF titleRectForBounds(const QRectF &bounds) const;

protected:
    // "D" disabled, else "P" pressed, else "N".
    QString stateSuffix() const;

private:
    QString m_title;
    AttributedString m_attributedTitle;
    bool m_enabled = true;
    bool m_highlighted = false;
    QFont m_font;
};

class GradientPopUpButtonCell : public PopUpButtonCell
{
public:
    void drawWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    // The base title rectangle centred vertically in the last bezel drawn.
    QRectF titleRectForBounds(const QRectF &bounds) const override;
    QRectF frame() const { return m_frame; }

private:
    QRectF m_frame;
};

class BlackGradientPopUpButtonCell : public PopUpButtonCell
{
public:
    void drawWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    // Draws `text` in white in the standard control font.
    void drawTitle(QPainter &painter, const QString &text, const QRectF &rect);
};

class ToolbarPopUpButtonCell : public PopUpButtonCell
{
public:
    // The base drawing, then the "PopupArrows" image 8 points from the right.
    void drawWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
};

// A pop-up button drawn by its cell; pressed while its menu is open.
class CellPopUpButton : public QComboBox
{
    Q_OBJECT

public:
    CellPopUpButton(std::unique_ptr<PopUpButtonCell> cell, QWidget *parent = nullptr);
    ~CellPopUpButton() override;
    PopUpButtonCell *cell() const { return m_cell.get(); }

    void showPopup() override;
    void hidePopup() override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::unique_ptr<PopUpButtonCell> m_cell;
    bool m_menuOpen = false;
};

class GradientPopUpButton : public CellPopUpButton
{
    Q_OBJECT

public:
    explicit GradientPopUpButton(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

class BlackGradientPopUpButton : public CellPopUpButton
{
    Q_OBJECT

public:
    explicit BlackGradientPopUpButton(QWidget *parent = nullptr,
                                      BuildOrigin origin = BuildOrigin::Code);
};

class ToolbarPopUpButton : public CellPopUpButton
{
    Q_OBJECT

public:
    explicit ToolbarPopUpButton(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
};

// A pop-up button with the platform's look, under its own class name for
// interface files.
class DarkPopUpButton : public QComboBox
{
    Q_OBJECT

public:
    using QComboBox::QComboBox;
};

class KRToolbarViewItem;

// The target of a toolbar view item decides whether the item is enabled.
class ToolbarViewItemValidation
{
public:
    virtual ~ToolbarViewItemValidation() = default;
    virtual bool validateToolbarViewItem(KRToolbarViewItem *item) = 0;
};

// A toolbar item that carries a view. The toolbar validates its items (at
// each change of the application's state); this item asks its target and
// enables or greys out its view accordingly.
class KRToolbarViewItem : public QObject
{
    Q_OBJECT

public:
    explicit KRToolbarViewItem(QWidget *view = nullptr, QObject *parent = nullptr);

    QWidget *view() const { return m_view; }
    void setView(QWidget *view) { m_view = view; }
    void setTarget(ToolbarViewItemValidation *target) { m_target = target; }
    bool isEnabled() const { return m_enabled; }

    void validate();

private:
    QPointer<QWidget> m_view;
    ToolbarViewItemValidation *m_target = nullptr;
    bool m_enabled = true;
};

} // namespace kr::ui
