#pragma once

// The engines' questions (before a stop, a check problem or a step that
// cannot be taken back) asked on the confirmation sheet over the main
// window. The program installs it with installEngineConfirmationSheet()
// before its session starts; elsewhere: tools::KROperationController::
// setConfirmationSheet(engineConfirmationSheet(&mainWindowController)).

#include "app/tools/engines/operationcontroller.h"

namespace kr::app {

class PaneHost;

// A sheet per question, honouring "DoNotConfirmOperations": no answer when
// no sheet was made. Empty texts keep the sheet's defaults.
tools::ConfirmationSheet engineConfirmationSheet(PaneHost *mainWindow);

// Every Korvane session's main window gets the engines' sheet once it is
// made; the sheet goes with the window (the engines then ask nothing).
void installEngineConfirmationSheet();

} // namespace kr::app
