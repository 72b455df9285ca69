/*
 * Stores the text, colour, font and line options of a field and draws them on demand. The setters
 * keep the new value and ask Qt for a repaint, which comes later through paintEvent, so several
 * changes in a row can end in one drawing.
 */
#include "uikit/textfield.h"

#include <QPainter>

namespace kr::ui {

TextField::TextField(QWidget *parent)
    : QWidget(parent)
    , m_textColor(blackColor())
    , m_font(systemFont(kSystemFontSize))
{}

void TextField::setStringValue(const QString &text)
{
    m_value = AttributedString(text);
    update();
}

void TextField::setTextColor(const QColor &color)
{
    m_textColor = color;
    update();
}

void TextField::setCellFont(const QFont &font)
{
    m_font = font;
    update();
}

void TextField::setAttributedStringValue(const AttributedString &value)
{
    m_value = value;
    update();
}

void TextField::setWraps(bool on)
{
    m_wraps = on;
    update();
}

void TextField::setTruncatesLastVisibleLine(bool on)
{
    m_truncatesLastVisibleLine = on;
    update();
}

void TextField::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Only the wrapping branch passes on m_truncatesLastVisibleLine; on a one-line field the flag
    // is kept but has no effect until wrapping is turned on.
    if (m_wraps)
        drawAttributedStringInRect(painter,
                                   QRectF(rect()),
                                   m_value,
                                   m_font,
                                   m_textColor,
                                   Qt::AlignLeading,
                                   m_truncatesLastVisibleLine);
    else
        drawAttributedString(painter, QRectF(rect()), m_value, m_font, m_textColor);
}

} // namespace kr::ui
