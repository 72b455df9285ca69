/*
 * Erases a drive through one daemon command and turns the daemon's reply into the tool's result.
 * start() marks the engine busy, sets the bar turning and sends the command. The reply arrives in
 * endAsyncCommand() or commandDidCancel(), and both stop the bar, clear the busy mark and set the
 * command serial back to 0. Closing while busy asks first, then only requests an abort.
 */
#include "app/tools/engines/initializecontroller.h"

#include "app/localized.h"

namespace kr::tools {

void KRInitializeController::setPartFormat(int format)
{
    if (format == m_partFormat)
        return;
    m_partFormat = format;
    emit partFormatChanged(format);
}

void KRInitializeController::start()
{
    setInProgress(true);
    if (auto *bar = progressBar()) {
        bar->setIndeterminate(true);
        bar->startAnimation();
    }
    runInitialize();
}

void KRInitializeController::runInitialize()
{
    Value::Dictionary args{
        {"dev", Value(device() ? device()->bsdName() : std::string())},
        {"table_type", Value(int64_t(tableType()))},
    };
    // An empty name is left to the daemon, which names the volume after the
    // product.
    const QString name = m_volumeNameText ? m_volumeNameText->text() : QString();
    // The key is left out rather than sent empty, so the daemon can tell that no name was given.
    if (!name.isEmpty())
        args.emplace("volume_name", Value(name.toStdString()));
    startCommand("startInitializeDisk:", std::move(args));
}

void KRInitializeController::stopCommand()
{
    abortCommand(helperCommand());
}

void KRInitializeController::performClose()
{
    if (!inProgress()) {
        KROperationController::performClose();
        return;
    }
    // "Cancel Initialization?" is the sheet's title; its warning line stays
    // the default one.
    ConfirmQuestion question;
    question.title = app::localized("Cancel Initialization?");
    question.message = app::localized("Canceling will leave the device in an unusable state.");
    question.okTitle = app::localized("Continue Initialization");
    const std::optional<int> answer = askConfirmation(question);
    // A non-zero answer is the OK button, here "Continue Initialization". An answer of 0, or none
    // because no sheet is installed, goes on to the abort.
    if (answer && *answer != 0)
        return; // the initialization goes on
    setAbort(true);
    stopCommand();
}

void KRInitializeController::endAsyncCommand(const Value &result)
{
    if (auto *bar = progressBar()) {
        bar->stopAnimation();
        bar->setIndeterminate(false);
    }
    // The engine is idle again before the result goes out, because the report calls into the
    // delegate, which may look at this state or prepare the next run.
    setInProgress(false);
    setHelperCommand(0);
    if (!result["error"].toString().empty()) {
        operationDidFinishSuccessfully(false,
                                       QString::fromStdString(result["info"].toString()),
                                       app::localized("Initialize Failed"));
        return;
    }
    setProgressValue(100);
    operationDidFinishSuccessfully(true, {}, app::localized("Initialize Completed Successfully"));
}

void KRInitializeController::commandDidCancel(const Value &result)
{
    if (auto *bar = progressBar()) {
        bar->stopAnimation();
        bar->setIndeterminate(false);
    }
    setInProgress(false);
    setHelperCommand(0);
    // The base closes the window and reports the end, so the bar and flags are reset before it.
    KROperationController::commandDidCancel(result);
}

} // namespace kr::tools
