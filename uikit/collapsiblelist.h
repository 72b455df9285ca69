#pragma once

// An accordion: a column of sections, each a 24-point header bar over its
// content, of which exactly one is open and fills the height the closed
// headers leave free. Clicking a closed header opens that section with a
// 0.25-second slide, closing the open one. Laid out by hand in y-up
// coordinates (the list is an unflipped view); sections keep their place
// on resizes as their anchoring says. Main thread.

#include "uikit/attributedstring.h"
#include "uikit/kitview.h"
#include "uikit/viewanimation.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>

#include <array>
#include <functional>

namespace kr::ui {

class QMCollapsibleList;
class QMCollapsibleListHeaderButton;

class QMCollapsibleListItem : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)

public:
    // A new enabled item; it owns `contentView` (may be null).
    static QMCollapsibleListItem *itemWithLabel(const QString &label, QWidget *contentView);
    QMCollapsibleListItem(const QString &label, QWidget *contentView, QObject *parent = nullptr);
    ~QMCollapsibleListItem() override;

    const QString &label() const { return m_label; }
    void setLabel(const QString &label);
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    QWidget *contentView() const { return m_contentView; }

    // Set by the list that lays the item out.
    QMCollapsibleList *list() const { return m_list; }
    bool isCollapsed() const { return m_collapsed; }
    QWidget *view() const { return m_view; }
    QMCollapsibleListHeaderButton *button() const { return m_button; }

    // Opens the section, animated.
    void expand();

signals:
    void labelChanged(const QString &label);
    void enabledChanged(bool enabled);

private:
    friend class QMCollapsibleList;

    QString m_label;
    QPointer<QWidget> m_contentView;
    bool m_enabled = true;
    QPointer<QMCollapsibleList> m_list;
    bool m_collapsed = false;
    QPointer<QWidget> m_view;
    QPointer<QMCollapsibleListHeaderButton> m_button;
};

class QMCollapsibleListDelegate
{
public:
    virtual ~QMCollapsibleListDelegate() = default;
    // `item` is about to open.
    virtual void listWillExpandItem(QMCollapsibleList *list, QMCollapsibleListItem *item) = 0;
};

// A section's header: a three-stop gradient bar with its title at the left.
class QMCollapsibleListHeaderButton : public QAbstractButton
{
public:
    explicit QMCollapsibleListHeaderButton(QWidget *parent = nullptr);

    QMCollapsibleListItem *representedObject() const { return m_item; }
    void setRepresentedObject(QMCollapsibleListItem *item) { m_item = item; }
    const AttributedString &attributedTitle() const { return m_title; }
    void setAttributedTitle(const AttributedString &title);

    enum class Look { Normal, Pressed, Disabled };
    Look look() const;
    // White levels at 0.0, 0.5 (upper half ends), 0.5 (lower half starts)
    // and 1.0, stop 0.0 at the top on screen.
    static std::array<double, 4> gradientLevels(Look look);
    // The cell's drawing into `frame` of a view with that flippedness.
    static void drawHeader(QPainter &painter,
                           const QRectF &frame,
                           bool flipped,
                           Look look,
                           const AttributedString &title);
    // The title's size on one line.
    static QSizeF titleSize(const AttributedString &title);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<QMCollapsibleListItem> m_item;
    AttributedString m_title;
};

class QMCollapsibleList : public KitView
{
public:
    static constexpr double kHeaderHeight = 24.0;
    static constexpr double kSlideDuration = 0.25;

    explicit QMCollapsibleList(QWidget *parent = nullptr);
    ~QMCollapsibleList() override;

    // The list takes the items (and their content views) and rebuilds its
    // layout with the last item open. Items not in the new list are deleted.
    const QList<QMCollapsibleListItem *> &items() const { return m_items; }
    void setItems(const QList<QMCollapsibleListItem *> &items);

    QMCollapsibleListDelegate *delegate() const { return m_delegate; }
    void setDelegate(QMCollapsibleListDelegate *delegate) { m_delegate = delegate; }

    void reset();
    void expandItem(QMCollapsibleListItem *item, bool animated);
    void enableItem(QMCollapsibleListItem *item);
    // The first open item's index; the item count when all are closed.
    int indexOfExpandedItem() const;
    // The open height for the current height given to every section view,
    // keeping its top edge.
    void updateViewHeights();
    double expandedHeight() const;

    QWidget *createViewForItem(QMCollapsibleListItem *item,
                               QMCollapsibleListHeaderButton **headerButton);
    QMCollapsibleListHeaderButton *createHeaderButtonForItem(QMCollapsibleListItem *item,
                                                             QWidget *view);
    void setTitleForButton(const QString &title, QMCollapsibleListHeaderButton *button);
    void headerButtonAction(QMCollapsibleListHeaderButton *button);

    // How the sections slide: views to frames (y-up, in the list), duration
    // (-1: at once) and blocking mode. Default: AnimationHelper.
    using Animator = std::function<void(
        const QList<QWidget *> &, const QList<QRectF> &, double, AnimationBlockingMode)>;
    void setAnimator(Animator animator) { m_animator = std::move(animator); }

protected:
    void drawRect(QPainter &, const QRectF &) override {}
    void resizeEvent(QResizeEvent *event) override;

private:
    QList<QMCollapsibleListItem *> m_items;
    QMCollapsibleListDelegate *m_delegate = nullptr;
    Animator m_animator;
};

// Autoresizing of the kit's hand-laid-out views: which parts of a view's
// frame follow its parent's size changes. In y-up terms: MinYMargin is the
// bottom margin, MaxYMargin the top one.
enum AutoresizingMask : unsigned {
    ViewNotSizable = 0,
    ViewMinXMargin = 1,
    ViewWidthSizable = 2,
    ViewMaxXMargin = 4,
    ViewMinYMargin = 8,
    ViewHeightSizable = 16,
    ViewMaxYMargin = 32,
};
void setAutoresizingMask(QWidget *view, unsigned mask);
unsigned autoresizingMask(const QWidget *view);
// Resizes the children of `parent` (a y-up view) that carry a mask for the
// change of `parent`'s size since the last call (the first call only notes
// the size), sharing each axis's change among the flexible parts in
// proportion to their sizes. Views call it on resize events; code that
// resizes a hidden view (which gets its resize event only when shown) calls
// it right away.
void resizeSubviews(QWidget *parent);

} // namespace kr::ui
