/*
 * Shows a column of tab buttons beside a rounded panel and switches the panel's page when a tab is
 * chosen. Labels, counts, tool tips and busy state go in through a tab item, which passes them to
 * its button; the button then lays out badge, spinner and shortened name again. A mouse click and
 * a selection from code meet in one handler, which leaves one button on, brings the item's page to
 * the front of a widget stack and tells the delegate last. The busy spinner steps on the
 * application's delayed calls and has to cancel them before it dies. Accessibility objects for
 * strip and buttons come from a factory installed by the first constructor that runs.
 */
#include "app/tools/recoverspace/rstabview.h"

#include "app/localized.h"
#include "app/tools/recoverspace/checkboxbutton.h"
#include "framework/product/krapplication.h"
#include "platform/delayedcalls.h"
#include "uikit/drawinghelpers.h"
#include "uikit/imagebuttons.h"
#include "uikit/style.h"

#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>

#include <algorithm>
#include <cmath>

namespace kr::app {

namespace {

// The strip's elements for assistive applications.

class RSTabButtonAccessible : public QAccessibleWidget
{
public:
    explicit RSTabButtonAccessible(RSTabButtonView *button)
        : QAccessibleWidget(button, QAccessible::Button)
    {}
    // The cast holds because the constructor accepts nothing but an RSTabButtonView.
    RSTabButtonView *button() const { return static_cast<RSTabButtonView *>(widget()); }
    QString text(QAccessible::Text t) const override
    {
        // The name is the full title, even when the button shows it shortened. Kinds of text not
        // listed come back empty rather than falling back to QAccessibleWidget, as the strip's
        // class does.
        switch (t) {
        case QAccessible::Name:
            return button()->title();
        case QAccessible::Description:
            return button()->accessibilityDescription();
        case kRSRoleDescriptionText:
            return localized("Search item");
        default:
            return QString();
        }
    }
    // The button counts as a leaf, so its name field, badge and spinner are not offered as
    // separate elements; title and count reach the client through the texts above.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
};

class RSTabViewAccessible : public QAccessibleWidget
{
public:
    explicit RSTabViewAccessible(RSTabView *view)
        : QAccessibleWidget(view, QAccessible::Grouping)
    {}
    RSTabView *strip() const { return static_cast<RSTabView *>(widget()); }
    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Help:
        case QAccessible::Description:
        case kRSRoleDescriptionText:
            return localized("Select one or more items.");
        default:
            return QAccessibleWidget::text(t);
        }
    }
    // The left view and the right view.
    int childCount() const override { return 2; }
    // The order here, left 0 and right 1, has to agree with indexOfChild() and childCount(), since
    // clients move between parent and child by these indexes.
    QAccessibleInterface *child(int index) const override
    {
        if (index == 0)
            return QAccessible::queryAccessibleInterface(strip()->leftView());
        if (index == 1)
            return QAccessible::queryAccessibleInterface(strip()->rightView());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        // Compares the underlying widgets, not the interface pointers, so the answer does not
        // depend on which interface object the client holds.
        if (child->object() == strip()->leftView())
            return 0;
        if (child->object() == strip()->rightView())
            return 1;
        return -1;
    }
    // The tab under the point is answered by its button, the element that
    // carries the tab's title, role and description; elsewhere no child,
    // that is the strip itself. (Answering the strip as its own child sends
    // a client that descends from child to child round for ever: the
    // platform's bridge does, and the program hung.)
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // Accessibility hit tests arrive in screen coordinates, while tabButtonAt() expects the
        // strip's own.
        const QPoint local = strip()->mapFromGlobal(QPoint(x, y));
        if (RSTabButtonView *button = strip()->tabButtonAt(local))
            return QAccessible::queryAccessibleInterface(button);
        return nullptr;
    }
};

// Qt offers a factory the class names of an object from its own class upwards, so an exact match
// on the name is enough for subclasses too. Null means "not ours" and lets Qt go on to the next
// name or factory.
QAccessibleInterface *tabStripAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String(RSTabButtonView::staticMetaObject.className()))
        if (auto *button = qobject_cast<RSTabButtonView *>(object))
            return new RSTabButtonAccessible(button);
    if (className == QLatin1String(RSTabView::staticMetaObject.className()))
        if (auto *view = qobject_cast<RSTabView *>(object))
            return new RSTabViewAccessible(view);
    return nullptr;
}

