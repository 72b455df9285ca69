#pragma once

// A mount namespace of the test program's own, for tests whose mounts other
// programs must not see: every korvaned start runs a clean-up over the
// mounted volumes, and other test programs' daemons run beside this one, so
// a volume a test mounted in the machine's namespace can be held or changed
// under it.
//
// usePrivateMountNamespace() moves the calling thread into a new mount
// namespace in which every mount is private: what is mounted there stays
// there, and what is mounted elsewhere afterwards is not seen. The processes
// and threads it starts from then on share it (the daemon a test starts,
// mount, findmnt); threads started before stay where they were. The copies
// it made of other test programs' mounts (below /tmp, or of loop devices,
// outside this process's own temporary folders) are let go of at once, so
// that this namespace holds none of their devices. Call it from
// the main thread, whose namespace /proc/self/mountinfo shows, before the
// test starts its daemon or mounts anything. Later calls do nothing. Needs
// root.

#include "platform/error.h"

namespace kr::test {

Status usePrivateMountNamespace();

} // namespace kr::test
