/*
 * Builds the application and carries it from start to exit. runKorvane() makes sure that one
 * instance serves the login session, then takes a KorvaneProgram through start(), run() and
 * finish(). The program joins its parts with callbacks: KorvaneController decides what happens and
 * calls ProgramServices, which makes the media controller, the KorvaneSession with window and
 * media manager, and the updater. Closing the window and the quit signals both pass QuitGate,
 * which asks the controller. The application side and the open-files receiver are process-wide, so
 * they are set on the way up and cleared on the way down.
 */
#include "app/korvane.h"

#include "app/about/aboutwindow.h"
#include "app/applicationside.h"
#include "app/backgroundmonitor.h"
#include "app/diagnostics/appstats.h"
#include "app/diagnostics/crashreporter.h"
#include "app/diagnostics/gpuinfo.h"
#include "app/diagnostics/newsletter.h"
#include "app/korvanecontroller.h"
#include "app/launch/launchchecks.h"
#include "app/launchnotice.h"
#include "app/localized.h"
#include "app/mainwindowcontroller.h"
#include "app/menuanimationcontroller.h"
#include "app/minimalrestart.h"
#include "app/mountoverlay.h"
#include "app/openrequests.h"
#include "app/recentfilesfolders.h"
#include "app/services/helpviewer.h"
#include "app/services/license.h"
#include "app/services/mainmenu.h"
#include "app/services/maintenancecommands.h"
#include "app/sessionapplications.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/tools/engines/benchmarkresults.h"
#include "app/update/updatecontroller.h"
#include "app/updatedialog.h"
#include "framework/bundleinfo.h"
#include "framework/crashlog.h"
#include "framework/distributednotifications.h"
#include "framework/gui/guiapplication.h"
#include "framework/gui/itemicons.h"
#include "framework/gui/settingsstore.h"
#include "framework/product/krapplication.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/daemonclient/helpersettings.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/gui/mediaicons.h"
#include "media/mediamanager.h"
#include "media/mediamanagerservices.h"
#include "media/mediareport.h"
#include "platform/paths.h"
#include "platform/queue.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "uikit/beep.h"
#include "uikit/imagestore.h"
#include "uikit/openfilesreceiver.h"
#include "uikit/userdefaultscontroller.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::app {

// Gives the controller of the real devices, or one fed from a property list when
// KORVANE_DEVICE_FIXTURE names a file. An empty variable counts as unset. A fixture that cannot be
// read or parsed gives null and does not fall back to the real devices; initializeUI() then makes
// no session and start() fails.
std::shared_ptr<media::ExtFSMediaController> KorvaneSession::makeMediaController()
{
    if (const char *fixture = std::getenv("KORVANE_DEVICE_FIXTURE"); fixture && *fixture) {
        std::ifstream in(fixture, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "Korvane: cannot read the device fixture %s\n", fixture);
            return nullptr;
        }
        std::stringstream bytes;
        bytes << in.rdbuf();
        auto source = media::FakeDeviceSource::fromPlist(bytes.str());
        if (!source.ok()) {
            std::fprintf(stderr, "Korvane: the device fixture %s is not readable\n", fixture);
            return nullptr;
        }
        return media::ExtFSMediaController::create(std::move(*source));
    }
    return media::ExtFSMediaController::mediaController();
}

// Takes the files handed to the application and passes them to the route if one is set, else
// straight to the window. It does not own the window, so the session unregisters it before the
// window is destroyed.
struct KorvaneSession::Receiver final : ui::OpenFilesReceiver
{
    explicit Receiver(MainWindowController *w)
        : window(w)
    {}
    void applicationOpenFiles(const QStringList &paths) override
    {
        if (route)
            route(paths);
        else
            window->openFiles(paths);
    }
    MainWindowController *window;
    std::function<void(const QStringList &)> route;
};

namespace {

// The hook is a static inside the function, so it exists at its first use whatever the order in
// which the program's static objects are built.
KorvaneSession::WindowHook &windowHook()
{
    static KorvaneSession::WindowHook hook;
    return hook;
}

} // namespace

// The hook has to be set before makeWindow() runs to be given the window. It is called again with
// null when the session ends, so that it can drop the pointer.
void KorvaneSession::setWindowHook(WindowHook hook)
{
    windowHook() = std::move(hook);
}

// Runs the three phases in the order they depend on: the window exists before it is shown and
// before the media manager reports to it.
KorvaneSession::KorvaneSession(std::shared_ptr<media::ExtFSMediaController> controller)
    : m_controller(std::move(controller))
{
    makeWindow();
    showWindow();
    startMedia();
}

// The tag argument chooses the constructor that runs no phase. The caller then has to call
// makeWindow() before any other step; ProgramServices does so and starts the media later.
KorvaneSession::KorvaneSession(std::shared_ptr<media::ExtFSMediaController> controller, Phased)
    : m_controller(std::move(controller))
{}

// The window hook runs before the receiver is registered, so whoever hooks the window sees it
// before files can arrive through the application.
void KorvaneSession::makeWindow()
{
    media::installMediaEventPump();
    KRMountOverlayController::shared();
    m_window = makeMainWindowWithRecentItems();
    if (windowHook())
        windowHook()(m_window.get());
    m_receiver = std::make_unique<Receiver>(m_window.get());
    ui::setApplicationOpenFilesReceiver(m_receiver.get());
}

// Without a receiver the route is dropped, so this must follow makeWindow(). An empty function
// brings back the direct way to the window.
void KorvaneSession::setOpenFilesRoute(std::function<void(const QStringList &)> route)
{
    if (m_receiver)
        m_receiver->route = std::move(route);
}

void KorvaneSession::showWindow()
{
    m_window->window()->show();
}

// Needs the window from makeWindow(), whose pointer the manager gets. The hooks and the mount
// icons are in place before initializeMedia(), so the first lists can already use them.
void KorvaneSession::startMedia()
{
    // The window belongs to the session; the manager keeps a non-owning
    // reference.
    std::shared_ptr<media::KorvaneUI> ui(std::shared_ptr<media::KorvaneUI>(), m_window.get());
    // The media icons are loaded with the first media lists, so the rows
    // show each medium's own picture.
    // The manager asks from a worker thread; the pictures are drawn on the
    // main thread, in order before the manager announces the icons loaded,
    // so no worker thread keeps Qt's per-thread state until the process
    // ends.
    media::FrontEndMediaServices::Hooks hooks;
    // The loader and the medium are captured by value, so the queued block keeps its own copies
    // until the main thread gets to it. A call already on the main thread loads at once and does
    // not wait for the queue.
    hooks.loadIcon = [load = media::FrontEndMediaIconHook::loadIconHook(
                          media::MediaIcons::shared())](const media::MediaPtr &medium) {
        if (RunLoop::isMainThread())
            load(medium);
        else
            Queue::main().async([load, medium] { load(medium); });
    };
    // A volume's own icon is taken as it mounts (before the lists hear of
    // the mount) and dropped as it unmounts.
    m_mountIcons = media::MediaIcons::shared().followMounts();
    // A mount, unmount or eject that fails is told the user by the
    // application object's alert, with the reason (a process without the
    // product's application object shows none).
    auto *application = dynamic_cast<KRApplication *>(QMApp());
    auto services = std::make_shared<media::FrontEndMediaServices>(
        m_controller, application, std::move(hooks));
    m_manager = media::MediaManager::create(ui, services);
    m_manager->initializeMedia();
    // A tool's run may have changed its disk in ways the system does not
    // announce (a new table, a new or erased file system): once it ends the
    // lists show the disk as it now is.
    std::weak_ptr<media::ExtFSMediaController> controller = m_controller;
    // The observer holds the controller weakly, so a notification arriving late neither keeps the
    // controller alive nor reaches one that is gone.
    m_operationObserver = NotificationCenter::defaultCenter().addObserver(
        kToolOperationDidFinishNotification, [controller](const Notification &n) {
            auto model = controller.lock();
            auto it = n.userInfo.find("media");
            if (!model || it == n.userInfo.end())
                return;
            // The pointer form of any_cast gives null for another type where the other form would
            // throw, so a notification whose "media" entry is something else is passed over.
            if (const auto *medium = std::any_cast<media::MediaPtr>(&it->second); medium && *medium)
                model->refreshDisk((*medium)->bsdName());
        });
}

