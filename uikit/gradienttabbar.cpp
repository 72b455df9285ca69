/*
 * Lays out, paints and tracks a centred run of tabs. Drawing measures the titles, computes the
 * frames and stores them in the items; hit testing reads those stored frames, so it answers for
 * the last painting. A press remembers an item, moves only change its highlight, and the release
 * commits the selection through the delegate's callbacks. Selection and highlight live in the
 * items, which the bar shares with its callers through shared pointers.
 */
#include "uikit/gradienttabbar.h"

#include "uikit/drawinghelpers.h"
#include "uikit/kitservices.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kr::ui {

namespace {

// Inside with the minimum edges included and the maximum ones not.
bool pointInRect(const QPointF &p, const QRectF &r)
{
    // Of two tabs that merely touch, only one holds a point on the shared edge. An item not yet
    // drawn has an empty frame, which holds no point at all.
    return p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom();
}

} // namespace

GradientTabBarItem::GradientTabBarItem(const QString &title)
{
    setTitle(title);
}

// Null and empty titles differ: a null one leaves no attributed text, while an empty one keeps the
// text but has zero size. Both still get a tab, as wide as the padding alone.
void GradientTabBarItem::setTitle(const QString &title)
{
    m_title = title;
    if (title.isNull()) {
        m_attributedTitle.reset();
        m_attributedTitleSize = QSizeF(0, 0);
        return;
    }
    AttributedString text(title);
    TextAttributes attributes;
    attributes.font = boldSystemFont(13);
    attributes.foregroundColor = whiteColor();
    text.addAttributes(attributes);
    m_attributedTitle = text;
    // The measured width includes padding on both sides, which is taken off below so that centring
    // works on the text alone.
    const QSizeF padded = sizeForWidth(text, boldSystemFont(13), std::numeric_limits<float>::max());
    m_attributedTitleSize
        = title.isEmpty() ? QSizeF(0, 0)
                          : QSizeF(padded.width() - 2.0 * kLineFragmentPadding, padded.height());
}

GradientTabBar::GradientTabBar(QWidget *parent)
    : KitView(parent)
    , m_backgroundColor(defaultBackgroundColor())
{}

QColor GradientTabBar::defaultBackgroundColor()
{
    return calibratedRgb(60.0 / 255.0, 70.0 / 255.0, 89.0 / 255.0, 1.0);
}

QColor GradientTabBar::tabBackgroundColor()
{
    return calibratedRgb(138.0 / 255.0, 157.0 / 255.0, 185.0 / 255.0, 1.0);
}

QColor GradientTabBar::tabHighlightedColor()
{
    return calibratedRgb(108.0 / 255.0, 127.0 / 255.0, 155.0 / 255.0, 1.0);
}

QColor GradientTabBar::tabSelectedColor()
{
    return QApplication::palette().color(QPalette::Active, QPalette::Window);
}

// Null entries are dropped because the loops over the items dereference them unchecked. Forgetting
// the pressed item makes a release after the change do nothing.
void GradientTabBar::setTabBarItems(const QList<GradientTabBarItemPtr> &items)
{
    m_items = items;
    m_items.removeAll(nullptr);
    m_pressed.reset();
    update();
}

void GradientTabBar::setBackgroundColor(const QColor &color)
{
    m_backgroundColor = color;
    update();
}

// A positive value is the gap between tabs. Zero and any negative value mean the same: neighbours
// overlap by kOverlap.
void GradientTabBar::setTabSpacing(qint64 spacing)
{
    m_tabSpacing = spacing;
    update();
}

// The pointer is only compared until it is found in the list, so a foreign item is ignored without
// being touched.
void GradientTabBar::selectTabBarItem(GradientTabBarItem *item)
{
    const bool ours = std::any_of(
        m_items.begin(), m_items.end(), [item](const auto &each) { return each.get() == item; });
    if (!item || !ours)
        return;
    for (const GradientTabBarItemPtr &each : m_items)
        each->setSelected(false);
    item->setSelected(true);
    update();
}

GradientTabBarItem *GradientTabBar::selectedItem() const
{
    for (const GradientTabBarItemPtr &item : m_items) {
        if (item->isSelected())
            return item.get();
    }
    return nullptr;
}

