#pragma once

// The engines' questions (before a stop, a check problem or a step that
// cannot be taken back) asked on the confirmation sheet over the main
// window. Install once: tools::KROperationController::setConfirmationSheet(
// engineConfirmationSheet(&mainWindowController)).

#include "app/tools/engines/operationcontroller.h"

namespace kr::app {

class MainWindowController;

// A sheet per question, honouring "DoNotConfirmOperations": no answer when
// no sheet was made. Empty texts keep the sheet's defaults.
tools::ConfirmationSheet engineConfirmationSheet(MainWindowController *mainWindow);

} // namespace kr::app
