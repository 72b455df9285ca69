/*
 * Measures a drive again and again until the chosen time is up. beginIntegrityCheck() reads the
 * pop-ups and startIntegrityCheck() sends one benchmark command; each reply reaches
 * endAsyncCommand(), which stores the timing, redraws the curve and either sends the next command
 * or ends the test. m_running marks a live test, and replies that come without it are dropped. The
 * abort flag makes the current measurement the last, and a command serial of 0 during a test means
 * that the user closed it.
 */
#include "app/tools/engines/integritycheck.h"

#include "app/localized.h"
#include "uikit/graphview.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>

namespace kr::tools {

namespace {

// A steady clock does not jump when the system time is changed. Its starting point is arbitrary,
// so only differences between two readings mean anything.
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

KRIntegrityCheck::KRIntegrityCheck(QObject *parent)
    : KROperationController(parent)
    , m_clock(monotonicSeconds)
{}

void KRIntegrityCheck::awakeFromNib()
{
    if (m_graphTypePopup)
        ui::KRGraphMenus::initGraphTypePopup(m_graphTypePopup);
    if (m_testTypePopup)
        ui::KRGraphMenus::initTestTypePopup(m_testTypePopup);
    if (m_timePopup)
        ui::KRGraphMenus::initTimePopup(m_timePopup);
    if (m_sizePopup)
        ui::KRGraphMenus::initSizePopup(m_sizePopup);
    m_maxSamples = 40;
}

void KRIntegrityCheck::windowDidLoad()
{
    // Keeps the medium from being mounted while the window is open; the base's windowWillClose()
    // allows mounting again.
    if (device())
        device()->setMountAllowed(false);
    m_samples.clear();
    displayGraph();
}

void KRIntegrityCheck::windowWillClose(QWidget *closingWindow)
{
    closeDevice();
    m_samples.clear();
    // Cleared before displayGraph(), which applies the chosen graph type only when no test runs. A
    // reply that still arrives is ignored from here on.
    m_running = false;
    displayGraph();
    KROperationController::windowWillClose(closingWindow);
}

void KRIntegrityCheck::doIntegrityCheck()
{
    if (progressBar())
        progressBar()->setIndeterminate(false);
    setProgressValue(0);
    setInProgress(true);
    beginIntegrityCheck();
}

void KRIntegrityCheck::beginIntegrityCheck()
{
    (void) openDevice();
    // A pop-up without a selection reports -1, which becomes 0. The upper bound keeps the index
    // within the four test types 0 to 3.
    m_iTest = m_testTypePopup ? std::clamp(m_testTypePopup->currentIndex(), 0, 3) : 0;
    m_blockSize = static_cast<int32_t>(
        ui::KRGraphMenus::blockSize(m_sizePopup ? std::max(0, m_sizePopup->currentIndex()) : 5));
    m_testSeconds
        = ui::KRGraphMenus::testTime(m_timePopup ? std::max(0, m_timePopup->currentIndex()) : 2);
    m_maxSamples = 40;
    // Room for twenty measurements a second of test time.
    m_samples = std::vector<float>();
    // The fresh vector above drops the last run's storage, which clear() would keep. A test of 60
    // seconds reserves 1200 floats, one of a day (86400 seconds) 1,728,000.
    m_samples.reserve(static_cast<size_t>(m_testSeconds) * 20);
    m_startTime = m_clock();
    // A flag left from an earlier Stop would end this test after its first measurement.
    setAbort(false);
    m_running = true;
    newGraphType();
    startIntegrityCheck();
}

void KRIntegrityCheck::startIntegrityCheck()
{
    Value::Dictionary command{
        {"dev", Value(device() ? device()->bsdName() : std::string())},
        {"type", Value(ui::KRGraphMenus::testTypeName(static_cast<int>(m_iTest)))},
        {"size", Value(int64_t(m_blockSize))},
    };
    startCommand("startBenchTest:", std::move(command));
}

void KRIntegrityCheck::newGraphType()
{
    // Writes the index in use back to the pop-up, so that one without a selection (-1) now shows
    // type 0, the one that is run.
    if (m_testTypePopup)
        m_testTypePopup->setCurrentIndex(static_cast<int>(m_iTest));
}

void KRIntegrityCheck::displayGraph()
{
    // The kind chosen while a test runs shows once it has ended.
    if (m_graphView && m_graphTypePopup && !m_running)
        m_graphView->setGraphType(std::max(0, m_graphTypePopup->currentIndex()));
    displayResults();
}

void KRIntegrityCheck::displayResults()
{
    // The plot widens by one step per call, which is enough because a redraw follows each stored
    // timing: the 41st sample raises 40 to 45, the 46st raises 45 to 50.
    if (nSamples() > m_maxSamples)
        m_maxSamples += 5;
    if (!m_graphView)
        return;
    // The view is emptied and fed the whole series again, so the work of a redraw grows with the
    // number of samples.
    m_graphView->resetSamples(m_maxSamples);
    for (float timing : m_samples)
        m_graphView->setSample(timing);
    m_graphView->update();
}

void KRIntegrityCheck::graphTypeAction()
{
    if (!inProgress())
        displayGraph();
}

void KRIntegrityCheck::stopCommand()
{
    // The measurement running now is the last, whether the abort reaches
    // the daemon in time or the measurement ends first.
    setAbort(true);
    // Without a running command there is no serial to abort, and the flag alone stops the test.
    if (helperCommand() >= 1)
        abortCommand(helperCommand());
}

void KRIntegrityCheck::performClose()
{
    if (inProgress()) {
        setAbort(true);
        stopCommand();
        // Zeroed only after stopCommand(), which needs the serial. A later reply finds 0 in
        // endAsyncCommand() and ends the test as cancelled without storing its timing.
        setHelperCommand(0);
        return;
    }
    KROperationController::performClose();
}

void KRIntegrityCheck::finishStopped()
{
    // A stopped test ends once, as cancelled.
    closeDevice();
    m_running = false;
    setInProgress(false);
    displayGraph();
    // commandDidCancel() can lead here without a Stop by the user, so the flag is set here as
    // well, before the end is reported.
    setAbort(true);
    operationDidFinish();
}

void KRIntegrityCheck::commandDidCancel(const Value &)
{
    // If endAsyncCommand() has already ended the test, a cancel that comes later must not report a
    // second end.
    if (m_running)
        finishStopped();
}

void KRIntegrityCheck::endAsyncCommand(const Value &result)
{
    if (!m_running)
        return;
    const std::string error = result["error"].toString();
    // An error counts as a failure only if nobody stopped the test. After a Stop or a close, an
    // error may just be the effect of the abort, and the test ends as cancelled below.
    if (!error.empty() && helperCommand() != 0 && !abort()) {
        m_running = false;
        setHelperCommand(0);
        setInProgress(false);
        displayGraph();
        operationDidFinishSuccessfully(false,
                                       QString::fromStdString(result["info"].toString()),
                                       app::localized("Integrity Check Failed"));
        return;
    }
    if (helperCommand() == 0) {
        finishStopped();
        return;
    }
    setHelperCommand(0);
    if (error.empty()) {
        // Grows by half when full, for example from 1200 to 1800; the minimum of 1 covers a
        // capacity of 0.
        if (m_samples.size() == m_samples.capacity())
            m_samples.reserve(std::max<size_t>(m_samples.capacity() * 3 / 2, 1));
        m_samples.push_back(static_cast<float>(result["time"].toReal()));
        newData();
    }
    // Stopped: the measurement that ended is the last.
    if (abort()) {
        finishStopped();
        return;
    }

    const double elapsed = m_clock() - m_startTime;
    // A test time of 0 (stopped) completes after this measurement.
    if (m_testSeconds > 0 && elapsed <= static_cast<double>(m_testSeconds)) {
        // With 15 of 60 seconds gone the bar shows 25. The lower bound keeps the bar from going
        // negative if an injected clock steps back. The time is checked only between measurements,
        // so a test can run past its limit by the length of the last one.
        setProgressValue(std::max(0.0, elapsed) * 100.0 / static_cast<double>(m_testSeconds));
        startIntegrityCheck();
        return;
    }
    closeDevice();
    setProgressValue(100);
    m_running = false;
    setInProgress(false);
    displayGraph();
    operationDidFinishSuccessfully(
        true, {}, app::localized("Integrity Check Completed Successfully"));
}

} // namespace kr::tools
