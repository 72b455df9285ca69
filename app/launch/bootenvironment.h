#pragma once

// What start-up learns about the system it runs on before it touches a
// disk: whether this is the limited system (root on a rescue or install
// system: the root volume read-only, or the single-user start), whether the
// application lies on a local read-only volume, which process runs the light
// edition, and whether a user is an administrator.
//
// Every fact comes in through its own function so that tests hand in mount
// tables, kernel command lines and user ids of their own.

#include "platform/administrators.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr::app {

// The root file system as the mount table and its folder tell it.
struct RootVolumeFacts
{
    std::string mountPoint;
    std::string type;
    uid_t owner = 0;
    bool readOnly = false;
    bool local = true;
};

// Whether a file-system type (as the mount table names it) reaches its data
// over a network.
bool isNetworkFileSystemType(const std::string &type);

// The file system mounted at "/" in a mountinfo table (the last one mounted
// there wins, as it hides the others); none when the table has none.
// `owner` is the owner of the root folder.
std::optional<RootVolumeFacts> rootVolumeFromMountInfo(const std::string &mountInfo, uid_t owner);

// The limited system: only for a real user id of 0, a local root file
// system mounted at "/" and owned by user 0, which is mounted read-only, or
// a system started in its single-user form.
bool isLimitedSystem(uid_t realUserId, const std::optional<RootVolumeFacts> &root, bool singleUser);

// The volume that holds a path.
struct InstallVolumeFacts
{
    bool readOnly = false;
    bool local = true;
    uint64_t device = 0; // the file-system number (st_dev)
};
// statvfs, statfs and stat of `path`; none when it cannot be examined.
std::optional<InstallVolumeFacts> installVolumeFacts(const std::string &path);

// The running programs of this user's session whose bundle has the
// identifier `bundleID` (compared without regard to case), lowest process id
// first: processes of this user on this process's display (any display when
// it has none). This process is never answered. `procRoot` is for tests.
std::vector<pid_t> processesOfApplication(const std::string &bundleID,
                                          const std::string &procRoot = "/proc");

// The first of processesOfApplication(), if any.
std::optional<pid_t> firstProcessOfApplication(const std::string &bundleID,
                                               const std::string &procRoot = "/proc");

// An administrator: user id 0, or a member of `group` (its primary group or
// a listed member). Any failure on the way answers NO.
bool KRUserIsAdmin(uid_t uid, const std::string &group);

} // namespace kr::app
