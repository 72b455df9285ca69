#pragma once

// KRIntegrityCheck runs a long-term integrity test of a drive: one daemon
// benchmark measurement of the chosen test type and block size, repeated
// back to back for the chosen time (1 minute to 1 day), every timing kept
// and plotted as a growing curve. A failing measurement ends the test as
// failed; reaching the end of the time ends it as completed; stop() ends it
// after the running measurement, and stopCommand() (the user's Stop) ends it
// as cancelled with the running measurement, which is never followed by
// another. Time is read from an injected monotonic
// clock in seconds. Main thread.
//
// Keys beside the base's: "graphTypePopup", "testTypePopup", "sizePopup",
// "timePopup" (pop-up buttons) and "graphView" (a KRIntegrityView), all not
// owned.

#include "app/tools/engines/operationcontroller.h"
#include "uikit/integrityview.h"

#include <QComboBox>
#include <QPointer>

#include <functional>
#include <vector>

namespace kr::tools {

class KRIntegrityCheck : public KROperationController
{
    Q_OBJECT
    Q_PROPERTY(QComboBox *graphTypePopup READ graphTypePopup WRITE setGraphTypePopup)
    Q_PROPERTY(QComboBox *testTypePopup READ testTypePopup WRITE setTestTypePopup)
    Q_PROPERTY(QComboBox *sizePopup READ sizePopup WRITE setSizePopup)
    Q_PROPERTY(QComboBox *timePopup READ timePopup WRITE setTimePopup)

public:
    using Clock = std::function<double()>;
    explicit KRIntegrityCheck(QObject *parent = nullptr);

    void setClock(Clock clock) { m_clock = std::move(clock); }

    QComboBox *graphTypePopup() const { return m_graphTypePopup; }
    void setGraphTypePopup(QComboBox *popup) { m_graphTypePopup = popup; }
    QComboBox *testTypePopup() const { return m_testTypePopup; }
    void setTestTypePopup(QComboBox *popup) { m_testTypePopup = popup; }
    QComboBox *sizePopup() const { return m_sizePopup; }
    void setSizePopup(QComboBox *popup) { m_sizePopup = popup; }
    QComboBox *timePopup() const { return m_timePopup; }
    void setTimePopup(QComboBox *popup) { m_timePopup = popup; }
    ui::KRIntegrityView *graphView() const { return m_graphView; }
    void setGraphView(ui::KRIntegrityView *view) { m_graphView = view; }

    void awakeFromNib() override;
    void windowDidLoad() override;
    void windowWillClose(QWidget *closingWindow) override;

    void doIntegrityCheck();
    void beginIntegrityCheck();
    void startIntegrityCheck();
    void newGraphType();
    void newData() { displayGraph(); }
    void displayGraph();
    void displayResults();
    // The graph-type popup's action: redraws only while no test runs.
    void graphTypeAction();
    // Ends the test after the running measurement.
    void stop() { m_testSeconds = 0; }

    void stopCommand() override;
    void performClose() override;
    void commandDidCancel(const Value &result) override;
    void endAsyncCommand(const Value &result) override;

    int32_t nSamples() const { return static_cast<int32_t>(m_samples.size()); }
    int32_t maxSamples() const { return m_maxSamples; }
    size_t capacity() const { return m_samples.capacity(); }
    int64_t testSeconds() const { return m_testSeconds; }
    int32_t blockSize() const { return m_blockSize; }

private:
    void finishStopped();

    QPointer<QComboBox> m_graphTypePopup;
    QPointer<QComboBox> m_testTypePopup;
    QPointer<QComboBox> m_sizePopup;
    QPointer<QComboBox> m_timePopup;
    QPointer<ui::KRIntegrityView> m_graphView;
    Clock m_clock;
    int64_t m_iTest = 0;
    int32_t m_blockSize = 0;
    double m_startTime = 0;
    int64_t m_testSeconds = 0;
    std::vector<float> m_samples;
    int32_t m_maxSamples = 40;
    bool m_running = false;
};

} // namespace kr::tools
