/*
 * Connects the widgets of a drive speed test to an engine that runs the measurements and keeps the
 * saved results. A run passes from shouldPerformAction(), which refuses or asks and then has the
 * volumes unmounted, to startRun(); the engine reports back through Bridge. Saved results are
 * edited in a copy: editResults() takes it, renameRow() changes it and closeEditor() writes it
 * back, while deleteSavedResult() writes at once and takes a fresh copy. The table's rows are the
 * sorted names of that copy, so sortKeys() has to run between a change of the copy and
 * reloadTable(). prepareTool() has to make the engine before a run or an edit, as those use it
 * directly.
 */
#include "app/tools/benchtest/benchtestpane.h"

#include "app/localized.h"
#include "app/panehost.h"
#include "app/toolinterface.h"
#include "platform/delayedcalls.h"
#include "platform/strings.h"
#include "uikit/beep.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace kr::app {

namespace {

constexpr const char *kBenchPerform = "benchPerform";
// Names the delayed call with which renameRow() refills the editor's table.
constexpr const char *kBenchReload = "benchReload";

// The hook is a function-local static, so it is constructed on first use and can be set before any
// pane exists. It is empty by default, which prepareTool() checks before calling it.
std::function<void(tools::KRBenchtestController &)> &engineSetUp()
{
    static std::function<void(tools::KRBenchtestController &)> setUp;
    return setUp;
}

} // namespace

// The engine's view of the pane: the finish reports, the Stop button and
// the comparison popup's "Edit…" item.
class BenchtestDelegate::Bridge : public tools::BenchtestPaneDelegate
{
public:
    explicit Bridge(BenchtestDelegate *pane)
        : m_pane(pane)
        , m_forward(pane)
    {}
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &title) override
    {
        m_forward.operationDidFinishSuccessfully(success, message, title);
    }
    void reinitializeOperation() override { m_forward.reinitializeOperation(); }
    bool hasStopPerform() const override { return m_forward.hasStopPerform(); }
    bool stopPerformEnabled() const override { return m_forward.stopPerformEnabled(); }
    void setStopPerformEnabled(bool enabled) override { m_forward.setStopPerformEnabled(enabled); }
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override
    {
        m_forward.unmountAllDidCompleteFor(medium, failed);
    }
    // The one report this pane handles itself; the others go through the shared bridge unchanged.
    void editResults() override
    {
        if (m_pane)
            m_pane->editResults();
    }

private:
    // Becomes null when the pane is destroyed, so a late report from the engine opens no editor.
    QPointer<BenchtestDelegate> m_pane;
    tools::ToolPaneBridge m_forward;
};

// The last two texts are what the progress description shows during a run and after a cancel;
// "bench" begins the log line about an invalid device.
BenchtestDelegate::BenchtestDelegate()
    : MeasuredRunPane({kBenchPerform, "bench", "Running Benchtest", "Canceling Benchtest"})
{}

// Both panels are made without a parent and get one only when they are opened, so a panel never
// shown has no other owner. If a parent window has already deleted a panel, its QPointer is null
// and the delete does nothing.
BenchtestDelegate::~BenchtestDelegate()
{
    delete savePanel.data();
    delete editPanel.data();
}

// Affects only engines made afterwards, since prepareTool() consults the hook just once, when it
// makes the engine. An empty function removes the hook.
void BenchtestDelegate::setEngineSetUp(std::function<void(tools::KRBenchtestController &)> setUp)
{
    engineSetUp() = std::move(setUp);
}

void BenchtestDelegate::showWelcome()
{
    if (!helpDescription)
        return;
    helpDescription->setStringValue(localized(
        "Welcome to the Benchtest tool. You can perform raw hardware speed tests (not affected "
        "by volume fragmentation) on your drives to compare with results from other computers. "
        "Select a drive or volume to test, then click Start to begin."));
    ui::TextFormat::assignDescriptionAttributes(helpDescription);
}

