/*
 * Asks through the hook when one is set, otherwise builds the sheet, fills in the erase texts and
 * runs it until it is answered.
 */
#include "app/tools/confirm/panequestion.h"

#include "app/tools/confirm/confirmoperation.h"
#include "uikit/textfield.h"

namespace kr::app {

namespace {

PaneQuestionHook &hook()
{
    static PaneQuestionHook s_hook;
    return s_hook;
}

} // namespace

void setPaneQuestionHook(PaneQuestionHook h)
{
    hook() = std::move(h);
}

std::optional<int> askPaneQuestion(PaneHost *mainWindow, const PaneQuestion &question)
{
    if (hook())
        return hook()(question);
    auto sheet = KRConfirmOperationController::make(mainWindow);
    if (!sheet)
        return std::nullopt;
    sheet->setTitle(question.title);
    if (question.medium)
        sheet->setMessageWithMedia(*question.medium);
    else
        sheet->setDestructiveMessageWithPaths(question.paths);
    // setMessage() replaces the message, so the erase text just set is read back and the extra
    // text put under it; this must come after the wording above.
    if (!question.extraDescription.isEmpty())
        sheet->setMessage(sheet->descriptionText()->stringValue()
                          + QStringLiteral("\n\n%1").arg(question.extraDescription));
    sheet->setOKButtonTitle(question.okTitle);
    sheet->showWindow();
    return sheet->clickedButton();
}

} // namespace kr::app