// What can still call in goes first: the operation observer, then the open-files receiver. The
// manager is detached before the window is destroyed, as it holds a pointer to the window that
// does not own it.
KorvaneSession::~KorvaneSession()
{
    m_operationObserver.reset();
    ui::setApplicationOpenFilesReceiver(nullptr);
    // A phased session may end without ever having made a window, and then the hook was given
    // nothing to drop.
    if (windowHook() && m_window)
        windowHook()(nullptr);
    // Work in the background (the report of a volume's users) may hold the
    // manager a while longer; the window it reported to goes now.
    if (m_manager)
        m_manager->detach();
    m_manager.reset();
    m_window.reset();
}

namespace {

// SIGTERM and SIGINT ask to quit.
int s_signalPipe[2] = {-1, -1};

// A signal handler may call few functions, and write() is one of them, so the handler just wakes
// the notifier in the event loop. The value of the byte does not matter. The pipe does not block:
// when it is full the byte is lost, but those waiting in it wake the loop anyway.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(s_signalPipe[1], &c, 1);
}

// The application object of the program: the product's application class
// on the window-system form.
class KorvaneApplicationObject : public QMGUIApplicationForm<KRApplication>
{
public:
    KorvaneApplicationObject()
        : QMGUIApplicationForm<KRApplication>(ProductBuild::MainApplication)
    {}
};

// The help book's page of a tool: its interface's name without the "Ani"
// prefix, in lower case ("AniShred": "shred").
QString helpPageForTool(const ToolController &tool)
{
    QString page = tool.nibName();
    // A name without the prefix is kept whole and put in lower case.
    if (page.startsWith(QLatin1String("Ani")))
        page.remove(0, 3);
    return page.toLower();
}

// The program's answers for the windows and tools.
class ProgramSide : public ApplicationSide
{
public:
    bool machineSupportsAnimation() const override { return m_animation; }
    // An unchanged value returns early, so the change is announced for real changes alone.
    void setMachineSupportsAnimation(bool supported)
    {
        if (supported == m_animation)
            return;
        m_animation = supported;
        machineSupportsAnimationDidChange();
    }
    // This stays false until start() copies the controller's answer after the launch steps.
    bool limitedSystem() const override { return limited; }
    bool layerEffectsEnabled() const override { return richGraphics(); }
    void openDocument() override
    {
        if (openDocumentHandler)
            openDocumentHandler();
    }
    // A tool's help button: its page of the help book in the help window.
    void showHelp(QObject *sender) override
    {
        // The cast also accepts classes derived from ToolController and gives null for a null
        // sender, so any other sender opens the help in general.
        if (const auto *tool = qobject_cast<ToolController *>(sender))
            (void) QMHelpViewer::showHelpPage(helpPageForTool(*tool));
        else
            (void) QMHelpViewer::showHelp(sender);
    }
    bool showHelpAnchor(const QString &anchor) override
    {
        return QMHelpViewer::showHelpAnchor(anchor) != nullptr;
    }
    // Until start() has set the handler, and again after the event loop has ended, the answer is
    // false and no restart is tried.
    bool promptUserAndRebootToMinimalSystem(const Value &playlist) override
    {
        return restartIntoMinimalSystem && restartIntoMinimalSystem(playlist);
    }
    // What the tools unmounted goes to the media manager's remount queue,
    // which the application controller runs when an operation is over.
    void queueMediaForRemount(const media::MediaPtr &medium) override
    {
        if (remountQueue)
            remountQueue(medium);
    }
    bool limited = false;
    std::function<void()> openDocumentHandler;
    // The program sets this in start() and empties it after the event loop and in finish(),
    // because the function holds a plain pointer to the MinimalRestart object.
    std::function<bool(const Value &playlist)> restartIntoMinimalSystem;
    std::function<void(const media::MediaPtr &)> remountQueue;

private:
    bool m_animation = false;
};

// The window-modal dialog over `window`, or none.
QWidget *sheetOver(QWidget *window)
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        // A dialog's parent may be any widget inside the window, so the top-level windows are
        // compared and not the parent itself. Non-modal and application-modal dialogs do not count
        // as sheets.
        if (top != window && top->isVisible() && top->windowModality() == Qt::WindowModal
            && top->parentWidget() && top->parentWidget()->window() == window)
            return top;
    }
    return nullptr;
}

// Translates between the controller, which names tools by std::string, and the window, which takes
// QString. It holds a reference to the window of the session, so it has to be destroyed before the
// session, as finish() does.
class MainWindowSide : public KorvaneWindowSide
{
public:
    explicit MainWindowSide(MainWindowController &window)
        : m_window(window)
    {}
    QWidget *window() const override { return m_window.window(); }
    QWidget *sheet() const override { return sheetOver(m_window.window()); }
    bool isToolRunning() const override { return m_window.isToolRunning(); }
    uint32_t currentToolAbilities() const override { return m_window.currentToolAbilities(); }
    bool applicationShouldTerminate() override { return m_window.applicationShouldTerminate(); }
    void setToolEnabled(const std::string &toolID, bool enabled) override
    {
        m_window.setToolEnabled(QString::fromStdString(toolID), enabled);
    }
    void openFiles(const QStringList &paths) override { m_window.openFiles(paths); }
    void selectToolWithID(const std::string &toolID, const media::MediaPtr &medium) override
    {
        m_window.selectToolWithID(QString::fromStdString(toolID), medium);
    }
    void setMessage(const QString &message, const QString &title) override
    {
        m_window.setMessage(message, title);
    }
    void updateSelectedMediaOverview() override { m_window.updateSelectedMediaOverview(); }
    void setTitle(const QString &title) override { m_window.window()->setWindowTitle(title); }
    void showWindow() override { m_window.window()->show(); }

private:
    MainWindowController &m_window;
};

// Does the work that KorvaneController asks for, and owns the objects made on the way: media
// controller, session, window side, updater and monitor. They appear one after another during the
// launch, so the methods test for a part before using it, and a call that comes too early has no
// effect or gives a null answer.
class ProgramServices : public KorvaneServices
{
public:
    ProgramServices(KRApplication &app, ProgramSide &side)
        : m_reporterDelegate(*this)
        , m_app(app)
        , m_side(side)
    {}

    std::unique_ptr<KorvaneSession> session;
    std::unique_ptr<MainWindowSide> windowSide;
    std::shared_ptr<Defaults> settings;
    // A plain pointer, set by the constructor of KorvaneProgram. It cannot be given earlier,
    // because the controller is itself built from these services.
    KorvaneController *controller = nullptr;
    std::unique_ptr<update::UpdateController> updates;
    // terminate() records the end of the program and its code here. start(), status() and run()
    // read them, so a quit during start-up is noticed even though no event loop is running.
    bool terminated = false;
    int status = 0;
    // True just while run() is inside the event loop.
    bool inLoop = false;
    // Declared before the monitor, which holds a reference to it, so that it is destroyed after
    // the monitor.
    std::unique_ptr<BackgroundMonitorSystem> monitorSystem;
    std::unique_ptr<BackgroundMonitorController> monitor;
    // Null until initializeDiskManager() has run, and after that too if the media controller could
    // not be made.
    std::shared_ptr<media::ExtFSMediaController> mediaController() const { return m_media; }

