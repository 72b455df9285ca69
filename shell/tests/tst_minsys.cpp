// krsh in the minimal environment, run as it would be there but inside a
// PID and mount namespace of its own: the namespace's first process (the
// test's init script) mounts a loop ext4 made by the test as the startup
// volume of a chroot and starts krsh in it on the test's pseudo-terminal
// (the console is never taken). A restart there ends only the namespace
// (its init is killed with SIGHUP); KORVANE_ROOT keeps every system file
// the shell touches in the test's folder. Checked: the commands of the
// single-user start, the exclusive start (hints, read-only startup volume,
// the environment's files taken down, the built-in and the file playlists,
// "quit" gone), invalid playlists followed by the restart with the volume
// marker written by krfs, the restart refused without CAP_SYS_BOOT, the
// system login handed the terminal, and the keyboard count.

#include "daemon/tests/daemonfixture.h"
#include "framework/product/minimalsystem.h"
#include "shell/shellcontroller.h"
#include "tests/support/ptysession.h"
#include "tests/support/testbed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

inline constexpr const char *kGraphical = "/lib/systemd/system/graphical.target";

class MinimalSystemShellTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        for (const char *program : {"unshare", "chroot", "mkfs.ext4", "setpriv", "findmnt"})
            KR_REQUIRE_PROGRAM(program);
        if (!runCommand("unshare --mount --pid --fork true").ok())
            GTEST_SKIP() << "no new PID and mount namespaces can be made here";
        const std::string image = m_root.file("startup.img");
        ASSERT_TRUE(makeSparseImage(image, 64 << 20));
        ASSERT_TRUE(runCommand("mkfs.ext4 -q -F " + shellQuote(image)).ok());
        auto loop = LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        m_loop.emplace(std::move(*loop));
        m_support = m_root.file("support");
        ASSERT_TRUE(makeDirectories(m_support, 0755));
        for (const char *tool : {"korvaned", "krprobe"})
            ASSERT_TRUE(runCommand("cp " + shellQuote(std::string(KR_SUPPORT_DIR) + "/" + tool)
                                   + " " + shellQuote(m_support))
                            .ok());
        // krfs records what it was asked and where the startup volume stood.
        setMarkerStatus("exit 0");
        // The system login: says who it is, reads a line, records the
        // startup volume's mount options.
        ASSERT_TRUE(makeDirectories(m_root.file("sbin"), 0755));
        writeScript(m_root.file("sbin/sulogin"),
                    "echo stub login\nread line\necho \"login got $line\"\n"
                    "findmnt -no OPTIONS / > "
                        + shellQuote(m_root.file("options")) + "\n");
        // The environment as the daemon leaves it: default.target on the
        // rescue target, its former link recorded.
        ASSERT_TRUE(makeDirectories(paths::dirName(defaultTargetPath()), 0755));
        ASSERT_TRUE(makeDirectories(paths::dirName(defaultTargetBackupPath()), 0700));
        ASSERT_EQ(::symlink(kRescueTarget, defaultTargetPath().c_str()), 0);
        ASSERT_EQ(::symlink(kGraphical, defaultTargetBackupPath().c_str()), 0);
        setKeyboard(true);
    }
    void TearDown() override
    {
        m_shell.reset();
        m_loop.reset();
        DaemonTest::TearDown();
    }

    void writeScript(const std::string &path, const std::string &body)
    {
        ASSERT_TRUE(writeFileAtomic(path, "#!/bin/sh\n" + body, 0755));
    }
    // The body's last line decides how the stub krfs ends.
    void setMarkerStatus(const std::string &ending)
    {
        writeScript(paths::join(m_support, "krfs"),
                    "echo \"$@\" > " + shellQuote(m_root.file("krfs.args")) + "\n"
                        + "findmnt -no OPTIONS / > " + shellQuote(m_root.file("krfs.options"))
                        + "\n" + ending + "\n");
    }
    // A sysfs input class with one device, a keyboard or a mouse.
    void setKeyboard(bool keyboard)
    {
        const std::string folder = m_root.file("sys/class/input/input3/capabilities");
        ASSERT_TRUE(makeDirectories(folder, 0755));
        ASSERT_TRUE(writeFileAtomic(paths::join(folder, "key"),
                                    std::string(keyboard ? "1000000000007 ff9f207ac14057ff "
                                                           "febeffdfffefffff fffffffffffffffe\n"
                                                         : "1f0000 0 0 0 0\n"),
                                    0644));
    }
    void writePlaylist(const std::string &text, mode_t mode = 0600)
    {
        ASSERT_TRUE(makeDirectories(paths::dirName(actionPlaylistPath()), 0700));
        ASSERT_TRUE(writeFileAtomic(actionPlaylistPath(), text, mode));
        ASSERT_EQ(::chmod(actionPlaylistPath().c_str(), mode), 0);
    }
    static std::string playlist(std::initializer_list<const char *> actions)
    {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                           "<dict><key>pid</key><string>E1DF596A-21AC-4692-B800-E3CDC9BDE195"
                           "</string><key>actions</key><array>";
        for (const char *a : actions)
            text += std::string("<string>") + a + "</string>";
        return text + "</array></dict></plist>\n";
    }

    struct Start
    {
        bool exclusive = true;
        bool noSysBoot = false;
        std::string mountOptions = "rw";
        bool busy = false;
        // The terminal reads whole lines, as the console does.
        bool lines = false;
    };
    PtySession &start(const Start &how)
    {
        std::vector<std::string> argv = {"unshare",
                                         "--mount",
                                         "--pid",
                                         "--kill-child",
                                         "/bin/sh",
                                         std::string(KR_SOURCE_DIR) + "/shell/tests/minsysinit.sh",
                                         m_mountPoint.path(),
                                         m_loop->path(),
                                         how.mountOptions,
                                         m_root.path(),
                                         KR_BINARY_DIR,
                                         "--"};
        if (how.noSysBoot)
            argv.insert(argv.end(), {"setpriv", "--bounding-set", "-sys_boot"});
        argv.insert(argv.end(), {KR_KRSH, "-s"});
        if (how.exclusive)
            argv.push_back("-exclusive-boot");
        argv.insert(argv.end(), {"-tool-path", m_support});
        std::vector<std::string> env
            = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME=" + m_root.path(),
               "LANG=C.UTF-8",
               "KORVANE_ROOT=" + m_root.path(),
               "XDG_CONFIG_HOME=" + m_root.file("config"),
               "XDG_DATA_HOME=" + m_root.file("data"),
               "ASAN_OPTIONS=detect_leaks=0"};
        if (how.busy)
            env.push_back("MINSYS_BUSY=1");
        auto session = PtySession::start(argv, env, false, how.lines);
        EXPECT_TRUE(session.ok());
        m_shell = std::make_unique<PtySession>(std::move(*session));
        return *m_shell;
    }
    // Waits for `text` after position `from` of the output.
    bool waitFrom(const std::string &text, size_t from, std::chrono::milliseconds limit = 120s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (m_shell->output().find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end || m_shell->ended())
                return m_shell->output().find(text, from) != std::string::npos;
            m_shell->waitFor(text, 1s);
        }
        return true;
    }
    std::string linkOf(const std::string &path)
    {
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        return n < 0 ? std::string() : std::string(target, size_t(n));
    }
    static bool exists(const std::string &path)
    {
        struct stat st
        {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    std::string fileText(const std::string &name)
    {
        auto text = readFileText(m_root.file(name)).valueOr("");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // The session ends as a restart ends it: the namespace's init killed by
    // SIGHUP (unshare passes the signal on).
    void expectRestartEnd()
    {
        auto status = m_shell->waitForExit(120s);
        ASSERT_TRUE(status) << m_shell->output();
        EXPECT_TRUE(status->signaled) << m_shell->output();
        EXPECT_EQ(status->signal, SIGHUP) << m_shell->output();
        EXPECT_EQ(fileText("krfs.args"), "-M 0x4B52564E4D524B31 /");
    }

    TempDir m_mountPoint;
    std::optional<LoopDevice> m_loop;
    std::string m_support;
    std::unique_ptr<PtySession> m_shell;
};

// "-s" alone: the single-user commands, no exclusive start, no playlist,
// the system login for a while, then "quit".
TEST_F(MinimalSystemShellTest, SingleUserOffersRestartAndShellAndPlaysNothing)
{
    setKeyboard(false);
    writePlaylist(playlist({"E1DF596A-21AC-4692-B800-E3CDC9BDE195"}));
    auto &s = start({.exclusive = false});
    ASSERT_TRUE(s.waitFor("kr# ", 120s)) << s.output();
    const std::string banner = s.output();
    EXPECT_NE(banner.find("\nQuenmoor Korvane\n"), std::string::npos) << banner;
    EXPECT_NE(banner.find("Press the 'control' and 'c' keys at the same time (ctrl-c) while a "
                          "task is running to cancel it."),
              std::string::npos);
    EXPECT_NE(banner.find("Warning: a keyboard could not be found, please attach a USB keyboard."),
              std::string::npos);
    EXPECT_EQ(banner.find("Exclusive access"), std::string::npos);

    size_t from = s.output().size();
    s.send("help\n");
    ASSERT_TRUE(waitFrom("kr# ", from));
    const std::string help = s.output().substr(from);
    EXPECT_NE(help.find("\trestart:"), std::string::npos) << help;
    EXPECT_NE(help.find("\tshell:"), std::string::npos) << help;
    EXPECT_EQ(help.find("\tmount"), std::string::npos) << help;
    EXPECT_EQ(help.find("\tunmount"), std::string::npos) << help;
    EXPECT_EQ(help.find("\treboot"), std::string::npos) << help;

    // The system login has the terminal; the prompt returns after it.
    from = s.output().size();
    s.send("shell\n");
    ASSERT_TRUE(waitFrom("stub login", from)) << s.output().substr(from);
    s.send("bye\n");
    ASSERT_TRUE(waitFrom("login got bye", from)) << s.output().substr(from);
    ASSERT_TRUE(waitFrom("kr# ", s.output().find("login got bye", from)))
        << s.output().substr(from);

    s.send("quit\n");
    auto status = s.waitForExit(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << s.output();
    // Nothing played, nothing restarted, nothing taken down.
    EXPECT_EQ(s.output().find("cannot be"), std::string::npos) << s.output();
    EXPECT_FALSE(exists(m_root.file("krfs.args")));
    EXPECT_TRUE(exists(actionPlaylistPath()));
    EXPECT_EQ(linkOf(defaultTargetPath()), kRescueTarget);
}

// The exclusive start with the main application's playlist: the volume
// turns read-only after the environment's files are gone and default.target
// is back, the built-in checks and the playlist's repair and defragment run
// on the startup volume (and are refused: a loop ext4 volume), "quit" is
// gone; Ctrl-C then restarts 10 s later, with the marker written first.
TEST_F(MinimalSystemShellTest, ExclusiveStartPlaysBothPlaylistsAndRestartsAfterCtrlC)
{
    writePlaylist(playlist({"F3123E33-FD3C-4232-8E22-D67A9E507E05",
                            "E1DF596A-21AC-4692-B800-E3CDC9BDE195",
                            "09CF171A-391F-4DDD-BAA5-1E35737A3D1E"}));
    ASSERT_TRUE(writeFileAtomic(settingsSnapshotPath(), playlist({}), 0600));
    auto &s = start({});
    ASSERT_TRUE(waitFrom("Exclusive access obtained.", 0)) << s.output();
    // A loop device is named after its backing file.
    const std::string name = "startup.img";
    // Built-in: the boot-zone scan (a disk image cannot be checked), then
    // the repair (ext4); then the file's defragment and repair.
    ASSERT_TRUE(waitFrom(name + " cannot be defragmented.", 0)) << s.output();
    ASSERT_TRUE(waitFrom("kr# ", s.output().find(" cannot be defragmented.")));
    const std::string out = s.output();
    EXPECT_NE(out.find("Quenmoor Korvane"), std::string::npos);
    EXPECT_LT(out.find("The system is being prepared for exclusive access. This may take a few "
                       "minutes."),
              out.find("Exclusive access obtained."));
    EXPECT_EQ(out.find("keyboard could not be found"), std::string::npos) << out;
    EXPECT_EQ(out.find("Shared resources not found."), std::string::npos) << out;
    const size_t scan = out.find("// " + name + " cannot be checked.");
    const size_t repair = out.find("// " + name + " cannot be repaired.");
    const size_t defrag = out.find("// " + name + " cannot be defragmented.");
    const size_t repair2 = out.find("// " + name + " cannot be repaired.", defrag);
    ASSERT_NE(scan, std::string::npos) << out;
    EXPECT_LT(scan, repair);
    EXPECT_LT(repair, defrag);
    EXPECT_NE(repair2, std::string::npos) << out;
    EXPECT_EQ(out.find("The specified playlist is invalid."), std::string::npos);
    // The environment is taken down: the next start is an ordinary one.
    EXPECT_EQ(linkOf(defaultTargetPath()), kGraphical);
    EXPECT_FALSE(exists(defaultTargetBackupPath()));
    EXPECT_FALSE(exists(actionPlaylistPath()));
    EXPECT_FALSE(exists(settingsSnapshotPath()));

    size_t from = s.output().size();
    s.send("quit\n");
    ASSERT_TRUE(waitFrom("// Unknown command \"quit\".", from)) << s.output().substr(from);
    ASSERT_TRUE(waitFrom("kr# ", from));
    from = s.output().size();
    s.send("shell\n");
    ASSERT_TRUE(waitFrom("stub login", from)) << s.output().substr(from);
    s.send("ok\n");
    ASSERT_TRUE(waitFrom("login got ok", from, 30s)) << s.output().substr(from);
    ASSERT_TRUE(waitFrom("kr# ", s.output().find("login got ok", from), 30s))
        << s.output().substr(from);
    EXPECT_EQ(fileText("options").substr(0, 3), "ro,") << fileText("options");

    from = s.output().size();
    s.send("\x03");
    ASSERT_TRUE(waitFrom("Canceling tasks...", from)) << s.output().substr(from);
    ASSERT_TRUE(waitFrom("Restarting...", from)) << s.output().substr(from);
    expectRestartEnd();
    EXPECT_EQ(fileText("krfs.options").substr(0, 3), "ro,");
    EXPECT_EQ(s.output().find("failed to set boot flag"), std::string::npos);
}

// A startup volume that is read-only already is not remounted; Ctrl-Z
// aborts and restarts.
TEST_F(MinimalSystemShellTest, AReadOnlyStartupVolumeIsNotRemountedAndCtrlZRestarts)
{
    writePlaylist(playlist({}));
    auto &s = start({.mountOptions = "ro"});
    ASSERT_TRUE(waitFrom("Exclusive access obtained.", 0)) << s.output();
    EXPECT_EQ(s.output().find("prepared for exclusive access"), std::string::npos) << s.output();
    ASSERT_TRUE(waitFrom("kr# ", 0)) << s.output();
    const size_t from = s.output().size();
    s.send("\x1a");
    ASSERT_TRUE(waitFrom("Aborting tasks...", from)) << s.output().substr(from);
    ASSERT_TRUE(waitFrom("Restarting...", from)) << s.output().substr(from);
    expectRestartEnd();
    EXPECT_EQ(s.output().find("The specified playlist is invalid."), std::string::npos);
}

// Ctrl-D at the prompt of an exclusive start, where "quit" is gone, ends
// the session as Ctrl-C does: the tasks are cancelled and the computer
// restarts with the marker, never a plain exit into the half-started system.
TEST_F(MinimalSystemShellTest, CtrlDAtAnExclusiveStartsPromptRestarts)
{
    writePlaylist(playlist({}));
    auto &s = start({.mountOptions = "ro", .lines = true});
    ASSERT_TRUE(waitFrom("Exclusive access obtained.", 0)) << s.output();
    ASSERT_TRUE(waitFrom("kr# ", 0)) << s.output();
    const size_t from = s.output().size();
    // What is typed while the shell works (the exclusive start's own steps
    // may still be running behind the first prompt) is dropped, as at the
    // console: the Ctrl-D goes again until the shell has taken it.
    bool taken = false;
    for (int attempt = 0; attempt < 60 && !taken && !s.ended(); ++attempt) {
        s.send("\x04");
        taken = waitFrom("Canceling tasks...", from, 2s);
    }
    ASSERT_TRUE(taken) << s.output().substr(from);
    ASSERT_TRUE(waitFrom("Restarting...", from)) << s.output().substr(from);
    expectRestartEnd();
}

// A startup volume that cannot be remounted read-only ends the shell with
// status 1.
TEST_F(MinimalSystemShellTest, AFailingRemountEndsTheShell)
{
    auto &s = start({.busy = true});
    auto status = s.waitForExit(120s);
    ASSERT_TRUE(status) << s.output();
    EXPECT_EQ(status->code, 1) << s.output();
    EXPECT_NE(s.output().find("// Exclusive access could not be obtained; exiting ("),
              std::string::npos)
        << s.output();
    EXPECT_EQ(s.output().find("Exclusive access obtained."), std::string::npos);
}

// Playlists the shell must not play: each is reported, and 10 s later the
// computer restarts with the marker; a marker that cannot be written is
// reported with krfs's status (22 for a signal) and the restart goes on.
TEST_F(MinimalSystemShellTest, AnInvalidPlaylistIsReportedAndTheComputerRestarts)
{
    struct Case
    {
        const char *what;
        std::function<void()> arrange;
        const char *marker; // the stub krfs's ending
        const char *failure;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, "exit 0", nullptr},
        {"empty", [this] { writePlaylist(""); }, "exit 3", "failed to set boot flag! (3)"},
        {"group-writable",
         [this] { writePlaylist(playlist({"E1DF596A-21AC-4692-B800-E3CDC9BDE195"}), 0620); },
         "kill -TERM $$",
         "failed to set boot flag! (22)"},
        {"foreign-owned",
         [this] {
             writePlaylist(playlist({"E1DF596A-21AC-4692-B800-E3CDC9BDE195"}));
             ASSERT_EQ(::chown(actionPlaylistPath().c_str(), 65534, 65534), 0);
         },
         "exit 0",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(m_root.file("krfs.args").c_str());
        ::unlink(actionPlaylistPath().c_str());
        c.arrange();
        setMarkerStatus(c.marker);
        auto &s = start({});
        ASSERT_TRUE(waitFrom("// The specified playlist is invalid.", 0)) << s.output();
        const size_t invalid = s.output().find("The specified playlist is invalid.");
        ASSERT_TRUE(waitFrom("Restarting...", invalid)) << s.output();
        if (c.failure) {
            EXPECT_TRUE(waitFrom(std::string("// ") + c.failure, invalid)) << s.output();
        }
        expectRestartEnd();
        if (!c.failure) {
            EXPECT_EQ(s.output().find("failed to set boot flag"), std::string::npos);
        }
        m_shell.reset();
    }
}

// Without the right to restart the computer, the restart fails and the
// prompt comes back.
TEST_F(MinimalSystemShellTest, WithoutTheRightToRestartThePromptReturns)
{
    auto &s = start({.noSysBoot = true});
    ASSERT_TRUE(waitFrom("Restarting...", 0)) << s.output();
    const size_t at = s.output().find("Restarting...");
    ASSERT_TRUE(waitFrom("kr# ", at)) << s.output();
    EXPECT_EQ(fileText("krfs.args"), "-M 0x4B52564E4D524B31 /");
    EXPECT_FALSE(s.ended());
}

// The keyboard count over a sysfs input class: only devices whose keys Esc
// to S are all present count.
TEST(MinimalSystemKeyboards, OnlyDevicesWithTheFirstKeysCount)
{
    TempDir dir;
    struct Device
    {
        const char *name;
        const char *keys;
    };
    const std::vector<std::pair<std::vector<Device>, int>> cases = {
        {{}, 0},
        {{{"input0", "fffffffffffffffe\n"}}, 1},
        {{{"input0", "1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe\n"}}, 1},
        {{{"input1", "1f0000 0 0 0 0\n"}}, 0},                     // a mouse's buttons
        {{{"input2", "fffffffe\n"}, {"input3", "fffffffc\n"}}, 1}, // Esc missing in one
        {{{"mouse0", "fffffffffffffffe\n"}}, 0},                   // not an input device
        {{{"input4", "xyz\n"}, {"input5", "\n"}}, 0},
    };
    int round = 0;
    for (const auto &[devices, expected] : cases) {
        const std::string folder = dir.file("class" + std::to_string(round++));
        ASSERT_TRUE(makeDirectories(folder));
        for (const Device &d : devices) {
            const std::string caps = paths::join(folder, std::string(d.name) + "/capabilities");
            ASSERT_TRUE(makeDirectories(caps));
            ASSERT_TRUE(writeFileAtomic(paths::join(caps, "key"), std::string(d.keys)));
        }
        EXPECT_EQ(shell::countKeyboards(folder), expected) << folder;
    }
    EXPECT_EQ(shell::countKeyboards(dir.file("none")), 0);
}

} // namespace