// The order follows the painting. An overlapping selected tab is painted last, and the others are
// painted from right to left, so the first match from the left is the one on top.
GradientTabBarItem *GradientTabBar::tabBarItemAtPoint(const QPointF &point) const
{
    GradientTabBarItem *selected = selectedItem();
    if (selected && pointInRect(point, selected->tabRect()))
        return selected;
    for (const GradientTabBarItemPtr &item : m_items) {
        if (pointInRect(point, item->tabRect()))
            return item.get();
    }
    return nullptr;
}

// Works from the right end of the run to the left. Widths 100 and 80 in a rectangle 400 wide at x
// 0, with spacing 10, total 190: the run ends at 295 and the tabs start at 215 and 105. With
// spacing 0 the total is 172, the end 286 and the starts 206 and 114, so the first tab reaches 8
// into the second.
QList<QRectF> GradientTabBar::tabRectsForWidths(const QList<double> &tabWidths,
                                                qint64 spacing,
                                                const QRectF &rect)
{
    QList<QRectF> rects(tabWidths.size());
    if (tabWidths.isEmpty())
        return rects;
    double total = 0.0;
    for (double width : tabWidths)
        total += width;
    const double s = double(spacing);
    const double n = double(tabWidths.size() - 1);
    if (spacing <= 0)
        total -= kOverlap * n;
    else
        total += s * n;
    double right = rect.x() + (rect.width() - total) / 2.0 + total;
    for (qsizetype i = tabWidths.size() - 1; i >= 0; --i) {
        double x = right - tabWidths[i];
        // The last tab has no right neighbour to overlap, so it is not shifted.
        if (spacing <= 0 && i != tabWidths.size() - 1)
            x += kOverlap;
        rects[i] = QRectF(x, rect.y(), tabWidths[i], kTabHeight);
        right = x;
        if (spacing > 0)
            right -= s;
    }
    return rects;
}

void GradientTabBar::drawRect(QPainter &painter, const QRectF &)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    drawBackground(painter, bounds());
    drawTabs(painter, bounds());
}

// The final fill is a line one unit high along the top edge, since y grows upwards. It comes after
// the shade so that it stays on top.
void GradientTabBar::drawBackground(QPainter &painter, const QRectF &rect)
{
    painter.fillRect(rect, m_backgroundColor);
    drawBackgroundShadow(painter, rect);
    painter.fillRect(QRectF(rect.x(), rect.y() + rect.height() - 1.0, rect.width(), 1.0),
                     calibratedWhite(0.2));
}

// The strip that casts the shadow lies just below the rectangle and is clipped away, leaving only
// its blur visible inside. It sticks out by 8 at both sides so that the shade does not fade
// towards the ends.
void GradientTabBar::drawBackgroundShadow(QPainter &painter, const QRectF &rect)
{
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
    const Shadow shade{blackColor(), QPointF(0, 0), 8.0};
    const QRectF strip(rect.x() - 8.0, rect.y() - 8.0, rect.width() + 16.0, 8.0);
    drawWithShadow(painter, shade, [&](QPainter &p) { p.fillRect(strip, blackColor()); });
    painter.restore();
}

// Also records the frames used for hit testing, before any tab is painted. With overlapping tabs
// the selected one is held back and painted last, so that no neighbour covers it.
void GradientTabBar::drawTabs(QPainter &painter, const QRectF &rect)
{
    QList<double> widths;
    for (const GradientTabBarItemPtr &item : m_items)
        widths.append(item->attributedTitleSize().width() + kTabPadding);
    const QList<QRectF> rects = tabRectsForWidths(widths, m_tabSpacing, rect);
    GradientTabBarItem *heldBack = nullptr;
    for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
        GradientTabBarItem &item = *m_items[i];
        item.setTabRect(rects[i]);
        if (m_tabSpacing <= 0 && item.isSelected()) {
            heldBack = &item;
            continue;
        }
        drawTabBarItem(painter, item);
    }
    if (heldBack)
        drawTabBarItem(painter, *heldBack);
}

