/*
 * Shows a search for removable files and carries the user's choice through to archiving or
 * deletion. The pane keeps one result view per search plan in a tab, next to a summary with the
 * plans' checkboxes and options. A run object does the searching and an archive object the
 * removal; both are given the pane, whose methods switch texts, buttons and progress views.
 * Control normally goes from prepareTool through the search and the review to recoverSpace, then
 * performDone. Boxes, tabs and result views are stored in the order of the run's plans, which must
 * outlive the views.
 */
#include "app/tools/recoverspace/recoverspacepane.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/panehost.h"
#include "app/tools/engines/engineport.h"
#include "app/tools/engines/operationcontroller.h"
#include "app/tools/recoverspace/checkboxbutton.h"
#include "app/tools/recoverspace/removalsheetview.h"
#include "app/tools/recoverspace/resultcell.h"
#include "app/tools/recoverspace/resultmodels.h"
#include "app/tools/recoverspace/rsanimations.h"
#include "app/tools/recoverspace/searchoptionsview.h"
#include "app/tools/recoverspace/transitionrunner.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperdelegate.h"
#include "platform/delayedcalls.h"
#include "uikit/beep.h"
#include "uikit/krqcview.h"
#include "uikit/placeholders.h"
#include "uikit/progressbar.h"
#include "uikit/segmentedcontrol.h"
#include "uikit/style.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"
#include "uikit/userdefaultscontroller.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

#include <array>
#include <cmath>
#include <set>

namespace kr::app {

// --- Plan result view ----------------------------------------------------------------

RSPlanResultView::RSPlanResultView(RSSearchController *plan, QWidget *parent)
    : QWidget(parent)
    , m_plan(plan)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view switch: list and outline segments, 26 points in from the
    // left edge of its row.
    auto *switchRow = new QHBoxLayout;
    switchRow->setContentsMargins(kSegmentedControlIndent, 0, 0, 0);
    m_segmentedControl = new ui::QMSegmentedControl(this);
    m_segmentedControl->setFixedSize(kSegmentedControlSize);
    m_segmentedControl->setSegmentCount(2);
    m_segmentedControl->setImage(segmentImage(0), 0);
    m_segmentedControl->setImage(segmentImage(1), 1);
    m_segmentedControl->setSelectedSegment(0);
    switchRow->addWidget(m_segmentedControl);
    switchRow->addStretch();
    layout->addLayout(switchRow);
    m_stack = new QStackedWidget(this);
    m_list = new QTableView(m_stack);
    m_list->setAccessibleName(localized("Lorvex results file list."));
    m_listModel = new RSResultListModel(plan, this);
    m_list->setModel(m_listModel);
    m_list->verticalHeader()->hide();
    // Rows of 34 points: the large result cell with the folder and the
    // reveal arrow.
    m_list->verticalHeader()->setDefaultSectionSize(34);
    m_list->setItemDelegateForColumn(RSResultListModel::Main,
                                     new RSResultCellDelegate(true, m_list));
    m_list->setColumnWidth(RSResultListModel::State, 24);
    m_list->setColumnWidth(RSResultListModel::Main, 240);
    QHeaderView *header = m_list->horizontalHeader();
    header->setSectionsClickable(true);
    // The header of the State column works as a switch for all marks; the others go to
    // sortByColumn, which ignores a column without a sort key.
    connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
        if (section == RSResultListModel::State)
            m_listModel->toggleAllMarks();
        else
            sortByColumn(section);
    });
    // The column menu: a right click or a Control-click on the header.
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QWidget::customContextMenuRequested, this, &RSPlanResultView::showHeaderMenu);
    // Mouse presses on a header arrive at its viewport, so a filter on the header itself would not
    // see them.
    header->viewport()->installEventFilter(this);
    m_outline = new QTreeView(m_stack);
    m_outlineModel = new RSResultOutlineModel(plan, this);
    m_outline->setModel(m_outlineModel);
    // Rows of 18 points: the small result cell, whose column carries the
    // disclosure triangles; the mark before it, the size after it.
    m_outline->setUniformRowHeights(true);
    m_outline->setTreePosition(RSResultOutlineModel::Main);
    // This delegate serves the columns other than Main; a delegate set for a column takes
    // precedence over the view's general one.
    m_outline->setItemDelegate(new RSFixedRowDelegate(18, m_outline));
    m_outline->setItemDelegateForColumn(RSResultOutlineModel::Main,
                                        new RSResultCellDelegate(false, m_outline));
    m_outline->setIconSize(QSize(16, 16));
    m_outline->setColumnWidth(RSResultOutlineModel::State, 24);
    m_outline->setColumnWidth(RSResultOutlineModel::Main, 300);
    m_stack->addWidget(m_list);
    m_stack->addWidget(m_outline);
    layout->addWidget(m_stack);
    connect(m_segmentedControl, &ui::QMSegmentedControl::segmentChosen, this, [this](int segment) {
        selectTab(segment);
    });
}

RSPlanResultView::~RSPlanResultView() = default;

