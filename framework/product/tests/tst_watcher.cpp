// The process watcher: launch and termination notifications for watched
// programs, one thread that ends when nothing is watched, and the answers
// without a daemon.

#include "platform/runloop.h"
#include "platform/spawn.h"
#include "productfixture.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Answers from a set the test changes.
class ScriptedQuery : public ProcessQuery
{
public:
    bool isProcessRunning(const std::string &name) override
    {
        std::lock_guard lock(m_mutex);
        return m_running.contains(name);
    }
    void setRunning(const std::string &name, bool running)
    {
        std::lock_guard lock(m_mutex);
        if (running)
            m_running.insert(name);
        else
            m_running.erase(name);
    }

private:
    std::mutex m_mutex;
    std::set<std::string> m_running;
};

// Records the workspace notifications, which arrive on the main thread.
class NoteRecorder
{
public:
    NoteRecorder()
    {
        for (const char *name : {kWorkspaceDidLaunchApplicationNotification,
                                 kWorkspaceDidTerminateApplicationNotification}) {
            m_observers.push_back(
                workspaceNotificationCenter().addObserver(name, [this](const Notification &note) {
                    EXPECT_TRUE(RunLoop::isMainThread());
                    const bool launch = note.name == kWorkspaceDidLaunchApplicationNotification;
                    auto it = note.userInfo.find(kApplicationPathKey);
                    ASSERT_NE(it, note.userInfo.end());
                    m_notes.push_back((launch ? "launch " : "end ")
                                      + std::any_cast<std::string>(it->second));
                }));
        }
    }
    // Runs the main loop until `count` notes arrived or the time is up.
    const std::vector<std::string> &waitFor(size_t count, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_notes.size() < count && std::chrono::steady_clock::now() < deadline)
            RunLoop::main().runOnce(50ms);
        return m_notes;
    }
    const std::vector<std::string> &notes() const { return m_notes; }

private:
    std::vector<NotificationCenter::Observer> m_observers;
    std::vector<std::string> m_notes;
};

bool waitUntilWatcherEnds(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (KRApplication::processWatcherRunning() && std::chrono::steady_clock::now() < deadline)
        RunLoop::main().runOnce(50ms);
    return !KRApplication::processWatcherRunning();
}

class Watcher : public ::testing::Test
{
protected:
    void SetUp() override { (void) app(); }
    void TearDown() override
    {
        EXPECT_TRUE(waitUntilWatcherEnds(3s));
        KRApplication::setProcessQuery(nullptr);
    }
};

} // namespace

TEST_F(Watcher, ReportsTheLaunchAndEndOfAChildThroughProc)
{
    // A copy of sleep under a path of our own, so that no other sleep on the
    // machine answers for it.
    TempDir dir;
    const std::string program = dir.file("sleep");
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    KRApplication::setProcessQuery(std::make_shared<ProcProcessQuery>());
    NoteRecorder recorder;
    app().monitorProcess(program);
    EXPECT_TRUE(KRApplication::processWatcherRunning());
    recorder.waitFor(1, 1500ms);
    EXPECT_TRUE(recorder.notes().empty()); // not running yet

    SpawnOptions options;
    options.argv = {program, "3"};
    auto child = spawnProcess(options);
    ASSERT_TRUE(child) << child.error().describe();
    std::thread reaper([pid = child->pid] { (void) waitForExit(pid); });

    const auto &launched = recorder.waitFor(1, 2500ms);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], "launch " + program);
    const auto &ended = recorder.waitFor(2, 5000ms);
    reaper.join();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1], "end " + program);

    // Ignoring the last path ends the thread.
    app().ignoreProcess(program);
    EXPECT_TRUE(waitUntilWatcherEnds(2500ms));
}

