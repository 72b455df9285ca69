// The daemon's own helpers: texts for clients and process queries.

#include "daemon/localized.h"
#include "daemon/processes.h"
#include "daemon/server.h"
#include "daemon/userfiles.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "tests/support/tempdir.h"

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks three helpers of the daemon: looking up translated texts, finding processes by name, and
// judging whether only root can change a path. The string tests point KORVANE_ROOT at a temporary
// root and install bundles there through the product alias, so the root has to be set before an
// alias is written. The process tests look for a child with a unique name, started through
// posix_spawn with this program's environment. The path test changes modes and owner of a real
// folder, so like the string tests it runs only as root.
extern char **environ;

namespace kr {
namespace {

// The daemon's texts come from the bundle the installer installed (the
// product alias below a test root), never from a client's.
class DaemonStringsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the installed bundle must be root's";
        ::chmod(dir.path().c_str(), 0755);
        ::setenv("KORVANE_ROOT", dir.file("root").c_str(), 1);
        const std::string lproj = dir.file("Korvane.app/Contents/Resources/en.lproj");
        std::filesystem::create_directories(lproj);
        // This bundle has no strings table, so installing it must bring the English texts back.
        std::filesystem::create_directories(dir.file("Other.app/Contents"));
        // The French texts stand in the English folder on purpose, so that a result shows whether
        // it came from the table. The last entry changes %d to %s, which makes it unfit as a
        // format for a number.
        const std::string table = "\"Disk verified.\" = \"Disque vérifié.\";\n"
                                  "\"Blocks: %d\" = \"Blocs : %d\";\n"
                                  "\"Name: %d\" = \"Nom : %s\";\n";
        ASSERT_TRUE(writeFileAtomic(lproj + "/Localizable.strings", table.data(), table.size()));
        // Done once the root and the table are in place, so that texts from an earlier test do not
        // carry over.
        resetDaemonStrings();
    }
    void TearDown() override
    {
        // The server object is shared by the whole test program, so the client bundle set by one
        // test must not remain for the next.
        HelperServer::shared().setClientBundle("");
        ::unsetenv("KORVANE_ROOT");
        resetDaemonStrings();
    }
    // What the installer leaves after installing from `bundle`.
    void installFrom(const std::string &bundle)
    {
        // The folder for the alias does not exist yet in the fresh root and has to be made first.
        ASSERT_TRUE(makeDirectories(paths::sharedSupportFolder(), 0755));
        paths::writeProductAlias(bundle, paths::sharedSupportFolder());
    }
    test::TempDir dir;
};

TEST_F(DaemonStringsTest, WithoutAnInstalledBundleTextsStayEnglishWhateverTheClientNamed)
{
    // The named bundle does hold translations, so English results show that a client's choice has
    // no effect on the daemon's texts.
    HelperServer::shared().setClientBundle(dir.file("Korvane.app"));
    EXPECT_EQ(localizedDaemonString("Disk verified."), "Disk verified.");
    EXPECT_EQ(localizedDaemonFormat("Blocks: %d", {7}), "Blocks: 7");
}

TEST_F(DaemonStringsTest, TheInstalledBundleTranslatesAndUnsafeTranslationsAreIgnored)
{
    installFrom(dir.file("Korvane.app"));
    EXPECT_EQ(localizedDaemonString("Disk verified."), "Disque vérifié.");
    // A text without an entry comes back unchanged.
    EXPECT_EQ(localizedDaemonString("Not in the table"), "Not in the table");
    EXPECT_EQ(localizedDaemonFormat("Blocks: %d", {7}), "Blocs : 7");
    // A translation whose placeholders differ from the English text is
    // never used as a format.
    EXPECT_EQ(localizedDaemonFormat("Name: %d", {3}), "Name: 3");
}

TEST_F(DaemonStringsTest, ANewInstallationIsReadAnew)
{
    installFrom(dir.file("Korvane.app"));
    EXPECT_EQ(localizedDaemonString("Disk verified."), "Disque vérifié.");
    // Nothing is reset between the two installations, so the daemon has to notice the changed
    // alias by itself.
    installFrom(dir.file("Other.app"));
    EXPECT_EQ(localizedDaemonString("Disk verified."), "Disk verified.");
}

