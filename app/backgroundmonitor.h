#pragma once

// Control of the background monitor (Vigilor, the agent KRAgent): whether it
// should run follows the setting "BackgroundMonitor". Its autostart entry
// (written and removed by the daemon) is
// "<config>/autostart/com.quenmoor.KRMonitor.desktop", with a system-wide
// copy in "/etc/xdg/autostart/". Loading starts the entry's Exec= program
// detached; unloading asks this user's processes of the bundle
// "com.quenmoor.KRAgent" to end (SIGTERM, up to 5 s). The light edition
// (an application bundle "com.quenmoor.Korvane3LE" beside the main one) is
// run with "-U" first and waited for.
//
// Everything outside goes through BackgroundMonitorSystem, so tests hand in
// a fake or real stub processes.
//
// Threads: the operations block their caller; initializeBackgroundMonitor
// is called on the main thread and runs the work on a worker.

#include "app/tooldelegate.h"
#include "platform/defaults.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

class QTimer;

namespace kr::ui {
class QMOnOffButton;
class TextField;
} // namespace kr::ui

namespace kr::app {

inline constexpr const char *kKRAgentBundleID = "com.quenmoor.KRAgent";
inline constexpr const char *kKorvaneLEBundleID = "com.quenmoor.Korvane3LE";
inline constexpr const char *kKRLEAgentBundleID = "com.quenmoor.KRLEAgent";
inline constexpr const char *kKRSharedSettingsDidChangeNotification
    = "0EE45C09963B4CFAA5CE82E082449717";

class BackgroundMonitorSystem
{
public:
    virtual ~BackgroundMonitorSystem() = default;
    // This user's processes whose program lies in a bundle with the
    // identifier, on this display when one is set (another display is
    // another session's).
    virtual std::vector<pid_t> processesOfBundle(const std::string &bundleID) = 0;
    // SIGTERM to each, then waits up to `seconds` for them to end.
    virtual void terminate(const std::vector<pid_t> &pids, double seconds) = 0;
    // The executable of the application bundle with that identifier beside
    // the main application, or "".
    virtual std::string installedApplicationExecutable(const std::string &bundleID) = 0;
    // Runs the program and waits for it to end; its status.
    virtual int runAndWait(const std::string &program, const std::vector<std::string> &args) = 0;
    // Starts the autostart entry's Exec= program, detached.
    virtual bool startEntry(const std::string &entryPath) = 0;
    virtual bool fileExists(const std::string &path) = 0;
    virtual bool installBackgroundMonitor() = 0;
    virtual void uninstallBackgroundMonitor() = 0;
    virtual void wait(double seconds) = 0;
    // Runs `work` on a worker thread.
    virtual void runInBackground(std::function<void()> work) = 0;
};

// The real system over /proc, posix_spawn and the daemon.
std::unique_ptr<BackgroundMonitorSystem> makeBackgroundMonitorSystem(std::string mainBundlePath);

class BackgroundMonitorController : public QObject
{
    Q_OBJECT

public:
    BackgroundMonitorController(std::shared_ptr<Defaults> settings,
                                BackgroundMonitorSystem &system,
                                std::string autostartFolder,
                                std::function<bool()> limitedSystem);
    ~BackgroundMonitorController() override;

    // Outside the limited system.
    bool machineSupportsBackgroundMonitor() const;
    // "<autostart>/com.quenmoor.KRMonitor.desktop".
    std::string backgroundMonitorPath() const;
    static std::string systemBackgroundMonitorPath();

    void unloadBackgroundMonitor();
    void launchBackgroundMonitor();
    void quitBackgroundMonitor();
    void killBackgroundMonitor();
    // Runs initializeBackgroundMonitor_ 0.1 s from now; a call before then
    // moves that run (quick changes give one run with the last value).
    void initializeBackgroundMonitor();
    // Applies "BackgroundMonitor" on a worker.
    void initializeBackgroundMonitor_();

private:
    std::shared_ptr<Defaults> m_settings;
    BackgroundMonitorSystem &m_system;
    std::string m_autostart;
    std::function<bool()> m_limited;
    QTimer *m_timer;
    // Work running on a worker; the controller waits for it before it goes.
    std::mutex m_workMutex;
    std::condition_variable m_workDone;
    int m_working = 0;
};

// The monitor tool's pane: the on/off switch bound to "BackgroundMonitor"
// (disabled in the limited system) and its description. Leaving it hands
// the seven synchronised monitor settings to the agent's domain and tells
// the agent over the session bus. It has no Start action.
class AniVigilorDelegate : public ToolDelegate
{
    Q_OBJECT

public:
    // `post` sends a notice to the session's programs.
    AniVigilorDelegate(std::shared_ptr<Defaults> settings,
                       std::string agentFolder,
                       std::function<void(const std::string &, const Value::Dictionary &)> post,
                       QObject *parent = nullptr);

    QPointer<ui::QMOnOffButton> onOffButton;
    QPointer<ui::TextField> description;

    // Outside the limited system the machine supports the monitor.
    void awakeFromNib() override;
    void awakeFromNib(bool machineSupportsBackgroundMonitor);
    void leavingTool() override;
    bool allowsPerforming() const override { return false; }
    bool shouldPerformAction(ToolController *) override { return false; }
    void performActionWithAC(PerformAnimationController *) override {}
    QString descriptionText() const { return m_text; }

    static QString welcomeText();
    static QString unavailableText();

private:
    std::shared_ptr<Defaults> m_settings;
    std::string m_agentFolder;
    std::function<void(const std::string &, const Value::Dictionary &)> m_post;
    QString m_text;
};

} // namespace kr::app