    uid_t realUserId() const override { return ::getuid(); }
    bool commandOrControlHeld() const override
    {
        // Asks the window system for the keys held now. The state kept from the last event would
        // not do during the launch, when hardly any event has been handled.
        const auto mods = QGuiApplication::queryKeyboardModifiers();
        return mods & (Qt::ControlModifier | Qt::MetaModifier);
    }
    std::string autostartFolder() const override
    {
        return paths::join(paths::configHome(), "autostart");
    }
    std::string sharedSupportPath() const override { return paths::sharedSupportFolder(); }
    std::string userSupportPath() const override { return paths::userSupportFolder(); }
    std::string bundlePath() const override { return gui::runningBundlePath(); }
    std::string description() const override { return m_app.description(); }
    std::string applicationVersion() const override
    {
        auto bundle = QMBundleInfo::mainBundle();
        return bundle ? bundle->infoString("CFBundleShortVersionString") : std::string();
    }
    void baseApplicationWillFinishLaunching() override { m_app.applicationWillFinishLaunching(); }
    void baseApplicationDidFinishLaunching() override { m_app.applicationDidFinishLaunching(); }

    // The usage-statistics service comes later.
    bool updaterAvailable() const override { return true; }
    // Makes the updater once; a second call, or one without settings, returns at once. The hooks
    // are filled before the updater is made because it gets them in its constructor, and the
    // controller is given a plain pointer that finish() clears again.
    void configureUpdater() override
    {
        if (updates || !settings)
            return;
        update::UpdateHooks h;
        // The window is looked up when the hook is called, not when it is made, so the updater may
        // exist before the window does. With no window, no tool counts as running.
        h.isToolRunning = [this] { return windowSide && windowSide->isToolRunning(); };
        h.scheduleAppStats = [this] { scheduleAppStats(); };
        h.killBackgroundMonitor = [this] { killBackgroundMonitor(); };
        h.quitSelfAndLaunchApp = [this](const std::string &path) {
            if (controller)
                controller->quitSelfAndLaunchApp(path);
        };
        // The answer function is moved into the dialog, and the user's choice comes back to the
        // updater through it. Without a window the dialog has no parent.
        h.offer = [this](const update::FeedRelease &release,
                         const std::string &installed,
                         std::function<void(update::UpdateChoice)> answer) {
            UpdateDialog::offer(
                release, installed, std::move(answer), windowSide ? windowSide->window() : nullptr);
        };
        // One hook serves two outcomes: an empty error means that the installed version is the
        // newest, and a text means that the check failed and is shown as the message.
        h.nothingFound = [](const QString &error) {
            gui::oneButtonAlert(
                gui::AlertStyle::Informational,
                error.isEmpty() ? localized("You're up to date!").toStdString()
                                : localized("Update Error").toStdString(),
                error.isEmpty()
                    ? localized("Korvane is the newest version available.").toStdString()
                    : error.toStdString(),
                "OK",
                true);
        };
        h.alert = [](const QString &title, const QString &message) {
            gui::oneButtonAlert(
                gui::AlertStyle::Critical, title.toStdString(), message.toStdString(), "OK", true);
        };
        h.applicationVersion = [this] { return applicationVersion(); };
        updates = std::make_unique<update::UpdateController>(settings, bundlePath(), h);
        updates->configureUpdater();
        if (controller)
            controller->setUpdateController(updates.get());
    }
    void scheduleAppStats() override { QMAppStatsSchedule(); }
    void performAutomaticUpdateCheck() override
    {
        if (updates)
            updates->performAutomaticUpdateCheck();
    }

    // Starts the daemon and hands the result code back unchanged. After success, code 0, the
    // shared proxy is told whether the system is limited and how to show alerts; without a proxy
    // that part is left out and the result still counts as success.
    int launchHelper(const std::string &path, bool limitedSystem) override
    {
        HelperLaunchConfig config;
        config.checkSystemFiles = true;
        const std::string bundle = gui::runningBundlePath();
        // The path is captured by value, so the function stays usable after this method has
        // returned.
        config.productBundle = [bundle] { return bundle; };
        config.sharedSupportFolder = paths::sharedSupportFolder();
        config.alert = [](const std::string &title, const std::string &message) {
            gui::oneButtonAlert(gui::AlertStyle::Critical, title, message, "OK", true);
        };
        config.log = [](const std::string &line) { KRLogLine(line); };
        // Right after an install a user other than root cannot start the
        // daemon: the init system serves its socket once it sees the daemon
        // installed, a moment later.
        config.waitForSocketWhenNotRoot = m_installed;
        const int result = launchHelperWithArgs(path, {}, nullptr, limitedSystem, config);
        if (result == 0) {
            if (auto proxy = KRHelperProxy::sharedHelperProxy()) {
                proxy->setLimitedSystem(limitedSystem);
                proxy->setAlertHandler([](const std::string &title, const std::string &message) {
                    gui::oneButtonAlert(gui::AlertStyle::Critical, title, message, "OK", true);
                });
            }
        }
        return result;
    }
    // The outcome is kept for two later calls: launchHelper() waits for the socket when the
    // install succeeded, and installFailureReason() gives the text filled in here.
    int installHelper() override
    {
        const int result = installHelperViaVedur(&m_installFailure);
        m_installed = result == 0;
        return result;
    }
    std::string installFailureReason() const override { return m_installFailure; }
    void setPreferences(const Value::Dictionary &settings) override
    {
        if (auto proxy = KRHelperProxy::sharedHelperProxy())
            proxy->setPreferences(Value(settings));
    }
    void daemonLog(unsigned level, const std::string &line) override
    {
        m_app.logWithLevel(level, line);
    }
    void teardownMinimalSystemEnvironment() override
    {
        // The call goes out from a background queue, so the caller does not wait for the daemon.
        // Nobody takes a result, so a call that throws is dropped.
        Queue::global().async([] {
            try {
                if (auto proxy = KRHelperProxy::sharedHelperProxy())
                    proxy->call("teardownMinimalSystemEnvironment", {});
            } catch (...) {
            }
        });
    }
    bool minimalSystemMarkerExists() const override
    {
        struct stat st
        {};
        // lstat() does not follow links, so a marker that is a symbolic link counts even when its
        // target is missing.
        return ::lstat(paths::systemPath("/etc/korvane/rc.cdrom").c_str(), &st) == 0;
    }

    // Has to run before initializeUI(), which makes no session without a media controller. When
    // none can be made, m_media stays null and nothing is probed.
    void initializeDiskManager(uint64_t intervalMs, uint32_t flags) override
    {
        m_media = KorvaneSession::makeMediaController();
        if (m_media) {
            // It probes from the program's start until its end.
            m_media->resumeProbing();
            m_media->monitorSMARTStatusWithPollInterval(intervalMs, flags);
        }
    }
    QWidget *displayInitializationNotice() override
    {
        QWidget *notice
            = makeNotice(QStringLiteral("Initializing\u2026"), QStringLiteral("Korvane 3"));
        showNotice(notice);
        return notice;
    }
    // Makes the session in phases: the window is built here but not yet shown, and the media wait
    // for initializeMedia(). A null answer leaves the session empty, which start() takes as a
    // failure.
    KorvaneWindowSide *initializeUI() override
    {
        if (!m_media)
            return nullptr;
        session = std::make_unique<KorvaneSession>(m_media, KorvaneSession::Phased{});
        session->makeWindow();
        // Items dropped on the tool arena pass the controller's filters
        // (system files, mount points, an open sheet, a running tool) as
        // items opened from outside do.
        session->setOpenFilesRoute([this](const QStringList &paths) {
            // The controller is tested at the time of the drop, and the answer whether the items
            // were taken is not needed here.
            if (controller)
                (void) controller->openDroppedFiles(paths);
        });
        // The caller gets a plain pointer; the object stays owned here and is valid until finish()
        // resets it.
        windowSide = std::make_unique<MainWindowSide>(session->window());
        return windowSide.get();
    }
    void initializeMedia() override
    {
        if (session)
            session->startMedia();
    }
    // A session has no manager until its media are started, so a request before that does nothing.
    void processRemountQueue() override
    {
        if (session && session->hasManager())
            session->manager().processRemountQueue();
    }
    void setMachineSupportsAnimation(bool supported) override
    {
        m_side.setMachineSupportsAnimation(supported);
    }

