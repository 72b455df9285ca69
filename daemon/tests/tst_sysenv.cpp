// The agent's autostart entry in a user's home, and the minimal environment
// under a test root.

#include "daemon/sysenv.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "tests/support/testbed.h"

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

// Neither id is 0 and the two differ, so the checks below can tell a folder given to the user from
// one left to root, and a uid from a gid passed in its place.
constexpr uid_t kUser = 4321;
constexpr gid_t kGroup = 4322;

// Gives a test a temporary home owned by kUser and a support folder holding a copy of the master
// entry; install() works between these two, so no real home is involved.
class BackgroundMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KR_REQUIRE_ROOT();
        ASSERT_TRUE(makeDirectories(m_home));
        // Only the last folder changes hands; the "home" folder above it keeps the owner it was
        // made with.
        ASSERT_EQ(::chown(m_home.c_str(), kUser, kGroup), 0);
        ASSERT_TRUE(makeDirectories(m_support));
        auto master = readFileText(paths::join(KR_DAEMON_RESOURCES, kBackgroundMonitorEntry));
        ASSERT_TRUE(master);
        ASSERT_TRUE(writeFileAtomic(paths::join(m_support, kBackgroundMonitorEntry), *master));
        // Written for this support folder: its alias starts the agent.
        m_master = backgroundMonitorEntryText(*master, m_support);
    }

    bool install() { return installBackgroundMonitorEntry(m_home, kUser, kGroup, m_support); }
    // Spelled out by hand instead of asked from the tested code, so that a change of the install
    // location fails the tests.
    std::string entry() const { return m_home + "/.config/autostart/" + kBackgroundMonitorEntry; }

    // Members are initialised in the order they are declared, so m_dir must stay above the two
    // paths built from it.
    TempDir m_dir;
    std::string m_home = m_dir.file("home/user");
    std::string m_support = m_dir.file("support");
    // The text expected in the home, which is the master after backgroundMonitorEntryText and not
    // the raw file.
    std::string m_master;
};

} // namespace

