/*
 * Turns an engine's question into one modal run of the confirmation sheet and hands back the tag
 * of the clicked button. The installed window hook builds that function for a new main window and
 * puts an empty one in its place when it is called without a window, so the engines don't keep a
 * pointer to a window that is gone.
 */
#include "app/tools/confirm/engineconfirmation.h"

#include "app/korvane.h"
#include "app/toolhost.h"
#include "app/tools/confirm/confirmoperation.h"

#include <QPointer>
#include <QTimer>

namespace kr::app {

tools::ConfirmationSheet engineConfirmationSheet(PaneHost *mainWindow)
{
    return [mainWindow](const tools::ConfirmQuestion &question) -> std::optional<int> {
        auto sheet
            = KRConfirmOperationController::make(mainWindow, question.ignoreUserConfirmPreference);
        if (!sheet)
            return std::nullopt;
        if (!question.title.isEmpty())
            sheet->setTitle(question.title);
        if (!question.warningTitle.isEmpty())
            sheet->setWarningTitle(question.warningTitle);
        if (!question.message.isEmpty())
            sheet->setMessage(question.message);
        if (!question.target.isEmpty())
            sheet->setTarget(question.target);
        if (!question.alternateTitle.isEmpty())
            sheet->setAlternateButtonTitle(question.alternateTitle);
        if (!question.okTitle.isEmpty())
            sheet->setOKButtonTitle(question.okTitle);
        if (tools::KROperationController *engine = question.whileRunning) {
            // The sheet is the context of both connections and of the timer, so they end with it
            // when this function returns. They must be made before showWindow(), which blocks
            // until the answer.
            KRConfirmOperationController *asked = sheet.get();
            // A step's end that starts the next step is no end of the run:
            // looked at once the events of the moment have been handled.
            QPointer<tools::KROperationController> watched(engine);
            QObject::connect(engine,
                             &tools::KROperationController::inProgressChanged,
                             asked,
                             [asked, watched](bool running) {
                                 if (running)
                                     return;
                                 QTimer::singleShot(0, asked, [asked, watched] {
                                     // An engine that is gone or idle by now leaves nothing to ask
                                     // about; one that went straight into its next step keeps its
                                     // question.
                                     if (!watched || !watched->inProgress())
                                         asked->withdraw();
                                 });
                             });
            QObject::connect(engine, &QObject::destroyed, asked, [asked] { asked->withdraw(); });
        }
        sheet->showWindow();
        return sheet->clickedButton();
    };
}

void installEngineConfirmationSheet()
{
    KorvaneSession::setWindowHook([](MainWindowController *window) {
        tools::KROperationController::setConfirmationSheet(
            window ? engineConfirmationSheet(hostOf(window)) : tools::ConfirmationSheet());
    });
}

} // namespace kr::app
