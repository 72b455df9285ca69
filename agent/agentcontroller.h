#pragma once

// The agent's controller: its start-up (settings migration, launch debug
// level, external resources on a first launch, the daemon connection that
// never installs anything, the launch-failure alerts), the completion steps
// (settings to the daemon, media controller with hourly S.M.A.R.T. polling,
// scheduler, the headless receiver that mirrors the main application's
// settings and starts the kernel-log watcher, media lists, the launch-complete
// notice) and the policies it answers while running (idle sleep,
// S.M.A.R.T. probing, the grace after a daemon death while the main
// application runs).
//
// Everything that reaches outside goes through AgentHooks, so that tests
// run the sequence with fakes.
//
// Threads: main thread.

#include "agent/agentsettings.h"
#include "framework/application.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/extfsmediacontroller.h"
#include "media/mediamanager.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr::agent {

inline constexpr const char *kLaunchDidCompleteNotification = "KRLaunchDidCompleteNotification";
inline constexpr uint64_t kSMARTPollIntervalMs = 3600000;
inline constexpr uint32_t kSMARTPollFlags = 1;
inline constexpr double kDaemonDeathGrace = 15;
inline constexpr const char *kLaunchFailureTitle = "Launch Failure";
inline constexpr const char *kSecondaryFailureText
    = "Secondary application failure. An install may be needed. Please open the main Korvane "
      "application.";
inline constexpr const char *kMainApplicationMissingText
    = "The main Korvane application could not be found. Please copy the application from the "
      "Korvane install DVD to your local hard disk; or if you have removed Korvane then please "
      "use the uninstaller in the main applciation to remove it properly.";

// The agent's user interface in place of a main window: it gets the media
// lists, mirrors the main application's settings and starts the kernel-log
// watch when it is made, and shows its status item on showWindow().
class AgentUI : public media::KorvaneUI
{
public:
    virtual void showWindow() {}
    // Whether a check or an erase of the secure-erase service runs.
    virtual bool isToolRunning() const { return false; }
    // Before the agent ends: the settings are written to disk.
    virtual bool applicationShouldTerminate() { return true; }
};

struct AgentHooks
{
    // The daemon launcher (launchHelperWithArgs by default).
    std::function<int(const std::string &helperPath, const HelperLaunchConfig &config)> launch;
    // The daemon's path: <shared support>/korvaned.
    std::string helperPath;
    HelperLaunchConfig launchConfig;
    // A critical alert with up to three buttons; answers 1 default, 0
    // alternate, -1 other.
    std::function<int(const std::string &title,
                      const std::string &message,
                      const std::string &defaultButton,
                      const std::string &alternateButton,
                      const std::string &otherButton)>
        criticalAlert;
    std::function<void()> activate;
    std::function<void(const std::string &path)> quitSelfAndLaunchApp;
    std::function<void(int status)> terminate;
    std::function<std::optional<std::string>()> korvanePath;
    std::function<void(const std::string &line)> log;
    // The external resources beside the main bundle (none: nothing).
    std::function<std::optional<Value::Dictionary>()> externalResources;
    std::function<Value::Dictionary(const Value::Dictionary &)> stripResources;
    // The settings and the log line for the daemon.
    std::function<void(Value prefs)> setPreferences;
    std::function<void(const std::string &line)> daemonLog;
    // "<description> @ \"<bundle path>\"".
    std::string description;
    std::string bundlePath;
    // The media controller (none: media are left out).
    std::function<std::shared_ptr<media::ExtFSMediaController>()> makeMediaController;
    std::function<void()> registerForPowerEvents;
    std::function<bool()> onBatteryPower;
    std::function<bool(const std::string &bundleID)> isApplicationActive;
    // The idle-sleep refusal held while a check runs.
    std::function<PowerAssertion(const std::string &reason)> preventIdleSleep;
    std::function<void(PowerAssertion)> allowSleep;
    // Starts the shared kernel-log watcher (none: not watched). Used only
    // without makeUI: the user interface starts it itself.
    std::function<void()> startKernelLogWatcher;
    // The user interface (none: a headless receiver that mirrors the
    // settings and starts the kernel-log watcher).
    std::function<std::shared_ptr<AgentUI>()> makeUI;
    // Loads a medium's icon for the media lists (none: no icons).
    std::function<void(const media::MediaPtr &)> loadMediaIcon;
    // Services: the minimal system, opening the main application (its
    // program, detached; false when it cannot be started) and the tool
    // selection notice to it.
    std::function<bool()> minimalSystem;
    std::function<bool(const std::string &bundlePath)> launchApplication;
    std::function<void(const Value::Dictionary &selection)> sendToolSelection;
    // The support archive: the candidate files (the defaults of
    // defaultSupportCandidates by default), the user's choice of the
    // archive's path (none: cancelled), a plain alert, the beep, and the
    // compressing program.
    std::function<std::vector<std::string>()> supportCandidates;
    std::function<std::optional<std::string>()> chooseSupportArchivePath;
    std::function<void(
        const std::string &title, const std::string &message, const std::string &button)>
        alert;
    std::function<void()> beep;
    std::string zipProgram = "/usr/bin/zip";
};

