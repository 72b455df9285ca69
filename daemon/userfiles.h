#pragma once

// File checks and file work the daemon does on behalf of a client user. The
// daemon runs as root; a client may only make it touch what that user could
// touch, and nothing a user controls may redirect root's writes.

#include "daemon/server.h"
#include "platform/trustedpath.h"

#include <string>

namespace kr {

// Could the client's user read `path` (search every folder on the way, read
// the file)? By the mode bits, owner and groups of each component; root may
// read everything.
bool callerMayRead(const ClientIdentity &who, const std::string &path);

// Could the client's user create, replace or remove `path`: its folder
// searchable and writable by the user, and the path itself, when it exists,
// a regular file or folder the user may write (never a device or a link)?
bool callerMayWrite(const ClientIdentity &who, const std::string &path);

// Makes the link "<user's logs folder>/Korvane" to the daemon's log folder,
// acting as the user in a child process, so no link the user planted can
// make root write elsewhere. A link there that points to the log folder is
// replaced; anything else stays. Once per user and daemon run; returns at
// once (the work runs in the child, which is waited for on the user's work
// queue, daemon/devicequeue.h).
void linkLogFolderForUser(const ClientIdentity &who);

} // namespace kr
