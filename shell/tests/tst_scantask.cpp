// The shell's surface-scan task through the real daemon and krscan on a
// loop device over a disk with unreadable sectors (a FUSE-served faulty
// disk). krsh refuses to scan loop devices (they count as disk images), so
// the test makes the task itself, as the shell's scan command would, and
// runs it in the shell's own queue: every bad block is reported with its
// byte offset, a boot-zone check ends early with the bad-block summary at
// the error level, and a task queued behind a failed one waits for the next
// task to be added.

#include "agent/tasks/tests/tasktestsupport.h"
#include "daemon/tests/daemonfixture.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/devicesource_fake.h"
#include "media/mediaarbitration.h"
#include "media/mediaservices.h"
#include "media/tests/mediatestsupport.h"
#include "shell/cliapplication.h"
#include "shell/shellcontroller.h"
#include "shell/shellmedia.h"
#include "shell/shelltasks.h"
#include "tests/support/faultydisk.h"
#include "tests/support/testbed.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;
using kr::shell::KRScanTask;
using kr::shell::KRShellTaskController;

namespace {

struct Message
{
    std::string text;
    int level = 0;
};

class ScanTaskTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_FUSE();
        m_messages = NotificationCenter::defaultCenter().addObserver(
            tasks::kTaskMessage, [this](const Notification &n) {
                auto text = n.userInfo.find(tasks::kTaskMessageKey);
                auto level = n.userInfo.find(tasks::kTaskMessageLevelKey);
                if (text == n.userInfo.end() || level == n.userInfo.end())
                    return;
                messages.push_back(
                    {std::any_cast<std::string>(text->second), std::any_cast<int>(level->second)});
            });
        m_terminated = NotificationCenter::defaultCenter().addObserver(
            tasks::kTaskDidTerminate,
            [this](const Notification &n) { terminated.push_back(tasks::taskOf(n)); });
        m_started = NotificationCenter::defaultCenter().addObserver(
            tasks::kTaskWillRun,
            [this](const Notification &n) { started.push_back(tasks::taskOf(n)); });
    }
    void TearDown() override
    {
        m_queue.reset();
        m_console.reset();
        if (m_launched)
            releaseHelperRootProxy();
        m_media.reset();
        m_disk.reset();
        DaemonTest::TearDown();
    }

    // A 16 MiB disk of zeros served with `map`, on a loop device.
    bool makeDisk(const FaultMap &map)
    {
        const std::string image = m_root.file("disk.img");
        if (!makeSparseImage(image, 16 << 20))
            return false;
        auto disk = FaultyDisk::start(image, map);
        if (!disk.ok()) {
            ADD_FAILURE() << disk.error().describe();
            return false;
        }
        m_disk.emplace(std::move(*disk));
        auto loop = m_disk->attachLoop();
        if (!loop.ok()) {
            ADD_FAILURE() << loop.error().describe();
            return false;
        }
        m_loop = *loop;
        return true;
    }

    // korvaned from the build's support folder (krscan beside it), reached
    // through the shared helper proxy the tasks use.
    bool launch()
    {
        const std::string daemon = paths::join(KR_SUPPORT_DIR, "korvaned");
        if (startDaemon({}, daemon) <= 0 || !waitForSocket()) {
            ADD_FAILURE() << "korvaned did not start: " << logText();
            return false;
        }
        HelperLaunchConfig config;
        config.socketPath = m_socket;
        const int launched = launchHelperWithArgs(daemon, {}, nullptr, true, config);
        if (launched != 0) {
            ADD_FAILURE() << "korvaned could not be reached: " << launched;
            return false;
        }
        m_launched = true;
        m_console = std::make_unique<shell::QMCLIApplication>();
        m_queue = std::make_unique<KRShellTaskController>(*m_console);
        return true;
    }

    // The loop device as a whole disk of a fake media list (a physical
    // drive, so the scan task takes it).
    media::MediaPtr medium()
    {
        if (!m_media) {
            const Value fixture = Value::dictionary({
                {"devices",
                 Value::array({media::test::fakeDevice(
                     m_loop->name(), 250, 16ull << 20, media::test::fakeDisk("", true))})},
                {"mounts", Value::array({})},
            });
            auto source = media::FakeDeviceSource::fromValue(fixture);
            if (!source)
                return nullptr;
            m_media = media::ExtFSMediaController::create(std::move(*source));
            pump([&] { return m_media->initialListingDone(); }, 20s);
        }
        return m_media->mediaWithBSDName(m_loop->name());
    }

    std::shared_ptr<KRScanTask> queueScan(bool bootZone, const std::string &word = "scan")
    {
        auto task = KRScanTask::taskWithMedia(medium());
        EXPECT_TRUE(task);
        if (!task)
            return nullptr;
        task->bootZoneCheck = bootZone;
        task->setValueForKey(shell::kTaskCommandKey, Value(word));
        m_queue->addTask(task);
        m_queue->runNextTask();
        return task;
    }

    bool hasTerminated(const tasks::TaskPtr &task) const
    {
        return std::find(terminated.begin(), terminated.end(), task) != terminated.end();
    }
    bool hasStarted(const tasks::TaskPtr &task) const
    {
        return std::find(started.begin(), started.end(), task) != started.end();
    }

    static bool pump(const std::function<bool()> &done, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            RunLoop::main().runOnce(20ms);
        }
        return true;
    }

    std::vector<std::string> textsAt(int level) const
    {
        std::vector<std::string> out;
        for (const auto &m : messages)
            if (m.level == level)
                out.push_back(m.text);
        return out;
    }

    std::string badBlockText(uint64_t sector) const
    {
        return "A bad block was found on " + m_loop->name() + " at offset "
               + KRDecimalFormatter().stringFromInteger(
                   static_cast<long long>(sector * FaultMap::SectorSize))
               + ".";
    }
    std::string summaryText(int count) const
    {
        return m_loop->name() + " contains " + std::to_string(count)
               + " bad blocks. The drive should be backed up and replaced as soon as possible.";
    }

    std::vector<Message> messages;
    std::vector<tasks::TaskPtr> terminated;
    std::vector<tasks::TaskPtr> started;
    std::optional<FaultyDisk> m_disk;
    LoopDevice *m_loop = nullptr;
    std::shared_ptr<media::ExtFSMediaController> m_media;
    std::unique_ptr<shell::QMCLIApplication> m_console;
    std::unique_ptr<KRShellTaskController> m_queue;
    bool m_launched = false;
    NotificationCenter::Observer m_messages;
    NotificationCenter::Observer m_terminated;
    NotificationCenter::Observer m_started;
};

