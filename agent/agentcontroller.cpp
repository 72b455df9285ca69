/*
 * Takes the agent from launch to running and then answers its policies on sleep, S.M.A.R.T.
 * probing and reconnection. The settings are adjusted first, then the daemon is launched; only
 * when that succeeds does it get the settings, and the media controller, scheduler, user interface
 * and media manager follow. Each stage leans on the one before: the media manager needs both the
 * media controller and the user interface, and the launch-complete notice comes last. Task notices
 * later drive the idle-sleep refusal, which is worked out afresh from the running tasks each time.
 * Most hooks may be empty, and their step is then left out.
 */
#include "agent/agentcontroller.h"

#include "agent/agentchecks.h"
#include "agent/agenttaskcontroller.h"
#include "agent/servicecontroller.h"
#include "agent/smarttask.h"
#include "agent/tasks/taskclock.h"
#include "framework/product/krapplication.h"
#include "framework/product/supportarchive.h"
#include "media/mediamanagerservices.h"
#include "media/mediareport.h"
#include "platform/paths.h"

#include <algorithm>

namespace kr::agent {

namespace {

// Stands for the status-menu controller when none is installed (the tests of
// the agent's core): the media lists arrive here and are not shown.
class HeadlessUI : public AgentUI
{
public:
    void setDevices(const std::vector<media::MediaPtr> &) override {}
    void setVolumes(const std::vector<media::MediaPtr> &) override {}
    void volumeInfoDidChange(const media::MediaPtr &) override {}
    void deviceInfoDidChange(const media::MediaPtr &) override {}
    void allMediaInfoDidChange() override {}
    void removeCachedInfoForMedia(const media::MediaPtr &) override {}
    void setBusy(bool) override {}
    media::MediaPtr selectedMedia() const override { return nullptr; }
    void updateSelectedMediaOverview() override {}
    void setSelectedMediaIsMounted(bool) override {}
    bool windowIsKey() const override { return false; }
};

} // namespace

AgentController::AgentController(AgentSettings &settings, AgentHooks hooks)
    : m_settings(settings)
    , m_hooks(std::move(hooks))
{
    // The launch hook alone gets a default, because installAndConnectToHelper() calls it without
    // testing it and calling an empty std::function throws.
    if (!m_hooks.launch)
        m_hooks.launch = [](const std::string &path, const HelperLaunchConfig &config) {
            return launchHelperWithArgs(path, {}, nullptr, false, config);
        };
}

AgentController::~AgentController()
{
    // The observers' callbacks capture this controller, so they go before anything else is taken
    // down. The settings object is only referenced and must outlive the controller.
    m_observers.clear();
    m_settings.stopMirroring();
    // A refusal still held is given back here, since no later task notice can reach this
    // controller to do it.
    if (m_sleepAssertion && m_hooks.allowSleep)
        m_hooks.allowSleep(m_sleepAssertion);
}

void AgentController::applicationWillFinishLaunching(bool controlOrCommandHeld)
{
    // The migration copies whatever keys the lite edition stored, possibly a log level too, so the
    // modifier keys are applied after it and win.
    m_settings.migrateLiteEdition();
    m_settings.applyLaunchModifiers(controlOrCommandHeld);
}

bool AgentController::applicationDidFinishLaunching()
{
    if (m_settings.firstLaunch() && m_hooks.externalResources) {
        if (auto external = m_hooks.externalResources()) {
            // The merge starts from the registered defaults and lets the external value replace
            // one of the same key; keys found on one side only are kept.
            Value::Dictionary merged = m_settings.registeredDefaults();
            for (const auto &[key, value] : *external)
                merged[key] = value;
            m_settings.registerAdditionalDefaults(merged);
        }
    }
    // On failure nothing below runs, so m_ui stays null and isLive() keeps answering false.
    if (!installAndConnectToHelper())
        return false;
    initializeHelperProxy();
    // Must come before initializeUI(), which makes the media manager only if the media controller
    // already exists.
    initializeDiskManager();
    initializeUI();
    m_ui->showWindow();
    if (m_manager)
        m_manager->initializeMedia();
    launchDidComplete();
    return true;
}

bool AgentController::installAndConnectToHelper()
{
    // Zero means the daemon runs; any other code ends the launch and is shown to the user in the
    // alert.
    const int code = m_hooks.launch(m_hooks.helperPath, m_hooks.launchConfig);
    if (code == 0)
        return true;
    launchFailed(code);
    return false;
}

void AgentController::launchFailed(int code)
{
    if (m_hooks.activate)
        m_hooks.activate();
    const auto path = m_hooks.korvanePath ? m_hooks.korvanePath() : std::nullopt;
    if (path) {
        // Without an alert hook the answer counts as 0, the same as "Quit". With code 5 the
        // message ends in "(5)".
        const int answer = m_hooks.criticalAlert
                               ? m_hooks.criticalAlert(kLaunchFailureTitle,
                                                       std::string(kSecondaryFailureText) + " ("
                                                           + std::to_string(code) + ")",
                                                       "Open Korvane",
                                                       "Quit",
                                                       "")
                               : 0;
        if (answer == 1 && m_hooks.quitSelfAndLaunchApp)
            m_hooks.quitSelfAndLaunchApp(*path);
    } else if (m_hooks.criticalAlert) {
        m_hooks.criticalAlert(kLaunchFailureTitle, kMainApplicationMissingText, "Quit", "", "");
    }
    // Reached on every path, also after the main application was asked to open: the agent does not
    // go on without its daemon.
    if (m_hooks.terminate)
        m_hooks.terminate(0);
}

void AgentController::initializeHelperProxy()
{
    // This is a snapshot taken at launch, cut down by stripResources before it is sent; changes
    // made afterwards are not passed on from here.
    Value::Dictionary prefs = m_settings.defaults().dictionaryRepresentation();
    if (m_hooks.stripResources)
        prefs = m_hooks.stripResources(prefs);
    if (m_hooks.setPreferences)
        m_hooks.setPreferences(Value(std::move(prefs)));
    if (m_hooks.daemonLog)
        m_hooks.daemonLog(m_hooks.description + " @ \"" + m_hooks.bundlePath + "\"");
}

void AgentController::initializeDiskManager()
{
    if (m_hooks.makeMediaController)
        m_mediaController = m_hooks.makeMediaController();
    if (m_hooks.registerForPowerEvents)
        m_hooks.registerForPowerEvents();
    if (m_mediaController) {
        // A callback is handed over instead of a value, so that the battery state and the setting
        // are read at the time of asking. It is set before polling starts, so that the first poll
        // can already be refused.
        m_mediaController->setShouldProbeSMARTStatus([this] { return shouldProbeSMARTStatus(); });
        m_mediaController->monitorSMARTStatusWithPollInterval(kSMARTPollIntervalMs,
                                                              kSMARTPollFlags);
    }
}

void AgentController::initializeUI()
{
    // What the checks keep between runs (when each is due again, where a
    // surface scan goes on) lives in the agent's settings, so that it
    // outlasts the session: a login does not start every check afresh.
    const Defaults &own = m_settings.defaults();
    // Installed ahead of the scheduler and the checks, so that the store is in place before any
    // check is made that keeps its state there.
    tasks::TaskPersistenceStore::install(
        tasks::TaskPersistenceStore::defaults(own.domain(), paths::dirName(own.path())));
    // The scheduler and its checks exist before the media lists are made.
    registerAgentChecks();
    KRAgentTaskController::taskController();
    KRSMARTTask::shared();
    for (const char *name : {tasks::kTaskDidRun,
                             tasks::kTaskDidFinish,
                             tasks::kTaskDidSuspend,
                             tasks::kTaskDidResume,
                             tasks::kTaskDidTerminate}) {
        // All five notices lead to the same recalculation, so neither their order nor a repeated
        // one matters.
        m_observers.push_back(NotificationCenter::defaultCenter().addObserver(
            name, [this](const Notification &) { updateSleepAssertion(); }));
    }
    if (m_hooks.makeUI)
        m_ui = m_hooks.makeUI();
    // Covers both a missing makeUI hook and one that returns null. From here on m_ui is set, which
    // lets applicationDidFinishLaunching() call showWindow() without a test.
    if (!m_ui) {
        m_ui = std::make_shared<HeadlessUI>();
        // The main application's values are copied once before listening starts, since the
        // observers react only to later changes.
        m_settings.mirrorMainSettings();
        m_settings.startMirroring(NotificationCenter::defaultCenter(),
                                  workspaceNotificationCenter());
        if (m_hooks.startKernelLogWatcher)
            m_hooks.startKernelLogWatcher();
    }
    if (m_mediaController) {
        media::FrontEndMediaServices::Hooks mediaHooks;
        mediaHooks.loadIcon = m_hooks.loadMediaIcon;
        // The application object shows what went wrong with a mount, an
        // unmount or an eject started from the status menu.
        auto services = std::make_shared<media::FrontEndMediaServices>(
            m_mediaController, dynamic_cast<KRApplication *>(QMApp()), std::move(mediaHooks));
        media::MediaManager::Options options;
        options.agent = true;
        m_manager = media::MediaManager::create(m_ui, services, options);
    }
    if (m_hooks.log)
        m_hooks.log("UI initialized, going live");
}

void AgentController::launchDidComplete()
{
    if (auto *app = QMApp())
        app->setLaunchComplete(true);
    try {
        // An exception thrown out of the posting is logged and goes no further, so it cannot undo
        // a launch that has otherwise succeeded.
        NotificationCenter::defaultCenter().post(kLaunchDidCompleteNotification);
    } catch (...) {
        QMLogCaughtException(nullptr, __LINE__);
    }
}

bool AgentController::launchKorvaneWithToolSelection(
    const std::optional<Value::Dictionary> &selection)
{
    if (m_hooks.minimalSystem && m_hooks.minimalSystem())
        return false;
    const auto path = m_hooks.korvanePath ? m_hooks.korvanePath() : std::nullopt;
    if (!path)
        return false;
    // The hook is copied so that the delayed call below does not need this controller, which may
    // be gone by then.
    auto send = m_hooks.sendToolSelection;
    // No selection becomes an empty dictionary, so the main application is still notified.
    const Value::Dictionary dictionary = selection.value_or(Value::Dictionary{});
    // A running main application takes the selection at once. Starting its
    // program again would not bring it forward as opening an application
    // does elsewhere: it would make a second one beside it.
    if (m_hooks.isApplicationActive
        && (m_hooks.isApplicationActive(kMainBundleID)
            || m_hooks.isApplicationActive(kLiteMainBundleID))) {
        if (send)
            send(dictionary);
        return true;
    }
    if (!m_hooks.launchApplication || !m_hooks.launchApplication(*path))
        return false;
    // The method returns before this runs: true means that the application was opened, not that it
    // has received the selection.
    tasks::TaskClock::current().after(0.5, [send, dictionary] {
        if (send)
            send(dictionary);
    });
    return true;
}

// Takes the list by value because it reorders it. The partition is stable, so volume A, disk 0,
// volume B, disk 1 becomes disk 0, disk 1, volume A, volume B. Null entries land among the volumes
// and are skipped.
std::string supportVolumeReport(std::vector<media::MediaPtr> media)
{
    // The devices first, then the volumes.
    std::stable_partition(
        media.begin(), media.end(), [](const media::MediaPtr &m) { return m && m->isWholeDisk(); });
    std::string report;
    for (const auto &medium : media) {
        if (!medium)
            continue;
        report += volumeReportEntry(media::detailsForMedia(*medium).text,
                                    medium->valueForKey("e_SerialNumber_").toString(),
                                    medium->persistentID());
    }
    return report;
}

bool AgentController::saveSupportInformation(bool quietWhenNothing)
{
    auto failed = [this](const std::string &message) {
        if (m_hooks.beep)
            m_hooks.beep();
        if (m_hooks.alert)
            m_hooks.alert("Save Error", message, "OK");
    };
    SupportArchiveRequest request;
    request.candidates = existingSupportCandidates(
        m_hooks.supportCandidates ? m_hooks.supportCandidates()
                                  : defaultSupportCandidates(paths::userSupportFolder()));
    // Tested before the user is asked for a path, so that nobody picks a place for an archive that
    // cannot be made.
    if (request.candidates.empty()) {
        if (!quietWhenNothing)
            failed("Could not find any support files to save.");
        return false;
    }
    const auto destination
        = m_hooks.chooseSupportArchivePath ? m_hooks.chooseSupportArchivePath() : std::nullopt;
    // A cancelled choice is not an error: no beep and no alert.
    if (!destination)
        return false;
    request.destination = *destination;
    request.zipProgram = m_hooks.zipProgram;
    if (m_mediaController)
        request.volumeReport = supportVolumeReport(m_mediaController->media());
    const SupportArchiveResult result = writeSupportArchive(request);
    if (result == SupportArchiveResult::Saved)
        return true;
    // The writer can still find nothing to save although candidates existed above;
    // quietWhenNothing does not silence this alert.
    failed(result == SupportArchiveResult::NothingToSave
               ? "Could not find any support files to save."
               : "The support information could not be compressed and saved.");
    return false;
}

bool AgentController::isToolRunning() const
{
    if (!KRAgentTaskController::taskController().activeTasks().empty())
        return true;
    // Asks only for a service controller that already exists; none counts as no service task
    // running.
    auto *service = KRAgentServiceController::sharedIfAny();
    return service && service->serviceTasksRunning();
}

bool AgentController::systemShouldSleep() const
{
    // Sleep is refused only while a tool runs and the setting is on; a setting without a value
    // counts as on.
    return !(isToolRunning() && m_settings.defaults().boolean(kMonitorPreventSleepKey, true));
}

void AgentController::updateSleepAssertion()
{
    // Acts only on a change: a refusal is requested when none is held and released once. If the
    // request yields none, the next task notice tries again.
    const bool hold = !systemShouldSleep();
    if (hold && !m_sleepAssertion && m_hooks.preventIdleSleep)
        m_sleepAssertion = m_hooks.preventIdleSleep("Korvane check running");
    else if (!hold && m_sleepAssertion) {
        if (m_hooks.allowSleep)
            m_hooks.allowSleep(m_sleepAssertion);
        m_sleepAssertion.reset();
    }
}

bool AgentController::shouldProbeSMARTStatus() const
{
    // Without the hook the machine counts as not on battery, so probing goes on.
    const bool battery = m_hooks.onBatteryPower && m_hooks.onBatteryPower();
    return !(m_settings.defaults().boolean(kMonitorBatterySuspendKey, true) && battery);
}

double AgentController::reconnectGrace() const
{
    if (!m_hooks.isApplicationActive)
        return 0;
    // Either edition of the main application is enough for the 15 seconds; with neither active the
    // reconnection does not wait.
    for (const char *id : {kMainBundleID, kLiteMainBundleID})
        if (m_hooks.isApplicationActive(id))
            return kDaemonDeathGrace;
    return 0;
}

} // namespace kr::agent
