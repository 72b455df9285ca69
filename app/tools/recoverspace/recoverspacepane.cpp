#include "app/tools/recoverspace/recoverspacepane.h"

#include "app/localized.h"
#include "app/mainwindowcontroller.h"
#include "app/tools/recoverspace/resultmodels.h"
#include "framework/product/standarddefaults.h"
#include "uikit/progressbar.h"
#include "uikit/textfield.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

namespace kr::app {

// --- Tab button --------------------------------------------------------------------

RSTabButtonView::RSTabButtonView(const QString &label, QWidget *parent)
    : QWidget(parent)
    , m_label(label)
{
    setFixedSize(kWidth, kHeight);
    setAccessibleName(localized("Search item"));
    setAccessibleDescription(label);
}

void RSTabButtonView::setCount(uint32_t count)
{
    m_count = count;
    setAccessibleDescription(localized("%@, %u items found")
                                 .replace("%@", m_label)
                                 .replace("%u", QString::number(count)));
    update();
}

void RSTabButtonView::setSelected(bool selected)
{
    m_selected = selected;
    update();
}

void RSTabButtonView::setAnimating(bool animating)
{
    m_animating = animating;
    update();
}

QRect RSTabButtonView::badgeRect() const
{
    if (m_count == 0)
        return {};
    const QString text = QString::number(m_count);
    const int w = badgeWidth(QFontMetrics(font()).horizontalAdvance(text));
    // The spinner takes the place at the right edge while the plan works.
    const int right = width() - 4 - (m_animating ? 20 : 0);
    return QRect(right - w, (height() - 18) / 2, w, 18);
}

void RSTabButtonView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_selected ? QColor(70, 110, 180) : QColor(225, 225, 225));
    p.drawRoundedRect(rect().adjusted(0, 0, -1, -1), 5, 5);
    p.setPen(m_selected ? Qt::white : (isEnabled() ? Qt::black : Qt::gray));
    p.drawText(rect().adjusted(8, 0, -40, 0), Qt::AlignVCenter | Qt::AlignLeft, m_label);
    if (m_count > 0) {
        const QRect badge = badgeRect();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(140, 140, 140));
        p.drawRoundedRect(badge, 9, 9);
        p.setPen(Qt::white);
        p.drawText(badge, Qt::AlignCenter, QString::number(m_count));
    }
    if (m_animating) {
        p.setPen(QPen(m_selected ? Qt::white : Qt::darkGray, 2));
        p.drawArc(QRect(width() - 20, (height() - 14) / 2, 14, 14), 0, 270 * 16);
    }
}

void RSTabButtonView::mouseReleaseEvent(QMouseEvent *event)
{
    if (isEnabled() && rect().contains(event->position().toPoint()))
        emit clicked();
}

// --- Plan result view ----------------------------------------------------------------

RSPlanResultView::RSPlanResultView(RSSearchController *plan, QWidget *parent)
    : QWidget(parent)
    , m_plan(plan)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *switchRow = new QHBoxLayout;
    auto *group = new QButtonGroup(this);
    for (const char *title : {"List", "Outline"}) {
        auto *segment = new QPushButton(localized(title), this);
        segment->setCheckable(true);
        group->addButton(segment);
        switchRow->addWidget(segment);
        m_segments.push_back(segment);
    }
    m_segments[0]->setChecked(true);
    switchRow->addStretch();
    layout->addLayout(switchRow);
    m_stack = new QStackedWidget(this);
    m_list = new QTableView(m_stack);
    m_list->setAccessibleName(localized("Lorvex results file list."));
    m_listModel = new RSResultListModel(plan, this);
    m_list->setModel(m_listModel);
    m_list->verticalHeader()->hide();
    m_list->horizontalHeader()->setSectionsClickable(true);
    connect(m_list->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
        if (section == RSResultListModel::State)
            m_listModel->toggleAllMarks();
    });
    m_outline = new QTreeView(m_stack);
    m_outlineModel = new RSResultOutlineModel(plan, this);
    m_outline->setModel(m_outlineModel);
    m_stack->addWidget(m_list);
    m_stack->addWidget(m_outline);
    layout->addWidget(m_stack);
    connect(m_segments[0], &QAbstractButton::clicked, this, [this] { showOutline(false); });
    connect(m_segments[1], &QAbstractButton::clicked, this, [this] { showOutline(true); });
}

RSPlanResultView::~RSPlanResultView() = default;

QAbstractButton *RSPlanResultView::segment(int index) const
{
    return index >= 0 && size_t(index) < m_segments.size() ? m_segments[size_t(index)] : nullptr;
}

void RSPlanResultView::showOutline(bool outline)
{
    m_segments[outline ? 1 : 0]->setChecked(true);
    m_stack->setCurrentIndex(outline ? 1 : 0);
}

void RSPlanResultView::reload()
{
    m_listModel->reload();
    m_outlineModel->reload();
}

// --- Pane ---------------------------------------------------------------------------------