// A full scan: each unreadable sector is one bad block at its byte offset
// (the loop device's blocks are 512 bytes), then the summary at the error
// level; the task leaves the queue with the error.
TEST_F(ScanTaskTest, EveryBadBlockIsReportedWithItsOffset)
{
    ASSERT_TRUE(makeDisk(FaultMap().readFail(5000).readFail(20000)));
    ASSERT_TRUE(launch());
    ASSERT_TRUE(medium());
    auto task = queueScan(false);
    ASSERT_TRUE(task);
    ASSERT_TRUE(pump([&] { return hasTerminated(task); }, 240s));
    const auto warnings = textsAt(tasks::Level::Warning);
    ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0], badBlockText(5000));
    EXPECT_EQ(warnings[1], badBlockText(20000));
    EXPECT_EQ(textsAt(tasks::Level::Error), std::vector<std::string>{summaryText(2)});
    EXPECT_EQ(task->badBlocks(), 2u);
    EXPECT_EQ(task->lastBlock(), (16u << 20) / 512);
    EXPECT_TRUE(task->hasError());
}

// Through the daemon, a boot-zone check (the exclusive start-up's scan)
// ends at the first bad block (krscan is told to stop there) and the
// summary follows at the error level.
TEST_F(ScanTaskTest, ABootZoneCheckEndsAtTheFirstBadBlockWithTheSummary)
{
    ASSERT_TRUE(makeDisk(FaultMap().readFail(3000).readFail(6000).readFail(9000)));
    ASSERT_TRUE(launch());
    ASSERT_TRUE(medium());
    auto task = queueScan(true, shell::kExclusiveScanID);
    ASSERT_TRUE(task);
    ASSERT_TRUE(pump([&] { return hasTerminated(task); }, 240s));
    EXPECT_EQ(textsAt(tasks::Level::Warning), std::vector<std::string>{badBlockText(3000)});
    EXPECT_EQ(textsAt(tasks::Level::Error), std::vector<std::string>{summaryText(1)});
    EXPECT_LT(task->lastBlock(), 6000u);
    // No progress lines in this mode.
    EXPECT_EQ(task->progressDescription(), "");
}

