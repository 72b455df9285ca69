#pragma once

// KRBenchtestController measures the raw speed of a drive through the
// daemon: 40 measurements (sustained read, sustained write, random read,
// random write, each at the ten block sizes from 32 KiB to 16 MiB), each
// timing the transfer of 32 MiB, one after another. It keeps the 40 timings
// (hundredths of a second), shows them in the benchmark graph beside the
// comparison profile chosen in the profile popup, and keeps the user's
// named result sets in the benchmark results file. Its pane keeps it for the
// life of the application. Main thread.
//
// Keys beside the base's: "graphTypePopup", "testTypePopup",
// "systemTypePopup" (pop-up buttons) and "graphView" (a KRGraphView), all
// not owned.

#include "app/tools/engines/benchmarkresults.h"
#include "app/tools/engines/operationcontroller.h"
#include "uikit/graphview.h"

#include <QComboBox>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

namespace kr::tools {

// What the benchtest engine asks of its pane beyond the finish reports.
class BenchtestPaneDelegate : public OperationDelegate
{
public:
    // The profile popup's "Edit…" item: the pane edits the saved sets.
    virtual void editResults() {}
};

class KRBenchtestController : public KROperationController
{
    Q_OBJECT
    Q_PROPERTY(QComboBox *graphTypePopup READ graphTypePopup WRITE setGraphTypePopup)
    Q_PROPERTY(QComboBox *testTypePopup READ testTypePopup WRITE setTestTypePopup)
    Q_PROPERTY(QComboBox *systemTypePopup READ systemTypePopup WRITE setSystemTypePopup)

public:
    explicit KRBenchtestController(QObject *parent = nullptr);
    ~KRBenchtestController() override;

    QComboBox *graphTypePopup() const { return m_graphTypePopup; }
    void setGraphTypePopup(QComboBox *popup) { m_graphTypePopup = popup; }
    QComboBox *testTypePopup() const { return m_testTypePopup; }
    void setTestTypePopup(QComboBox *popup) { m_testTypePopup = popup; }
    QComboBox *systemTypePopup() const { return m_systemTypePopup; }
    void setSystemTypePopup(QComboBox *popup) { m_systemTypePopup = popup; }
    ui::KRGraphView *graphView() const { return m_graphView; }
    void setGraphView(ui::KRGraphView *view);

    // Where the comparison profiles ("*.txt") are: the bundle's
    // Resources/Benchtests unless set. Read when the list is first filled.
    void setProfileFolder(std::string folder) { m_profileFolder = std::move(folder); }
    // The results file's places (tests); the program's by default.
    void setResultsFile(BenchmarkResultsFile file) { m_resultsFile = std::move(file); }
    static std::string userResultsFile() { return BenchmarkResultsFile::userResultsFile(); }

    Value::Dictionary userResults() { return m_resultsFile.userResults(); }
    bool saveUserResults(const Value::Dictionary &results)
    {
        return m_resultsFile.saveUserResults(results);
    }

    void awakeFromNib() override;
    void populateSavedResultsMenu();
    void windowDidLoad() override;
    void windowWillClose(QWidget *closingWindow) override;

    void doBenchtest() { beginBenchtest(); }
    void beginBenchtest();
    void startBenchTest();
    static const char *testStringFromType(int64_t type);

    void newGraphType();
    void newData() { displayGraph(); }
    void displayGraph();
    void displayResults();

    bool hasResults() const;
    void saveResultsWithName(const std::string &name);
    void removeResultsWithName(const std::string &name);

    void stopCommand() override;
    void performClose() override;
    void commandDidCancel(const Value &result) override;
    void endAsyncCommand(const Value &result) override;

    const std::vector<std::string> &benchPaths() const { return m_benchPaths; }
    float sample(int test, int size) const { return m_samples[test][size]; }
    int32_t maxSamples(int test) const { return m_maxSamples[test]; }

private:
    // The comparison pop-up's items, without redrawing.
    void fillSavedResultsMenu();
    void clearSamples();
    void finishStopped();

    QPointer<QComboBox> m_graphTypePopup;
    QPointer<QComboBox> m_testTypePopup;
    QPointer<QComboBox> m_systemTypePopup;
    QPointer<ui::KRGraphView> m_graphView;
    std::vector<std::string> m_benchPaths;
    std::string m_profileFolder;
    BenchmarkResultsFile m_resultsFile;
    int64_t m_iTest = 0;
    int32_t m_iBlockSize = 0;
    float m_samples[4][10] = {};
    int32_t m_maxSamples[4] = {};
    // A run whose end has not been reported yet.
    bool m_running = false;
    std::vector<QMetaObject::Connection> m_connections;
};

} // namespace kr::tools
