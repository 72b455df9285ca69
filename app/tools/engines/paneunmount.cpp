#include "app/tools/engines/paneunmount.h"

#include "app/localized.h"
#include "app/toolcontroller.h"
#include "platform/delayedcalls.h"

#include <QPointer>

namespace kr::tools {

void unmountForPane(app::ToolDelegate &pane,
                    const media::MediaPtr &medium,
                    const PaneUnmountAll &unmountAll,
                    UnmountAllOptions options)
{
    QPointer<app::ToolDelegate> self(&pane);
    UnmountAllDelegate delegate;
    delegate.didComplete = [self](const media::MediaPtr &root, bool failure) {
        if (self)
            self->unmountAllDidCompleteFor(root, failure);
    };
    if (unmountAll)
        unmountAll(medium, std::move(delegate));
    else
        KRUnmountAllController::unmountAllWithMedia(
            medium, std::move(delegate), std::move(options));
}

void performAfterUnmount(app::ToolDelegate &pane, const std::string &callName)
{
    app::ToolController *tool = pane.toolController();
    if (!tool)
        return;
    tool->animatePerform(true);
    QPointer<app::ToolDelegate> self(&pane);
    QPointer<app::ToolController> controller(tool);
    DelayedCalls::main().perform(&pane, callName, 0.0, [self, controller] {
        if (self && controller)
            self->performActionWithAC(controller->performAC());
    });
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
