/*
 * Decides from owners, mode bits and mount flags whether root may rely on a path, walking from the
 * resolved item up to "/"; a system call that fails answers false.
 */
#include "platform/trustedpath.h"

#include "platform/paths.h"

#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace kr {

bool isTrustedPath(const std::string &path, bool followLink)
{
    if (path.empty() || path[0] != '/')
        return false;
    struct stat item
    {};
    // Must look at the path as given, since after realpath no link is left to see.
    if (!followLink && (::lstat(path.c_str(), &item) != 0 || S_ISLNK(item.st_mode)))
        return false;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return false;
    std::string p = resolved;
    // The sticky exception holds only above the item: /tmp with mode 1777 passes as a parent but
    // not as the item.
    bool leaf = true;
    for (;;) {
        struct stat st
        {};
        if (::stat(p.c_str(), &st) != 0 || st.st_uid != 0)
            return false;
        const bool stickyFolder = !leaf && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !stickyFolder)
            return false;
        leaf = false;
        if (p == "/")
            return true;
        p = paths::dirName(p);
        if (p.empty() || p == ".")
            return false;
    }
}

bool isOnTrustedFileSystem(const std::string &path)
{
    struct statvfs fs
    {};
    return ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & (ST_NOSUID | ST_NODEV)) == 0;
}

} // namespace kr
