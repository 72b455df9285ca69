#pragma once

// The painters behind the kit's buttons. A kit button is a Qt button whose
// whole look comes from its cell: the cell holds what the drawing needs
// (title, image, state, enabled, pressed) and draws it into a frame. The same
// cell draws in a table through ButtonCellDelegate, so a button and a table
// cell of one kind look alike.
//
// Buttons lay out y-down (flipped), as the platform's buttons do; images
// "composited at a point" in a flipped view have that point as their lower
// left corner on screen.
//
// Controls of the kit are made either by code or by an interface builder
// (a view builder of ours, or a promoted widget of a .ui file). A control
// made from an interface gets a few extra settings that the interface
// stands for (fonts, colours); see each control.

#include "uikit/attributedstring.h"
#include "uikit/style.h"

#include <QAbstractButton>
#include <QImage>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

namespace kr::ui {

enum class BuildOrigin { Code, Interface };

enum class ControlSize { Regular, Small, Mini };

enum class CellImagePosition { NoImage, ImageOnly, ImageLeft, ImageRight, ImageOverlaps };

// How a button shows its state: a push button shows nothing, a switch
// (check box, radio button) shows it by its image.
enum class ButtonKind { Push, Switch };

// The platform's bezel styles the kit reads.
enum BezelStyle : int { BezelRounded = 1, BezelRegularSquare = 2, BezelTexturedSquare = 8 };

// Where a cell draws: its control view and, inside a table, its row.
struct CellContext
{
    bool flipped = true;
    QRectF bounds;                 // the control view's bounds
    bool isButtonView = false;     // the control view is a button
    bool inTable = false;          // drawn as a table's data cell
    bool rowSelected = false;      // ... in the table's selected row
    const QWidget *view = nullptr; // the control view itself, when there is one
};

// Places an image "composited at" `point` with its lower left corner there
// (in a flipped painter the image extends upwards on screen from the point).
void compositeImage(QPainter &painter,
                    const QImage &image,
                    const QPointF &point,
                    bool flipped,
                    double opacity = 1.0);
// Draws a left cap, stretched fill and right cap across `rect`, each at the
// rectangle's height (the platform's three-part image).
void drawThreePartImage(QPainter &painter,
                        const QRectF &rect,
                        const QImage &left,
                        const QImage &fill,
                        const QImage &right,
                        bool flipped,
                        double opacity = 1.0);
// The width and height of `text` drawn on one line.
QSizeF attributedTitleSize(const AttributedString &text, const QFont &font);

class ButtonCell
{
public:
    ButtonCell();
    virtual ~ButtonCell();

    // A new cell of the same class with the same settings.
    virtual std::unique_ptr<ButtonCell> clone() const;

    QString title() const { return m_title.string(); }
    virtual void setTitle(const QString &title);
    const AttributedString &attributedTitle() const { return m_title; }
    virtual void setAttributedTitle(const AttributedString &title);
    const QImage &image() const { return m_image; }
    void setImage(const QImage &image) { m_image = image; }
    const QImage &alternateImage() const { return m_alternateImage; }
    void setAlternateImage(const QImage &image) { m_alternateImage = image; }
    CellImagePosition imagePosition() const { return m_imagePosition; }
    void setImagePosition(CellImagePosition position) { m_imagePosition = position; }
    const QFont &font() const { return m_font; }
    void setFont(const QFont &font) { m_font = font; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool highlighted) { m_highlighted = highlighted; }
    // 0 off, 1 on, -1 mixed.
    int state() const { return m_state; }
    void setState(int state) { m_state = state; }
    int intValue() const { return m_state; }
    ButtonKind kind() const { return m_kind; }
    void setKind(ButtonKind kind) { m_kind = kind; }
    bool isSwitch() const { return m_kind == ButtonKind::Switch; }
    int bezelStyle() const { return m_bezelStyle; }
    void setBezelStyle(int style) { m_bezelStyle = style; }
    bool isBordered() const { return m_bordered; }
    void setBordered(bool bordered) { m_bordered = bordered; }
    ControlSize controlSize() const { return m_controlSize; }
    void setControlSize(ControlSize size) { m_controlSize = size; }
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    // What a click on the cell does (a table cell has no button to signal).
    const std::function<void()> &action() const { return m_action; }
    void setAction(std::function<void()> action) { m_action = std::move(action); }

    // The whole cell: bezel, then interior.
    virtual void drawWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view);
    virtual void
    drawBezelWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view);
    // Image and title; for a switch its state image and title.
    virtual void
    drawInteriorWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view);
    // The cell's image (the alternate one while pressed, when it has one).
    virtual void
    drawImageWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view);
    // Draws `image` centred in `frame` at its own size.
    virtual void
    drawImage(QPainter &painter, const QImage &image, const QRectF &frame, const CellContext &view);
    // Draws `title` in `frame` and answers the rectangle it used.
    virtual QRectF drawTitle(QPainter &painter,
                             const AttributedString &title,
                             const QRectF &frame,
                             const CellContext &view);

protected:
    ButtonCell(const ButtonCell &) = default;
    ButtonCell &operator=(const ButtonCell &) = default;
    // The platform's own check box or radio image of this cell's state.
    QImage standardSwitchImage() const;
    // The title colour when the title has none of its own.
    virtual QColor defaultTitleColor() const;

private:
    AttributedString m_title;
    QImage m_image;
    QImage m_alternateImage;
    CellImagePosition m_imagePosition = CellImagePosition::NoImage;
    QFont m_font;
    bool m_enabled = true;
    bool m_highlighted = false;
    int m_state = 0;
    ButtonKind m_kind = ButtonKind::Push;
    int m_bezelStyle = BezelRounded;
    bool m_bordered = true;
    ControlSize m_controlSize = ControlSize::Regular;
    int m_tag = 0;
    std::function<void()> m_action;
};

// A button drawn entirely by its cell. The cell follows the button: pressed
// while the mouse is down on it, enabled with the widget; a click on a
// switch turns its state on, or off when it was on.
class CellButton : public QAbstractButton
{
    Q_OBJECT

public:
    CellButton(std::unique_ptr<ButtonCell> cell, QWidget *parent = nullptr);
    ~CellButton() override;

    ButtonCell *cell() const { return m_cell.get(); }

    QString title() const { return m_cell->title(); }
    void setTitle(const QString &title);
    void setAttributedTitle(const AttributedString &title);
    void setCellImage(const QImage &image,
                      CellImagePosition position = CellImagePosition::ImageOnly);
    void setCellFont(const QFont &font);
    void setKind(ButtonKind kind);
    int state() const { return m_cell->state(); }
    void setState(int state);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    // The frame the cell draws in (the bounds).
    virtual CellContext context() const;

private:
    std::unique_ptr<ButtonCell> m_cell;
};

// Draws a button cell in the cells of a table and makes it clickable there:
// the cell shows pressed while the mouse is held on it and runs its action
// (and emits `clicked`) when released on the same cell.
class ButtonCellDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    ButtonCellDelegate(std::unique_ptr<ButtonCell> prototype, QObject *parent = nullptr);
    ~ButtonCellDelegate() override;

    ButtonCell *cell() const { return m_cell.get(); }
    QModelIndex pressedIndex() const { return m_pressed; }

    void paint(QPainter *painter,
               const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    bool editorEvent(QEvent *event,
                     QAbstractItemModel *model,
                     const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

signals:
    void clicked(const QModelIndex &index);

private:
    std::unique_ptr<ButtonCell> m_cell;
    QPersistentModelIndex m_pressed;
};

} // namespace kr::ui
