/*
 * Paints slider and pop-up button cells from named images or vector shapes, and puts the pop-up
 * cells to work in combo boxes. On a repaint CellPopUpButton copies the combo box's text, enabled
 * state and menu state into its cell, then calls drawWithFrame. The gradient cells choose their
 * images by a state suffix, and GradientPopUpButtonCell also records its bezel rectangle for
 * placing the title. The toolbar item at the end passes its target's answer on to the view it
 * carries.
 */
#include "uikit/popupbuttons.h"

#include "uikit/drawinghelpers.h"
#include "uikit/imagebuttons.h"
#include "uikit/imagestore.h"
#include "uikit/kitview.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace kr::ui {

// Slider.

QRectF GradientSliderCell::knobRectFlipped(bool flipped) const
{
    QRectF knob = SliderCell::knobRectFlipped(flipped);
    if (numberOfTickMarks() > 0) {
        knob.setHeight(knob.height() + 2);
        // The sign follows the axis: down is +2 when y grows downward and -2 when it grows upward.
        knob.translate(0, flipped ? 2 : -2);
    }
    return knob;
}

void GradientSliderCell::drawBarInside(QPainter &painter, const QRectF &r, bool flipped)
{
    const QImage left = imageNamed(QStringLiteral("GradientSliderTrackLeft"));
    const QImage fill = imageNamed(QStringLiteral("GradientSliderTrackFill"));
    const QImage right = imageNamed(QStringLiteral("GradientSliderTrackRight"));
    const float lw = float(left.width());
    const float rw = float(right.width());
    // In y-down coordinates this is the bottom edge of the track pieces, 1 above centre: with r
    // from 0 to 20 and a cap 10 high it is 20 - 5 - 1 = 14.
    const float y = float(r.y() + r.height()) - (float(r.height()) - float(left.height())) / 2 - 1;
    compositeImage(painter, left, QPointF(r.x() + lw / 2, y), flipped);
    compositeImage(painter, right, QPointF(r.x() + r.width() - rw - rw / 2, y), flipped);
    // The caps stand in from the ends by half their own width. With r 100 wide and caps of 4 they
    // cover 2 to 6 and 94 to 98, so the fill is 88 wide. A track too short for both gets no fill.
    const float width = float(r.width()) - 1.5f * lw - 1.5f * rw;
    if (!fill.isNull() && width > 0) {
        const double h = fill.height();
        drawImageUpright(painter, QRectF(r.x() + lw / 2 + lw, flipped ? y - h : y, width, h), fill);
    }
}

void GradientSliderCell::drawKnob(QPainter &painter, const QRectF &k)
{
    const bool ticked = numberOfTickMarks() > 0;
    const QImage knob = imageNamed(ticked ? QStringLiteral("GradientSliderKnob")
                                          : QStringLiteral("GradientSliderKnobRound"));
    double y = k.y() + k.height() - (k.height() - knob.height()) / 2;
    if (!ticked)
        y -= 2;
    compositeImage(painter, knob, QPointF(k.x() + (k.width() - knob.width()) / 2, y), true);
}

GradientSlider::GradientSlider(QWidget *parent, BuildOrigin)
    : CellSlider(std::make_unique<GradientSliderCell>(), parent)
{}

// Pop-up buttons.

PopUpButtonCell::PopUpButtonCell()
    : m_font(systemFont(kSystemFontSize))
{}

PopUpButtonCell::~PopUpButtonCell() = default;

QString PopUpButtonCell::stateSuffix() const
{
    return imageStateSuffix(m_enabled, m_highlighted);
}

