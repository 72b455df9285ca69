/*
 * Runs one scan as a single daemon command and feeds its replies back to the bar and the pane.
 * start() marks the run as in progress before beginScan() sends the command. The run then ends in
 * endAsyncCommand() or commandDidCancel(), and both clear the in-progress mark and the helper
 * command.
 */
#include "app/tools/engines/scancontroller.h"

#include "app/tooltable.h"

namespace kr::tools {

void KRScanController::windowDidLoad()
{
    // Low priority is switched off at each window load, while the other two options keep their
    // values.
    m_lowpri = false;
    if (auto *bar = progressBar())
        bar->setIndeterminate(false);
}

void KRScanController::start()
{
    if (auto *bar = progressBar()) {
        bar->setIndeterminate(true);
        bar->startAnimation();
    }
    setInProgress(true);
    beginScan();
}

void KRScanController::beginScan()
{
    // Without a device, "dev" goes out as an empty string.
    Value::Dictionary args{
        {"dev", Value(device() ? device()->bsdName() : std::string())},
        {"spareBlks", Value(m_spareBlocks)},
        {"extScan", Value(m_extendedScan)},
        {"lowpri", Value(m_lowpri)},
    };
    if (auto *bar = progressBar()) {
        bar->stopAnimation();
        bar->setIndeterminate(false);
        bar->setDoubleValue(0);
    }
    startCommand("startScan:", std::move(args));
}

void KRScanController::stopCommand()
{
    abortCommand(helperCommand());
}

void KRScanController::performClose()
{
    // During a run a close request becomes a stop, and the base class's close is not reached.
    if (inProgress()) {
        setAbort(true);
        stopCommand();
        return;
    }
    KROperationController::performClose();
}

void KRScanController::progressReport(const Value &progress)
{
    // With "current" 50 and "max" 200 the bar goes to 25.
    const double max = progress["max"].toReal();
    // The daemon never reports a zero "max"; the bar stays as it is then.
    if (max > 0)
        setProgressValue(progress["current"].toReal() * 100.0 / max);
    if (OperationDelegate *pane = delegate(); pane && pane->implementsProgressReport())
        pane->progressReport(progress);
}

void KRScanController::endAsyncCommand(const Value &result)
{
    setInProgress(false);
    // Only "error" decides the outcome; "info" just completes the failure message.
    const std::string error = result["error"].toString();
    if (!error.empty()) {
        const QString message = app::localized("A hardware failure may have occurred.") + " "
                                + QString::fromStdString(result["info"].toString());
        operationDidFinishSuccessfully(false, message, app::localized("Scan Failed"));
    } else {
        setProgressValue(100);
        operationDidFinishSuccessfully(
            true, {}, app::localized("Scan Check Completed Successfully"));
    }
    setHelperCommand(0);
}

void KRScanController::commandDidCancel(const Value &result)
{
    setInProgress(false);
    setHelperCommand(0);
    KROperationController::commandDidCancel(result);
}

} // namespace kr::tools
