// The options of the daemon's mounts per file-system type, and the
// allow-list that holds every mount: what each type is mounted with, and
// what no mount of it may carry.

#include "daemon/mountoptions.h"

#include <gtest/gtest.h>

using namespace kr;

namespace {

TEST(MountOptions, EachTypeIsMountedWithItsOwnOptionsOnly)
{
    const struct
    {
        const char *type;
        MountOptionList options;
    } kernel[] = {
        // A damaged volume turns read-only, whatever its superblock asks.
        {"ext2", {"errors=remount-ro"}},
        {"ext3", {"errors=remount-ro"}},
        {"ext4", {"errors=remount-ro"}},
        // No owners on the volume: the caller owns every file.
        {"vfat", {"uid=1000", "gid=100"}},
        {"exfat", {"uid=1000", "gid=100"}},
        {"ntfs3", {"uid=1000", "gid=100"}},
        {"xfs", {}},
        {"btrfs", {}},
        {"iso9660", {}},
    };
    for (const auto &c : kernel) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(kernelMountOptions(c.type, 1000, 100), c.options);
        EXPECT_EQ(optionOutsideAllowList(c.type, false, c.options), std::nullopt);
    }
    const MountOptionList exfat = fuseMountOptions("exfat", "/dev/sdb1", 1000, 100);
    EXPECT_EQ(joinMountOptions(exfat), "nosuid,nodev,uid=1000,gid=100");
    EXPECT_EQ(optionOutsideAllowList("exfat", true, exfat), std::nullopt);
    const MountOptionList vfat = fuseMountOptions("vfat", "/dev/loop3p1", 1000, 100);
    EXPECT_EQ(joinMountOptions(vfat),
              "ro,nosuid,nodev,allow_other,default_permissions,fsname=/dev/loop3p1,subtype=vfat,"
              "uid=1000,gid=100");
    EXPECT_EQ(optionOutsideAllowList("vfat", true, vfat), std::nullopt);
}

TEST(MountOptions, OptionsOutsideTheTypesListAreRefused)
{
    const struct
    {
        const char *type;
        bool fuse;
        MountOptionList options;
        const char *refused;
    } cases[] = {
        {"ext4", false, {"errors=panic"}, "errors=panic"},
        {"ext4", false, {"errors=remount-ro", "errors=continue"}, "errors=continue"},
        {"ext3", false, {"journal_path=/dev/sda"}, "journal_path=/dev/sda"},
        {"ext2", false, {"debug"}, "debug"},
        // Owner options belong to file systems without owners.
        {"ext4", false, {"uid=0"}, "uid=0"},
        {"xfs", false, {"uid=1000"}, "uid=1000"},
        {"vfat", false, {"uid=0,suid"}, "uid=0,suid"},
        {"vfat", false, {"uid=x"}, "uid=x"},
        {"vfat", false, {"uid="}, "uid="},
        {"vfat", false, {""}, ""},
        {"exfat", false, {"uid=1000", "umask=0"}, "umask=0"},
        // The kernel's options are not the FUSE program's, nor the other way.
        {"exfat", true, {"allow_other"}, "allow_other"},
        {"vfat", true, {"rw"}, "rw"},
        {"vfat", true, {"fsname=/dev/sdb1,suid"}, "fsname=/dev/sdb1,suid"},
        {"vfat", true, {"fsname=/etc/passwd"}, "fsname=/etc/passwd"},
        {"vfat", true, {"subtype=ext4"}, "subtype=ext4"},
        {"vfat", false, {"allow_other"}, "allow_other"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.fuse ? " (FUSE) " : " ")
                     + joinMountOptions(c.options));
        EXPECT_EQ(optionOutsideAllowList(c.type, c.fuse, c.options), std::string(c.refused));
    }
}

} // namespace
