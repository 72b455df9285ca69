#pragma once

// The unmount a pane makes before its tool runs: every volume of the chosen
// medium, the pane told of the end through its unmountAllDidCompleteFor().
//
// Main thread.

#include "app/tooldelegate.h"
#include "app/tools/unmountall/unmountall.h"
#include "media/extfsmedia.h"

#include <QPointer>

#include <functional>
#include <string>

namespace kr::tools {

// What unmounts a medium's volumes for a pane; tests hand in their own.
using PaneUnmountAll = std::function<void(const media::MediaPtr &, UnmountAllDelegate)>;

// The application's rules for a tool's unmounts, where `options` leaves
// them out: forced in the limited start-up system, a beep when an unmount
// cannot be started.
UnmountAllOptions applicationUnmountOptions(UnmountAllOptions options);

// Unmounts every volume of `medium` for `pane` (a pane, or an engine that
// unmounts for its pane: any object with unmountAllDidCompleteFor()): with
// `unmountAll` when it is set, else with the unmount-all sequencer and
// `options` under the application's rules. The pane's
// unmountAllDidCompleteFor() hears the end, unless the pane is gone by then.
template<class Pane>
void unmountForPane(Pane &pane,
                    const media::MediaPtr &medium,
                    const PaneUnmountAll &unmountAll = {},
                    UnmountAllOptions options = {})
{
    QPointer<Pane> self(&pane);
    UnmountAllDelegate delegate;
    delegate.didComplete = [self](const media::MediaPtr &root, bool failure) {
        if (self)
            self->unmountAllDidCompleteFor(root, failure);
    };
    if (unmountAll)
        unmountAll(medium, std::move(delegate));
    else
        KRUnmountAllController::unmountAllWithMedia(
            medium, std::move(delegate), applicationUnmountOptions(std::move(options)));
}

// Ends the pane's run as failed: the volume could not be unmounted.
void reportUnmountFailure(app::ToolDelegate &pane);

// After a good unmount: shows the pane's tool as performing and runs the
// pane's performActionWithAC() after the current event, as the delayed call
// `callName` aimed at the pane, unless the pane or its tool is gone by then.
// Nothing without a tool.
void performAfterUnmount(app::ToolDelegate &pane, const std::string &callName);

} // namespace kr::tools
