/*
 * Checks the basic platform pieces: results that carry a value or an error, folder paths, the
 * administrators' group setting, UUIDs and file access. Several tests steer the code through
 * environment variables, which belong to the whole process, so KORVANE_ROOT and XDG_CONFIG_HOME
 * are unset again at the end of the tests that set them. The file tests work on real files under
 * temporary names, and the group test also changes their owner.
 */
#include "platform/administrators.h"
#include "platform/error.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/uuid.h"
#include "platform/value.h"
#include "testutil.h"

#include <cstdlib>
#include <set>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;

TEST(Result, CarriesValueOrError)
{
    Result<int> good = 7;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    Result<int> bad = Error::posix(ENOENT, {}, "/nowhere");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().isPosix(ENOENT));
    // The fallback is answered only in place of a missing value.
    EXPECT_EQ(bad.valueOr(3), 3);
    EXPECT_NE(bad.error().describe().find("/nowhere"), std::string::npos);
}

TEST(Paths, SystemPathsTakeThePrefix)
{
    ::setenv("KORVANE_ROOT", "/tmp/krroot/", 1);
    // The prefix ends in a slash, yet the joined path must hold just one at the seam.
    EXPECT_EQ(paths::sharedSupportFolder(), "/tmp/krroot/var/lib/korvane");
    EXPECT_EQ(paths::runtimeFolder(), "/tmp/krroot/run/korvaned");
    ::unsetenv("KORVANE_ROOT");
    // With the variable gone the plain system path must return, so a prefix remembered from the
    // calls above would fail here.
    EXPECT_EQ(paths::daemonLogFolder(), "/var/log/korvane");
}

// The administrators' group comes from the installer helper's settings only
// while root alone can change that file.
TEST(Administrators, TheSettingCountsOnlyWhileRootAloneCanChangeIt)
{
    // Changing a file's owner to another user, and back to root, needs root's rights.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the setting's file must belong to root";
    test::TempDir root;
    ::setenv("KORVANE_ROOT", root.path().c_str(), 1);
    // Asked for only after KORVANE_ROOT is set, so that what is written, given away and unlinked
    // below lies in the temporary folder and not in the real settings.
    const std::string folder = paths::systemSettingsFolder();
    const std::string file = paths::join(folder, kVedurSettingsName);
    ASSERT_TRUE(makeDirectories(folder).ok());
    // The file names "wheel" while the fallback is "sudo", so the group that comes back shows
    // whether the file was used.
    const std::string named
        = *encodeXmlPlist(Value::dictionary({{kAdministratorsGroupKey, Value("wheel")}}));
    struct Case
    {
        const char *what;
        std::string text;
        mode_t mode;
        uid_t owner;
        const char *group;
        // True when the file was passed over because of its owner or mode. A file that is merely
        // empty of the setting or unreadable as a list also falls back to "sudo", but with this
        // false.
        bool ignored;
    };
    const std::vector<Case> cases = {
        {"root's own", named, 0644, 0, "wheel", false},
        {"group-writable", named, 0664, 0, "sudo", true},
        {"writable by others", named, 0646, 0, "sudo", true},
        {"another owner", named, 0644, 65534, "sudo", true},
        {"no group named", *encodeXmlPlist(Value::dictionary({})), 0644, 0, "sudo", false},
        {"not a list of settings", "garbage", 0644, 0, "sudo", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeFileAtomic(file, c.text, c.mode).ok());
        // chmod is not subject to the umask, so the file has exactly the row's mode whatever the
        // write left. Under a umask of 022, a file created with 0664 would end as 0644 and the row
        // would test nothing.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        const AdministratorsSetting setting = readAdministratorsSetting();
        EXPECT_EQ(setting.group, c.group);
        EXPECT_EQ(setting.unsafeFileIgnored, c.ignored);
        // Back to root, so that one row's owner does not carry over into the next.
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    }
    // A link in the file's place is not followed, nor is a missing file a fault.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_EQ(administratorsGroupName(), "sudo");
    // The link's target names "wheel", so the answer "sudo" shows that its content was not taken.
    const std::string elsewhere = root.path() + "/elsewhere.plist";
    ASSERT_TRUE(writeFileAtomic(elsewhere, named).ok());
    ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
    EXPECT_EQ(administratorsGroupName(), "sudo");
    ::unsetenv("KORVANE_ROOT");
}

