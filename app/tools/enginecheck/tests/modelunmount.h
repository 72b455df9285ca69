#pragma once

// A pane's unmount for the end-to-end checks: through the test's media
// model instead of the process's, as the program's panes use the one model
// the program has.

#include "app/tools/engines/paneunmount.h"
#include "media/extfsmediacontroller.h"

#include <memory>

namespace kr::tools::test {

// Unmounts with the unmount-all sequencer over `model`; once the model is
// gone, over the process's.
inline PaneUnmountAll unmountThroughModel(std::weak_ptr<media::ExtFSMediaController> model)
{
    return [model = std::move(model)](const media::MediaPtr &medium, UnmountAllDelegate delegate) {
        UnmountAllOptions options;
        options.controller = model.lock();
        KRUnmountAllController::unmountAllWithMedia(
            medium, std::move(delegate), std::move(options));
    };
}

} // namespace kr::tools::test