void BenchtestDelegate::awakeFromNib()
{
    MeasuredRunPane::awakeFromNib();
    if (helpDescription) {
        helpDescription->setStringValue(
            localized("Perform speed tests on your drives and volumes to compare with stored "
                      "results from this or other computers. Comparisons are displayed in "
                      "raw-data format or one of two selectable graph layouts."));
        ui::TextFormat::assignDescriptionAttributes(helpDescription);
    }
    // canSave() depends on whether a run is going, so a change in what may be performed is passed
    // on as a possible change in what may be saved; the next connection then updates the button.
    connect(this, &ToolDelegate::allowsPerformingChanged, this, [this] { emit canSaveChanged(); });
    connect(this, &BenchtestDelegate::canSaveChanged, this, [this] {
        if (saveButton)
            saveButton->setEnabled(canSave());
    });
    if (saveButton)
        connect(saveButton, &QPushButton::clicked, this, [this] { saveDocument(); });
    // Both buttons end in the same method, which tells them apart by their tag. The pointer is
    // captured by value because the loop variable is gone when the click comes.
    for (QPushButton *button : {saveOKButton.data(), saveCancelButton.data()})
        if (button)
            connect(button, &QPushButton::clicked, this, [this, button] { saveResults(button); });
    if (deleteButton)
        connect(deleteButton, &QPushButton::clicked, this, [this] { deleteSavedResult(); });
    if (closeEditorButton)
        connect(closeEditorButton, &QPushButton::clicked, this, [this] { closeEditor(); });
    if (editTable) {
        // Also emitted when a cell is changed by code, not just by typing, which is why
        // reloadTable() blocks the table's signals.
        connect(editTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
            renameRow(item->row(), item->text());
        });
        connect(editTable, &QTableWidget::itemSelectionChanged, this, [this] {
            if (deleteButton)
                deleteButton->setEnabled(!editTable->selectionModel()->selectedRows().isEmpty());
        });
    }
}

// The engine is made on the first call and kept on later ones, which only attach the bridge again
// and refill the menu of saved results.
void BenchtestDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    if (!engine()) {
        auto made = std::make_unique<tools::KRBenchtestController>();
        // The hook runs before the engine's awakeFromNib(), so that it can still redirect the
        // files the engine reads.
        if (engineSetUp())
            engineSetUp()(*made);
        setEngine(std::move(made), std::make_unique<Bridge>(this));
        // From here on engine() returns the new object, because setEngine() has taken it over.
        // Delegate and widgets are handed over before awakeFromNib().
        engine()->setDelegate(bridge());
        engine()->setGraphTypePopup(graphTypePopup);
        engine()->setTestTypePopup(testTypePopup);
        engine()->setSystemTypePopup(systemTypePopup);
        engine()->setGraphView(graphView);
        engine()->setProgressBar(progressIndicator);
        engine()->awakeFromNib();
    } else {
        engine()->setDelegate(bridge());
        engine()->populateSavedResultsMenu();
    }
    showWelcome();
    // Sent last, when the engine exists; through the connection made in awakeFromNib() it
    // refreshes the save button as well.
    emit allowsPerformingChanged();
}

// The engine gets the new device before the signal goes out, since the save button's state is
// worked out from the engine.
void BenchtestDelegate::selectedMediaDidChange(const media::MediaPtr &medium)
{
    setEngineDevice(medium);
    showWelcome();
    emit canSaveChanged();
}

bool BenchtestDelegate::shouldPerformAction(ToolController *)
{
    // Held from before the question on, so that the drive named in the question is also the one
    // unmounted. If the engine's device changes while the question is open, the action is refused.
    const media::MediaPtr device = engine()->device();
    // The drive holding the system is turned down with a beep alone, before any question is put.
    if (device && device->containsRoot()) {
        ui::systemBeep();
        return false;
    }
    if (!confirmRun(device,
                    localized("Continue With Benchtest?"),
                    localized("Benchtest"),
                    localized("Continuing will test the speed of %1.")))
        return false;
    // True at once when nothing is mounted; otherwise the run starts only after the unmount has
    // reported success.
    return unmountBeforeRun(device);
}

void BenchtestDelegate::startRun()
{
    engine()->doBenchtest();
}

void BenchtestDelegate::operationDidFinishSuccessfully(bool success,
                                                       const QString &message,
                                                       const QString &messageTitle)
{
    ToolDelegate::operationDidFinishSuccessfully(success, message, messageTitle);
    // The end of a run can make its results savable, so the save button is looked at again once
    // the base class has dealt with the end.
    emit canSaveChanged();
}

// --- Saved results ---------------------------------------------------------------

bool BenchtestDelegate::canSave() const
{
    // A cancelled run counts too: one finished sample is enough, once the run has stopped.
    return engine() && engine()->hasResults() && !isRunning();
}

void BenchtestDelegate::saveDocument()
{
    if (!canSave() || !savePanel || !saveNameField)
        return;
    const media::MediaPtr device = engine()->device();
    // A drive "Disk A" on "USB" gives "Disk A (USB) Results"; without a transport name the
    // brackets stay empty. The three texts are put in by a single arg() call, so a "%2" inside a
    // drive's name is not taken for a placeholder.
    const QString name
        = QString("%1 (%2) %3")
              .arg(QString::fromStdString(device ? device->ioRegistryName() : ""),
                   QString::fromStdString(device ? device->transportName().value_or("") : ""),
                   localized("Results"));
    saveNameField->setText(name);
    saveNameField->selectAll();
    // setParent() hides the widget and replaces its window flags, so it has to come before open().
    // Without a host the panel opens as a window of its own.
    savePanel->setParent(host() ? host()->window() : nullptr, Qt::Sheet);
    savePanel->setWindowModality(Qt::WindowModal);
    // open() returns at once; the outcome arrives later through the clicked signals of the two
    // buttons.
    savePanel->open();
    saveNameField->setFocus();
}