// The support archive's report of `media`: each device's, then each
// volume's details, serial number, persistent identifier and separator.
std::string supportVolumeReport(std::vector<media::MediaPtr> media);

// The notice that asks the main application to open a tool on a medium.
inline constexpr const char *kSelectToolNotification = "KRSelectToolNotification";

class AgentController
{
public:
    AgentController(AgentSettings &settings, AgentHooks hooks);
    ~AgentController();
    AgentController(const AgentController &) = delete;
    AgentController &operator=(const AgentController &) = delete;

    // The start-up sequence.
    void applicationWillFinishLaunching(bool controlOrCommandHeld);
    // Answers whether the agent is running (false: the launch failed and the
    // agent terminates).
    bool applicationDidFinishLaunching();

    // Sends the tool selection to the main application: at once when it
    // runs; otherwise it is opened and gets the selection 0.5 s later. NO in
    // the minimal system or when it cannot be opened.
    bool launchKorvaneWithToolSelection(const std::optional<Value::Dictionary> &selection);

    // Saves the support files that exist and a report of the volumes as
    // one archive where the user chooses. `quietWhenNothing` leaves out the
    // alert when no support file exists. Answers whether one was saved.
    bool saveSupportInformation(bool quietWhenNothing = false);

    // Policies.
    bool systemShouldSleep() const;
    bool shouldProbeSMARTStatus() const;
    // Whether a check runs now.
    bool isToolRunning() const;
    // Seconds the reconnection waits after a daemon death.
    double reconnectGrace() const;
    bool sleepAssertionHeld() const { return m_sleepAssertion.has_value(); }
    // Whether the start-up went as far as the scheduler and its checks.
    bool isLive() const { return m_ui != nullptr; }

    const std::shared_ptr<media::ExtFSMediaController> &mediaController() const
    {
        return m_mediaController;
    }
    const std::shared_ptr<media::MediaManager> &mediaManager() const { return m_manager; }
    const std::shared_ptr<AgentUI> &ui() const { return m_ui; }

private:
    bool installAndConnectToHelper();
    void launchFailed(int code);
    void initializeHelperProxy();
    void initializeDiskManager();
    void initializeUI();
    void launchDidComplete();
    void updateSleepAssertion();

    AgentSettings &m_settings;
    AgentHooks m_hooks;
    std::shared_ptr<media::ExtFSMediaController> m_mediaController;
    std::shared_ptr<media::MediaManager> m_manager;
    std::shared_ptr<AgentUI> m_ui;
    PowerAssertion m_sleepAssertion;
    std::vector<NotificationCenter::Observer> m_observers;
};

} // namespace kr::agent
