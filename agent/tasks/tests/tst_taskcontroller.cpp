// The task queue: turn order, one task at a time, the error and warning
// state and its notifications, acknowledgements and draining.

#include "agent/tasks/taskcontroller.h"
#include "agent/tasks/tests/tasktestsupport.h"

#include <gmock/gmock.h>

namespace kr::tasks::test {
namespace {

using ::testing::ElementsAre;

class TaskQueue : public TaskTest
{
protected:
    // New tasks join at the end of the queue. The returned pointer lets a test drive the task by
    // hand, even after the queue has let go of it.
    std::shared_ptr<PlainTask> add(KRTaskController &queue, const std::string &path)
    {
        auto task = KRTask::create<PlainTask>(std::vector<std::string>{path});
        queue.addTask(task);
        return task;
    }
    // Controller notifications seen while the recorder lives.
    struct ControllerRecorder
    {
        // The handler captures this, so a recorder has to stay where it was built. The queue's
        // address is only compared.
        explicit ControllerRecorder(KRTaskController &queue)
        {
            observer = NotificationCenter::defaultCenter().addObserver(
                "", [this, &queue](const Notification &n) {
                    // rfind with position 0 matches at the start or not at all, which makes this a
                    // prefix test.
                    if (n.name.rfind("KRTaskController", 0) != 0)
                        return;
                    // The pointer form of any_cast gives null for a sender of another type, where
                    // the value form would throw.
                    const auto *object = std::any_cast<KRTaskController *>(&n.object);
                    if (!object || *object != &queue)
                        return;
                    names.push_back(n.name);
                    auto it = n.userInfo.find(kTaskControllerTaskKey);
                    // A notification without a task is recorded as nullptr, so named[i] belongs to
                    // names[i].
                    named.push_back(it == n.userInfo.end() ? nullptr
                                                           : std::any_cast<TaskPtr>(it->second));
                });
        }
        std::vector<std::string> names;
        std::vector<TaskPtr> named;
        // Declared last and so destroyed first, before the vectors its handler writes to.
        NotificationCenter::Observer observer;
    };
};

TEST_F(TaskQueue, TasksTakeTurns)
{
    KRTaskController queue;
    auto a = add(queue, "/a");
    auto b = add(queue, "/b");
    queue.runTask();
    EXPECT_TRUE(a->isRunning());
    EXPECT_FALSE(b->isRunning());
    // Starting a task moves it to the back: [a, b] becomes [b, a].
    EXPECT_THAT(queue.tasks(), ElementsAre(b, a));
    a->endAsyncCommand(Value::dictionary({})); // finish runs the next
    EXPECT_TRUE(b->isRunning());
    // b went to the back in its turn. The finished a stays queued, so tasks() holds more than
    // activeTasks().
    EXPECT_THAT(queue.tasks(), ElementsAre(a, b));
    EXPECT_THAT(queue.activeTasks(), ElementsAre(b));
}

TEST_F(TaskQueue, NothingStartsWhileATaskRuns)
{
    KRTaskController queue;
    auto a = add(queue, "/a");
    queue.runTask();
    auto b = add(queue, "/b");
    queue.runTask();
    queue.runNextTask();
    EXPECT_FALSE(b->isRunning());
    // The start counter also rules out a b that was started and stopped again before the check.
    EXPECT_EQ(b->starts, 0);
}

TEST_F(TaskQueue, TheGateAndCanRunPickTheFirstTaskThatMayRun)
{
    struct Gated : KRTaskController
    {
        // The queue's own gate turns away a, while b refuses through allowRun; c passes both.
        bool taskCanRun(const TaskPtr &task) override { return task != refused; }
        TaskPtr refused;
    } queue;
    auto a = add(queue, "/a");
    auto b = add(queue, "/b");
    auto c = add(queue, "/c");
    queue.refused = a;
    b->allowRun = false;
    queue.runTask();
    EXPECT_TRUE(c->isRunning());
    // Refused tasks keep their places, and c, moved to the back, was already last.
    EXPECT_THAT(queue.tasks(), ElementsAre(a, b, c));
}

TEST_F(TaskQueue, AnErrorNamesItsTaskOnlyWhenItPrecededTheFinish)
{
    KRTaskController queue;
    auto early = add(queue, "/early");
    ControllerRecorder rec(queue);
    queue.runTask();
    // Posted before the finish, so the queue finds the error when the task ends and can name the
    // task.
    early->postMessage("bad", Level::Error);
    early->endAsyncCommand(Value::dictionary({}));
    ASSERT_THAT(rec.names, ElementsAre(kTaskControllerHasError));
    EXPECT_EQ(rec.named[0], early);
    EXPECT_TRUE(queue.hasError());

    KRTaskController second;
    auto late = add(second, "/late");
    ControllerRecorder rec2(second);
    second.runTask();
    // Here the error arrives in the finishing reply itself. The task records it, but the queue
    // neither announces it nor changes its own state, so the two hasError() answers differ.
    late->endAsyncCommand(Value::dictionary({{"error", "failed"}}));
    EXPECT_TRUE(rec2.names.empty());
    EXPECT_FALSE(second.hasError());
    EXPECT_TRUE(late->hasError());
}

TEST_F(TaskQueue, AWarningAloneIsAnnouncedAsAWarning)
{
    KRTaskController queue;
    auto a = add(queue, "/a");
    ControllerRecorder rec(queue);
    queue.runTask();
    a->postMessage("hm", Level::Warning);
    a->endAsyncCommand(Value::dictionary({}));
    // Exactly one notification: no error notice comes before or after the warning.
    EXPECT_THAT(rec.names, ElementsAre(kTaskControllerHasWarning));
    EXPECT_TRUE(queue.hasWarning());
}

TEST_F(TaskQueue, AnAcknowledgementForAllClearsTheStateOnlyWhereThereWasOne)
{
    KRTaskController withError;
    KRTaskController clean;
    auto a = add(withError, "/a");
    add(clean, "/c");
    withError.runTask();
    a->postMessage("bad", Level::Error);
    a->endAsyncCommand(Value::dictionary({}));
    // Both recorders start after the finish, so the earlier error notice is not among the recorded
    // names.
    ControllerRecorder recError(withError);
    ControllerRecorder recClean(clean);
    // A null task stands for all tasks, and with no controller given the call reaches every queue
    // that has an error.
    KRTaskController::acknowledgeErrorForTask(nullptr);
    EXPECT_THAT(recError.names, ElementsAre(kTaskControllerHasNoError));
    EXPECT_TRUE(recClean.names.empty());
    EXPECT_TRUE(a->acked());
    EXPECT_FALSE(withError.hasError());
}

TEST_F(TaskQueue, AnAcknowledgementNamingATaskOnlyRecounts)
{
    KRTaskController queue;
    auto a = add(queue, "/a");
    queue.runTask();
    a->postMessage("bad", Level::Error);
    a->endAsyncCommand(Value::dictionary({}));
    ControllerRecorder rec(queue);
    // Naming the task does not mark it as acknowledged. The recount finds the same error, and an
    // unchanged state is not announced.
    KRTaskController::acknowledgeErrorForTask(a, &queue);
    EXPECT_TRUE(rec.names.empty()); // still an error after the recount
    EXPECT_FALSE(a->acked());
    EXPECT_TRUE(queue.hasError());
}

TEST_F(TaskQueue, RecountAfterTheErroneousTaskLeavesReportsTheWarningLeft)
{
    KRTaskController queue;
    auto a = add(queue, "/a");
    auto b = add(queue, "/b");
    queue.runTask(); // a
    a->postMessage("bad", Level::Error);
    a->endAsyncCommand(Value::dictionary({})); // b runs
    b->postMessage("hm", Level::Warning);
    b->endAsyncCommand(Value::dictionary({}));
    ControllerRecorder rec(queue);
    // Removing a takes the only error away, so the recount falls from error to the warning that b
    // left.
    a->terminate();
    EXPECT_THAT(rec.names, ElementsAre(kTaskControllerHasWarning));
    // A state found by recounting carries no task, unlike one found at a finish.
    EXPECT_EQ(rec.named[0], nullptr);
    EXPECT_FALSE(queue.hasError());
    EXPECT_TRUE(queue.hasWarning());
}

TEST_F(TaskQueue, TerminatingAnEmptyQueueCompletesOnceWithNo)
{
    KRTaskController queue;
    std::vector<bool> calls;
    ControllerRecorder rec(queue);
    // With nothing to stop, the completion runs inside this call and gets false.
    queue.terminateTasks([&](KRTaskController &, bool ended) { calls.push_back(ended); });
    EXPECT_EQ(calls, std::vector<bool>{false});
    queue.tasksDidTerminate(); // a later drain does not call it again
    EXPECT_EQ(calls, std::vector<bool>{false});
}

TEST_F(TaskQueue, DrainedFollowsTheLastTermination)
{
    KRTaskController queue;
    auto running = add(queue, "/r");
    auto idle = add(queue, "/i");
    queue.runTask();
    ControllerRecorder rec(queue);
    std::vector<bool> calls;
    // Holds how many notifications had arrived when the completion ran; 0 shows that the
    // completion comes before the drained notice.
    size_t drainedBeforeCompletion = 0;
    queue.terminateTasks([&](KRTaskController &, bool ended) {
        calls.push_back(ended);
        drainedBeforeCompletion = rec.names.size();
    });
    EXPECT_TRUE(calls.empty()); // the running one is still being stopped
    EXPECT_TRUE(queue.tasks().empty());
    // The idle task is dropped at once, while the running one is counted until its command reports
    // the cancellation.
    EXPECT_EQ(queue.terminatingCount(), 1u);
    running->commandDidCancel(Value());
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_EQ(drainedBeforeCompletion, 0u);
    EXPECT_THAT(rec.names, ElementsAre(kTaskControllerDrained));
    EXPECT_EQ(queue.terminatingCount(), 0u);
}

TEST_F(TaskQueue, ThrowingCompletionsAreContained)
{
    KRTaskController queue;
    // On an empty queue the completion runs within the call, so an escaping exception would
    // surface right here.
    EXPECT_NO_THROW(queue.terminateTasks(
        [](KRTaskController &, bool) { throw std::runtime_error("completion"); }));
}

TEST_F(TaskQueue, RequeueOfASingleTaskChangesNothing)
{
    KRTaskController queue;
    auto a = add(queue, "/a");
    // Index 5 lies past the end of a one-task queue, and the request has no effect.
    queue.requeueTask(a, 5);
    EXPECT_THAT(queue.tasks(), ElementsAre(a));
    auto b = add(queue, "/b");
    queue.requeueTask(b, 0);
    // With two tasks the move does happen: b goes from index 1 to 0.
    EXPECT_THAT(queue.tasks(), ElementsAre(b, a));
}

TEST_F(TaskQueue, ForeignTasksAreIgnored)
{
    KRTaskController queue;
    KRTaskController other;
    auto mine = add(queue, "/m");
    auto theirs = add(other, "/t");
    queue.runTask();
    other.runTask();
    // The termination concerns the other queue's task, so this queue must neither drop its own
    // task nor count one as terminating.
    theirs->terminate();
    EXPECT_THAT(queue.tasks(), ElementsAre(mine));
    EXPECT_EQ(queue.terminatingCount(), 0u);
}

} // namespace
} // namespace kr::tasks::test
