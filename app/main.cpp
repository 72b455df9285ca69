// Korvane: the main application.

#include "app/korvane.h"
#include "app/toolpanes.h"
#include "app/tools/confirm/engineconfirmation.h"

int main(int argc, char **argv)
{
    // The disk tools ask their questions on the sheet over the main window.
    kr::app::installEngineConfirmationSheet();
    kr::app::registerToolPanes();
    return kr::app::runKorvane(argc, argv);
}