    void killBackgroundMonitor() override
    {
        if (monitor)
            monitor->killBackgroundMonitor();
    }
    void initializeBackgroundMonitor() override
    {
        if (monitor)
            monitor->initializeBackgroundMonitor();
    }
    // The crash reporter for this run: it offers the new crash logs of the
    // application, the daemon and the agent, with the previous product log
    // added to a report, and is released when it is done.
    void startCrashReporter(const std::vector<std::string> &additionalApplications) override
    {
        QStringList names;
        for (const std::string &name : additionalApplications)
            names.append(QString::fromStdString(name));
        // The reporter gets its names before the last call, which is the one that looks for new
        // reports and may open a window.
        m_crashReporter = std::make_unique<QMCrashReporter>(&m_reporterDelegate, settings);
        m_crashReporter->registerAdditionalApplications(names);
        m_crashReporter->setDefaultAppName(QStringLiteral("Korvane"));
        m_crashReporter->showWindowIfNewCrashReportExists();
    }
    // Gives the earlier log when there is one. The constructor of KorvaneProgram connects it to
    // the controller.
    std::function<std::optional<std::string>()> previousLog;

    int criticalAlert(const std::string &title,
                      const std::vector<std::string> &buttons,
                      const std::string &message) override
    {
        // The second button goes into the third slot and the middle one stays empty: "Quit" and
        // "Continue" become "Quit", "", "Continue". With no buttons the alert shows "OK", and any
        // beyond the second are not shown. The code of the alert is returned as it is.
        return gui::runModalAlert(gui::AlertStyle::Critical,
                                  title,
                                  message,
                                  {buttons.empty() ? std::string("OK") : buttons[0],
                                   std::string(),
                                   buttons.size() > 1 ? buttons[1] : std::string()},
                                  true);
    }
    void beep() override { ui::systemBeep(); }
    void noticeAlert(const std::string &title, const std::string &message) override
    {
        (void) gui::oneButtonAlert(gui::AlertStyle::Informational, title, message, "OK", false);
    }
    void log(unsigned level, const std::string &line) override { m_app.logWithLevel(level, line); }
    void krLog(const std::string &line) override { KRLogLine(line); }
    // The line is passed as an argument and not as the format, so percent signs in it are printed
    // as they are.
    void krDebugLog(const std::string &line) override { KRDebugLog("%s", line.c_str()); }
    void observeDistributedNotification(const std::string &name) override
    {
        (void) DistributedNotificationCenter::shared().observe(name);
    }
    void after(double seconds, std::function<void()> block) override
    {
        // The time is cut to whole milliseconds, so 0.25 seconds become 250. With the application
        // as context, the block runs on its thread and is dropped if the application is gone
        // first.
        QTimer::singleShot(int(seconds * 1000), qApp, std::move(block));
    }
    void waitInEventLoop(double seconds) override { gui::waitInEventLoopFor(seconds); }
    void terminate(int code) override
    {
        // The code is recorded in every case, but exit() is called just while the loop runs, since
        // it has no effect before exec(). During start-up the recorded flag is what makes start()
        // return false.
        terminated = true;
        status = code;
        if (inLoop)
            QCoreApplication::exit(code);
    }
    // The support archive is offered, then the pending quit goes on.
    void saveSupportInformationAndTerminate() override
    {
        if (saveSupportAtQuit)
            saveSupportAtQuit();
        QCoreApplication::quit();
    }
    std::function<void()> saveSupportAtQuit;
    void removePersistentDomain(const std::string &domain) override
    {
        (void) Defaults::removePersistentDomain(domain);
    }

private:
    class ReporterDelegate : public QMCrashReporterDelegate
    {
    public:
        explicit ReporterDelegate(ProgramServices &services)
            : m_services(services)
        {}
        void crashReporterDidFinish(QMCrashReporter *reporter) override
        {
            // The reporter is still in the middle of this call, so destroying it here would pull
            // the object from under its own method. It is released and deleted later from the
            // event loop. A reporter other than the current one is left alone.
            if (m_services.m_crashReporter.get() == reporter)
                m_services.m_crashReporter.release()->deleteLater();
        }
        void crashReporterWillSendReport(QMCrashReporter *, QMSectionedReport *report) override
        {
            // No log, or no function to ask for it, leaves the report without this entry; an empty
            // log still adds one.
            const auto log = m_services.previousLog ? m_services.previousLog() : std::nullopt;
            if (log)
                report->addEntryWithLabel(QStringLiteral("Korvane0.log"),
                                          QString::fromStdString(*log));
        }

    private:
        ProgramServices &m_services;
    };
    // Declared before the reporter, which is given its address, so that it is destroyed after the
    // reporter.
    ReporterDelegate m_reporterDelegate;
    std::unique_ptr<QMCrashReporter> m_crashReporter;
    KRApplication &m_app;
    ProgramSide &m_side;
    std::shared_ptr<media::ExtFSMediaController> m_media;
    std::string m_installFailure;
    // Set by installHelper() and read by the next launchHelper().
    bool m_installed = false;
};

// The maintenance commands' view of the program.
class ProgramMaintenanceHost : public MaintenanceHost
{
public:
    // The host is made before there is a session, so it keeps references to the services and the
    // controller and looks for the window and the media at each call. Until then its answers are
    // null or empty.
    ProgramMaintenanceHost(ProgramServices &services,
                           KorvaneController &controller,
                           std::shared_ptr<Defaults> settings)
        : m_services(services)
        , m_controller(controller)
        , m_settings(std::move(settings))
    {}

    bool limitedSystem() const override { return m_controller.limitedSystem(); }
    bool readOnlyInstall() const override { return m_controller.readOnlyInstall(); }
    Qt::KeyboardModifiers keyboardModifiers() const override
    {
        return QGuiApplication::queryKeyboardModifiers();
    }
    Defaults &settings() const override { return *m_settings; }
    std::string bundleIdentifier() const override
    {
        auto bundle = QMBundleInfo::mainBundle();
        const std::string id = bundle ? bundle->bundleIdentifier() : std::string();
        // Without a bundle, or with one that has no identifier, the domain of the settings stands
        // in, so the caller still gets a name to work with.
        return id.empty() ? m_settings->domain() : id;
    }
    std::string userSupportFolder() const override { return m_services.userSupportPath(); }
    std::string benchmarkResultsFile() const override
    {
        return paths::join(m_services.userSupportPath(), tools::kBenchmarkResultsFileName);
    }
    std::string supportSentence() const override { return kSupportSentence; }

    QWidget *mainWindow() const override
    {
        return m_services.session ? m_services.session->window().window() : nullptr;
    }
    QWidget *mainWindowSheet() const override
    {
        QWidget *window = mainWindow();
        return window ? sheetOver(window) : nullptr;
    }
    media::MediaPtr selectedMedia() const override
    {
        return m_services.session ? m_services.session->window().selectedMedia() : nullptr;
    }
    std::vector<media::MediaPtr> devices() const override
    {
        return m_services.session ? m_services.session->window().devices()
                                  : std::vector<media::MediaPtr>{};
    }
    std::vector<media::MediaPtr> volumes() const override
    {
        return m_services.session ? m_services.session->window().volumes()
                                  : std::vector<media::MediaPtr>{};
    }
    std::string detailsForMedia(const media::MediaPtr &medium) const override
    {
        return medium ? media::detailsForMedia(*medium).text : std::string();
    }
    int mount(const media::MediaPtr &medium) override
    {
        auto media = m_services.mediaController();
        return media ? media->mount(medium) : 45;
    }
    int unmount(const media::MediaPtr &medium, bool force, bool eject) override
    {
        auto media = m_services.mediaController();
        return media ? media->unmount(medium, force, eject) : 45;
    }
    bool saveDocument() override
    {
        // This check has to come first, because the tool and its delegate are used below without a
        // test of their own.
        if (!m_services.session || !m_services.session->window().currentToolCanSave())
            return false;
        // The result true says that a tool was asked to save, not how the saving ended.
        m_services.session->window().currentTool()->delegate()->saveDocument();
        return true;
    }

