/*
 * Draws buttons from named images in a fixed sequence: the cell picks images by its state, paints
 * the bezel, then lays the image or title over it. The shared base cell runs that sequence and
 * leaves the bezel to its subclasses. A cell acting as a switch goes through the ordinary button
 * drawing instead, for which the black and gradient cells substitute their own box image. The
 * control classes at the end create the matching cell and set its starting font or shadow.
 */
#include "uikit/imagebuttons.h"

#include "uikit/imagestore.h"
#include "uikit/kitview.h"

#include <QPainter>

namespace kr::ui {

QString imageStateSuffix(bool enabled, bool highlighted, bool withDisabled)
{
    // Disabled outranks pressed: a disabled, highlighted button gets "D". When the caller has no
    // "D" images, the same button gets "P".
    if (withDisabled && !enabled)
        return QStringLiteral("D");
    return highlighted ? QStringLiteral("P") : QStringLiteral("N");
}

// Shared content pass and image placement.

Shadow ImageBezelButtonCell::contentShadow()
{
    return Shadow{whiteColor(), QPointF(0, -1), 0.9};
}

void ImageBezelButtonCell::drawWithFrame(QPainter &painter,
                                         const QRectF &frame,
                                         const CellContext &view)
{
    // The bezel has to come first because the content is painted over it. The shadowed content
    // pass is for push buttons; a switch is finished after the interior.
    drawInteriorWithFrame(painter, frame, view);
    if (!isSwitch())
        drawContent(painter, frame, view);
}

void ImageBezelButtonCell::drawInteriorWithFrame(QPainter &painter,
                                                 const QRectF &frame,
                                                 const CellContext &view)
{
    if (isSwitch())
        ButtonCell::drawInteriorWithFrame(painter, frame, view);
    else
        drawImageBezel(painter, frame, view);
}

void ImageBezelButtonCell::drawImageWithFrame(QPainter &painter,
                                              const QRectF &frame,
                                              const CellContext &view)
{
    // The alternate image is used only while the button is pressed, and only if there is one.
    const QImage &picture
        = isHighlighted() && !alternateImage().isNull() ? alternateImage() : image();
    // One point up is -1 in a flipped view, where y grows downwards, and +1 otherwise.
    const QRectF raised = frame.translated(0, view.flipped ? -1 : 1);
    ButtonCell::drawImage(painter, picture, raised, view);
}

void ImageBezelButtonCell::drawContent(QPainter &painter,
                                       const QRectF &frame,
                                       const CellContext &view)
{
    // Image and title exclude each other here: the title is drawn only when there is no image or
    // the position is NoImage. Whichever is chosen is drawn inside the callback, so both get the
    // shadow.
    drawWithShadow(painter, contentShadow(), [&](QPainter &p) {
        if (!image().isNull() && imagePosition() != CellImagePosition::NoImage)
            drawImageWithFrame(p, frame, view);
        else
            drawTitle(p, attributedTitle(), frame, view);
    });
}

// HUD button.

std::unique_ptr<ButtonCell> HUDButtonCell::clone() const
{
    // The copy has to be of the concrete class, or it would lose the bezel and content drawing
    // overridden here.
    return std::unique_ptr<ButtonCell>(new HUDButtonCell(*this));
}

void HUDButtonCell::drawImageBezel(QPainter &painter, const QRectF &f, const CellContext &view)
{
    // No "D" suffix is asked for, so a disabled button uses the "N" or "P" images, and the last
    // argument of the bezel call drops from 1.0 to 0.5 instead.
    const QString suffix = imageStateSuffix(isEnabled(), isHighlighted(), false);
    const QImage left = imageNamed(QStringLiteral("HUDButtonLeft") + suffix);
    const QImage fill = imageNamed(QStringLiteral("HUDButtonFill") + suffix);
    const QImage right = imageNamed(QStringLiteral("HUDButtonRight") + suffix);
    // The bezel is one cap width narrower than the frame and centred in its height. A 10 by 20 cap
    // in a 100 by 32 frame at the origin gives a 90 by 20 bezel at (5, 6).
    const QRectF bezel(f.x() + std::floor(left.width() / 2.0),
                       f.y() + std::floor((f.height() - left.height()) / 2),
                       f.width() - left.width(),
                       left.height());
    drawThreePartImage(painter, bezel, left, fill, right, view.flipped, isEnabled() ? 1.0 : 0.5);
}

void HUDButtonCell::drawContent(QPainter &painter, const QRectF &f, const CellContext &view)
{
    // HUD titles carry no shadow.
    if (!image().isNull() && imagePosition() != CellImagePosition::NoImage) {
        drawImageWithFrame(painter, f, view);
        return;
    }
    AttributedString title = attributedTitle();
    // An empty title leaves here, since it has no first character for attributesAt(0) to read.
    if (title.length() == 0)
        return;
    TextAttributes extra;
    if (!isEnabled())
        extra.foregroundColor = calibratedWhite(0.5);
    // Centring is only a default: it is added when the first character has no paragraph style, and
    // no other character is looked at.
    if (!title.attributesAt(0).paragraphStyle)
        extra.paragraphStyle = ParagraphStyle{Qt::AlignHCenter};
    title.addAttributes(extra);
    // Measured after the attributes are in place. The title starts at a fixed 5 points from the
    // frame's y, so it is not centred in taller or shorter frames.
    const double height = attributedTitleSize(title, font()).height();
    drawAttributedString(
        painter, QRectF(f.x(), f.y() + 5, f.width(), height), title, font(), whiteColor());
}

// Black and gradient buttons.

QImage ImageSwitchButtonCell::bezelImage(const QString &name) const
{
    return imageNamed(name);
}

void ImageSwitchButtonCell::drawImageBezel(QPainter &painter,
                                           const QRectF &f,
                                           const CellContext &view)
{
    // With caps 10 wide and a frame 100 wide at x 0, the left cap covers 5 to 15, the fill 15 to
    // 85 and the right cap 85 to 95.
    const QString suffix = imageStateSuffix(isEnabled(), isHighlighted());
    const QString prefix = bezelPrefix();
    const QImage left = bezelImage(prefix + QStringLiteral("Left") + suffix);
    const QImage fill = bezelImage(prefix + QStringLiteral("Fill") + suffix);
    const QImage right = bezelImage(prefix + QStringLiteral("Right") + suffix);
    const float lw = float(left.width());
    const float rw = float(right.width());
    // In a flipped view this is the lower edge of the centred bezel: a 22-point cap in a 32-point
    // frame gives 27, so the bezel covers 5 to 27.
    const float y = float(f.y()) + (float(f.height()) + float(left.height())) / 2;
    compositeImage(painter, left, QPointF(f.x() + lw / 2, y), view.flipped);
    compositeImage(painter, right, QPointF(f.x() + f.width() - rw - rw / 2, y), view.flipped);
    const float fillWidth = float(f.width()) - 1.5f * lw - 1.5f * rw;
    // A frame narrower than one and a half of each cap leaves no room between them; the fill is
    // then left out.
    if (!fill.isNull() && fillWidth > 0) {
        const double x = f.x() + lw / 2 + lw;
        const double h = fill.height();
        drawImageUpright(painter, QRectF(x, view.flipped ? y - h : y, fillWidth, h), fill);
    }
}

void ImageSwitchButtonCell::drawImage(QPainter &painter,
                                      const QImage &image,
                                      const QRectF &frame,
                                      const CellContext &view)
{
    if (!isSwitch()) {
        ButtonCell::drawImage(painter, image, frame, view);
        return;
    }
    // For a switch the image passed in is ignored. The box is looked up by name at each draw, so
    // it follows the value, the press and the enabled state.
    const QImage box = bezelImage(switchImageName());
    const double bottom = switchImageBottom(frame, box.height(), view);
    compositeImage(painter, box, QPointF(frame.x() + 2, bottom), view.flipped);
}

std::unique_ptr<ButtonCell> KRBlackButtonCell::clone() const
{
    return std::unique_ptr<ButtonCell>(new KRBlackButtonCell(*this));
}

QImage KRBlackButtonCell::bezelImage(const QString &name) const
{
    // Both lookup functions end in the same installed store, so this override changes the route
    // and not the picture.
    return frameworkImageNamed(name);
}

void KRBlackButtonCell::setTitle(const QString &title)
{
    // Going through the override below gives plain titles the same white treatment.
    setAttributedTitle(AttributedString(title));
}

void KRBlackButtonCell::setAttributedTitle(const AttributedString &title)
{
    // Starting again from the bare text drops attribute changes after the first character. An
    // empty title skips the attributes, having no first character, but still replaces the old
    // title.
    AttributedString white(title.string());
    if (white.length() > 0) {
        TextAttributes attributes = title.attributesAt(0);
        attributes.foregroundColor = whiteColor();
        white.addAttributes(attributes);
    }
    ButtonCell::setAttributedTitle(white);
}

QRectF KRBlackButtonCell::drawTitle(QPainter &painter,
                                    const AttributedString &title,
                                    const QRectF &frame,
                                    const CellContext &view)
{
    if (isEnabled())
        return ImageSwitchButtonCell::drawTitle(painter, title, frame, view);
    painter.save();
    // Multiplying respects an opacity the caller has already set: 0.5 becomes 0.225. Restoring the
    // painter keeps the fade out of later drawing.
    painter.setOpacity(painter.opacity() * 0.45);
    const QRectF drawn = ImageSwitchButtonCell::drawTitle(painter, title, frame, view);
    painter.restore();
    return drawn;
}

QString KRBlackButtonCell::switchImageName() const
{
    // Builds names such as "KRCheckboxOnN". Every non-zero value counts as on, so there is no
    // separate picture for a mixed state.
    return QStringLiteral("KRCheckbox") + QString::fromLatin1(intValue() != 0 ? "On" : "Off")
           + imageStateSuffix(isEnabled(), isHighlighted());
}

double
KRBlackButtonCell::switchImageBottom(const QRectF &f, double height, const CellContext &) const
{
    // A 14-point box in a 20-point frame at y 0 gives 17, which leaves 3 points above and below
    // it.
    return float(f.y() + f.height()) - (float(f.height()) - float(height)) / 2;
}

std::unique_ptr<ButtonCell> GradientButtonCell::clone() const
{
    return std::unique_ptr<ButtonCell>(new GradientButtonCell(*this));
}

QString GradientButtonCell::switchImageName() const
{
    // Regular square means a check box; every other bezel style gives a radio button.
    const QString kind = bezelStyle() == BezelRegularSquare ? QStringLiteral("GradientCheckbox")
                                                            : QStringLiteral("GradientRadiobutton");
    return kind + QString::fromLatin1(intValue() != 0 ? "On" : "Off")
           + imageStateSuffix(isEnabled(), isHighlighted());
}

double
GradientButtonCell::switchImageBottom(const QRectF &f, double height, const CellContext &view) const
{
    // The gap is rounded to whole points, halves upwards: a 14-point box in a 19-point frame has a
    // gap of 2.5, taken as 3, so the result is y + 16.
    double y = f.y() + f.height() - std::round((f.height() - height) / 2);
    if (bezelStyle() == BezelRegularSquare && view.isButtonView && attributedTitle().length() > 0)
        y -= 1;
    return y;
}

QRectF GradientButtonCell::drawTitle(QPainter &painter,
                                     const AttributedString &title,
                                     const QRectF &frame,
                                     const CellContext &view)
{
    if (!isSwitch() || !view.isButtonView)
        return ButtonCell::drawTitle(painter, title, frame, view);
    const QSizeF size = attributedTitleSize(title, font());
    const QRectF b = view.bounds;
    // The title is centred on the view's bounds; the frame passed in supplies only x and width. A
    // 13-point title in 18-point bounds starts 2 points from their y. The caller gets the whole
    // frame back, not this rectangle.
    const QRectF rect(frame.x(),
                      b.y() + std::floor((b.height() - size.height()) / 2),
                      frame.width(),
                      size.height());
    drawAttributedString(painter, rect, title, font(), defaultTitleColor());
    return frame;
}

// Controls.

HUDButton::HUDButton(QWidget *parent, BuildOrigin origin)
    : CellButton(std::make_unique<HUDButtonCell>(), parent)
{
    if (origin == BuildOrigin::Interface)
        setCellFont(boldSystemFont(11.5));
}

KRBlackButton::KRBlackButton(QWidget *parent, BuildOrigin origin)
    : CellButton(std::make_unique<KRBlackButtonCell>(), parent)
{
    if (origin == BuildOrigin::Interface)
        setCellFont(boldSystemFont(11.5));
}

GradientButton::GradientButton(QWidget *parent, BuildOrigin origin, ControlSize size)
    : CellButton(std::make_unique<GradientButtonCell>(), parent)
{
    cell()->setControlSize(size);
    // Sizes other than regular take the small font whatever the origin, and the bold font needs
    // the regular size, so at most one of the two is set.
    if (size != ControlSize::Regular)
        setCellFont(systemFont(kSmallSystemFontSize));
    if (origin == BuildOrigin::Interface && size == ControlSize::Regular)
        setCellFont(boldSystemFont(11.5));
}

std::unique_ptr<TextFieldCell> EtchedTextCell::clone() const
{
    // Copying the concrete class carries the shadow colour along.
    return std::unique_ptr<TextFieldCell>(new EtchedTextCell(*this));
}

void EtchedTextCell::drawInteriorWithFrame(QPainter &painter,
                                           const QRectF &frame,
                                           const CellContext &view)
{
    // Without a colour the shadow is clear, so the text takes the same drawing path and shows no
    // etching.
    const Shadow shadow{m_shadowColor.value_or(clearColor()), QPointF(0, -1), 0.3};
    drawWithShadow(painter, shadow, [&](QPainter &p) {
        TextFieldCell::drawInteriorWithFrame(p, frame, view);
    });
}

EtchedText::EtchedText(QWidget *parent, BuildOrigin origin)
    : CellTextField(std::make_unique<EtchedTextCell>(), parent)
{
    if (origin == BuildOrigin::Interface)
        setShadowColor(whiteColor());
}

void EtchedText::setShadowColor(const std::optional<QColor> &color)
{
    // The cast relies on the constructor having installed an EtchedTextCell; it would be undefined
    // for a cell of another class. The cell only stores the colour, so the control has to ask for
    // the repaint.
    static_cast<EtchedTextCell *>(cell())->setShadowColor(color);
    update();
}

} // namespace kr::ui
