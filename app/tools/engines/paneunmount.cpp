/*
 * Supplies what a tool pane needs around the unmount that precedes its run: default options for
 * that unmount, a failed end for the run when the volume stays mounted, and a deferred start of
 * the pane's action when it went well.
 */
#include "app/tools/engines/paneunmount.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/toolcontroller.h"
#include "platform/delayedcalls.h"
#include "uikit/beep.h"

#include <QPointer>

namespace kr::tools {

void performAfterUnmount(app::ToolDelegate &pane, const std::string &callName)
{
    app::ToolController *tool = pane.toolController();
    if (!tool)
        return;
    tool->animatePerform(true);
    QPointer<app::ToolDelegate> self(&pane);
    QPointer<app::ToolController> controller(tool);
    // Even with no delay the action waits for the event loop, so pane and tool are both checked
    // again when it runs.
    DelayedCalls::main().perform(&pane, callName, 0.0, [self, controller] {
        if (self && controller)
            self->performActionWithAC(controller->performAC());
    });
}

UnmountAllOptions applicationUnmountOptions(UnmountAllOptions options)
{
    if (!options.force)
        options.force = app::applicationSide().limitedSystem();
    if (!options.beep)
        options.beep = [] { ui::systemBeep(); };
    return options;
}

void reportUnmountFailure(app::ToolDelegate &pane)
{
    pane.operationDidFinishSuccessfully(
        false,
        app::localized(
            "Korvane could not unmount the volume. It may be in use by another application."),
        QString());
}

} // namespace kr::tools
