/*
 * Stacks full-height sections in y-up coordinates so that a later one covers the body of the one
 * before and leaves its header showing. setItems() hands over the items and reset() builds their
 * sections; a header click goes through the item to expandItem(), which slides the sections
 * between the open one and the new one. Items call back into the list when their label or enabled
 * state changes. Between slides, autoresizing masks, kept with the last laid-out size as dynamic
 * properties on the widgets, anchor the sections as the list resizes.
 */
#include "uikit/collapsiblelist.h"

#include "uikit/drawinghelpers.h"
#include "uikit/kitservices.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QResizeEvent>

#include <cmath>
#include <limits>

namespace kr::ui {

namespace {

constexpr const char *kMaskProperty = "kr_autoresizingMask";
constexpr const char *kLaidOutProperty = "kr_laidOutSize";

// One axis: leading margin, size, trailing margin (Qt's order); the change
// shared among the flexible ones in proportion to their sizes.
void shareChange(double delta, double parts[3], const bool flexible[3])
{
    // Negative parts count as zero, so a part hanging outside its parent takes no share while
    // another flexible part has size. With {10, 80, 10}, the last two flexible and a change of 18,
    // the total is 90: the size gains 16 and the trailing margin 2, giving {10, 96, 12}.
    double total = 0.0;
    int count = 0;
    for (int i = 0; i < 3; ++i) {
        if (flexible[i]) {
            total += std::max(0.0, parts[i]);
            ++count;
        }
    }
    if (count == 0)
        return;
    for (int i = 0; i < 3; ++i) {
        if (!flexible[i])
            continue;
        // When the flexible parts add up to nothing they share equally; a lone flexible margin of
        // 0 thus still takes the whole change.
        const double share = total > 0 ? std::max(0.0, parts[i]) / total : 1.0 / count;
        parts[i] += delta * share;
    }
}

// A section: header and content follow its size.
class SectionView : public QWidget
{
public:
    explicit SectionView(QWidget *parent)
        : QWidget(parent)
    {}

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        resizeSubviews(this);
    }
};

AttributedString headerTitle(const QString &text)
{
    AttributedString title(text);
    TextAttributes attributes;
    attributes.font = boldSystemFont(13);
    attributes.foregroundColor = whiteColor();
    attributes.shadow = NSShadowAdditions::etchedTextShadowWithColor(calibratedWhite(0.1));
    title.addAttributes(attributes);
    return title;
}

// Hides a section's content. The keyboard focus leaves it first: a view
// hidden with the focus passes it on as a Tab press, which moves a table's
// current row, and with it its selection, along the list.
void hideContent(QWidget *content)
{
    if (!content)
        return;
    if (QWidget *focus = QApplication::focusWidget();
        focus && (focus == content || content->isAncestorOf(focus)))
        focus->clearFocus();
    content->hide();
}

} // namespace

void setAutoresizingMask(QWidget *view, unsigned mask)
{
    if (view)
        view->setProperty(kMaskProperty, mask);
}

unsigned autoresizingMask(const QWidget *view)
{
    return view ? view->property(kMaskProperty).toUInt() : 0;
}

void resizeSubviews(QWidget *parent)
{
    const QSize oldSize = parent->property(kLaidOutProperty).toSize();
    // The new size is noted before any child moves, so a second call for the same size does
    // nothing. Code can therefore call this at once and again from the later resize event.
    parent->setProperty(kLaidOutProperty, parent->size());
    if (!oldSize.isValid())
        return;
    const double dw = parent->width() - oldSize.width();
    const double dh = parent->height() - oldSize.height();
    if (dw == 0 && dh == 0)
        return;
    for (QWidget *child : parent->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        const QVariant value = child->property(kMaskProperty);
        if (!value.isValid())
            continue;
        const unsigned mask = value.toUInt();
        const QRect g = child->geometry();
        // Trailing margins are measured against the old size, to which the child's geometry still
        // belongs. QRect's right() and bottom() lie one pixel inside the edge, hence the + 1.
        double xs[3] = {double(g.x()), double(g.width()), oldSize.width() - double(g.right() + 1)};
        const bool fx[3] = {bool(mask & ViewMinXMargin),
                            bool(mask & ViewWidthSizable),
                            bool(mask & ViewMaxXMargin)};
        shareChange(dw, xs, fx);
        // Qt's top margin is the y-up maximum-y margin.
        double ys[3]
            = {double(g.y()), double(g.height()), oldSize.height() - double(g.bottom() + 1)};
        const bool fy[3] = {bool(mask & ViewMaxYMargin),
                            bool(mask & ViewHeightSizable),
                            bool(mask & ViewMinYMargin)};
        shareChange(dh, ys, fy);
        child->setGeometry(int(std::lround(xs[0])),
                           int(std::lround(ys[0])),
                           int(std::lround(xs[1])),
                           int(std::lround(ys[1])));
    }
}

