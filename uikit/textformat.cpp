/*
 * Builds attributed strings in fixed looks and applies the same looks to existing controls. The
 * string makers collect a TextAttributes value and pass it through styled(). The assign functions
 * set colour and font on the control itself, and some then replace its value with an attributed
 * copy of its own text. Null controls are skipped.
 */
#include "uikit/textformat.h"

namespace kr::ui {

namespace {

AttributedString styled(const QString &text, const TextAttributes &attributes)
{
    AttributedString result(text);
    result.addAttributes(attributes);
    return result;
}

// Leaves shadow and paragraph style unset; callers that need them add them to the result.
TextAttributes fontAndColor(const QFont &font, const QColor &color)
{
    TextAttributes attributes;
    attributes.font = font;
    attributes.foregroundColor = color;
    return attributes;
}

} // namespace

QColor TextFormat::alertTextColor()
{
    return calibratedWhite(227.0 / 255.0);
}

QColor TextFormat::descriptionTextColor()
{
    return calibratedWhite(0.95);
}

Shadow TextFormat::smallTextShadow()
{
    return Shadow{calibratedWhite(0.0, 0.5), QPointF(1.5, -1.5), 1.0};
}

AttributedString TextFormat::attributedWhiteText(const QString &text)
{
    TextAttributes attributes;
    attributes.foregroundColor = whiteColor();
    return styled(text, attributes);
}

AttributedString TextFormat::attributedTitleString(const QString &text)
{
    // assignTitleAttributes gives a field the same bold 20 and gray, so change the two together.
    return styled(text, fontAndColor(boldSystemFont(20), grayColor()));
}

AttributedString TextFormat::attributedDescriptionString(const QString &text)
{
    // Carries the shadow only. Colour and font are set on the field by assignDescriptionAttributes
    // and the progress restylers.
    TextAttributes attributes;
    attributes.shadow = smallTextShadow();
    return styled(text, attributes);
}

AttributedString TextFormat::attributedProgressNormalString(const QString &text)
{
    // Shares the description's style, so a change to that shadow also reaches the progress texts.
    return attributedDescriptionString(text);
}

AttributedString TextFormat::attributedAlertTitle(const QString &text)
{
    return styled(text, fontAndColor(boldSystemFont(44), alertTextColor()));
}

AttributedString TextFormat::attributedAlertWarning(const QString &text)
{
    return styled(text, fontAndColor(boldSystemFont(16), alertTextColor()));
}

AttributedString TextFormat::attributedAlertDescription(const QString &text)
{
    return styled(text, fontAndColor(systemFont(kSystemFontSize), alertTextColor()));
}

AttributedString TextFormat::attributedAlertButtonTitle(const QString &text)
{
    TextAttributes attributes = fontAndColor(boldSystemFont(kSystemFontSize), alertTextColor());
    ParagraphStyle centred;
    centred.alignment = Qt::AlignHCenter;
    attributes.paragraphStyle = centred;
    return styled(text, attributes);
}

void TextFormat::assignWhiteTextButtonAttributes(StylableButton *button)
{
    if (button)
        button->setAttributedTitle(attributedWhiteText(button->title()));
}

// Touches only colour and font, not the value, so on a CellTextField the look survives a later
// setStringValue.
void TextFormat::assignTitleAttributes(StylableTextField *field)
{
    if (!field)
        return;
    field->setTextColor(grayColor());
    field->setCellFont(boldSystemFont(20));
}

void TextFormat::assignDescriptionAttributes(StylableTextField *field)
{
    if (!field)
        return;
    // The text is read once up front and used for both the tool tip and the new value, which
    // replaces whatever value the field had.
    const QString text = field->stringValue();
    field->setToolTipText(text);
    field->setTextColor(descriptionTextColor());
    field->setCellFont(systemFont(13));
    field->setAttributedStringValue(attributedDescriptionString(text));
}

void TextFormat::assignProgressNormalAttributes(StylableTextField *field)
{
    if (!field)
        return;
    const QString text = field->stringValue();
    field->setTextColor(descriptionTextColor());
    field->setCellFont(boldSystemFont(10));
    field->setAttributedStringValue(attributedProgressNormalString(text));
}

void TextFormat::assignProgressSmallAttributes(StylableTextField *field)
{
    if (!field)
        return;
    // Unlike the normal progress look, this adds no shadow and leaves the field's value alone.
    field->setTextColor(lightGrayColor());
    field->setCellFont(boldSystemFont(9));
}

void TextFormat::assignProgressLabelAttributes(StylableTextField *field)
{
    if (!field)
        return;
    const QString text = field->stringValue();
    field->setTextColor(descriptionTextColor());
    field->setCellFont(boldSystemFont(10));
    // The right alignment is added on top of the shadowed string. Because the text then has its
    // own paragraph style, a TextFieldCell showing it does not apply the cell's alignment.
    AttributedString value = attributedProgressNormalString(text);
    TextAttributes rightAligned;
    ParagraphStyle style = ParagraphStyle::defaultParagraphStyle();
    style.alignment = Qt::AlignRight;
    rightAligned.paragraphStyle = style;
    value.addAttributes(rightAligned);
    field->setAttributedStringValue(value);
}

} // namespace kr::ui
