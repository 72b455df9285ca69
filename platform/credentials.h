#pragma once

// Giving up root for a user: a process started as root takes on a user's
// uid, gid and supplementary groups (real, effective, saved and file-system
// ids alike), keeps no capability and can gain none again (no new
// privileges, so no set-user-id program or file capability lifts it). The
// kernel then judges everything the process does as it would for that user:
// names and access lists, set-id stripping on write, quotas and a file
// system's reserve for root.
//
// For uid 0 the process stays root (the ids are set, nothing is dropped).
// Applies to every thread of the process; call it before starting threads
// that touch files.

#include "platform/error.h"

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr {

struct UserCredentials
{
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // Supplementary groups (the primary one may be among them).
    std::vector<gid_t> groups;
};

// Becomes `user` for good. An error leaves the process in an unknown state:
// the caller must end it without doing anything more.
Status becomeUser(const UserCredentials &user);

// The credentials as text for a command line, "uid:gid:g1,g2" (no groups:
// "uid:gid:"), and back; none for text that is not of that form.
std::string credentialsText(const UserCredentials &user);
std::optional<UserCredentials> parseCredentialsText(const std::string &text);

} // namespace kr
