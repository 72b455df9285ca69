/*
 * Checks how mounted devices are found, using made-up data: mount lines are parsed straight from
 * text, while the lookups read a table file and a sysfs tree whose paths arrive through
 * MountSources. The fixture keeps both under a temporary directory, so a test rewrites the table
 * with mountInfo() and asks the same question again. Devices are matched by source name or by
 * number, and the tests arrange the table so that just one of the two can succeed.
 */
#include "platform/fileio.h"
#include "tools/common/mounts.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace kr::toolcommon;
namespace fs = std::filesystem;

TEST(MountInfo, ParsesSourcesNumbersAndReadOnlyFlags)
{
    // The number of optional fields before the lone dash varies (one, none, none, two), so the
    // source cannot be found by counting fields from the left. The \040 is the table's octal
    // escape for a space.
    const char *text = "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                       "30 22 7:0 / /mnt/with\\040space ro,nosuid - squashfs /dev/loop0 ro\n"
                       "31 22 7:1 / /mnt/b rw - ext4 /dev/loop1 ro,errors=remount-ro\n"
                       "garbage line\n"
                       "32 22 0:40 / /run rw master:3 shared:9 - tmpfs tmpfs rw\n";
    auto m = parseMountInfo(text);
    // Five lines go in and four come out: the garbage line is skipped without ending the parse, so
    // tmpfs lands at index 3.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].source, "/dev/sda2");
    EXPECT_EQ(m[0].device, makedev(8, 2));
    EXPECT_FALSE(m[0].readOnly);
    EXPECT_EQ(m[1].mountPoint, "/mnt/with space");
    EXPECT_TRUE(m[1].readOnly);
    EXPECT_TRUE(m[2].readOnly); // read-only super block under a read-write mount
    EXPECT_EQ(m[3].source, "tmpfs");
    EXPECT_EQ(m[3].mountPoint, "/run");
}

class MountTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test programs running at the same time out of each other's files.
        m_dir = fs::temp_directory_path() / ("krmounts-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        m_sources.mountInfoPath = (m_dir / "mountinfo").string();
        m_sources.sysfsRoot = (m_dir / "sys").string();
    }
    void TearDown() override { fs::remove_all(m_dir); }
    void mountInfo(const std::string &text)
    {
        // A failed ASSERT returns from this helper alone; the calling test carries on.
        ASSERT_TRUE(kr::writeFileAtomic(m_sources.mountInfoPath, text));
    }
    fs::path m_dir;
    MountSources m_sources;
};

TEST_F(MountTest, MatchesBySourceNameWithTheRawFormDropped)
{
    std::string dev = "/dev/krtest-nosuchdisk1";
    mountInfo("30 22 250:1 / /mnt/a ro - hfsplus " + dev + " ro\n");
    EXPECT_TRUE(isDeviceMounted(dev, m_sources));
    EXPECT_FALSE(isDeviceMountedReadWrite(dev, m_sources)); // read-only mount does not count
    // Dropping the r from rkrtest-nosuchdisk1 gives the name in the table.
    EXPECT_TRUE(isDeviceMounted("/dev/rkrtest-nosuchdisk1", m_sources));
    EXPECT_FALSE(isDeviceMounted("/dev/krtest-nosuchdisk2", m_sources));
    mountInfo("30 22 250:1 / /mnt/a rw - hfsplus " + dev + " rw\n");
    EXPECT_TRUE(isDeviceMountedReadWrite(dev, m_sources));
    m_sources.mountInfoPath = (m_dir / "missing").string();
    EXPECT_FALSE(isDeviceMounted(dev, m_sources)); // unreadable table: nothing mounted
}

TEST_F(MountTest, AWholeDiskIsMountedWhenOneOfItsPartitionsIs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    // A node for 7:200 (never opened) and a sysfs tree in which it has one
    // partition, 259:77.
    std::string node = (m_dir / "disk").string();
    // The node's number must equal the 7:200 directory name below, as the table lines give other
    // source names and leave the number as the only match.
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    fs::path disk = fs::path(m_sources.sysfsRoot) / "dev/block/7:200";
    fs::create_directories(disk / "disk1p1");
    ASSERT_TRUE(kr::writeFileAtomic((disk / "disk1p1/partition").string(), std::string("1\n")));
    ASSERT_TRUE(kr::writeFileAtomic((disk / "disk1p1/dev").string(), std::string("259:77\n")));
    fs::create_directories(disk / "queue"); // not a partition: no "partition" file

    // Two entries: the disk itself and disk1p1.
    EXPECT_EQ(deviceAndPartitions(makedev(7, 200), m_sources.sysfsRoot).size(), 2u);
    mountInfo("40 22 259:77 / /mnt/p rw - ext4 /dev/other-name rw\n");
    EXPECT_TRUE(isDeviceMountedReadWrite(node, m_sources));
    mountInfo("40 22 259:77 / /mnt/p ro - ext4 /dev/other-name ro\n");
    EXPECT_FALSE(isDeviceMountedReadWrite(node, m_sources));
    EXPECT_TRUE(isDeviceMounted(node, m_sources));
    mountInfo("40 22 7:200 / /mnt/d rw - ext4 /dev/x rw\n");
    EXPECT_TRUE(isDeviceMounted(node, m_sources));
    // 7:201 is neither the disk (7:200) nor its partition (259:77), so a neighbouring minor number
    // must not match.
    mountInfo("40 22 7:201 / /mnt/d rw - ext4 /dev/x rw\n");
    EXPECT_FALSE(isDeviceMounted(node, m_sources));
}

TEST_F(MountTest, DeviceNamesForMountedPaths)
{
    struct stat st
    {};
    ASSERT_EQ(::stat(m_dir.c_str(), &st), 0);
    // The directory's real device number goes into the table, so the lookup finds this line
    // although its mount point is /somewhere.
    mountInfo("50 22 " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))
              + " / /somewhere rw - ext4 /dev/disk2s1 rw\n");
    EXPECT_EQ(devicePathForMount(m_dir.string(), m_sources), "/dev/disk2s1");
    EXPECT_EQ(rawDeviceForPath(m_dir.string(), m_sources), "/dev/disk2s1"); // raw node is the node
    EXPECT_EQ(rawDeviceForPath("/dev/disk2s1", m_sources), "/dev/disk2s1");
    // A path that does not exist comes back unchanged.
    EXPECT_EQ(devicePathForMount("/no/such/path", m_sources), "/no/such/path");
    EXPECT_EQ(resolveDeviceNode("/dev/rkrtest-nosuchdisk"), "/dev/krtest-nosuchdisk");
    EXPECT_EQ(resolveDeviceNode("/dev/null"), "/dev/null");
}