void GradientTabBar::drawTabBarItem(QPainter &painter, GradientTabBarItem &item)
{
    // The shadow's presence marks the whole set as made; the colours are read once, on the first
    // tab drawn.
    if (!m_tabShadow) {
        m_tabShadow = Shadow{blackColor(), QPointF(0, -5), 10.0};
        m_tabBgColor = tabBackgroundColor();
        m_tabBgColorHighlighted = tabHighlightedColor();
        m_tabBgColorSelected = tabSelectedColor();
    }
    const QRectF tab = item.tabRect();
    // The shape reaches 8 below the tab, so its lower rounded corners, of radius 4, fall beneath
    // the tab's bottom edge and the tab seems to stand on it.
    const QPainterPath path = RoundRectAdditions::bezierPathWithRoundRectInRect(
        QRectF(tab.x(), tab.y() - 8.0, tab.width(), tab.height() + 8.0), 4, RoundRectAllCorners);
    // The highlight takes precedence over the selection.
    const QColor fill = item.isHighlighted() ? m_tabBgColorHighlighted
                        : item.isSelected()  ? m_tabBgColorSelected
                                             : m_tabBgColor;
    drawWithShadow(painter, *m_tabShadow, [&](QPainter &p) { p.fillPath(path, fill); });

    if (!item.attributedTitle())
        return;
    const QSizeF size = item.attributedTitleSize();
    // Rounding down keeps the offset within the tab whole, and the title sits 2 above the centre.
    const QRectF title(std::floor((tab.width() - size.width()) / 2.0) + tab.x(),
                       std::floor((tab.height() - size.height()) / 2.0) + tab.y() + 2.0,
                       size.width(),
                       size.height());
    // The colour is changed on a copy, so the item keeps its white title for when it is
    // deselected. Only unselected tabs get the shade, painted over their title too, which makes
    // the selected one appear in front.
    if (item.isSelected()) {
        AttributedString dark = *item.attributedTitle();
        TextAttributes colour;
        colour.foregroundColor = calibratedWhite(0.2);
        dark.addAttributes(colour);
        drawAttributedString(painter, title, dark, boldSystemFont(13), calibratedWhite(0.2));
    } else {
        drawAttributedString(
            painter, title, *item.attributedTitle(), boldSystemFont(13), whiteColor());
        drawBackgroundShadow(painter, tab);
    }
}

void GradientTabBar::clearHighlights()
{
    for (const GradientTabBarItemPtr &item : m_items)
        item->setHighlighted(false);
}

void GradientTabBar::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    GradientTabBarItem *under = tabBarItemAtPoint(convertFromWidget(event->position()));
    if (!under || under->isSelected())
        return;
    // Hit testing gives a raw pointer; this finds the shared one, which keeps the item alive
    // during the press.
    for (const GradientTabBarItemPtr &item : m_items) {
        if (item.get() == under)
            m_pressed = item;
    }
    under->setHighlighted(true);
    update();
}

void GradientTabBar::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed || !(event->buttons() & Qt::LeftButton))
        return;
    // The highlight goes out when the pointer leaves the pressed tab and returns with it; other
    // tabs never light up.
    clearHighlights();
    if (tabBarItemAtPoint(convertFromWidget(event->position())) == m_pressed.get())
        m_pressed->setHighlighted(true);
    update();
}

void GradientTabBar::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_pressed || event->button() != Qt::LeftButton)
        return;
    // The press is ended before the delegate runs, and the local pointer keeps the item alive even
    // if a callback replaces the bar's items.
    const GradientTabBarItemPtr pressed = std::move(m_pressed);
    m_pressed.reset();
    clearHighlights();
    if (tabBarItemAtPoint(convertFromWidget(event->position())) == pressed.get()) {
        // Without this callback the selection is allowed. A refusal leaves the old selection as it
        // was.
        if (m_delegate.shouldSelectItem && !m_delegate.shouldSelectItem(this, pressed.get())) {
            update();
            return;
        }
        for (const GradientTabBarItemPtr &item : m_items)
            item->setSelected(false);
        pressed->setSelected(true);
        // Called after the flags have changed, so the delegate already sees the new selection.
        if (m_delegate.didSelectItem)
            m_delegate.didSelectItem(this, pressed.get());
    }
    update();
}

} // namespace kr::ui
