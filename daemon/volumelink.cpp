#include "daemon/volumelink.h"

#include "daemon/callerrights.h"

#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace kr {

namespace {

std::string joined(const std::vector<std::string> &components, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count; ++i)
        path += "/" + components[i];
    return path.empty() ? std::string("/") : path;
}

// The mount an entry lies on (a mount point: the mount on it), as the
// kernel names it; without mount numbers (kernels before 5.8) its device.
struct Place
{
    bool known = false;
    bool byMount = false;
    uint64_t mount = 0;
    uint32_t major = 0, minor = 0;
    bool operator==(const Place &other) const
    {
        if (!known || !other.known || byMount != other.byMount)
            return false;
        return byMount ? mount == other.mount : (major == other.major && minor == other.minor);
    }
};

Place placeOf(int folder, const char *name, int flags)
{
    struct statx st
    {};
    Place place;
    if (::statx(folder,
                name,
                flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                STATX_MNT_ID,
                &st)
        != 0)
        return place;
    place.known = true;
    place.byMount = (st.stx_mask & STATX_MNT_ID) != 0;
    place.mount = st.stx_mnt_id;
    place.major = st.stx_dev_major;
    place.minor = st.stx_dev_minor;
    return place;
}

} // namespace

std::optional<std::string> relativeLinkText(const std::string &linkPath, const std::string &target)
{
    std::vector<std::string> link, to;
    if (!splitAbsolutePath(linkPath, link) || !splitAbsolutePath(target, to) || link == to)
        return std::nullopt;
    // The link's folder is all of its path but the last component.
    const size_t folderDepth = link.size() - 1;
    size_t shared = 0;
    while (shared < folderDepth && shared < to.size() && link[shared] == to[shared])
        ++shared;
    // The target cannot be the link's own folder or one above it: a link
    // to a folder it lies in would lead into itself.
    if (shared == to.size())
        return std::nullopt;
    std::string text;
    for (size_t i = shared; i < folderDepth; ++i)
        text += "../";
    for (size_t i = shared; i < to.size(); ++i)
        text += (i > shared ? "/" : "") + to[i];
    return text;
}

std::string volumeLinkText(int linkFolder, const std::string &linkPath, const std::string &target)
{
    const std::optional<std::string> relative = relativeLinkText(linkPath, target);
    if (!relative)
        return target;
    std::vector<std::string> link, to;
    splitAbsolutePath(linkPath, link);
    splitAbsolutePath(target, to);
    const Place here = placeOf(linkFolder, "", AT_EMPTY_PATH);
    if (!here.known)
        return target;
    const size_t folderDepth = link.size() - 1;
    size_t shared = 0;
    while (shared < folderDepth && shared < to.size() && link[shared] == to[shared])
        ++shared;
    // Up from the link's folder to the shared one, and down to the target.
    for (size_t depth = shared; depth < folderDepth; ++depth)
        if (!(placeOf(AT_FDCWD, joined(link, depth).c_str(), 0) == here))
            return target;
    for (size_t depth = shared + 1; depth <= to.size(); ++depth)
        if (!(placeOf(AT_FDCWD, joined(to, depth).c_str(), 0) == here))
            return target;
    return *relative;
}

} // namespace kr
