/*
 * Tests the task that watches the system's log for file system errors and turns matching lines
 * into critical task messages. A KernelLogSource supplies lines to the task's watcher, and the
 * messages reach the observers on the main thread, so a test must run the main loop to see them.
 * Scripted and failing sources cover matching, retries and shutdown without a real log. The tests
 * on /dev/kmsg and on a journal wrap the real source to learn when it is open, and write their
 * line only then; they are skipped where the machine lacks what they need.
 */
#include "agent/logmonitortask.h"
#include "platform/runloop.h"
#include "tests/support/command.h"
#include "tests/support/loopdevice.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr::agent {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

// The matched text follows this directly, then, if a context is set, an empty line and the
// explanation.
const std::string kPrefix = "A potentially critical system error has occurred:\n\n";

// Collects the task messages of one task.
struct Messages
{
    explicit Messages(const tasks::TaskPtr &task)
    {
        // The default center is shared by all tasks, so messages of other tasks are filtered out.
        // The callback captures this, so a Messages object must stay where it was made.
        observer = NotificationCenter::defaultCenter().addObserver(
            tasks::kTaskMessage, [this, task](const Notification &n) {
                if (tasks::taskOf(n) != task)
                    return;
                texts.push_back(std::any_cast<std::string>(n.userInfo.at(tasks::kTaskMessageKey)));
                levels.push_back(std::any_cast<int>(n.userInfo.at(tasks::kTaskMessageLevelKey)));
            });
    }
    // Runs the main loop until a message holds `marker` (or time is up).
    bool waitFor(const std::string &marker, std::chrono::seconds limit = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Checked before the loop runs, so a message that has already arrived counts at once.
            if (count(marker) > 0)
                return true;
            RunLoop::main().runOnce(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Counts the messages that hold the marker, not its occurrences: twice in one text is still 1.
    size_t count(const std::string &marker) const
    {
        size_t n = 0;
        for (const auto &t : texts)
            n += t.find(marker) != std::string::npos;
        return n;
    }
    std::vector<std::string> texts;
    // Filled together with texts, so the same index belongs to the same message until a test
    // clears one of them.
    std::vector<int> levels;
    // Declared last and so destroyed first, before the vectors its callback writes to.
    NotificationCenter::Observer observer;
};

// Wraps a source and tells when it is open, so that a test writes its line
// only once the watcher stands at the end.
class SignallingSource : public KernelLogSource
{
public:
    // Keeps only a reference to the promise, which therefore has to be declared before the task
    // that owns this source.
    SignallingSource(std::unique_ptr<KernelLogSource> inner, std::promise<void> &opened)
        : m_inner(std::move(inner))
        , m_opened(opened)
    {}
    std::string path() const override { return m_inner->path(); }
    bool open() override
    {
        const bool ok = m_inner->open();
        // A promise can be fulfilled only once and throws the second time, so a source that is
        // opened again must not signal again.
        if (ok && !m_signalled) {
            m_signalled = true;
            m_opened.set_value();
        }
        return ok;
    }
    WaitResult wait(int fd, std::vector<std::string> &lines) override
    {
        return m_inner->wait(fd, lines);
    }
    void close() override { m_inner->close(); }

private:
    std::unique_ptr<KernelLogSource> m_inner;
    std::promise<void> &m_opened;
    bool m_signalled = false;
};

// A source that cannot be opened.
class ClosedSource : public KernelLogSource
{
public:
    std::string path() const override { return "/nonexistent/kmsg"; }
    bool open() override
    {
        ++opens;
        return false;
    }
    WaitResult wait(int, std::vector<std::string> &) override { return WaitResult::Failed; }
    void close() override {}
    // Atomic because the watcher counts on its own thread while the test reads.
    std::atomic<int> opens{0};
};

// A source whose lines the test hands in, then fails.
class ScriptedSource : public KernelLogSource
{
public:
    std::string path() const override { return "scripted"; }
    bool open() override { return true; }
    WaitResult wait(int, std::vector<std::string> &lines) override
    {
        // Running out of batches is reported as a failure, which is how a test brings the watcher
        // to its end.
        if (batches.empty())
            return WaitResult::Failed;
        lines = batches.front();
        batches.erase(batches.begin());
        return WaitResult::Lines;
    }
    void close() override {}
    // Has no lock, so it must be filled before the task runs.
    std::vector<std::vector<std::string>> batches;
};

// The process id and the steady clock keep the marker apart from those of earlier runs, whose
// lines may still be in the kernel's log.
std::string unique(const char *what)
{
    return std::string(what) + std::to_string(::getpid()) + "-"
           + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::shared_ptr<KRLogMonitorTask> kernelTriggers(std::unique_ptr<KernelLogSource> source)
{
    auto task = KRLogMonitorTask::create(std::move(source));
    // Each trigger is added with the same explanation, so the tests can expect one ending for all
    // of them.
    for (const char *t : kKernelLogTriggers)
        task->addTrigger(t, std::optional<std::string>(kKernelLogExplanation));
    return task;
}

void drainMain()
{
    // With a timeout of zero each pass runs only what is already queued; the first pass that finds
    // nothing ends the loop.
    while (RunLoop::main().runOnce(std::chrono::milliseconds(0)) > 0) {
    }
}

TEST(LogMonitor, TriggersMatchIgnoringCaseFromTheMatchOn)
{
    auto task = kernelTriggers(std::make_unique<ScriptedSource>());
    Messages seen(task);
    // Evaluated directly on this thread, with no watcher. The empty line and the capacity change
    // match nothing, so the five lines give 1 + 2 + 1 = 4 messages.
    task->evaluateLogData({"",
                           "x: ext4-FS ERROR (device loop9): y",
                           "BTRFS error (device sdb): bad tree; XFS (sdc): Corruption detected.",
                           "loop3: detected capacity change",
                           "hfs: runtime corruption found"});
    ASSERT_EQ(seen.texts.size(), 4u);
    // The text starts at the match, so the leading "x: " is gone, and it keeps the letters of the
    // line, not those of the trigger.
    EXPECT_EQ(seen.texts[0],
              kPrefix + "ext4-FS ERROR (device loop9): y\n\n" + kKernelLogExplanation);
    // Two triggers in a line give two messages.
    EXPECT_EQ(seen.count("BTRFS error (device sdb)"), 1u);
    EXPECT_EQ(seen.count(kPrefix + "Corruption detected."), 1u);
    EXPECT_EQ(seen.texts[3], kPrefix + "hfs: runtime corruption found\n\n" + kKernelLogExplanation);
    for (int level : seen.levels)
        EXPECT_EQ(level, tasks::Level::Critical);

    // Without a context the explanation is left out; removing a trigger
    // drops the context too.
    task->removeTrigger("BTRFS error");
    // Only the texts are cleared; from here on levels no longer runs in step with them.
    seen.texts.clear();
    // This line matches through another trigger than the removed one. Its message still ends
    // without the explanation, although kernelTriggers gave one with each trigger.
    task->evaluateLogData({"BTRFS critical (device sdb): x"});
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], kPrefix + "BTRFS critical (device sdb): x");
    EXPECT_EQ(task->triggers().count("BTRFS error"), 0u);
}

TEST(LogMonitor, WatcherStateAndLinesReachTheMainThread)
{
    auto source = std::make_unique<ScriptedSource>();
    // The second entry has a line break inside and the trigger after it; the message again starts
    // at the match.
    source->batches
        = {{"first EXT4-fs error (device sdq): a"}, {"two\nlines EXT4-fs error (device sdq): b"}};
    auto task = kernelTriggers(std::move(source));
    std::promise<std::string> failed;
    task->setLogger([&](const std::string &line, bool) { failed.set_value(line); });
    EXPECT_TRUE(task->canRun());
    EXPECT_FALSE(task->isRunning());
    EXPECT_FALSE(task->suspend());
    Messages seen(task);
    task->run();
    // This blocks the main thread without running its loop, so the failure has to be logged from
    // the watcher's side. It also means that both batches have been taken.
    EXPECT_EQ(failed.get_future().get(), "Log monitor event queue error");
    task->shutdown();
    EXPECT_EQ(task->qfd(), -1);
    EXPECT_TRUE(task->canRun());
    // The messages were queued for the main loop, which has not run yet. They must still be
    // delivered after the shutdown.
    drainMain();
    ASSERT_EQ(seen.texts.size(), 2u);
    EXPECT_EQ(seen.texts[1], kPrefix + "EXT4-fs error (device sdq): b\n\n" + kKernelLogExplanation);
}

TEST(LogMonitor, UnreadableSourceIsRetriedThenDropped)
{
    auto source = std::make_unique<ClosedSource>();
    // The task owns the source from here on, so this pointer is valid only as long as the task
    // lives.
    auto *closed = source.get();
    auto task = KRLogMonitorTask::create(std::move(source));
    std::vector<double> waits;
    // Whether the event queue is up while the watcher waits to try again
    // (the watcher may have given up before start() has returned).
    std::vector<bool> queueUp;
    // Stands in for the real waiting and returns at once, so three waits of 300 s take no time.
    task->setSleeper([&](double s) {
        waits.push_back(s);
        queueUp.push_back(task->qfd() >= 0);
        return true;
    });
    std::promise<std::string> logged;
    task->setLogger([&](const std::string &line, bool) { logged.set_value(line); });
    ASSERT_TRUE(task->start());
    EXPECT_EQ(logged.get_future().get(), "Failed to open '/nonexistent/kmsg' for monitoring.");
    task->shutdown();
    // One first attempt and one after each of the three waits. The failure is logged once, after
    // the last attempt.
    EXPECT_EQ(closed->opens.load(), 4);
    EXPECT_EQ(waits, (std::vector<double>{300, 300, 300}));
    EXPECT_EQ(queueUp, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(task->qfd(), -1);
}

TEST(LogMonitor, OnlyRootAndAdmMayWatch)
{
    // Passed in as a number, so the table does not depend on the groups of the machine.
    const gid_t adm = 4;
    struct Case
    {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        bool allowed;
    };
    // Root passes by its user id alone. Others need the group, either among the supplementary ones
    // or as the primary one; the last case has neither.
    const Case cases[] = {{0, 0, {}, true},
                          {1000, 1000, {27, 4}, true},
                          {1000, 4, {}, true},
                          {1000, 1000, {27, 100}, false}};
    for (const auto &c : cases)
        EXPECT_EQ(mayWatchKernelLog(c.uid, c.gid, c.groups, adm), c.allowed) << c.uid;
    // As a user outside the group the shared watcher is none.
    KR_REQUIRE_ROOT();
    // Giving up root cannot be undone within a process, so a child does it and the test process
    // keeps its rights for the tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit in both branches, so it neither goes on with the remaining
    // tests nor runs the parent's exit handlers. It exits with 2 if the rights could not be
    // dropped, 1 if a monitor was returned and 0 if none was.
    if (child == 0) {
        const gid_t none[] = {65534};
        // The user id goes last: without root the process may no longer change its groups.
        if (::setgroups(1, none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(KRLogMonitorTask::kernelLogMonitor() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Writes one line into the kernel's log.
void writeKmsg(const std::string &line)
{
    const int fd = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Each write to /dev/kmsg becomes one record, so the line must go out in a single call.
    ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    ::close(fd);
}

TEST(LogMonitor, KernelMessagesFromTheStartOn)
{
    KR_REQUIRE_ROOT();
    if (::access("/dev/kmsg", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/kmsg cannot be read and written here";
    const std::string before = unique("before");
    const std::string after = unique("after");
    // The <3> at the start is the kernel's priority prefix for an error and not part of the text.
    writeKmsg("<3>" + before + ": EXT4-fs error (device loop9): y\n");
    std::promise<void> opened;
    auto task = kernelTriggers(std::make_unique<SignallingSource>(makeKmsgSource(), opened));
    Messages seen(task);
    task->run();
    ASSERT_TRUE(task->isRunning());
    // Without this wait the next line could be written before the source is open, and would then
    // be passed over as old.
    opened.get_future().wait();
    // The marker stands after the trigger, because whatever comes before the match is cut from the
    // message.
    writeKmsg("<3>x: EXT4-FS ERROR (device loop9): " + after + "\n");
    ASSERT_TRUE(seen.waitFor(after));
    EXPECT_EQ(seen.count(after), 1u);
    EXPECT_EQ(seen.count(kPrefix + "EXT4-FS ERROR (device loop9): " + after + "\n\n"
                         + kKernelLogExplanation),
              1u);
    EXPECT_EQ(seen.count(before), 0u);
    task->shutdown();
    EXPECT_FALSE(task->isRunning());
}

TEST(LogMonitor, FileSystemErrorOfAMountedExt4Volume)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    if (::access("/dev/kmsg", R_OK) != 0)
        GTEST_SKIP() << "/dev/kmsg cannot be read here";
    kr::test::TempDir dir;
    const std::string image = dir.file("ext4.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 64ull << 20).ok());
    // -F makes mkfs.ext4 accept a plain file, which is not a block device.
    auto r = runCommand("mkfs.ext4 -q -F " + shellQuote(image));
    ASSERT_TRUE(r.ok()) << r.describe("mkfs.ext4");
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string mnt = dir.file("mnt");
    std::filesystem::create_directories(mnt);
    // errors=continue: the kernel reports and leaves the volume writable.
    ASSERT_EQ(::mount(loop->path().c_str(), mnt.c_str(), "ext4", 0, "errors=continue"), 0)
        << std::strerror(errno);
    const std::string name = loop->name();
    // Writing a text to this file makes ext4 report an error for the volume, without damaging
    // anything on it.
    const std::string trigger = "/sys/fs/ext4/" + name + "/trigger_fs_error";
    std::promise<void> opened;
    auto task = kernelTriggers(std::make_unique<SignallingSource>(makeKmsgSource(), opened));
    Messages seen(task);
    task->run();
    opened.get_future().wait();
    bool triggered = false;
    {
        std::ofstream out(trigger);
        if (out) {
            out << unique("agent-test") << "\n";
            // The stream buffers, so a refused write shows only after the flush; triggered is
            // taken from the state after it.
            out.flush();
            triggered = bool(out);
        }
    }
    // The loop device's name is part of the marker, so errors of other volumes do not count.
    std::string expected = "EXT4-fs error (device " + name + ")";
    bool found = triggered && seen.waitFor(expected);
    // The task is stopped and the volume unmounted before any result is judged, so a skip or a
    // failed check leaves no mount behind.
    task->shutdown();
    ::umount2(mnt.c_str(), MNT_DETACH);
    if (!triggered)
        GTEST_SKIP() << trigger << " cannot be written on this kernel";
    EXPECT_TRUE(found);
}

TEST(LogMonitor, JournalEntriesOfTheKernelTransport)
{
    const std::string remote = "/lib/systemd/systemd-journal-remote";
    if (::access(remote.c_str(), X_OK) != 0)
        GTEST_SKIP() << remote << " is not installed (package systemd-journal-remote)";
    kr::test::TempDir dir;
    const std::string journal = dir.file("remote.journal");
    auto write = [&](const std::string &message, const char *transport) {
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        // This is the journal's export format: one field per line, with an empty line to end the
        // entry.
        const std::string entry = "__REALTIME_TIMESTAMP=" + std::to_string(usec)
                                  + "\n_TRANSPORT=" + transport + "\nMESSAGE=" + message + "\n\n";
        // printf '%s' passes the entry on unchanged, and --split-mode=none puts all entries into
        // the one output file.
        auto r = runCommand("printf '%s' " + shellQuote(entry) + " | " + remote
                            + " --output=" + shellQuote(journal) + " --split-mode=none -");
        ASSERT_TRUE(r.ok()) << r.describe("systemd-journal-remote");
    };
    const std::string before = unique("before");
    const std::string user = unique("user");
    const std::string after = unique("after");
    // Also creates the journal file, so the source finds a journal in the folder when it opens.
    write("EXT4-fs error (device sdx): " + before, "kernel");
    std::promise<void> opened;
    auto task
        = kernelTriggers(std::make_unique<SignallingSource>(makeJournalSource(dir.path()), opened));
    EXPECT_EQ(task->paths()->front(), dir.path());
    Messages seen(task);
    task->run();
    opened.get_future().wait();
    // Holds a trigger too, so only its transport keeps it out. It is written before the last
    // entry: once that one has arrived, a message for this one would have been seen as well.
    write("EXT4-fs error (device sdx): " + user, "syslog");
    write("EXT4-fs error (device sdx): " + after, "kernel");
    ASSERT_TRUE(seen.waitFor(after));
    EXPECT_EQ(seen.count(before), 0u);
    EXPECT_EQ(seen.count(user), 0u);
    task->shutdown();
}

} // namespace
} // namespace kr::agent
