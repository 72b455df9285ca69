#include "app/tools/recoverspace/searchoptionsview.h"

#include "app/localized.h"
#include "app/spacerecovery/recoverspacerun.h"

#include <QCheckBox>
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
    const int gap = int(std::floor(double(bounds.height() - sum) / double(heights.size() + 1)));
    std::vector<QRect> out;
    int y = bounds.top() + gap;
    for (int h : heights) {
        out.emplace_back(bounds.left(), y, bounds.width(), h);
        y += h + gap;
    }
    return out;
}

RSPlansView::RSPlansView(QWidget *parent)
    : QWidget(parent)
{
    setAccessibleName(localized("Lorvex Vesking Plans."));
    setAccessibleDescription(localized("Select one or more vesking plans."));
}

void RSPlansView::addRow(QWidget *row)
{
    row->setParent(this);
    m_rows.push_back(row);
    stackRows();
}

void RSPlansView::stackRows()
{
    std::vector<int> heights;
    for (QWidget *row : m_rows)
        heights.push_back(row->sizeHint().height());
    const QRect inner = rect().adjusted(kBorder, kBorder, -kBorder, -kBorder);
    const auto frames = stackSummaryRows(inner, heights);
    for (size_t i = 0; i < m_rows.size(); ++i)
        m_rows[i]->setGeometry(frames[i]);
}

void RSPlansView::resizeEvent(QResizeEvent *)
{
    stackRows();
}

void RSPlansView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

namespace {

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

RSSearchOptionsView::RSSearchOptionsView(Defaults &settings,
                                         const std::vector<int> &planTags,
                                         QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_controller(settings)
    , m_tags(planTags)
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

QWidget *RSSearchOptionsView::buildSummary()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    m_plans = new RSPlansView(page);
    for (int tag : m_tags) {
        auto *row = new QWidget;
        auto *rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(8, 2, 8, 2);
        rowLayout->setSpacing(1);
        auto *title = new QLabel(QString::fromStdString(RSRecoverSpaceRun::labelForTag(tag)), row);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        auto *description = new QLabel(row);
        // One line, so each row keeps its height; the tool tip has it all.
        description->setWordWrap(false);
        rowLayout->addWidget(title);
        rowLayout->addWidget(description);
        row->setAccessibleName(title->text());
        m_descriptions.emplace_back(tag, description);
        m_plans->addRow(row);
    }
    // Room for every row and a small gap around each.
    int rows = 2 * RSPlansView::kBorder;
    for (QWidget *row : m_plans->rows())
        rows += row->sizeHint().height() + 4;
    m_plans->setMinimumHeight(rows + 4);
    layout->addWidget(m_plans, 1);
    auto *change = new QPushButton(localized("Change Options"), page);
    change->setAccessibleName(localized("Change Options"));
    connect(change, &QPushButton::clicked, this, [this] { changeOptions(); });
    layout->addWidget(change, 0, Qt::AlignRight);
    return page;
}

QWidget *RSSearchOptionsView::buildOptions()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    auto *form = new QFormLayout;
    for (const Threshold &t : kThresholds) {
        auto *spin = new QSpinBox(page);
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
    const auto &list = m_controller.localizations();
    for (size_t i = 0; i < list.size(); ++i) {
        auto *box = new QCheckBox(QString::fromStdString(list[i]["name"].toString()), page);
        box->setAccessibleName(box->text());
        connect(box, &QCheckBox::toggled, this, [this, i](bool on) {
            if (m_syncing)
                return;
            m_controller.setLanguageEnabled(i, on);
            syncFromSettings();
        });
        layout->addWidget(box);
        m_languages.push_back(box);
    }
    layout->addStretch(1);
    auto *save = new QPushButton(localized("Save"), page);
    save->setAccessibleName(localized("Save"));
    connect(save, &QPushButton::clicked, this, [this] { saveOptions(); });
    layout->addWidget(save, 0, Qt::AlignRight);
    return page;
}

void RSSearchOptionsView::syncFromSettings()
{
    m_syncing = true;
    for (auto &[key, spin] : m_spins)
        spin->setValue(int(m_settings.integer(key)));
    for (auto &[key, box] : m_checks)
        box->setChecked(m_settings.boolean(key));
    const auto &list = m_controller.localizations();
    for (size_t i = 0; i < m_languages.size() && i < list.size(); ++i) {
        m_languages[i]->setChecked(list[i]["enabled"].toBool());
        m_languages[i]->setEnabled(list[i]["uienabled"].toBool());
    }
    m_syncing = false;
}

void RSSearchOptionsView::updateDescriptions()
{
    for (auto &[tag, label] : m_descriptions) {
        label->setText(QString::fromStdString(m_controller.descriptionForTag(tag)));
        label->setToolTip(label->text());
    }
    if (m_plans)
        m_plans->stackRows();
}

void RSSearchOptionsView::changeOptions()
{
    syncFromSettings();
    m_pages->setCurrentIndex(1);
    if (m_delegate)
        m_delegate(ShowOptions);
}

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

QCheckBox *RSSearchOptionsView::languageBox(size_t index) const
{
    return index < m_languages.size() ? m_languages[index] : nullptr;
}

} // namespace kr::app