TEST_F(BackgroundMonitorTest, InstallsARootOwnedValidEntryOnceAndRemovesIt)
{
    ASSERT_TRUE(install());
    struct stat st
    {};
    // lstat does not follow links, so the S_ISREG check is about the entry itself and a link to a
    // regular file would fail it.
    ASSERT_EQ(::lstat(entry().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    // The mask 07777 keeps the setuid, setgid and sticky bits beside the permissions, so a stray
    // special bit fails the check too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readFileText(entry()).valueOr(""), m_master);
    // The folders it made belong to the user.
    struct stat config
    {};
    ASSERT_EQ(::stat((m_home + "/.config").c_str(), &config), 0);
    EXPECT_EQ(config.st_uid, kUser);
    EXPECT_EQ(config.st_gid, kGroup);
    EXPECT_EQ(config.st_mode & 07777, 0700u);
    // A missing validator counts as a failure, not as a skip; ADD_FAILURE does not return, so the
    // rest of the test still runs.
    if (whyNoProgram("desktop-file-validate"))
        ADD_FAILURE() << "desktop-file-validate is missing";
    else {
        auto valid = runCommand("desktop-file-validate " + shellQuote(entry()));
        // The validator must also stay silent: a warning on its standard output fails the check
        // even when it exits with 0.
        EXPECT_TRUE(valid.ok() && valid.out.empty()) << valid.out << valid.err;
    }

    // A second install finds the same contents and copies nothing.
    struct stat again
    {};
    ASSERT_TRUE(install());
    ASSERT_EQ(::lstat(entry().c_str(), &again), 0);
    // A replacement through a new file would show in the inode, a rewrite in place in the
    // modification time, so together they prove that the entry was left alone.
    EXPECT_EQ(again.st_ino, st.st_ino);
    EXPECT_EQ(again.st_mtim.tv_nsec, st.st_mtim.tv_nsec);

    // Other contents are replaced by the master's.
    ASSERT_TRUE(writeFileAtomic(entry(), std::string("[Desktop Entry]\nHidden=true\n")));
    ASSERT_TRUE(install());
    EXPECT_EQ(readFileText(entry()).valueOr(""), m_master);

    uninstallBackgroundMonitorEntry(m_home);
    EXPECT_NE(::lstat(entry().c_str(), &st), 0);
    uninstallBackgroundMonitorEntry(m_home); // nothing left: fine
    // Put together as in entry(), an empty home would give /.config/autostart at the root of the
    // file system, so the call has to refuse.
    EXPECT_FALSE(installBackgroundMonitorEntry("", kUser, kGroup, m_support));
    EXPECT_FALSE(installBackgroundMonitorEntry(m_home, kUser, kGroup, m_dir.file("nothing")));
}

TEST_F(BackgroundMonitorTest, LinksPlantedInTheHomeAreRefusedAndTheirTargetsUntouched)
{
    // A link at .config pointing into a folder the user must not write.
    const std::string victim = m_dir.file("etc");
    // The autostart folder exists already, so an install that followed the link would find a place
    // to write; the refusal cannot come from a missing folder.
    ASSERT_TRUE(makeDirectories(victim + "/autostart"));
    ASSERT_EQ(::symlink(victim.c_str(), (m_home + "/.config").c_str()), 0);
    EXPECT_FALSE(install());
    struct stat st
    {};
    EXPECT_NE(::lstat((victim + "/autostart/" + kBackgroundMonitorEntry).c_str(), &st), 0);
    // The link has to go before the second half can make a real .config folder under the same
    // name.
    ASSERT_EQ(::unlink((m_home + "/.config").c_str()), 0);

    // A link at the entry itself.
    const std::string target = m_dir.file("shadow");
    // Contents and mode are both known, so a write as well as a chmod that went through the link
    // would show in the checks below.
    ASSERT_TRUE(writeFileAtomic(target, std::string("root:secret\n"), 0600));
    ASSERT_TRUE(makeDirectories(m_home + "/.config/autostart"));
    ASSERT_EQ(::symlink(target.c_str(), entry().c_str()), 0);
    EXPECT_FALSE(install());
    EXPECT_EQ(readFileText(target).valueOr(""), "root:secret\n");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(entry().c_str(), &st), 0);
    // A refused install leaves the link as it found it and does not put a regular file in its
    // place.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Uninstalling removes the link, never its target.
    uninstallBackgroundMonitorEntry(m_home);
    EXPECT_NE(::lstat(entry().c_str(), &st), 0);
    EXPECT_EQ(readFileText(target).valueOr(""), "root:secret\n");
}

// The entry names the agent through the alias of the daemon's own support
// folder: as shipped for /var/lib/korvane, rewritten for one below a test
// root, left alone where the folder would need quoting.
TEST(BackgroundMonitorEntry, NamesTheAliasOfTheDaemonsSupportFolder)
{
    // The folder's path stands in two lines, so a plain search and replace over the whole text
    // would be caught: the Exec line may change, the Comment line may not.
    const std::string master = "[Desktop Entry]\nType=Application\n"
                               "Exec=/var/lib/korvane/Korvane.alias/Contents/MacOS/Agent\n"
                               "Comment=see /var/lib/korvane/\n";
    EXPECT_EQ(backgroundMonitorEntryText(master, "/var/lib/korvane"), master);
    // The slash at the end of the folder is not doubled: ".../korvane/" still gives
    // ".../korvane/Korvane.alias".
    EXPECT_EQ(backgroundMonitorEntryText(master, "/tmp/t-1/var/lib/korvane/"),
              "[Desktop Entry]\nType=Application\n"
              "Exec=/tmp/t-1/var/lib/korvane/Korvane.alias/Contents/MacOS/Agent\n"
              "Comment=see /var/lib/korvane/\n");
    // An unquoted space would split the Exec value into two arguments, so the text comes back
    // unchanged.
    EXPECT_EQ(backgroundMonitorEntryText(master, "/tmp/a b/var/lib/korvane"), master);
    // A percent sign opens a field code in an Exec value, so this folder is left out as well.
    EXPECT_EQ(backgroundMonitorEntryText(master, "/tmp/a%b/var/lib/korvane"), master);
}

// --- Minimal environment -----------------------------------------------------

namespace {

// KORVANE_ROOT moves the system paths below a temporary folder, so the machine's own
// default.target stays out of it. It has to be set before a test or SetUp asks for one of those
// paths.
class MinimalSystemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KR_REQUIRE_ROOT();
        ::setenv("KORVANE_ROOT", m_root.path().c_str(), 1);
        ASSERT_TRUE(makeDirectories(m_support));
        auto script = readFileText(paths::join(KR_DAEMON_RESOURCES, kMinimalSystemScript));
        ASSERT_TRUE(script);
        ASSERT_TRUE(writeFileAtomic(paths::join(m_support, kMinimalSystemScript), *script, 0755));
        // The test root starts out empty, and the tests can place their default.target link only
        // in a folder that exists.
        ASSERT_TRUE(makeDirectories(paths::dirName(defaultTargetPath())));
    }
    // The variable belongs to the whole process and would otherwise reach later tests; TearDown
    // also runs when SetUp failed.
    void TearDown() override { ::unsetenv("KORVANE_ROOT"); }

    // Returns the link's own text, or an empty string where there is no link. readlink adds no
    // terminating zero, so the string is built from the returned length.
    static std::string linkOf(const std::string &path)
    {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
        return n < 0 ? std::string() : std::string(buf, size_t(n));
    }
    // Counts a dangling link as existing, which matters because default.target may name a unit
    // that is absent on this machine.
    static bool exists(const std::string &path)
    {
        struct stat st
        {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    TempDir m_root;
    std::string m_support = m_root.file("support");
};

} // namespace

TEST_F(MinimalSystemTest, SetUpPointsAtRescueAndTeardownRestoresTheLinkExactly)
{
    const std::string target = defaultTargetPath();
    const std::string old = "/lib/systemd/system/graphical.target";
    ASSERT_EQ(::symlink(old.c_str(), target.c_str()), 0);

    ASSERT_TRUE(setupMinimalSystem(m_support));
    struct stat st
    {};
    ASSERT_EQ(::lstat(minimalSystemScriptPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The source script was written with 0755, so 0500 shows that set-up sets the mode itself and
    // does not copy it.
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    EXPECT_TRUE(paths::systemPath("/etc/korvane/rc.cdrom") == minimalSystemScriptPath());
    const std::string dropIn = readFileText(minimalSystemDropInPath()).valueOr("");
    // In a systemd drop-in an empty ExecStart= clears the unit's own commands, so it must come
    // before the new one; the leading "-" keeps a failing command from failing the unit. The path
    // carries no test root.
    EXPECT_NE(dropIn.find("ExecStart=\nExecStart=-/etc/korvane/rc.cdrom\n"), std::string::npos)
        << dropIn;
    EXPECT_EQ(linkOf(target), kRescueTarget);

    // A second set-up keeps the first record, not the rescue link.
    ASSERT_TRUE(setupMinimalSystem(m_support));
    // The record is itself a link with the old target. Had the second set-up overwritten it,
    // teardown would "restore" the rescue target.
    EXPECT_EQ(linkOf(defaultTargetBackupPath()), old);
    EXPECT_EQ(linkOf(target), kRescueTarget);

    // The main application's playlist and settings snapshot for the shell
    // go with the environment.
    for (const std::string &file : {actionPlaylistPath(), settingsSnapshotPath()}) {
        EXPECT_EQ(paths::dirName(file), paths::dirName(defaultTargetBackupPath()));
        ASSERT_TRUE(writeFileAtomic(file, std::string("<plist/>"), 0600));
    }
    teardownMinimalSystem();
    EXPECT_EQ(linkOf(target), old);
    EXPECT_FALSE(exists(actionPlaylistPath()));
    EXPECT_FALSE(exists(settingsSnapshotPath()));
    EXPECT_FALSE(exists(minimalSystemScriptPath()));
    EXPECT_FALSE(exists(minimalSystemDropInPath()));
    EXPECT_FALSE(exists(defaultTargetBackupPath()));

    // A teardown without a set-up leaves default.target alone.
    teardownMinimalSystem();
    // With the record gone, teardown must not conclude that there was no link before, or it would
    // delete a default.target that is not its own.
    EXPECT_EQ(linkOf(target), old);
}

// The counterpart of the case above: set-up did run but found no link, so teardown has to remove
// the rescue link instead of restoring one.
TEST_F(MinimalSystemTest, WithoutALinkTeardownLeavesNone)
{
    const std::string target = defaultTargetPath();
    ASSERT_TRUE(setupMinimalSystem(m_support));
    EXPECT_EQ(linkOf(target), kRescueTarget);
    teardownMinimalSystem();
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(minimalSystemScriptPath()));
}

// Without a record teardown could not bring the old link back, so a set-up that cannot write it
// must fail with the link unchanged and no script or drop-in left.
TEST_F(MinimalSystemTest, ABackupThatCannotBeWrittenLeavesTheBootSettingAsItWas)
{
    const std::string target = defaultTargetPath();
    const std::string old = "/lib/systemd/system/multi-user.target";
    ASSERT_EQ(::symlink(old.c_str(), target.c_str()), 0);
    // A file where the record's folder belongs.
    ASSERT_TRUE(makeDirectories(paths::dirName(paths::dirName(defaultTargetBackupPath()))));
    // A regular file in the folder's place stops even root, whom mere permissions would not.
    ASSERT_TRUE(writeFileAtomic(paths::dirName(defaultTargetBackupPath()), std::string("x")));

    EXPECT_FALSE(setupMinimalSystem(m_support));
    EXPECT_EQ(linkOf(target), old);
    EXPECT_FALSE(exists(minimalSystemScriptPath()));
    EXPECT_FALSE(exists(minimalSystemDropInPath()));

    // Without its master script nothing is set up either.
    ASSERT_EQ(::unlink(paths::dirName(defaultTargetBackupPath()).c_str()), 0);
    // The blocking file is gone by now, which leaves the missing script as the reason to fail.
    ASSERT_EQ(::unlink(paths::join(m_support, kMinimalSystemScript).c_str()), 0);
    EXPECT_FALSE(setupMinimalSystem(m_support));
    EXPECT_EQ(linkOf(target), old);
}
