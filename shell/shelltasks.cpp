/*
 * Runs repairs, scans and defragmentation as queued tasks whose helpers follow them through
 * notifications. At kTaskWillRun the queue switches console input off, the monitor prints the
 * status and the repair's helper claims the disk. A repair's command goes out only after the claim
 * is granted, either from start() or from claimDidComplete(), and the claim is given up at
 * kTaskWillTerminate. Monitors and claim helpers own themselves from their start() until their
 * task terminates, and hold the task only weakly. Both must be attached before the task runs, or
 * they miss the first notification.
 */
#include "shell/shelltasks.h"

#include "framework/product/krapplication.h"
#include "media/extfsmediacontroller.h"
#include "platform/queue.h"
#include "shell/cliapplication.h"
#include "shell/shellmedia.h"

#include <cmath>

namespace kr::shell {

using tasks::KRTask;
using tasks::TaskPtr;
namespace TaskFlag = tasks::TaskFlag;
namespace Level = tasks::Level;

namespace {

bool isStartupVolume(const media::ExtFSMedia &medium)
{
    const auto where = medium.mountPoint();
    return where && *where == "/";
}

std::string decimal(uint64_t value)
{
    return KRDecimalFormatter().stringFromInteger(static_cast<long long>(value));
}

} // namespace

// The command word stored on the task decides, not its class: a repair queued under another word
// is an ordinary one and stops at an earlier task's error.
bool isExclusiveBootTask(const KRTask &task)
{
    const std::string word = task.valueForKey(kTaskCommandKey).toString();
    return word == kExclusiveRepairID || word == kExclusiveScanID;
}

// --- Queue -----------------------------------------------------------------

KRShellTaskController::KRShellTaskController(QMCLIApplication &console,
                                             std::function<void(const TaskPtr &)> autorestart)
    : m_console(console)
    , m_autorestart(std::move(autorestart))
{
    // The notification center reports the tasks of any queue, so owns() filters out those of other
    // controllers.
    m_willRun = NotificationCenter::defaultCenter().addObserver(
        tasks::kTaskWillRun, [this](const Notification &n) {
            TaskPtr task = tasks::taskOf(n);
            if (!owns(task))
                return;
            // This mark pairs the disableInput() below with one enableInput() in
            // taskDidTerminate(). A task that ends without having run lacks the mark and must not
            // switch input on.
            task->setValueForKey("$tcEnableInput", Value("-"));
            m_console.disableInput();
        });
}

// Once a task has failed, ordinary tasks are held back, but the exclusive start-up checks still
// run, so a failed repair does not keep the scan from starting.
bool KRShellTaskController::taskCanRun(const TaskPtr &task)
{
    return !hasError() || isExclusiveBootTask(*task);
}

void KRShellTaskController::runNextTask()
{
    // The event loop keeps turning during this wait, so the queue may have changed by the time the
    // base class picks a task.
    if (m_console.minimalSystem())
        m_console.waitInEventLoopFor(0.3);
    KRTaskController::runNextTask();
}

void KRShellTaskController::taskDidFinish(const TaskPtr &task)
{
    // The empty line separates the task's output from what follows. The mark tells
    // taskWillTerminate() that it has been written already.
    m_console.write("");
    task->setValueForKey("$tcDidFinish", Value("-"));
    KRTaskController::taskDidFinish(task);
}

void KRShellTaskController::taskWillTerminate(const TaskPtr &task)
{
    // A finished task only has its mark cleared here. One that ends without finishing, such as a
    // cancelled one, gets its empty line now, but only when no other task is active.
    if (!task->valueForKey("$tcDidFinish").isNull())
        task->setValueForKey("$tcDidFinish", Value());
    else if (activeTasks().empty())
        m_console.write("");
    KRTaskController::taskWillTerminate(task);
}

void KRShellTaskController::taskDidTerminate(const TaskPtr &task)
{
    KRTaskController::taskDidTerminate(task);
    // Runs after the base class has handled the termination and before input returns, so the
    // restart check comes ahead of any new command.
    if (m_autorestart)
        m_autorestart(task);
    if (!task->valueForKey("$tcEnableInput").isNull()) {
        task->setValueForKey("$tcEnableInput", Value());
        m_console.enableInput();
    }
}

// --- Tasks -----------------------------------------------------------------

KRShellTask::KRShellTask(media::MediaPtr medium)
    : KRTask(std::move(medium))
{
    // Each subclass posts its own failure text from endAsyncCommand(), so the general failure
    // message is switched off to avoid a second one.
    setFlags(TaskFlag::TerminateAfterFinish | TaskFlag::NoFailureMessage);
}

bool KRShellTask::startOrRunning() const
{
    // The Starting flag is tested as well because a task can be asked for its status before
    // isRunning() is true.
    return (flags() & TaskFlag::Starting) || isRunning();
}

std::string KRShellTask::statusDescription() const
{
    return startOrRunning() ? busyText() : KRTask::statusDescription();
}

std::shared_ptr<KRDefragTask> KRDefragTask::taskWithMedia(const media::MediaPtr &medium)
{
    if (!medium || !medium->isHFSPlus())
        return nullptr;
    return KRTask::create<KRDefragTask>(medium);
}

std::string KRDefragTask::progressDescription() const
{
    return isRunning() ? "Defragmenting" : KRShellTask::progressDescription();
}

bool KRDefragTask::start()
{
    return startCommand("startDefragment:",
                        Value::dictionary({{"dev", media()->bsdName()}, {"compact", compactOnly}}));
}

void KRDefragTask::endAsyncCommand(const Value &result)
{
    // An empty "error" means success. Otherwise errCode 5 leads to the advice to run Scan, and any
    // other code to the advice to run Repair.
    if (!result[std::string_view("error")].toString().empty()) {
        const std::string advice
            = result[std::string_view("errCode")].toInt64() == 5
                  ? "The disk may have a hardware issue. Please run Scan and try again."
                  : "The file system may be corrupted. Please run Repair and try again.";
        postMessage("Defragment Failed: " + advice + "\n"
                        + result[std::string_view("info")].toString(),
                    Level::Error);
    } else {
        postMessage("Defragment succeeded", Level::Informational);
    }
    KRShellTask::endAsyncCommand(result);
}

std::shared_ptr<KRRepairTask> KRRepairTask::taskWithMedia(const media::MediaPtr &medium)
{
    if (!medium || !medium->isMediaWritable() || !medium->isHFSPlus())
        return nullptr;
    return KRTask::create<KRRepairTask>(medium);
}

// The claim helper is set up here and not in the constructor, because shared_from_this() works
// only once a shared_ptr owns the task. Its observers are thus in place before the task can run.
void KRRepairTask::didCreate()
{
    KRShellTask::didCreate();
    KRTaskExclusiveAccess::getExclusiveMediaAccessForTask(
        shared_from_this(), [](const TaskPtr &task, bool granted) {
            if (task)
                static_cast<KRRepairTask &>(*task).claimDidComplete(granted);
        });
}

void KRRepairTask::claimDidComplete(bool granted)
{
    // Stored even when nothing waits yet: a grant that arrives before start() is picked up there.
    m_claimGranted = granted;
    if (!m_waitingForClaim)
        return;
    m_waitingForClaim = false;
    // The task was asked to end while it waited, so it is reported as cancelled and no repair is
    // sent.
    if (flags() & TaskFlag::TerminateRequested) {
        commandDidCancel(Value::dictionary({}));
        return;
    }
    if (!granted) {
        endAsyncCommand(
            Value::dictionary({{"error", "failed"}, {"info", "The disk could not be claimed."}}));
        return;
    }
    // start() has already returned true by now, so a command that cannot be sent has to be
    // reported as the end of the command.
    if (!sendRepair())
        endAsyncCommand(Value::dictionary(
            {{"error", "not_started"}, {"info", "Asynchronous command could not be started."}}));
}

bool KRRepairTask::sendRepair()
{
    return startCommand("startFsckRepair:", Value::dictionary({{"dev", media()->bsdName()}}));
}

void KRRepairTask::stop()
{
    // While the claim is pending no command has been sent, so there is nothing for the base class
    // to stop. Clearing the flag makes a late answer return early in claimDidComplete(). The
    // cancellation is delivered in a later turn of the main queue, after stop() has returned, and
    // the weak pointer lets the task go away before then.
    if (m_waitingForClaim) {
        m_waitingForClaim = false;
        std::weak_ptr<KRTask> weak = weak_from_this();
        Queue::main().async([weak] {
            if (auto self = weak.lock())
                self->commandDidCancel(Value::dictionary({}));
        });
        return;
    }
    KRShellTask::stop();
}

bool KRRepairTask::canRun() const
{
    if (!KRShellTask::canRun())
        return false;
    const auto &medium = media();
    // The disk must be unmounted. The exception is the startup volume, which cannot be unmounted
    // while the system runs from it and is accepted when mounted read-only.
    return !medium->isMounted() || (isStartupVolume(*medium) && !medium->isWritable());
}

bool KRRepairTask::start()
{
    m_errors = 0;
    if (m_claimGranted.value_or(false))
        return sendRepair();
    // Returning true counts the task as started although nothing was sent; claimDidComplete()
    // carries on from here.
    m_waitingForClaim = true;
    return true;
}

void KRRepairTask::progressReport(const Value &progress)
{
    if (!progress[std::string_view("error")].toString().empty())
        ++m_errors;
    KRShellTask::progressReport(progress);
}

// The final result outweighs the errors counted on the way. With three error reports and an empty
// final "error", m_errors drops to 0 and the repair succeeded. With a non-empty final "error" it
// failed, whatever the count.
void KRRepairTask::endAsyncCommand(const Value &result)
{
    Value copy = result;
    if (result[std::string_view("error")].toString().empty())
        m_errors = 0;
    if (m_errors > 0 || !result[std::string_view("error")].toString().empty()) {
        postMessage("The " + media()->displayName() + " volume could not be repaired.",
                    Level::Critical);
        // The critical message above already tells the user the outcome, so the base class gets a
        // plain "failed" without details.
        copy.set("error", "failed");
        copy.set("info", "");
    } else {
        copy.set("error", "");
    }
    KRShellTask::endAsyncCommand(copy);
}

std::shared_ptr<KRScanTask> KRScanTask::taskWithMedia(const media::MediaPtr &medium)
{
    if (!medium || medium->transportType() == media::Transport::Virtual)
        return nullptr;
    return KRTask::create<KRScanTask>(medium);
}

bool KRScanTask::start()
{
    // Only a medium mounted at "/" is scanned with "lowpri" set.
    const bool startup = isStartupVolume(*media());
    return startCommand("startScan:",
                        Value::dictionary({{"dev", media()->bsdName()},
                                           {"spareBlks", spareBadBlocks},
                                           {"extScan", extendedScan},
                                           {"bootScan", bootZoneCheck},
                                           {"lowpri", startup}}));
}

void KRScanTask::progressReport(const Value &progress)
{
    // A report without "current" leaves the last position as it was.
    m_lastBlock = progress[std::string_view("current")].toUInt64(m_lastBlock);
    if (progress[std::string_view("info")].toString() == "BAD") {
        ++m_badBlocks;
        postMessage("A bad block was found on " + media()->displayName() + " at offset "
                        + decimal(progress[std::string_view("addr")].toUInt64()) + ".",
                    Level::Warning);
        // A boot zone check tolerates one bad block and ends at the second. Other scans go on and
        // keep counting.
        if (bootZoneCheck && m_badBlocks > 1) {
            terminate();
            postBadBlocksMsg();
        }
    }
    // Passed on last, so a progressDescription() asked for during this call already sees the new
    // position and count.
    KRShellTask::progressReport(progress);
}

void KRScanTask::postBadBlocksMsg()
{
    if (m_badBlocks == 0)
        return;
    postMessage(media()->displayName() + " contains " + decimal(m_badBlocks)
                    + " bad blocks. The drive should be backed up and replaced as soon as "
                      "possible.",
                Level::Error);
}

void KRScanTask::endAsyncCommand(const Value &result)
{
    postBadBlocksMsg();
    if (!result[std::string_view("error")].toString().empty())
        postMessage("A possible hardware error was encountered while checking "
                        + media()->displayName() + ". ("
                        + result[std::string_view("info")].toString() + ")",
                    Level::Warning);
    KRShellTask::endAsyncCommand(Value(result));
}

// Block 250 of 1000 gives the fraction 0.25 for the percent formatter. An unknown size of 0 must
// not be divided by, and a position at or past the end adds no percentage. For a boot zone check
// the text is empty, which makes a plain monitor print nothing.
std::string KRScanTask::progressDescription() const
{
    if (bootZoneCheck)
        return {};
    std::string text = KRShellTask::progressDescription();
    const uint64_t blocks = media()->devBlockCount();
    if (blocks > 0 && m_lastBlock < blocks) {
        if (!text.empty())
            text += "\n";
        text += KRPercentFormatter().stringFromDouble(double(m_lastBlock) / double(blocks));
    }
    return text;
}

// --- Monitors --------------------------------------------------------------

void KRShellTaskMonitor::monitorForTask(const TaskPtr &task, QMCLIApplication &console, Kind kind)
{
    // The local pointer ends with this function; m_self, set in start(), keeps the monitor alive
    // afterwards.
    std::shared_ptr<KRShellTaskMonitor> monitor(new KRShellTaskMonitor(task, console, kind));
    monitor->start();
}

KRShellTaskMonitor::KRShellTaskMonitor(TaskPtr task, QMCLIApplication &console, Kind kind)
    : m_task(task)
    , m_console(console)
    , m_kind(kind)
{
    // Every report is seen: the defragment monitor prints only rising
    // percentages, and a throttled last one (the 100 that ends the line)
    // would be lost when it comes within a second of the one before.
    if (kind == Kind::Repair || kind == Kind::Defrag)
        task->setProgressNotificationIsThrottled(false);
}

void KRShellTaskMonitor::start()
{
    m_self = shared_from_this();
    auto &center = NotificationCenter::defaultCenter();
    std::weak_ptr<KRShellTaskMonitor> weak = m_self;
    // Notifications arrive for every task, so each handler goes through this filter. It captures a
    // weak pointer, which keeps the observers from owning the monitor that holds them.
    auto mine = [weak](const Notification &n) -> std::shared_ptr<KRShellTaskMonitor> {
        auto self = weak.lock();
        if (!self)
            return nullptr;
        TaskPtr task = tasks::taskOf(n);
        if (!task || task != self->m_task.lock())
            return nullptr;
        return self;
    };
    m_observers.push_back(center.addObserver(tasks::kTaskWillRun, [mine](const Notification &n) {
        if (auto self = mine(n))
            if (auto task = self->m_task.lock())
                self->m_console.write(task->statusDescription());
    }));
    m_observers.push_back(
        center.addObserver(tasks::kTaskProgressUpdate, [mine](const Notification &n) {
            if (auto self = mine(n))
                self->progress(tasks::taskInfoOf(n));
        }));
    m_observers.push_back(
        center.addObserver(tasks::kTaskDidTerminate, [mine](const Notification &n) {
            if (auto self = mine(n)) {
                self->m_observers.clear();
                // Ends the self-ownership. The monitor is destroyed only when the handler returns,
                // because self and keep still hold it until then.
                auto keep = std::move(self->m_self);
            }
        }));
}

void KRShellTaskMonitor::writePercent(int percent)
{
    // Reports of 0, 5, 5, 3, 7 and 100 print 5%, 7% and 100%. The last value starts at 0, so 0% is
    // never shown, and the line break comes with 100.
    if (percent <= m_lastPercent || percent > 100)
        return;
    m_lastPercent = percent;
    m_console.write(":n:" + std::to_string(percent) + "%" + (percent == 100 ? "\n" : ""));
}

void KRShellTaskMonitor::progress(const Value &report)
{
    auto task = m_task.lock();
    if (!task)
        return;
    // A defragmentation carries its percentage in "time" and an exclusive start-up repair in
    // "current". An ordinary repair prints the daemon's "info" lines, and a plain monitor asks the
    // task for its text.
    switch (m_kind) {
    case Kind::Defrag:
        if (report.isDictionary() && report.contains("time"))
            writePercent(static_cast<int>(report[std::string_view("time")].toInt64()));
        return;
    case Kind::Repair:
        if (isExclusiveBootTask(*task)) {
            if (report.isDictionary() && report.contains("current"))
                writePercent(static_cast<int>(report[std::string_view("current")].toInt64()));
        } else if (report.isDictionary()) {
            const std::string info = report[std::string_view("info")].toString();
            if (!info.empty())
                m_console.write(info);
        }
        return;
    case Kind::Plain: {
        const std::string text = task->progressDescription();
        if (!text.empty())
            m_console.write(":n:" + text);
        return;
    }
    }
}

// --- Exclusive access ------------------------------------------------------

void KRTaskExclusiveAccess::getExclusiveMediaAccessForTask(const TaskPtr &task,
                                                           Completion completion)
{
    std::shared_ptr<KRTaskExclusiveAccess> access(
        new KRTaskExclusiveAccess(task, std::move(completion)));
    access->start();
}

KRTaskExclusiveAccess::KRTaskExclusiveAccess(TaskPtr task, Completion completion)
    : m_task(task)
    , m_completion(std::move(completion))
{}

void KRTaskExclusiveAccess::start()
{
    // Keeps the helper alive without an outside owner until willTerminate() lets go of it.
    m_self = shared_from_this();
    std::weak_ptr<KRTaskExclusiveAccess> weak = m_self;
    auto &center = NotificationCenter::defaultCenter();
    auto mine = [weak](const Notification &n) -> std::shared_ptr<KRTaskExclusiveAccess> {
        auto self = weak.lock();
        if (!self)
            return nullptr;
        TaskPtr task = tasks::taskOf(n);
        if (!task || task != self->m_task.lock())
            return nullptr;
        return self;
    };
    m_observers.push_back(center.addObserver(tasks::kTaskWillRun, [mine](const Notification &n) {
        if (auto self = mine(n))
            self->willRun();
    }));
    m_observers.push_back(
        center.addObserver(tasks::kTaskWillTerminate, [mine](const Notification &n) {
            if (auto self = mine(n))
                self->willTerminate();
        }));
}

void KRTaskExclusiveAccess::willRun()
{
    auto task = m_task.lock();
    auto controller = shellMediaController();
    if (!task || !controller)
        return;
    const std::string name = task->media()->bsdName();
    // Both observers are registered before claimMedia() is called, so an answer that comes during
    // the call is not missed. Without a completion nobody waits, and neither is needed.
    if (m_completion) {
        std::weak_ptr<KRTaskExclusiveAccess> weak = weak_from_this();
        // Claim answers and disappearances are announced for all disks; the device name picks out
        // this task's.
        auto named = [name](const Notification &n) {
            const auto *medium = std::any_cast<media::MediaPtr>(&n.object);
            return medium && *medium && (*medium)->bsdName() == name;
        };
        m_claimDone = NotificationCenter::defaultCenter().addObserver(
            media::kMediaClaimRequestDidComplete, [weak, named](const Notification &n) {
                auto self = weak.lock();
                if (!self || !named(n))
                    return;
                // An answer that carries no failure status leaves this at 0 and counts as granted.
                int32_t status = 0;
                if (auto it = n.userInfo.find(media::kOpFailureError); it != n.userInfo.end())
                    if (const auto *s = std::any_cast<int32_t>(&it->second))
                        status = *s;
                self->complete(status == 0);
            });
        // A disk that goes away is never claimed: no answer would come.
        m_gone = NotificationCenter::defaultCenter().addObserver(
            media::kMediaDisappeared, [weak, named](const Notification &n) {
                auto self = weak.lock();
                if (self && named(n))
                    self->complete(false);
            });
    }
    if (!controller->mediaWithBSDName(name)) {
        complete(false);
        return;
    }
    controller->claimMedia(task->media());
    // Records that the claim was requested, not that it was granted, so willTerminate() also gives
    // up one that is still unanswered.
    m_claimed = true;
}

void KRTaskExclusiveAccess::complete(bool granted)
{
    // Moved out first, so a second answer, such as the disk vanishing after the grant, finds no
    // completion to call. The explicit null is needed because a moved-from std::function has an
    // unspecified state.
    auto completion = std::move(m_completion);
    m_completion = nullptr;
    m_claimDone.reset();
    m_gone.reset();
    // The task may be gone by now, so the completion has to accept a null pointer.
    if (completion)
        completion(m_task.lock(), granted);
}

void KRTaskExclusiveAccess::willTerminate()
{
    auto task = m_task.lock();
    auto controller = shellMediaController();
    if (task && controller && m_claimed)
        controller->releaseClaimOnMedia(task->media());
    // From here on no answer reaches the completion, even if the claim was still pending. The
    // helper itself lives until its caller's pointer and keep are released.
    m_claimed = false;
    m_observers.clear();
    m_claimDone.reset();
    m_gone.reset();
    auto keep = std::move(m_self);
}

} // namespace kr::shell
