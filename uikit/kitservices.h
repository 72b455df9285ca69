#pragma once

// Small services the kit's lists and containers take from the application
// around them: size fitting and centring, text measurement, the shared
// number formatters, whether a view is drawn in the inactive look, the
// application's images by name and the pointer's position and height.
//
// Each lookup that depends on the running application is a process-wide
// hook with a plain default, so that the application can plug its own in
// and tests can install fakes. Main thread.

#include <QFont>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>

class QWidget;

namespace kr::ui {

class AttributedString;

// The size unchanged when it equals `bounding`; otherwise both dimensions
// divided by the larger of the ratios width / bounding width and height /
// bounding height and rounded to whole points (so it grows as well as
// shrinks).
QSizeF sizeScaledToFit(const QSizeF &size, const QSizeF &bounding);

// A rectangle of `size` centred in `rect`, the offsets rounded down to whole
// points; with `shrink`, a size wider or taller than the rectangle is first
// passed through sizeScaledToFit.
QRectF rectCenteredInRect(const QSizeF &size, const QRectF &rect, bool shrink);

// The width and height of the text laid out in a container of that width
// and unlimited height (each line padded by 2 points on either side, as the
// text system does); a width of 0 or less gives the zero size.
QSizeF sizeForWidth(const AttributedString &text, const QFont &font, double width);
QSizeF sizeForWidth(const QString &text, const QFont &font, double width);
// The horizontal padding of every laid-out line, on each side.
inline constexpr double kLineFragmentPadding = 2.0;

// The shared whole-number formatter (decimal, grouped, no fraction digits)
// and percent formatter (at most two fraction digits), in the default
// locale.
QString stringFromInt(int value);
QString percentStringFromFloat(float fraction);

// Whether `view` is drawn in the inactive look (its window is not the
// active one, or a sheet covers it). Default: its window is not active.
bool isInactive(const QWidget *view);
void setInactiveQuery(std::function<bool(const QWidget *)> query);

// Whether the application is the active one.
bool isApplicationActive();
void setApplicationActiveQuery(std::function<bool()> query);

// The application's image of that name, or a null image. Default: the
// kit's image store.
QImage kitImageNamed(const QString &name);
void setKitImageLookup(std::function<QImage(const QString &)> lookup);

// The pointer: its position in Qt's global coordinates and the height of
// the current cursor's image.
struct CursorQuery
{
    std::function<QPoint()> position;
    std::function<double()> height;
};
QPoint cursorPosition();
double cursorHeight();
// Installs `query` (empty members: the defaults).
void setCursorQuery(CursorQuery query);

} // namespace kr::ui