// Only the button tagged kSaveTag saves. Cancel has no tag, which reads as 0, so it just closes
// the panel, as does a null sender. A name already saved is overwritten.
void BenchtestDelegate::saveResults(QPushButton *sender)
{
    if (sender && sender->property("tag").toInt() == kSaveTag && saveNameField)
        engine()->saveResultsWithName(saveNameField->text().toStdString());
    if (savePanel)
        savePanel->close();
}

// Rebuilds the row order from the copy; without a copy the list is empty and the table has no
// rows. Row numbers index this list, so it has to follow each change of the copy.
void BenchtestDelegate::sortKeys()
{
    m_sortedResultsKeys.clear();
    if (m_resultsCopy)
        for (const auto &[name, value] : *m_resultsCopy)
            m_sortedResultsKeys.push_back(name);
    std::sort(m_sortedResultsKeys.begin(),
              m_sortedResultsKeys.end(),
              [](const std::string &a, const std::string &b) {
                  return caseInsensitiveNumericCompare(a, b) < 0;
              });
}

void BenchtestDelegate::reloadTable()
{
    if (!editTable)
        return;
    // Filling the cells would otherwise emit itemChanged and reach renameRow(), which schedules
    // another reload, and so on without end. The block also holds back selection changes, so the
    // delete button is set by hand below.
    const QSignalBlocker quiet(editTable);
    editTable->clearContents();
    editTable->setRowCount(numberOfRows());
    for (int row = 0; row < numberOfRows(); ++row)
        editTable->setItem(
            row, 0, new QTableWidgetItem(QString::fromStdString(m_sortedResultsKeys[size_t(row)])));
    if (deleteButton)
        deleteButton->setEnabled(!editTable->selectionModel()->selectedRows().isEmpty());
}

void BenchtestDelegate::editResults()
{
    m_resultsCopy = engine()->userResults();
    sortKeys();
    reloadTable();
    if (deleteButton)
        deleteButton->setEnabled(false);
    if (editPanel) {
        editPanel->setParent(host() ? host()->window() : nullptr, Qt::Sheet);
        editPanel->setWindowModality(Qt::WindowModal);
        editPanel->open();
    }
}

// Changes only the copy; nothing is saved until closeEditor(). Rows outside the list and calls
// without a copy are ignored.
void BenchtestDelegate::renameRow(int row, const QString &name)
{
    if (!m_resultsCopy || row < 0 || row >= numberOfRows())
        return;
    const std::string oldName = m_sortedResultsKeys[size_t(row)];
    const std::string newName = name.toStdString();
    // An empty or unchanged name leaves the copy alone, and the reload below puts the old text
    // back in the cell. A name already in use is taken over: with Alpha, Beta and Gamma, renaming
    // Alpha to Gamma leaves Beta and Gamma, and Gamma holds what was Alpha's set.
    if (newName != oldName && !newName.empty()) {
        Value entry = (*m_resultsCopy)[oldName];
        m_resultsCopy->erase(oldName);
        (*m_resultsCopy)[newName] = std::move(entry);
    }
    sortKeys();
    QPointer<BenchtestDelegate> self(this);
    // Put off because reloading deletes the table's items, among them the one whose change is
    // still being reported. The pane may be gone by the time the call comes, hence the guarded
    // pointer.
    DelayedCalls::main().perform(this, kBenchReload, 0.0, [self] {
        if (self)
            self->reloadTable();
    });
}

void BenchtestDelegate::deleteSavedResult()
{
    const int row = editTable && !editTable->selectionModel()->selectedRows().isEmpty()
                        ? editTable->selectionModel()->selectedRows().front().row()
                        : -1;
    if (row < 0 || row >= numberOfRows()) {
        ui::systemBeep();
        return;
    }
    engine()->removeResultsWithName(m_sortedResultsKeys[size_t(row)]);
    // The fresh copy comes from the saved results, so renames not yet written are dropped with the
    // old one.
    m_resultsCopy = engine()->userResults();
    sortKeys();
    if (editTable)
        editTable->clearSelection();
    reloadTable();
}

