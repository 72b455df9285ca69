/*
 * Recognizes package folders by a known extension or by a regular Contents/Info.plist inside. The
 * name test looks at text alone, while the folder tests first require an existing directory.
 */
#include "platform/packages.h"

#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

namespace kr {

bool isPackageName(const std::string &name)
{
    static const char *const kExtensions[]
        = {".app", ".bundle", ".framework", ".plugin", ".kext", ".pkg"};
    for (const char *ext : kExtensions) {
        const size_t n = std::strlen(ext);
        // The strict size test demands something before the extension: "Foo.APP" matches, a bare
        // ".app" does not.
        if (name.size() > n && ::strcasecmp(name.c_str() + name.size() - n, ext) == 0)
            return true;
    }
    return false;
}

bool isPackageFolderAt(int folder, const std::string &name)
{
    struct stat st
    {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Tests the last path component alone, so "a/b.app" is judged as "b.app".
    if (isPackageName(name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1)))
        return true;
    const std::string info = name + "/Contents/Info.plist";
    return ::fstatat(folder, info.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool isPackageFolder(const std::string &path)
{
    return isPackageFolderAt(AT_FDCWD, path);
}

} // namespace kr
