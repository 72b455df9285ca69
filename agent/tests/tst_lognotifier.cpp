// The event-log notifier: the five life-cycle steps of a task become
// informational entries with the task's name and item, every task message
// an entry of its own level; entries of a task with a medium name the medium
// and the task's class, others carry nothing more.

#include "agent/eventlog.h"
#include "agent/lognotifier.h"
#include "agent/tasks/tests/tasktestsupport.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace kr::agent {
namespace {

// Each test has a real event log in a temporary folder and a notifier that writes into it. The
// tests post notices or task messages and read back, through entries(), what the notifier made of
// them.
class LogNotifierTest : public tasks::test::TaskTest
{
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        KREventLog::Options options;
        options.folder = dir.path() + "/EventLog";
        options.launchDate = std::chrono::system_clock::now();
        options.saveInterval = 0;
        log = std::make_unique<KREventLog>(options);
        notifier = std::make_unique<KRAgentLogNotificationController>(*log);
    }
    void TearDown() override
    {
        // The notifier was built on *log, so it goes first. Both go before the base class takes
        // down what its SetUp() made.
        notifier.reset();
        log.reset();
        TaskTest::TearDown();
    }
    // The running launch's entries, oldest first.
    std::vector<Value> entries() const
    {
        // The log hands its entries out newest first, hence the copy through reverse iterators:
        // index i in a test then matches the i-th notice kept.
        auto all = log->messagesSinceDate(std::nullopt, 0);
        return {all.rbegin(), all.rend()};
    }

    // Declared ahead of the log and so destroyed after it: the log's folder lies in here.
    test::TempDir dir;
    std::unique_ptr<KREventLog> log;
    std::unique_ptr<KRAgentLogNotificationController> notifier;
};

TEST_F(LogNotifierTest, LifeCycleStepsAreInformationalEntries)
{
    auto medium = std::make_shared<media::ExtFSMedia>("sdz1");
    auto task = tasks::KRTask::create<tasks::test::PlainTask>(medium);
    // Taken from the task and not spelled out, so the expected texts do not depend on how a medium
    // is named.
    const std::string item = task->itemName();
    const std::pair<const char *, std::string> steps[] = {
        {tasks::kTaskDidRun, "Plain Check started for " + item + "."},
        {tasks::kTaskDidSuspend, "Plain Check suspended for " + item + "."},
        {tasks::kTaskDidResume, "Plain Check resumed for " + item + "."},
        {tasks::kTaskDidFinish, "Plain Check finished for " + item + "."},
        {tasks::kTaskDidTerminate, "Plain Check terminated for " + item + "."},
    };
    // The notices are posted by hand with the task as their object. The task itself does not run,
    // so the texts depend on the notice's name and the task alone.
    for (const auto &[name, text] : steps)
        NotificationCenter::defaultCenter().post(name, tasks::TaskPtr(task));
    // Notices the log does not keep.
    NotificationCenter::defaultCenter().post(tasks::kTaskWillRun, tasks::TaskPtr(task));
    NotificationCenter::defaultCenter().post(tasks::kTaskProgressUpdate, tasks::TaskPtr(task));

    const auto got = entries();
    // Seven notices were posted and five entries must come out. The check is fatal because the
    // loop uses got's size to index steps.
    ASSERT_EQ(got.size(), std::size(steps));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i][kEventLogMessageKey].asString(), steps[i].second);
        EXPECT_EQ(got[i][kEventLogLevelKey].toUInt64(), 2u);
        // The whole dictionary is compared, so a further key fails too. The type is the class name
        // "PlainTask", not the display name "Plain Check" used in the text.
        EXPECT_EQ(got[i][kEventLogInfoKey],
                  Value::dictionary({{kEventLogObjectIDKey, medium->persistentID()},
                                     {kEventLogTypeKey, "PlainTask"}}));
    }
}

TEST_F(LogNotifierTest, MessagesKeepTheirLevelAndNameTheirMediumOnly)
{
    auto medium = std::make_shared<media::ExtFSMedia>("sdz");
    auto onMedium = tasks::KRTask::create<tasks::test::PlainTask>(medium);
    // A task on paths has no medium, which is the case where the entry must do without the info
    // dictionary.
    auto onPaths = tasks::KRTask::create<tasks::test::PlainTask>(
        std::vector<std::string>{"/home/a/report.txt"});

    onMedium->postMessage("Bad blocks found.", tasks::Level::Error);
    onPaths->postMessage("Shredded 1 item.", tasks::Level::Informational);
    onMedium->postMessage("Fragmented.", tasks::Level::Warning);
    // The software-update notice comes without a task.
    NotificationCenter::defaultCenter().post(
        tasks::kTaskMessage,
        {},
        {{tasks::kTaskMessageKey, std::string("A new version is available.")},
         {tasks::kTaskMessageLevelKey, 4},
         {"header", std::string("Software Update")}});

    const auto got = entries();
    ASSERT_EQ(got.size(), 4u);
    const struct
    {
        const char *text;
        uint64_t level;
        // Whether the entry must carry the info dictionary.
        bool medium;
    } expected[] = {
        {"Bad blocks found.", 4, true},
        {"Shredded 1 item.", 2, false},
        {"Fragmented.", 3, true},
        {"A new version is available.", 4, false},
    };
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(got[i][kEventLogMessageKey].asString(), expected[i].text);
        EXPECT_EQ(got[i][kEventLogLevelKey].toUInt64(), expected[i].level);
        // The key itself must be missing for the second and fourth entries; an empty dictionary
        // would fail here.
        EXPECT_EQ(got[i].contains(kEventLogInfoKey), expected[i].medium);
    }
    EXPECT_EQ(got[0][kEventLogInfoKey][kEventLogObjectIDKey].asString(), medium->persistentID());
}

} // namespace
} // namespace kr::agent
