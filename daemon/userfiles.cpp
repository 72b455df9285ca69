/*
 * Judges from mode bits whether a client's user could read or write a path, and sets up a link to
 * the daemon's log folder in that user's home. Both checks gather the client's group ids and test
 * one stat result at a time; the write check reuses the read check for the folder holding the
 * path. They only answer at the moment of the call and open nothing. The link work runs in a
 * forked child that takes on the user's ids before it touches the home folder.
 */
#include "daemon/userfiles.h"

#include "daemon/devicequeue.h"
#include "platform/paths.h"
#include "platform/strings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr {

namespace {

// The peer process's own groups, as it connected.
std::vector<gid_t> groupsOf(const ClientIdentity &who)
{
    std::vector<gid_t> groups{who.gid};
    groups.insert(groups.end(), who.groups.begin(), who.groups.end());
    return groups;
}

bool permits(const struct stat &st,
             const ClientIdentity &who,
             const std::vector<gid_t> &groups,
             mode_t ownerBit)
{
    // The first class that matches decides alone, as in the kernel: an owner facing mode 0077 is
    // refused although group and others have the bit. Shifting by 3 and 6 turns 0400 into 0040 and
    // 0004.
    if (st.st_uid == who.uid)
        return st.st_mode & ownerBit;
    for (gid_t g : groups)
        if (g == st.st_gid)
            return st.st_mode & (ownerBit >> 3);
    return st.st_mode & (ownerBit >> 6);
}

} // namespace

bool callerMayRead(const ClientIdentity &who, const std::string &path)
{
    if (who.uid == 0)
        return true;
    if (path.empty() || path[0] != '/')
        return false;
    char resolved[PATH_MAX];
    // Links are resolved first, so the folders tested below are those of the real location; a path
    // that does not exist is refused.
    if (!::realpath(path.c_str(), resolved))
        return false;
    const auto groups = groupsOf(who);
    const std::string full = resolved;
    // Every folder on the way must be searchable.
    for (size_t slash = 0; slash != std::string::npos && slash < full.size();
         slash = full.find('/', slash + 1)) {
        // For "/a/b/c" this tests "/", "/a" and "/a/b"; the last component needs the read bit
        // instead.
        const std::string dir = slash == 0 ? "/" : full.substr(0, slash);
        struct stat st
        {};
        if (::stat(dir.c_str(), &st) != 0 || !permits(st, who, groups, S_IXUSR))
            return false;
    }
    struct stat st
    {};
    return ::stat(full.c_str(), &st) == 0 && permits(st, who, groups, S_IRUSR);
}

bool callerMayWrite(const ClientIdentity &who, const std::string &path)
{
    if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos
        || path.ends_with("/.."))
        return false;
    struct stat st
    {};
    // lstat sees a link itself, not its target, so the type test below can refuse it, for root
    // too.
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return false;
    if (who.uid == 0)
        return true;
    const std::string folder = paths::dirName(path);
    if (!callerMayRead(who, folder))
        return false;
    const auto groups = groupsOf(who);
    struct stat dir
    {};
    // The read check covered search on the folders above and read on this one, so its own search
    // bit is still to be tested.
    if (::stat(folder.c_str(), &dir) != 0 || !permits(dir, who, groups, S_IWUSR)
        || !permits(dir, who, groups, S_IXUSR))
        return false;
    return !exists || permits(st, who, groups, S_IWUSR);
}

void linkLogFolderForUser(const ClientIdentity &who)
{
    static std::set<uid_t> done;
    // An empty home returns before the insert, so a later call with a home can still do the work.
    if (who.home.empty() || !done.insert(who.uid).second)
        return;
    // Everything the child needs is prepared before the fork.
    const std::string logFolder = paths::daemonLogFolder();
    std::vector<std::string> folders;
    std::string folder = who.home;
    for (const char *piece : {".local", "state", "korvane"}) {
        // Each level is kept, parents first, because mkdir makes one level at a time.
        folder = paths::join(folder, piece);
        folders.push_back(folder);
    }
    const std::string link = paths::join(folder, "Korvane");
    const pid_t pid = ::fork();
    if (pid != 0) {
        // The child works in the user's folders, where the user can hold
        // up every step (a stopped FUSE volume of its own): it is waited
        // for on the user's queue, never here.
        if (pid > 0)
            (void) devicequeue::run(devicequeue::queueForUser(who.uid), nullptr, [pid] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            });
        return;
    }
    // The child: only system calls from here on.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0
        || ::setresuid(who.uid, who.uid, who.uid) != 0)
        ::_exit(1);
    for (const std::string &f : folders)
        ::mkdir(f.c_str(), 0700);
    char target[PATH_MAX];
    // readlink adds no terminator, hence the spare byte. A negative result means no link is there,
    // and symlink then fails harmlessly on an existing file.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n >= 0) {
        target[n] = '\0';
        if (::strcasecmp(target, logFolder.c_str()) == 0)
            ::unlink(link.c_str());
    }
    ::symlink(logFolder.c_str(), link.c_str());
    ::_exit(0);
}

} // namespace kr
