/*
 * Paints a small coloured checkbox as a Qt button. At each paint the button collects its enabled,
 * pressed, checked and active states into a DrawState and passes it with its size to its cell,
 * which renders the box into an image that the button copies onto itself. The cell holds only
 * colours and a control size, so the button's colour setters write to it and then ask for a
 * repaint; a change made directly through cell() asks for none. The shade functions at the top
 * work on RGB components and give opaque colours.
 */
#include "app/tools/recoverspace/checkboxbutton.h"

#include "uikit/drawinghelpers.h"
#include "uikit/imagestore.h"
#include "uikit/kitview.h"
#include "uikit/style.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace kr::app {

namespace {

float clamped(float value)
{
    return std::clamp(value, 0.0f, 1.0f);
}

QColor shifted(const QColor &color, float amount)
{
    // Converted first, so that a colour given in another model, such as HSV, is shifted by its
    // red, green and blue. The colour's own alpha is dropped.
    const QColor rgb = color.toRgb();
    return QColor::fromRgbF(clamped(float(rgb.redF()) + amount),
                            clamped(float(rgb.greenF()) + amount),
                            clamped(float(rgb.blueF()) + amount),
                            1.0f);
}

// A 10 by 10 check mark: black, or grey when disabled.
QImage drawnCheckmark(bool enabled)
{
    QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(enabled ? QColor(Qt::black) : ui::calibratedWhite(0.55));
    // The kit's mark (10.5 by 11, y-up) fitted into the square upright.
    p.translate(0, 10);
    // The factor 10/11 brings the 11-high mark to 10 and its width of 10.5 to about 9.5. The
    // negative y scale turns it upright: height 0 lands on y 10, height 11 on y 0.
    p.scale(10.0 / 11.0, -10.0 / 11.0);
    p.fillPath(ui::QMDrawingUtilities::checkmarkPath(), p.brush());
    return image;
}

} // namespace

QColor checkboxColor(float red, float green, float blue)
{
    return QColor::fromRgbF(clamped(red), clamped(green), clamped(blue), 1.0f);
}

QColor checkboxLighterBy(const QColor &color, float amount)
{
    return shifted(color, amount);
}

QColor checkboxDarkerBy(const QColor &color, float amount)
{
    return shifted(color, -amount);
}

QColor checkboxDarker(const QColor &color)
{
    return checkboxDarkerBy(color, 0.2f);
}

// --- Cell ----------------------------------------------------------------------------

RCheckboxButtonCell::RCheckboxButtonCell()
    : m_buttonColor(ui::calibratedWhite(0.9))
{}

double RCheckboxButtonCell::boxSide() const
{
    return m_controlSize == ControlSize::Regular ? 14.0 : 12.0;
}

QRectF RCheckboxButtonCell::boxRect(const QSizeF &size) const
{
    const double b = boxSide();
    // For an 18 by 18 frame and a side of 12 the box starts at 3.5 and is 11 wide. A pen of width
    // 1 along it then covers 3 to 15, whole pixels.
    return QRectF((size.width() - b) / 2 + 0.5, (size.height() - b) / 2 + 0.5, b - 1, b - 1);
}

std::pair<QColor, QColor> RCheckboxButtonCell::gradientColors(const DrawState &state) const
{
    if (state.active && state.enabled) {
        const QColor button = m_buttonColor.value_or(ui::calibratedWhite(0.9));
        // Without a highlight colour a pressed box keeps its button colour, so the press does not
        // show in the fill.
        const QColor base = state.pressed ? m_highlightButtonColor.value_or(button) : button;
        return {base, checkboxLighterBy(base, 0.4f)};
    }
    const QColor grey = ui::calibratedWhite(0.8);
    return {grey, checkboxLighterBy(grey, 0.4f)};
}

