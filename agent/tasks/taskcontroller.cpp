/*
 * Drives a queue of tasks largely through notifications. Calls such as terminateTasks only ask a
 * task to act; the handlers bound in the constructor move it between the queues when its own
 * notifications arrive. A terminating task goes from m_taskQueue to m_zombieQueue and leaves that
 * when its end is announced, and once both are empty the waiting completions run. Handlers can
 * fire inside a call on a task, so the loops that run or terminate tasks walk a copy of the queue.
 * handleTaskError keeps the summed error state in m_cflags.
 */
#include "agent/tasks/taskcontroller.h"

#include "framework/application.h"
#include "platform/queue.h"

#include <algorithm>

namespace kr::tasks {

KRTaskController::KRTaskController()
{
    auto &center = NotificationCenter::defaultCenter();
    // Wraps a member handler so that it sees only tasks this controller owns. The call goes
    // through a member pointer, so a subclass's override of a virtual handler is the one that
    // runs.
    auto forTask = [this](void (KRTaskController::*handler)(const TaskPtr &)) {
        return [this, handler](const Notification &n) {
            TaskPtr task = taskOf(n);
            if (owns(task))
                (this->*handler)(task);
        };
    };
    m_observers.push_back(
        center.addObserver(kTaskWillTerminate, forTask(&KRTaskController::taskWillTerminate)));
    m_observers.push_back(
        center.addObserver(kTaskDidTerminate, forTask(&KRTaskController::taskDidTerminate)));
    m_observers.push_back(
        center.addObserver(kTaskDidFinish, forTask(&KRTaskController::taskDidFinish)));
    m_observers.push_back(
        center.addObserver(kTaskDidSuspend, forTask(&KRTaskController::taskDidSuspend)));
    m_observers.push_back(
        center.addObserver(kApplicationWillTerminateNotification,
                           [this](const Notification &) { applicationWillTerminate(); }));
    m_observers.push_back(
        center.addObserver(kTaskErrorAck, [this](const Notification &n) { ackTaskError(n); }));
}

KRTaskController::~KRTaskController()
{
    // The observers capture this, so they go first; no handler may run while the queues are being
    // released.
    m_observers.clear();
    for (const auto &task : m_taskQueue)
        if (task->controller() == this)
            task->setController(nullptr);
    for (const auto &task : m_zombieQueue)
        if (task->controller() == this)
            task->setController(nullptr);
}

void KRTaskController::acknowledgeErrorForTask(const TaskPtr &task, KRTaskController *controller)
{
    // An unset object addresses every controller; ackTaskError checks for exactly this pointer
    // type.
    Notification notification{kTaskErrorAck, {}, {}};
    if (controller)
        notification.object = controller;
    if (task)
        notification.userInfo[kTaskInstanceIDKey] = task;
    NotificationCenter::defaultCenter().post(notification);
}

std::vector<TaskPtr> KRTaskController::tasksForMedia(const media::MediaPtr &medium) const
{
    std::vector<TaskPtr> out;
    for (const auto &task : m_taskQueue)
        if (medium && task->media() && task->media()->isEqual(*medium))
            out.push_back(task);
    return out;
}

std::vector<TaskPtr> KRTaskController::activeTasks() const
{
    std::vector<TaskPtr> out;
    for (const auto &task : m_taskQueue)
        if (task->isRunning())
            out.push_back(task);
    return out;
}

// Queues the task without starting it; that takes a call to runTask. A null task is ignored.
void KRTaskController::addTask(const TaskPtr &task)
{
    if (!task)
        return;
    m_taskQueue.push_back(task);
    task->setController(this);
}

// Does nothing while a queued task is running. Otherwise it calls run() on the first task that
// both the task itself and taskCanRun allow, then stops, even if that task refuses to start.
void KRTaskController::runTask()
{
    for (const auto &task : m_taskQueue)
        if (task->isRunning())
            return;
    const auto snapshot = m_taskQueue;
    for (const auto &task : snapshot) {
        if (!task->canRun() || !taskCanRun(task))
            continue;
        task->run();
        // run() can change the queue through the handlers, so the task is looked up again and is
        // not put back if it has left. With A, B, C queued and A run, the order becomes B, C, A.
        auto it = std::find(m_taskQueue.begin(), m_taskQueue.end(), task);
        if (it != m_taskQueue.end()) {
            m_taskQueue.erase(it);
            m_taskQueue.push_back(task);
        }
        return;
    }
}

void KRTaskController::runNextTask()
{
    runTask();
}

// Returns whether an end is to be waited for: false only if both queues were empty. With nothing
// queued but tasks still terminating it returns true without asking again.
bool KRTaskController::terminateTasks()
{
    if (m_taskQueue.empty())
        return !m_zombieQueue.empty();
    const auto snapshot = m_taskQueue;
    for (const auto &task : snapshot)
        task->terminate();
    return true;
}

void KRTaskController::terminateTasks(Completion completion)
{
    auto held = std::make_shared<Completion>(std::move(completion));
    // Registered before terminating, because idle tasks can end inside terminateTasks() and
    // tasksDidTerminate must already find the callback.
    m_termCallbacks.push_back(held);
    if (terminateTasks())
        return;
    // With nothing to terminate, tasksDidTerminate will not come for this request, so the callback
    // is withdrawn and told false here.
    std::erase(m_termCallbacks, held);
    if (*held) {
        try {
            (*held)(*this, false);
        } catch (...) {
            QMLogCaughtException(nullptr, __LINE__);
        }
    }
}

void KRTaskController::requeueTask(const TaskPtr &task, size_t index)
{
    if (m_taskQueue.size() <= 1)
        return;
    auto it = std::find(m_taskQueue.begin(), m_taskQueue.end(), task);
    if (it == m_taskQueue.end())
        return;
    // The index counts positions after the removal and is capped at the end. With A, B, C, moving
    // A to 1 gives B, A, C, and moving it to 9 gives B, C, A.
    m_taskQueue.erase(it);
    m_taskQueue.insert(m_taskQueue.begin() + static_cast<long>(std::min(index, m_taskQueue.size())),
                       task);
}

void KRTaskController::post(const char *name, const TaskPtr &task)
{
    Notification notification{name, static_cast<KRTaskController *>(this), {}};
    if (task)
        notification.userInfo[kTaskControllerTaskKey] = task;
    NotificationCenter::defaultCenter().post(notification);
}

// A task with an error or warning adds its flag and is announced each time. With any other task,
// or null, the flags are summed afresh over the queue and only certain changes are announced.
void KRTaskController::handleTaskError(const TaskPtr &task)
{
    if (task && task->hasError()) {
        m_cflags |= ControllerFlag::Error;
        post(kTaskControllerHasError, task);
        return;
    }
    if (task && task->hasWarning()) {
        m_cflags |= ControllerFlag::Warning;
        post(kTaskControllerHasWarning, task);
        return;
    }
    if (m_cflags == 0)
        return;
    const uint64_t old = m_cflags;
    m_cflags = 0;
    for (const auto &queued : m_taskQueue) {
        if (queued->hasError())
            m_cflags |= ControllerFlag::Error;
        else if (queued->hasWarning())
            m_cflags |= ControllerFlag::Warning;
    }
    // Going from Error (2) to Warning (1) posts the warning, and from Warning to any sum with
    // Error posts the error. If Error stays set, nothing is posted.
    if (m_cflags == 0)
        post(kTaskControllerHasNoError);
    else if (old & ControllerFlag::Error) {
        if (m_cflags == ControllerFlag::Warning)
            post(kTaskControllerHasWarning);
    } else if (m_cflags & ControllerFlag::Error) {
        post(kTaskControllerHasError);
    }
}

void KRTaskController::tasksDidTerminate()
{
    // Taken out of the member first, so a callback may request another termination without
    // disturbing this loop.
    auto callbacks = std::move(m_termCallbacks);
    m_termCallbacks.clear();
    for (const auto &callback : callbacks) {
        if (!*callback)
            continue;
        try {
            (*callback)(*this, true);
        } catch (...) {
            QMLogCaughtException(nullptr, __LINE__);
        }
    }
    post(kTaskControllerDrained);
}

void KRTaskController::taskWillTerminate(const TaskPtr &task)
{
    auto it = std::find(m_taskQueue.begin(), m_taskQueue.end(), task);
    if (it != m_taskQueue.end())
        m_taskQueue.erase(it);
    // Kept here so that the controller still holds the task until its end is announced. It is
    // already out of the queue, so the new sum leaves out its errors.
    m_zombieQueue.insert(task);
    handleTaskError(nullptr);
}

void KRTaskController::taskDidTerminate(const TaskPtr &task)
{
    if (m_zombieQueue.erase(task))
        Queue::main().async([task] {}); // released at the end of this turn
    if (m_taskQueue.empty() && m_zombieQueue.empty())
        tasksDidTerminate();
}

void KRTaskController::taskDidFinish(const TaskPtr &task)
{
    handleTaskError(task);
    runNextTask();
}

void KRTaskController::taskDidSuspend(const TaskPtr &task)
{
    handleTaskError(task);
}

void KRTaskController::applicationWillTerminate()
{
    const auto snapshot = m_taskQueue;
    for (const auto &task : snapshot)
        if (task->isRunning())
            task->terminate();
}

void KRTaskController::ackTaskError(const Notification &notification)
{
    // No object means all controllers; an object of another type or another controller is not for
    // this one.
    if (notification.object.has_value()) {
        const auto *target = std::any_cast<KRTaskController *>(&notification.object);
        if (!target || *target != this)
            return;
    }
    // Without a named task, all queued tasks are acknowledged. With one, only the sum is redone
    // here.
    if (!notification.userInfo.count(kTaskInstanceIDKey))
        for (const auto &task : m_taskQueue)
            task->setAcked(true);
    handleTaskError(nullptr);
}

} // namespace kr::tasks