    void showAbout() override { AboutController::sharedController().showWindow(); }
    // The Help menu: the page of the tool in use, else the book's start.
    void showHelpViewer() override
    {
        if (const ToolController *tool = currentTool())
            (void) QMHelpViewer::showHelpPage(helpPageForTool(*tool));
        else
            (void) QMHelpViewer::showHelp();
    }
    // The page of the tool in use is chosen when it has a path; a tool without a page, or no tool,
    // leads to the index of the book.
    QString helpIndexPath() const override
    {
        if (const ToolController *tool = currentTool())
            if (QString page = QMHelpViewer::helpPagePath(helpPageForTool(*tool)); !page.isEmpty())
                return page;
        return QMHelpViewer::helpIndexPath();
    }
    void setPreferences(const Value::Dictionary &settings) override
    {
        m_services.setPreferences(settings);
    }
    void killBackgroundMonitor() override { m_services.killBackgroundMonitor(); }
    void uninstallBackgroundMonitor() override
    {
        if (m_services.monitorSystem)
            m_services.monitorSystem->uninstallBackgroundMonitor();
    }
    int uninstallHelper(bool moveToTrash) override { return uninstallHelperViaVedur(moveToTrash); }
    void refreshSystemServices() override
    {
        // The desktop's list of applications drops the removed entries.
        SpawnOptions options;
        // Only the user's own folder of applications is refreshed, not those of the system.
        options.argv = {"update-desktop-database", paths::join(paths::dataHome(), "applications")};
        options.stdinMode = ChildIo::Null;
        // Waiting collects the child so that no finished process is left behind. A command that
        // cannot be started is passed over, as the refresh has no result to give.
        if (auto child = spawnProcess(options))
            (void) waitForExit(child->pid);
    }
    void terminate() override { m_services.terminate(0); }
    void waitInEventLoop(double seconds) override { m_services.waitInEventLoop(seconds); }
    Status removePersistentDomain(const std::string &domain) override
    {
        return Defaults::removePersistentDomain(domain);
    }

    // Shows the panel and waits for the answer. Cancelling gives no value, which differs from an
    // empty path.
    std::optional<QString> runSavePanel(const SavePanelRequest &request) override
    {
        QFileDialog panel(mainWindow());
        // Qt's own dialog is needed because a label is added to its layout further down, and a
        // native panel would not show it.
        panel.setOption(QFileDialog::DontUseNativeDialog);
        panel.setAcceptMode(QFileDialog::AcceptSave);
        panel.setFileMode(QFileDialog::AnyFile);
        // Each allowed type becomes a pattern, so "txt" and "log" give the filter "*.txt *.log".
        QStringList patterns;
        for (const QString &type : request.allowedTypes)
            patterns << QStringLiteral("*.") + type;
        panel.setNameFilter(patterns.join(QLatin1Char(' ')));
        // The first type is also the ending added to a name typed without one.
        if (!request.allowedTypes.isEmpty())
            panel.setDefaultSuffix(request.allowedTypes.first());
        panel.selectFile(request.proposedName);
        // The accessory text takes precedence, and the message is used when there is none.
        const QString text
            = request.accessoryText.isEmpty() ? request.message : request.accessoryText;
        // The layout is tested because Qt does not promise that the dialog uses a grid. If it does
        // not, the panel appears without the text.
        if (auto *grid = qobject_cast<QGridLayout *>(panel.layout()); grid && !text.isEmpty()) {
            auto *label = new QLabel(text, &panel);
            label->setWordWrap(true);
            // rowCount() is the first row not yet used, so the label goes below everything else
            // and spans the full width. The panel owns it.
            grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
        }
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
            return std::nullopt;
        return panel.selectedFiles().first();
    }
    std::optional<QString> runOpenPanel(const OpenPanelRequest &request) override
    {
        QFileDialog panel(request.sheetParent);
        panel.setOption(QFileDialog::DontUseNativeDialog);
        panel.setFileMode(QFileDialog::ExistingFile);
        QStringList patterns;
        for (const QString &type : request.allowedTypes)
            patterns << QStringLiteral("*.") + type;
        panel.setNameFilter(patterns.join(QLatin1Char(' ')));
        // With a parent the panel blocks that window alone, and sheetOver() then finds it as the
        // sheet of the window. Without one it blocks the whole application.
        panel.setWindowModality(request.sheetParent ? Qt::WindowModal : Qt::ApplicationModal);
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
            return std::nullopt;
        return panel.selectedFiles().first();
    }
    int alert(gui::AlertStyle style,
              const std::string &title,
              const std::string &message,
              const gui::AlertButtons &buttons) override
    {
        return gui::runModalAlert(style, title, message, buttons, true);
    }
    void beep() override { m_services.beep(); }
    QWidget *showWaitWindow(const QString &text) override
    {
        QWidget *notice = makeNotice(text, QString());
        showNotice(notice);
        return notice;
    }

private:
    const ToolController *currentTool() const
    {
        return m_services.session ? m_services.session->window().currentTool() : nullptr;
    }

    ProgramServices &m_services;
    KorvaneController &m_controller;
    std::shared_ptr<Defaults> m_settings;
};

// The restart's way to the daemon and the login manager.
class DaemonMinimalSystem : public MinimalSystemBackend
{
public:
    // The playlist and the settings travel as one dictionary with two keys, which is the single
    // argument of the call. No proxy, or an answer that is not true, gives false.
    bool setMinimalSystemFiles(const Value::Dictionary &playlist,
                               const Value::Dictionary &settings) override
    {
        auto proxy = KRHelperProxy::sharedHelperProxy();
        return proxy
               && proxy
                      ->call("setMinimalSystemFiles:",
                             {Value::dictionary(
                                 {{"playlist", Value(playlist)}, {"settings", Value(settings)}})})
                      .toBool();
    }
    bool setupMinimalSystemEnvironment() override
    {
        auto proxy = KRHelperProxy::sharedHelperProxy();
        return proxy && proxy->call("setupMinimalSystemEnvironment", {}).toBool();
    }
    // Nothing is returned, so a caller undoing an earlier setup cannot learn from here whether the
    // daemon did it.
    void teardownMinimalSystemEnvironment() override
    {
        if (auto proxy = KRHelperProxy::sharedHelperProxy())
            (void) proxy->call("teardownMinimalSystemEnvironment", {});
    }
    void restartSystem() override
    {
        // The method has no result, so the log is the one place where a refused restart shows up.
        if (auto status = QMApplication::powerBackend().restartSystem(); !status)
            KRLogLine("Restart: " + status.error().describe());
    }
};

