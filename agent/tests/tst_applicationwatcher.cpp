// The launch and quit notices of programs from the scan of running
// programs: a scripted scan, and the real one of /proc with a program
// started inside a bundle of the main application's identifier.

#include "agent/agenttaskcontroller.h"
#include "agent/applicationwatcher.h"
#include "framework/product/krapplication.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/runloop.h"
#include "tests/support/tempdir.h"

#include <csignal>
#include <mutex>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// POSIX leaves this variable undeclared in its headers, and posix_spawn wants the environment
// handed over explicitly.
extern char **environ;

namespace kr::agent {
namespace {

using namespace std::chrono_literals;

// A notification flattened to comparable fields, so that a whole sequence can be checked with one
// ==. A missing identifier is nullopt, which differs from an empty text.
struct Notice
{
    std::string name;
    std::string path;
    std::optional<std::string> identifier;
    bool operator==(const Notice &) const = default;
};

// GoogleTest prints a Notice through this operator when a comparison fails; without it the output
// would be raw bytes.
std::ostream &operator<<(std::ostream &out, const Notice &n)
{
    return out << n.name << " " << n.path << " " << n.identifier.value_or("(none)");
}

// Records the workspace's launch and quit notices of `center`.
struct Recorder
{
    // The callbacks hold this, so a Recorder has to stay where it was built: a copy's observers
    // would still fill the notices of the first one.
    explicit Recorder(NotificationCenter &center)
    {
        for (const char *name : {kWorkspaceDidLaunchApplicationNotification,
                                 kWorkspaceDidTerminateApplicationNotification})
            observers.push_back(center.addObserver(name, [this](const Notification &n) {
                Notice notice{n.name,
                              std::any_cast<std::string>(n.userInfo.at(kApplicationPathKey)),
                              std::nullopt};
                // A program without an identifier comes without this key, as /usr/bin/vlc does in
                // the scripted test, and at() would throw there.
                if (auto it = n.userInfo.find(kApplicationBundleIdentifierKey);
                    it != n.userInfo.end())
                    notice.identifier = std::any_cast<std::string>(it->second);
                notices.push_back(notice);
            }));
    }
    // Runs the main loop until `done` holds (at most a minute).
    bool waitFor(const std::function<bool()> &done)
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        // The condition is tested before the loop runs, so one that already holds returns at once.
        // It is asked again after the loop, which lets something that arrived in the last turn
        // still count.
        while (!done() && std::chrono::steady_clock::now() < end)
            RunLoop::main().runOnce(20ms);
        return done();
    }
    bool has(const Notice &notice) const
    {
        return std::find(notices.begin(), notices.end(), notice) != notices.end();
    }
    std::vector<Notice> notices;
    std::vector<NotificationCenter::Observer> observers;
};

TEST(ApplicationWatcher, ScansAfterTheBaselineAnnounceWhatCameAndWhatWent)
{
    NotificationCenter center;
    Recorder recorder(center);
    // The second scan equals the first and yields nothing. The third swaps Korvane for Other,
    // which makes a quit and a launch, and the fourth drops vlc: three notices in all.
    const std::vector<std::vector<RunningApplication>> scans{
        // The baseline: announced by nobody.
        {{"/opt/Korvane.app", "com.quenmoor.Korvane2"}, {"/usr/bin/vlc", ""}},
        {{"/opt/Korvane.app", "com.quenmoor.Korvane2"}, {"/usr/bin/vlc", ""}},
        {{"/opt/Other.app", "org.example.Other"}, {"/usr/bin/vlc", ""}},
        {{"/opt/Other.app", "org.example.Other"}},
    };
    // Guards next, which the scan closure advances and the wait condition below reads, in case the
    // scans run on another thread than the test.
    std::mutex mutex;
    size_t next = 0;
    ApplicationWatcher watcher(
        center,
        [&] {
            std::lock_guard lock(mutex);
            // Calls 0 to 3 return the four scans in turn, and from call 4 on the index stays at 3
            // while next keeps counting.
            const size_t i = std::min(next++, scans.size() - 1);
            return scans[i];
        },
        5ms);
    watcher.start();
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.notices.size() >= 3; }));
    // The last scan again and again: nothing more.
    ASSERT_TRUE(recorder.waitFor([&] {
        std::lock_guard lock(mutex);
        // With four scans this waits for next to reach 8, so the last scan has been asked for five
        // times, four of them repeats.
        return next > scans.size() + 3;
    }));
    // One more turn without waiting delivers what is already queued, so a surplus notice would be
    // in the list before the comparison.
    RunLoop::main().runOnce(0ms);
    // The order counts too: within one scan the quit is expected ahead of the launch.
    const std::vector<Notice> expected{
        {kWorkspaceDidTerminateApplicationNotification,
         "/opt/Korvane.app",
         "com.quenmoor.Korvane2"},
        {kWorkspaceDidLaunchApplicationNotification, "/opt/Other.app", "org.example.Other"},
        {kWorkspaceDidTerminateApplicationNotification, "/usr/bin/vlc", std::nullopt},
    };
    EXPECT_EQ(recorder.notices, expected);
}

