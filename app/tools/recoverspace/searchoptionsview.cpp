/*
 * Builds a two-page widget: a summary page with one custom row per plan tag and an options page
 * whose spin boxes and check boxes edit stored settings. The constructor builds both pages, then
 * fills in descriptions and control values. An edit goes through the controller into the settings,
 * and syncFromSettings() carries stored values back to the controls with m_syncing raised, so that
 * refreshing them writes nothing. Switching pages refreshes the page about to be shown before the
 * delegate is told. The accessible classes present each row as a single check box.
 */
#include "app/tools/recoverspace/searchoptionsview.h"

#include "app/localized.h"
#include "app/spacerecovery/recoverspacerun.h"
#include "uikit/imagestore.h"
#include "uikit/style.h"

#include <QAccessibleWidget>
#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace kr::app {

std::vector<QRect> stackSummaryRows(const QRect &bounds, const std::vector<int> &heights)
{
    int sum = 0;
    for (int h : heights)
        sum += h;
    // With a height of 100 and three rows of 20, the gap is 40 / 4 = 10 and the rows start 10, 40
    // and 70 below the top. Rows too tall for the bounds give a negative gap: in a height of 50 it
    // is -10 / 4, floored to -3 where integer division would give -2, so neighbors overlap by 3.
    // The + 1 also keeps the divisor above zero for an empty list.
    const int gap = int(std::floor(double(bounds.height() - sum) / double(heights.size() + 1)));
    std::vector<QRect> out;
    int y = bounds.top() + gap;
    for (int h : heights) {
        out.emplace_back(bounds.left(), y, bounds.width(), h);
        y += h + gap;
    }
    return out;
}

namespace {

// The plans box and its rows for assistive applications.

class RSPlanRowAccessible : public QAccessibleWidget
{
public:
    explicit RSPlanRowAccessible(RSPlanSummaryRow *row)
        : QAccessibleWidget(row, QAccessible::CheckBox)
    {}
    RSPlanSummaryRow *row() const { return static_cast<RSPlanSummaryRow *>(widget()); }
    // A row out of the plans box answers nothing.
    bool inBox() const { return row()->parentWidget() != nullptr; }
    QAccessibleInterface *box() const
    {
        // Null for a row without a parent and until setParts() has named a checkbox; text(),
        // state() and boxActions() each allow for that.
        return inBox() && row()->stateBox()
                   ? QAccessible::queryAccessibleInterface(row()->stateBox())
                   : nullptr;
    }
    QAccessibleActionInterface *boxActions() const
    {
        QAccessibleInterface *b = box();
        return b ? b->actionInterface() : nullptr;
    }

    QString text(QAccessible::Text t) const override
    {
        if (!inBox())
            return {};
        switch (t) {
        case QAccessible::Name:
            return row()->titleLabel() ? row()->titleLabel()->text() : QString();
        case QAccessible::Description:
        case QAccessible::Help:
            return row()->descriptionLabel() ? row()->descriptionLabel()->text() : QString();
        default:
            // Other kinds of text, such as the value or the accelerator, come from the checkbox
            // itself.
            if (QAccessibleInterface *b = box())
                return b->text(t);
            return {};
        }
    }
    // Ignored, since the name and description are read from the row's labels on each call.
    void setText(QAccessible::Text, const QString &) override {}
    QAccessible::State state() const override
    {
        // Starts from the row widget's own state and then takes four bits from the real checkbox,
        // so checking or disabling it shows on the row with no copy to keep in step.
        QAccessible::State st = QAccessibleWidget::state();
        if (QAccessibleInterface *b = box()) {
            const QAccessible::State own = b->state();
            st.checkable = own.checkable;
            st.checked = own.checked;
            st.checkStateMixed = own.checkStateMixed;
            st.disabled = own.disabled;
        }
        // The row is never focused itself.
        st.focusable = false;
        st.focused = false;
        return st;
    }
    // The row widget does hold a checkbox and labels; reporting them as well would present the
    // same plan several times.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *focusChild() const override { return nullptr; }

