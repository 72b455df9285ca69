/*
 * Drives the program from its first launch step to its quit: checks that may refuse the start, the
 * helper daemon's launch, window and media, then tool rules, opened items and termination.
 * applicationWillFinishLaunching() must run before applicationDidFinishLaunching(), which hands
 * completion() to installAndConnectToHelper() as the step that follows a running helper. A refused
 * or fatal step sets m_launchFailed, and the launch sequence tests that flag before going further.
 * m_limitedSystem, read from the launch checks, changes many later steps. Work put off through
 * m_services.after() holds a QPointer to the controller and does nothing once it is gone.
 */
#include "app/korvanecontroller.h"

#include "app/applicationside.h"
#include "app/launch/launchchecks.h"
#include "app/localized.h"
#include "app/notify/notificationcontrollers.h"
#include "app/openpanel.h"
#include "app/update/relaunch.h"
#include "app/update/updatecontroller.h"
#include "framework/product/krapplication.h"
#include "platform/backtrace.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/versions.h"
#include "uikit/userdefaultscontroller.h"

#include <QEvent>
#include <QUtf8StringView>
#include <QWidget>

#include <algorithm>
#include <any>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace kr::app {

namespace {

constexpr const char *kSelectToolNotification = "KRSelectToolNotification";

// Rethrows the stored exception to get at its type. A null pointer, or something thrown that does
// not derive from std::exception, falls through to the fixed text at the end.
std::string exceptionText(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

std::string controllerBacktrace()
{
    std::string text = "(";
    for (const std::string &frame : qm_formattedCallStackReturnAddresses())
        text += "\n    " + frame;
    return text + "\n)";
}

std::string withCode(const std::string &text, int code)
{
    return text + " (" + std::to_string(code) + ")";
}

// Unwraps a notification's value when it holds exactly a Value or a std::string. std::any_cast
// matches the exact type, so a const char * gives a null Value, which the selection observer then
// leaves out of its dictionary.
Value anyToValue(const std::any &value)
{
    if (const auto *v = std::any_cast<Value>(&value))
        return *v;
    if (const auto *s = std::any_cast<std::string>(&value))
        return Value(*s);
    return {};
}

} // namespace

// The defaults are registered during construction, so m_registered describes the settings as they
// stood before applicationWillFinishLaunching() migrates older ones into them. Its
// ownDomainExisted later decides whether external resources are loaded.
KorvaneController::KorvaneController(std::shared_ptr<Defaults> settings, KorvaneServices &services)
    : m_settings(std::move(settings))
    , m_services(services)
    , m_registered(registerKorvaneDefaults(*m_settings))
{}

KorvaneController::~KorvaneController() = default;

// --- Start-up ------------------------------------------------------------------

void KorvaneController::applicationWillFinishLaunching()
{
    // Settings of the two earlier domains are taken over for an ordinary user and skipped when the
    // real user is root.
    if (m_services.realUserId() != 0) {
        migrateSettings(*m_settings, "com.quenmoor.Korvane", "PrefsMigrated", {});
        migrateSettings(*m_settings,
                        "com.quenmoor.Korvane3LE",
                        "LitePrefsMigrated",
                        {"BackgroundMonitor", "HasSeenLEComparison"});
    }
    (void) middleTruncatingParagraphStyle();
    // The raised log level is written to the settings and synchronized, so it stays in force on
    // later starts until something changes it.
    if (m_services.commandOrControlHeld()) {
        m_settings->set("log_level", Value(int64_t(10)));
        (void) m_settings->synchronize();
    }
    // With an error code passed in, a folder that cannot be created does not throw, and the start
    // goes on without it. A folder already present is no error.
    std::error_code ec;
    std::filesystem::create_directories(m_services.autostartFolder(), ec);
    m_services.baseApplicationWillFinishLaunching();
    (void) m_services.sharedSupportPath();
    (void) m_services.userSupportPath();
    // A starting value only: initializeBootEnvironment() replaces it when launch checks are
    // installed, and without them the system counts as not limited.
    m_limitedSystem = false;
    m_dontAskConnect = m_settings->boolean("BBNetUpdateDontAskConnect");
    if (!m_services.updaterAvailable()) {
        fatal(kDamagedApplicationMessage, 0, false);
        return;
    }
    m_services.configureUpdater();
    if (m_dontAskConnect) {
        // The automatic check waits for the notification that launchDidComplete() posts, so it
        // does not run during start-up. m_updateCheckDone keeps it to one run even if the
        // notification is posted again.
        m_launchObserver = NotificationCenter::defaultCenter().addObserver(
            kKRLaunchDidCompleteNotification, [this](const Notification &) {
                if (m_updateCheckDone)
                    return;
                m_updateCheckDone = true;
                m_services.performAutomaticUpdateCheck();
            });
        m_services.scheduleAppStats();
    }
}

// Runs the checks in an order later steps rely on: the boot environment comes first because it
// sets m_limitedSystem and m_readOnlyInstall. After each check that can refuse the launch the flag
// is tested, since refuseLaunch() asks for termination but the sequence has to stop itself. The
// helper's completion runs inside the call, so the base class's launch step comes after the window
// and media are up.
void KorvaneController::applicationDidFinishLaunching()
{
    if (m_launchFailed)
        return;
    initializeBootEnvironment();
    m_services.observeDistributedNotification(kSelectToolNotification);
    // Turns the notification's user info into a Value dictionary, dropping entries that convert to
    // null, so toolSelectionReceived() sees a missing key rather than a null one.
    m_selectionObserver = NotificationCenter::defaultCenter().addObserver(
        kSelectToolNotification, [this](const Notification &note) {
            Value::Dictionary info;
            for (const auto &[key, value] : note.userInfo)
                if (Value v = anyToValue(value); !v.isNull())
                    info[key] = v;
            toolSelectionReceived(info);
        });
    displayBatteryWarning();
    if (m_launchFailed)
        return;
    // A first run, with no settings domain of its own yet, and a limited system both take the
    // registered values from external resources. Success is remembered, because
    // applicationWillTerminate() then removes the settings domain again.
    if (!m_registered.ownDomainExisted || m_limitedSystem)
        loadExternalResources();
    machineSupportsBackgroundMonitorDidChange();
    displayLicense();
    if (m_launchFailed)
        return;
    authenticateNonAdminUser();
    if (m_launchFailed)
        return;
    m_notice = m_services.displayInitializationNotice();
    installAndConnectToHelper([this] { completion(); });
    if (!m_launchFailed)
        m_services.baseApplicationDidFinishLaunching();
}

void KorvaneController::setLaunchChecks(std::shared_ptr<LaunchChecks> checks)
{
    m_launchChecks = std::move(checks);
}

void KorvaneController::initializeBootEnvironment()
{
    if (!m_launchChecks)
        return;
    const LaunchChecks::BootEnvironment boot = m_launchChecks->initializeBootEnvironment();
    m_limitedSystem = boot.limitedSystem;
    m_readOnlyInstall = boot.readOnlyInstall;
}

// Ends a start that a check or the user turned down: no alert, exit status 0. fatal() is the
// counterpart for failures, with an alert and status 1. The flag is set first so that callers can
// see the refusal once this returns.
void KorvaneController::refuseLaunch()
{
    m_launchFailed = true;
    closeNotice();
    m_services.terminate(0);
}

void KorvaneController::displayBatteryWarning()
{
    if (m_launchChecks && !m_launchChecks->displayBatteryWarning())
        refuseLaunch();
}

void KorvaneController::loadExternalResources()
{
    if (m_launchChecks && m_launchChecks->loadExternalResources(m_registered.values))
        m_externalResourcesLoaded = true;
}

// An installed m_licenseCheck takes the place of the launch checks' own licence step; the two are
// not both asked. With neither installed the launch goes on.
void KorvaneController::displayLicense()
{
    // Declined: the program ends, storing nothing.
    if (m_licenseCheck) {
        if (!m_licenseCheck())
            refuseLaunch();
        return;
    }
    if (m_launchChecks && !m_launchChecks->displayLicense())
        refuseLaunch();
}

void KorvaneController::authenticateNonAdminUser()
{
    if (m_launchChecks && !m_launchChecks->authenticateNonAdminUser())
        refuseLaunch();
}

void KorvaneController::handleReadOnlyInstall()
{
    if (!m_launchChecks)
        return;
    bool relaunched = false;
    // A relaunched copy takes over: this start ends like a refused one.
    if (!m_launchChecks->handleReadOnlyInstall(relaunched) || relaunched)
        refuseLaunch();
}

void KorvaneController::displaySystemFileWarning()
{
    if (m_launchChecks)
        m_launchChecks->displaySystemFileWarning();
}

void KorvaneController::initializeAnimations()
{
    if (m_launchChecks)
        m_services.setMachineSupportsAnimation(
            m_launchChecks->initializeAnimations(m_limitedSystem));
}

void KorvaneController::addApplicationMenuItems()
{
    if (m_launchChecks)
        m_launchChecks->addApplicationMenuItems(m_limitedSystem);
}

// Builds the alert from message, optional code, optional reason and the support sentence. With
// code 5 and coded true, "Install failure. Please re-launch Korvane." becomes "Install failure.
// Please re-launch Korvane. (5)", then a space and the reason if there is one, then the support
// sentence. An empty text is replaced by the damaged-application message, and the reason is then
// left out.
void KorvaneController::fatal(const std::string &message,
                              int code,
                              bool coded,
                              const std::string &reason)
{
    m_launchFailed = true;
    closeNotice();
    std::string text = coded ? withCode(message, code) : message;
    if (text.empty())
        text = kDamagedApplicationMessage;
    else if (!reason.empty())
        text += " " + reason;
    text += std::string(" ") + kSupportSentence;
    m_services.criticalAlert("Launch Failure", {"Quit"}, text);
    m_services.terminate(1);
}

// Tries to launch the helper as it stands and, if that fails, prepares a second and last try; 0
// means success. On a limited system the preparation is a short wait of 0.1 seconds with nothing
// installed. Elsewhere the background monitor is stopped and the helper installed before the
// retry. The completion runs at most once, before this returns, and not at all when the launch is
// refused or fails.
void KorvaneController::installAndConnectToHelper(const std::function<void()> &completion)
{
    const std::string path = paths::join(m_services.sharedSupportPath(), "korvaned");
    if (m_services.launchHelper(path, m_limitedSystem) == 0) {
        completion();
        return;
    }
    if (m_limitedSystem) {
        m_services.waitInEventLoop(0.1);
    } else {
        m_services.killBackgroundMonitor();
        // A read-only install is dealt with before installHelper() is tried. If the user refuses
        // or a relaunched copy takes over, m_launchFailed is set and this start must neither
        // install nor launch anything more.
        if (m_readOnlyInstall) {
            handleReadOnlyInstall();
            if (m_launchFailed)
                return;
        }
        if (const int code = m_services.installHelper(); code != 0) {
            fatal("Install failure. Please re-launch Korvane.",
                  code,
                  true,
                  m_services.installFailureReason());
            return;
        }
    }
    if (const int result = m_services.launchHelper(path, m_limitedSystem); result != 0) {
        fatal("Secondary application failure. Please re-launch Korvane.", result, true);
        return;
    }
    completion();
}

// Sends the daemon a copy of the settings without entries it is not to receive: the tool rules
// under "cfgData", keys that begin with "NS", and those in kPrunedResourceKeys. The prefix test
// matches at position 0 only, so "NSWindow" is dropped while "myNSKey" is kept.
void KorvaneController::initializeHelperProxy()
{
    Value::Dictionary settings;
    for (const auto &[key, value] : m_settings->dictionaryRepresentation()) {
        bool pruned = key == "cfgData" || key.rfind("NS", 0) == 0;
        for (const char *prunedKey : kPrunedResourceKeys)
            pruned = pruned || key == prunedKey;
        if (!pruned)
            settings[key] = value;
    }
    m_services.setPreferences(settings);
    m_services.daemonLog(0, m_services.description() + " @ \"" + m_services.bundlePath() + "\"");
    if (m_limitedSystem)
        m_services.daemonLog(0, "Limited System environment appears active");
}

void KorvaneController::initializeUI()
{
    m_ui = m_services.initializeUI();
    // Finished operations are mailed from now on; nothing leaves once this
    // controller is gone.
    QPointer<KorvaneController> self(this);
    // The predicate answers true both on a limited system and when the controller no longer
    // exists, so the mail host needs just one test for either case.
    m_emailNotifier = &notify::KREmailNotificationController::init(
        std::make_unique<notify::KREmailNotificationController>(
            std::make_shared<notify::ApplicationEmailHost>(
                m_settings, [self] { return !self || self->limitedSystem(); }),
            std::make_shared<notify::SmtpMailTransport>()));
    if (!m_ui)
        return;
    m_ui->setMessage(QString(), appName());
    m_ui->updateSelectedMediaOverview();
    m_ui->setTitle(appName());
    m_operationObserver = NotificationCenter::defaultCenter().addObserver(
        kKROperationDidFinishNotification,
        [this](const Notification &) { krOperationDidFinish(); });
    // The warning comes 0.1 seconds later from the event loop, so it does not hold up the rest of
    // completion(), which still has to show the window and load the media.
    if (m_settings->boolean("AllowSystemFiles")) {
        QPointer<KorvaneController> self(this);
        m_services.after(0.1, [self] {
            if (self)
                self->displaySystemFileWarning();
        });
    }
    m_services.log(15, "UI initialized, going live");
}

// Called from refusals, failures and the normal path alike, so it must bear being run when no
// notice is shown or when it has already been closed. The notice is deleted at once rather than by
// the event loop.
void KorvaneController::closeNotice()
{
    if (m_notice) {
        m_notice->close();
        delete m_notice.data();
    }
    m_notice.clear();
}

// The steps after the helper runs, in a fixed order: the daemon gets its settings before the disk
// manager is set up, the interface is made before its window is shown, and the media lists are
// loaded after that. The launch is reported complete last, which is what releases held items and
// the update check.
void KorvaneController::completion()
{
    initializeHelperProxy();
    m_services.initializeDiskManager(3600000, 0);
    initializeAnimations();
    addApplicationMenuItems();
    initializeUI();
    closeNotice();
    if (m_ui)
        m_ui->showWindow();
    m_services.initializeMedia();
    if (!m_limitedSystem && m_services.minimalSystemMarkerExists())
        m_services.teardownMinimalSystemEnvironment();
    // An exception from the tool rules is logged and the launch carries on, so bad rule data does
    // not keep the program from starting.
    try {
        setTools();
    } catch (...) {
        m_services.log(1,
                       "Exception @ 8101: " + exceptionText(std::current_exception())
                           + " Backtrace: " + controllerBacktrace());
    }
    m_services.initializeBackgroundMonitor();
    // The key is compared by its ending, so a key path with something in front of
    // "BackgroundMonitor" matches too. Each such change runs the same set-up as the launch did.
    connect(&ui::UserDefaultsController::shared(),
            &ui::UserDefaultsController::valueChanged,
            this,
            [this](const QString &key) {
                if (key.endsWith(QLatin1String("BackgroundMonitor")))
                    m_services.initializeBackgroundMonitor();
            });
    if (!m_limitedSystem)
        m_services.startCrashReporter({"korvaned", "KRAgent.app"});
    launchDidComplete();
}

void KorvaneController::launchDidComplete()
{
    // m_launchComplete must be true before the held items go to openDroppedFiles(), which would
    // otherwise store them again as an early batch instead of opening them. They are copied out
    // and the holder emptied first.
    if (m_earlyOpen) {
        m_launchComplete = true;
        const QStringList items = *m_earlyOpen;
        m_earlyOpen.reset();
        openDroppedFiles(items);
    }
    m_launchComplete = true;
    try {
        NotificationCenter::defaultCenter().post(kKRLaunchDidCompleteNotification, std::any(this));
    } catch (...) {
        m_services.log(1,
                       "Exception @ 8102: " + exceptionText(std::current_exception())
                           + " Backtrace: " + controllerBacktrace());
    }
}

// --- Quit ------------------------------------------------------------------------

TerminateReply KorvaneController::applicationShouldTerminate()
{
    if (restartInProgress())
        return TerminateReply::Now;
    if (m_ui && !m_ui->applicationShouldTerminate())
        return TerminateReply::Cancel;
    m_services.processRemountQueue();
    if (!m_limitedSystem)
        return TerminateReply::Now;
    m_services.saveSupportInformationAndTerminate();
    return TerminateReply::Later;
}

void KorvaneController::applicationWillTerminate()
{
    // Settings that came from external resources are temporary, so their whole domain is removed
    // at the end of the run.
    if (m_externalResourcesLoaded)
        m_services.removePersistentDomain(m_settings->domain());
    if (!restartInProgress())
        m_services.processRemountQueue();
}

// --- Operations and menus ---------------------------------------------------------

void KorvaneController::krOperationDidFinish()
{
    if (m_ui) {
        if (QWidget *sheet = m_ui->sheet()) {
            if (!m_waitingForSheet) {
                m_waitingForSheet = true;
                m_watchedSheet = sheet;
                sheet->installEventFilter(this);
            }
            return;
        }
    }
    if (m_watchedSheet)
        m_watchedSheet->removeEventFilter(this);
    m_watchedSheet.clear();
    m_waitingForSheet = false;
    QPointer<KorvaneController> self(this);
    m_services.after(0.25, [self] {
        if (self)
            self->m_services.processRemountQueue();
    });
}

bool KorvaneController::eventFilter(QObject *watched, QEvent *event)
{
    // The retry waits 0.05 seconds because the sheet is still in the middle of hiding here. The
    // event is passed on, so the sheet hides as usual.
    if (watched == m_watchedSheet && (event->type() == QEvent::Hide)) {
        // The sheet ended: try again shortly.
        QPointer<KorvaneController> self(this);
        m_services.after(0.05, [self] {
            if (self)
                self->krOperationDidFinish();
        });
    }
    return QObject::eventFilter(watched, event);
}

// Tag 201 is disabled while a sheet is open or a tool runs, and enabled when there is no
// interface. Tag 210 is disabled while a disk image is being attached. Other tags stay enabled.
bool KorvaneController::validateMenuItem(int tag) const
{
    if (tag == 201)
        return !(m_ui && (m_ui->hasSheet() || m_ui->isToolRunning()));
    if (tag == 210)
        return !m_attachingDiskImage;
    return true;
}

std::optional<std::string> KorvaneController::previousDaemonLog() const
{
    // The daemon's own log, as it was before its latest start.
    const std::string path = paths::join(paths::daemonLogFolder(), "Korvane0.log");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    const std::string text = bytes.str();
    // Text that is not valid UTF-8 counts as no log, so callers can use the result as UTF-8
    // without testing it. An empty file gives an empty string, not none.
    if (!QUtf8StringView(text.data(), qsizetype(text.size())).isValidUtf8())
        return std::nullopt;
    return text;
}

// --- Tool rules ----------------------------------------------------------------------

void KorvaneController::setToolRuleContext(std::function<ToolRuleContext()> context)
{
    m_ruleContext = std::move(context);
}

// An installed context function replaces the whole context. Otherwise it is gathered anew on each
// call, apart from the application version, which is static and parsed once per process.
ToolRuleContext KorvaneController::toolRuleContext() const
{
    if (m_ruleContext)
        return m_ruleContext();
    ToolRuleContext context;
    context.systemVersion = QMSystemVersionNumber();
    static const uint32_t applicationVersion
        = QMFullVersionNumberFromString(m_services.applicationVersion());
    context.applicationVersion = applicationVersion;
    context.mainBundlePath = m_services.bundlePath();
    context.sharedSupportPath = m_services.sharedSupportPath();
    context.addOns = loadedAddOns();
    // stat() follows symbolic links, so a link whose target is gone counts as missing, while a
    // folder counts as existing.
    context.fileExists = [](const std::string &path) {
        struct stat st
        {};
        return ::stat(path.c_str(), &st) == 0;
    };
    return context;
}

void KorvaneController::setTools()
{
    const Value stored = m_settings->value("cfgData");
    if (stored.isNull())
        return;
    std::optional<Value::Dictionary> rules;
    // Rules are used only when stored as data and accepted by verifiedToolRules(). Anything else
    // leaves rules empty and takes the removal path below.
    if (stored.isData())
        rules = verifiedToolRules(stored.asData(), toolRulesConstant());
    if (!rules) {
        // The value may come from a layer other than the persistent domain, such as registered
        // defaults. Removing and synchronizing are done just when this domain really holds the
        // key.
        if (m_settings->persistentDomain().count("cfgData")) {
            m_settings->remove("cfgData");
            (void) m_settings->synchronize();
        }
        return;
    }
    for (const ToolDecision &decision : evaluateToolRules(*rules, toolRuleContext()))
        setToolEnabled(decision.key, decision.enabled, decision.rule);
}

// Applies a decision from the event loop rather than at once, since it may show an alert or end
// the program while setTools() is still going through the list. The key and rule are captured as
// copies because the decisions are gone by then. Exceptions stop here and do not reach the event
// loop.
void KorvaneController::setToolEnabled(const std::string &key, bool enabled, const Value &rule)
{
    QPointer<KorvaneController> self(this);
    m_services.after(0, [self, key, enabled, rule] {
        if (!self)
            return;
        try {
            self->applyToolDecision(key, enabled, rule);
        } catch (...) {
        }
    });
}

// Sorts a decision by its key: the animations rule, a built-in tool, or else an add-on. For an
// add-on just a disabling decision matters, and it leads to a warning and usually to the program's
// end. An add-on that is not loaded is ignored.
void KorvaneController::applyToolDecision(const std::string &key, bool enabled, const Value &rule)
{
    if (key == kKRAnimationsRuleKey) {
        if (m_launchChecks)
            m_launchChecks->animation().setMachineSupportsAnimation(enabled);
        m_services.setMachineSupportsAnimation(enabled);
        return;
    }
    if (isBuiltInToolIdentifier(key)) {
        if (m_ui)
            m_ui->setToolEnabled(key, enabled);
        return;
    }
    if (enabled)
        return;
    const auto addOn = addOnForKey(key, toolRuleContext().addOns);
    if (!addOn)
        return;
    std::string name;
    if (const Value *display = rule.find("displayName");
        display && display->isString() && !display->asString().empty())
        name = display->asString();
    else
        name = paths::baseName(addOn->path);
    m_services.krLog("[[ " + name + " ]]");
    // An add-on the launch was allowed to continue with is not warned about again during this run.
    if (m_passedAddOns.count(addOn->identifier))
        return;
    const Value *ca = rule.find("ca");
    // With "ca" true and an answer of -1 the add-on is remembered and the program goes on. With
    // "ca" false, or with any other answer, the program ends. A rule without a usable "ca" is
    // treated as not allowing it, and ends the program after the warning.
    if (ca && (ca->isBool() || ca->isNumber())) {
        const bool allowed = ca->toBool();
        const int answer = warnIncompatibleApplications(allowed, name);
        if (allowed && answer == -1) {
            m_passedAddOns.insert(addOn->identifier);
            return;
        }
        m_services.terminate(0);
        return;
    }
    warnIncompatibleApplications(false, name);
    m_services.terminate(0);
}

int KorvaneController::warnIncompatibleApplications(bool continueAllowed, const std::string &name)
{
    // While "AIWARN" is off, a warning that could be continued is not shown and -1 is returned,
    // the same answer applyToolDecision() takes as consent. A warning that cannot be continued is
    // shown whatever the setting.
    if (continueAllowed && !m_settings->boolean("AIWARN")) {
        m_services.krLog("\"" + name + "\" AI warning ignored (automatically).");
        return -1;
    }
    std::vector<std::string> buttons{"Quit"};
    if (continueAllowed)
        buttons.push_back("Continue Launch");
    return m_services.criticalAlert(
        "Application Incompatibility", buttons, incompatibleAddOnMessage(name, continueAllowed));
}

// --- Items ----------------------------------------------------------------------------

void KorvaneController::setMediaLookup(std::function<media::MediaPtr(const std::string &)> lookup)
{
    m_mediaLookup = std::move(lookup);
}

void KorvaneController::setMountPointLister(std::function<std::vector<std::string>()> lister)
{
    m_mountPoints = std::move(lister);
}

// Before the launch is complete one batch is held for launchDidComplete(), and true means it was
// accepted, not opened. A second batch in that time is refused with a beep, as are items dropped
// while a sheet is open.
bool KorvaneController::openDroppedFiles(const QStringList &paths)
{
    if (m_launchComplete) {
        if (m_ui && m_ui->hasSheet()) {
            m_services.beep();
            return false;
        }
        return handleOpenItems(paths);
    }
    if (!m_earlyOpen) {
        m_earlyOpen = paths;
        return true;
    }
    m_services.beep();
    return false;
}

// Filters the items twice, first system files and then mounted volumes, and queues what is left
// for the window. True means the opening was queued. Only the first filter's refusals are
// explained: of three items with one system file, asked has 3, items 2 and refused 1, so the
// notice names that file; with two refused it gives the number instead.
bool KorvaneController::handleOpenItems(const QStringList &paths)
{
    if (m_ui && m_ui->isToolRunning()) {
        m_services.beep();
        return false;
    }
    std::vector<std::string> items;
    for (const QString &path : paths)
        items.push_back(path.toStdString());
    const std::vector<std::string> asked = items;
    QPointer<KorvaneController> self(this);
    items = arrayByRemovingSystemPaths(items);
    if (items.size() < asked.size()) {
        // Say why, beside the log line: nothing else shows the refusal.
        std::vector<std::string> refused;
        for (const std::string &path : asked)
            if (std::find(items.begin(), items.end(), path) == items.end())
                refused.push_back(path);
        const QString message
            = refused.size() == 1
                  ? localized(
                        "\u201C%@\u201D appears to be a system file and was not opened. Items "
                        "that belong to the system and lie outside your home folder are "
                        "protected.")
                        .replace("%@", QString::fromStdString(paths::baseName(refused[0])))
                  : localized("%@ items appear to be system files and were not opened. Items "
                              "that belong to the system and lie outside your home folder are "
                              "protected.")
                        .replace("%@", QString::number(refused.size()));
        // After the answer: this may be answering another start of the
        // program over the session bus, which must not wait on the alert.
        m_services.after(0, [self, text = message.toStdString()] {
            if (self)
                self->m_services.noticeAlert(localized("Possible System Files").toStdString(),
                                             text);
        });
    }
    items = arrayByRemovingMountedVolumePaths(
        items, m_mountPoints ? m_mountPoints() : std::vector<std::string>{});
    if (items.empty() || !m_ui) {
        m_services.beep();
        return false;
    }
    QStringList remaining;
    for (const std::string &item : items)
        remaining << QString::fromStdString(item);
    m_services.after(0, [self, remaining] {
        if (self && self->m_ui)
            self->m_ui->openFiles(remaining);
    });
    return true;
}

bool KorvaneController::panelShouldEnablePath(const std::string &path, bool resolvesAliases) const
{
    return app::panelShouldEnablePath(path,
                                      resolvesAliases,
                                      m_settings->boolean("AllowSystemFiles"),
                                      m_mountPoints ? m_mountPoints() : std::vector<std::string>{},
                                      paths::homeFolder());
}

// Returns the panel, or null after a beep while a tool runs. It is a sheet when the window exists
// and has none, otherwise an application-modal window; neither blocks the caller. The panel
// deletes itself when closed, so the pointer must not be kept past that.
QWidget *KorvaneController::openItem()
{
    if (m_ui && m_ui->isToolRunning()) {
        m_services.beep();
        return nullptr;
    }
    const OpenPanelSetup setup = openPanelSetup(m_ui ? m_ui->currentToolAbilities() : 0,
                                                m_settings->boolean("AllowSystemFiles"));
    QWidget *window = m_ui ? m_ui->window() : nullptr;
    const bool asSheet = window && !m_ui->hasSheet();
    QPointer<KorvaneController> self(this);
    const bool resolves = setup.resolvesAliases;
    QFileDialog *panel = makeOpenPanel(
        setup,
        [self, resolves](const QString &path) {
            return !self || self->panelShouldEnablePath(path.toStdString(), resolves);
        },
        asSheet ? window : nullptr);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // The panel is still the active window while it reports the choice and
    // closes right after: what the choice brings up (the notice of items
    // left out) comes once it is gone, so that it does not close with it.
    connect(panel, &QFileDialog::filesSelected, this, [self](const QStringList &files) {
        if (self)
            self->m_services.after(0, [self, files] {
                if (self)
                    self->handleOpenItems(files);
            });
    });
    if (asSheet) {
        panel->setWindowModality(Qt::WindowModal);
        panel->open();
    } else {
        panel->setWindowModality(Qt::ApplicationModal);
        panel->show();
    }
    return panel;
}

// Selects the tool named by "ID", with the medium named by "dev" if it is found; an unknown device
// is logged and the tool is selected without one. When "ID" is missing or not a string, the
// message is taken as a request to check for updates. While a tool runs both kinds are ignored.
void KorvaneController::toolSelectionReceived(const Value::Dictionary &userInfo)
{
    const auto id = userInfo.find("ID");
    const std::string toolID = id != userInfo.end() ? id->second.toString() : std::string();
    if (m_ui && m_ui->isToolRunning()) {
        m_services.krLog("A tool is currently running, ignoring new selection for " + toolID + ".");
        return;
    }
    media::MediaPtr medium;
    if (const auto dev = userInfo.find("dev"); dev != userInfo.end()) {
        const std::string name = dev->second.toString();
        medium = m_mediaLookup ? m_mediaLookup(name) : nullptr;
        if (!medium)
            m_services.krDebugLog("Media object for device " + name + " not found.");
    }
    if (id != userInfo.end() && id->second.isString()) {
        try {
            if (m_ui)
                m_ui->selectToolWithID(toolID, medium);
        } catch (...) {
            m_services.log(1,
                           "-[KorvaneController toolSelectionReceived:]::8106 Exception: "
                               + exceptionText(std::current_exception())
                               + " Backtrace: " + controllerBacktrace());
        }
        return;
    }
    checkForUpdate();
}

void KorvaneController::checkForUpdate()
{
    if (m_updates)
        m_updates->checkForUpdate(false);
}

void KorvaneController::quitSelfAndLaunchApp(const std::string &path)
{
    // The watcher has to be started before this process ends. If it cannot be started the reason
    // is logged, and the program still quits.
    if (Status started = update::startRelaunchWatcher(path); !started)
        m_services.log(1, "Could not start " + path + ": " + started.error().describe());
    m_services.terminate(0);
}

} // namespace kr::app