QImage RSPlanResultView::segmentImage(int segment)
{
    // Four black one-point lines, 3 apart, without smoothing; the outline's
    // start at x 0, 4, 8 and 4 from the bottom line up.
    static const std::array<QImage, 2> images = [] {
        // Both pictures are made once, on the first call, and then shared by all result views.
        std::array<QImage, 2> made;
        for (int kind = 0; kind < 2; ++kind) {
            QImage image(13, 10, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            const int starts[2][4] = {{0, 0, 0, 0}, {0, 4, 8, 4}};
            for (int line = 0; line < 4; ++line) {
                // Height 0 is the bottom row of the picture.
                const int row = 9 - line * 3;
                // The rows come out as 9, 6, 3 and 0. For the outline, row 9 runs from x 0, row 6
                // from 4, row 3 from 8 and row 0 from 4, each to x 12.
                for (int x = starts[kind][line]; x < 13; ++x)
                    image.setPixelColor(x, row, Qt::black);
            }
            made[size_t(kind)] = image;
        }
        return made;
    }();
    return segment == 1 ? images[1] : images[0];
}

void RSPlanResultView::selectTab(int segment)
{
    // A segment outside the stack, such as -1 for no selection, leaves the current view as it is.
    if (segment < 0 || segment >= m_stack->count())
        return;
    // The call can come from the control's own signal or from showOutline. In the second case the
    // control still shows the old segment and has to be moved along.
    if (m_segmentedControl->selectedSegment() != segment)
        m_segmentedControl->setSelectedSegment(segment);
    m_stack->setCurrentIndex(segment);
    reload();
}

void RSPlanResultView::showOutline(bool outline)
{
    selectTab(outline ? 1 : 0);
}

void RSPlanResultView::reload()
{
    // Both models are reloaded, whichever view is on top, so the hidden one does not keep rows
    // from an earlier state of the plan.
    m_listModel->reload();
    m_outlineModel->reload();
}

QStringList RSPlanResultView::allColumnIdentifiers()
{
    // The order must match allColumnNames, because the header menu pairs the two lists by index.
    // Each identifier must also be one that the list model's columnIdentifier returns, as the menu
    // uses the column found without checking it.
    return {"Size", "DateModified", "DateCreated", "DateAccessed", "Kind"};
}

QStringList RSPlanResultView::allColumnNames()
{
    return {localized("Size"),
            localized("Date Modified"),
            localized("Date Created"),
            localized("Date Accessed"),
            localized("Kind")};
}

namespace {

int listColumnForIdentifier(const QString &identifier)
{
    for (int column = 0; column < RSResultListModel::ColumnCount; ++column)
        if (RSResultListModel::columnIdentifier(column) == identifier)
            return column;
    // Not a column of the list model; columnMenuItemSelected ignores such an item.
    return -1;
}

} // namespace

QMenu *RSPlanResultView::tableViewHeaderMenu()
{
    auto *menu = new QMenu(this);
    // A new menu is built for each opening and frees itself when closed, so its check marks are
    // read afresh from the table's hidden columns.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QStringList identifiers = allColumnIdentifiers();
    const QStringList names = allColumnNames();
    for (qsizetype i = 0; i < identifiers.size(); ++i) {
        QAction *item = menu->addAction(names[i]);
        item->setData(identifiers[i]);
        item->setCheckable(true);
        item->setChecked(!m_list->isColumnHidden(listColumnForIdentifier(identifiers[i])));
        item->setEnabled(true);
        connect(item, &QAction::triggered, this, [this, item] { columnMenuItemSelected(item); });
    }
    return menu;
}

// A checkable action has already flipped its own mark when it reports being triggered. The table's
// hidden state therefore decides what to do, not the item's check.
void RSPlanResultView::columnMenuItemSelected(QAction *item)
{
    const int column = listColumnForIdentifier(item->data().toString());
    if (column < 0)
        return;
    // The item's check mark showed the column's state when the menu opened.
    if (!m_list->isColumnHidden(column))
        m_list->setColumnHidden(column, true);
    else
        createTableColumn(column);
    m_listModel->reload();
}

void RSPlanResultView::createTableColumn(int column)
{
    // The column exists in the model all along and is only hidden or shown. Showing it again sets
    // the standard width, so a width the user dragged earlier is lost.
    m_list->setColumnHidden(column, false);
    m_list->setColumnWidth(column, column == RSResultListModel::Size ? 80 : 140);
    m_list->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Interactive);
}

std::string RSPlanResultView::sortKeyForColumn(int column)
{
    switch (column) {
    case RSResultListModel::Size:
        return "size";
    case RSResultListModel::DateModified:
        return "modificationDate";
    case RSResultListModel::DateCreated:
        return "creationDate";
    case RSResultListModel::DateAccessed:
        return "accessDate";
    case RSResultListModel::Kind:
        return "kind";
    default:
        // An empty key marks the column as not sortable; sortByColumn returns on it before it
        // touches the plan or the header's arrow.
        return {};
    }
}

