#pragma once

// Data cells of the application's lists: QMTableCell (icon, title, smaller
// subtitle and a count badge in one row), QMCountCell (the badge, a grey pill
// with a number), QMImageCell (an image centred, never scaled up, upright
// whatever the view's flippedness) and QMSizeCell (right-aligned sizes that
// keep an 11-point margin).
//
// A cell is a small value that draws into a frame of its control view with
// the painter in that view's coordinates (y-down in tables). Each has an
// item delegate that fills a copy of a prototype cell from the model's roles
// for every row and draws it. Main thread, during drawing.

#include "uikit/attributedstring.h"
#include "uikit/style.h"

#include <QImage>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

#include <optional>

class QPainter;
class QWidget;

namespace kr::ui {

// The roles the kit's cells read from a model.
enum KitItemRole : int {
    TitleRole = Qt::DisplayRole,          // QString
    IconRole = Qt::DecorationRole,        // QImage (or QPixmap, QIcon)
    SubtitleRole = Qt::UserRole + 0x4b00, // QString
    CountRole,                            // int
    SelectableRole,                       // bool; true when absent
    AttributedTitleRole,                  // AttributedString
};

// Whether a cell drawn for `view` lays out in y-down coordinates: item views
// and their viewports are, and so is any view that says it is.
bool cellViewIsFlipped(const QWidget *view);

class QMCountCell
{
public:
    QMCountCell();

    // The count through the shared whole-number formatter.
    static QString stringForCount(int count);
    // max(width of the count's text in the bold 11-point font + 12, 22) x 14.
    static QSizeF sizeForCount(int count);

    int integerValue() const { return m_value; }
    void setIntegerValue(int value);
    void setIntValue(int value) { setIntegerValue(value); }
    // The count is above 0.
    bool shouldDisplay() const { return m_value > 0; }
    // The text drawn: stringForCount of the value.
    const QString &stringValue() const { return m_text; }

    QColor textColor() const { return m_textColor; }
    void setTextColor(const QColor &color) { m_textColor = color; }
    QColor backgroundColor() const { return m_bgColor; }
    void setBackgroundColor(const QColor &color) { m_bgColor = color; }

    static QFont font();
    // The pill centred in `frame`, with the number in it; nothing when the
    // count should not display.
    void drawWithFrame(QPainter &painter, const QRectF &frame) const;

private:
    int m_value = 0;
    QString m_text;
    QColor m_textColor;
    QColor m_bgColor;
};

class QMImageCell
{
public:
    const QImage &image() const { return m_image; }
    void setImage(const QImage &image) { m_image = image; }
    bool drawHighlightedDarker() const { return m_drawHighlightedDarker; }
    void setDrawHighlightedDarker(bool on) { m_drawHighlightedDarker = on; }
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool on) { m_highlighted = on; }

    // Where the image lands in `frame`: its size centred, scaled down (never
    // up) to fit with the aspect ratio kept.
    QRectF imageRectForFrame(const QRectF &frame) const;
    // Draws the whole image there, upright and smoothly scaled; a
    // highlighted cell that draws darker multiplies it with what lies
    // beneath.
    void drawWithFrame(QPainter &painter, const QRectF &frame) const;

private:
    QImage m_image;
    bool m_drawHighlightedDarker = true;
    bool m_highlighted = false;
};

class QMTableCell
{
public:
    QMTableCell();

    const QImage &icon() const { return m_imageCell.image(); }
    void setIcon(const QImage &icon) { m_imageCell.setImage(icon); }
    const QImage &image() const { return icon(); }
    void setImage(const QImage &image) { setIcon(image); }

    const QString &title() const { return m_title; }
    void setTitle(const QString &title) { m_title = title; }
    // Sets the title when `value` is a string; other values are ignored.
    void setObjectValue(const QVariant &value);
    const QString &subtitle() const { return m_subtitle; }
    void setSubtitle(const QString &subtitle) { m_subtitle = subtitle; }

    QColor titleColor() const { return m_titleColor; }
    void setTitleColor(const QColor &color) { m_titleColor = color; }
    QColor titleHighlightColor() const { return m_titleHiColor; }
    void setTitleHighlightColor(const QColor &color) { m_titleHiColor = color; }
    QColor subtitleColor() const { return m_subtitleColor; }
    void setSubtitleColor(const QColor &color) { m_subtitleColor = color; }
    QColor subtitleHighlightColor() const { return m_subtitleHiColor; }
    void setSubtitleHighlightColor(const QColor &color) { m_subtitleHiColor = color; }
    // The title colour; the highlight colour becomes white for black and the
    // same colour otherwise.
    void setTextColor(const QColor &color);