// --- items -------------------------------------------------------------------

QMCollapsibleListItem *QMCollapsibleListItem::itemWithLabel(const QString &label,
                                                            QWidget *contentView)
{
    return new QMCollapsibleListItem(label, contentView);
}

QMCollapsibleListItem::QMCollapsibleListItem(const QString &label,
                                             QWidget *contentView,
                                             QObject *parent)
    : QObject(parent)
    , m_label(label)
    , m_contentView(contentView)
{
    // The item listens to its own signals to pass changes on. Until a list has laid it out, m_list
    // is null and a change is only stored; createHeaderButtonForItem() picks it up later.
    connect(this, &QMCollapsibleListItem::enabledChanged, this, [this] {
        if (m_list)
            m_list->enableItem(this);
    });
    connect(this, &QMCollapsibleListItem::labelChanged, this, [this](const QString &text) {
        if (m_list && m_button)
            m_list->setTitleForButton(text, m_button);
    });
}

QMCollapsibleListItem::~QMCollapsibleListItem()
{
    // The section holding the content may have gone first and taken it along; the QPointer is then
    // null and the delete does nothing.
    delete m_contentView.data();
}

void QMCollapsibleListItem::setLabel(const QString &label)
{
    if (label == m_label)
        return;
    m_label = label;
    emit labelChanged(m_label);
}

void QMCollapsibleListItem::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged(m_enabled);
}

void QMCollapsibleListItem::expand()
{
    if (m_list)
        m_list->expandItem(this, true);
}

// --- header ------------------------------------------------------------------

QMCollapsibleListHeaderButton::QMCollapsibleListHeaderButton(QWidget *parent)
    : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void QMCollapsibleListHeaderButton::setAttributedTitle(const AttributedString &title)
{
    m_title = title;
    setText(title.string());
    update();
}

QMCollapsibleListHeaderButton::Look QMCollapsibleListHeaderButton::look() const
{
    if (!isEnabled())
        return Look::Disabled;
    return isDown() ? Look::Pressed : Look::Normal;
}

std::array<double, 4> QMCollapsibleListHeaderButton::gradientLevels(Look look)
{
    switch (look) {
    case Look::Pressed:
        return {0.25, 0.25, 0.19, 0.30};
    case Look::Disabled:
        return {0.7, 0.7, 0.64, 0.75};
    case Look::Normal:
        break;
    }
    return {0.4, 0.4, 0.34, 0.45};
}

QSizeF QMCollapsibleListHeaderButton::titleSize(const AttributedString &title)
{
    if (title.length() == 0)
        return QSizeF(0, 0);
    const QSizeF padded
        = sizeForWidth(title, systemFont(kSystemFontSize), std::numeric_limits<float>::max());
    return QSizeF(padded.width() - 2.0 * kLineFragmentPadding, padded.height());
}

void QMCollapsibleListHeaderButton::drawHeader(
    QPainter &painter, const QRectF &frame, bool flipped, Look look, const AttributedString &title)
{
    // Stop 0.0 at the top on screen: the minimum-y edge of a flipped view,
    // the maximum-y edge of an unflipped one.
    // Each half is its own two-colour run, so the step at the middle is
    // sharp.
    const std::array<double, 4> levels = gradientLevels(look);
    const double half = frame.height() / 2.0;
    // In a 24-point unflipped frame at y 0 the upper half is y 12 to 24 and its gradient runs from
    // 24 down to 12, since QRectF's bottom() is the larger y.
    const QRectF upper(frame.x(), flipped ? frame.y() : frame.y() + half, frame.width(), half);
    const QRectF lower(frame.x(), flipped ? frame.y() + half : frame.y(), frame.width(), half);
    const auto fill = [&](const QRectF &rect, double from, double to) {
        const double top = flipped ? rect.top() : rect.bottom();
        const double bottom = flipped ? rect.bottom() : rect.top();
        QLinearGradient gradient(QPointF(rect.x(), top), QPointF(rect.x(), bottom));
        gradient.setColorAt(0.0, calibratedWhite(from));
        gradient.setColorAt(1.0, calibratedWhite(to));
        painter.fillRect(rect, gradient);
    };
    fill(upper, levels[0], levels[1]);
    fill(lower, levels[2], levels[3]);

    const QSizeF size = titleSize(title);
    const QRectF rect(frame.x() + 8.0,
                      frame.y() + std::floor((frame.height() - size.height()) / 2.0),
                      size.width(),
                      size.height());
    drawAttributedString(painter, rect, title, systemFont(kSystemFontSize), whiteColor());
}

void QMCollapsibleListHeaderButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.translate(0, height());
    painter.scale(1, -1);
    drawHeader(painter, QRectF(0, 0, width(), height()), false, look(), m_title);
}