void RSPlanResultView::sortByColumn(int column)
{
    const std::string key = sortKeyForColumn(column);
    if (key.empty())
        return;
    const auto &current = m_plan->tableSortDescriptors();
    // A column clicked for the first time sorts descending, and a further click on it reverses the
    // order. Clicking Size gives descending, Size again ascending, then Kind descending, since
    // only the leading descriptor is compared.
    RSSortDescriptor order{key, false};
    if (!current.empty() && current.front().key == key)
        order.ascending = !current.front().ascending;
    QHeaderView *header = m_list->horizontalHeader();
    header->setSortIndicatorShown(true);
    header->setSortIndicator(column, order.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    // The plan holds the order, and the new descriptor replaces the whole previous list. It has to
    // be set before the list model reloads. The outline is not reloaded here.
    m_plan->setTableSortDescriptors({order});
    m_listModel->reload();
}

void RSPlanResultView::showHeaderMenu(const QPoint &pos)
{
    QHeaderView *header = m_list->horizontalHeader();
    tableViewHeaderMenu()->popup(header->mapToGlobal(pos));
}

bool RSPlanResultView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list->horizontalHeader()->viewport()
        && event->type() == QEvent::MouseButtonPress) {
        auto *press = static_cast<QMouseEvent *>(event);
        if (press->button() == Qt::LeftButton && press->modifiers() & Qt::ControlModifier) {
            showHeaderMenu(press->position().toPoint());
            // The press is swallowed, otherwise the header would also take it as a click on the
            // section and sort or toggle the marks.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- Pane ---------------------------------------------------------------------------------

// The daemon's callbacks of the archive-and-remove run, while the pane lives.
class AniRecoverSpaceDelegate::DaemonForwarder : public HelperDelegate
{
public:
    explicit DaemonForwarder(AniRecoverSpaceDelegate *pane)
        : m_pane(pane)
        , m_id(makeDelegateID(this))
    {}
    // Called as the pane is destroyed. Whoever still holds the shared pointer may go on calling;
    // from then on the callbacks do nothing and the delegate ID is empty.
    void detach() { m_pane = nullptr; }
    void endAsyncCommand(const Value &result) override
    {
        if (m_pane)
            m_pane->m_archive->endAsyncCommand(result);
    }
    void progressReport(const Value &progress) override
    {
        if (m_pane)
            m_pane->m_archive->progressReport(progress);
    }
    void commandDidCancel(const Value &result) override
    {
        if (m_pane)
            m_pane->m_archive->commandDidCancel(result);
    }
    std::string delegateID() override { return m_pane ? m_id : std::string(); }

private:
    // Not owned, and null after detach, so each use has to check it first.
    AniRecoverSpaceDelegate *m_pane;
    std::string m_id;
};

namespace {

// The image tool of the bundle, run with both output streams on one pipe,
// read on the main loop.
void runImageTool(const std::vector<std::string> &arguments,
                  std::function<void(const std::string &)> output,
                  std::function<void(int, const std::string &)> done)
{
    // The process has no parent and deletes itself, either when it finishes or when it fails to
    // start. The lambdas use it as their context, so they go with it.
    auto *process = new QProcess;
    process->setProcessChannelMode(QProcess::MergedChannels);
    QStringList args;
    for (const auto &a : arguments)
        args << QString::fromStdString(a);
    QObject::connect(process, &QProcess::readyRead, process, [process, output] {
        output(process->readAll().toStdString());
    });
    QObject::connect(process,
                     &QProcess::finished,
                     process,
                     [process, done](int code, QProcess::ExitStatus status) {
                         // Output that has not been delivered by now goes to done instead of
                         // output, so a caller that wants the full text has to join the two.
                         const std::string rest = process->readAll().toStdString();
                         process->deleteLater();
                         // A crash leaves no meaningful exit code and is reported as 1, so that it
                         // cannot pass for a success.
                         done(status == QProcess::NormalExit ? code : 1, rest);
                     });
    QObject::connect(
        process, &QProcess::errorOccurred, process, [process, done](QProcess::ProcessError e) {
            // After a failed start no finished signal follows, so done must be called here. A
            // crash does send finished, and handling it here as well would call done twice.
            if (e != QProcess::FailedToStart)
                return;
            process->deleteLater();
            done(1, "the image tool could not be started");
        });
    const QString tool = QCoreApplication::applicationDirPath() + "/../SharedSupport/hdiutil";
    KRDebugLog("running '%s'", (tool + " " + args.join(' ')).toUtf8().constData());
    // Started last, so that the handlers above are in place however quickly the start succeeds or
    // fails.
    process->start(tool, args);
}

} // namespace

AniRecoverSpaceDelegate::AniRecoverSpaceDelegate(ToolInterface &shared, QObject *parent)
    : ToolDelegate(parent)
    , m_settings(standardUserDefaults())
{
    // The defaults go in before the run and the archive object are made, as both work from these
    // settings.
    m_settings->registerDefaults(RSSearchOptionsController::defaults());
    m_run = std::make_unique<RSRecoverSpaceRun>(*m_settings, *this);
    // The expert plan comes and goes with the expert tools.
    connect(&ui::UserDefaultsController::shared(),
            &ui::UserDefaultsController::valueChanged,
            this,
            [this](const QString &key) {
                if (key == QLatin1String("EnableExpertTools") && m_run) {
                    // The handler can only refresh the views once buildToolView has filled
                    // m_views; the check below covers the time before.
                    m_run->expertToolsDidChange();
                    if (!m_views.empty())
                        updateViews();
                }
            });
    m_forwarder = std::make_shared<DaemonForwarder>(this);
    RSDaemonPort port;
    // The port keeps only a weak reference, so it does not prolong the forwarder's life. A start
    // after the forwarder is gone returns -1, the value that stands for no command.
    std::weak_ptr<DaemonForwarder> forwarder = m_forwarder;
    port.start = [forwarder](const std::string &op, const Value &command) {
        auto delegate = forwarder.lock();
        return delegate ? tools::EngineCommandPort::current().startCommand(op, command, delegate)
                        : -1;
    };
    port.abort = [](int32_t serial) {
        tools::EngineCommandPort::current().call(
            "abortAsyncCommand:", {Value::dictionary({{"cmdserial", Value(int64_t(serial))}})});
    };
    m_archive = std::make_unique<RSArchiveAndRemove>(*m_settings, *this, port, runImageTool);
    // Returns the chosen items and the archive path only if the sheet was accepted while its model
    // still allowed deletion. An empty answer means that nothing is to be removed, and
    // recoverSpace then restores the review.
    m_sheetRunner = [this](RSRemovalSheetModel &sheet, const QString &okTitle) {
        QWidget *window = m_toolView ? m_toolView->window() : nullptr;
        RSConfirmOperationSheet dialog(sheet, okTitle, window);
        std::optional<SheetAnswer> answer;
        if (dialog.showForWindow(window) == QDialog::Accepted && sheet.deleteEnabled())
            answer = SheetAnswer{sheet.items(), dialog.archivePath()};
        return answer;
    };
    helpDescription = shared.helpDescription;
    progressDescription = shared.progressDescription;
    m_progressView = shared.progressView;
    m_startPerform = shared.startPerform;
    m_stopPerform = shared.stopPerform;
    progressIndicator = shared.percentageBar;
    abortDoneMessage = shared.abortDoneMessage;
    // Without a tool view from the shared interface the pane makes its own.
    // registerRecoverSpacePane fills it in beforehand, so there both sides refer to the same
    // widget.
    m_toolView = shared.toolView ? shared.toolView.data() : new QWidget;
    m_transitions = std::make_unique<TransitionRunner>();
    registerRecoverSpaceAnimations();
    buildToolView(m_toolView);
    // The hooks are set after buildToolView because updateViews indexes the boxes, tabs and views
    // made there. The destructor clears them again.
    for (const auto &plan : m_run->searchControllers())
        plan->setUpdateViewsHook([this] { updateViews(); });
}

AniRecoverSpaceDelegate::~AniRecoverSpaceDelegate()
{
    // Pending delayed calls go first, so that none of them runs against a pane that is partly
    // taken down.
    DelayedCalls::main().cancelAll(this);
    // The transitions stop before the views they may be moving are deleted.
    m_transitions.reset();
    releaseMovieView();
    releaseArchiveViews();
    delete m_aniWindow.data();
    // The message box and the action button have no parent while they are hidden, so no window
    // would free them; the pane does it itself.
    delete m_messageView.data();
    delete m_rsButton.data();
    // The plans' result views read the plans, which go with the pane:
    // they go first, wherever they are shown.
    delete m_tabsView.data();
    // The forwarder passes callbacks straight to m_archive, so it must be cut off before the
    // archive object is destroyed.
    m_forwarder->detach();
    m_archive.reset();
    // The hooks capture the pane and call updateViews, whose widgets are gone by now. They are
    // cleared before the run and its plans are released.
    for (const auto &plan : m_run->searchControllers())
        plan->setUpdateViewsHook(nullptr);
    m_run.reset();
}

void AniRecoverSpaceDelegate::buildToolView(QWidget *toolView)
{
    auto *outer = new QVBoxLayout(toolView);
    // Below the tool's header (its icon and title at the top left).
    outer->setContentsMargins(20, 76, 20, 12);
    // The message box: while results are reviewed it takes the progress
    // view's place under the tool and carries the state texts.
    m_messageView = new QWidget;
    m_messageView->setObjectName("rsMessageView");
    m_messageText = new ui::TextField(m_messageView);
    m_messageText->setWraps(true);
    auto *messageLayout = new QVBoxLayout(m_messageView);
    // Clear of the wide left side bar's edge, as the progress texts.
    messageLayout->setContentsMargins(10, 0, 0, 0);
    messageLayout->addWidget(m_messageText);

    // The stage holds the summary (the plans and their options) before a
    // run and the plan tabs from the start of a run to its end; both fill
    // it.
    m_stage = new QWidget(toolView);
    m_stage->setObjectName("rsStage");
    // The stage has no layout. The filter does that work and gives the summary and the tabs the
    // stage's rectangle at each resize.
    m_stage->installEventFilter(this);
    outer->addWidget(m_stage, 1);
    m_summaryView = new QWidget(m_stage);
    m_summaryView->setObjectName("rsSummary");
    m_summaryView->setAccessibleName(localized("Lorvex Vesking Plans."));
    m_summaryView->setAccessibleDescription(localized("Select one or more vesking plans."));
    auto *plansLayout = new QVBoxLayout(m_summaryView);
    // Made without a parent and hidden, so the tabs take no part in the stage until they are
    // placed in it.
    m_tabsView = new QWidget;
    m_tabsView->setObjectName("rsTabs");
    m_tabsView->hide();
    auto *body = new QHBoxLayout(m_tabsView);
    body->setContentsMargins(0, 0, 0, 0);
    m_rsTabView = new RSTabView(m_tabsView);
    m_rsTabView->setObjectName("rsTabView");
    body->addWidget(m_rsTabView);
    // What each plan looks for, and the options that decide it: one row
    // per plan with its checkbox (experts' plans named as such).
    std::vector<int> tags;
    std::set<int> expertTags;
    for (const auto &plan : m_run->searchControllers()) {
        tags.push_back(plan->tag());
        if (plan->tag() == RSOrphanedFilesPlan)
            expertTags.insert(plan->tag());
    }
    m_options = new RSSearchOptionsView(*m_settings, tags, m_summaryView, expertTags);
    // This loop fills m_planBoxes, m_tabItems and m_views in step with the run's plans. The
    // lookups by tag and updateViews use a plan's index in all three, so a plan must add exactly
    // one entry to each.
    for (const auto &planPtr : m_run->searchControllers()) {
        RSSearchController *plan = planPtr.get();
        const int32_t tag = plan->tag();
        const QString label = QString::fromStdString(RSRecoverSpaceRun::labelForTag(tag));
        QCheckBox *box = m_options->stateBox(tag);
        // Set before the signal is connected, so that the plan's initial state is not sent back to
        // the run as a choice by the user.
        box->setChecked(plan->state());
        m_options->setRowHidden(tag, m_run->isHidden(plan));
        // updateViews sets the box from the plan, which can emit toggled again. Comparing the two
        // states ends that circle, and only a real change reaches the run.
        connect(box, &QCheckBox::toggled, this, [this, plan](bool on) {
            if (plan->state() != on)
                m_run->setPlanState(plan, on);
        });
        m_planBoxes.push_back(box);
        auto *view = new RSPlanResultView(plan);
        RSTabViewItem *item = m_rsTabView->addTabItemWithView(view);
        item->setLabel(label);
        item->setState(plan->state());
        item->setHidden(m_run->isHidden(plan));
        m_tabItems.push_back(item);
        m_views.push_back(view);
    }
    m_rsTabView->setDelegate(this);
    // Only the two switches between options and summary announce that the answer of
    // allowsPerforming may have changed; other actions return before the signal.
    m_options->setDelegate([this](int action) {
        if (action == RSSearchOptionsView::ShowOptions)
            transitionToOptionsView();
        else if (action == RSSearchOptionsView::ShowSummary)
            transitionToSummaryView();
        else
            return;
        emit ToolDelegate::allowsPerformingChanged();
    });
    plansLayout->addWidget(m_options);
    m_summaryView->setGeometry(m_stage->rect());
    // Relies on the run having at least one plan, as front() on an empty list is undefined.
    selectTab(m_run->searchControllers().front()->tag());
}

bool AniRecoverSpaceDelegate::eventFilter(QObject *watched, QEvent *event)
{
    // The summary and the tabs follow the stage's size (both margins and
    // both sides flexible).
    if (watched == m_stage && event->type() == QEvent::Resize) {
        // A view that has been taken out of the stage, as didLeave does with the tabs, is skipped,
        // because its geometry then refers to something else.
        for (QWidget *view : {m_summaryView.data(), m_tabsView.data()})
            if (view && view->parentWidget() == m_stage)
                view->setGeometry(m_stage->rect());
    }
    return ToolDelegate::eventFilter(watched, event);
}

// Finds the plan's index by its tag and uses it in the box list; tabItem and resultView do the
// same with theirs. A tag that no plan has gives null, so callers have to check.
QCheckBox *AniRecoverSpaceDelegate::planBox(int32_t tag) const
{
    const auto &plans = m_run->searchControllers();
    for (size_t i = 0; i < plans.size(); ++i)
        if (plans[i]->tag() == tag)
            return m_planBoxes[i];
    return nullptr;
}

RSTabViewItem *AniRecoverSpaceDelegate::tabItem(int32_t tag) const
{
    const auto &plans = m_run->searchControllers();
    for (size_t i = 0; i < plans.size(); ++i)
        if (plans[i]->tag() == tag)
            return m_tabItems[i];
    return nullptr;
}

RSTabButtonView *AniRecoverSpaceDelegate::tabButton(int32_t tag) const
{
    RSTabViewItem *item = tabItem(tag);
    return item ? item->tabButton() : nullptr;
}

RSPlanResultView *AniRecoverSpaceDelegate::resultView(int32_t tag) const
{
    const auto &plans = m_run->searchControllers();
    for (size_t i = 0; i < plans.size(); ++i)
        if (plans[i]->tag() == tag)
            return m_views[i];
    return nullptr;
}

int32_t AniRecoverSpaceDelegate::selectedTag() const
{
    RSTabViewItem *selected = m_rsTabView->selectedTabItem();
    const auto &plans = m_run->searchControllers();
    for (size_t i = 0; i < plans.size(); ++i)
        if (m_tabItems[i] == selected)
            return plans[i]->tag();
    // No tab is selected, or the selected one belongs to no plan.
    return -1;
}

void AniRecoverSpaceDelegate::selectTab(int32_t tag)
{
    if (RSTabViewItem *item = tabItem(tag))
        m_rsTabView->selectTabItem(item);
}

// Brings the widgets in line with the plans, never the other way round. It runs from the plans'
// hooks and after most steps of the pane, so it has to stand being called repeatedly.
void AniRecoverSpaceDelegate::updateViews()
{
    const auto &plans = m_run->searchControllers();
    for (size_t i = 0; i < plans.size(); ++i) {
        m_views[i]->reload();
        m_tabItems[i]->setCount(plans[i]->numberOfSearchResults());
        m_tabItems[i]->setState(plans[i]->state());
        m_planBoxes[i]->setChecked(plans[i]->state());
        m_options->setRowHidden(plans[i]->tag(), m_run->isHidden(plans[i].get()));
        m_tabItems[i]->setHidden(m_run->isHidden(plans[i].get()));
    }
}

// --- Tool framework ------------------------------------------------------------------------

void AniRecoverSpaceDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    // The action button, once: a button like Start (its cell, frame and
    // font), outside any window until results are marked.
    if (!m_rsButton) {
        // The look is copied from the start button's cell, so later changes to that cell do not
        // carry over. Without a start button a plain cell is used.
        ui::CellButton *start = m_startPerform;
        m_rsButton = new ui::CellButton(start ? start->cell()->clone()
                                              : std::make_unique<ui::ButtonCell>());
        if (start)
            m_rsButton->setGeometry(start->geometry());
        m_rsButton->hide();
        connect(m_rsButton, &QAbstractButton::clicked, this, [this] { recoverSpace(); });
    }
    cancelled = false;
    // The run is prepared before updateViews reads the counts, states and hidden flags of its
    // plans.
    m_run->prepareTool();
    updateUIForItem();
    updateViews();
}

bool AniRecoverSpaceDelegate::allowsPerforming() const
{
    return m_run->allowsPerforming(ToolDelegate::allowsPerforming());
}

void AniRecoverSpaceDelegate::willPerformAction()
{
    // Options on show go back to the summary first.
    if (m_run->searchState() == RSRecoverSpaceRun::Welcome && m_options->showsOptions())
        m_options->saveOptions();
    // The run names the plan whose tab should come to the front; a negative tag keeps the present
    // selection.
    const int32_t tag = m_run->willPerformAction();
    if (tag >= 0)
        selectTab(tag);
}

void AniRecoverSpaceDelegate::performActionWithAC(PerformAnimationController *controller)
{
    ToolDelegate::performActionWithAC(controller);
    cancelled = false;
    // The search is named after the volume's name as the model knows it
    // now, which its probe may have read after the volume was selected.
    if (host())
        if (media::MediaPtr medium = host()->selectedMedia())
            m_run->sourceVolumeNameDidChange(medium->volumeName().value_or(""));
    m_run->performAction();
}

// The answer says whether the cancellation goes ahead. During a search or review the run handles
// it alone. During a removal with a daemon command under way the user is asked first, and then the
// archive object has the last word.
bool AniRecoverSpaceDelegate::cancel()
{
    const int state = m_run->searchState();
    // The comparison depends on the order of the search states: those from Searching to Marked
    // have to stay together in the enumeration.
    if (state >= RSRecoverSpaceRun::Searching && state <= RSRecoverSpaceRun::Marked) {
        const bool done = m_run->cancel();
        cancelled = m_run->cancelled();
        return done;
    }
    // A serial of 0 or more means that a daemon command is running; without one no question is
    // asked.
    if (m_archive->helperCommand() >= 0) {
        // The names stand still while the question is up.
        if (m_aniArchiveView)
            m_aniArchiveView->pauseRendering();
        tools::ConfirmQuestion question;
        question.title = ui::fillPlaceholders(
            localized("Cancel %@?"), {QString::fromStdString(RSRecoverSpaceRun::toolName())});
        question.warningTitle = question.title;
        question.message
            = localized("Canceling will not restore any items that have already been removed.");
        question.okTitle = localized("Continue Vesking");
        // The OK button here means carrying on, so a non-zero answer refuses the cancellation.
        // Zero, or no answer at all, goes on to cancel the archive run.
        const std::optional<int> answer = tools::KROperationController::askConfirmation(question);
        if (answer && *answer != 0) {
            // Going on: so do the names.
            if (m_aniArchiveView)
                m_aniArchiveView->resumeRendering();
            return false;
        }
    }
    if (!m_archive->cancel()) {
        // The command ended while the question was up and what follows
        // cannot be stopped: the names go on with it.
        if (m_aniArchiveView)
            m_aniArchiveView->resumeRendering();
        return false;
    }
    // Set only after the archive object has agreed to stop, so a refused attempt does not mark the
    // operation as cancelled.
    cancelled = true;
    return true;
}

void AniRecoverSpaceDelegate::setStopEnabled(bool enabled)
{
    // Remembered even when there is no stop button to apply it to.
    m_stopEnabled = enabled;
    if (m_stopPerform)
        m_stopPerform->setEnabled(enabled);
}

void AniRecoverSpaceDelegate::recoverSpace()
{
    // The marks of all plans are joined in plan order; repeats are not merged at this point.
    std::vector<RSSearchController::NodePtr> marked;
    for (const auto &plan : m_run->searchControllers())
        for (const auto &node : plan->markedFiles())
            marked.push_back(node);
    if (marked.empty()) {
        setStateText(localized("Please select one or more files to continue.").toStdString());
        ui::systemBeep();
        return;
    }
    RSRemovalSheetModel sheet;
    sheet.setFiles(marked);
    const QString okTitle = QString::fromStdString(m_run->recoverSpaceButtonTitle());
    std::optional<SheetAnswer> answer;
    // Without a sheet runner the answer stays empty, which counts as a refusal, so nothing is
    // removed without confirmation.
    if (m_sheetRunner)
        answer = m_sheetRunner(sheet, okTitle);
    // The sheet worked on the plans' own nodes, so the views are refreshed whether it was accepted
    // or not.
    updateViews();
    if (!answer) {
        m_run->updateUIForSearchState();
        return;
    }
    m_run->setSearchState(RSRecoverSpaceRun::Operating);
    m_run->updateUIForSearchState();
    m_run->setUIState(answer->archivePath ? 1 : 2);
    // The names for the archive animation are collected before transitionToArchive is called. For
    // a plain deletion the list stays empty.
    m_aniArchivedFiles.clear();
    if (answer->archivePath)
        for (const auto &node : answer->files)
            m_aniArchivedFiles << QString::fromStdString(node->path());
    if (answer->archivePath)
        transitionToArchive();
    else
        transitionToDelete();
    // The checkboxes are locked so that the user cannot change the marks while the removal is
    // running.
    for (const auto &plan : m_run->searchControllers())
        plan->setCheckboxesEnabled(false);
    RSArchiveAndRemove::Request request;
    // What gets removed is the sheet's answer, not the list of marked files gathered above.
    request.files = answer->files;
    request.archivePath = answer->archivePath;
    // If the run has no such plan, its list in the request stays empty.
    if (RSSearchController *dupes = m_run->searchControllerForTag(RSDuplicateFilesPlan))
        request.markedDuplicates = dupes->markedFiles();
    if (RSSearchController *binaries = m_run->searchControllerForTag(RSUniversalBinariesPlan))
        request.markedBinaries = binaries->markedFiles();
    // Started last, when the state, the views and the request are complete, because its progress
    // and its end are reported back to this pane.
    m_archive->start(std::move(request));
}

void AniRecoverSpaceDelegate::setProgressValue(std::optional<double> percent)
{
    if (!progressIndicator)
        return;
    // No value means that the amount of work is unknown and switches the bar to its indeterminate
    // form. setProgressBarValue, by contrast, leaves the form as it is.
    progressIndicator->setIndeterminate(!percent);
    if (percent)
        progressIndicator->setDoubleValue(*percent);
}

void AniRecoverSpaceDelegate::setProgressBarValue(double percent)
{
    if (progressIndicator)
        progressIndicator->setDoubleValue(percent);
}

void AniRecoverSpaceDelegate::archiveDidFinish(const std::optional<std::string> &error)
{
    setProgressAnimating(false);
    // The archive animation stops on the last names it showed; none are
    // left to show.
    if (m_aniArchiveView)
        m_aniArchiveView->pauseRendering();
    m_aniArchivedFiles.clear();
    operationDidFinishSuccessfully(
        false, error ? QString::fromStdString(*error) : QString(), QString());
}

void AniRecoverSpaceDelegate::performDone()
{
    ToolDelegate::performDone();
    m_run->performDone(m_archive->archiveState());
    updateViews();
}

void AniRecoverSpaceDelegate::selectedMediaDidChange(const media::MediaPtr &medium)
{
    // Losing the selection is ignored, so the run keeps its last volume or folder.
    if (!medium)
        return;
    if (m_run->selectedMediaDidChange(
            medium->bsdName(), medium->mountPoint(), medium->volumeName().value_or(""))) {
        // Reached only if the run accepts the new volume. The fresh delegate ID separates what
        // follows from work begun for the previous one.
        newDelegateID();
        updateUIForItem();
        updateViews();
    }
}

void AniRecoverSpaceDelegate::setFile(const QString &path)
{
    // A folder takes the place of a volume, so the host's selection is cleared before the run is
    // given the path.
    if (host() && host()->selectedMedia())
        host()->deselectAll();
    updateUIForItem();
    m_run->setFile(path.toStdString());
    ToolDelegate::setFiles({path});
    updateViews();
}

QString AniRecoverSpaceDelegate::itemDescription() const
{
    if (m_run->folder()) {
        QString path = QString::fromStdString(*m_run->folder());
        const QString home = QDir::homePath();
        // The added slash keeps neighbours apart: with a home of /home/u, /home/u/Docs becomes
        // ~/Docs, while /home/u2 stays whole.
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
    // Hiding the action button and the message box brings back the stop button and the progress
    // view, so they are in place when the base class shows the result.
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
    killFileAnimation();
    // The search movie is shared by the panes while the tool is in use.
    if (RSSearchMovie *movie = searchMovie()) {
        // The pause comes before the release, while the pane still holds its share of the movie.
        movie->pause();
        releaseSearchMovie();
    }
    ToolDelegate::leavingTool();
}

void AniRecoverSpaceDelegate::didLeave()
{
    // Every view of the pane leaves the window.
    finishTransitions();
    killFileAnimation();
    setMessageViewHidden(true);
    setActionButtonHidden(true);
    releaseMovieView();
    releaseArchiveViews();
    if (m_tabsView) {
        // The tabs leave the stage but stay alive with their results. Having no parent now, they
        // are freed by the pane's destructor.
        m_tabsView->hide();
        m_tabsView->setParent(nullptr);
    }
    if (m_summaryView)
        m_summaryView->show();
    ToolDelegate::didLeave();
}

// --- What the run shows ----------------------------------------------------------------------

namespace {

// A widget that is part of a shown window (a view of a window's tree).
bool inWindow(const QWidget *widget)
{
    // Only the window is asked, so a widget that is itself hidden inside a shown window still
    // counts. A widget without a parent is its own window.
    return widget && widget->window()->isVisible();
}

} // namespace

void AniRecoverSpaceDelegate::setStateText(const std::string &text)
{
    // Stored first, so the text is kept even if none of the fields below can show it.
    m_stateText = QString::fromStdString(text);
    // The message box while it shows, else the progress text under a
    // running tool, else the tool's description.
    if (m_messageView && m_messageView->parentWidget() && inWindow(m_messageView)) {
        m_messageText->setStringValue(m_stateText);
        ui::TextFormat::assignDescriptionAttributes(m_messageText);
    } else if (inWindow(progressDescription)) {
        progressDescription->setStringValue(m_stateText);
    } else if (helpDescription) {
        helpDescription->setStringValue(m_stateText);
        ui::TextFormat::assignDescriptionAttributes(helpDescription);
    }
}

void AniRecoverSpaceDelegate::setProgressText(const std::string &text)
{
    // Unlike a state text, this goes to the progress field whether or not it is on screen.
    m_progressText = QString::fromStdString(text);
    if (progressDescription)
        progressDescription->setStringValue(m_progressText);
}

void AniRecoverSpaceDelegate::setProgressAnimating(bool animating)
{
    if (!progressIndicator)
        return;
    // Applies to stopping as well: a bar that showed a percentage loses it and stays indeterminate
    // until setProgressValue is given a number.
    progressIndicator->setIndeterminate(true);
    if (animating)
        progressIndicator->startAnimation();
    else
        progressIndicator->stopAnimation();
}

void AniRecoverSpaceDelegate::setActionButtonHidden(bool hidden)
{
    if (!m_rsButton)
        return;
    QWidget *stop = m_stopPerform;
    // Having a parent is what marks the button as shown, so repeating a call with the same value
    // changes nothing.
    if (!hidden && !m_rsButton->parentWidget()) {
        // In the stop button's place: fitted to its title and 18 wider,
        // centred on where the stop button was, then in the 127-point strip.
        m_rsButton->setTitle(QString::fromStdString(m_run->recoverSpaceButtonTitle()));
        // With no stop button in a view there is no place to take over, and the action button
        // stays out of the window.
        if (!stop || !stop->parentWidget())
            return;
        QRect frame = stop->geometry();
        stop->hide();
        const int width = m_rsButton->sizeHint().width() + 18;
        // With a stop button at x 24 that is 79 wide and a new width of 120, half the difference
        // is 20.5, rounded up to 21, giving x 3. centerButton then sets the final x, while y and
        // height remain those of the stop button.
        frame.moveLeft(frame.x() - int(std::ceil((width - stop->width()) / 2.0)));
        frame.setWidth(width);
        m_rsButton->setParent(stop->parentWidget());
        m_rsButton->setGeometry(frame);
        centerButton(m_rsButton);
        m_rsButton->show();
    } else if (hidden && m_rsButton->parentWidget()) {
        // Kept before the button is detached, since afterwards its parent can no longer be asked
        // for.
        QWidget *superview = m_rsButton->parentWidget();
        m_rsButton->hide();
        m_rsButton->setParent(nullptr);
        if (stop)
            stop->show();
        superview->update();
    }
}

void AniRecoverSpaceDelegate::centerButton(QWidget *button)
{
    if (!button || !button->parentWidget())
        return;
    const QRect bounds = button->parentWidget()->rect();
    // Only x changes; the button keeps its height above or below its neighbours.
    button->move(int(RSRecoverSpaceRun::centeredButtonX(bounds.x(), button->width())), button->y());
}

void AniRecoverSpaceDelegate::updateUIForItem()
{
    if (m_startPerform)
        m_startPerform->setTitle(localized("Search"));
    centerButton(m_startPerform);
    centerButton(m_stopPerform);
    allowsPerformingChanged();
}

void AniRecoverSpaceDelegate::setMessageViewHidden(bool hidden)
{
    // The flag decides, not the box's visibility, because a box shown without a progress view has
    // no parent and is not visible. Asking for the present state again returns here.
    if (!m_messageView || hidden == !m_messageShown)
        return;
    m_messageShown = !hidden;
    QWidget *progress = m_progressView;
    if (!hidden) {
        // In the progress view's place, in its superview (none: the box
        // stays out of the window).
        m_messageView->setParent(progress ? progress->parentWidget() : nullptr);
        if (progress)
            m_messageView->setGeometry(progress->geometry());
        // A widget shown without a parent would open as a window of its own.
        if (m_messageView->parentWidget())
            m_messageView->show();
        if (progress)
            progress->hide();
    } else {
        m_messageView->hide();
        m_messageView->setParent(nullptr);
        if (progress)
            progress->show();
    }
}

void AniRecoverSpaceDelegate::setTabsEnabled(bool enabled)
{
    // A disabled tab still shows its plan's results when clicked.
    for (RSTabViewItem *item : m_tabItems)
        item->setEnabled(enabled);
    for (auto *box : m_planBoxes)
        box->setEnabled(enabled);
    if (m_options)
        m_options->setEnabled(enabled);
}

void AniRecoverSpaceDelegate::setTabAnimating(RSSearchController *plan, bool animating)
{
    // A tag without a tab is ignored, as tabItem returns null for it.
    RSTabViewItem *item = tabItem(plan->tag());
    if (!item)
        return;
    if (animating)
        item->startAnimation();
    else
        item->stopAnimation();
}

void AniRecoverSpaceDelegate::finishWithMessage(bool success, const std::string &message)
{
    operationDidFinishSuccessfully(success, QString::fromStdString(message), QString());
}

bool AniRecoverSpaceDelegate::openHelp(const std::string &anchor)
{
    return applicationSide().showHelpAnchor(QString::fromStdString(anchor));
}

void registerRecoverSpacePane()
{
    ToolInterfaceRegistry::registerInterface(
        QStringLiteral("AniRecoverSpace"), [](ToolInterface &shared) {
            if (!shared.toolView)
                shared.toolView = new QWidget;
            // The pane is made without a parent and handed over in the returned parts, together
            // with the tool view it was built into.
            auto *pane = new AniRecoverSpaceDelegate(shared);
            return std::optional<PaneParts>(PaneParts{pane, shared.toolView});
        });
}

} // namespace kr::app