void BenchtestDelegate::closeEditor()
{
    // The commit reaches renameRow(), so it has to happen before the copy is written below.
    if (editTable)
        editTable->setCurrentItem(nullptr); // commits an open cell editor
    if (editPanel)
        editPanel->close();
    if (m_resultsCopy)
        (void) engine()->saveUserResults(*m_resultsCopy);
    // Comes after the write, so that the comparison popup lists the new names.
    engine()->populateSavedResultsMenu();
    m_resultsCopy.reset();
    // A reload still waiting from a rename then finds no names and leaves the table empty.
    m_sortedResultsKeys.clear();
    if (editTable) {
        const QSignalBlocker quiet(editTable);
        editTable->setRowCount(0);
    }
}

// --- Interface --------------------------------------------------------------------

void registerBenchtestPane()
{
    // The function builds a new pane and view on each call and sets the pane's outlets, then hands
    // both over together. The pane's own connections are made later, in awakeFromNib().
    ToolInterfaceRegistry::registerInterface("AniBenchmark", [](ToolInterface &) {
        auto *pane = new BenchtestDelegate;
        auto *view = new QWidget;
        view->setObjectName("benchtestView");
        view->resize(700, 360);
        auto *layout = new QVBoxLayout(view);
        layout->setContentsMargins(20, 76, 20, 12);
        auto *row = new QHBoxLayout;
        auto popup = [&](const char *name) {
            auto *p = new QComboBox(view);
            p->setObjectName(name);
            row->addWidget(p);
            return p;
        };
        pane->graphTypePopup = popup("graphTypePopup");
        pane->testTypePopup = popup("testTypePopup");
        pane->systemTypePopup = popup("systemTypePopup");
        row->addStretch(1);
        pane->saveButton = new QPushButton(localized("Save Results…"), view);
        pane->saveButton->setObjectName("saveButton");
        // Stays disabled until canSaveChanged finds something to save.
        pane->saveButton->setEnabled(false);
        row->addWidget(pane->saveButton);
        layout->addLayout(row);
        pane->graphView = new ui::KRGraphView(view);
        pane->graphView->setObjectName("graphView");
        // The graph's measures are those of the size it is made at (its
        // grid ends 10 points inside that frame); it grows with the pane
        // from there.
        pane->graphView->resize(400, 200);
        pane->graphView->awakeFromNib();
        layout->addWidget(pane->graphView, 1);

        // The save panel.
        pane->savePanel = new QDialog;
        pane->savePanel->setObjectName("savePanel");
        auto *saveLayout = new QVBoxLayout(pane->savePanel);
        pane->saveNameField = new QLineEdit(pane->savePanel);
        pane->saveNameField->setObjectName("saveNameField");
        pane->saveNameField->setMinimumWidth(320);
        saveLayout->addWidget(pane->saveNameField);
        auto *saveButtons = new QHBoxLayout;
        saveButtons->addStretch(1);
        pane->saveCancelButton = new QPushButton(localized("Cancel"), pane->savePanel);
        pane->saveOKButton = new QPushButton(localized("Save"), pane->savePanel);
        // This tag is how saveResults() tells Save from Cancel.
        pane->saveOKButton->setProperty("tag", BenchtestDelegate::kSaveTag);
        pane->saveOKButton->setDefault(true);
        saveButtons->addWidget(pane->saveCancelButton);
        saveButtons->addWidget(pane->saveOKButton);
        saveLayout->addLayout(saveButtons);

        // The editor panel.
        pane->editPanel = new QDialog;
        pane->editPanel->setObjectName("editPanel");
        auto *editLayout = new QVBoxLayout(pane->editPanel);
        pane->editTable = new QTableWidget(0, 1, pane->editPanel);
        pane->editTable->setObjectName("editTable");
        pane->editTable->setHorizontalHeaderLabels({localized("Saved Results")});
        pane->editTable->horizontalHeader()->setStretchLastSection(true);
        pane->editTable->setSelectionBehavior(QAbstractItemView::SelectRows);
        // deleteSavedResult() takes just the first selected row, so no more than one may be
        // selected.
        pane->editTable->setSelectionMode(QAbstractItemView::SingleSelection);
        editLayout->addWidget(pane->editTable);
        auto *editButtons = new QHBoxLayout;
        pane->deleteButton = new QPushButton(localized("Delete"), pane->editPanel);
        pane->deleteButton->setEnabled(false);
        pane->closeEditorButton = new QPushButton(localized("Done"), pane->editPanel);
        editButtons->addWidget(pane->deleteButton);
        editButtons->addStretch(1);
        editButtons->addWidget(pane->closeEditorButton);
        editLayout->addLayout(editButtons);
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