// --- list --------------------------------------------------------------------

QMCollapsibleList::QMCollapsibleList(QWidget *parent)
    : KitView(parent)
{}

QMCollapsibleList::~QMCollapsibleList()
{
    // Items go first, so that they find their content views still there.
    const QList<QMCollapsibleListItem *> items = m_items;
    m_items.clear();
    qDeleteAll(items);
}

void QMCollapsibleList::setItems(const QList<QMCollapsibleListItem *> &items)
{
    const QList<QMCollapsibleListItem *> old = m_items;
    m_items = items;
    for (QMCollapsibleListItem *item : m_items)
        item->setParent(this);
    // m_items already holds the new list, so an item in both survives with its content. A dropped
    // item deletes its content view inside the old section, which reset() then removes.
    for (QMCollapsibleListItem *item : old) {
        if (!m_items.contains(item))
            delete item;
    }
    reset();
}

double QMCollapsibleList::expandedHeight() const
{
    // The closed sections show just their headers: a 300-point list of three leaves 300 - 24 * 2 =
    // 252 for the open section, its own header included.
    return bounds().height() - kHeaderHeight * (m_items.size() - 1);
}

QMCollapsibleListHeaderButton *
QMCollapsibleList::createHeaderButtonForItem(QMCollapsibleListItem *item, QWidget *view)
{
    auto *button = new QMCollapsibleListHeaderButton(view);
    setFrame(button, QRectF(0, view->height() - kHeaderHeight, view->width(), kHeaderHeight));
    setAutoresizingMask(button, ViewWidthSizable | ViewMinYMargin);
    button->setRepresentedObject(item);
    connect(
        button, &QAbstractButton::clicked, this, [this, button] { headerButtonAction(button); });
    setTitleForButton(item->label(), button);
    button->setEnabled(item->isEnabled());
    return button;
}

QWidget *QMCollapsibleList::createViewForItem(QMCollapsibleListItem *item,
                                              QMCollapsibleListHeaderButton **headerButton)
{
    auto *view = new SectionView(this);
    view->setGeometry(rect());
    setAutoresizingMask(view, ViewWidthSizable | ViewHeightSizable);
    QMCollapsibleListHeaderButton *button = createHeaderButtonForItem(item, view);
    if (QWidget *content = item->contentView()) {
        content->setParent(view);
        setFrame(content, QRectF(0, 0, view->width(), view->height() - kHeaderHeight));
        setAutoresizingMask(content, ViewWidthSizable | ViewHeightSizable);
    }
    // Without this, the call in reset() after the section's height changes would be the first and
    // only note the size, leaving header and content placed for the full list height.
    resizeSubviews(view); // notes the size the children were placed for
    if (headerButton)
        *headerButton = button;
    return view;
}

void QMCollapsibleList::setTitleForButton(const QString &title,
                                          QMCollapsibleListHeaderButton *button)
{
    if (button)
        button->setAttributedTitle(headerTitle(title));
}

void QMCollapsibleList::reset()
{
    // Brings the noted size up to date before new sections are placed for the current one;
    // otherwise the next resize would apply an earlier change to them as well.
    resizeSubviews(this);
    // Content views move out of the old sections before those go.
    for (QWidget *old : findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        for (QMCollapsibleListItem *item : m_items) {
            if (item->contentView() && item->contentView()->parentWidget() == old) {
                item->contentView()->hide();
                item->contentView()->setParent(nullptr);
            }
        }
        // Every direct child widget goes here, not only sections, so nothing else can be kept as a
        // child of the list. The items are plain QObjects and stay.
        delete old;
    }
    const int n = int(m_items.size());
    const double open = expandedHeight();
    // In a 300-point list of three, open is 252 and the sections start at y 48, 24 and 0. Their
    // headers start at 276, 252 and 228, and the open last one has 0 to 228 for its content.
    double y = bounds().y() + bounds().height() - open;
    for (int i = 0; i < n; ++i) {
        QMCollapsibleListItem *item = m_items[i];
        QMCollapsibleListHeaderButton *button = nullptr;
        QWidget *view = createViewForItem(item, &button);
        item->m_view = view;
        item->m_button = button;
        item->m_list = this;
        setFrame(view, QRectF(frameOf(view).x(), y, view->width(), open));
        // The new section is still hidden and has had no resize event, so its children are fitted
        // by hand.
        resizeSubviews(view);
        const bool last = i == n - 1;
        item->m_collapsed = !last;
        if (item->contentView())
            item->contentView()->setVisible(last);
        // The closed sections lie above the open one and hold to the list's top edge at a fixed
        // height; the open one takes up the whole change in height.
        setAutoresizingMask(
            view, last ? ViewWidthSizable | ViewHeightSizable : ViewWidthSizable | ViewMinYMargin);
        view->show();
        view->raise();
        y -= kHeaderHeight;
    }
}