void PopUpButtonCell::drawWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view)
{
    const QRectF r = QMDrawingUtilities::prepareRectForRoundedCorners(frame.adjusted(1, 1, -1, -1));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(calibratedWhite(0.55), 1));
    painter.setBrush(m_highlighted ? calibratedWhite(0.8) : calibratedWhite(0.98));
    painter.drawRoundedRect(r, 4, 4);
    const QPointF c(r.right() - 9, r.center().y());
    QPainterPath arrows;
    arrows.moveTo(c + QPointF(-3, -1.5));
    arrows.lineTo(c + QPointF(0, -5));
    arrows.lineTo(c + QPointF(3, -1.5));
    // This moveTo starts a second subpath. fillPath closes both implicitly, which turns the open
    // angles into one triangle pointing up and one pointing down.
    arrows.moveTo(c + QPointF(-3, 1.5));
    arrows.lineTo(c + QPointF(0, 5));
    arrows.lineTo(c + QPointF(3, 1.5));
    painter.fillPath(arrows, calibratedWhite(0.2));
    painter.restore();
    // Runs after restore, so the title does not inherit the bezel's pen and brush. It gets the
    // full frame because titleRectForBounds does its own insetting.
    drawInteriorWithFrame(painter, frame, view);
}

void PopUpButtonCell::drawInteriorWithFrame(QPainter &painter,
                                            const QRectF &frame,
                                            const CellContext &)
{
    drawAttributedString(painter,
                         titleRectForBounds(frame),
                         AttributedString(m_title),
                         m_font,
                         m_enabled ? blackColor() : calibratedWhite(0.5));
}

QRectF PopUpButtonCell::titleRectForBounds(const QRectF &bounds) const
{
    const double height = QFontMetricsF(m_font).height();
    return QRectF(bounds.x() + 9,
                  bounds.y() + std::floor((bounds.height() - height) / 2),
                  std::max(0.0, bounds.width() - 9 - 24),
                  height);
}

void GradientPopUpButtonCell::drawWithFrame(QPainter &painter,
                                            const QRectF &f,
                                            const CellContext &view)
{
    const QString suffix = stateSuffix();
    const QImage left = imageNamed(QStringLiteral("GradientButtonLeft") + suffix);
    const QImage fill = imageNamed(QStringLiteral("GradientButtonFill") + suffix);
    const QImage cap = imageNamed(QStringLiteral("GradientButtonPopUp") + suffix);
    const double lh = left.height();
    // Must be set before drawInteriorWithFrame, which reaches titleRectForBounds and reads it
    // there. The height is the left image's, so the bezel is centred in f rather than stretched to
    // it.
    m_frame = QRectF(f.x() + 3, f.y() + (f.height() - lh) / 2, f.width() - 6, lh);
    drawThreePartImage(painter, m_frame, left, fill, cap, view.flipped);
    drawInteriorWithFrame(painter, f, view);
}

// Relies on an earlier drawWithFrame, since m_frame is empty until then. Only the top changes: a
// title 16 high in a bezel from 2 to 22 moves to 2 + (20 - 16) / 2 = 4.
QRectF GradientPopUpButtonCell::titleRectForBounds(const QRectF &bounds) const
{
    QRectF rect = PopUpButtonCell::titleRectForBounds(bounds);
    rect.moveTop(m_frame.y() + (m_frame.height() - rect.height()) / 2);
    return rect;
}