// Every quit asks the controller: closing the main window, and the quit
// signals.
class QuitGate : public QObject
{
public:
    // One gate serves both ways of quitting: start() installs it as an event filter on the main
    // window, and KorvaneProgram::mayQuit() asks it for the signals.
    explicit QuitGate(KorvaneController &controller)
        : m_controller(controller)
    {}
    // Answers whether the program may end now.
    bool ask()
    {
        // A postponed quit gives the same answer as a cancelled one: the program does not end now,
        // and whatever the controller waits for has to bring the quit up again.
        switch (m_controller.applicationShouldTerminate()) {
        case TerminateReply::Now:
            return true;
        case TerminateReply::Cancel:
        case TerminateReply::Later:
            return false;
        }
        // Reached just for a value outside the enumeration, which then does not end the program.
        return false;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close) {
            // A refused close is ignored and also kept from the window, so the window stays open.
            // An accepted one asks the application to quit and is passed on, so the window closes
            // as usual.
            if (!ask()) {
                event->ignore();
                return true;
            }
            QCoreApplication::quit();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    KorvaneController &m_controller;
};

// Start-up answers a quit only at its end, and its modal alerts ("Launch
// Failure", the licence, the install prompts) would hold it there for as
// long as nobody is at the screen: once a quit is asked for, each modal
// dialog up now or shown later during start-up is dismissed, as its close
// box would, so that start-up runs to its end and the program ends.
class StartupModalDismisser : public QObject
{
public:
    // As a filter on the application object it sees the events of the widgets before they do, so a
    // dialog opened from anywhere during start-up is noticed. It works for as long as the object
    // lives.
    StartupModalDismisser() { qApp->installEventFilter(this); }
    ~StartupModalDismisser() override
    {
        if (qApp)
            qApp->removeEventFilter(this);
    }
    // Takes care of dialogs that are already up, whose Show event is past. The event filter
    // catches the later ones.
    void dismissOpenDialogs()
    {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QDialog *>(top); dialog && dialog->isVisible())
                dismiss(dialog);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The isWindow() test leaves out a dialog embedded as a plain widget in another window.
        if (event->type() == QEvent::Show)
            if (auto *dialog = qobject_cast<QDialog *>(watched); dialog && dialog->isWindow())
                dismiss(dialog);
        return QObject::eventFilter(watched, event);
    }

private:
    // Later, from the dialog's own loop: a dialog shown by exec() starts
    // that loop only after it is shown.
    static void dismiss(QDialog *dialog)
    {
        // A dialog that is not modal does not hold up start-up, so it may stay.
        if (!dialog->isModal() && !dialog->testAttribute(Qt::WA_ShowModal))
            return;
        QMetaObject::invokeMethod(
            dialog,
            [guard = QPointer<QDialog>(dialog)] {
                // The guard is null if the dialog was deleted before the queued call came, and the
                // visibility test spares one already answered. A dialog queued twice is thus
                // rejected just once.
                if (guard && guard->isVisible())
                    guard->reject();
            },
            Qt::QueuedConnection);
    }
};

} // namespace

namespace {

// The application object of the process, made on first use.
KorvaneApplicationObject *applicationObject()
{
    // The object is made with new and is not deleted, so it stays usable while static objects are
    // torn down at exit.
    static KorvaneApplicationObject *app = new KorvaneApplicationObject();
    return app;
}

// The settings of the main application, the standard ones from now on.
std::shared_ptr<Defaults> makeStandardSettings()
{
    auto settings = std::make_shared<Defaults>(kKorvaneDomain);
    // One settings object is shared from here on: the standard defaults, the controls bound to
    // settings and the statistics all work on it and so see each other's changes.
    setStandardUserDefaults(settings);
    ui::UserDefaultsController::shared().setStore(
        std::make_unique<SettingsDefaultsStore>(settings, SettingsDefaultsStore::Write::AtOnce));
    // The weekly statistics read and write the application's settings; the
    // framework counts the machine's graphics processors from their list.
    AppStatsEnvironment statsEnvironment;
    statsEnvironment.settings = settings;
    setAppStatsEnvironment(statsEnvironment);
    // The list is read again at each call, so nothing is counted before somebody asks.
    gui::setDisplayDeviceCounter([] { return QMGPUInfo().size(); });
    return settings;
}

// The application menu's update items below "About Korvane": a check now,
// with its window ("Check for Updates…", off while a check runs), and the
// switch of the automatic checks with its tool tip.
void addUpdateMenuItems(QMenuBar *bar, update::UpdateController *updates)
{
    // The first menu of the bar is taken as the application menu. If it is missing, or there is no
    // updater, no items are added.
    if (!bar || !updates || bar->actions().isEmpty() || !bar->actions().front()->menu())
        return;
    QMenu *application = bar->actions().front()->menu();
    const QList<QAction *> items = application->actions();
    // Both new items are inserted before the second entry, so they follow the first one in the
    // order of insertion: "About" and "Quit" become "About", the check, the switch, "Quit". With a
    // single entry this is null, and insertAction() then appends at the end.
    QAction *before = items.size() > 1 ? items[1] : nullptr;
    auto *check = new QAction(localized("Check for Updates\u2026"), application);
    QObject::connect(
        check, &QAction::triggered, updates, [updates] { updates->checkForUpdate(true); });
    // The item is the context of the connection made below, so the connection ends when the menu
    // deletes it.
    auto follow = [check, updates] { check->setEnabled(!updates->versionCheckInProgress()); };
    QObject::connect(
        updates, &update::UpdateController::versionCheckInProgressChanged, check, follow);
    // The signal tells of changes alone, so the state at this moment is set by hand.
    follow();
    application->insertAction(before, check);
    application->insertAction(before, makeAutomaticUpdateCheckAction(updates, application));
    // The switch's tool tip tells when the last check was and what a check
    // sends; a menu shows its items' tool tips only when asked to.
    application->setToolTipsVisible(true);
}

} // namespace

// The order of the members matters. The services are built from the application and the side, and
// the controller from the settings and the services, so each must be declared after what it uses.
// Destruction runs the other way round, so an object goes before the ones it refers to.
struct KorvaneProgram::Parts
{
    Parts(KorvaneApplicationObject &application, std::shared_ptr<Defaults> own)
        : app(application)
        , settings(std::move(own))
        , side(std::make_shared<ProgramSide>())
        , services(app, *side)
        , controller(settings, services)
    {}

    KorvaneApplicationObject &app;
    std::shared_ptr<Defaults> settings;
    // Shared, because setApplicationSide() is handed the same object for the windows and tools.
    std::shared_ptr<ProgramSide> side;
    ProgramServices services;
    KorvaneController controller;
    std::shared_ptr<LaunchChecks> launchChecks;
    std::unique_ptr<ProgramMaintenanceHost> maintenanceHost;
    std::unique_ptr<MaintenanceCommands> commands;
    NotificationCenter::Observer launchObserver;
    std::unique_ptr<QuitGate> gate;
    // This and the session applications stand before minimalRestart, which refers to both of them.
    DaemonMinimalSystem minimalSystem;
    std::unique_ptr<SessionApplications> sessionApplications;
    std::unique_ptr<MinimalRestart> minimalRestart;
    // Set once start() has found a session. finish() tells the controller of the end only in that
    // case.
    bool started = false;
    bool finished = false;
};

