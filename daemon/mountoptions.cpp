/*
 * Builds the option list of a mount from its file-system type and checks such a list against a
 * fixed table. Two builders give the options, one for kernel mounts and one for FUSE programs; the
 * checker picks the table row by type and by that same kernel or FUSE choice, and returns the
 * first option the row does not cover. The builders do not call the checker, so a new option must
 * be added both to a builder and to the matching row, or the check refuses it.
 */
#include "daemon/mountoptions.h"

#include <algorithm>

namespace kr {

namespace {

bool isExt(const std::string &type)
{
    return type == "ext2" || type == "ext3" || type == "ext4";
}

// File systems without owners: the caller owns every file.
bool takesOwnerOptions(const std::string &type)
{
    return type == "vfat" || type == "exfat" || type == "ntfs3";
}

// A type's list. An entry is the option itself or, ending in "=", a key
// whose value is a number ("fsname=": a device node's path).
struct TypeList
{
    const char *type;
    bool fuse;
    std::vector<std::string> allowed;
};

const std::vector<TypeList> &allowLists()
{
    // A type may have two rows, as exfat does, told apart by the fuse flag: "nosuid" passes for
    // exfat through FUSE but not for its kernel mount. Entries must not be empty, since
    // optionMatches looks at their last character.
    static const std::vector<TypeList> lists = {
        {"ext2", false, {"errors=remount-ro"}},
        {"ext3", false, {"errors=remount-ro"}},
        {"ext4", false, {"errors=remount-ro"}},
        {"vfat", false, {"uid=", "gid="}},
        {"exfat", false, {"uid=", "gid="}},
        {"ntfs3", false, {"uid=", "gid="}},
        {"exfat", true, {"nosuid", "nodev", "uid=", "gid="}},
        {"vfat",
         true,
         {"ro",
          "nosuid",
          "nodev",
          "allow_other",
          "default_permissions",
          "fsname=",
          "subtype=vfat",
          "uid=",
          "gid="}},
    };
    return lists;
}

bool isNumber(const std::string &text)
{
    // Ten digits are enough for the largest 32-bit id, 4294967295. A sign, a space or an empty
    // value is refused.
    return !text.empty() && text.size() <= 10
           && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A device node's path as the daemon names devices: "/dev/" and a name of
// letters, digits, "_" and "-".
bool isDevicePath(const std::string &text)
{
    const std::string prefix = "/dev/";
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(text.begin() + long(prefix.size()), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || c == '_' || c == '-';
    });
}

bool optionMatches(const std::string &allowed, const std::string &option)
{
    // "subtype=vfat" does not end in "=", so it must match whole; "uid=" is a key, so "uid=1000"
    // leaves "1000" to be checked as a number.
    if (allowed.back() != '=')
        return option == allowed;
    if (option.compare(0, allowed.size(), allowed) != 0)
        return false;
    const std::string value = option.substr(allowed.size());
    return allowed == "fsname=" ? isDevicePath(value) : isNumber(value);
}

} // namespace

MountOptionList kernelMountOptions(const std::string &type, uid_t uid, gid_t gid)
{
    if (isExt(type))
        return {"errors=remount-ro"};
    if (takesOwnerOptions(type))
        return {"uid=" + std::to_string(uid), "gid=" + std::to_string(gid)};
    return {};
}

MountOptionList
fuseMountOptions(const std::string &type, const std::string &devicePath, uid_t uid, gid_t gid)
{
    const std::string owner[] = {"uid=" + std::to_string(uid), "gid=" + std::to_string(gid)};
    if (type == "exfat")
        return {"nosuid", "nodev", owner[0], owner[1]};
    // fusefat's writing is experimental: FAT volumes are mounted read-only
    // through it.
    return {"ro",
            "nosuid",
            "nodev",
            "allow_other",
            "default_permissions",
            "fsname=" + devicePath,
            "subtype=vfat",
            owner[0],
            owner[1]};
}

std::optional<std::string>
optionOutsideAllowList(const std::string &type, bool fuse, const MountOptionList &options)
{
    // A type without a row keeps this empty list: every option is then refused, while an empty
    // option list still passes.
    static const std::vector<std::string> none;
    const std::vector<std::string> *allowed = &none;
    for (const TypeList &list : allowLists())
        if (list.type == type && list.fuse == fuse)
            allowed = &list.allowed;
    for (const std::string &option : options) {
        // A comma would turn one checked option into two once the list is joined.
        if (option.empty() || option.find(',') != std::string::npos
            || std::none_of(allowed->begin(), allowed->end(), [&](const std::string &entry) {
                   return optionMatches(entry, option);
               }))
            return option;
    }
    return std::nullopt;
}

std::string joinMountOptions(const MountOptionList &options)
{
    std::string joined;
    for (const std::string &option : options)
        joined += (joined.empty() ? "" : ",") + option;
    return joined;
}

} // namespace kr
