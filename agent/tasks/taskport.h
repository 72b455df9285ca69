#pragma once

// The daemon as tasks see it: the shared command port, under the names the
// tasks and their tests use.

#include "media/daemonclient/commandport.h"

namespace kr::tasks {

using TaskCommandPort = CommandPort;
using HelperProxyPort = HelperProxyCommandPort;

} // namespace kr::tasks
