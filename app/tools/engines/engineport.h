#pragma once

// The daemon as the engines see it: the shared command port, under the
// names the engines and their tests use.

#include "media/daemonclient/commandport.h"

namespace kr::tools {

using EngineCommandPort = CommandPort;
using HelperProxyEnginePort = HelperProxyCommandPort;

} // namespace kr::tools
