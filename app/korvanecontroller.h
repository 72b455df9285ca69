#pragma once

// KorvaneController: the main application's controller. It registers the
// application's settings, runs start-up in its fixed order (settings and
// migration; boot-environment checks and notices; the daemon connected, or
// installed and connected; the window; the tool rules; the agent; the crash
// reporter; the launch notification), answers quit requests, remounts
// after operations, and applies the remote tool rules.
//
// Everything the controller does outside itself goes through
// KorvaneServices (daemon launcher and installer, media controller,
// updater, agent, alerts, the end of the program) and KorvaneWindowSide (the
// main window), so tests hand in fakes that record the order. The steps
// that later work fills (licence, battery warning, external settings, menu
// items, crash reporter, usage statistics) are named virtual operations.
//
// Threads: main thread, except where noted.

#include "app/registereddefaults.h"
#include "app/toolrules.h"
#include "media/extfsmedia.h"
#include "platform/defaults.h"
#include "platform/notificationcenter.h"
#include "platform/value.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

class QWidget;

namespace kr::notify {
class KREmailNotificationController;
} // namespace kr::notify

namespace kr::app::update {
class UpdateController;
} // namespace kr::app::update

namespace kr::app {

class LaunchChecks;

// Posted (object: the controller) when start-up has completed.
inline constexpr const char *kKRLaunchDidCompleteNotification = "KRLaunchDidCompleteNotification";
// Posted by the engines when an operation ends.
inline constexpr const char *kKROperationDidFinishNotification = "KROperationDidFinishNotificaiton";

inline constexpr const char *kDamagedApplicationMessage
    = "Korvane may be damaged, please restore from the install disk or download the latest "
      "version from the Quenmoor web site.";
inline constexpr const char *kSupportSentence
    = "If the problem persists, please contact Quenmoor technical support at +1 (800) 555-0142.";

// The terminate replies.
enum class TerminateReply { Now, Cancel, Later };

// The main window as the controller sees it.
class KorvaneWindowSide
{
public:
    virtual ~KorvaneWindowSide() = default;
    virtual QWidget *window() const = 0;
    // The window-modal dialog shown over the window, or none.
    virtual QWidget *sheet() const = 0;
    bool hasSheet() const { return sheet() != nullptr; }
    virtual bool isToolRunning() const = 0;
    virtual uint32_t currentToolAbilities() const = 0;
    // YES terminates now, NO cancels.
    virtual bool applicationShouldTerminate() = 0;
    virtual void setToolEnabled(const std::string &toolID, bool enabled) = 0;
    virtual void openFiles(const QStringList &paths) = 0;
    virtual void selectToolWithID(const std::string &toolID, const media::MediaPtr &medium) = 0;
    virtual void setMessage(const QString &message, const QString &title) = 0;
    virtual void updateSelectedMediaOverview() = 0;
    virtual void setTitle(const QString &title) = 0;
    virtual void showWindow() = 0;
};

// The controller's way out of itself.
class KorvaneServices
{
public:
    virtual ~KorvaneServices() = default;

    // --- The start ------------------------------------------------------
    virtual uid_t realUserId() const = 0;
    // Command or Control held at this moment.
    virtual bool commandOrControlHeld() const = 0;
    // "~/Library/LaunchAgents": the autostart folder.
    virtual std::string autostartFolder() const = 0;
    virtual std::string sharedSupportPath() const = 0;
    virtual std::string userSupportPath() const = 0;
    virtual std::string bundlePath() const = 0;
    virtual std::string description() const = 0;
    // The application's own "CFBundleShortVersionString".
    virtual std::string applicationVersion() const = 0;
    // The application object's own start-up hooks.
    virtual void baseApplicationWillFinishLaunching() = 0;
    virtual void baseApplicationDidFinishLaunching() = 0;

    // --- Updater -------------------------------------------------------
    virtual bool updaterAvailable() const = 0;
    virtual void configureUpdater() = 0;
    virtual void scheduleAppStats() = 0;
    virtual void performAutomaticUpdateCheck() = 0;

    // --- Daemon --------------------------------------------------------
    // 0 when connected.
    virtual int launchHelper(const std::string &path, bool limitedSystem) = 0;
    // 0 when installed.
    virtual int installHelper() = 0;
    // Why the latest installHelper failed, as a sentence for the user ("" when
    // nothing is known).
    virtual std::string installFailureReason() const { return {}; }
    virtual void setPreferences(const Value::Dictionary &settings) = 0;
    virtual void daemonLog(unsigned level, const std::string &line) = 0;
    virtual void teardownMinimalSystemEnvironment() = 0;
    // Whether a left-over minimal environment is marked.
    virtual bool minimalSystemMarkerExists() const = 0;

