#pragma once

// KRTaskController: an ordered queue of tasks that runs at most one of them
// at a time, moves the task it started to the end of the queue so that every
// task gets its turn, keeps terminating tasks apart until they are gone, and
// sums the queued tasks' errors and warnings into one state that it
// announces by notification (object: the controller as KRTaskController*).
//
// Every handler ignores tasks held by another controller. Main thread only.

#include "agent/tasks/task.h"

#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace kr::tasks {

inline constexpr const char *kTaskControllerHasError = "KRTaskControllerHasError";
inline constexpr const char *kTaskControllerHasWarning = "KRTaskControllerHasWarning";
inline constexpr const char *kTaskControllerHasNoError = "KRTaskControllerHasNoError";
inline constexpr const char *kTaskControllerDrained = "KRTaskControllerDrained";
inline constexpr const char *kTaskErrorAck = "KRTaskErrorAck";
// userInfo key of the first two: the task (TaskPtr).
inline constexpr const char *kTaskControllerTaskKey = "KRTask";

namespace ControllerFlag {
inline constexpr uint64_t Warning = 0x1;
inline constexpr uint64_t Error = 0x2;
} // namespace ControllerFlag

class KRTaskController
{
public:
    using Completion = std::function<void(KRTaskController &, bool tasksEnded)>;

    KRTaskController();
    virtual ~KRTaskController();
    KRTaskController(const KRTaskController &) = delete;
    KRTaskController &operator=(const KRTaskController &) = delete;

    // Posts "KRTaskErrorAck" (object: the controller, none for all), naming
    // the task when one is given.
    static void acknowledgeErrorForTask(const TaskPtr &task, KRTaskController *controller);
    static void acknowledgeErrorForTask(const TaskPtr &task)
    {
        acknowledgeErrorForTask(task, nullptr);
    }

    std::vector<TaskPtr> tasks() const { return m_taskQueue; }
    std::vector<TaskPtr> tasksForMedia(const media::MediaPtr &medium) const;
    std::vector<TaskPtr> activeTasks() const;
    void addTask(const TaskPtr &task);
    virtual void runTask();
    virtual void runNextTask();
    bool hasError() const { return m_cflags & ControllerFlag::Error; }
    bool hasWarning() const { return m_cflags & ControllerFlag::Warning; }
    bool terminateTasks();
    void terminateTasks(Completion completion);
    void requeueTask(const TaskPtr &task, size_t index);
    virtual bool taskCanRun(const TaskPtr &) { return true; }
    void handleTaskError(const TaskPtr &task);
    void tasksDidTerminate();
    size_t terminatingCount() const { return m_zombieQueue.size(); }

protected:
    virtual void taskWillTerminate(const TaskPtr &task);
    virtual void taskDidTerminate(const TaskPtr &task);
    virtual void taskDidFinish(const TaskPtr &task);
    virtual void taskDidSuspend(const TaskPtr &task);
    void applicationWillTerminate();
    void ackTaskError(const Notification &notification);
    bool owns(const TaskPtr &task) const { return task && task->controller() == this; }
    void post(const char *name, const TaskPtr &task = nullptr);

private:
    std::vector<TaskPtr> m_taskQueue;
    std::set<TaskPtr> m_zombieQueue;
    uint64_t m_cflags = 0;
    std::vector<std::shared_ptr<Completion>> m_termCallbacks;
    std::vector<NotificationCenter::Observer> m_observers;
};

} // namespace kr::tasks
