/*
 * Gives the controls shared helpers for fitting and centring sizes, measuring text and formatting
 * numbers, and answers their questions about activity, images and the cursor. Those answers pass
 * through replaceable functions held in one process-wide struct: an installed function decides
 * alone, and an empty one leaves the answer to Qt, the environment or the image store. A
 * replacement stays in force until another is set, and setting an empty function restores the
 * fallback. Nothing here locks, so set and query on the same thread.
 */
#include "uikit/kitservices.h"

#include "uikit/attributedstring.h"
#include "uikit/imagestore.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLocale>
#include <QTextLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace kr::ui {

namespace {

struct Hooks
{
    std::function<bool(const QWidget *)> inactive;
    std::function<bool()> applicationActive;
    std::function<QImage(const QString &)> images;
    CursorQuery cursor;
};

Hooks &hooks()
{
    // Built on first use, so it is ready even when called while other files' statics are being
    // initialised.
    static Hooks instance;
    return instance;
}

} // namespace

QSizeF sizeScaledToFit(const QSizeF &size, const QSizeF &bounding)
{
    if (size == bounding)
        return size;
    if (size.width() <= 0 || size.height() <= 0 || bounding.width() <= 0 || bounding.height() <= 0)
        return QSizeF(0, 0);
    // The tighter side decides, and smaller sizes grow too: 200 x 100 in 50 x 50 has ratio 4 and
    // gives 50 x 25, while 10 x 20 in 100 x 100 has ratio 0.2 and gives 50 x 100.
    const double ratio
        = std::max(size.width() / bounding.width(), size.height() / bounding.height());
    return QSizeF(std::round(float(size.width() / ratio)),
                  std::round(float(size.height() / ratio)));
}

QRectF rectCenteredInRect(const QSizeF &size, const QRectF &rect, bool shrink)
{
    QSizeF s = size;
    if (shrink && (s.width() > rect.width() || s.height() > rect.height()))
        s = sizeScaledToFit(s, rect.size());
    // Rounding down keeps the offset whole: a width of 5 in 10 starts at 2, not 2.5.
    return QRectF(rect.x() + std::floor((rect.width() - s.width()) / 2.0),
                  rect.y() + std::floor((rect.height() - s.height()) / 2.0),
                  s.width(),
                  s.height());
}

QSizeF sizeForWidth(const AttributedString &text, const QFont &font, double width)
{
    if (text.length() == 0) {
        // An empty text still takes one line of the font.
        if (std::min(width, 1.0e6) - 2.0 * kLineFragmentPadding <= 0)
            return QSizeF(0, 0);
        QTextLayout layout(QString(), font);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLeadingIncluded(true);
        layout.endLayout();
        return QSizeF(2.0 * kLineFragmentPadding, std::ceil(line.height()));
    }
    double used = 0.0;
    double height = 0.0;
    for (const LaidOutLine &line :
         layOutAttributedString(text, font, width, 1.0e9, Qt::AlignLeft)) {
        used = std::max(used, line.rect.width());
        height += line.rect.height();
    }
    if (height <= 0.0)
        return QSizeF(0, 0);
    // Rounds up after summing, so fractions do not pile up: three lines of 14.4 take 44, not 45.
    return QSizeF(std::ceil(used) + 2.0 * kLineFragmentPadding, std::ceil(height));
}

QSizeF sizeForWidth(const QString &text, const QFont &font, double width)
{
    return sizeForWidth(AttributedString(text), font, width);
}

QString stringFromInt(int value)
{
    return QLocale().toString(value);
}

QString percentStringFromFloat(float fraction)
{
    const QLocale locale;
    QString text = locale.toString(double(fraction) * 100.0, 'f', 2);
    const QString point = locale.decimalPoint();
    // Trims zeros just behind a decimal point, which also stops the loop: 0.125 goes from "12.50"
    // to "12.5", and 1 from "100.00" through "100." to "100".
    if (text.contains(point)) {
        while (text.endsWith(locale.zeroDigit()))
            text.chop(locale.zeroDigit().size());
        if (text.endsWith(point))
            text.chop(point.size());
    }
    return text + locale.percent();
}

bool isInactive(const QWidget *view)
{
    if (hooks().inactive)
        return hooks().inactive(view);
    // Without a query, a null view counts as inactive.
    return !view || !view->isActiveWindow();
}

void setInactiveQuery(std::function<bool(const QWidget *)> query)
{
    hooks().inactive = std::move(query);
}

bool isApplicationActive()
{
    if (hooks().applicationActive)
        return hooks().applicationActive();
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void setApplicationActiveQuery(std::function<bool()> query)
{
    hooks().applicationActive = std::move(query);
}

QImage kitImageNamed(const QString &name)
{
    // A null image from the lookup is returned as it is; the store is not tried next.
    if (hooks().images)
        return hooks().images(name);
    return imageNamed(name);
}

void setKitImageLookup(std::function<QImage(const QString &)> lookup)
{
    hooks().images = std::move(lookup);
}

QPoint cursorPosition()
{
    if (hooks().cursor.position)
        return hooks().cursor.position();
    return QCursor::pos();
}

double cursorHeight()
{
    if (hooks().cursor.height)
        return hooks().cursor.height();
    // The platform's cursor theme size; X servers default to 24 pixels.
    bool ok = false;
    const int size = qEnvironmentVariableIntValue("XCURSOR_SIZE", &ok);
    // An unset, non-numeric, zero or negative value falls back to 24.
    return ok && size > 0 ? size : 24.0;
}

void setCursorQuery(CursorQuery query)
{
    // Replaces both cursor functions together; one left empty returns to its own fallback.
    hooks().cursor = std::move(query);
}

} // namespace kr::ui