AniRecoverSpaceDelegate::AniRecoverSpaceDelegate(ToolInterface &shared, QObject *parent)
    : ToolDelegate(parent)
    , m_settings(standardUserDefaults())
{
    m_settings->registerDefaults(RSSearchOptionsController::defaults());
    m_run = std::make_unique<RSRecoverSpaceRun>(*m_settings, *this);
    helpDescription = shared.helpDescription;
    progressDescription = shared.progressDescription;
    progressIndicator = shared.percentageBar;
    abortDoneMessage = shared.abortDoneMessage;
    m_toolView = shared.toolView ? shared.toolView.data() : new QWidget;
    buildToolView(m_toolView);
    for (const auto &plan : m_run->searchControllers())
        plan->setUpdateViewsHook([this] { updateViews(); });
}

AniRecoverSpaceDelegate::~AniRecoverSpaceDelegate()
{
    for (const auto &plan : m_run->searchControllers())
        plan->setUpdateViewsHook(nullptr);
    m_run.reset();
}

void AniRecoverSpaceDelegate::buildToolView(QWidget *toolView)
{
    auto *outer = new QVBoxLayout(toolView);
    m_messageText = new QLabel(toolView);
    m_messageText->setWordWrap(true);
    outer->addWidget(m_messageText);

    auto *plans = new QWidget(toolView);
    plans->setAccessibleName(localized("Lorvex Vesking Plans."));
    auto *plansLayout = new QVBoxLayout(plans);
    auto *body = new QHBoxLayout;
    auto *strip = new QWidget(toolView);
    strip->setAccessibleName(localized("Lorvex Vesking Plans."));
    auto *stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    stripLayout->setSpacing(RSTabButtonView::kSpacing);
    m_pages = new QStackedWidget(toolView);
    for (const auto &planPtr : m_run->searchControllers()) {
        RSSearchController *plan = planPtr.get();
        const int32_t tag = plan->tag();
        const QString label = QString::fromStdString(RSRecoverSpaceRun::labelForTag(tag));
        auto *box = new QCheckBox(label, plans);
        box->setChecked(plan->state());
        box->setVisible(!m_run->isHidden(plan));
        connect(box, &QCheckBox::toggled, this, [this, plan](bool on) {
            if (plan->state() != on)
                m_run->setPlanState(plan, on);
        });
        plansLayout->addWidget(box);
        m_planBoxes.push_back(box);
        auto *tab = new RSTabButtonView(label, strip);
        tab->setVisible(!m_run->isHidden(plan));
        connect(tab, &RSTabButtonView::clicked, this, [this, tag] { selectTab(tag); });
        stripLayout->addWidget(tab);
        m_tabs.push_back(tab);
        auto *view = new RSPlanResultView(plan, m_pages);
        m_pages->addWidget(view);
        m_views.push_back(view);
    }
    stripLayout->addStretch();
    outer->addWidget(plans);
    body->addWidget(strip);
    body->addWidget(m_pages, 1);
    outer->addLayout(body, 1);
    m_rsButton = new QPushButton(toolView);
    m_rsButton->hide();
    outer->addWidget(m_rsButton, 0, Qt::AlignLeft);
    connect(m_rsButton, &QPushButton::clicked, this, [this] {
        uint32_t marked = 0;
        m_run->getTotalNumberOfMarkedFiles(&marked, nullptr);
        if (marked == 0)
            setStateText(localized("Please select one or more files to continue.").toStdString());
    });
    selectTab(m_run->searchControllers().front()->tag());
}

QCheckBox *AniRecoverSpaceDelegate::planBox(int32_t tag) const
{
    const auto &plans = m_run->searchControllers();
    for (size_t i = 0; i < plans.size(); ++i)
        if (plans[i]->tag() == tag)
            return m_planBoxes[i];
    return nullptr;
}

RSTabButtonView *AniRecoverSpaceDelegate::tabButton(int32_t tag) const
{
    const auto &plans = m_run->searchControllers();
    for (size_t i = 0; i < plans.size(); ++i)
        if (plans[i]->tag() == tag)
            return m_tabs[i];
    return nullptr;
}

RSPlanResultView *AniRecoverSpaceDelegate::resultView(int32_t tag) const
{
    const auto &plans = m_run->searchControllers();
    for (size_t i = 0; i < plans.size(); ++i)
        if (plans[i]->tag() == tag)
            return m_views[i];
    return nullptr;
}

void AniRecoverSpaceDelegate::selectTab(int32_t tag)
{
    m_selectedTag = tag;
    const auto &plans = m_run->searchControllers();
    for (size_t i = 0; i < plans.size(); ++i) {
        m_tabs[i]->setSelected(plans[i]->tag() == tag);
        if (plans[i]->tag() == tag)
            m_pages->setCurrentWidget(m_views[i]);
    }
}

void AniRecoverSpaceDelegate::updateViews()
{
    const auto &plans = m_run->searchControllers();
    for (size_t i = 0; i < plans.size(); ++i) {
        m_views[i]->reload();
        m_tabs[i]->setCount(uint32_t(plans[i]->numberOfSearchResults()));
        m_planBoxes[i]->setChecked(plans[i]->state());
        m_planBoxes[i]->setVisible(!m_run->isHidden(plans[i].get()));
        m_tabs[i]->setVisible(!m_run->isHidden(plans[i].get()));
    }
}