// A failed task leaves an error on the queue while it picks the next task:
// an ordinary task queued behind it does not start then, nor when the failed
// task has left; it starts when the next task is added.
TEST_F(ScanTaskTest, ATaskQueuedBehindAFailedOneWaitsForTheNextCommand)
{
    ASSERT_TRUE(makeDisk(FaultMap().readFail(3000)));
    ASSERT_TRUE(launch());
    ASSERT_TRUE(medium());
    auto failing = queueScan(true);
    ASSERT_TRUE(failing);
    auto waiting = KRScanTask::taskWithMedia(medium());
    ASSERT_TRUE(waiting);
    waiting->setValueForKey(shell::kTaskCommandKey, Value("scan"));
    m_queue->addTask(waiting);
    m_queue->runNextTask();
    ASSERT_TRUE(pump([&] { return hasTerminated(failing); }, 240s));
    EXPECT_EQ(textsAt(tasks::Level::Error), std::vector<std::string>{summaryText(1)});
    // Whatever the failed task's end queued has run.
    while (RunLoop::main().runOnce(0ms) > 0) {
    }
    EXPECT_FALSE(hasStarted(waiting));
    EXPECT_FALSE(m_queue->hasError());
    ASSERT_EQ(m_queue->tasks().size(), 1u);

    // The next command adds a task: the waiting one runs first.
    auto next = queueScan(false);
    ASSERT_TRUE(next);
    EXPECT_TRUE(hasStarted(waiting));
    EXPECT_FALSE(hasStarted(next));
    bool drained = false;
    m_queue->terminateTasks([&](tasks::KRTaskController &, bool) { drained = true; });
    ASSERT_TRUE(pump([&] { return drained; }, 120s));
}

