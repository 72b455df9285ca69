#pragma once

// Starting an application again once a process has ended: the watcher is a
// detached process (its own session, not a child of the caller once it
// runs) that holds a process handle of the watched process, looks every
// 0.2 s whether it has ended, then executes the bundle's
// "CFBundleExecutable" from Contents/MacOS directly. The bundle's path is
// taken as it is, whatever characters it holds: no shell reads it.
//
// Threads: any.

#include "platform/error.h"

#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace kr::app::update {

// The executable the watcher starts for the bundle at `bundlePath`; an
// error when the bundle names none or a name with a slash.
Result<std::string> relaunchExecutable(const std::string &bundlePath);

// Starts the watcher for `watched` (by default this process) and the
// bundle at `bundlePath`. Returns once the watcher runs on its own.
Status startRelaunchWatcher(const std::string &bundlePath, pid_t watched = ::getpid());

} // namespace kr::app::update