    QStringList actionNames() const override
    {
        QAccessibleActionInterface *actions = boxActions();
        return actions ? actions->actionNames() : QStringList();
    }
    void doAction(const QString &name) override
    {
        // Acts on the real checkbox, so its own signals fire; a row without one ignores the
        // action.
        if (QAccessibleActionInterface *actions = boxActions())
            actions->doAction(name);
    }
    QStringList keyBindingsForAction(const QString &name) const override
    {
        QAccessibleActionInterface *actions = boxActions();
        return actions ? actions->keyBindingsForAction(name) : QStringList();
    }
};

class RSPlansViewAccessible : public QAccessibleWidget
{
public:
    explicit RSPlansViewAccessible(RSPlansView *view)
        : QAccessibleWidget(view, QAccessible::Grouping)
    {}
    RSPlansView *plans() const { return static_cast<RSPlansView *>(widget()); }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return localized("Select one or more vesking plans.");
        return QAccessibleWidget::text(t);
    }
    void setText(QAccessible::Text, const QString &) override {}
    int childCount() const override { return int(plans()->accessibleChildren().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const std::vector<QWidget *> shown = plans()->accessibleChildren();
        if (index < 0 || size_t(index) >= shown.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(shown[size_t(index)]);
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        const auto &rows = plans()->rows();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i] == child->object())
                return plans()->isRowHidden(rows[i]) ? -1 : int(i);
        return -1;
    }
    // The shown row under the point; none (the view itself) elsewhere.
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // Accessibility passes screen coordinates, while rowAt() compares with row geometry in the
        // view's own coordinates.
        QWidget *row = plans()->rowAt(plans()->mapFromGlobal(QPoint(x, y)));
        return row ? QAccessible::queryAccessibleInterface(row) : nullptr;
    }
};

// Qt asks with the name of the object's class and then those of its bases, so a subclass of either
// type is served too. staticMetaObject supplies the name with its namespace. Null lets Qt try
// another factory; an interface returned here belongs to Qt's accessibility cache.
QAccessibleInterface *plansAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String(RSPlanSummaryRow::staticMetaObject.className()))
        if (auto *row = qobject_cast<RSPlanSummaryRow *>(object))
            return new RSPlanRowAccessible(row);
    if (className == QLatin1String(RSPlansView::staticMetaObject.className()))
        if (auto *view = qobject_cast<RSPlansView *>(object))
            return new RSPlansViewAccessible(view);
    return nullptr;
}

void installPlansAccessibleFactory()
{
    // The initializer of a static local runs once, on the first call, however many rows and views
    // are constructed.
    static const bool installed = [] {
        QAccessible::installFactory(plansAccessibleFactory);
        return true;
    }();
    (void) installed;
}

} // namespace

RSPlanSummaryRow::RSPlanSummaryRow(QWidget *parent)
    : QWidget(parent)
{
    installPlansAccessibleFactory();
}

// Keeps plain pointers and takes no ownership: buildSummary() makes the three widgets children of
// the row, so they live as long as it does.
void RSPlanSummaryRow::setParts(QCheckBox *state, QLabel *title, QLabel *description)
{
    m_state = state;
    m_title = title;
    m_description = description;
}

RSPlansView::RSPlansView(QWidget *parent)
    : QWidget(parent)
{
    installPlansAccessibleFactory();
}

// The view becomes the row's parent and so deletes it in the end. The order of calls is the order
// from top to bottom.
void RSPlansView::addRow(QWidget *row)
{
    row->setParent(this);
    m_rows.push_back(row);
    stackRows();
}

void RSPlansView::stackRows()
{
    // Hidden rows take no place.
    const std::vector<QWidget *> shown = accessibleChildren();
    std::vector<int> heights;
    for (QWidget *row : shown)
        heights.push_back(rowHeight(row));
    // Leaves the border's pixel free on each side, so that rows that fit do not paint their white
    // fill over it.
    const QRect inner = rect().adjusted(kBorder, kBorder, -kBorder, -kBorder);
    const auto frames = stackSummaryRows(inner, heights);
    for (size_t i = 0; i < shown.size(); ++i)
        shown[i]->setGeometry(frames[i]);
}

// The maximum matters for rows of fixed height: a size hint of 50 on a row fixed at 36 counts as
// 36.
int RSPlansView::rowHeight(const QWidget *row)
{
    return std::min(row->sizeHint().height(), row->maximumHeight());
}

