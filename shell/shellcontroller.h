#pragma once

// KRShellController: the application object of krsh. It connects to the
// daemon, hands it the user's settings, builds the command table, lists and
// describes disks, mounts and unmounts them, runs repair, surface scan and
// defragment as tasks in its own queue and prints what the tasks report.
// Ctrl-C cancels the running tasks (at the prompt it quits); Ctrl-Z cancels
// them and quits.
//
// Options: "-s" (minimal system; only for the real user id 0), "-tool-path
// <folder>" (where korvaned and the tools are; only for the real user id 0
// and a folder root can trust), "-exclusive-boot".

#include "shell/cliapplication.h"
#include "shell/shelltasks.h"

#include <memory>
#include <optional>

namespace kr::shell {

// The keyboards among the input devices of a sysfs input class folder.
int countKeyboards(const std::string &inputClassFolder);

// Whether the exclusive start's work is over once `task` has ended (or, with
// no task, the work on `medium`, or neither): a task failed when it is an
// exclusive-boot task with an unacknowledged error or was cancelled. Not
// while the queue holds tasks and nothing failed, never for a medium other
// than the startup volume.
bool restartIsDue(const tasks::TaskPtr &task,
                  const media::MediaPtr &medium,
                  bool queueHoldsTasks,
                  const media::MediaPtr &startupVolume);

class KRShellController : public QMCLIApplication
{
public:
    KRShellController();

    bool minimalSystem() override;
    std::string sharedApplicationSupportPath() override;
    // "Korvane 3, krsh <short version>/<version> (Intel 64-bit)".
    std::string description() override;
    // The medium mounted at "/"; none on an overlay root.
    media::MediaPtr bootVolume() const;
    bool exclusiveBoot();

    void applicationWillFinishLaunching() override;
    void applicationDidFinishLaunching() override;
    void writeData(int fd, const std::string &text) override;

    void commandInfo(const std::vector<std::string> &words);
    void commandList(const std::vector<std::string> &words);
    void commandRepair(const std::vector<std::string> &words);
    void commandScan(const std::vector<std::string> &words);
    void commandDefrag(const std::vector<std::string> &words);
    void commandMount(const std::vector<std::string> &words);
    void commandUnmount(const std::vector<std::string> &words);

    // The minimal environment.
    std::optional<Value::Dictionary> externalResources() override;
    // Console, hints, keyboard check and, in exclusive-boot mode, the
    // read-only startup volume; false when the shell must end.
    bool prepareMinimalSystem();
    void loadPlaylist();
    void actionHandler(const Value::Dictionary &action) override;
    // After a task's end (or with a medium, or neither): restarts the
    // computer 10 s later when the exclusive-boot work is over or failed.
    void autorestart(const tasks::TaskPtr &task, const media::MediaPtr &medium);
    void commandRestart(const std::vector<std::string> &words);
    void commandSetMarker(const std::vector<std::string> &words);
    void commandShell(const std::vector<std::string> &words);

    void handleSignal(int signal);
    void handleStopSignal(int signal);

protected:
    // In an exclusive start, where "quit" is gone so that the session ends
    // with a restart, the end of input (Ctrl-D) ends it as Ctrl-C does.
    void endOfInput() override;

public:
    KRShellTaskController *taskMaster() const { return m_taskMaster.get(); }

private:
    // The disk named by the word after the command (skipping "-l"); writes
    // the error and answers none when there is no such disk.
    media::MediaPtr diskArgument(const std::vector<std::string> &words, bool required);
    std::string listLine(const media::ExtFSMedia &medium) const;
    void queueTask(const std::shared_ptr<tasks::KRTask> &task,
                   const std::string &word,
                   KRShellTaskMonitor::Kind kind);
    void afterSignal(int signal, bool tasksEnded);
    void takeOverConsole();
    void exclusiveBootLaunch();

    std::unique_ptr<KRShellTaskController> m_taskMaster;
    std::atomic<bool> m_shellOut{false};
    NotificationCenter::Observer m_taskMessages;
    NotificationCenter::Observer m_mediaErrors;
    std::vector<std::shared_ptr<QMSignalProxy>> m_signalProxies;
    // The main application's playlist, read before the environment's files
    // were removed.
    std::optional<Value::Dictionary> m_playlist;
    bool m_restartPending = false;
};

} // namespace kr::shell
