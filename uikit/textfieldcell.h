#pragma once

// The painter behind the kit's text fields and text table cells, and a
// non-editable text field drawn by it. The cell holds the text, its colour
// and font; it draws the text on one line, vertically centred.

#include "uikit/buttoncell.h"
#include "uikit/textfield.h"

#include <QWidget>

namespace kr::ui {

class TextFieldCell
{
public:
    TextFieldCell();
    virtual ~TextFieldCell();
    virtual std::unique_ptr<TextFieldCell> clone() const;

    const AttributedString &value() const { return m_value; }
    void setValue(const AttributedString &value) { m_value = value; }
    QColor textColor() const { return m_textColor; }
    void setTextColor(const QColor &color) { m_textColor = color; }
    QFont font() const { return m_font; }
    void setFont(const QFont &font) { m_font = font; }
    Qt::Alignment alignment() const { return m_alignment; }
    void setAlignment(Qt::Alignment alignment) { m_alignment = alignment; }
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool highlighted) { m_highlighted = highlighted; }

    virtual void
    drawInteriorWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view);

protected:
    TextFieldCell(const TextFieldCell &) = default;

private:
    AttributedString m_value;
    QColor m_textColor;
    QFont m_font;
    Qt::Alignment m_alignment = Qt::AlignLeading;
    bool m_highlighted = false;
};

class CellTextField : public QWidget, public StylableTextField
{
    Q_OBJECT

public:
    CellTextField(std::unique_ptr<TextFieldCell> cell, QWidget *parent = nullptr);
    ~CellTextField() override;

    TextFieldCell *cell() const { return m_cell.get(); }

    QString stringValue() const override { return m_cell->value().string(); }
    void setStringValue(const QString &text);
    void setToolTipText(const QString &text) override { setToolTip(text); }
    QColor textColor() const { return m_cell->textColor(); }
    void setTextColor(const QColor &color) override;
    QFont cellFont() const { return m_cell->font(); }
    void setCellFont(const QFont &font) override;
    void setAttributedStringValue(const AttributedString &value) override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::unique_ptr<TextFieldCell> m_cell;
};

// Draws a text cell in a table's cells with the text of the model's display
// role; the cell is highlighted in selected rows.
class TextCellDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    TextCellDelegate(std::unique_ptr<TextFieldCell> prototype, QObject *parent = nullptr);
    ~TextCellDelegate() override;
    TextFieldCell *cell() const { return m_cell.get(); }

    void paint(QPainter *painter,
               const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

private:
    std::unique_ptr<TextFieldCell> m_cell;
};

} // namespace kr::ui