// A program in a bundle, started after the watcher: its launch names the
// bundle and its identifier, its end comes as the quit notice; a program
// running before is not announced.
TEST(ApplicationWatcher, ProgramInABundleIsSeenToStartAndEnd)
{
    test::TempDir dir;
    const std::string bundle = dir.file("Korvane.app");
    const std::string exe = paths::join(bundle, "Contents/MacOS/Korvane");
    ASSERT_TRUE(makeDirectories(paths::dirName(exe)));
    ASSERT_TRUE(writeFileAtomic(
        paths::join(bundle, "Contents/Info.plist"),
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                    "<key>CFBundleIdentifier</key><string>com.quenmoor.Korvane2</string>\n"
                    "</dict>\n</plist>\n")));
    // The program is copied, not linked: a symbolic link would resolve to /bin/sleep, and the
    // running program would then lie outside the bundle.
    auto sleepText = readFileText("/bin/sleep");
    ASSERT_TRUE(sleepText);
    ASSERT_TRUE(writeFileAtomic(exe, *sleepText, 0755));
    ::chmod(exe.c_str(), 0755);

    auto start = [&] {
        // If the spawn fails and pid stays -1, the callers' ASSERT_GT ends the test before stop()
        // runs; kill with -1 would signal every process the user may signal.
        pid_t pid = -1;
        // posix_spawn takes pointers to writable characters, hence the named strings. 600 seconds
        // outlast the one-minute waits, so the program doesn't end by itself in between.
        std::string arg0 = exe, arg1 = "600";
        char *argv[] = {arg0.data(), arg1.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        return pid;
    };
    auto stop = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        // Reaping matters: a killed child that nobody waits for stays in /proc as a zombie.
        int status = 0;
        ::waitpid(pid, &status, 0);
    };

    NotificationCenter center;
    Recorder recorder(center);
    ApplicationWatcher watcher(
        center, [] { return runningApplications(); }, 50ms);
    // Has to come before start(): a program already running would belong to the baseline and get
    // no launch notice.
    watcher.start();
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    const Notice launched{
        kWorkspaceDidLaunchApplicationNotification, bundle, "com.quenmoor.Korvane2"};
    // Looks for one notice and not for an exact list, since other programs on the machine may come
    // and go meanwhile.
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.has(launched); }));
    stop(pid);
    const Notice quit{
        kWorkspaceDidTerminateApplicationNotification, bundle, "com.quenmoor.Korvane2"};
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.has(quit); }));

    // Running before the watcher: part of its baseline.
    const pid_t before = start();
    ASSERT_GT(before, 0);
    {
        // The first watcher is still running and posts to its own center; a second one keeps its
        // launch notice for this program out of quiet.
        NotificationCenter second;
        Recorder quiet(second);
        // The program shows in the scan before the watcher starts.
        ASSERT_TRUE(quiet.waitFor([&] {
            // waitFor serves as a polling loop here. Without it the baseline could be taken before
            // the program is visible, and the program would then be announced as launched.
            for (const auto &app : runningApplications())
                if (app.path == bundle)
                    return true;
            return false;
        }));
        ApplicationWatcher late(
            second, [] { return runningApplications(); }, 50ms);
        late.start();
        stop(before);
        const Notice lateQuit{
            kWorkspaceDidTerminateApplicationNotification, bundle, "com.quenmoor.Korvane2"};
        EXPECT_TRUE(quiet.waitFor([&] { return quiet.has(lateQuit); }));
        // Once the quit has arrived, a launch of this bundle would be wrong, while launches of
        // unrelated programs are let through.
        for (const Notice &n : quiet.notices)
            EXPECT_FALSE(n.path == bundle && n.name == kWorkspaceDidLaunchApplicationNotification)
                << n;
    }
}

} // namespace
} // namespace kr::agent
