/*
 * Runs the checks and dialogs of start-up: a running light edition, battery power, the licence,
 * administrator rights, a start from a read-only volume, the animated interface and the menus.
 * LaunchChecks reaches the system almost wholly through the functions in LaunchEnvironment, which
 * system() fills with real ones, and tests them before a call so that one left empty has a defined
 * outcome. initializeBootEnvironment() finds out whether the system is limited, and the caller
 * hands that on to the later steps. AnimationCapability joins the machine's ability with the
 * user's settings and announces the outcome to the interface.
 */
#include "app/launch/launchchecks.h"

#include "app/localized.h"
#include "app/services/license.h"
#include "framework/bundleinfo.h"
#include "framework/gui/itemicons.h"
#include "media/extfsmedia.h"
#include "platform/backtrace.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "uikit/beep.h"
#include "uikit/hudpanels.h"
#include "uikit/placeholders.h"
#include "uikit/viewanimation.h"

#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KR_APPLICATIONS_FOLDER
// The build may define its own folder; otherwise this one becomes the default target for an
// installed copy.
#define KR_APPLICATIONS_FOLDER "/usr/local/lib/korvane"
#endif

namespace kr::app {

namespace {

// Also stands in for an unknown amount of memory in initializeAnimations(), which then passes the
// memory test.
constexpr uint64_t kLaunchMinimumMemory = 536870912; // 512 MiB

std::string text(const char *english)
{
    return localized(english).toStdString();
}

// Looks for a path component that begins with `prefix`. With ".Trash",
// "/media/usb/.Trash-1000/files" matches at its third component, while "/home/my.Trash" does not,
// as the match must start right after a slash.
bool pathHasComponentPrefix(const std::string &path, const std::string &prefix)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, prefix.size(), prefix) == 0 && end - start >= prefix.size())
            return true;
        start = end + 1;
    }
    return false;
}

// The freedesktop trash: the user's "<data home>/Trash" and the volumes'
// ".Trash/<uid>" and ".Trash-<uid>" folders.
bool isInFreedesktopTrash(const std::string &path)
{
    // The slash at the end keeps a neighbour such as "Trash2" from matching.
    const std::string userTrash = paths::join(paths::dataHome(), "Trash") + "/";
    if (path.rfind(userTrash, 0) == 0)
        return true;
    return pathHasComponentPrefix(path, ".Trash");
}

// Links are copied as links, so those inside the bundle keep pointing into the copy when they are
// relative. A failure may leave part of the tree behind; handleReadOnlyInstall() removes it.
bool copyBundleTree(const std::string &from, const std::string &to)
{
    std::error_code ec;
    std::filesystem::copy(from,
                          to,
                          std::filesystem::copy_options::recursive
                              | std::filesystem::copy_options::copy_symlinks,
                          ec);
    return !ec;
}

// Puts the authorization to use on a harmless command: the prefix followed by "/bin/true" must
// start and end with success. An empty prefix means nothing has to be run and counts as granted.
bool runTrueWith(const QMAuthorization &authorization)
{
    if (authorization.privilegedPrefix.empty())
        return true;
    SpawnOptions options;
    options.argv = authorization.privilegedPrefix;
    options.argv.push_back("/bin/true");
    options.program = options.argv.front();
    Result<SpawnedProcess> child = spawnProcess(options);
    if (!child.ok())
        return false;
    Result<ExitStatus> status = waitForExit(child->pid);
    return status.ok() && status->success();
}

// A free name beside `target` for the copy on its way in.
std::string temporarySibling(const std::string &target)
{
    // The name lies in the target's own folder, so that the final rename stays within one file
    // system. For "/opt/K.app" it has the form "/opt/.K.app.0012ab9f".
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", unsigned(random()));
        const std::string candidate
            = paths::join(paths::dirName(target), "." + paths::baseName(target) + "." + suffix);
        struct stat st
        {};
        // lstat rather than stat, so that a link pointing nowhere also counts as taken. After 100
        // taken names the result is empty, which the caller treats as a failed copy.
        if (::lstat(candidate.c_str(), &st) != 0)
            return candidate;
    }
    return {};
}

} // namespace

// --- The environment ---------------------------------------------------------

