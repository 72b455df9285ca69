/*
 * Walks from the path up to "/" with lstat; the first component that fails a check or cannot be
 * examined makes the answer false.
 */
#include "shell/trustedfolder.h"

#include "platform/paths.h"

#include <sys/stat.h>

namespace kr::shell {

bool isTrustedFolder(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return false;
    std::string current = path;
    // With a trailing slash lstat would follow a link, so "/link/" would be judged as its target.
    while (current.size() > 1 && current.back() == '/')
        current.pop_back();
    bool leaf = true;
    for (;;) {
        struct stat st
        {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
            return false;
        // Sticky stops others replacing root's entry, not adding their own: /tmp (1777) passes as
        // a parent, never as the leaf.
        const bool sticky = !leaf && (st.st_mode & S_ISVTX);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky)
            return false;
        if (current == "/")
            return true;
        leaf = false;
        current = paths::dirName(current);
        if (current.empty())
            current = "/";
    }
}

} // namespace kr::shell
