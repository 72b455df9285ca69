// A task's state machine, notifications, messages, progress throttling and
// persistent values, on a fake daemon port and a manual clock.

#include "agent/tasks/tests/tasktestsupport.h"
#include "platform/defaults.h"
#include "tests/support/tempdir.h"

#include <thread>

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr::tasks::test {
namespace {

using ::testing::ElementsAre;

// Creates the task under test. Paths matter because they select the stored values: tasks made with
// the same list share them.
std::shared_ptr<PlainTask> pathTask(std::vector<std::string> paths = {"/srv/a"})
{
    return KRTask::create<PlainTask>(std::move(paths));
}

class TaskStates : public TaskTest
{};

// When start() returns false, run() has already announced kTaskWillRun, so observers need a
// closing notification and get kTaskDidSuspend. No error is set and the task may be run again.
TEST_F(TaskStates, RefusedStartIsReportedAsSuspension)
{
    auto task = pathTask();
    task->refuseStart = true;
    Recorder rec;
    task->run();
    EXPECT_THAT(rec.names(), ElementsAre(kTaskWillRun, kTaskDidSuspend));
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(task->flags() & (TaskFlag::Starting | TaskFlag::Running | TaskFlag::Error), 0u);
    EXPECT_TRUE(task->canRun()); // pending again, no error
}

// Suspending takes two steps: suspend() only sends the abort, and the task counts as suspended
// once commandDidCancel reports back. A later run() then resumes it.
TEST_F(TaskStates, RunOfASuspendedTaskResumesWithoutAskingCanRun)
{
    auto task = pathTask();
    task->run();
    ASSERT_TRUE(task->isRunning());
    ASSERT_TRUE(task->suspend());
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    // The abort names the running command by its serial; the fake port numbers its first command
    // 1.
    EXPECT_EQ(port->calls.back().command["cmdserial"].toInt64(), 1);
    Recorder rec;
    task->commandDidCancel(Value());
    EXPECT_TRUE(task->isSuspended());
    EXPECT_FALSE(task->canceled());
    // With canRun now false, a run() that asked it would not start; the resume shows that it is
    // not asked.
    task->allowRun = false;
    task->run();
    EXPECT_THAT(rec.names(), ElementsAre(kTaskDidSuspend, kTaskDidResume));
    EXPECT_TRUE(task->isRunning());
    // Resuming calls start() a second time, so a new command is sent.
    EXPECT_EQ(task->starts, 2);
}

// The first terminate() announces the end and sends the abort. The second finds the task already
// stopping and adds neither. kTaskDidTerminate has to wait until the cancelled command reports
// back.
TEST_F(TaskStates, TerminateTwiceWhileStoppingAnnouncesOnce)
{
    auto task = pathTask();
    task->run();
    Recorder rec;
    task->terminate();
    task->terminate();
    EXPECT_EQ(rec.count(kTaskWillTerminate), 1u);
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    EXPECT_EQ(task->statusDescription(), "Stopping");
    task->commandDidCancel(Value());
    EXPECT_EQ(rec.count(kTaskDidTerminate), 1u);
    EXPECT_TRUE(task->flags() & TaskFlag::Terminated);
}

// With no command running there is nothing to abort or wait for, so both notifications come from
// within terminate(). Callers looping over tasks must expect this.
TEST_F(TaskStates, TerminateOfAnIdleTaskEndsAtOnce)
{
    auto task = pathTask();
    Recorder rec;
    task->terminate();
    EXPECT_THAT(rec.names(), ElementsAre(kTaskWillTerminate, kTaskDidTerminate));
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 0u);
}

// A cancel that neither suspend() nor terminate() asked for is not announced. The task keeps the
// cancelled mark but goes back to pending and may run again.
TEST_F(TaskStates, UnaskedCancelLeavesThePendingTaskMarkedCancelled)
{
    auto task = pathTask();
    task->run();
    Recorder rec;
    task->commandDidCancel(Value());
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_TRUE(task->canceled());
    EXPECT_FALSE(task->isRunning());
    EXPECT_TRUE(task->canRun());
    EXPECT_EQ(task->statusDescription(), "Pending");
}

// Observers of kTaskDidFinish run before the result is turned into flags, so they must read a
// failure from the result passed along and not from hasError().
TEST_F(TaskStates, FinishIsAnnouncedBeforeTheErrorFlagIsSet)
{
    auto task = pathTask();
    task->run();
    std::vector<uint64_t> flagsSeen;
    Value resultSeen;
    auto obs = NotificationCenter::defaultCenter().addObserver(
        kTaskDidFinish, [&](const Notification &n) {
            // Flags are copied during the notification because they change afterwards: Finished is
            // set here but cleared again once the command has ended.
            flagsSeen.push_back(taskOf(n)->flags());
            resultSeen = taskInfoOf(n);
        });
    task->endAsyncCommand(Value::dictionary({{"error", "failed"}, {"info", "disk gone"}}));
    ASSERT_EQ(flagsSeen.size(), 1u);
    EXPECT_FALSE(flagsSeen[0] & TaskFlag::Error);
    EXPECT_TRUE(flagsSeen[0] & TaskFlag::Finished);
    EXPECT_EQ(resultSeen["info"].toString(), "disk gone");
    EXPECT_TRUE(task->hasError());
    EXPECT_FALSE(task->flags() & TaskFlag::Finished); // pending again
}

// The message is built from the task's name, the last part of its path ("a" for /srv/a) and the
// daemon's "info" text, with "Unknown error." when there is none. NoFailureMessage suppresses it.
// Failures are posted at the informational level.
TEST_F(TaskStates, FailureMessageNamesTheTaskAndTheItem)
{
    struct Case
    {
        Value result;
        uint64_t extraFlags;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {Value::dictionary({{"error", "failed"}}),
         0,
         {"Plain Check did not complete successfully for a. (Unknown error.)"}},
        {Value::dictionary({{"error", "failed"}, {"info", ""}}),
         0,
         {"Plain Check did not complete successfully for a. (Unknown error.)"}},
        {Value::dictionary({{"error", "failed"}, {"info", "No space"}}),
         0,
         {"Plain Check did not complete successfully for a. (No space)"}},
        {Value::dictionary({{"error", "failed"}}), TaskFlag::NoFailureMessage, {}},
        {Value::dictionary({{"error", ""}}), 0, {}},
    };
    for (const auto &c : cases) {
        // A new task for each case, so that flags left by one result do not affect the next.
        auto task = pathTask({"/srv/a"});
        task->setFlags(c.extraFlags);
        task->run();
        std::vector<std::string> texts;
        std::vector<int> levels;
        auto obs = NotificationCenter::defaultCenter().addObserver(
            kTaskMessage, [&](const Notification &n) {
                texts.push_back(std::any_cast<std::string>(n.userInfo.at(kTaskMessageKey)));
                levels.push_back(std::any_cast<int>(n.userInfo.at(kTaskMessageLevelKey)));
            });
        task->endAsyncCommand(c.result);
        EXPECT_EQ(texts, c.expected);
        for (int level : levels)
            EXPECT_EQ(level, Level::Informational);
    }
}

// The task ends 0.1 seconds after finishing, not at once. At 0.09 nothing has been announced; the
// further 0.02 makes 0.11 and passes the limit. Finished stays set meanwhile, which keeps the task
// from being run again in the gap.
TEST_F(TaskStates, TerminateAfterFinishEndsTheTaskATenthOfASecondLater)
{
    auto task = pathTask();
    task->setFlags(TaskFlag::TerminateAfterFinish);
    task->run();
    Recorder rec;
    task->endAsyncCommand(Value::dictionary({}));
    clock->advance(0.09);
    EXPECT_EQ(rec.count(kTaskWillTerminate), 0u);
    EXPECT_FALSE(task->canRun()); // finished stays set
    clock->advance(0.02);
    EXPECT_EQ(rec.count(kTaskDidTerminate), 1u);
    EXPECT_TRUE(task->flags() & TaskFlag::Finished);
}

// The flag covers cancelled commands as well as completed ones, with the same delay: advancing
// exactly 0.1 seconds is enough to end the task.
TEST_F(TaskStates, CancelledCommandOfATerminateAfterFinishTaskAlsoEndsIt)
{
    auto task = pathTask();
    task->setFlags(TaskFlag::TerminateAfterFinish);
    task->run();
    Recorder rec;
    task->commandDidCancel(Value());
    EXPECT_TRUE(task->canceled());
    clock->advance(0.1);
    EXPECT_EQ(rec.count(kTaskDidTerminate), 1u);
}

// A throttled task posts a report only if a second has passed since the last posted one. For
// reports at 0, 0.5 and 1.2 the second is dropped and the third is measured from 0, so two are
// posted. Without throttling all three go out.
TEST_F(TaskStates, ProgressIsThrottledToOnceASecond)
{
    struct Case
    {
        bool throttled;
        std::vector<double> times;
        size_t posted;
    };
    const std::vector<Case> cases{
        {true, {0, 0.5}, 1},
        {true, {0, 1.5}, 2},
        {true, {0, 0.5, 1.2}, 2}, // the dropped report does not move the window
        {false, {0, 0.1, 0.2}, 3},
    };
    for (const auto &c : cases) {
        auto task = pathTask();
        task->setProgressNotificationIsThrottled(c.throttled);
        task->run();
        Recorder rec;
        // Case times are offsets from here, so the cases do not depend on where the clock stands.
        const double start = clock->now();
        for (double t : c.times) {
            clock->setNow(start + t);
            task->progressReport(Value::dictionary({{"current", 1}}));
        }
        EXPECT_EQ(rec.count(kTaskProgressUpdate), c.posted) << c.times.size();
    }
}

// An exception from an observer must not reach the code that posts, nor keep other observers from
// being called. The task also has to complete its own state changes afterwards.
TEST_F(TaskStates, ThrowingObserversNeverReachThePoster)
{
    auto task = pathTask();
    task->run();
    int later = 0;
    auto thrower = NotificationCenter::defaultCenter().addObserver(
        kTaskMessage, [](const Notification &) { throw std::runtime_error("observer"); });
    auto thrower2 = NotificationCenter::defaultCenter().addObserver(
        kTaskDidFinish, [](const Notification &) { throw std::runtime_error("observer"); });
    // Registered after the throwing observer of the same message, so a count of 1 shows that
    // delivery went on past the exception.
    auto counter = NotificationCenter::defaultCenter().addObserver(
        kTaskMessage, [&](const Notification &) { ++later; });
    EXPECT_NO_THROW(task->postMessage("hello", Level::Warning));
    EXPECT_NO_THROW(task->endAsyncCommand(Value::dictionary({})));
    EXPECT_EQ(later, 1);
    // The flag set by the warning message outlasts a successful finish.
    EXPECT_TRUE(task->hasWarning());
}

// A post from another thread is queued for the main thread and not delivered on the spot.
// Observers can therefore touch main-thread state without locking, as the unguarded vector here
// does.
TEST_F(TaskStates, PostsFromOtherThreadsArriveOnTheMainThread)
{
    auto task = pathTask();
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread::id> seenOn;
    auto obs = NotificationCenter::defaultCenter().addObserver(
        kTaskDidRun, [&](const Notification &) { seenOn.push_back(std::this_thread::get_id()); });
    std::thread worker([&] { task->postNotification(kTaskDidRun); });
    worker.join();
    // The worker has been joined, so its post is already made, yet nothing arrives until the main
    // loop runs.
    EXPECT_TRUE(seenOn.empty());
    while (seenOn.empty())
        RunLoop::main().runOnce(std::chrono::seconds(5));
    ASSERT_EQ(seenOn.size(), 1u);
    EXPECT_EQ(seenOn[0], mainThread);
}

// A warning message sets the Warning flag, a critical one sets Error, and an informational one
// sets neither. Acknowledging then makes hasError() and hasWarning() both false.
TEST_F(TaskStates, MessagesSetTheLevelFlagsAndCarryTheRun)
{
    auto task = pathTask();
    Recorder rec;
    task->postMessage("no run yet", Level::Informational);
    ASSERT_EQ(rec.seen.size(), 1u);
    // Before the first run there is no run identifier, so only the text and the level are sent.
    EXPECT_EQ(rec.seen[0].userInfo.size(), 2u);
    EXPECT_FALSE(rec.seen[0].userInfo.count(kTaskInstanceIDKey));
    EXPECT_EQ(task->flags() & (TaskFlag::Warning | TaskFlag::Error), 0u);

    task->run();
    task->postMessage("careful", Level::Warning);
    EXPECT_TRUE(task->hasWarning());
    EXPECT_FALSE(task->hasError());
    task->postMessage("broken", Level::Critical);
    EXPECT_TRUE(task->hasError());
    // Read before setAcked, which posts a progress update and would become the last recorded
    // entry.
    EXPECT_EQ(std::any_cast<std::string>(rec.seen.back().userInfo.at(kTaskInstanceIDKey)),
              *task->instanceID());
    task->setAcked(true);
    EXPECT_FALSE(task->hasError());
    EXPECT_FALSE(task->hasWarning());
}

// A new task is not acknowledged, so setting false changes nothing. Of the two calls with true
// only the first is a change, hence one update.
TEST_F(TaskStates, AcknowledgingPostsOnlyOnAChange)
{
    auto task = pathTask();
    Recorder rec;
    task->setAcked(false);
    EXPECT_EQ(rec.count(kTaskProgressUpdate), 0u);
    task->setAcked(true);
    task->setAcked(true);
    EXPECT_EQ(rec.count(kTaskProgressUpdate), 1u);
}

// create() returns before kTaskCreated is posted, which leaves the caller time to finish setting
// up the task. The announcement hangs on the clock with no delay, so advancing by 0 releases it.
TEST_F(TaskStates, CreationIsAnnouncedOneTurnLater)
{
    Recorder rec;
    auto task = pathTask();
    EXPECT_EQ(rec.count(kTaskCreated), 0u);
    clock->advance(0);
    EXPECT_EQ(rec.count(kTaskCreated), 1u);
}

// Each class stores its last run's identifier under its own key among the values of its paths. The
// task is also the delegate of its command and gives the same identifier as its delegate ID.
TEST_F(TaskStates, ARunKeepsItsIdentifierUnderTheClassName)
{
    auto task = pathTask({"/srv/x"});
    task->run();
    ASSERT_TRUE(task->instanceID());
    EXPECT_EQ(task->persistentValueForKey("RunID-PlainTask").toString(), *task->instanceID());
    EXPECT_EQ(port->lastDelegate.get(), static_cast<HelperDelegate *>(task.get()));
    EXPECT_EQ(port->lastDelegate->delegateID(), *task->instanceID());
    // A new task of the same paths starts with the last run's identifier.
    auto again = pathTask({"/srv/x"});
    EXPECT_EQ(again->instanceID(), task->instanceID());
}

class TaskPersistence : public TaskTest
{};

// The key depends on the order of the paths but not on where one ends and the next begins: /a and
// /b give the same key as the single path /a/b.
TEST_F(TaskPersistence, PathListsAreKeyedByTheirChecksum)
{
    EXPECT_EQ(persistentIDForPaths({"123456789"}), "7128171145767219210");
    EXPECT_EQ(persistentIDForPaths({}), "");
    EXPECT_NE(persistentIDForPaths({"/a", "/b"}), persistentIDForPaths({"/b", "/a"}));
    EXPECT_EQ(persistentIDForPaths({"/a", "/b"}), persistentIDForPaths({"/a/b"}));
    EXPECT_EQ(pathTask({})->persistentID(), "");
}

// Stored values belong to the path list, not to the task object, so a write through one task is
// seen by another of the same list. The same paths in another order are a separate set. Writing a
// null value makes the key read as null again.
TEST_F(TaskPersistence, TasksOfTheSamePathsShareTheirValues)
{
    auto one = pathTask({"/x", "/y"});
    auto two = pathTask({"/x", "/y"});
    auto other = pathTask({"/y", "/x"});
    one->setPersistentValue(Value(42), "ScanLastBlock");
    EXPECT_EQ(two->persistentValueForKey("ScanLastBlock").toInt64(), 42);
    EXPECT_TRUE(other->persistentValueForKey("ScanLastBlock").isNull());
    one->setPersistentValue(Value(), "ScanLastBlock");
    EXPECT_TRUE(two->persistentValueForKey("ScanLastBlock").isNull());
}

// Uses the file-backed store in a temporary folder and a forked child as the writer, so the value
// can reach the parent only through the files.
TEST_F(TaskPersistence, ValuesWrittenByOneProcessAreReadByAnother)
{
    kr::test::TempDir dir;
    const std::string folder = dir.path();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        TaskPersistenceStore::install(TaskPersistenceStore::defaults(kAgentDefaultsDomain, folder));
        auto task = KRTask::create<PlainTask>(std::vector<std::string>{"/srv/shared"});
        task->setPersistentValue(Value(7), "ScanBadBlocks");
        // Leaves without running destructors or exit handlers, so the write has to be on disk by
        // now. The TempDir destructor is skipped too, which leaves the folder to the parent.
        _exit(0);
    }
    int status = 0;
    // The child has to be done before the parent opens the store, or the value might not be there
    // yet.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    TaskPersistenceStore::install(TaskPersistenceStore::defaults(kAgentDefaultsDomain, folder));
    auto task = pathTask({"/srv/shared"});
    EXPECT_EQ(task->persistentValueForKey("ScanBadBlocks").toInt64(), 7);
    // In the agent's domain, under "TaskPersistence".
    Defaults defaults(kAgentDefaultsDomain, folder);
    // Reads the defaults directly to fix the stored layout: one dictionary with an entry for each
    // path list, keyed by its persistent ID.
    EXPECT_TRUE(defaults.dictionary(kTaskPersistenceKey).count(task->persistentID()));
}

} // namespace
} // namespace kr::tasks::test
