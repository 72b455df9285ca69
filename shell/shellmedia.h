#pragma once

// The media controller the shell works with: the process's own unless one
// was set (tests hand in a controller over a fake device source).

#include "media/extfsmediacontroller.h"

#include <memory>

namespace kr::shell {

std::shared_ptr<media::ExtFSMediaController> shellMediaController();
void setShellMediaController(std::shared_ptr<media::ExtFSMediaController> controller);

} // namespace kr::shell