void installAccessibleFactory()
{
    // The static's initialiser runs once per process however many strips and buttons are built, so
    // both constructors can call this freely.
    static const bool installed = [] {
        QAccessible::installFactory(tabStripAccessibleFactory);
        return true;
    }();
    (void) installed;
}

} // namespace

// --- Count badge ------------------------------------------------------------------

RSCountView::RSCountView(QWidget *parent)
    : ui::KitView(parent)
{
    m_countField = new ui::EtchedText(this);
    m_countField->setTextColor(ui::calibratedWhite(0.9));
    m_countField->setCellFont(countFont());
    m_countField->cell()->setAlignment(Qt::AlignHCenter);
    // Field and badge both let the mouse through, so a press on the count lands on the tab button
    // beneath.
    m_countField->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_countField->setGeometry(rect());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Comes after the field is created, because setCount() writes into it.
    setCount(0);
}

RSCountView::~RSCountView() = default;

// Shared by the field that draws the number and by sizeForCount(), which measures it; if the two
// used different fonts the capsule would no longer fit its text.
QFont RSCountView::countFont()
{
    return ui::boldSystemFont(11);
}

QString RSCountView::textForCount(uint32_t count)
{
    return QString::fromStdString(KRIntegerFormatter().stringFromInteger((long long) count));
}

QSize RSCountView::sizeForCount(uint32_t count)
{
    const double text = QFontMetricsF(countFont()).horizontalAdvance(textForCount(count));
    // The text width is rounded up before the padding is added, so the number is not cut. A text
    // 20.3 wide gives 21 + 12 = 33; one 7 wide gives 19 and is raised to the minimum of 22.
    return QSize(std::max(kMinWidth, int(std::ceil(text)) + kPadding), kHeight);
}

void RSCountView::setCount(uint32_t count)
{
    mCount = count;
    m_countField->setStringValue(textForCount(count));
    // At zero the field is hidden here and drawRect() skips the capsule, so the view stays in
    // place but shows nothing.
    m_countField->setVisible(count != 0);
    update();
}

void RSCountView::resizeEvent(QResizeEvent *event)
{
    ui::KitView::resizeEvent(event);
    m_countField->setGeometry(rect());
}

void RSCountView::drawRect(QPainter &painter, const QRectF &)
{
    if (countIsHidden())
        return;
    const QRectF badge = bounds().adjusted(0.5, 0, -0.5, 0);
    // A radius of half the height turns the short sides into half circles: 7 for the 14 high
    // badge. The number is painted afterwards by the child field, on top of this fill.
    const QPainterPath shape = ui::RoundRectAdditions::bezierPathWithRoundRectInRect(
        badge, float(badge.height() / 2), ui::RoundRectAllCorners);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, ui::calibratedWhite(0.6));
}

// --- Rounded panel ------------------------------------------------------------------

RSSimpleView::RSSimpleView(QWidget *parent)
    : ui::KitView(parent)
{}

void RSSimpleView::setBackgroundColor(const QColor &color)
{
    m_backgroundColor = color;
    update();
}

void RSSimpleView::setBorderColor(const std::optional<QColor> &color)
{
    m_borderColor = color;
    update();
}

void RSSimpleView::setCorners(int32_t corners)
{
    m_corners = corners;
    update();
}

