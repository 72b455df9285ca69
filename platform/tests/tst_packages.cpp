/*
 * Checks two separate helpers: the test that decides whether a folder is a package, and the CRC-64
 * checksum. Package detection is tried on bare names, then on real entries in a temporary folder.
 * The checksum is held against a known value and against a slow bitwise model inside the test, so
 * the table-driven form is judged by independent code.
 */
#include "platform/crc64.h"
#include "platform/fileio.h"
#include "platform/packages.h"
#include "testutil.h"

#include <vector>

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
    // The target is a real package folder, so a check that followed symlinks would answer true
    // here.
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
    // The running form takes the finished value of the piece before it, starting from 0.
    EXPECT_EQ(crc64weUpdate(crc64weUpdate(0, "1234", 4), "56789", 5), 0x62EC59E3F1A4F00Aull);
    EXPECT_EQ(crc64we(""), 0u);
}

// The table-driven form, eight bytes per step, agrees with the polynomial
// taken bit by bit for every length and split around the step size.
TEST(Packages, Crc64WeEqualsBitwiseFormAtEveryLengthAndSplit)
{
    auto bitwise = [](const unsigned char *p, size_t n) {
        uint64_t crc = ~uint64_t(0);
        for (size_t i = 0; i < n; ++i) {
            // Bytes enter at the top and bits leave from the top. Start and end are both inverted,
            // so no input gives 0.
            crc ^= uint64_t(p[i]) << 56;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 63) ? (crc << 1) ^ 0x42F0E1EBA9EA3693ull : crc << 1;
        }
        return ~crc;
    };
    std::vector<unsigned char> data(200);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (unsigned char &b : data) {
        // The seed is fixed, so a failing length fails again on the next run.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<unsigned char>(x);
    }
    for (size_t n = 0; n <= data.size(); ++n) {
        const uint64_t expected = bitwise(data.data(), n);
        ASSERT_EQ(crc64weUpdate(0, data.data(), n), expected) << n;
        for (size_t split : {size_t(1), size_t(3), size_t(8), size_t(13)}) {
            // Both parts must hold data: for n = 8 only the splits 1 and 3 are tried.
            if (split >= n)
                continue;
            ASSERT_EQ(
                crc64weUpdate(crc64weUpdate(0, data.data(), split), data.data() + split, n - split),
                expected)
                << n << " split at " << split;
        }
    }
}
