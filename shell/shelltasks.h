#pragma once

// The shell's tasks: its queue, the repair, surface-scan and defragment
// tasks, the monitors that print a task's status and progress on the
// console, and the exclusive claim a repair holds on its disk while it runs.
//
// Every shell task runs once, reports its own outcome as task messages and
// leaves the queue 0.1 s after its command ended; none can be suspended.
// While a task runs, the console's input is off.
//
// Main thread only.

#include "agent/tasks/taskcontroller.h"

#include <functional>
#include <memory>

namespace kr::shell {

class QMCLIApplication;

// The command words of the two checks of the exclusive start-up.
inline constexpr const char *kExclusiveScanID = "70CEBDBD-10DD-4068-9550-8632E7D5F55D";
inline constexpr const char *kExclusiveRepairID = "941F318E-6045-418C-835D-8D17040C12DC";
inline constexpr const char *kTaskCommandKey = "$taskCommand$";

// Whether the task was started by one of the exclusive start-up checks.
bool isExclusiveBootTask(const tasks::KRTask &task);

class KRShellTaskController : public tasks::KRTaskController
{
public:
    // `console` prints and switches input; `autorestart` is told of every
    // task that terminated (the minimal environment's restart check).
    KRShellTaskController(QMCLIApplication &console,
                          std::function<void(const tasks::TaskPtr &)> autorestart = nullptr);
    bool taskCanRun(const tasks::TaskPtr &task) override;
    void runNextTask() override;

protected:
    void taskDidFinish(const tasks::TaskPtr &task) override;
    void taskWillTerminate(const tasks::TaskPtr &task) override;
    void taskDidTerminate(const tasks::TaskPtr &task) override;

private:
    QMCLIApplication &m_console;
    std::function<void(const tasks::TaskPtr &)> m_autorestart;
    NotificationCenter::Observer m_willRun;
};

// A task of the shell: runs once, never suspends, reports its outcome itself.
class KRShellTask : public tasks::KRTask
{
public:
    bool suspend() override { return false; }
    std::string statusDescription() const override;
    // "Defragmenting %@..." and the like, while starting or running.
    virtual std::string busyText() const = 0;

protected:
    explicit KRShellTask(media::MediaPtr medium);
    bool startOrRunning() const;
};

class KRDefragTask : public KRShellTask
{
public:
    // A task when the medium is HFS+, else none.
    static std::shared_ptr<KRDefragTask> taskWithMedia(const media::MediaPtr &medium);
    std::string className() const override { return "KRDefragTask"; }
    std::string name() const override { return "Defragment"; }
    std::string busyText() const override { return "Defragmenting " + itemName() + "..."; }
    std::string progressDescription() const override;
    bool start() override;
    void endAsyncCommand(const Value &result) override;
    bool compactOnly = false;

protected:
    friend class tasks::KRTask;
    using KRShellTask::KRShellTask;
};

class KRRepairTask : public KRShellTask
{
public:
    // A task when the medium is a writable HFS+ device, else none.
    static std::shared_ptr<KRRepairTask> taskWithMedia(const media::MediaPtr &medium);
    std::string className() const override { return "KRRepairTask"; }
    std::string name() const override { return "Volume Repair"; }
    std::string busyText() const override { return "Repairing " + itemName() + "..."; }
    bool canRun() const override;
    // The repair is sent once the disk's claim was granted: the daemon
    // repairs a claimed disk only for the claim's holder.
    bool start() override;
    void stop() override;
    void progressReport(const Value &progress) override;
    void endAsyncCommand(const Value &result) override;
    uint32_t errors() const { return m_errors; }

protected:
    friend class tasks::KRTask;
    using KRShellTask::KRShellTask;
    void didCreate() override;

private:
    void claimDidComplete(bool granted);
    bool sendRepair();
    uint32_t m_errors = 0;
    std::optional<bool> m_claimGranted;
    bool m_waitingForClaim = false;
};

class KRScanTask : public KRShellTask
{
public:
    // A task unless the medium is a disk image (transport 4).
    static std::shared_ptr<KRScanTask> taskWithMedia(const media::MediaPtr &medium);
    std::string className() const override { return "KRScanTask"; }
    std::string name() const override { return "Physical Drive Check"; }
    std::string busyText() const override
    {
        return "Checking " + itemName() + " physical structures...";
    }
    std::string progressDescription() const override;
    bool start() override;
    void progressReport(const Value &progress) override;
    void endAsyncCommand(const Value &result) override;
    uint64_t badBlocks() const { return m_badBlocks; }
    uint64_t lastBlock() const { return m_lastBlock; }
    bool bootZoneCheck = false;
    bool spareBadBlocks = false;
    bool extendedScan = false;

protected:
    friend class tasks::KRTask;
    using KRShellTask::KRShellTask;

private:
    void postBadBlocksMsg();
    uint64_t m_lastBlock = 0;
    uint64_t m_badBlocks = 0;
};

// Prints one task's status and progress; lives until the task terminated.
class KRShellTaskMonitor : public std::enable_shared_from_this<KRShellTaskMonitor>
{
public:
    enum class Kind { Plain, Defrag, Repair };
    static void monitorForTask(const tasks::TaskPtr &task, QMCLIApplication &console, Kind kind);
    virtual ~KRShellTaskMonitor() = default;

private:
    KRShellTaskMonitor(tasks::TaskPtr task, QMCLIApplication &console, Kind kind);
    void start();
    void progress(const Value &report);
    void writePercent(int percent);

    std::weak_ptr<tasks::KRTask> m_task;
    QMCLIApplication &m_console;
    Kind m_kind;
    int m_lastPercent = 0;
    std::vector<NotificationCenter::Observer> m_observers;
    std::shared_ptr<KRShellTaskMonitor> m_self;
};

// Claims the task's medium when the task is about to run and gives the claim
// up when the task terminates; `completion` hears whether the claim was
// granted.
class KRTaskExclusiveAccess : public std::enable_shared_from_this<KRTaskExclusiveAccess>
{
public:
    using Completion = std::function<void(const tasks::TaskPtr &, bool granted)>;
    static void getExclusiveMediaAccessForTask(const tasks::TaskPtr &task,
                                               Completion completion = nullptr);

private:
    KRTaskExclusiveAccess(tasks::TaskPtr task, Completion completion);
    void start();
    void willRun();
    void willTerminate();
    // Answers the waiting task once, with the claim granted or not.
    void complete(bool granted);

    std::weak_ptr<tasks::KRTask> m_task;
    Completion m_completion;
    bool m_claimed = false;
    std::vector<NotificationCenter::Observer> m_observers;
    NotificationCenter::Observer m_claimDone;
    // The disk going away before the claim is answered ends the wait.
    NotificationCenter::Observer m_gone;
    std::shared_ptr<KRTaskExclusiveAccess> m_self;
};

} // namespace kr::shell
