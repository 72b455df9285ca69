#pragma once

// The space-recovery tool's coloured checkbox: a small rounded box filled
// with a vertical gradient of a colour of its own (lighter towards the top)
// and a check mark when on. The colour shows only while the checkbox can
// be used: enabled, the application active and its window the key (active)
// or modal window; otherwise the box is grey. A disabled checkbox also has
// a lighter border and a grey check mark. Main thread.

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QPointer>

#include <optional>

namespace kr::app {

// The checkbox's shades (its own, not the kit's lighter/darker rules):
// an opaque colour from red, green and blue (0..1), and the colour with an
// amount added to or taken from each component, clamped, opaque.
QColor checkboxColor(float red, float green, float blue);
QColor checkboxLighterBy(const QColor &color, float amount);
QColor checkboxDarkerBy(const QColor &color, float amount);
// checkboxDarkerBy(color, 0.2).
QColor checkboxDarker(const QColor &color);

// How a checkbox draws: colours, control size and the drawing rules.
class RCheckboxButtonCell
{
public:
    enum class ControlSize { Regular, Small, Mini };

    // What the drawing depends on besides the colours.
    struct DrawState
    {
        bool enabled = true;
        bool pressed = false;
        bool on = false;
        // The application is active and the window key or modal.
        bool active = true;
    };

    // Small control size, button colour white 0.9, no highlight or border
    // colour.
    RCheckboxButtonCell();

    std::optional<QColor> buttonColor() const { return m_buttonColor; }
    void setButtonColor(std::optional<QColor> color) { m_buttonColor = std::move(color); }
    std::optional<QColor> highlightButtonColor() const { return m_highlightButtonColor; }
    void setHighlightButtonColor(std::optional<QColor> color)
    {
        m_highlightButtonColor = std::move(color);
    }
    std::optional<QColor> borderColor() const { return m_borderColor; }
    void setBorderColor(std::optional<QColor> color) { m_borderColor = std::move(color); }
    ControlSize controlSize() const { return m_controlSize; }
    void setControlSize(ControlSize size) { m_controlSize = size; }

    // The box's side: 14 regular, 12 small and mini.
    double boxSide() const;
    // The box in a frame of `size` (y-up, origin at the bottom left):
    // centred, on pixel centres, one point smaller than its side.
    QRectF boxRect(const QSizeF &size) const;
    // The gradient's two colours (bottom, top) for `state`.
    std::pair<QColor, QColor> gradientColors(const DrawState &state) const;
    QColor strokeColor(const DrawState &state) const;
    // The box drawn into an image of `size` (transparent around it).
    QImage drawImage(const QSizeF &size, const DrawState &state) const;

    // The check mark images ("checkmark", "checkmark_disabled" of the
    // application's images; drawn here when the application has none).
    static QImage checkmarkImage(bool enabled);

private:
    std::optional<QColor> m_buttonColor;
    std::optional<QColor> m_highlightButtonColor;
    std::optional<QColor> m_borderColor;
    ControlSize m_controlSize = ControlSize::Small;
};

class RCheckboxButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit RCheckboxButton(QWidget *parent = nullptr);

    RCheckboxButtonCell &cell() { return m_cell; }
    const RCheckboxButtonCell &cell() const { return m_cell; }

    // Each setter redraws the button.
    void setButtonColor(std::optional<QColor> color);
    std::optional<QColor> buttonColor() const { return m_cell.buttonColor(); }
    void setHighlightButtonColor(std::optional<QColor> color);
    std::optional<QColor> highlightButtonColor() const { return m_cell.highlightButtonColor(); }
    void setBorderColor(std::optional<QColor> color);
    std::optional<QColor> borderColor() const { return m_cell.borderColor(); }

    // Any object; not owned.
    void setRepresentedObject(QObject *object) { m_representedObject = object; }
    QObject *representedObject() const { return m_representedObject; }

    // Whether the colours show: the application active and the window the
    // active or the modal one.
    bool drawsActive() const;
    RCheckboxButtonCell::DrawState drawState() const;

    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    // The window becoming or leaving key redraws the box.
    void changeEvent(QEvent *event) override;

private:
    RCheckboxButtonCell m_cell;
    QPointer<QObject> m_representedObject;
};

} // namespace kr::app
