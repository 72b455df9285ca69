#pragma once

// The main window's drive and volume lists: DeviceListCell draws one medium
// per row (a large icon with its name below, the selection ring and arrow
// around the selected medium, a stop sign on media the current tool cannot
// use); NonHighlightningTableView draws no selection highlight of its own;
// SourceMediaTableView adds live tool tips that follow the mouse and that
// the table's delegate words for each row; ToolTip is the one shared
// tool-tip window that shows them. Main thread.

#include "uikit/attributedstring.h"
#include "uikit/tablecells.h"

#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>

#include <functional>
#include <optional>

namespace kr::ui {

class DeviceListCell
{
public:
    // The medium's icon.
    const QImage &image() const { return m_image; }
    void setImage(const QImage &image) { m_image = image; }
    // The medium's name.
    const AttributedString &attributedStringValue() const { return m_name; }
    void setAttributedStringValue(const AttributedString &name) { m_name = name; }
    void setStringValue(const QString &name) { m_name = AttributedString(name); }
    // Whether the current tool can use the medium.
    bool isSelectable() const { return m_selectable; }
    void setSelectable(bool on) { m_selectable = on; }
    // The placement of the icon (left, right, else centred).
    Qt::Alignment alignment() const { return m_alignment; }
    void setAlignment(Qt::Alignment alignment) { m_alignment = alignment; }
    // The row is selected.
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool on) { m_highlighted = on; }

    // Empty images are filled from the application's images ("selection-
    // ring", "stop", "selection-arrow") at the first drawing.
    const QImage &circleImage() const { return m_circleImage; }
    void setCircleImage(const QImage &image) { m_circleImage = image; }
    const QImage &stopImage() const { return m_stopImage; }
    void setStopImage(const QImage &image) { m_stopImage = image; }
    const QImage &arrowImage() const { return m_arrowImage; }
    void setArrowImage(const QImage &image) { m_arrowImage = image; }

    // Rectangles for a row frame (x, y, w, h), in the row's flipped
    // coordinates. Horizontal icon positions are measured from 0.
    QRectF imageRectForBounds(const QRectF &bounds) const;
    QRectF selectionRectForBounds(const QRectF &bounds) const;
    QRectF disabledSymbolRectForBounds(const QRectF &bounds) const;
    QRectF titleRectForBounds(const QRectF &bounds) const;
    // Truncated names get no expansion tip: the zero rectangle.
    QRectF expansionFrameWithFrame(const QRectF &, const QWidget *) const { return QRectF(); }

    // Ring (when selected), name, icon, arrow (when selected), stop sign
    // (when not selectable), in that order.
    void drawInteriorWithFrame(QPainter &painter, const QRectF &frame);

    // The name's font and colour where its attributes give none.
    static QFont nameFont();

private:
    void loadImages();

    QImage m_image;
    AttributedString m_name;
    bool m_selectable = true;
    Qt::Alignment m_alignment = Qt::AlignHCenter;
    bool m_highlighted = false;
    QImage m_circleImage;
    QImage m_stopImage;
    QImage m_arrowImage;
};

// Draws every row with a copy of `cell()`: icon from IconRole, name from
// AttributedTitleRole (else TitleRole), selectable from SelectableRole,
// highlighted from the selection. Shows no tool or expansion tips of its
// own.
class DeviceListCellDelegate : public QStyledItemDelegate
{
public:
    explicit DeviceListCellDelegate(QObject *parent = nullptr);

    DeviceListCell &cell() { return m_cell; }
    void paint(QPainter *painter,
               const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event,
                   QAbstractItemView *view,
                   const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

private:
    mutable DeviceListCell m_cell;
};

// A table that paints no selection highlight: its cells show the selection
// themselves. A right click shows the view's own menu wherever it lands.
class NonHighlightningTableView : public QTableView
{
public:
    explicit NonHighlightningTableView(QWidget *parent = nullptr);