// A child running a copy of `sleep` under a name no other process has.
class NamedSleeper
{
public:
    explicit NamedSleeper(const std::string &path)
    {
        std::filesystem::copy_file("/bin/sleep", path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        // The 30 seconds limit the child's life if the test program dies before it can stop it.
        const char *argv[] = {path.c_str(), "30", nullptr};
        if (::posix_spawn(
                &m_pid, path.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ)
            != 0)
            m_pid = 0;
        // The child is ours once it has replaced its image.
        for (int i = 0; i < 200 && m_pid > 0; ++i) {
            auto exe = executablePathOfProcess(m_pid);
            if (exe && *exe == path)
                break;
            ::usleep(10000);
        }
    }
    ~NamedSleeper() { stop(); }
    // Waits for the killed child, since it would otherwise stay in the process table as a zombie.
    // Setting the pid to 0 makes a second call, such as the destructor's, do nothing.
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = 0;
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = 0;
};

// Expects 0 when a process was found and 3 when none was. The name, the whole path and the name in
// capitals must all find the child.
TEST(ProcessQueries, FindsAProgramByNameOrPathInAnyCase)
{
    test::TempDir dir;
    const std::string name = "krSleeper" + std::to_string(::getpid());
    NamedSleeper sleeper(dir.file(name));
    ASSERT_GT(sleeper.pid(), 0);

    std::vector<ProcessMatch> matches;
    ASSERT_EQ(findProcessesNamed(name, matches, 4), 0);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].pid, sleeper.pid());
    EXPECT_EQ(matches[0].ppid, ::getpid());
    EXPECT_EQ(matches[0].uid, ::getuid());
    // Linux keeps only 15 characters of a process name. "krSleeper" has 9, so with a seven-digit
    // pid the last digit is cut off.
    EXPECT_EQ(matches[0].name, name.substr(0, 15));
    EXPECT_TRUE(matches[0].flags == 4u || matches[0].flags == 2u)
        << "sleeping, or still runnable just after its start: " << matches[0].flags;

    matches.clear();
    EXPECT_EQ(findProcessesNamed(dir.file(name), matches, 4), 0) << "the whole path matches";
    matches.clear();
    std::string upper = name;
    // The cast is needed because toupper is undefined for negative values, which a plain char can
    // have.
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(findProcessesNamed(upper, matches, 4), 0);
    EXPECT_TRUE(isProcessRunning(name));

    // stop() returns only after the child has been waited for, so the next search cannot find a
    // leftover of it.
    sleeper.stop();
    matches.clear();
    EXPECT_EQ(findProcessesNamed(name, matches, 4), 3);
    EXPECT_FALSE(isProcessRunning(name));
}

TEST(ProcessQueries, EdgeAnswers)
{
    std::vector<ProcessMatch> matches;
    // An empty name is an error and gives -1, while a limit of 0 gives the same 3 as no match,
    // whether or not a shell is running.
    EXPECT_EQ(findProcessesNamed("", matches, 4), -1);
    EXPECT_EQ(findProcessesNamed("sh", matches, 0), 3);
    // The calling process is never reported.
    const auto self = executablePathOfProcess(::getpid());
    ASSERT_TRUE(self);
    matches.clear();
    // The result is not checked, because another process may be running the same program; only
    // this process must be absent.
    findProcessesNamed(*self, matches, 16);
    for (const ProcessMatch &m : matches)
        EXPECT_NE(m.pid, ::getpid());
}

TEST(TrustedPaths, OnlyRootMayChangeAnyFolderOnTheWay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the folders must belong to root";
    test::TempDir dir;
    // This folder lies between the temporary one and the bundle, so its mode can be varied apart
    // from the bundle's own.
    const std::string sticky = dir.file("sticky");
    const std::string bundle = sticky + "/Client.app";
    std::filesystem::create_directories(bundle);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(bundle.c_str(), 0755);
    const struct
    {
        mode_t folder;
        mode_t bundle;
        bool trusted;
    } cases[] = {
        {0755, 0755, true},
        {01777, 0755, true},  // a sticky folder on the way, as /tmp
        {0777, 0755, false},  // anyone could swap the bundle
        {0775, 0755, false},  // so could the group
        {01777, 0777, false}, // the bundle itself is writable
        {0755, 01777, false}, // a sticky bundle is still writable
    };
    for (const auto &c : cases) {
        ::chmod(sticky.c_str(), c.folder);
        ::chmod(bundle.c_str(), c.bundle);
        EXPECT_EQ(isTrustedPath(bundle), c.trusted) << std::oct << c.folder << " " << c.bundle;
    }
    ::chown(bundle.c_str(), 65534, 65534);
    ::chmod(sticky.c_str(), 0755);
    ::chmod(bundle.c_str(), 0755);
    // The modes are back to those of the first case, which was accepted, so only the new owner can
    // cause the refusal.
    EXPECT_FALSE(isTrustedPath(bundle)) << "owned by another user";
}

} // namespace
} // namespace kr
