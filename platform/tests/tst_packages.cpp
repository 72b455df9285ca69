#include "platform/crc64.h"
#include "platform/fileio.h"
#include "platform/packages.h"
#include "testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

TEST(Packages, NamesAndInfoPlistsMakePackages)
{
    for (const char *name : {"A.app", "b.BUNDLE", "c.Framework", "d.plugin", "e.kext", "f.pkg"})
        EXPECT_TRUE(isPackageName(name)) << name;
    for (const char *name : {".app", "app", "a.apps", "a.app.old", "a.dmg", ""})
        EXPECT_FALSE(isPackageName(name)) << name;

    TempDir dir;
    ASSERT_TRUE(makeDirectories(dir / "Tool.app").ok());
    ASSERT_TRUE(makeDirectories(dir / "plain/Contents").ok());
    ASSERT_TRUE(writeFileAtomic(dir / "plain/Contents/Info.plist", "<plist/>").ok());
    ASSERT_TRUE(makeDirectories(dir / "other/Contents").ok());
    ASSERT_TRUE(writeFileAtomic(dir / "file.app", "x").ok());
    ASSERT_EQ(::symlink("Tool.app", (dir / "link.app").c_str()), 0);
    struct Case
    {
        const char *name;
        bool package;
    } const cases[] = {{"Tool.app", true},
                       {"plain", true},
                       {"other", false},
                       {"file.app", false},
                       {"link.app", false},
                       {"missing.app", false}};
    for (const Case &c : cases) {
        EXPECT_EQ(isPackageFolder(dir / c.name), c.package) << c.name;
        EXPECT_EQ(isPackageFolderAt(AT_FDCWD, dir / c.name), c.package) << c.name;
    }
}

TEST(Packages, Crc64WeCheckValueAndRunningForm)
{
    EXPECT_EQ(crc64we("123456789"), 0x62EC59E3F1A4F00Aull);
    EXPECT_EQ(crc64weUpdate(crc64weUpdate(0, "1234", 4), "56789", 5), 0x62EC59E3F1A4F00Aull);
    EXPECT_EQ(crc64we(""), 0u);
}