// --- Tool framework ------------------------------------------------------------------------

void AniRecoverSpaceDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    cancelled = false;
    m_run->prepareTool();
    updateViews();
}

bool AniRecoverSpaceDelegate::allowsPerforming() const
{
    return m_run->allowsPerforming(ToolDelegate::allowsPerforming());
}

void AniRecoverSpaceDelegate::willPerformAction()
{
    const int32_t tag = m_run->willPerformAction();
    if (tag >= 0)
        selectTab(tag);
}

void AniRecoverSpaceDelegate::performActionWithAC(PerformAnimationController *controller)
{
    ToolDelegate::performActionWithAC(controller);
    cancelled = false;
    m_run->performAction();
}

bool AniRecoverSpaceDelegate::cancel()
{
    const bool done = m_run->cancel();
    cancelled = m_run->cancelled();
    return done;
}

void AniRecoverSpaceDelegate::performDone()
{
    ToolDelegate::performDone();
    m_run->performDone();
    updateViews();
}

void AniRecoverSpaceDelegate::selectedMediaDidChange(const media::MediaPtr &medium)
{
    if (!medium)
        return;
    if (m_run->selectedMediaDidChange(medium->bsdName(), medium->mountPoint())) {
        newDelegateID();
        updateViews();
    }
}

void AniRecoverSpaceDelegate::setFile(const QString &path)
{
    if (mainWC() && mainWC()->selectedMedia())
        mainWC()->deselectAll();
    m_run->setFile(path.toStdString());
    ToolDelegate::setFiles({path});
    updateViews();
}

QString AniRecoverSpaceDelegate::itemDescription() const
{
    if (m_run->folder()) {
        QString path = QString::fromStdString(*m_run->folder());
        const QString home = QDir::homePath();
        if (path.startsWith(home + "/") || path == home)
            path = "~" + path.mid(home.size());
        return path;
    }
    return ToolDelegate::itemDescription();
}

void AniRecoverSpaceDelegate::operationDidFinishSuccessfully(bool success,
                                                             const QString &message,
                                                             const QString &messageTitle)
{
    setActionButtonHidden(true);
    setMessageViewHidden(true);
    ToolDelegate::operationDidFinishSuccessfully(success, message, messageTitle);
    m_run->operationDidFinishSuccessfully(success);
    updateViews();
}

void AniRecoverSpaceDelegate::leavingTool()
{
    m_run->leavingTool();
    updateViews();
    ToolDelegate::leavingTool();
}

// --- What the run shows ----------------------------------------------------------------------

void AniRecoverSpaceDelegate::setStateText(const std::string &text)
{
    m_stateText = QString::fromStdString(text);
    m_messageText->setText(m_stateText);
    if (progressDescription)
        progressDescription->setStringValue(m_stateText);
}

void AniRecoverSpaceDelegate::setProgressText(const std::string &text)
{
    m_progressText = QString::fromStdString(text);
    if (progressDescription)
        progressDescription->setStringValue(m_progressText);
}

void AniRecoverSpaceDelegate::setProgressAnimating(bool animating)
{
    if (!progressIndicator)
        return;
    progressIndicator->setIndeterminate(true);
    if (animating)
        progressIndicator->startAnimation();
    else
        progressIndicator->stopAnimation();
}

void AniRecoverSpaceDelegate::setActionButtonHidden(bool hidden)
{
    m_rsButton->setText(QString::fromStdString(m_run->recoverSpaceButtonTitle()));
    m_rsButton->setVisible(!hidden);
}

void AniRecoverSpaceDelegate::setMessageViewHidden(bool hidden)
{
    m_messageText->setVisible(!hidden);
}

void AniRecoverSpaceDelegate::setTabsEnabled(bool enabled)
{
    for (auto *tab : m_tabs)
        tab->setEnabled(enabled);
    for (auto *box : m_planBoxes)
        box->setEnabled(enabled);
}

void AniRecoverSpaceDelegate::setTabAnimating(RSSearchController *plan, bool animating)
{
    if (RSTabButtonView *tab = tabButton(plan->tag()))
        tab->setAnimating(animating);
}

void AniRecoverSpaceDelegate::finishWithMessage(bool success, const std::string &message)
{
    operationDidFinishSuccessfully(success, QString::fromStdString(message), QString());
}

bool AniRecoverSpaceDelegate::openHelp(const std::string &)
{
    return false;
}

void registerRecoverSpacePane()
{
    ToolInterfaceRegistry::registerInterface(
        QStringLiteral("AniRecoverSpace"), [](ToolInterface &shared) {
            if (!shared.toolView)
                shared.toolView = new QWidget;
            auto *pane = new AniRecoverSpaceDelegate(shared);
            return std::optional<PaneParts>(PaneParts{pane, shared.toolView});
        });
}

} // namespace kr::app
