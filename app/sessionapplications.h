#pragma once

// The session's applications on the X display ($DISPLAY) for the restart
// into the minimal environment: the processes of the viewable top-level
// windows (by their _NET_WM_PID; under a window manager, the client window
// inside its frame), without `ownPid` and without processes that show only
// desktop or dock windows. Quitting sends each of a process's windows the
// window manager's close request (WM_DELETE_WINDOW) and waits for the
// process to end; a process with a window that does not take the request
// refuses. Without a display the list is empty (logged through `log`).
// Programs without windows are not listed.
//
// Threads: one thread at a time (the restart's worker).

#include "app/minimalrestart.h"

#include <functional>
#include <memory>
#include <string>

namespace kr::app {

std::unique_ptr<SessionApplications>
makeSessionApplications(pid_t ownPid, std::function<void(const std::string &)> log);

} // namespace kr::app