void BlackGradientPopUpButtonCell::drawWithFrame(QPainter &painter,
                                                 const QRectF &f,
                                                 const CellContext &view)
{
    const QString suffix = stateSuffix();
    const QImage left = imageNamed(QStringLiteral("BlackGradientButtonLeft") + suffix);
    const QImage fill = imageNamed(QStringLiteral("BlackGradientButtonFill") + suffix);
    const QImage cap = imageNamed(QStringLiteral("BlackGradientButtonPopUp") + suffix);
    const float lw = float(left.width());
    const float pw = float(cap.width());
    const float y = float(f.y() + f.height()) - (float(f.height()) - float(left.height())) / 2;
    compositeImage(painter, left, QPointF(f.x() + 3, y), view.flipped);
    compositeImage(painter, cap, QPointF(f.x() + f.width() - pw - 3, y), view.flipped);
    // The span between the two end pieces, which stay 3 clear of the frame. With f 100 wide, a
    // left piece of 5 and a cap of 20, it runs from 8 to 77 and is 69 wide.
    const float width = (float(f.width()) - lw - 3) - (pw + 3);
    if (!fill.isNull() && width > 0) {
        const double h = fill.height();
        drawImageUpright(painter, QRectF(f.x() + 3 + lw, view.flipped ? y - h : y, width, h), fill);
    }
    // A non-empty attributed title wins, but just its characters are used. drawTitle fixes font
    // and colour, so a disabled button differs in its images, not its text.
    const QString text = attributedTitle().length() > 0 ? attributedTitle().string() : title();
    drawTitle(painter, text, QRectF(9, 4, f.width() - 36, f.height() - 8));
}

void BlackGradientPopUpButtonCell::drawTitle(QPainter &painter,
                                             const QString &text,
                                             const QRectF &rect)
{
    drawAttributedString(
        painter, rect, AttributedString(text), systemFont(kSystemFontSize), whiteColor());
}

void ToolbarPopUpButtonCell::drawWithFrame(QPainter &painter,
                                           const QRectF &f,
                                           const CellContext &view)
{
    PopUpButtonCell::drawWithFrame(painter, f, view);
    const QImage arrows = imageNamed(QStringLiteral("PopupArrows"));
    const double x = f.x() + f.width() - arrows.width() - 8;
    const double y = f.y() + f.height() - (f.height() - arrows.height()) / 2;
    compositeImage(painter, arrows, QPointF(x, y), view.flipped);
}

CellPopUpButton::CellPopUpButton(std::unique_ptr<PopUpButtonCell> cell, QWidget *parent)
    : QComboBox(parent)
    , m_cell(std::move(cell))
{}

CellPopUpButton::~CellPopUpButton() = default;

void CellPopUpButton::showPopup()
{
    // Set before the menu opens, so that a repaint while it is up already shows the pressed look.
    m_menuOpen = true;
    update();
    QComboBox::showPopup();
}

void CellPopUpButton::hidePopup()
{
    QComboBox::hidePopup();
    m_menuOpen = false;
    update();
}

void CellPopUpButton::paintEvent(QPaintEvent *)
{
    // Overwritten at each paint, so these three values, if set on the cell directly, last until
    // the next repaint.
    m_cell->setTitle(currentText());
    m_cell->setEnabled(isEnabled());
    m_cell->setHighlighted(m_menuOpen);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    m_cell->drawWithFrame(
        painter, QRectF(rect()), CellContext{true, QRectF(rect()), false, false, false, this});
}

GradientPopUpButton::GradientPopUpButton(QWidget *parent, BuildOrigin)
    : CellPopUpButton(std::make_unique<GradientPopUpButtonCell>(), parent)
{}

BlackGradientPopUpButton::BlackGradientPopUpButton(QWidget *parent, BuildOrigin)
    : CellPopUpButton(std::make_unique<BlackGradientPopUpButtonCell>(), parent)
{}

ToolbarPopUpButton::ToolbarPopUpButton(QWidget *parent, BuildOrigin)
    : CellPopUpButton(std::make_unique<ToolbarPopUpButtonCell>(), parent)
{}

KRToolbarViewItem::KRToolbarViewItem(QWidget *view, QObject *parent)
    : QObject(parent)
    , m_view(view)
{}

void KRToolbarViewItem::validate()
{
    if (!m_target)
        return;
    // Kept even without a view, for isEnabled(). m_view turns null by itself when the view is
    // destroyed, but m_target is a plain pointer and must be cleared or replaced before its object
    // goes away.
    m_enabled = m_target->validateToolbarViewItem(this);
    if (m_view)
        m_view->setEnabled(m_enabled);
}

} // namespace kr::ui
