#pragma once

// The restart into the minimal environment, where the shell krsh has the
// startup volume to itself and plays an action playlist (defragmenting or
// repairing the startup volume): the built-in playlists, and the user's
// consent before anything is written. The playlist and the settings
// snapshot go to the daemon, which keeps them root-owned where the shell of
// the minimal environment reads them; the environment's set-up, tear-down
// and the restart itself go through MinimalSystemBackend, so tests hand in
// a fake.
//
// Main thread.

#include "platform/uniquefd.h"
#include "platform/value.h"

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

class QWidget;

namespace kr::app {

inline constexpr const char *kStartupRepairActionID = "941F318E-6045-418C-835D-8D17040C12DC";

class MinimalSystemBackend
{
public:
    virtual ~MinimalSystemBackend() = default;
    // The daemon's setMinimalSystemFiles: {"playlist", "settings"}; false
    // when the playlist could not be written.
    virtual bool setMinimalSystemFiles(const Value::Dictionary &playlist,
                                       const Value::Dictionary &settings)
        = 0;
    virtual bool setupMinimalSystemEnvironment() = 0;
    virtual void teardownMinimalSystemEnvironment() = 0;
    virtual void restartSystem() = 0;
};

// The playlist of the defragment and repair tools; none for other tools.
std::optional<Value::Dictionary> actionPlaylistForTool(const std::string &toolID);

// The prompt and the hand-over of the files. `alert` shows an alert
// (title, buttons, message) and answers the index of the button pressed.
class MinimalRestartPrompt
{
public:
    using Alert = std::function<int(const std::string &title,
                                    const std::vector<std::string> &buttons,
                                    const std::string &message)>;
    MinimalRestartPrompt(MinimalSystemBackend &backend, Alert alert);

    // Asks the user, then hands the files to the daemon. Answers YES when
    // the restart is under way (the caller then shows its progress).
    bool promptUserAndRebootToMinimalSystem(const Value::Dictionary &playlist,
                                            const Value::Dictionary &settings);
    bool restartInProgress() const { return m_inProgress.load(); }
    void cancel() { m_inProgress.store(false); }

private:
    MinimalSystemBackend &m_backend;
    Alert m_alert;
    std::atomic<bool> m_inProgress{false};
};

// The other applications of the user's session, which the restart asks to
// quit: the X11 programs with top-level windows, grouped by process; ours
// and the desktop's own parts are never listed.
struct SessionApplication
{
    pid_t pid = 0;
    std::string name;
};

class SessionApplications
{
public:
    virtual ~SessionApplications() = default;
    virtual std::vector<SessionApplication> applications() = 0;
    // Asks the application to quit (each of its windows is asked to close)
    // and waits up to `timeout` for its process to end, or until `cancelFd`
    // (-1: none) turns readable, which ends the wait at once; YES when the
    // process ended. Called on a worker thread.
    virtual bool quitApplication(const SessionApplication &application,
                                 std::chrono::milliseconds timeout,
                                 int cancelFd)
        = 0;
};

// The whole restart: the prompt, then the sheet "Restarting" over the main
// window while a worker has the daemon set the environment up and asks the
// session's applications to quit, pass after pass, until none refuses; then
// the sheet closes and the restart is asked for 0.2 s later. "Cancel
// Restart" (or a failed set-up) stops the worker, takes the environment
// down (the daemon removes the files with it) and leaves the computer
// running. Nothing is killed.
//
// Main thread, except the worker.
class MinimalRestart : public QObject
{
    Q_OBJECT

public:
    struct Hooks
    {
        MinimalRestartPrompt::Alert alert;
        // The main window (none: the sheet is a window of its own).
        std::function<QWidget *()> window;
        // The restart-in-progress flag (read by the worker too); none: the
        // object's own.
        std::function<bool()> inProgress;
        std::function<void(bool)> setInProgress;
        std::function<void(const std::string &)> log;
    };

    MinimalRestart(MinimalSystemBackend &backend,
                   SessionApplications &applications,
                   Hooks hooks,
                   QObject *parent = nullptr);
    // Stops and waits for the worker.
    ~MinimalRestart() override;

    // Asks the user; YES when the restart is under way (the sheet shown).
    bool promptUserAndRebootToMinimalSystem(const Value::Dictionary &playlist,
                                            const Value::Dictionary &settings);
    bool restartInProgress() const;
    // The "Restarting" sheet while it is up.
    QDialog *sheet() const { return m_sheet; }
    // The blurred picture of the main window laid over its content from the
    // prompt until the sheet ends (none without a window).
    QWidget *blur() const { return m_blur; }

    // How long one application has to quit, and the pause between passes
    // while one refuses (tests shorten them).
    std::chrono::milliseconds quitTimeout{45000};
    std::chrono::milliseconds passPause{1000};
    // The pause before the set-up and before the restart request.
    std::chrono::milliseconds setupDelay{500};
    std::chrono::milliseconds restartDelay{200};

signals:
    // The restart request was sent.
    void restartRequested();
    // The sheet ended and the computer keeps running.
    void restartCanceled();

private:
    void setInProgress(bool on);
    void finishMinimalSetupAndRestart();
    void finishMinimalSetupInBackground();
    void quitApplicationsAndRestartInBackground();
    void cancelRebootAlertDidClose(int returnCode);
    void closeRebootPromptWithError(const std::optional<std::string> &message);
    void reboot();
    // Waits on the worker for `span` or a cancel; NO when cancelled.
    bool pause(std::chrono::milliseconds span);
    // Ends a wait for an application at once (a cancel, or the worker's
    // stop); cleared before a new worker starts.
    void raiseCancel();
    void clearCancel();
    void stopWorker();
    void layBlur();
    void removeBlur();

    MinimalSystemBackend &m_backend;
    SessionApplications &m_applications;
    Hooks m_hooks;
    MinimalRestartPrompt m_prompt;
    std::atomic<bool> m_ownFlag{false};
    bool m_needsTeardown = false;
    QPointer<QDialog> m_sheet;
    QPointer<QWidget> m_blur;
    bool m_stopping = false;
    std::thread m_worker;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Readable while a cancel is raised (an event counter).
    UniqueFd m_cancel;
};

} // namespace kr::app