TEST_F(Watcher, ProgramsRunningWhenTheWatchBeginsAreReportedOnceAndNewThreadsStartAfresh)
{
    auto query = std::make_shared<ScriptedQuery>();
    KRApplication::setProcessQuery(query);
    query->setRunning("backupd", true);
    NoteRecorder recorder;
    app().monitorProcess("backupd");
    app().monitorProcess("backupd"); // a second watch of the same path adds nothing
    ASSERT_EQ(recorder.waitFor(1, 1500ms).size(), 1u);
    EXPECT_EQ(recorder.notes()[0], "launch backupd");
    recorder.waitFor(2, 1500ms);
    EXPECT_EQ(recorder.notes().size(), 1u); // still running: nothing new

    // Removing it while it runs reports no termination, and ends the thread.
    app().ignoreProcess("backupd");
    ASSERT_TRUE(waitUntilWatcherEnds(2500ms));
    EXPECT_EQ(recorder.notes().size(), 1u);

    // A new watch starts a new thread whose running set is empty again.
    app().monitorProcess("backupd");
    ASSERT_EQ(recorder.waitFor(2, 1500ms).size(), 2u);
    EXPECT_EQ(recorder.notes()[1], "launch backupd");
    app().ignoreProcess("backupd");
}

TEST_F(Watcher, WithoutADaemonEveryProgramCountsAsNotRunning)
{
    auto query = std::make_shared<ScriptedQuery>();
    query->setRunning("/usr/sbin/cron", true);
    KRApplication::setProcessQuery(query);
    NoteRecorder recorder;
    app().monitorProcess("/usr/sbin/cron");
    ASSERT_EQ(recorder.waitFor(1, 1500ms).size(), 1u);
    // The daemon goes away: what ran is reported as ended.
    KRApplication::setProcessQuery(nullptr);
    ASSERT_EQ(recorder.waitFor(2, 2500ms).size(), 2u);
    EXPECT_EQ(recorder.notes()[1], "end /usr/sbin/cron");
    app().ignoreProcess("/usr/sbin/cron");
}

TEST(ProcessQueryMatch, ByPathOrLastComponentIgnoringCase)
{
    const struct
    {
        const char *exe;
        const char *name;
        bool match;
    } cases[] = {
        {"/usr/sbin/cron", "/usr/sbin/cron", true},
        {"/usr/sbin/cron", "cron", true},
        {"/usr/sbin/cron", "CRON", true},
        {"/usr/sbin/cron", "/USR/SBIN/CRON", true},
        {"/usr/sbin/cron", "cro", false},
        {"/usr/sbin/cron", "sbin/cron", false},
        {"/usr/sbin/crond", "cron", false},
        {"cron", "cron", true},
        {"", "cron", false},
        {"/usr/sbin/cron", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(processNameMatches(c.exe, c.name), c.match) << c.exe << " / " << c.name;
}

TEST(ProcessQueryMatch, ReadsAProcTreeAndNeverReportsItself)
{
    // A folder laid out like /proc: our own entry, one with an "exe" link,
    // one readable only through its command line, and names that are no
    // process.
    TempDir proc;
    const std::string self = proc.file(std::to_string(::getpid()));
    ASSERT_TRUE(makeDirectories(self));
    ASSERT_TRUE(writeFileAtomic(self + "/cmdline", std::string("/opt/kr/selfname\0-x\0", 20)));
    ASSERT_TRUE(makeDirectories(proc.file("77")));
    ASSERT_EQ(::symlink("/usr/sbin/Backupd (deleted)", proc.file("77/exe").c_str()), 0);
    ASSERT_TRUE(makeDirectories(proc.file("78")));
    ASSERT_TRUE(writeFileAtomic(proc.file("78/cmdline"), std::string("/usr/bin/cron\0-f\0", 17)));
    ASSERT_TRUE(makeDirectories(proc.file("self")));
    ASSERT_TRUE(writeFileAtomic(proc.file("self/cmdline"), std::string("/bin/ghost\0", 11)));

    ProcProcessQuery query(proc.path());
    EXPECT_TRUE(query.isProcessRunning("backupd"));
    EXPECT_TRUE(query.isProcessRunning("/usr/sbin/backupd"));
    EXPECT_TRUE(query.isProcessRunning("cron"));
    EXPECT_FALSE(query.isProcessRunning("-f"));
    EXPECT_FALSE(query.isProcessRunning("selfname"));
    EXPECT_FALSE(query.isProcessRunning("ghost"));
    EXPECT_FALSE(ProcProcessQuery(proc.file("missing")).isProcessRunning("cron"));
}