    // --- Media and window ----------------------------------------------
    // The media controller, polling S.M.A.R.T. every `intervalMs`.
    virtual void initializeDiskManager(uint64_t intervalMs, uint32_t flags) = 0;
    // The notice shown while start-up connects ("Init").
    virtual QWidget *displayInitializationNotice() = 0;
    virtual KorvaneWindowSide *initializeUI() = 0;
    virtual void initializeMedia() = 0;
    virtual void processRemountQueue() = 0;
    virtual void setMachineSupportsAnimation(bool supported) = 0;

    // --- Agent ---------------------------------------------------------
    virtual void killBackgroundMonitor() = 0;
    virtual void initializeBackgroundMonitor() = 0;

    // --- Crash reporter --------------------------------------------------
    virtual void startCrashReporter(const std::vector<std::string> &additionalApplications) = 0;

    // --- Alerts, log, timing and the end ---------------------------------
    virtual int criticalAlert(const std::string &title,
                              const std::vector<std::string> &buttons,
                              const std::string &message)
        = 0;
    virtual void beep() = 0;
    // At a level (exceptions 1, start-up 15), and as plain product log lines.
    virtual void log(unsigned level, const std::string &line) = 0;
    virtual void krLog(const std::string &line) = 0;
    virtual void krDebugLog(const std::string &line) = 0;
    // Delivers the session's notices of that name into the default centre.
    virtual void observeDistributedNotification(const std::string &name) = 0;
    // Runs `block` on the main loop after `seconds`.
    virtual void after(double seconds, std::function<void()> block) = 0;
    // Lets the event loop run for `seconds`.
    virtual void waitInEventLoop(double seconds) = 0;
    virtual void terminate(int status) = 0;
    // Offers the support archive, then replies to a pending quit.
    virtual void saveSupportInformationAndTerminate() = 0;
    virtual void removePersistentDomain(const std::string &domain) = 0;
};

class KorvaneController : public QObject
{
    Q_OBJECT

public:
    // Registers the application's defaults in `settings` (whose folder also
    // holds the older and the agent's domains).
    KorvaneController(std::shared_ptr<Defaults> settings, KorvaneServices &services);
    ~KorvaneController() override;

    Defaults &settings() const { return *m_settings; }
    const RegisteredDefaults &registeredDefaults() const { return m_registered; }
    KorvaneServices &services() const { return m_services; }
    KorvaneWindowSide *uiController() const { return m_ui; }
    // The shared e-mail notifier, made by initializeUI (none before).
    notify::KREmailNotificationController *emailNotifier() const { return m_emailNotifier; }

    // --- Start-up ----------------------------------------------------------
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    // Connects (installing when needed), then runs `completion`; a failure
    // ends the application.
    void installAndConnectToHelper(const std::function<void()> &completion);
    void initializeHelperProxy();
    void initializeUI();
    void launchDidComplete();
    // Whether start-up ended in a fatal failure (the program then ends).
    bool launchFailed() const { return m_launchFailed; }

    // The start-up checks behind the boot-environment, battery, shipped
    // settings, licence, administrator, read-only install, system-file,
    // animation and menu steps; without them those steps do nothing.
    void setLaunchChecks(std::shared_ptr<LaunchChecks> checks);
    LaunchChecks *launchChecks() const { return m_launchChecks.get(); }

    // Steps other parts of the application fill; empty here.
    virtual void initializeBootEnvironment();
    virtual void displayBatteryWarning();
    virtual void loadExternalResources();
    // The licence check set below, else the start-up checks' own; a
    // declined licence ends the program.
    virtual void displayLicense();
    virtual void authenticateNonAdminUser();
    virtual void initializeAnimations();
    virtual void addApplicationMenuItems();
    virtual void handleReadOnlyInstall();
    virtual void displaySystemFileWarning();
    virtual void machineSupportsBackgroundMonitorDidChange() {}

    // --- State ---------------------------------------------------------------
    bool limitedSystem() const { return m_limitedSystem; }
    void setLimitedSystem(bool limited) { m_limitedSystem = limited; }
    bool readOnlyInstall() const { return m_readOnlyInstall; }
    void setReadOnlyInstall(bool readOnly) { m_readOnlyInstall = readOnly; }
    bool externalResourcesLoaded() const { return m_externalResourcesLoaded; }
    void setExternalResourcesLoaded(bool loaded) { m_externalResourcesLoaded = loaded; }
    bool restartInProgress() const { return m_restartInProgress.load(); }
    void setRestartInProgress(bool restarting) { m_restartInProgress.store(restarting); }
    bool attachingDiskImage() const { return m_attachingDiskImage; }
    void setAttachingDiskImage(bool attaching) { m_attachingDiskImage = attaching; }
    bool launchComplete() const { return m_launchComplete; }
    QString appName() const { return QStringLiteral("Korvane 3"); }