// The shell's repair of a volume whose disk goes away right after the
// repair asked the daemon for the disk's claim: the daemon's answer finds
// no medium to report to, so the disk's going ends the wait. The task ends
// as not repaired (the prompt comes back) and the claim the daemon granted
// meanwhile is given back.
TEST_F(ScanTaskTest, ARepairWhoseDiskGoesAwayWhileItsClaimIsAskedEndsUnrepaired)
{
    const std::string image = m_root.file("volume.img");
    ASSERT_TRUE(makeSparseImage(image, 16 << 20));
    const std::string recipe = m_root.file("recipe");
    ASSERT_TRUE(writeFileAtomic(recipe, "volume size=16M block-size=4096 name=\"Going\"\n"));
    auto made = runCommand(std::string(KR_SUPPORT_DIR) + "/newfs_hfs --recipe " + shellQuote(recipe)
                           + " " + shellQuote(image));
    ASSERT_TRUE(made.ok()) << made.describe("newfs_hfs");
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string name = loop->name();
    ASSERT_TRUE(launch());
    // The shell's media model, with the daemon's claims, over a list that
    // the test can take the disk out of.
    auto source = media::FakeDeviceSource::fromValue(Value::dictionary({
        {"devices",
         Value::array(
             {media::test::fakeDevice(name, 250, 16ull << 20, media::test::fakeDisk("", true))})},
        {"mounts", Value::array({})},
    }));
    ASSERT_TRUE(source);
    media::FakeDeviceSource *devices = source->get();
    m_media = media::ExtFSMediaController::create(std::move(*source));
    ASSERT_TRUE(pump([&] { return m_media->initialListingDone(); }, 20s));
    m_media->setProbeRunner(
        std::make_shared<media::ToolProbeRunner>(paths::join(KR_SUPPORT_DIR, "krprobe")));
    media::attachDaemonArbitration(m_media);
    shell::setShellMediaController(m_media);
    struct Unset
    {
        ~Unset() { shell::setShellMediaController(nullptr); }
    } unset;
    // The model probes a new medium in the background as it lists it,
    // perhaps before the test's probe runner was set; a forced probe while
    // that one runs returns at once. Probe until the medium the model knows
    // now is found to be HFS Plus.
    media::MediaPtr volume;
    auto probed = [&] {
        volume = m_media->mediaWithBSDName(name);
        return volume && volume->isHFSPlus();
    };
    ASSERT_TRUE(pump(
        [&] {
            if (probed())
                return true;
            if (volume)
                volume->forceProbe();
            return probed();
        },
        60s))
        << "not probed as HFS Plus";
    auto task = shell::KRRepairTask::taskWithMedia(volume);
    ASSERT_TRUE(task);
    task->setValueForKey(shell::kTaskCommandKey, Value("repair"));

    // As the repair starts (after it asked for the claim), the disk goes:
    // the model has dropped it before the daemon's answer is read.
    bool taken = false;
    auto going = NotificationCenter::defaultCenter().addObserver(
        tasks::kTaskWillRun, [&](const Notification &n) {
            if (tasks::taskOf(n) != task || taken)
                return;
            taken = true;
            devices->removeDevice(name);
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (m_media->mediaWithBSDName(name) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(10ms);
        });
    m_queue->addTask(task);
    m_queue->runNextTask();
    ASSERT_TRUE(taken) << "the repair did not start";
    ASSERT_FALSE(m_media->mediaWithBSDName(name)) << "the disk is still listed";
    ASSERT_TRUE(pump([&] { return hasTerminated(task); }, 120s)) << "the repair still waits";
    EXPECT_EQ(textsAt(tasks::Level::Critical),
              std::vector<std::string>{"The Going volume could not be repaired."});

    // The daemon holds no claim of the disk for the shell any more.
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto claimed = [&] {
        auto r = conn->call("isMediaClaimed:", {Value::dictionary({{"dev", name}})}, 10s);
        return !r || r->toBool();
    };
    EXPECT_TRUE(pump([&] { return !claimed(); }, 60s)) << "the claim was kept";
}

// The scan task's own rules, with a fake daemon port.
class ScanTaskRules : public tasks::test::TaskTest
{
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        const Value fixture = Value::dictionary({
            {"devices",
             Value::array(
                 {media::test::fakeDevice(
                      "sdx", 250, 1ull << 30, media::test::fakeDisk("GUID_partition_scheme")),
                  media::test::fakeDevice(
                      "sdy", 251, 1ull << 30, media::test::fakeDisk("GUID_partition_scheme"))})},
            {"mounts", Value::array({})},
        });
        auto source = media::FakeDeviceSource::fromValue(fixture);
        ASSERT_TRUE(source);
        m_media = media::ExtFSMediaController::create(std::move(*source));
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!m_media->initialListingDone() && std::chrono::steady_clock::now() < end)
            RunLoop::main().runOnce(20ms);
        ASSERT_TRUE(m_media->mediaWithBSDName("sdx"));
        m_messages = NotificationCenter::defaultCenter().addObserver(
            tasks::kTaskMessage, [this](const Notification &n) {
                messages.push_back(
                    {std::any_cast<std::string>(n.userInfo.at(tasks::kTaskMessageKey)),
                     std::any_cast<int>(n.userInfo.at(tasks::kTaskMessageLevelKey))});
            });
    }
    void TearDown() override
    {
        m_messages.reset();
        TaskTest::TearDown();
        m_media.reset();
    }
    static Value bad(uint64_t block)
    {
        return Value::dictionary(
            {{"current", block}, {"addr", block * 512}, {"info", "BAD"}, {"max", 2097152u}});
    }
    std::shared_ptr<media::ExtFSMediaController> m_media;
    std::vector<Message> messages;
    NotificationCenter::Observer m_messages;
};

