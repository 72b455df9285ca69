/*
 * Converts between the kit's y-up geometry and Qt's y-down widget coordinates. Everything turns on
 * the flipped answer, which a KitView gives itself and another widget carries as a dynamic
 * property. frameOf and setFrame share yUpSpan, whose negative result means that Qt's y can be
 * used as it is. paintEvent mirrors the painter before it calls drawRect, and the upright helpers
 * mirror it back for the one text or image they draw.
 */
#include "uikit/kitview.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>

#include <cmath>

namespace kr::ui {

namespace {

constexpr const char *kFlippedProperty = "kr_flipped";

// Vertical extent of the space a frame is measured in: the parent's height,
// or the primary screen's for a window. Zero for a flipped parent.
double yUpSpan(const QWidget *view, double *top)
{
    *top = 0.0;
    if (view->isWindow()) {
        const QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen)
            return 0.0;
        // The screen's top can differ from 0 on a desktop of several screens, so it is handed out
        // along with the height.
        const QRect area = screen->geometry();
        *top = area.top();
        return area.height();
    }
    const QWidget *parent = view->parentWidget();
    // Negative rather than 0, because 0 is a possible height of a parent that does need mirroring.
    if (!parent || isFlippedView(parent))
        return -1.0;
    return parent->height();
}

} // namespace

KitView::KitView(QWidget *parent)
    : QWidget(parent)
{}

QPointF KitView::convertFromWidget(const QPointF &widgetPoint) const
{
    if (isFlipped())
        return widgetPoint;
    return QPointF(widgetPoint.x(), height() - widgetPoint.y());
}

QPointF KitView::convertToWidget(const QPointF &viewPoint) const
{
    return convertFromWidget(viewPoint); // the flip is its own inverse
}

QRectF KitView::convertRectToWidget(const QRectF &viewRect) const
{
    if (isFlipped())
        return viewRect;
    // The far edge becomes the origin: in a view 100 high, y 10 with height 20 becomes y 70, and a
    // second pass gives 10 again.
    return QRectF(viewRect.x(),
                  height() - viewRect.y() - viewRect.height(),
                  viewRect.width(),
                  viewRect.height());
}

QRectF KitView::convertRectFromWidget(const QRectF &widgetRect) const
{
    return convertRectToWidget(widgetRect);
}

void KitView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    if (!isFlipped()) {
        // In this order a drawn y lands at height - y; scaling first would move the picture out of
        // the widget.
        painter.translate(0, height());
        painter.scale(1, -1);
    }
    drawRect(painter, convertRectFromWidget(event->rect()));
}

bool isFlippedView(const QWidget *view)
{
    if (!view)
        return false;
    // A kit view's own answer wins, so setFlippedView has no effect on one.
    if (const auto *kit = dynamic_cast<const KitView *>(view))
        return kit->isFlipped();
    return view->property(kFlippedProperty).toBool();
}

void setFlippedView(QWidget *view, bool flipped)
{
    if (view)
        view->setProperty(kFlippedProperty, flipped);
}

QRectF frameOf(const QWidget *view)
{
    if (!view)
        return {};
    const QRect g = view->geometry();
    double top = 0.0;
    const double span = yUpSpan(view, &top);
    if (span < 0.0)
        return QRectF(g);
    return QRectF(g.x(), top + span - g.y() - g.height(), g.width(), g.height());
}

void setFrame(QWidget *view, const QRectF &frame)
{
    if (!view)
        return;
    const auto whole = [](double v) { return int(std::lround(v)); };
    const int x = whole(frame.x());
    const int w = whole(frame.width());
    const int h = whole(frame.height());
    double top = 0.0;
    const double span = yUpSpan(view, &top);
    int y = whole(frame.y());
    // The rounded height is used, so the bottom edge is measured with the height Qt gets. In a
    // parent 100 high, y 70 and height 20 give Qt's y 10.
    if (span >= 0.0)
        y = whole(top + span - frame.y() - h);
    view->setGeometry(x, y, w, h);
}

void drawTextUpright(QPainter &painter, const QRectF &rect, int flags, const QString &text)
{
    painter.save();
    if (painter.worldTransform().m22() < 0) {
        // Together the two steps send y to twice the centre less y, which maps the rectangle onto
        // itself and turns only its content.
        painter.translate(0, 2 * rect.center().y());
        painter.scale(1, -1);
    }
    painter.drawText(rect, flags, text);
    painter.restore();
}

void drawImageUpright(QPainter &painter, const QRectF &rect, const QImage &image, double opacity)
{
    painter.save();
    if (painter.worldTransform().m22() < 0) {
        painter.translate(0, 2 * rect.center().y());
        painter.scale(1, -1);
    }
    // Multiplied, so that an opacity the caller has set still counts.
    painter.setOpacity(painter.opacity() * opacity);
    painter.drawImage(rect, image);
    painter.restore();
}

} // namespace kr::ui