// Connects the parts by callbacks but runs no launch step; that is left to start(). Callbacks that
// need the session or the media controller look them up when called, as neither exists yet.
KorvaneProgram::KorvaneProgram()
{
    KorvaneApplicationObject *app = applicationObject();
    // The settings are made standard while the arguments are evaluated, thus before the services
    // and the controller are built with them.
    d = std::make_unique<Parts>(*app, makeStandardSettings());
    ProgramServices &services = d->services;
    KorvaneController &controller = d->controller;
    const std::shared_ptr<Defaults> &settings = d->settings;
    setApplicationSide(d->side);
    // The pictures the bundle ships; the kit draws any it lacks.
    if (auto bundle = QMBundleInfo::mainBundle())
        ui::setImageStore(
            std::make_unique<ui::BundleImageStore>(QString::fromStdString(bundle->resourcePath())));
    // The animated arena, when the machine and the setting allow it.
    MenuAnimationController::install();

    services.settings = settings;
    // Called by way of the application side when a tool has unmounted media. Without a manager
    // there is no queue, and the medium is dropped.
    d->side->remountQueue = [&services](const media::MediaPtr &medium) {
        if (services.session && services.session->hasManager())
            services.session->manager().queueMediaForRemount(medium);
    };
    services.controller = &controller;
    services.previousLog = [&controller] { return controller.previousDaemonLog(); };
    {
        LaunchEnvironment env = LaunchEnvironment::system(gui::runningBundlePath());
        env.daemonLog
            = [app](unsigned level, const std::string &line) { app->logWithLevel(level, line); };
        env.log = [](const std::string &line) { KRLogLine(line); };
        env.externalResources = [app] { return app->externalResources(); };
        env.resolveKorvaneAlias = [app] { return app->resolveKorvaneAlias(); };
        env.relaunch
            = [&controller](const std::string &path) { controller.quitSelfAndLaunchApp(path); };
        env.newsletterSubscribed = [] { return QMIsSubscribed(); };
        env.newsletterPrompt = [] { QMSubscribePromptShow(); };
        // Gives the memory of the first graphics processor marked active, or 0 when none is.
        env.graphics = std::make_shared<OpenGLGraphicsProbe>([]() -> uint64_t {
            for (const QMGPUEntry &gpu : QMGPUInfo())
                if (gpu.active)
                    return gpu.vram;
            return 0;
        });
        auto checks = std::make_shared<LaunchChecks>(std::move(env), settings);
        // The object that receives the change is also the context of the connection, so its plain
        // pointer in the lambda is not used after the checks are gone.
        QObject::connect(
            &ui::UserDefaultsController::shared(),
            &ui::UserDefaultsController::valueChanged,
            &checks->animation(),
            [keys = &checks->animation()](const QString &key) { keys->settingChanged(key); });
        // Kept here as well as in the controller, because start() needs the checks again once the
        // menu bar exists.
        d->launchChecks = checks;
        controller.setLaunchChecks(std::move(checks));
    }
    services.monitorSystem = makeBackgroundMonitorSystem(gui::runningBundlePath());
    // The limited state is passed as a question and not as a value, since start() too reads it
    // from the controller just after the launch steps.
    services.monitor = std::make_unique<BackgroundMonitorController>(
        settings, *services.monitorSystem, services.autostartFolder(), [&controller] {
            return controller.limitedSystem();
        });
    // Answers null for an unknown name as well as for a media controller that has not been made.
    controller.setMediaLookup([&services](const std::string &name) -> media::MediaPtr {
        auto media = services.mediaController();
        return media ? media->mediaWithBSDName(name) : nullptr;
    });
    // Opened items and the open panel leave out the volumes' mount points.
    controller.setMountPointLister([&services] {
        // Media that are not mounted, or report no mount point or an empty one, are left out. An
        // empty text in the list would be no use as a folder to compare with.
        std::vector<std::string> points;
        if (auto media = services.mediaController())
            for (const media::MediaPtr &medium : media->media())
                if (medium && medium->isMounted())
                    if (auto point = medium->mountPoint(); point && !point->empty())
                        points.push_back(*point);
        return points;
    });
    d->maintenanceHost = std::make_unique<ProgramMaintenanceHost>(services, controller, settings);
    d->commands = std::make_unique<MaintenanceCommands>(*d->maintenanceHost);
    services.saveSupportAtQuit
        = [commands = d->commands.get()] { commands->saveSupportInformation(true); };
    controller.setLicenseCheck([settings, &services] {
        return displayLicense(*settings, services.applicationVersion(), bundleLicensePath());
    });
    // The launch notification, in the log for whoever watches the program.
    d->launchObserver = NotificationCenter::defaultCenter().addObserver(
        kKRLaunchDidCompleteNotification,
        [app](const Notification &) { app->logWithLevel(15, "KRLaunchDidCompleteNotification"); });
}

// Covers the ways out on which nobody called finish(), such as a failed start. After an explicit
// call this one does nothing.
KorvaneProgram::~KorvaneProgram()
{
    finish();
}

// Runs the launch steps, then adds what needs the window: quit gate, main menu, update items and
// the restart. False means that the program must end without run(), and status() then gives the
// exit code.
bool KorvaneProgram::start()
{
    ProgramServices &services = d->services;
    KorvaneController &controller = d->controller;
    ProgramSide &side = *d->side;
    controller.applicationWillFinishLaunching();
    // The first step may already have ended the program through terminate(), and then the second
    // must not run.
    if (!services.terminated)
        controller.applicationDidFinishLaunching();
    // Copied after both steps, so that windows and tools see the state the launch arrived at.
    side.limited = controller.limitedSystem();
    // Two cases meet here: the launch asked to end, or no window could be made for lack of a media
    // controller. Just the second is reported on the error output.
    if (services.terminated || !services.session) {
        if (!services.terminated)
            std::fprintf(stderr, "Korvane: no media controller\n");
        services.session.reset();
        side.remountQueue = nullptr;
        return false;
    }
    d->started = true;

    d->gate = std::make_unique<QuitGate>(controller);
    // From here on, closing the window asks the controller. The filter is removed in finish()
    // while both window and gate still exist.
    services.session->window().window()->installEventFilter(d->gate.get());
    MaintenanceCommands &commands = *d->commands;
    ProgramMaintenanceHost &maintenanceHost = *d->maintenanceHost;
    // The callbacks are, in order: open an item, close the window, decide whether an item is
    // enabled, and read the keys held. Closing goes through the window's close event, so QuitGate
    // is asked on this way too.
    buildMainMenu(services.session->window().outlets().window->menuBar(),
                  commands,
                  {[&controller] { (void) controller.openItem(); },
                   [&services] {
                       if (services.session)
                           services.session->window().window()->close();
                   },
                   [&controller, &maintenanceHost, &commands, &services](int tag) {
                       using namespace menutags;
                       const MainWindowController *window
                           = services.session ? &services.session->window() : nullptr;
                       // Tags that depend on the selection or on the commands are answered here,
                       // and the rest go to the controller. Without a window, mounting and
                       // unmounting are off.
                       if (tag == kMount)
                           return window && window->selectionCanBeMounted();
                       if (tag == kUnmount)
                           return window && window->selectionCanBeUnmounted();
                       if (tag == kEject)
                           return maintenanceHost.selectedMedia() != nullptr;
                       if (tag == kAttachDiskImage)
                           return !commands.attachingDiskImage();
                       return controller.validateMenuItem(tag);
                   },
                   [] { return QGuiApplication::queryKeyboardModifiers(); }});
    // The menu bar exists only now: the start-up checks name the product in
    // its titles and add their items to it.
    d->launchChecks->setMenuBar(services.session->window().outlets().window->menuBar());
    d->launchChecks->addApplicationMenuItems(controller.limitedSystem());
    // The updater is null when configureUpdater() was not called during the launch, and the menu
    // then gets no update items.
    addUpdateMenuItems(services.session->window().outlets().window->menuBar(),
                       services.updates.get());
    // Once its menus have their places the window goes where the user left
    // it.
    QTimer::singleShot(0,
                       services.session->window().window(),
                       [window = &services.session->window()] { window->restoreWindowFrame(); });
    side.openDocumentHandler = [&controller] { controller.openItem(); };

    // The restart into the minimal environment, for work on the startup
    // volume.
    d->sessionApplications
        = makeSessionApplications(::getpid(), [](const std::string &line) { KRLogLine(line); });
    MinimalRestart::Hooks restartHooks;
    // The hook answers with the position of the chosen button: 0 for the first, 1 for the second.
    // With fewer than two buttons there is nothing to choose, and the answer is 0.
    restartHooks.alert = [](const std::string &title,
                            const std::vector<std::string> &buttons,
                            const std::string &message) {
        if (buttons.size() < 2) {
            gui::oneButtonAlert(gui::AlertStyle::Critical,
                                title,
                                message,
                                buttons.empty() ? std::string("OK") : buttons[0],
                                true);
            return 0;
        }
        // The default button answers 1.
        return gui::runModalAlert(gui::AlertStyle::Informational,
                                  title,
                                  message,
                                  {buttons[0], buttons[1], std::string()},
                                  true)
                       == 1
                   ? 0
                   : 1;
    };
    restartHooks.window = [&services]() -> QWidget * {
        return services.session ? services.session->window().window() : nullptr;
    };
    restartHooks.inProgress = [&controller] { return controller.restartInProgress(); };
    restartHooks.setInProgress = [&controller](bool on) { controller.setRestartInProgress(on); };
    restartHooks.log = [](const std::string &line) { KRLogLine(line); };
    d->minimalRestart
        = std::make_unique<MinimalRestart>(d->minimalSystem, *d->sessionApplications, restartHooks);
    // The restart object is captured as a plain pointer, which stays valid because this function
    // is emptied before Parts is destroyed.
    side.restartIntoMinimalSystem
        = [restart = d->minimalRestart.get(), settings = d->settings](const Value &playlist) {
              // Without a playlist the prompt is still shown, but with an empty playlist and empty
              // settings.
              if (!playlist.isDictionary())
                  return restart->promptUserAndRebootToMinimalSystem({}, {});
              // The stored settings go along for the shell.
              return restart->promptUserAndRebootToMinimalSystem(playlist.asDictionary(),
                                                                 settings->persistentDomain());
          };
    return true;
}

