#pragma once

// A dark bar with rounded tabs standing on its bottom edge, centred as a
// run. The selected tab has the window's background colour and dark text,
// the others are blue-grey with white text under the bar's bottom shade. A
// tab lights up while pressed; the selection moves on release over the
// pressed tab, after asking the delegate. Draws and tracks in y-up
// coordinates. Main thread.

#include "uikit/attributedstring.h"
#include "uikit/kitview.h"
#include "uikit/style.h"

#include <QList>

#include <functional>
#include <memory>
#include <optional>

namespace kr::ui {

class GradientTabBar;

class GradientTabBarItem
{
public:
    explicit GradientTabBarItem(const QString &title = QString());

    const QString &title() const { return m_title; }
    // Also rebuilds the attributed title (standard white, bold 13 points)
    // and its size; a null title has none and the zero size.
    void setTitle(const QString &title);
    const std::optional<AttributedString> &attributedTitle() const { return m_attributedTitle; }
    QSizeF attributedTitleSize() const { return m_attributedTitleSize; }

    // Set by the bar at each drawing.
    QRectF tabRect() const { return m_tabRect; }
    void setTabRect(const QRectF &rect) { m_tabRect = rect; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool on) { m_selected = on; }
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool on) { m_highlighted = on; }

private:
    QString m_title;
    std::optional<AttributedString> m_attributedTitle;
    QSizeF m_attributedTitleSize;
    QRectF m_tabRect;
    bool m_selected = false;
    bool m_highlighted = false;
};

using GradientTabBarItemPtr = std::shared_ptr<GradientTabBarItem>;

// Both operations are optional.
struct GradientTabBarDelegate
{
    std::function<bool(GradientTabBar *, GradientTabBarItem *)> shouldSelectItem;
    std::function<void(GradientTabBar *, GradientTabBarItem *)> didSelectItem;
};

class GradientTabBar : public KitView
{
public:
    static constexpr double kTabHeight = 22.0;
    static constexpr double kTabPadding = 32.0;
    static constexpr double kOverlap = 8.0;

    explicit GradientTabBar(QWidget *parent = nullptr);

    const QList<GradientTabBarItemPtr> &tabBarItems() const { return m_items; }
    void setTabBarItems(const QList<GradientTabBarItemPtr> &items);
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor &color);
    qint64 tabSpacing() const { return m_tabSpacing; }
    void setTabSpacing(qint64 spacing);
    const GradientTabBarDelegate &delegate() const { return m_delegate; }
    void setDelegate(GradientTabBarDelegate delegate) { m_delegate = std::move(delegate); }

    // Selects `item` if it is one of the bar's, without the delegate.
    void selectTabBarItem(GradientTabBarItem *item);
    GradientTabBarItem *selectedItem() const;
    // The selected item if its tab holds the point, else the first that
    // does, else none; tabs of the last drawing.
    GradientTabBarItem *tabBarItemAtPoint(const QPointF &point) const;

    // Tab frames for tabs of those widths centred as a run in `rect`, left
    // to right.
    static QList<QRectF>
    tabRectsForWidths(const QList<double> &tabWidths, qint64 spacing, const QRectF &rect);

    void drawBackground(QPainter &painter, const QRectF &rect);
    void drawBackgroundShadow(QPainter &painter, const QRectF &rect);
    void drawTabs(QPainter &painter, const QRectF &rect);
    void drawTabBarItem(QPainter &painter, GradientTabBarItem &item);

    // The tab colours (made on the first tab drawing).
    static QColor defaultBackgroundColor();
    static QColor tabBackgroundColor();
    static QColor tabHighlightedColor();
    static QColor tabSelectedColor();

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void clearHighlights();

    QColor m_backgroundColor;
    qint64 m_tabSpacing = 10;
    QList<GradientTabBarItemPtr> m_items;
    GradientTabBarDelegate m_delegate;
    std::optional<Shadow> m_tabShadow;
    QColor m_tabBgColor;
    QColor m_tabBgColorHighlighted;
    QColor m_tabBgColorSelected;
    GradientTabBarItemPtr m_pressed;
};

} // namespace kr::ui
