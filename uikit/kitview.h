#pragma once

// The base of the kit's custom-drawn views, and the frames of views.
//
// The kit keeps the geometry its views were designed in: an unflipped view
// draws and hit-tests with y growing upwards from its bottom edge, a flipped
// view (lists, tables) with y growing downwards from its top edge. The one
// conversion to Qt's y-down widget coordinates happens here, at the widget's
// edge; text and images drawn through the helpers stay upright.
//
// Frames follow the same rule: a view's frame is in its parent's own
// coordinates, y-up unless the parent is flipped. A top-level window's frame
// is in screen coordinates, y-up from the bottom of the primary screen.

#include <QImage>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace kr::ui {

class KitView : public QWidget
{
public:
    explicit KitView(QWidget *parent = nullptr);

    // NO for the kit's ordinary views; lists and tables answer YES.
    virtual bool isFlipped() const { return false; }

    // (0, 0, width, height) in the view's own coordinates.
    QRectF bounds() const { return QRectF(0, 0, width(), height()); }

    // Between the view's own coordinates and Qt's widget coordinates.
    QPointF convertFromWidget(const QPointF &widgetPoint) const;
    QPointF convertToWidget(const QPointF &viewPoint) const;
    QRectF convertRectToWidget(const QRectF &viewRect) const;
    QRectF convertRectFromWidget(const QRectF &widgetRect) const;

protected:
    // Draws the part `dirtyRect` (view coordinates) of the view; the painter
    // is set up in the view's own coordinates.
    virtual void drawRect(QPainter &painter, const QRectF &dirtyRect) = 0;

    void paintEvent(QPaintEvent *event) final;
};

// Whether `view` lays out its children in y-down coordinates: a kit view's
// own answer, else the mark set by setFlippedView (unmarked: NO).
bool isFlippedView(const QWidget *view);
void setFlippedView(QWidget *view, bool flipped);

// The frame of a view in its parent's coordinates, or of a window on the
// screen, and its inverse. setFrame rounds to whole pixels.
QRectF frameOf(const QWidget *view);
void setFrame(QWidget *view, const QRectF &frame);

// Text and images drawn into `rect` (painter coordinates) upright, whether
// the painter runs y-up or y-down.
void drawTextUpright(QPainter &painter, const QRectF &rect, int flags, const QString &text);
void drawImageUpright(QPainter &painter,
                      const QRectF &rect,
                      const QImage &image,
                      double opacity = 1.0);

} // namespace kr::ui