TEST(Paths, XdgFoldersIgnoreRelativeValues)
{
    ::setenv("HOME", "/home/u", 1);
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    // A relative value counts as unset, which leaves the default of .config under HOME.
    EXPECT_EQ(paths::preferencesFolder(), "/home/u/.config/quenmoor");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(paths::preferencesFolder(), "/cfg/quenmoor");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Paths, JoinAndSplit)
{
    // Joining leaves one slash between the parts, whether neither or both bring one, and an empty
    // part adds no slash.
    struct Case
    {
        const char *a, *b, *joined;
    } cases[] = {{"/", "x", "/x"}, {"/a/", "/b", "/a/b"}, {"", "b", "b"}, {"a", "", "a"}};
    for (const auto &c : cases)
        EXPECT_EQ(paths::join(c.a, c.b), c.joined) << c.a << " + " << c.b;
    EXPECT_EQ(paths::baseName("/a/b/"), "b");
    EXPECT_EQ(paths::dirName("/a/b"), "/a");
    // The parent of a top-level entry is the root itself, and a bare name lies in the current
    // folder, ".".
    EXPECT_EQ(paths::dirName("/a"), "/");
    EXPECT_EQ(paths::dirName("a"), ".");
}

TEST(Paths, DeviceFolderIsReadLexically)
{
    // The answer comes from the text alone, so none of these paths has to exist. Doubled slashes,
    // "." and ".." are resolved first: "/tmp/../dev/sda" is inside and "/dev/../tmp/disk.img" is
    // not. "/device/x" guards against comparing a bare prefix, and the folder itself does not
    // count as inside.
    struct Case
    {
        const char *path;
        bool inside;
    } cases[] = {
        {"/dev/loop3p1", true},
        {"/dev/disk/by-id/x", true},
        {"//dev/./loop0", true},
        {"/tmp/../dev/sda", true},
        {"/dev", false},
        {"/dev/", false},
        {"/dev/../tmp/disk.img", false},
        {"/device/x", false},
        {"/tmp/dev/loop0", false},
        {"dev/loop0", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(paths::inDeviceFolder(c.path), c.inside) << c.path;
}

TEST(Uuid, RoundTripsAndIsVersion4)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid u = Uuid::random();
        std::string text = u.toString();
        // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds
        // the version.
        EXPECT_EQ(text[14], '4');
        auto back = Uuid::parse(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, u);
        EXPECT_EQ(Uuid::parse(u.toLowerString()), u);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_FALSE(Uuid::parse("not-a-uuid"));
    // 36 characters, the right length for a UUID, but without hyphens, so a check of the length
    // alone is not enough.
    EXPECT_FALSE(Uuid::parse("0123456789ABCDEF0123456789ABCDEF0123"));
    // The all-zero UUID is a valid text; parsing succeeds and isNull() tells it apart.
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->isNull());
}

TEST(FileIo, AtomicWriteReplacesWholeFile)
{
    char dir[] = "/tmp/kr-fileio-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    // Two levels of folders are missing, and makeDirectories has to create both.
    std::string path = std::string(dir) + "/deep/er/file.txt";
    ASSERT_TRUE(makeDirectories(paths::dirName(path)).ok());
    ASSERT_TRUE(writeFileAtomic(path, std::string("first version, long")).ok());
    // Shorter than the first text on purpose: overwriting in place without truncating would leave
    // the old tail behind "second". The mode must also be that of the latest write.
    ASSERT_TRUE(writeFileAtomic(path, std::string("second"), 0600).ok());
    auto text = readFileText(path);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "second");
    struct stat st
    {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(readFileText(std::string(dir) + "/missing").ok());
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(FileIo, ShortFileReadStopsAtEnd)
{
    char path[] = "/tmp/kr-short-XXXXXX";
    int raw = ::mkstemp(path);
    ASSERT_GE(raw, 0);
    UniqueFd fd(raw);
    // Writing 3 bytes at offset 10 leaves a gap that reads as zeros, so the file is 13 bytes long.
    // The read asks for 64 and must answer 13 as a success, not an error.
    ASSERT_TRUE(pwriteFull(fd.get(), "abc", 3, 10).ok());
    char buf[64];
    auto n = preadFull(fd.get(), buf, sizeof buf, 0);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 13u);
    ::unlink(path);
}