LaunchEnvironment LaunchEnvironment::system(const std::string &bundlePath)
{
    // Functions not assigned here, such as those for the alias, the licence viewer, the relaunch
    // and the logs, are left to the caller. The checks do without them where they are empty.
    LaunchEnvironment env;
    env.realUserId = [] { return ::getuid(); };
    env.effectiveUserId = [] { return ::geteuid(); };
    // An unreadable table becomes an empty one, which holds no root volume and so means no limited
    // system.
    env.mountTable = [] { return readFileText("/proc/self/mountinfo").valueOr(std::string()); };
    env.ownerOf = [](const std::string &path) -> std::optional<uid_t> {
        struct stat st
        {};
        if (::stat(path.c_str(), &st) != 0)
            return std::nullopt;
        return st.st_uid;
    };
    env.bundlePath = bundlePath;
    env.volumeFacts = [](const std::string &path) { return installVolumeFacts(path); };
    env.recordAppVolumeDevice
        = [](uint64_t device) { media::ExtFSMedia::setAppVolumeDevice(device); };
    env.firstProcessOf = [](const std::string &id) { return firstProcessOfApplication(id); };
    env.sendSignal = [](pid_t pid, int signal) { (void) ::kill(pid, signal); };
    // _exit runs no destructors or exit handlers, so buffered output has to be flushed by hand
    // first.
    env.exitNow = [](int status) {
        std::fflush(nullptr);
        ::_exit(status);
    };
    env.alert = [](gui::AlertStyle style,
                   const std::string &title,
                   const std::string &message,
                   const gui::AlertButtons &buttons) {
        return gui::runModalAlert(style, title, message, buttons, true);
    };
    env.beep = [] { ui::systemBeep(); };
    env.userIsAdmin = [](uid_t uid) { return KRUserIsAdmin(uid, administratorsGroupName()); };
    env.authority = std::make_shared<QMPolkitAuthority>();
    env.runAuthorized = runTrueWith;
    env.applicationsFolder = KR_APPLICATIONS_FOLDER;
    env.isInTrash = isInFreedesktopTrash;
    env.isWritableFolder = [](const std::string &path) {
        struct stat st
        {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
               && ::access(path.c_str(), W_OK) == 0;
    };
    env.moveToTrash
        = [](const std::string &path) { return QFile::moveToTrash(QString::fromStdString(path)); };
    env.copyBundle = copyBundleTree;
    env.graphics = std::make_shared<OpenGLGraphicsProbe>();
    env.setRichGraphics = [](bool on) { kr::setRichGraphics(on); };
    env.openURL = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    env.startProgram = [](const std::string &program) {
        return QProcess::startDetached(QString::fromStdString(program), {});
    };
    // Asks whether there is something to start, not merely whether the path exists: a bundle
    // without a usable executable answers no.
    env.fileExists
        = [](const std::string &path) { return !programForApplicationPath(path).empty(); };
    return env;
}

// --- Animation keys -------------------------------------------------------------

AnimationCapability::AnimationCapability(std::function<bool(const QString &)> setting,
                                         QObject *parent)
    : QObject(parent)
    , m_setting(std::move(setting))
{}

// An unchanged value is silent: no signals go out. `m_supported` is set before publish(), which
// reads it through the getters.
void AnimationCapability::setMachineSupportsAnimation(bool supported)
{
    if (supported == m_supported)
        return;
    m_supported = supported;
    ui::setMachineSupportsAnimation(supported);
    emit machineSupportsAnimationChanged(supported);
    publish();
}

bool AnimationCapability::showAnimatedMenu() const
{
    return m_supported && m_setting && m_setting(QStringLiteral("UseAnimatedMenu"));
}

// Either setting is enough: with "UseAnimatedMenu" on and "DisplayAnimations" off, tools are still
// animated. The reverse does not hold for showAnimatedMenu(), which looks at its own key alone.
bool AnimationCapability::showToolAnimations() const
{
    return m_supported && m_setting
           && (m_setting(QStringLiteral("DisplayAnimations"))
               || m_setting(QStringLiteral("UseAnimatedMenu")));
}

QString AnimationCapability::machineSupportsAnimationDescription() const
{
    return m_supported
               ? localized("If your computer has a minimal amount of memory or CPU speed, disable "
                           "this preference.")
               : localized("This option is not available because your computer does not meet "
                           "the necessary requirements to use the animated interface.");
}

// Call this after the new value is stored, as publish() reads the settings again instead of taking
// a value along.
void AnimationCapability::settingChanged(const QString &key)
{
    if (key == QLatin1String("UseAnimatedMenu") || key == QLatin1String("DisplayAnimations"))
        publish();
}

// Signals go out without comparing with the last state, so receivers must cope with a repeated
// value. The toolkit's own flag is set first, so a receiver already finds it up to date.
void AnimationCapability::publish()
{
    ui::setShowAnimatedMenu(showAnimatedMenu());
    emit showAnimatedMenuChanged(showAnimatedMenu());
    emit showToolAnimationsChanged(showToolAnimations());
    emit machineSupportsAnimationDescriptionChanged();
}

// --- The checks -------------------------------------------------------------------

LaunchChecks::LaunchChecks(LaunchEnvironment environment, std::shared_ptr<Defaults> settings)
    : m_env(std::move(environment))
    , m_settings(std::move(settings))
{
    // The function holds its own share of the settings, so they live as long as
    // AnimationCapability can ask for them.
    std::shared_ptr<Defaults> reader = m_settings;
    m_animation = std::make_unique<AnimationCapability>(
        [reader](const QString &key) { return reader && reader->boolean(key.toStdString()); });
}

LaunchChecks::~LaunchChecks() = default;

// The answer is 1 for the first button, 0 for the second and another number for the third. With no
// alert function the first button is taken as pressed, which for the battery warning means
// quitting.
int LaunchChecks::alert(gui::AlertStyle style,
                        const std::string &title,
                        const std::string &message,
                        const gui::AlertButtons &buttons)
{
    return m_env.alert ? m_env.alert(style, title, message, buttons) : 1;
}

// Empty when the bundle cannot be read; findInstalledCopy() takes that as no match.
std::string LaunchChecks::shortVersionOf(const std::string &bundle) const
{
    const auto info = QMBundleInfo::read(bundle);
    return info ? info->infoString("CFBundleShortVersionString") : std::string();
}

// The light edition is dealt with first, since the answer may end the process before anything else
// is examined. The volume comes last because its meaning depends on whether the system is limited.
LaunchChecks::BootEnvironment LaunchChecks::initializeBootEnvironment()
{
    BootEnvironment boot;
    if (m_env.firstProcessOf) {
        if (const auto light = m_env.firstProcessOf(kLightEditionIdentifier)) {
            const int answer = alert(gui::AlertStyle::Informational,
                                     text("Quit Korvane LE"),
                                     text("Korvane LE cannot be running while Korvane is running."),
                                     {text("Quit Korvane LE"), text("Quit"), {}});
            if (answer == 1) {
                // The signal only asks the other program to end; start-up goes on without waiting
                // for it.
                if (m_env.sendSignal)
                    m_env.sendSignal(*light, SIGTERM);
            } else if (m_env.exitNow) {
                m_env.exitNow(0);
            }
        }
    }
    const uid_t uid = m_env.realUserId ? m_env.realUserId() : ::getuid();
    if (uid == 0) {
        // The root volume is examined for user id 0 alone, as others cannot be on a limited
        // system. If the owner of "/" is unknown, `root` stays empty and the answer is no.
        const auto owner = m_env.ownerOf ? m_env.ownerOf("/") : std::nullopt;
        std::optional<RootVolumeFacts> root;
        if (owner && m_env.mountTable)
            root = rootVolumeFromMountInfo(m_env.mountTable(), *owner);
        boot.limitedSystem
            = isLimitedSystem(uid, root, m_env.machineFacts.singleUser().value_or(false));
    }
    const auto volume = m_env.volumeFacts && !m_env.bundlePath.empty()
                            ? m_env.volumeFacts(m_env.bundlePath)
                            : std::nullopt;
    // On a limited system a read-only volume is the normal state, so no copy is offered there; nor
    // is one for a network volume.
    if (!boot.limitedSystem && volume)
        boot.readOnlyInstall = volume->readOnly && volume->local;
    // The device is recorded on a limited system too, hence outside the test above.
    if (volume && m_env.recordAppVolumeDevice)
        m_env.recordAppVolumeDevice(volume->device);
    return boot;
}

bool LaunchChecks::displayBatteryWarning()
{
    if (!m_env.machineFacts.onBatteryPower())
        return true;
    const int answer = alert(
        gui::AlertStyle::Critical,
        text("Disk Corruption Possibility"),
        text("Your computer is currently on battery power. Use of Korvane while on battery power "
             "can greatly reduce your battery time. If the battery loses power while a Korvane "
             "tool is running, disk corruption can occur; for this reason, Korvane should only "
             "be used while your computer is connected to a power adapter."),
        {text("Quit"), text("Continue"), {}});
    // False means the user chose to quit; the other buttons let start-up go on.
    return answer != 1;
}

bool LaunchChecks::loadExternalResources(Value::Dictionary &registered)
{
    const auto shipped = m_env.externalResources ? m_env.externalResources() : std::nullopt;
    if (!shipped)
        return false;
    // Shipped values replace those of the same key already in the caller's dictionary, and the
    // merged whole is registered. When nothing is shipped the dictionary stays as it was and the
    // answer is false.
    for (const auto &[key, value] : *shipped)
        registered[key] = value;
    if (m_settings)
        m_settings->registerDefaults(registered);
    return true;
}

bool LaunchChecks::displayLicense()
{
    // With no settings to record the answer in or no viewer to show the text, the licence does not
    // hold up start-up.
    if (!m_settings || !m_env.licenseViewer)
        return true;
    return acceptLicenseOnce(*m_settings, shortVersionOf(m_env.bundlePath), m_env.licenseViewer);
}

bool LaunchChecks::authenticateNonAdminUser()
{
    // The effective id counts here, whereas initializeBootEnvironment() goes by the real one.
    const uid_t uid = m_env.effectiveUserId ? m_env.effectiveUserId() : ::geteuid();
    if (m_env.userIsAdmin && m_env.userIsAdmin(uid))
        return true;
    // Denied until proven: a right must be obtained and, if there is a function to try it, that
    // trial must succeed. Without an authority a user who is not an administrator is turned away.
    bool granted = false;
    if (m_env.authority) {
        std::string reason;
        const auto authorization = m_env.authority->obtainRight(
            kAdministratorRight,
            text("Korvane Requires Administrator Privileges") + "\n\n",
            reason);
        // The right is used once and dropped with the authorization.
        granted = authorization && (!m_env.runAuthorized || m_env.runAuthorized(*authorization));
    }
    if (granted)
        return true;
    if (m_env.beep)
        m_env.beep();
    alert(gui::AlertStyle::Critical,
          text("Authentication Failed"),
          text("Korvane will now quit."),
          {text("Quit"), {}, {}});
    return false;
}

// Looks for a copy in two ways. The alias comes first, if its folder is usable; only otherwise is
// the applications folder searched for a bundle of the same name. The target folder starts as the
// applications folder and moves only when the alias is accepted.
LaunchChecks::Relocation LaunchChecks::findInstalledCopy()
{
    Relocation relocation;
    relocation.targetFolder = m_env.applicationsFolder;
    const std::string running = m_env.bundlePath;
    const auto alias = m_env.resolveKorvaneAlias ? m_env.resolveKorvaneAlias() : std::nullopt;
    bool usable = false;
    if (alias && !alias->empty()) {
        const std::string parent = paths::dirName(*alias);
        // The folder must be writable and lie in neither a trash nor a backup. The slash added for
        // the search lets a folder that itself ends in "/.Trashes" match as well.
        usable = (!m_env.isWritableFolder || m_env.isWritableFolder(parent))
                 && paths::baseName(parent) != ".Trash"
                 && !(m_env.isInTrash && m_env.isInTrash(parent))
                 && (parent + "/").find("/.Trashes/") == std::string::npos
                 && (parent + "/").find("/Backups.backupdb/") == std::string::npos;
    }
    if (usable) {
        const std::string installed = shortVersionOf(*alias);
        const std::string mine = shortVersionOf(running);
        // Only the first character of the versions is compared, so "3.1" accepts "3.0.2" but not
        // "2.9". A copy in the folder the program runs from is not taken as another installation.
        if (!installed.empty() && !mine.empty() && installed[0] == mine[0]
            && paths::dirName(*alias) != paths::dirName(running)) {
            relocation.installedCopy = *alias;
            relocation.targetFolder = paths::dirName(*alias);
        }
        // Returns even if the versions differ: then no installed copy is reported and the target
        // stays the applications folder.
        return relocation;
    }
    // Neither version nor trash is checked on this way; the bundle must merely exist under a path
    // other than the running one.
    const std::string candidate = paths::join(m_env.applicationsFolder, paths::baseName(running));
    struct stat st
    {};
    if (!m_env.applicationsFolder.empty() && ::stat(candidate.c_str(), &st) == 0
        && candidate != running)
        relocation.installedCopy = candidate;
    return relocation;
}

// True lets the caller go on, false means quit. `relaunched` tells apart the two forms of true:
// the user continued from the volume, or a copy has been made and handed to the relaunch.
bool LaunchChecks::handleReadOnlyInstall(bool &relaunched)
{
    relaunched = false;
    const Relocation relocation = findInstalledCopy();
    // The button names the last part of the target folder: for "/opt/Tools" it reads "Update in
    // the Tools Folder and Relaunch".
    const std::string defaultButton
        = relocation.installedCopy
              ? ui::fillPlaceholders(
                    localized("Update in the %@ Folder and Relaunch"),
                    {QString::fromStdString(paths::baseName(relocation.targetFolder))})
                    .toStdString()
              : text("Copy to the Applications Folder and Relaunch");
    const int answer = alert(
        gui::AlertStyle::Critical,
        text("Copy to Computer?"),
        text("Korvane appears to be running from an install DVD/Image. It is highly recommended "
             "that you copy Korvane to your computer and open it from there; if launched from an "
             "external disk, then that disk must always be available when using Korvane, "
             "including during login."),
        {defaultButton, text("Continue"), text("Quit")});
    if (answer == 0)
        return true;
    if (answer != 1)
        return false;

    // The copy is made under a temporary name first; the installed copy goes
    // to the trash only once it exists, and the copy takes its place.
    const std::string target
        = paths::join(relocation.targetFolder, paths::baseName(m_env.bundlePath));
    const std::string temporary = temporarySibling(target);
    // Each step runs only if those before it succeeded, so a failed copy leaves the installed one
    // untouched.
    bool ok = !relocation.targetFolder.empty() && !temporary.empty() && m_env.copyBundle
              && m_env.copyBundle(m_env.bundlePath, temporary);
    if (ok && relocation.installedCopy)
        ok = m_env.moveToTrash && m_env.moveToTrash(*relocation.installedCopy);
    // RENAME_NOREPLACE makes the rename fail if something still has the target's name, instead of
    // replacing it. That can happen, as the installed copy found by the alias may have had another
    // name.
    if (ok)
        ok = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
             == 0;
    // Whatever was copied is removed before the alert. Errors from that go into `ec` and are
    // ignored, as the user is told of the failure anyway.
    if (!ok) {
        std::error_code ec;
        if (!temporary.empty())
            std::filesystem::remove_all(temporary, ec);
        alert(gui::AlertStyle::Critical,
              text("Copy Error"),
              text("Korvane could not be copied. Please use the Finder to copy Korvane from the "
                   "install disk to your computer."),
              {text("Quit"), {}, {}});
        return false;
    }
    if (m_env.relaunch)
        m_env.relaunch(target);
    relaunched = true;
    return true;
}

void LaunchChecks::displaySystemFileWarning()
{
    // Two texts localized on their own and joined by an empty line; only the second has a
    // placeholder to fill.
    const QString message
        = localized("Modifying System files may cause System corruption or crashes. Please keep "
                    "this in mind when using Korvane as further warnings will not be displayed.")
          + QStringLiteral("\n\n")
          + ui::fillPlaceholders(
              localized("System file support can be disabled by holding the Alt and Control keys "
                        "down while selecting the menu item named \"Expert Preferences\" from "
                        "the %@ menu."),
              {QStringLiteral("Korvane 3")});
    alert(gui::AlertStyle::Critical,
          text("System File Support is Active"),
          message.toStdString(),
          {text("OK"), {}, {}});
}

bool LaunchChecks::initializeAnimations(bool limitedSystem)
{
    // Without a probe the capability is all false, so the static interface is used.
    const GraphicsCapability graphics
        = m_env.graphics ? m_env.graphics->probe() : GraphicsCapability{};
    if (m_env.daemonLog)
        m_env.daemonLog(0, graphicsLogLine(graphics));
    const uint64_t memory = m_env.machineFacts.physicalMemory().value_or(kLaunchMinimumMemory);
    const AnimationDecision decision = decideAnimations(memory, graphics);
    m_richEffects = decision.richEffects;
    if (m_env.setRichGraphics)
        m_env.setRichGraphics(decision.richEffects);
    m_animation->setMachineSupportsAnimation(decision.animationsSupported);
    // Sent here as well because setMachineSupportsAnimation() sends nothing when the value is
    // unchanged, as at a first call with false.
    emit m_animation->machineSupportsAnimationDescriptionChanged();
    // The alert comes only while the animated menu is switched on. As the setting is turned off
    // and saved below, the next start does not repeat it unless the user switches it on again.
    if (!decision.animationsSupported && m_settings && m_settings->boolean("UseAnimatedMenu")) {
        // The limited system is given as the reason only if there is enough memory; with 256 MiB
        // the requirements are named even there.
        if (memory >= kLaunchMinimumMemory && limitedSystem)
            alert(gui::AlertStyle::Informational,
                  text("Korvane DVD Information"),
                  text("The Korvane DVD contains a limited version of Linux which does not "
                       "contain the necessary support to run the default Korvane interface. The "
                       "static interface will be used instead."),
                  {text("OK"), {}, {}});
        else
            alert(gui::AlertStyle::Informational,
                  text("Computer Requirements Not Met"),
                  text("Your computer does not meet the necessary requirements to use the "
                       "default interface. The static interface will be used instead."),
                  {text("OK"), {}, {}});
        // Stored before settingChanged(), which reads the value back and announces it.
        m_settings->set("UseAnimatedMenu", Value(false));
        (void) m_settings->synchronize();
        m_animation->settingChanged(QStringLiteral("UseAnimatedMenu"));
    }
    return decision.animationsSupported;
}

void LaunchChecks::addApplicationMenuItems(QMenu *applicationMenu,
                                           QMenu *helpMenu,
                                           bool limitedSystem)
{
    ApplicationMenuContext context;
    context.limitedSystem = limitedSystem;
    // Asked once, when the items are built; a later subscription does not alter this context.
    context.newsletterSubscribed = m_env.newsletterSubscribed && m_env.newsletterSubscribed();
    context.newsletterPrompt = m_env.newsletterPrompt;
    context.fileExists = m_env.fileExists;
    // The function keeps `this`, so this object must outlive the menu items that call it. The
    // limited state is fixed at the time the items are added.
    context.openMenuItemURL
        = [this, limitedSystem](QAction *sender) { openMenuItemURL(sender, limitedSystem); };
    app::addApplicationMenuItems(applicationMenu, helpMenu, context);
}

// Has to come before addApplicationMenuItems(bool), which finds its menus through the bar kept
// here. A null bar is kept too and turns that call into one without effect.
void LaunchChecks::setMenuBar(QMenuBar *bar)
{
    m_menuBar = bar;
    if (!bar)
        return;
    try {
        const auto bundle = QMBundleInfo::read(m_env.bundlePath);
        std::string name = bundle ? bundle->infoString("CFBundleName") : std::string();
        // A bundle without a name falls back to the product's own, so the replacement leaves the
        // titles as they are.
        if (name.empty())
            name = "Korvane";
        replaceProductNameInMenus(menuWithTag(bar, kApplicationMenuTag),
                                  menuWithTag(bar, kHelpMenuTag),
                                  QString::fromStdString(name));
    } catch (const std::exception &e) {
        // An exception stops the renaming but not start-up: it is logged with the call stack, one
        // frame to a line between brackets, and goes no further.
        std::string stack = "(";
        for (const std::string &frame : qm_formattedCallStackReturnAddresses())
            stack += "\n    " + frame;
        if (m_env.daemonLog)
            m_env.daemonLog(1,
                            std::string("-[KorvaneController awakeFromNib]::8112 Exception: ")
                                + e.what() + " Backtrace: " + stack + "\n)");
    }
}

void LaunchChecks::addApplicationMenuItems(bool limitedSystem)
{
    if (m_menuBar)
        addApplicationMenuItems(menuWithTag(m_menuBar, kApplicationMenuTag),
                                menuWithTag(m_menuBar, kHelpMenuTag),
                                limitedSystem);
}

void LaunchChecks::openMenuItemURL(QAction *sender, bool limitedSystem)
{
    // Hands the environment's functions to the free function of the same name, which decides
    // between opening the URL and starting a program.
    MenuItemOpener opener;
    opener.limitedSystem = limitedSystem;
    opener.openURL = m_env.openURL;
    opener.startProgram = m_env.startProgram;
    opener.log = m_env.log;
    app::openMenuItemURL(sender, opener);
}

} // namespace kr::app