// Meant for a start that failed: the code given to terminate(), or 1 when the program never got
// that far because no session could be made.
int KorvaneProgram::status() const
{
    return d->services.terminated ? d->services.status : 1;
}

// There is no gate before start() has succeeded, so the answer is no until then.
bool KorvaneProgram::mayQuit()
{
    return d->gate && d->gate->ask();
}

int KorvaneProgram::run()
{
    // Tells terminate() that exit() will now reach a running loop. It is set back below, so a
    // later call just records its code.
    d->services.inLoop = true;
    int status = QApplication::exec();
    // No restart may be offered any more once the loop has ended.
    d->side->restartIntoMinimalSystem = nullptr;
    d->services.inLoop = false;
    // A code given to terminate() takes precedence over the one the loop returned, as another quit
    // may have ended the loop.
    if (d->services.terminated)
        status = d->services.status;
    return status;
}

// Takes the program down in an order in which nobody is left with a pointer to something already
// gone. It may be called more than once.
void KorvaneProgram::finish()
{
    if (d->finished)
        return;
    // Set before the work begins, so that a call arriving in the middle of it returns at once.
    d->finished = true;
    ProgramServices &services = d->services;
    d->side->restartIntoMinimalSystem = nullptr;
    if (d->started)
        d->controller.applicationWillTerminate();
    // The media probes running now end before the program does (a probe
    // reads its device and uses libraries the process's exit tears down);
    // none starts after.
    if (auto media = services.mediaController(); media && !media->stopProbing(media::kProbeEndWait))
        std::fprintf(stderr, "Korvane: a media probe is still running at exit\n");
    if (services.session && d->gate)
        services.session->window().window()->removeEventFilter(d->gate.get());
    // The window side refers to the session's window, so it goes first. The session then detaches
    // its manager and destroys the window.
    services.windowSide.reset();
    services.session.reset();
    services.monitor.reset();
    // The controller's plain pointer is cleared before the updater it points to is destroyed.
    d->controller.setUpdateController(nullptr);
    services.updates.reset();
    d->side->remountQueue = nullptr;
    setApplicationSide(nullptr);
}

KorvaneController &KorvaneProgram::controller() const
{
    return d->controller;
}

// Null before start() has made the session and after finish() has dropped it; session() below
// follows the same rule.
MainWindowController *KorvaneProgram::window() const
{
    return d->services.session ? &d->services.session->window() : nullptr;
}

KorvaneSession *KorvaneProgram::session() const
{
    return d->services.session.get();
}

std::shared_ptr<media::ExtFSMediaController> KorvaneProgram::mediaController() const
{
    return d->services.mediaController();
}

// The commands exist from the constructor on, so unlike window() this needs no check.
MaintenanceCommands &KorvaneProgram::commands() const
{
    return *d->commands;
}

// The exit code comes from one of four places: the answer of the running instance, status() after
// a failed start, 0 for a quit asked for during start-up, or the result of the event loop. The
// OpenSSL call comes first because the clean-up at exit can be declined only before the library is
// otherwise initialized.
int runKorvane(int argc, char **argv)
{
    // The crypto library stays up until the process is gone. The program's
    // end waits for the media probes running then, but only so long: a
    // probe held up by a device that does not answer may still take its
    // digest after that, and the library's own clean-up at exit (it only
    // frees memory the system takes back anyway) made that a crash.
    (void) OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    gui::ensureApplication(argc, argv);
    // A fatal signal from here on leaves a crash log for the reporter.
    installCrashLogWriter(argc > 0 ? paths::baseName(argv[0]) : "Korvane", CrashLogRole::User);

    // One Korvane per login session: a later start hands its items over to
    // the first (or raises its window) and ends with the answer.
    std::vector<std::string> words;
    for (const QString &word : QCoreApplication::arguments())
        words.push_back(word.toStdString());
    // The working folder goes along because a relative path may end up with the running instance,
    // whose own working folder can be another one.
    const std::vector<std::string> items = openArguments(words, QDir::currentPath().toStdString());
    // Null until the program is made, and null again once its controller is destroyed. It is
    // declared before the requests because their handlers refer to it and must not outlive it.
    QPointer<KorvaneController> served;
    OpenRequests requests;
    OpenRequests::Handlers handlers;
    // The answer false says that the files were not taken, which is the case while there is no
    // controller yet.
    handlers.openFiles = [&served](const std::vector<std::string> &paths) {
        if (!served)
            return false;
        QStringList list;
        for (const auto &path : paths)
            list << QString::fromStdString(path);
        return served->openDroppedFiles(list);
    };
    handlers.activate = [&served] {
        if (!served || !served->uiController())
            return;
        QWidget *window = served->uiController()->window();
        // showNormal() also brings back a minimized window, which raising alone would not do.
        window->showNormal();
        window->raise();
        window->activateWindow();
    };
    // When the claim is taken, this process hands over its items and ends without building a
    // program, so settings and devices are left to the first instance.
    if (requests.claim(std::move(handlers)) == OpenRequests::Claim::Taken)
        return requests.handOver(items);

    // SIGTERM and SIGINT ask to quit from the very start; during start-up
    // the request waits until the controller can answer it.
    KorvaneProgram *live = nullptr;
    // Remembers a signal that came while no program could answer it. It is looked at once start()
    // has returned.
    bool quitRequested = false;
    std::unique_ptr<StartupModalDismisser> startupDismisser;
    std::unique_ptr<QSocketNotifier> notifier;
    // A pipe left from an earlier call in the same process is used again. Not blocking matters at
    // both ends: the handler must not hang on a full pipe, and the reading loop has to end on an
    // empty one. The pipe is closed in programs started from here.
    if (s_signalPipe[0] >= 0 || ::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        notifier = std::make_unique<QSocketNotifier>(s_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, qApp, [&] {
            char buffer[16];
            // Empties the pipe, so several signals in quick succession count as one request.
            while (::read(s_signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            // While start-up runs, this is reached through the loop of a modal dialog or another
            // wait. The request is noted and the open dialogs are dismissed, so that start() can
            // return.
            if (!live) {
                quitRequested = true;
                if (!startupDismisser)
                    startupDismisser = std::make_unique<StartupModalDismisser>();
                startupDismisser->dismissOpenDialogs();
            } else if (live->mayQuit())
                QCoreApplication::quit();
        });
        // The handlers are installed after the pipe exists, as they write to it. If no pipe could
        // be made, both signals keep their default action.
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
    }

    KorvaneProgram program;
    // From here on, requests from later starts find a controller, even before start() has run.
    served = &program.controller();
    // The items the program was started with open at the end of start-up.
    if (!items.empty()) {
        QStringList list;
        for (const auto &path : items)
            list << QString::fromStdString(path);
        program.controller().openDroppedFiles(list);
    }
    if (!program.start())
        return program.status();
    // The dismisser goes before the controller is asked below, otherwise a question it puts to the
    // user would be closed at once.
    startupDismisser.reset();
    live = &program;
    // A quit asked for during start-up is answered now.
    if (quitRequested && program.mayQuit()) {
        // Cleared before finish(), so a further signal no longer reaches a program that is being
        // taken down. The same is done after run().
        live = nullptr;
        program.finish();
        return 0;
    }
    const int status = program.run();
    live = nullptr;
    program.finish();
    return status;
}

} // namespace kr::app