int QMCollapsibleList::indexOfExpandedItem() const
{
    for (int i = 0; i < m_items.size(); ++i) {
        if (!m_items[i]->isCollapsed())
            return i;
    }
    return int(m_items.size());
}

void QMCollapsibleList::updateViewHeights()
{
    // Closed sections keep their old height when the list is resized. After reset(), if a list of
    // three grows from 300 to 400, the first section is at y 148 with height 252; it goes to 148 +
    // 252 - 352 = 48 with height 352, its top still at 400.
    const double open = expandedHeight();
    for (QMCollapsibleListItem *item : m_items) {
        if (!item->view())
            continue;
        const QRectF frame = frameOf(item->view());
        setFrame(item->view(),
                 QRectF(frame.x(), frame.y() + frame.height() - open, frame.width(), open));
        resizeSubviews(item->view());
    }
}

void QMCollapsibleList::expandItem(QMCollapsibleListItem *item, bool animated)
{
    const int t = int(m_items.indexOf(item));
    if (t < 0)
        return;
    const int o = std::min(indexOfExpandedItem(), int(m_items.size()) - 1);
    QMCollapsibleListItem *opened = m_items[o];

    resizeSubviews(this); // catches up with a resize while hidden
    updateViewHeights();
    for (QMCollapsibleListItem *other : m_items) {
        if (other != item && other->contentView())
            hideContent(other->contentView());
    }

    QList<QWidget *> views;
    QList<QRectF> frames;
    QList<QMCollapsibleListItem *> closing;
    // Only sections between the two move: down when the one to open is above, up when it is below,
    // and then it moves too. In a 300-point list of three with the last open, opening the first
    // shifts the others by 252 - 24 = 228, from y 24 and 0 to -204 and -228. Their headers end at
    // 24 and 0, the rest below the list.
    const int first = o > t ? t + 1 : o + 1;
    const int last = o > t ? o : t;
    if (o != t) {
        for (int i = first; i <= last; ++i) {
            QMCollapsibleListItem *moving = m_items[i];
            if (!moving->view())
                continue;
            const double shift = moving->view()->height() - kHeaderHeight;
            const QRectF frame = frameOf(moving->view());
            views.append(moving->view());
            frames.append(frame.translated(0, o > t ? -shift : shift));
            if (moving != item)
                closing.append(moving);
        }
    }
    // Nothing slides when the item is already open: the heights are up to date by now, but the
    // delegate is not told.
    if (views.isEmpty())
        return;

    if (m_delegate)
        m_delegate->listWillExpandItem(this, item);
    if (item->contentView())
        item->contentView()->show();
    if (opened->contentView())
        opened->contentView()->show();

    const double duration = animated ? kSlideDuration : -1.0;
    if (m_animator) {
        // The collapsed flags change only after this returns; until then indexOfExpandedItem()
        // still reports the old section.
        m_animator(views, frames, duration, AnimationBlockingMode::Blocking);
    } else {
        QVariantList values;
        for (const QRectF &frame : frames)
            values.append(frame);
        AnimationHelper::animateViews(views, values, duration, AnimationBlockingMode::Blocking);
    }

    for (QMCollapsibleListItem *closed : closing) {
        closed->m_collapsed = true;
        // Sections that moved down now hold to the bottom edge, those that moved up to the top. An
        // old open section above the new one did not move and keeps its height-sizable mask, which
        // also fixes its top edge.
        setAutoresizingMask(closed->view(),
                            ViewWidthSizable | (o > t ? ViewMaxYMargin : ViewMinYMargin));
    }
    opened->m_collapsed = true;
    if (opened->contentView())
        hideContent(opened->contentView());
    item->m_collapsed = false;
    setAutoresizingMask(item->view(), ViewWidthSizable | ViewHeightSizable);
}

void QMCollapsibleList::enableItem(QMCollapsibleListItem *item)
{
    if (!item)
        return;
    // Disabling the open section opens the first enabled one at once, without a slide; with none
    // enabled it stays open.
    if (!item->isEnabled() && !item->isCollapsed()) {
        for (QMCollapsibleListItem *candidate : m_items) {
            if (candidate->isEnabled()) {
                expandItem(candidate, false);
                break;
            }
        }
    }
    if (item->button())
        item->button()->setEnabled(item->isEnabled());
}

void QMCollapsibleList::headerButtonAction(QMCollapsibleListHeaderButton *button)
{
    QMCollapsibleListItem *item = button ? button->representedObject() : nullptr;
    // A click on the open header does nothing, so clicking cannot close the last open section.
    if (item && item->isCollapsed())
        item->expand();
}

void QMCollapsibleList::resizeEvent(QResizeEvent *event)
{
    KitView::resizeEvent(event);
    resizeSubviews(this);
}

} // namespace kr::ui
