#pragma once

// File work on behalf of a client user without following links: paths are
// opened one component at a time from "/" with directory descriptors, every
// component with O_NOFOLLOW, and each decision about the user's rights is
// made on the descriptor that is then used, so nothing the user swaps in
// between can redirect root's work.
//
// CallerRights judges by the mode bits, owner and groups (the peer
// process's own groups, as it connected); access lists are not
// read, so a right granted only by an access list is refused. A caller
// with uid 0 may do anything, but links are still not followed.
//
// Errors are errno values (0 for success).

#include "daemon/server.h"
#include "platform/uniquefd.h"

#include <string>
#include <vector>

#include <sys/stat.h>

namespace kr {

class CallerRights
{
public:
    explicit CallerRights(const ClientIdentity &who);

    bool isRoot() const { return m_uid == 0; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    // The user's groups, the primary one included, each once.
    const std::vector<gid_t> &groups() const { return m_groups; }
    // The group a new entry in `folder` gets for this user: the folder's
    // own with the set-group-id bit, else the user's primary group.
    gid_t groupForNewEntry(const struct stat &folder) const;

    bool mayRead(const struct stat &st) const { return permits(st, S_IRUSR); }
    bool mayWrite(const struct stat &st) const { return permits(st, S_IWUSR); }
    bool maySearch(const struct stat &st) const { return permits(st, S_IXUSR); }
    // May the user add or remove entries in the folder?
    bool mayChangeFolder(const struct stat &folder) const
    {
        return S_ISDIR(folder.st_mode) && mayWrite(folder) && maySearch(folder);
    }
    // May the user remove `entry` from `folder` (write and search on the
    // folder; in a sticky folder only the owner of the entry or folder)?
    bool mayRemoveEntry(const struct stat &folder, const struct stat &entry) const;

private:
    bool permits(const struct stat &st, mode_t ownerBit) const;

    uid_t m_uid;
    gid_t m_gid;
    std::vector<gid_t> m_groups;
};

// Whether the client is root or, by the groups its process had as it
// connected, a member of the administrators' group: the installer helper's
// setting "AdministratorsGroup" (in its settings file beside the daemon's,
// taken only when root alone can change it), by default "sudo".
bool isAdministrator(const ClientIdentity &who);

// The components of an absolute path; false for a relative path, for "/"
// itself, and for "." or ".." components (empty ones from "//" are
// skipped).
bool splitAbsolutePath(const std::string &path, std::vector<std::string> &components);

// Opens the folder that holds the last component of `path` (O_PATH, no
// link followed on the way) and answers that component's name in `leaf`.
// With `rights`, every folder on the way must be searchable by the user.
// 0 or an errno (EINVAL for a path splitAbsolutePath refuses, ELOOP or
// ENOTDIR for a link on the way, EACCES).
int openParentFolder(const std::string &path,
                     const CallerRights *rights,
                     UniqueFd &parent,
                     std::string &leaf);

// Opens `path` itself as a folder (O_PATH, no link followed); with
// `rights` it must be searchable on the way and itself. 0 or an errno.
int openFolderNoFollow(const std::string &path, const CallerRights *rights, UniqueFd &folder);

// Opens the regular file `path` for the user: the folders on the way as
// openParentFolder walks them (for root as the kernel reaches them: root may
// work anywhere), the file itself with O_NOFOLLOW and O_NONBLOCK (a pipe or
// device never blocks the opener and is refused with EINVAL), and the
// user's right to read it (with `write`, to read and write it) judged on
// the descriptor that is answered. 0 or an errno.
int openCallerFile(const std::string &path, const CallerRights &rights, bool write, UniqueFd &file);

// Removes `name` in `parent`: a folder with everything below it, anything
// else with unlink; links are removed, never followed. With `rights`, every
// folder must be readable and changeable by the user and every entry
// removable by the user, or the removal stops with EACCES. Stops at the
// first failure (what was removed stays removed). 0 or an errno.
int removeTreeAt(int parent, const std::string &name, const CallerRights *rights);

// Removes `name` in `parent` as removeTreeAt does without rights, staying
// on the file system `name` is on: a mount point below stops the removal
// with EXDEV, and nothing on the mounted file system is touched.
int removeTreeOnDeviceAt(int parent, const std::string &name);

} // namespace kr