    // --- Quit --------------------------------------------------------------
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();

    // --- Operations and menus ----------------------------------------------
    // An operation ended: remount the queued media, once no sheet is up.
    void krOperationDidFinish();
    // Tag 201 off under a sheet or while a tool runs, 210 while the
    // disk-image panel is up; everything else on.
    bool validateMenuItem(int tag) const;
    // The previous daemon log for a crash report: "Korvane0.log" of the
    // support folder's "Logs", when readable.
    std::optional<std::string> previousDaemonLog() const;

    // --- Tool rules ---------------------------------------------------------
    virtual void setTools();
    // Queues one decision for a later turn of the main loop.
    void setToolEnabled(const std::string &key, bool enabled, const Value &rule);
    // 1 quit, -1 continue.
    int warnIncompatibleApplications(bool continueAllowed, const std::string &name);
    // Where the rule evaluation looks (tests hand in their own add-ons).
    void setToolRuleContext(std::function<ToolRuleContext()> context);
    ToolRuleContext toolRuleContext() const;

    // --- Items --------------------------------------------------------------
    // Queues or hands over items opened from outside (the open requests).
    bool openDroppedFiles(const QStringList &paths);
    // Filters the items and gives them to the current tool.
    bool handleOpenItems(const QStringList &paths);
    // A tool selection from another program: {"ID", "dev"}.
    void toolSelectionReceived(const Value::Dictionary &userInfo);
    // Finds a medium by its device name (none without a media manager).
    void setMediaLookup(std::function<media::MediaPtr(const std::string &)> lookup);
    // The mounted local volumes' mount points.
    void setMountPointLister(std::function<std::vector<std::string>()> lister);
    // The open panel over the main window (modal when the window has a
    // sheet), set up from the current tool's abilities; the chosen items
    // go to handleOpenItems. Answers the panel (none when a tool runs).
    QWidget *openItem();
    bool panelShouldEnablePath(const std::string &path, bool resolvesAliases) const;
    // The licence agreement's check: true when accepted (now or before).
    void setLicenseCheck(std::function<bool()> check) { m_licenseCheck = std::move(check); }
    // A background update check (no sender).
    virtual void checkForUpdate();
    // Where update checks go; none: nowhere.
    void setUpdateController(update::UpdateController *updates) { m_updates = updates; }
    update::UpdateController *updateController() const { return m_updates; }
    // Starts the application at `path` once this process has ended (the
    // watcher gets the path as it is), then ends this one.
    void quitSelfAndLaunchApp(const std::string &path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fatal(const std::string &message, int code, bool withCode, const std::string &reason = {});
    // A start-up check was refused: the application ends.
    void refuseLaunch();
    void completion();
    void closeNotice();
    void applyToolDecision(const std::string &key, bool enabled, const Value &rule);

    std::shared_ptr<Defaults> m_settings;
    KorvaneServices &m_services;
    RegisteredDefaults m_registered;
    KorvaneWindowSide *m_ui = nullptr;
    notify::KREmailNotificationController *m_emailNotifier = nullptr;
    bool m_limitedSystem = false;
    bool m_readOnlyInstall = false;
    bool m_externalResourcesLoaded = false;
    std::atomic<bool> m_restartInProgress{false};
    bool m_attachingDiskImage = false;
    bool m_launchComplete = false;
    bool m_launchFailed = false;
    bool m_waitingForSheet = false;
    bool m_dontAskConnect = false;
    std::optional<QStringList> m_earlyOpen;
    std::set<std::string> m_passedAddOns;
    std::function<ToolRuleContext()> m_ruleContext;
    std::function<media::MediaPtr(const std::string &)> m_mediaLookup;
    std::shared_ptr<LaunchChecks> m_launchChecks;
    std::function<std::vector<std::string>()> m_mountPoints;
    std::function<bool()> m_licenseCheck;
    NotificationCenter::Observer m_launchObserver;
    NotificationCenter::Observer m_operationObserver;
    NotificationCenter::Observer m_selectionObserver;
    bool m_updateCheckDone = false;
    update::UpdateController *m_updates = nullptr;
    QPointer<QWidget> m_watchedSheet;
    QPointer<QWidget> m_notice;
};

} // namespace kr::app
