#pragma once

// BenchtestDelegate: the Benchtest tool's pane. Its engine measures a
// drive's raw speed (four test types over ten block sizes) and draws the
// results beside a comparison set (a reference result shipped with the
// application or a result the user saved). The pane asks before a run,
// refuses the drive holding the system, unmounts the drive's volumes first,
// starts and cancels the run, saves the current results under a name and
// lets the user rename and delete saved results.
//
// The interface "AniBenchmark": the graph-type, test-type and comparison
// popups above the graph view, a save button (enabled by canSave()), the
// save panel (a name field and an OK button tagged 1001 beside Cancel) and
// the editor panel (a one-column table of the saved names, a delete button
// and a Done button). Both panels are window-modal dialogs over the main
// window. Main thread.

#include "app/tools/engines/benchtestcontroller.h"
#include "app/tools/engines/measuredrunpane.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <functional>
#include <optional>

namespace kr::app {

class BenchtestDelegate : public tools::MeasuredRunPane
{
    Q_OBJECT

public:
    // The save panel's OK button.
    static constexpr int kSaveTag = 1001;

    BenchtestDelegate();
    ~BenchtestDelegate() override;

    // --- Outlets ---------------------------------------------------------------
    QPointer<QComboBox> graphTypePopup;
    QPointer<QComboBox> testTypePopup;
    QPointer<QComboBox> systemTypePopup;
    QPointer<ui::KRGraphView> graphView;
    QPointer<QPushButton> saveButton;
    QPointer<QDialog> savePanel;
    QPointer<QLineEdit> saveNameField;
    QPointer<QPushButton> saveOKButton;
    QPointer<QPushButton> saveCancelButton;
    QPointer<QDialog> editPanel;
    QPointer<QTableWidget> editTable;
    QPointer<QPushButton> deleteButton;
    QPointer<QPushButton> closeEditorButton;

    tools::KRBenchtestController *engine() const
    {
        return static_cast<tools::KRBenchtestController *>(measuredEngine());
    }

    // --- Life cycle ----------------------------------------------------------
    void awakeFromNib() override;
    void prepareTool() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    bool shouldPerformAction(ToolController *tool) override;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;

    // --- Saved results -----------------------------------------------------------
    bool canSave() const override;
    void saveDocument();
    void saveResults(QPushButton *sender);
    void editResults();
    void closeEditor();
    void deleteSavedResult();
    // The editor's table: rows are the sorted names of the copy.
    int numberOfRows() const { return int(m_sortedResultsKeys.size()); }
    void renameRow(int row, const QString &name);
    const std::optional<Value::Dictionary> &resultsCopy() const { return m_resultsCopy; }
    const std::vector<std::string> &sortedResultsKeys() const { return m_sortedResultsKeys; }

    // Called once the engine is made, before it reads its files (tests).
    static void setEngineSetUp(std::function<void(tools::KRBenchtestController &)> setUp);

signals:
    void canSaveChanged();

private:
    class Bridge;
    void startRun() override;
    void showWelcome();
    void sortKeys();
    void reloadTable();

    std::optional<Value::Dictionary> m_resultsCopy;
    std::vector<std::string> m_sortedResultsKeys;
};

// Registers the interface "AniBenchmark".
void registerBenchtestPane();

} // namespace kr::app