// In boot-zone mode the task ends itself at the second bad block it hears
// of: it aborts the command and posts the summary once, at the error level.
TEST_F(ScanTaskRules, ABootZoneCheckEndsItselfAtTheSecondBadBlock)
{
    auto task = KRScanTask::taskWithMedia(m_media->mediaWithBSDName("sdx"));
    ASSERT_TRUE(task);
    task->bootZoneCheck = true;
    task->run();
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_EQ(port->starts[0].op, "startScan:");
    EXPECT_TRUE(port->starts[0].command["bootScan"].toBool());
    task->progressReport(bad(10));
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 0u);
    task->progressReport(bad(20));
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    task->commandDidCancel(Value::dictionary({{"error", ""}}));
    drainMain();
    EXPECT_TRUE(task->flags() & tasks::TaskFlag::Terminated);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].level, tasks::Level::Warning);
    EXPECT_EQ(messages[1].level, tasks::Level::Warning);
    EXPECT_EQ(messages[2].text,
              task->media()->displayName()
                  + " contains 2 bad blocks. The drive should be backed up and replaced as soon as "
                    "possible.");
    EXPECT_EQ(messages[2].level, tasks::Level::Error);
}

// Outside boot-zone mode the task goes on past any number of bad blocks.
TEST_F(ScanTaskRules, AFullScanGoesOnPastBadBlocks)
{
    auto task = KRScanTask::taskWithMedia(m_media->mediaWithBSDName("sdx"));
    ASSERT_TRUE(task);
    task->run();
    for (uint64_t block : {10u, 20u, 30u})
        task->progressReport(bad(block));
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 0u);
    EXPECT_EQ(task->badBlocks(), 3u);
    EXPECT_TRUE(task->isRunning());
}

// When the exclusive start restarts the computer after a task's end.
TEST_F(ScanTaskRules, TheRestartIsDueWhenTheExclusiveWorkIsOverOrFailed)
{
    auto boot = m_media->mediaWithBSDName("sdx");
    auto other = m_media->mediaWithBSDName("sdy");
    ASSERT_TRUE(boot && other);
    auto task = [](const media::MediaPtr &on, const char *word, uint64_t flags) {
        auto t = KRScanTask::taskWithMedia(on);
        t->setValueForKey(shell::kTaskCommandKey, Value(word));
        t->setFlags(flags);
        return tasks::TaskPtr(t);
    };
    using tasks::TaskFlag::Cancelled;
    using tasks::TaskFlag::Error;
    struct Case
    {
        const char *what;
        tasks::TaskPtr task;
        media::MediaPtr medium;
        bool queued;
        bool due;
    };
    const std::vector<Case> cases = {
        {"exclusive failure, tasks queued",
         task(boot, shell::kExclusiveScanID, Error),
         {},
         true,
         true},
        {"exclusive success, tasks queued",
         task(boot, shell::kExclusiveScanID, 0),
         {},
         true,
         false},
        {"exclusive success, queue empty",
         task(boot, shell::kExclusiveRepairID, 0),
         {},
         false,
         true},
        {"ordinary failure, tasks queued", task(boot, "defrag", Error), {}, true, false},
        {"ordinary failure, queue empty", task(boot, "defrag", Error), {}, false, true},
        {"cancelled, tasks queued", task(boot, "repair", Cancelled), {}, true, true},
        {"another medium, queue empty",
         task(other, shell::kExclusiveScanID, Error),
         {},
         false,
         false},
        {"no task, queue empty", nullptr, {}, false, true},
        {"no task, tasks queued", nullptr, {}, true, false},
        {"the startup volume", nullptr, boot, false, true},
        {"another medium", nullptr, other, false, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shell::restartIsDue(c.task, c.medium, c.queued, boot), c.due) << c.what;
    // An acknowledged error is no failure.
    auto acked = task(boot, shell::kExclusiveScanID, Error);
    acked->setAcked(true);
    EXPECT_FALSE(shell::restartIsDue(acked, nullptr, true, boot));
}

} // namespace