QColor RCheckboxButtonCell::strokeColor(const DrawState &state) const
{
    // An explicit border colour wins over the state, also when the checkbox is disabled.
    if (m_borderColor)
        return *m_borderColor;
    return ui::calibratedWhite(state.enabled ? 0.388 : 0.6);
}

QImage RCheckboxButtonCell::checkmarkImage(bool enabled)
{
    const QImage stored = ui::imageNamed(enabled ? "checkmark" : "checkmark_disabled");
    return stored.isNull() ? drawnCheckmark(enabled) : stored;
}

QImage RCheckboxButtonCell::drawImage(const QSizeF &size, const DrawState &state) const
{
    QImage image(size.toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // An empty size gives a null image, which a painter cannot draw on.
    if (image.isNull())
        return image;
    QPainter p(&image);
    // Drawn y-up, as the box's geometry is given.
    p.translate(0, size.height());
    p.scale(1, -1);
    const QRectF box = boxRect(size);
    const auto [bottom, top] = gradientColors(state);
    // Half a point in from the border's centre line: 3.5 to 14.5 becomes 4 to 14, so the
    // unsmoothed fill ends on whole pixels.
    const QRectF fill = box.adjusted(0.5, 0.5, -0.5, -0.5);
    // y-up: the rectangle's smaller y is its lower edge here.
    QLinearGradient gradient(QPointF(fill.left(), fill.top()), QPointF(fill.left(), fill.bottom()));
    gradient.setColorAt(0, bottom);
    gradient.setColorAt(1, top);
    p.fillRect(fill, gradient);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath border;
    border.addRoundedRect(box, 1, 1);
    p.setPen(QPen(strokeColor(state), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(border);
    if (state.on) {
        const double dy = m_controlSize == ControlSize::Regular ? 5 : 4;
        const QImage mark = checkmarkImage(state.enabled);
        // Subtracting 5 centres a mark 10 wide. With y up, the smaller dy of 4 puts the mark one
        // point higher in the smaller boxes: around a centre of (9, 9) it starts at (4, 5).
        const QPointF origin(box.x() + box.width() / 2 - 5, box.y() + box.height() / 2 - dy);
        ui::drawImageUpright(p, QRectF(origin, QSizeF(mark.size())), mark);
    }
    return image;
}

// --- Button -------------------------------------------------------------------------------

RCheckboxButton::RCheckboxButton(QWidget *parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    resize(sizeHint());
}

void RCheckboxButton::setButtonColor(std::optional<QColor> color)
{
    m_cell.setButtonColor(std::move(color));
    update();
}

void RCheckboxButton::setHighlightButtonColor(std::optional<QColor> color)
{
    m_cell.setHighlightButtonColor(std::move(color));
    update();
}

void RCheckboxButton::setBorderColor(std::optional<QColor> color)
{
    m_cell.setBorderColor(std::move(color));
    update();
}

bool RCheckboxButton::drawsActive() const
{
    if (QGuiApplication::applicationState() != Qt::ApplicationActive)
        return false;
    const QWidget *top = window();
    // A modal dialog counts as active even while the system has not made its window the active
    // one.
    return isActiveWindow() || (top && QApplication::activeModalWidget() == top);
}

RCheckboxButtonCell::DrawState RCheckboxButton::drawState() const
{
    RCheckboxButtonCell::DrawState state;
    state.enabled = isEnabled();
    state.pressed = isDown();
    state.on = isChecked();
    state.active = drawsActive();
    return state;
}

void RCheckboxButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.drawImage(QPointF(0, 0), m_cell.drawImage(QSizeF(size()), drawState()));
}

void RCheckboxButton::changeEvent(QEvent *event)
{
    // Activation changes the box's colours without any change to the button itself, so it has to
    // ask for the repaint here. Presses and check changes are repainted by QAbstractButton.
    if (event->type() == QEvent::ActivationChange || event->type() == QEvent::EnabledChange)
        update();
    QAbstractButton::changeEvent(event);
}

} // namespace kr::app