void RSSimpleView::drawRect(QPainter &painter, const QRectF &)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = ui::RoundRectAdditions::bezierPathWithRoundRectInRect(
        bounds(), float(kRadius), unsigned(m_corners));
    painter.fillPath(shape, m_backgroundColor);
    if (m_borderColor) {
        // A pen 1 wide is centred on its path, so the path is moved in by half a unit. In a panel
        // 100 wide it runs from 0.5 to 99.5 and the line covers 0 to 1 and 99 to 100, wholly
        // inside the view.
        const QRectF inset(0.5, 0.5, width() - 1.0, height() - 1.0);
        const QPainterPath border = ui::RoundRectAdditions::bezierPathWithRoundRectInRect(
            inset, float(kRadius), unsigned(m_corners));
        painter.setPen(QPen(*m_borderColor, 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(border);
    }
}

void RSSimpleView::resizeEvent(QResizeEvent *event)
{
    ui::KitView::resizeEvent(event);
    // Goes over direct children only. The cast drops children that are not widgets, and the window
    // test leaves out dialogs and popups, which are parented here but placed in screen
    // coordinates.
    for (QObject *child : children())
        if (auto *view = qobject_cast<QWidget *>(child); view && !view->isWindow())
            view->setGeometry(rect());
}

// --- Spinner ----------------------------------------------------------------------

RSTabSpinner::RSTabSpinner(QWidget *parent)
    : ui::QMProgressSpinner(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

RSTabSpinner::~RSTabSpinner()
{
    // The pending tick holds a bare pointer to this spinner; left in the queue, it would run on a
    // destroyed object.
    DelayedCalls::main().cancelAll(this);
}

void RSTabSpinner::start()
{
    // A repeated start leaves the tick already queued as it is.
    if (m_spinning)
        return;
    m_spinning = true;
    DelayedCalls::main().perform(this, "spin", kTick, [this] { tick(); });
}

void RSTabSpinner::stop()
{
    m_spinning = false;
    // Cancelling is what ends the animation: tick() does not look at m_spinning and would go on
    // queueing itself.
    DelayedCalls::main().cancelAll(this);
    update();
}

void RSTabSpinner::tick()
{
    timerAction();
    // Each tick queues the next, which makes a chain of about 20 steps a second for a kTick of
    // 0.05.
    DelayedCalls::main().perform(this, "spin", kTick, [this] { tick(); });
}

// --- Tab button ---------------------------------------------------------------------

RSTabButtonView::RSTabButtonView(QWidget *parent)
    : QAbstractButton(parent)
{
    installAccessibleFactory();
    setCheckable(true);
    // Runs before the child views exist. That works because Qt holds back the resize event of a
    // widget that has not been shown, so resizeEvent() does not reach repositionViews() with a
    // null badge.
    resize(kWidth, kHeight);
    m_countView = new RSCountView(this);
    m_countView->setCount(0);
    m_nameField = new ui::EtchedText(this);
    m_nameField->setTextColor(ui::calibratedWhite(0.2));
    m_nameField->setShadowColor(ui::calibratedWhite(0.9));
    m_nameField->setCellFont(ui::systemFont(11));
    m_nameField->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Made without a parent widget, so the unique_ptr alone owns it. The top edge works out as (28
    // - 18) / 2 = 5.
    m_checkbox = std::make_unique<RCheckboxButton>();
    m_checkbox->setGeometry(kInset, (kHeight - 18) / 2, 18, 18);
    m_checkbox->setButtonColor(ui::calibratedWhite(0.8));
    m_checkbox->setHighlightButtonColor(ui::calibratedWhite(0.6));
    m_checkbox->setRepresentedObject(this);
    repositionViews();
}

RSTabButtonView::RSTabButtonView(const QString &title, QWidget *parent)
    : RSTabButtonView(parent)
{
    setTitle(title);
}

RSTabButtonView::~RSTabButtonView() = default;

void RSTabButtonView::setTitle(const QString &title)
{
    m_title = title;
    // The base class keeps the title as its text too, but paintEvent() does not draw it; what is
    // seen is the name field, filled by repositionViews().
    QAbstractButton::setText(title);
    repositionViews();
}

void RSTabButtonView::setCount(uint32_t count)
{
    m_countView->setCount(count);
    // More digits can widen the badge, which moves its left edge and leaves less room for the
    // name.
    repositionViews();
}

uint32_t RSTabButtonView::count() const
{
    return m_countView->count();
}

void RSTabButtonView::setCheckboxState(bool on)
{
    m_checkbox->setChecked(on);
}

// Hides QWidget::setEnabled(), which is not virtual: a call through a QWidget pointer would reach
// Qt's version and really disable the button. The name gets the same colours for either value, so
// a disabled tab looks no different.
void RSTabButtonView::setEnabled(bool enabled)
{
    m_enabled = enabled;
    m_checkbox->setEnabled(enabled);
    m_nameField->setTextColor(ui::calibratedWhite(0.2));
    m_nameField->setShadowColor(ui::calibratedWhite(0.9));
}

void RSTabButtonView::startAnimation()
{
    // Having a spinner object is the busy state itself, so a second call creates nothing and only
    // lays out again. In a button of 190 x 28 the spinner lands at x 170, y 6.
    if (!m_progress) {
        m_progress = new RSTabSpinner(this);
        m_progress->setUsesThreadedAnimation(false);
        // Right-aligned with the badge's place at the right edge.
        m_progress->setGeometry(width() - kInset - kSpinnerSide,
                                (height() - kSpinnerSide) / 2,
                                kSpinnerSide,
                                kSpinnerSide);
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        m_progress->show();
        m_progress->start();
    }
    repositionViews();
}

void RSTabButtonView::stopAnimation()
{
    if (m_progress) {
        m_progress->stop();
        delete m_progress;
        // Cleared before the layout below, which reads the pointer to decide whether to keep room
        // for a spinner.
        m_progress = nullptr;
    }
    repositionViews();
}

// Works from the right edge inwards and gives the name what is left. With a width of 190 and a 22
// wide badge, the badge starts at 190 - 22 - 4 = 164 and the name is 160 wide. A spinner takes
// another 16 + 4, so the badge starts at 144 and the name shrinks to 140. A zero count still keeps
// the badge's place.
void RSTabButtonView::repositionViews()
{
    const QSize badge = RSCountView::sizeForCount(m_countView->count());
    int x = width() - badge.width() - kInset;
    if (m_progress)
        x -= m_progress->width() + kInset;
    m_countView->setGeometry(x, (height() - badge.height()) / 2, badge.width(), badge.height());
    // (A view not yet shown gets its resize events later; the count text
    // follows the badge now.)
    m_countView->countField()->setGeometry(QRect(QPoint(0, 0), badge));
    const QRect name(kInset, (height() - kNameHeight) / 2, std::max(0, x - kInset), kNameHeight);
    m_nameField->setGeometry(name);
    // Truncated at its end when it does not fit (the cell draws inside a
    // padding of 2 on each side).
    const QFontMetricsF metrics(m_nameField->cellFont());
    // Shortens from m_title each time, never from the text shown, so the name grows back when the
    // spinner goes or the badge narrows. A name 160 wide leaves 156 for the text.
    m_nameField->setStringValue(
        metrics.elidedText(m_title, Qt::ElideRight, std::max(0.0, name.width() - 4.0)));
}

QString RSTabButtonView::accessibilityDescription() const
{
    return localized("%@, %u items found")
        .replace(QLatin1String("%@"), m_title)
        .replace(QLatin1String("%u"), QString::number(count()));
}

// QAbstractButton calls this on a click before it emits clicked(), and its own version would
// toggle. The button is therefore already on when clickedTabButton() reads its state.
void RSTabButtonView::nextCheckState()
{
    setChecked(true);
}

void RSTabButtonView::mousePressEvent(QMouseEvent *event)
{
    // The selected tab takes no clicks.
    if (isChecked()) {
        // An ignored mouse event passes on to the parent widget, and since the base class never
        // sees the press, no clicked() follows.
        event->ignore();
        return;
    }
    QAbstractButton::mousePressEvent(event);
}

void RSTabButtonView::keyPressEvent(QKeyEvent *event)
{
    // Space and Select are the keys that press a button; other keys still go to the base class
    // even on the selected tab.
    if (isChecked() && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
        event->ignore();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void RSTabButtonView::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    repositionViews();
}

void RSTabButtonView::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::ParentChange)
        repositionViews();
}

void RSTabButtonView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Drawn in the button's unflipped coordinates (y up).
    painter.translate(0, height());
    // After this flip, y 0 is the button's bottom edge and y 28 its top. Only the background is
    // affected, as the child views paint themselves with their own painters.
    painter.scale(1, -1);
    drawBackground(painter, QRectF(0, 0, width(), height()));
}

void RSTabButtonView::drawBackground(QPainter &painter, const QRectF &frame)
{
    constexpr unsigned kMinXCorners = ui::RoundRectMinXMinY | ui::RoundRectMinXMaxY;
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape
        = ui::RoundRectAdditions::bezierPathWithRoundRectInRect(frame, 8, kMinXCorners);
    // The clip keeps the gradient inside the rounded left corners. It has to be undone before the
    // outline is stroked, or it would trim the line along the curves.
    painter.save();
    painter.setClipPath(shape);
    // Pressed is tested before checked, so a button held down shows the darkest gradient.
    if (isDown())
        ui::Gradient(ui::calibratedWhite(0.65), ui::calibratedWhite(0.87))
            .fillRect(painter, frame, 0);
    else if (isChecked())
        ui::Gradient(ui::calibratedWhite(0.75), ui::calibratedWhite(0.87))
            .fillRect(painter, frame, 0);
    else
        ui::Gradient(ui::calibratedWhite(0.87), ui::calibratedWhite(0.95))
            .fillRect(painter, frame, 90);
    painter.restore();
    // The height is reduced by 1 but the width is not, so the right edge lies at 190.5 in a 190
    // wide button and its line falls outside the widget. The tab is thus left open towards the
    // panel, while left, top and bottom lines are fully visible.
    const QRectF outlineFrame(frame.x() + 0.5, frame.y() + 0.5, frame.width(), frame.height() - 1);
    const QPainterPath outline
        = ui::RoundRectAdditions::bezierPathWithRoundRectInRect(outlineFrame, 8, kMinXCorners);
    painter.setPen(QPen(ui::calibratedWhite(0.65), 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
}

// --- Tab item -----------------------------------------------------------------------

RSTabViewItem::RSTabViewItem() = default;
RSTabViewItem::~RSTabViewItem() = default;

// As with label, count and tool tip, the item keeps the value itself and forwards it only while a
// button exists. Attaching a button later does not replay stored values.
void RSTabViewItem::setState(bool on)
{
    m_state = on;
    if (m_tabButton)
        m_tabButton->setCheckboxState(on);
}

void RSTabViewItem::setLabel(const QString &label)
{
    m_label = label;
    if (m_tabButton)
        m_tabButton->setTitle(label);
}

void RSTabViewItem::setCount(uint64_t count)
{
    m_count = count;
    // The item keeps the 64-bit count; button and badge work with 32 bits.
    if (m_tabButton)
        m_tabButton->setCount(uint32_t(count));
}

void RSTabViewItem::setToolTip(const QString &toolTip)
{
    m_toolTip = toolTip;
    if (m_tabButton)
        m_tabButton->setToolTip(toolTip);
}

// Unlike the label or count, the enabled and hidden flags are not stored in the item: they live in
// the button, and without one the call has no effect.
void RSTabViewItem::setEnabled(bool enabled)
{
    if (m_tabButton)
        m_tabButton->setEnabled(enabled);
}

bool RSTabViewItem::enabled() const
{
    return m_tabButton && m_tabButton->enabled();
}

void RSTabViewItem::setHidden(bool hidden)
{
    if (m_tabButton)
        m_tabButton->setHidden(hidden);
}

// Without a button both enabled() and isHidden() answer false, so a false here does not by itself
// mean that a tab can be seen.
bool RSTabViewItem::isHidden() const
{
    return m_tabButton && m_tabButton->isHidden();
}

void RSTabViewItem::startAnimation()
{
    if (m_tabButton)
        m_tabButton->startAnimation();
}

void RSTabViewItem::stopAnimation()
{
    if (m_tabButton)
        m_tabButton->stopAnimation();
}

// --- Tab strip ----------------------------------------------------------------------

RSTabView::RSTabView(QWidget *parent)
    : QWidget(parent)
{
    installAccessibleFactory();
    m_leftView = new QWidget(this);
    m_leftView->setObjectName("rsTabLeftView");
    m_leftView->setAccessibleDescription(localized("Lorvex Vesking Plans."));
    m_rightView = new RSSimpleView(this);
    m_rightView->setObjectName("rsTabRightView");
    m_rightView->setBackgroundColor(ui::calibratedWhite(0.87));
    m_rightView->setBorderColor(ui::calibratedWhite(0.65));
    m_rightView->setCorners(ui::RoundRectAllCorners);
    m_rightView->setAccessibleDescription(localized("Lorvex results file list."));
    // Being a child of the right view, the stack is kept at the panel's size by
    // RSSimpleView::resizeEvent().
    m_tabView = new QStackedWidget(m_rightView);
    m_tabView->setFrameShape(QFrame::NoFrame);
    // Together with the missing frame this lets the panel's rounded grey background show through.
    m_tabView->setAutoFillBackground(false);
    // Qt sends no resize event before the strip is shown, so the first layout is done by hand; the
    // handler does not use its argument.
    resizeEvent(nullptr);
    // The right view's own resize event is held back in the same way, so the stack is sized here
    // as well.
    m_tabView->setGeometry(m_rightView->rect());
}

RSTabView::~RSTabView() = default;

void RSTabView::resizeEvent(QResizeEvent *)
{
    m_leftView->setGeometry(0, 0, kLeftWidth, height());
    // A strip narrower than the left column gets a panel of width 0 instead of a negative one.
    m_rightView->setGeometry(kLeftWidth, 0, std::max(0, width() - kLeftWidth), height());
}

RSTabViewItem *RSTabView::addTabItemWithView(QWidget *view)
{
    auto item = std::make_unique<RSTabViewItem>();
    int top = kFirstTop;
    // Stacks below the last button's actual position: tops are 28, then 28 + 28 + 4 = 60, then 92.
    // A hidden tab keeps its slot.
    if (!m_tabItems.empty() && m_tabItems.back()->tabButton())
        top = m_tabItems.back()->tabButton()->y() + RSTabButtonView::kHeight
              + RSTabButtonView::kSpacing;
    auto *button = new RSTabButtonView(m_leftView);
    button->setGeometry(0, top, kLeftWidth, RSTabButtonView::kHeight);
    button->setFirstButton(m_tabItems.empty());
    button->setLastButton(true);
    if (!m_tabItems.empty() && m_tabItems.back()->tabButton())
        m_tabItems.back()->tabButton()->setLastButton(false);
    // The stack becomes the view's parent and so its owner; the item only keeps a guarded pointer.
    // The first view added becomes the current page at once, before any button is on. A null view
    // is allowed and makes a tab without a page.
    if (view)
        m_tabView->addWidget(view);
    item->setView(view);
    connect(button, &QAbstractButton::clicked, this, [this, button] { clickedTabButton(button); });
    button->show();
    item->setTabButton(button);
    m_tabItems.push_back(std::move(item));
    // The pointer stays valid as more tabs are added, because the vector moves the unique_ptrs and
    // not the items.
    return m_tabItems.back().get();
}

std::vector<RSTabViewItem *> RSTabView::tabItems() const
{
    std::vector<RSTabViewItem *> items;
    for (const auto &item : m_tabItems)
        items.push_back(item.get());
    return items;
}

void RSTabView::selectTabItem(RSTabViewItem *item)
{
    if (!item || !item->tabButton())
        return;
    for (const auto &each : m_tabItems)
        if (each->tabButton())
            each->tabButton()->setChecked(false);
    // setChecked() does not emit clicked(), so the handler is called directly. The button must be
    // on first, since the handler keeps whatever state it finds. The delegate is told even if the
    // item was already selected.
    item->tabButton()->setChecked(true);
    clickedTabButton(item->tabButton());
}

RSTabViewItem *RSTabView::selectedTabItem() const
{
    QWidget *shown = m_tabView->currentWidget();
    if (!shown)
        return nullptr;
    // Goes by the page on show, not by which button is on. An item without a view cannot match,
    // since shown is not null here.
    for (const auto &item : m_tabItems)
        if (item->view() == shown)
            return item.get();
    return nullptr;
}

RSTabViewItem *RSTabView::tabViewItemForTabButton(const RSTabButtonView *button) const
{
    for (const auto &item : m_tabItems)
        if (item->tabButton() == button)
            return item.get();
    return nullptr;
}

void RSTabView::clickedTabButton(RSTabButtonView *button)
{
    // Read before the loop, which switches off this button too. With A on and B clicked, B is
    // already on, so state is true; the loop turns both off and B is set on again. The button must
    // not be null, and callers switch it on beforehand.
    const bool state = button->isChecked();
    for (const auto &item : m_tabItems)
        if (item->tabButton())
            item->tabButton()->setChecked(false);
    button->setChecked(state);
    RSTabViewItem *item = tabViewItemForTabButton(button);
    if (!item)
        return;
    if (item->view())
        m_tabView->setCurrentWidget(item->view());
    // Told last, so a delegate that asks the strip already finds the new button on and the new
    // page current.
    if (m_delegate)
        m_delegate->tabViewDidSelectItem(this, item);
}

void RSTabView::setContentView(QWidget *view)
{
    if (!view)
        return;
    view->setParent(m_rightView);
    view->setGeometry(m_rightView->rect());
    // Changing a widget's parent hides it, so it must be shown again. It joins the stack inside
    // the panel rather than replacing it, and follows later size changes with the other children.
    view->show();
}

RSTabButtonView *RSTabView::tabButtonAt(const QPoint &point) const
{
    for (const auto &item : m_tabItems) {
        RSTabButtonView *button = item->tabButton();
        // A hidden button keeps its geometry and would otherwise still be hit.
        if (!button || button->isHidden())
            continue;
        // A button's geometry is relative to the left view, so the strip point is converted first.
        if (button->geometry().contains(m_leftView->mapFrom(this, point)))
            return button;
    }
    return nullptr;
}

} // namespace kr::app
