/*
 * Draws styled text through a TextFieldCell and hosts that cell in two places. CellTextField owns
 * a cell and repaints it over its whole rectangle; its setters store into the cell and then
 * schedule a repaint. TextCellDelegate owns one cell and refills it from the model before each
 * paint. Both dereference their cell unchecked, so it must not be null.
 */
#include "uikit/textfieldcell.h"

#include <QPainter>

namespace kr::ui {

TextFieldCell::TextFieldCell()
    : m_textColor(blackColor())
    , m_font(systemFont(kSystemFontSize))
{}

TextFieldCell::~TextFieldCell() = default;

std::unique_ptr<TextFieldCell> TextFieldCell::clone() const
{
    // The copy constructor is protected, which rules out std::make_unique. A subclass with its own
    // state must override clone(), since this copies only the TextFieldCell part.
    return std::unique_ptr<TextFieldCell>(new TextFieldCell(*this));
}

void TextFieldCell::drawInteriorWithFrame(QPainter &painter,
                                          const QRectF &frame,
                                          const CellContext &)
{
    // Works on a copy, so the alignment added below never enters m_value and value() keeps
    // returning what was set.
    AttributedString text = m_value;
    // A paragraph style on the first character wins over the cell's alignment; only position 0 is
    // looked at, hence the length test first.
    if (text.length() > 0 && !text.attributesAt(0).paragraphStyle
        && m_alignment != Qt::AlignLeading) {
        TextAttributes aligned;
        aligned.paragraphStyle = ParagraphStyle{m_alignment};
        text.addAttributes(aligned);
    }
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    drawAttributedString(painter, frame.adjusted(2, 0, -2, 0), text, m_font, m_textColor);
    painter.restore();
}

CellTextField::CellTextField(std::unique_ptr<TextFieldCell> cell, QWidget *parent)
    : QWidget(parent)
    , m_cell(std::move(cell))
{}

CellTextField::~CellTextField() = default;

void CellTextField::setStringValue(const QString &text)
{
    // Replaces the whole attributed value, so earlier attributes such as a shadow go, while the
    // cell's colour and font stay. Changing the cell through cell() schedules no repaint.
    m_cell->setValue(AttributedString(text));
    update();
}

void CellTextField::setTextColor(const QColor &color)
{
    m_cell->setTextColor(color);
    update();
}

void CellTextField::setCellFont(const QFont &font)
{
    m_cell->setFont(font);
    update();
}

void CellTextField::setAttributedStringValue(const AttributedString &value)
{
    m_cell->setValue(value);
    update();
}

void CellTextField::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    m_cell->drawInteriorWithFrame(
        painter, QRectF(rect()), CellContext{true, QRectF(rect()), false, false, false, this});
}

TextCellDelegate::TextCellDelegate(std::unique_ptr<TextFieldCell> prototype, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_cell(std::move(prototype))
{}

TextCellDelegate::~TextCellDelegate() = default;

void TextCellDelegate::paint(QPainter *painter,
                             const QStyleOptionViewItem &option,
                             const QModelIndex &index) const
{
    // This method is const, yet it changes the shared cell: text and highlight must be set before
    // each draw, or they would carry over from the index painted before.
    m_cell->setValue(AttributedString(index.data(Qt::DisplayRole).toString()));
    m_cell->setHighlighted(option.state & QStyle::State_Selected);
    const CellContext view{true,
                           QRectF(option.rect),
                           false,
                           true,
                           bool(option.state & QStyle::State_Selected),
                           option.widget};
    m_cell->drawInteriorWithFrame(*painter, QRectF(option.rect), view);
}

} // namespace kr::ui