    double imageSpacing() const { return m_imageSpacing; }
    void setImageSpacing(double spacing) { m_imageSpacing = spacing; }

    // The badge, made on the first count setting.
    void setCount(int count);
    void setCountTextColor(const QColor &color);
    void setCountBackgroundColor(const QColor &color);
    const QMCountCell *countCell() const { return m_countCell ? &*m_countCell : nullptr; }

    // The row is selected.
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool on);
    // Set while the mouse is tracked in the cell: the next drawing uses the
    // highlight colours once.
    bool mouseOver() const { return m_mouseOver; }
    void setMouseOver(bool on) { m_mouseOver = on; }
    void trackMouse() { m_mouseOver = true; }

    static QFont titleFont();
    static QFont subtitleFont();

    struct Layout
    {
        QRectF icon;
        QRectF title;
        QRectF subtitle; // empty when there is no subtitle
        QRectF badge;    // empty when there is no badge
    };
    Layout layoutForFrame(const QRectF &frame, bool flipped) const;

    // Whether the next drawing in `controlView` uses the highlight colours.
    bool usesHighlightColors(const QWidget *controlView) const;
    // Draws the row; clears mouseOver.
    void drawWithFrame(QPainter &painter, const QRectF &frame, const QWidget *controlView);

private:
    QMImageCell m_imageCell;
    QString m_title;
    QString m_subtitle;
    std::optional<QMCountCell> m_countCell;
    QColor m_titleColor;
    QColor m_titleHiColor;
    QColor m_subtitleColor;
    QColor m_subtitleHiColor;
    bool m_mouseOver = false;
    bool m_highlighted = false;
    double m_imageSpacing = 4.0;
};

class QMSizeCell
{
public:
    QMSizeCell() = default;
    explicit QMSizeCell(const QString &text)
        : m_text(text)
    {}

    const QString &stringValue() const { return m_text; }
    void setStringValue(const QString &text) { m_text = text; }
    QFont font() const { return m_font; }
    void setFont(const QFont &font) { m_font = font; }
    QColor textColor() const { return m_textColor; }
    void setTextColor(const QColor &color) { m_textColor = color; }
    Qt::Alignment alignment() const { return m_alignment; }
    void setAlignment(Qt::Alignment alignment) { m_alignment = alignment; }

    // `bounds`, 11 points narrower on the right when right-aligned.
    QRectF drawingRectForBounds(const QRectF &bounds) const;
    // The text on one line, vertically centred in the drawing rectangle.
    void drawWithFrame(QPainter &painter, const QRectF &frame) const;

private:
    QString m_text;
    QFont m_font = systemFont(kSystemFontSize);
    QColor m_textColor = blackColor();
    Qt::Alignment m_alignment = Qt::AlignLeft;
};

// Draws every row with a copy of `cell()` filled from the roles: title,
// subtitle, icon and count; the selected state from the view's selection.
// A press in a row makes its next drawing use the highlight colours.
class QMTableCellDelegate : public QStyledItemDelegate
{
public:
    explicit QMTableCellDelegate(QObject *parent = nullptr);

    QMTableCell &cell() { return m_cell; }
    void paint(QPainter *painter,
               const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    bool editorEvent(QEvent *event,
                     QAbstractItemModel *model,
                     const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

private:
    QMTableCell m_cell;
    mutable QPersistentModelIndex m_mouseOver;
};

// Draws the display text of every row with a copy of `cell()`; the model's
// text alignment, when it has one, overrides the cell's.
class QMSizeCellDelegate : public QStyledItemDelegate
{
public:
    explicit QMSizeCellDelegate(QObject *parent = nullptr);

    QMSizeCell &cell() { return m_cell; }
    void paint(QPainter *painter,
               const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

private:
    QMSizeCell m_cell;
};

// The image of an icon role value (QImage, QPixmap or QIcon), or null.
QImage imageFromVariant(const QVariant &value, const QSize &preferredSize = QSize(64, 64));

} // namespace kr::ui

Q_DECLARE_METATYPE(kr::ui::AttributedString)