// Filters by m_hidden and not by the widgets' visibility, which is also false while the whole
// summary page is covered by the options page.
std::vector<QWidget *> RSPlansView::accessibleChildren() const
{
    std::vector<QWidget *> out;
    for (QWidget *row : m_rows)
        if (!m_hidden.count(row))
            out.push_back(row);
    return out;
}

// The set must change before stackRows(), which reads it to choose the rows to place. Repeating a
// call with the same value is harmless, as the set holds a row once.
void RSPlansView::setRowHidden(QWidget *row, bool hidden)
{
    if (hidden)
        m_hidden.insert(row);
    else
        m_hidden.erase(row);
    row->setVisible(!hidden);
    stackRows();
}

QWidget *RSPlansView::rowAt(const QPoint &point) const
{
    // A hidden row keeps its last geometry, so searching all rows could return one that is no
    // longer on screen.
    for (QWidget *row : accessibleChildren())
        if (row->geometry().contains(point))
            return row;
    return nullptr;
}

// No layout manages the rows, so each change of size has to place them again.
void RSPlansView::resizeEvent(QResizeEvent *)
{
    stackRows();
}

void RSPlansView::paintEvent(QPaintEvent *)
{
    // White, with a 1-point border of white 0.4 along the bounds, on the
    // pixel grid.
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(QPen(ui::calibratedWhite(0.4), 1));
    painter.setBrush(Qt::NoBrush);
    // A pen 1 wide is centered on its path, hence the half-pixel inset: at a width of 100 the
    // sides run at 0.5 and 99.5 and fill pixel columns 0 and 99, the strip that kBorder reserves.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

TopAnchoredView::TopAnchoredView(QWidget *parent)
    : QWidget(parent)
{}

void TopAnchoredView::setMaxHeight(int height)
{
    m_maxHeight = height;
    anchor();
}

// Walks up the parents because a scroll area puts its widget under the viewport, not directly
// under itself. Outside a scroll area the visible height counts as 0 and m_maxHeight decides.
// Given 300, the view stays 300 high in a visible height of 200 and scrolls, and grows to 400 when
// 400 is visible.
void TopAnchoredView::anchor()
{
    int visible = 0;
    for (QWidget *w = parentWidget(); w; w = w->parentWidget())
        if (auto *scroll = qobject_cast<QScrollArea *>(w)) {
            visible = scroll->viewport()->height();
            break;
        }
    const int height = std::max(m_maxHeight, visible);
    if (this->height() != height)
        resize(width(), height);
}

bool TopAnchoredView::event(QEvent *event)
{
    // The resize() in anchor() can deliver another Resize event before it returns; the flag keeps
    // that one from anchoring again.
    if (event->type() == QEvent::Resize && !m_anchoring) {
        m_anchoring = true;
        anchor();
        m_anchoring = false;
    }
    return QWidget::event(event);
}

namespace {

// One spin box of the options page: the settings key it edits, the label and unit, both localized
// when the page is built, and the upper limit. The lower limit is chosen in buildOptions().
struct Threshold
{
    const char *key;
    const char *label;
    const char *unit;
    int maximum;
};

const Threshold kThresholds[] = {
    {"RSLargeFileThreshold", "Large files are larger than", "MB", 100000},
    {"RSLargeFileLastAccessedThreshold", "and not accessed for", "days", 3650},
    {"RSDuplicateFileThreshold", "Duplicate files are larger than", "MB", 100000},
    {"RSCacheFileLastAccessedThreshold", "Cache items are not accessed for", "days", 3650},
};

// One check box of the options page: its settings key and the label to localize.
struct Switch
{
    const char *key;
    const char *label;
};

const Switch kSwitches[] = {
    {"RSDuplicateCreateAliases", "Replace removed duplicates with aliases"},
    {"RSKeep64Bit", "Keep 64-bit code"},
    {"RSKeep32Bit", "Keep 32-bit code"},
};

} // namespace

// The settings are kept by reference and must outlive the view. The summary is added first and so
// has index 0, the options index 1; changeOptions(), saveOptions() and showsOptions() rely on
// these numbers. Descriptions and values come last because they need the widgets of both pages.
RSSearchOptionsView::RSSearchOptionsView(Defaults &settings,
                                         const std::vector<int> &planTags,
                                         QWidget *parent,
                                         std::set<int> expertTags)
    : QWidget(parent)
    , m_settings(settings)
    , m_controller(settings)
    , m_tags(planTags)
    , m_expertTags(std::move(expertTags))
{
    setAccessibleName(localized("Search options"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    m_pages->addWidget(buildSummary());
    m_pages->addWidget(buildOptions());
    layout->addWidget(m_pages);
    updateDescriptions();
    syncFromSettings();
}

// Creates the rows in the order of m_tags and records each one's widgets by tag for the lookups
// below. The page has no parent yet; the stacked widget takes it over.
QWidget *RSSearchOptionsView::buildSummary()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    m_plans = new RSPlansView(page);
    for (int tag : m_tags) {
        // One plan per row: its checkbox, picture, name and what it looks
        // for, on white.
        auto *row = new RSPlanSummaryRow;
        row->setObjectName(QStringLiteral("planRow%1").arg(tag));
        row->setAutoFillBackground(true);
        // The labels inherit this palette, so their text stays black on the white fill even when
        // the application's own text color is light.
        QPalette white = row->palette();
        white.setColor(QPalette::Window, Qt::white);
        white.setColor(QPalette::WindowText, Qt::black);
        row->setPalette(white);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(8, 2, 8, 2);
        rowLayout->setSpacing(8);
        auto *state = new QCheckBox(row);
        state->setObjectName(QStringLiteral("planState%1").arg(tag));
        state->setProperty("tag", tag);
        auto *image = new QLabel(row);
        image->setFixedSize(32, 32);
        image->setAlignment(Qt::AlignCenter);
        QImage picture
            = ui::imageNamed(QString::fromStdString(RSRecoverSpaceRun::imageForTag(tag)));
        // If the substitute is missing too, the label stays empty but keeps its 32 by 32 size, so
        // the texts of all rows still line up.
        if (picture.isNull())
            picture = ui::imageNamed(QStringLiteral("No Icon.png"));
        if (!picture.isNull())
            image->setPixmap(QPixmap::fromImage(
                picture.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        const bool expert = m_expertTags.count(tag) > 0;
        auto *title = new QLabel(
            planLabel(QString::fromStdString(RSRecoverSpaceRun::labelForTag(tag)), expert), row);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        auto *description = new QLabel(row);
        // One line, so each row keeps its height; the tool tip has it all.
        description->setWordWrap(false);
        texts->addWidget(title);
        texts->addWidget(description);
        rowLayout->addWidget(state);
        rowLayout->addWidget(image);
        rowLayout->addLayout(texts, 1);
        // A fixed height: the picture, or the two lines of text.
        const int lines = QFontMetrics(bold).height() + QFontMetrics(description->font()).height()
                          + texts->spacing();
        // The 4 is the layout's top and bottom margin of 2 each. Text lines of 16 and 14 with a
        // spacing of 1 make 31, so the picture's 32 wins and the row is 36 high.
        row->setFixedHeight(std::max(image->height(), lines) + 4);
        // For assistive applications the row is its checkbox: the plan's
        // name and what it looks for.
        row->setParts(state, title, description);
        state->setAccessibleName(title->text());
        m_descriptions.emplace_back(tag, description);
        m_states.emplace_back(tag, state);
        m_rows.emplace_back(tag, row);
        m_plans->addRow(row);
    }
    // Room for every row and a small gap around each.
    int rows = 2 * RSPlansView::kBorder;
    for (QWidget *row : m_plans->rows())
        rows += RSPlansView::rowHeight(row) + 4;
    // This minimum gives a gap of exactly 4 in stackSummaryRows(): three rows of 36 need 2 + 3 *
    // 40 + 4 = 126, the inside of the border is 124, and (124 - 108) / 4 = 4.
    m_plans->setMinimumHeight(rows + 4);
    layout->addWidget(m_plans, 1);
    auto *change = new QPushButton(localized("Change Options"), page);
    change->setAccessibleName(localized("Change Options"));
    connect(change, &QPushButton::clicked, this, [this] { changeOptions(); });
    layout->addWidget(change, 0, Qt::AlignRight);
    return page;
}

QString RSSearchOptionsView::planLabel(const QString &label, bool expert)
{
    // The two-argument arg() replaces both markers in one pass, so a percent sequence inside the
    // label is left alone.
    return expert ? QStringLiteral("%1: %2").arg(localized("Experts Only"), label) : label;
}

// Searches in row order and gives null for a tag without a row, as the other lookups by tag do.
QCheckBox *RSSearchOptionsView::stateBox(int tag) const
{
    for (auto &[t, box] : m_states)
        if (t == tag)
            return box;
    return nullptr;
}

QWidget *RSSearchOptionsView::summaryRow(int tag) const
{
    for (auto &[t, row] : m_rows)
        if (t == tag)
            return row;
    return nullptr;
}

// A tag without a row is ignored.
void RSSearchOptionsView::setRowHidden(int tag, bool hidden)
{
    QWidget *row = summaryRow(tag);
    if (row && m_plans)
        m_plans->setRowHidden(row, hidden);
}

// Creates the controls from the two tables and the controller's language list. Each handler tests
// m_syncing first, so values set by syncFromSettings() are not written back.
QWidget *RSSearchOptionsView::buildOptions()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    auto *form = new QFormLayout;
    for (const Threshold &t : kThresholds) {
        auto *spin = new QSpinBox(page);
        // Set before the signal is connected: raising the spin box's initial 0 to a minimum of 1
        // changes its value, which would otherwise be stored as if the user had entered it. The
        // std::string makes the comparison one of text, not of pointers.
        spin->setRange(t.key == std::string("RSDuplicateFileThreshold") ? 0 : 1, t.maximum);
        spin->setSuffix(QStringLiteral(" ") + localized(t.unit));
        spin->setAccessibleName(localized(t.label));
        const std::string key = t.key;
        connect(spin, &QSpinBox::valueChanged, this, [this, key](int value) {
            if (!m_syncing)
                m_controller.setSetting(key, Value(int64_t(value)));
        });
        form->addRow(localized(t.label), spin);
        m_spins.emplace_back(key, spin);
    }
    layout->addLayout(form);
    for (const Switch &s : kSwitches) {
        auto *box = new QCheckBox(localized(s.label), page);
        box->setAccessibleName(box->text());
        const std::string key = s.key;
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
            if (m_syncing)
                return;
            m_controller.setSetting(key, Value(on));
            // The controller may set the other flavor again.
            syncFromSettings();
        });
        layout->addWidget(box);
        m_checks.emplace_back(key, box);
    }
    auto *languages = new QLabel(localized("Keep these languages:"), page);
    layout->addWidget(languages);
    // The languages in a scroll area whose content keeps to the top.
    m_languageScroll = new QScrollArea(page);
    m_languageScroll->setObjectName("languageScroll");
    // The list is sized by hand instead: its width follows the viewport in eventFilter(), its
    // height comes from anchor().
    m_languageScroll->setWidgetResizable(false);
    m_languageScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *languageList = new TopAnchoredView;
    auto *languageLayout = new QVBoxLayout(languageList);
    languageLayout->setContentsMargins(4, 2, 4, 2);
    languageLayout->setSpacing(2);
    const auto &list = m_controller.localizations();
    for (size_t i = 0; i < list.size(); ++i) {
        auto *box = new QCheckBox(QString::fromStdString(list[i]["name"].toString()), languageList);
        box->setAccessibleName(box->text());
        // The captured index is the language's position in the controller's list, so m_languages
        // must keep that same order. The sync afterwards picks up changes the controller made to
        // other entries, including which boxes may be used.
        connect(box, &QCheckBox::toggled, this, [this, i](bool on) {
            if (m_syncing)
                return;
            m_controller.setLanguageEnabled(i, on);
            syncFromSettings();
        });
        languageLayout->addWidget(box);
        m_languages.push_back(box);
    }
    // Takes up the extra height when the list is anchored taller than its boxes need, which keeps
    // the boxes together at the top.
    languageLayout->addStretch(1);
    // Measured after the last box is added, since the size hint becomes the height the list never
    // goes below.
    languageList->resize(languageList->sizeHint());
    languageList->setMaxHeight(languageList->sizeHint().height());
    m_languageScroll->setWidget(languageList);
    m_languageScroll->viewport()->installEventFilter(this);
    layout->addWidget(m_languageScroll, 1);
    auto *save = new QPushButton(localized("Save"), page);
    save->setAccessibleName(localized("Save"));
    connect(save, &QPushButton::clicked, this, [this] { saveOptions(); });
    layout->addWidget(save, 0, Qt::AlignRight);
    return page;
}

bool RSSearchOptionsView::eventFilter(QObject *watched, QEvent *event)
{
    // The language list keeps to the visible part's width and height.
    if (m_languageScroll && watched == m_languageScroll->viewport()
        && event->type() == QEvent::Resize)
        if (auto *list = dynamic_cast<TopAnchoredView *>(m_languageScroll->widget())) {
            list->resize(m_languageScroll->viewport()->width(), list->height());
            // Needed even after the resize above: if just the viewport's height changed, the
            // list's size stayed the same there and no Resize event made it anchor itself.
            list->anchor();
        }
    // The event is passed on, as the scroll area handles its viewport's events as well.
    return QWidget::eventFilter(watched, event);
}

// Setting a value emits the same signals as a user's edit, so m_syncing stays raised until every
// control is done. A stored number outside a spin box's range is shown as the nearest limit, while
// the stored one is left as it is.
void RSSearchOptionsView::syncFromSettings()
{
    m_syncing = true;
    for (auto &[key, spin] : m_spins)
        spin->setValue(int(m_settings.integer(key)));
    for (auto &[key, box] : m_checks)
        box->setChecked(m_settings.boolean(key));
    const auto &list = m_controller.localizations();
    // Bounded by both sizes, as the boxes were created once and the list is read anew on each
    // call.
    for (size_t i = 0; i < m_languages.size() && i < list.size(); ++i) {
        m_languages[i]->setChecked(list[i]["enabled"].toBool());
        m_languages[i]->setEnabled(list[i]["uienabled"].toBool());
    }
    m_syncing = false;
}

// Asks the controller for each sentence again, because the texts may depend on the options just
// edited. The rows are stacked afterwards since a new text can alter a row's size hint.
void RSSearchOptionsView::updateDescriptions()
{
    for (auto &[tag, label] : m_descriptions) {
        label->setText(QString::fromStdString(m_controller.descriptionForTag(tag)));
        label->setToolTip(label->text());
        // The help of the plan's checkbox (and so of its row).
        if (QCheckBox *box = stateBox(tag))
            box->setAccessibleDescription(label->text());
    }
    if (m_plans)
        m_plans->stackRows();
}

// Reads the settings first, so the page opens with current values even if they were changed
// elsewhere. The delegate is called last and already finds showsOptions() true.
void RSSearchOptionsView::changeOptions()
{
    syncFromSettings();
    m_pages->setCurrentIndex(1);
    if (m_delegate)
        m_delegate(ShowOptions);
}

// Stores nothing itself: each edit reached the controller when it was made. What remains is to
// refresh the sentences before the summary appears and then tell the delegate.
void RSSearchOptionsView::saveOptions()
{
    updateDescriptions();
    m_pages->setCurrentIndex(0);
    if (m_delegate)
        m_delegate(ShowSummary);
}

bool RSSearchOptionsView::showsOptions() const
{
    return m_pages->currentIndex() == 1;
}

QLabel *RSSearchOptionsView::descriptionLabel(int tag) const
{
    for (auto &[t, label] : m_descriptions)
        if (t == tag)
            return label;
    return nullptr;
}

// Looks up by settings key, comparing the text; the key must not be null. A key that belongs to a
// check box gives null here.
QSpinBox *RSSearchOptionsView::spinBox(const char *key) const
{
    for (auto &[k, spin] : m_spins)
        if (k == key)
            return spin;
    return nullptr;
}

QCheckBox *RSSearchOptionsView::checkBox(const char *key) const
{
    for (auto &[k, box] : m_checks)
        if (k == key)
            return box;
    return nullptr;
}

// The index is the language's position in the controller's list; one past the end gives null.
QCheckBox *RSSearchOptionsView::languageBox(size_t index) const
{
    return index < m_languages.size() ? m_languages[index] : nullptr;
}

} // namespace kr::app
