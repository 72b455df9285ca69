/*
 * Runs the agent process from launch to its end by signal, power-off or normal termination. At
 * launch it installs signal observers, then the defaults, then builds AgentController around the
 * callbacks from makeHooks(), through which the controller reaches the daemon proxy, dialogs,
 * sleep assertions and the main application. After that, the application and display watchers feed
 * events to the workspace notification centre and the task controller, and an update check for the
 * main application is set up. The callbacks hold a plain pointer to the application object, so it
 * must outlive the controller it owns.
 */
#include "agent/agentapplication.h"

#include "agent/agenttaskcontroller.h"
#include "agent/logmonitortask.h"
#include "app/update/relaunch.h"
#include "app/update/updatepolicy.h"
#include "framework/bundleinfo.h"
#include "framework/distributednotifications.h"
#include "framework/gui/extensions.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "framework/spawner.h"
#include "media/daemonclient/helperproxy.h"
#include "media/extfsmedia.h"
#include "platform/paths.h"
#include "platform/queue.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>

#include <csignal>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr::agent {

namespace {

// A full-screen window's presentation: the dock and the menu bar hidden
// automatically, in full screen.
constexpr uint64_t kFullScreenPresentation = (1u << 0) | (1u << 2) | (1u << 10);

} // namespace

// Works on the text of the path first and touches the disk only at the end. For
// "/opt/Korvane.app/Contents/Library/LoginItems/KRAgent.app/" the slash is dropped, the tail
// becomes "/Contents/Library/LoginItems/KRAgent.app", and what remains is "/opt/Korvane.app".
std::optional<std::string> enclosingMainBundle(const std::string &agentBundle)
{
    std::string path = agentBundle;
    // A trailing slash would keep the path from ending in the tail built below. A lone "/" is left
    // as it is.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string tail = "/Contents/Library/LoginItems/" + paths::baseName(path);
    // The length test comes first because the subtraction after it would wrap around for a shorter
    // path. An equal length is refused too, since it would leave an empty main path.
    if (path.size() <= tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail))
        return std::nullopt;
    const std::string main = path.substr(0, path.size() - tail.size());
    struct stat st
    {};
    // The text alone proves nothing about the disk, so the result must also hold a real Contents
    // folder.
    if (::stat((main + "/Contents").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return main;
}

KorvaneAgent::KorvaneAgent()
    : QMMenuBarApplicationForm<KRApplication>(ProductBuild::Agent)
{
    setApplicationSupportLeaf("Korvane");
}

KorvaneAgent::~KorvaneAgent() = default;

std::string KorvaneAgent::sharedApplicationSupportPath()
{
    return paths::sharedSupportFolder();
}

// Tries the remembered path, then the product layer, then the bundle around the agent. Only a
// found path is remembered, so a failed search is repeated at the next call and can succeed later.
std::optional<std::string> KorvaneAgent::korvanePath()
{
    if (m_korvanePath)
        return m_korvanePath;
    // An empty answer counts as none; otherwise it would be remembered and hide the fallback
    // below.
    if (auto resolved = KRApplication::korvanePath(); resolved && !resolved->empty())
        return m_korvanePath = resolved;
    if (auto bundle = QMBundleInfo::mainBundle()) {
        if (auto main = enclosingMainBundle(bundle->bundlePath())) {
            logf("Resolved KR link from app name. %s", main->c_str());
            return m_korvanePath = main;
        }
    }
    return std::nullopt;
}

// Nothing here ends the agent: the watcher only waits for that. A watcher that cannot be started
// is logged, and the method returns normally.
void KorvaneAgent::quitSelfAndLaunchApp(const std::string &path)
{
    // A watcher waits until this process has ended, then starts the main
    // application's program, detached.
    if (Status started = app::update::startRelaunchWatcher(path); !started)
        log("Could not start " + path + ": " + started.error().describe());
}

// True means that the process was spawned, not that the application came up properly.
bool launchApplicationBundle(const std::string &bundlePath)
{
    auto bundle = QMBundleInfo::bundleWithPath(bundlePath);
    if (!bundle || bundle->executablePath().empty())
        return false;
    // The bundle's executablePath() is used as a name below Contents/MacOS, so it is joined to the
    // bundle path here.
    std::string exe = paths::join(bundlePath, "Contents/MacOS/" + bundle->executablePath());
    // The argument list points into `exe`, which must stay alive and unchanged until the spawn
    // call returns. The null pointer ends the list.
    std::vector<char *> argv{exe.data(), nullptr};
    pid_t pid = -1;
    if (QMSpawnProcess(exe.c_str(), argv.data(), 0, &pid, nullptr) != 0)
        return false;
    // Reaped in the background: the application outlives this call.
    std::thread([pid] {
        // Blocks this detached thread, not the caller, until the program ends. Without the wait,
        // the ended child would remain a zombie while the agent runs.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}

void postToolSelection(const Value::Dictionary &selection)
{
    (void) DistributedNotificationCenter::shared().post(kSelectToolNotification, selection);
}

// Called once, while the controller is being made. Most entries are evaluated when the controller
// calls them, but the plain values, such as the helper path, description and bundle path, are
// fixed here.
AgentHooks KorvaneAgent::makeHooks()
{
    AgentHooks hooks;
    hooks.helperPath = paths::join(sharedApplicationSupportPath(), "korvaned");
    hooks.launchConfig.polls = 900;
    hooks.launchConfig.waitForSocketWhenNotRoot = true;
    hooks.launchConfig.sharedSupportFolder = sharedApplicationSupportPath();
    // Asks again at each call, so a path that is found later is still picked up. No path becomes
    // an empty string.
    hooks.launchConfig.productBundle = [this] {
        auto path = korvanePath();
        return path ? *path : std::string();
    };
    hooks.launchConfig.log = [this](const std::string &line) { log(line); };
    // A non-empty variable replaces the 900 polls: "30" gives 30, while "-5" and text that is not
    // a number both give 0. An empty variable leaves 900 in place.
    if (const char *polls = std::getenv("KORVANE_AGENT_DAEMON_POLLS"); polls && *polls)
        hooks.launchConfig.polls = std::max(0, std::atoi(polls));
    hooks.criticalAlert = [this](const std::string &title,
                                 const std::string &message,
                                 const std::string &def,
                                 const std::string &alt,
                                 const std::string &other) {
        return criticalAlertWithTitle(title, message, def, alt, other);
    };
    // Deliberately callable but without effect, so calling the hook does not fail on an empty
    // function.
    hooks.activate = [] {};
    hooks.quitSelfAndLaunchApp = [this](const std::string &path) { quitSelfAndLaunchApp(path); };
    hooks.terminate = [this](int status) { terminate(status); };
    hooks.korvanePath = [this] { return korvanePath(); };
    hooks.log = [this](const std::string &line) { logWithLevel(15, line); };
    hooks.externalResources = [this] { return externalResources(); };
    hooks.stripResources = [this](const Value::Dictionary &d) { return stripResources(d); };
    // Preferences are dropped when there is no helper proxy at that moment; nothing is queued here
    // for later.
    hooks.setPreferences = [](Value prefs) {
        if (auto proxy = KRHelperProxy::sharedHelperProxy())
            proxy->setPreferences(std::move(prefs));
    };
    hooks.daemonLog = [](const std::string &line) {
        if (auto proxy = KRHelperProxy::sharedHelperProxy())
            proxy->call("logWithLevel:msg:", {Value(0), Value(line)});
    };
    hooks.description = description();
    if (auto bundle = QMBundleInfo::mainBundle())
        hooks.bundlePath = bundle->bundlePath();
    hooks.makeMediaController = [] { return media::ExtFSMediaController::mediaController(); };
    hooks.registerForPowerEvents = [this] { registerForPowerEvents(); };
    hooks.onBatteryPower = [this] { return isMachineOnBatteryPower(); };
    hooks.isApplicationActive
        = [](const std::string &id) { return kr::isApplicationActive({}, id); };
    hooks.preventIdleSleep
        = [this](const std::string &reason) { return preventSystemIdleSleep(reason); };
    hooks.allowSleep = [this](PowerAssertion a) { allowSleep(a); };
    hooks.minimalSystem = [this] { return minimalSystem(); };
    hooks.launchApplication = launchApplicationBundle;
    hooks.sendToolSelection = postToolSelection;
    hooks.startKernelLogWatcher = [] {
        if (auto monitor = KRLogMonitorTask::kernelLogMonitor())
            monitor->run();
    };
    // The factory is looked up when the interface is requested. Null tells the controller that
    // there is no interface.
    hooks.makeUI = [this]() -> std::shared_ptr<AgentUI> {
        return m_uiFactory ? m_uiFactory(*this) : nullptr;
    };
    // Copied now, unlike m_uiFactory above, so setMediaIconLoader() must be called before
    // applicationWillFinishLaunching(); a later loader would not reach these hooks.
    hooks.loadMediaIcon = m_iconLoader;
    // exec() runs a nested event loop, so other events are still handled while the dialog is open.
    // Cancelling gives no path. The default suffix turns a typed "logs" into "logs.zip".
    hooks.chooseSupportArchivePath = []() -> std::optional<std::string> {
        QFileDialog panel;
        panel.setAcceptMode(QFileDialog::AcceptSave);
        panel.setOption(QFileDialog::DontUseNativeDialog);
        panel.setWindowTitle(
            QStringLiteral("Please choose a location to save the Korvane support logs."));
        panel.setNameFilter(QStringLiteral("*.zip"));
        panel.setDefaultSuffix(QStringLiteral("zip"));
        panel.selectFile(QStringLiteral("Korvane Support.zip"));
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
            return std::nullopt;
        return panel.selectedFiles().first().toStdString();
    };
    hooks.alert
        = [this](const std::string &title, const std::string &message, const std::string &button) {
              alertWithTitle(title, message, button);
          };
    hooks.beep = [] { QApplication::beep(); };
    return hooks;
}

// The order matters: the signal observers come first and so must cope with a missing controller,
// and the defaults are in place before the controller and its hooks are made.
void KorvaneAgent::applicationWillFinishLaunching()
{
    // The end of the session, observed from the start: once live, the
    // scheduler logs it and ends the agent; before (the daemon connection
    // may wait long), the agent ends here in the same words.
    for (int sig : {SIGTERM, SIGHUP})
        m_signals.push_back(addObserverForSignal(sig, std::nullopt, [this](int) {
            // The controller is null until it is made below, and exists for a while before it is
            // live. Only a live one is left to end the agent.
            if (m_controller && m_controller->isLive()) {
                workspaceNotificationCenter().post(kWorkspaceWillPowerOffNotification);
                return;
            }
            KRLog("%s", kPowerOffLogLine);
            terminate(0);
        }));
    // The agent leaves read-only media alone when its setting says so.
    media::ExtFSMedia::setIgnoresReadOnlyMediaSetting(true);
    // The checks read their switches and thresholds from these defaults, so they must be installed
    // before a check can be asked whether it may run.
    setStandardUserDefaults(std::make_shared<Defaults>(kAgentBundleID));
    m_controller = std::make_unique<AgentController>(AgentSettings::shared(), makeHooks());
    // Asks for the keys held down right now rather than those of the last event handled, because
    // at launch no key event may have arrived yet. Only Control and Meta are passed on.
    const auto modifiers = QGuiApplication::queryKeyboardModifiers();
    m_controller->applicationWillFinishLaunching(modifiers
                                                 & (Qt::ControlModifier | Qt::MetaModifier));
    KRApplication::applicationWillFinishLaunching();
    (void) sharedApplicationSupportPath();
    (void) applicationSupportPath();
    // Once the launch is complete: the main application's update check.
    m_launchObserver = NotificationCenter::defaultCenter().addObserver(
        kLaunchDidCompleteNotification, [this](const Notification &) {
            // Put off to the main queue so that the observer is not destroyed from inside its own
            // callback.
            Queue::main().async([this] {
                // Makes this a one-time step: a further launch notification would otherwise
                // replace the update controller.
                m_launchObserver.reset();
                auto bundle = korvaneBundle();
                const std::string id = bundle ? bundle->bundleIdentifier() : std::string();
                // Captures the identifier by value, since both users below keep working after this
                // block has ended. The domain is read afresh at each call; an unknown bundle or
                // unreadable domain gives an empty dictionary.
                auto mainSettings = [id] {
                    if (id.empty())
                        return Value::Dictionary{};
                    auto settings = Defaults::readDomain(id);
                    return settings ? *settings : Value::Dictionary{};
                };
                m_update = std::make_unique<AgentUpdateController>(
                    mainSettings, app::update::mainApplicationReleaseRule(mainSettings));
                m_update->setUp(bundle ? std::optional<std::string>(bundle->bundlePath())
                                       : std::nullopt);
            });
        });
}

// Starts the application watcher before the controller continues. If the controller answers false,
// everything after it is skipped, including the base class's own step.
void KorvaneAgent::applicationDidFinishLaunching()
{
    // Programs that start or end from now on reach the scheduler (made
    // next, it asks which of its excepted applications run already).
    m_applications = std::make_unique<ApplicationWatcher>(workspaceNotificationCenter());
    m_applications->start();
    if (!m_controller->applicationDidFinishLaunching())
        return;
    if (auto proxy = KRHelperProxy::sharedHelperProxy()) {
        proxy->setLimitedSystem(false);
        proxy->setAlertHandler([this](const std::string &title, const std::string &message) {
            criticalAlertWithTitle(title, message, "OK", "", "");
        });
        // The handler reads the grace period from the controller each time it is asked, so a
        // changed value takes effect without being set again.
        proxy->setReconnectGrace([this] { return m_controller->reconnectGrace(); });
    }
    // Under X: the displays' sleep and a full-screen window hold the checks
    // (the latter as a presentation that hides the dock and the menu bar).
    m_displays = XDisplayWatcher::create(
        {.displaysAsleep =
             [](bool asleep) {
                 workspaceNotificationCenter().post(asleep ? kWorkspaceScreensDidSleepNotification
                                                           : kWorkspaceScreensDidWakeNotification);
             },
         .presentation =
             [](bool fullScreen) {
                 // Leaving full screen sends 0, which clears all three presentation bits at once.
                 KRAgentTaskController::taskController().presentationOptionsDidChange(
                     fullScreen ? kFullScreenPresentation : 0);
             }});
    // The main application's settings notices arrive over the session bus.
    (void) DistributedNotificationCenter::shared().observe(kSharedSettingsDidChangeNotification);
    KRApplication::applicationDidFinishLaunching();
}

// Also reached when the agent ends early, so the controller and its interface may both be missing.
void KorvaneAgent::applicationWillTerminate()
{
    // The interface gets its chance to react, but its answer is ignored because the end is already
    // decided here.
    if (m_controller && m_controller->ui())
        (void) m_controller->ui()->applicationShouldTerminate();
    // Their threads end before the process does.
    m_applications.reset();
    m_displays.reset();
    KRApplication::applicationWillTerminate();
}

// Posts the same notification as the signal observers do for a live controller, so both routes to
// power-off meet in one handler.
void KorvaneAgent::systemWillPowerOff()
{
    workspaceNotificationCenter().post(kWorkspaceWillPowerOffNotification);
}

// Before the controller exists there is no check to protect, so sleep is allowed.
bool KorvaneAgent::systemShouldSleep()
{
    return m_controller ? m_controller->systemShouldSleep() : true;
}

} // namespace kr::agent
