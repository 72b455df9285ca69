#pragma once

// Whether this process was started by the daemon: the parent's executable
// (from /proc/<ppid>/exe, which the parent cannot rewrite) is named
// "korvaned". The check is the tools' shared one.
bool KRParentProcessIsDaemon();