    QMenu *menu() const { return m_menu; }
    void setMenu(QMenu *menu) { m_menu = menu; }
    QMenu *menuForEvent(const QPoint &) const { return m_menu; }

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    QPointer<QMenu> m_menu;
};

// Where a list's rows stand on screen, which a change of the list keeps:
// the rows in view, and whether a click may be on its way to one of them.
// Rows are of one height; the list scrolls by the pixel.
struct RowWindow
{
    int first = 0;     // the first row in view
    int offset = 0;    // pixels of the first row above the view's top
    int count = 0;     // rows in view, the first and last perhaps in part
    int rowHeight = 0; // pixels
    int height = 0;    // the view's, in pixels
    bool hold = false; // the pointer is over the rows, or pressed on them
};

// A list of media whose rows have live tool tips: while the application is
// active the mouse is tracked over the table, and on every move, entry,
// exit, click and scroll the shared tool tip shows the delegate's text for
// the row under the pointer, or hides.
//
// Its rows hold still under the user's hand: it tells where they stand
// (rowWindow()), scrolls to keep them there after its list changed
// (showRowFirst()), and says when the pointer has left them and no button
// is down on them any more (the rows released), so changes held back
// meanwhile can come. A click never scrolls the list by itself.
class SourceMediaTableView : public NonHighlightningTableView
{
public:
    // The tip for a row (the cell that draws it, its column and row), or a
    // null or empty string for none.
    using ToolTipDelegate = std::function<QString(
        SourceMediaTableView *table, QAbstractItemDelegate *cell, int column, int row)>;

    explicit SourceMediaTableView(QWidget *parent = nullptr);

    // No delegate: no tips.
    void setToolTipDelegate(ToolTipDelegate delegate) { m_toolTipDelegate = std::move(delegate); }

    // Shows or hides the shared tip for the pointer at `globalPosition`
    // (none: the pointer left).
    void trackMouse(std::optional<QPoint> globalPosition);
    // The list scrolled: the tip follows the row now under the pointer.
    void boundsDidChange();

    // The rows in view now, and whether they are held (the pointer over
    // them, or a button pressed on them).
    RowWindow rowWindow() const;
    bool holdsRows() const;
    // Scrolls so that `row` is the first in view with `offset` pixels of it
    // above the top (as near as the list's length allows), the rows'
    // places laid out anew first.
    void showRowFirst(int row, int offset);
    // Called when the rows stop being held.
    void setRowsReleasedHandler(std::function<void()> handler)
    {
        m_rowsReleased = std::move(handler);
    }

protected:
    bool viewportEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void updateGeometries() override;

private:
    void rowsMayBeReleased();

    ToolTipDelegate m_toolTipDelegate;
    std::function<void()> m_rowsReleased;
    bool m_pressed = false;
};

// The tool-tip window: never active, ignores the mouse.
class ToolTipWindow : public QWidget
{
public:
    ToolTipWindow();
    bool canBecomeKeyWindow() const { return false; }
    bool canBecomeMainWindow() const { return false; }

protected:
    void resizeEvent(QResizeEvent *event) override;
};

// The one tool tip of the process: pale yellow, 11-point text wrapped at
// 260 points, shown one cursor height below the pointer.
class ToolTip
{
public:
    static ToolTip &sharedToolTip();

    // Sets the text and fits the window to it (the origin moves 2 points
    // left and down); nothing happens when the text is unchanged.
    void setText(const QString &text);
    const QString &text() const { return m_text; }
    // Places the window below the pointer and shows it without activating
    // anything; nothing happens while the text is empty.
    void showAtMouseLocation();
    void hide();

    ToolTipWindow *window() const { return m_window; }
    QWidget *textField() const { return m_textField; }
    static QFont font();
    static QColor backgroundColor();
    static constexpr double kWrapWidth = 260.0;

private:
    ToolTip();
    ~ToolTip();
    static void destroyShared();

    ToolTipWindow *m_window = nullptr;
    QWidget *m_textField = nullptr;
    QString m_text;
};

} // namespace kr::ui
