/*
 * Connects typed commands to the disk tasks and media model, and governs how the shell starts,
 * lists disks and reacts to signals. Launch runs in two stages: the first gathers settings,
 * creates the task controller, starts the daemon and installs the signal handlers, and the second
 * registers the commands and queues the playlist. A disk task command resolves its medium, makes a
 * task and hands it to queueTask(), which attaches a monitor before m_taskMaster may start it.
 * Signals switch input off, end the tasks and meet in afterSignal(), which decides between
 * staying, quitting and restarting.
 */
#include "shell/shellcontroller.h"

#include "app/tools/unmountall/unmountall.h"
#include "framework/bundleinfo.h"
#include "framework/product/minimalsystem.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/mediareport.h"
#include "platform/defaults.h"
#include "platform/paths.h"
#include "platform/trustedpath.h"
#include "shell/shellmedia.h"

#include <algorithm>
#include <csignal>

#include <unistd.h>

namespace kr::shell {

using media::MediaPtr;
using tasks::TaskPtr;

namespace {

// Values from this domain only fill gaps: at launch they are added after the external resources
// and never replace a key found there.
inline constexpr const char *kShellDefaultsDomain = "com.quenmoor.Korvane.shell";

// The default controller of the daemon connection: commands the shell
// starts always carry their task, so nothing arrives here that matters.
class IgnoringDelegate : public HelperDelegate
{
public:
    void endAsyncCommand(const Value &) override {}
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &) override {}
    std::string delegateID() override { return {}; }
};

// An absent application, an absent option table and an absent key all give nullopt. An option
// given without a value still has to count as present, so callers that need a switch test for
// presence and not for text.
std::optional<std::string> option(const std::string &key)
{
    QMApplication *app = QMApp();
    if (!app)
        return std::nullopt;
    auto options = app->options();
    if (!options)
        return std::nullopt;
    auto it = options->find(key);
    if (it == options->end())
        return std::nullopt;
    return it->second;
}

// Lets the media model finish its listing and the format probes of
// `medium` and its children (of every medium, without one), for at most
// 30 s, so that names and formats are known when a command looks.
void settleMedia(const MediaPtr &medium = nullptr)
{
    auto controller = shellMediaController();
    if (!controller)
        return;
    auto pending = [&] {
        // Until the first listing is complete, media may still be absent, so the probe state alone
        // would not show that the model has settled.
        if (!controller->initialListingDone())
            return true;
        if (!medium)
            return controller->probePending();
        if (controller->probePending(medium->bsdName()))
            return true;
        // Only direct children are checked, which is also the depth that commandList() prints.
        for (const auto &child : medium->children())
            if (controller->probePending(child->bsdName()))
                return true;
        return false;
    };
    // The steady clock keeps the limit at 30 s even if the system time is changed meanwhile.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The main loop is run in slices of at most 20 ms instead of sleeping, so that work delivered
    // to it can go on while we wait. Call this on the main thread. On a timeout it returns
    // silently, so callers may still meet unknown names or formats.
    while (pending() && std::chrono::steady_clock::now() < limit)
        RunLoop::main().runOnce(std::chrono::milliseconds(20));
}

} // namespace

KRShellController::KRShellController()
    : QMCLIApplication(ProductBuild::Shell)
{}

// Root can force the minimal environment with the "s" option; for other users the option is
// ignored and the base class decides. The real user ID counts here, not the effective one.
bool KRShellController::minimalSystem()
{
    if (::getuid() == 0 && option("s"))
        return true;
    return QMCLIApplication::minimalSystem();
}

// The folder returned here supplies the korvaned and krfs programs, which may run as root. An
// override is therefore taken only from root and only if it passes isTrustedPath(); otherwise it
// is ignored without a message.
std::string KRShellController::sharedApplicationSupportPath()
{
    if (auto folder = option("tool-path"); folder && ::getuid() == 0 && isTrustedPath(*folder))
        return *folder;
    return QMCLIApplication::sharedApplicationSupportPath();
}

// The option alone is not enough: outside the minimal environment it has no effect.
bool KRShellController::exclusiveBoot()
{
    return option("exclusive-boot").has_value() && minimalSystem();
}

// A "?" stands for each version string that is absent or empty; without a bundle the text reads
// "Korvane 3, krsh ?/? (Intel 64-bit)".
std::string KRShellController::description()
{
    std::string shortVersion = "?";
    std::string version = "?";
    if (auto bundle = korvaneBundle()) {
        if (auto v = bundle->infoString("CFBundleShortVersionString"); !v.empty())
            shortVersion = v;
        if (auto v = bundle->infoString("CFBundleVersion"); !v.empty())
            version = v;
    }
    return "Korvane 3, krsh " + shortVersion + "/" + version + " (Intel 64-bit)";
}

// May be null, as it is without a media controller, so callers must check the result.
MediaPtr KRShellController::bootVolume() const
{
    auto controller = shellMediaController();
    return controller ? controller->mediaMountedAtPath("/") : nullptr;
}

// While m_shellOut is set, another program has the terminal and text for it is dropped, not kept
// for later. Code that sets the flag calls waitForOutput() first, so that earlier lines still
// appear.
void KRShellController::writeData(int fd, const std::string &text)
{
    if (m_shellOut.load() && (fd == 1 || fd == 2))
        return;
    QMCLIApplication::writeData(fd, text);
}

void KRShellController::applicationWillFinishLaunching()
{
    Value::Dictionary settings;
    if (auto found = externalResources()) {
        settings = stripResources(*found);
    } else {
        writeError("Shared resources not found.");
    }
    // Must exist before the signal handlers are installed and before autorestart() can run, since
    // both use m_taskMaster unchecked. The callback passes a task on to autorestart(), which does
    // nothing outside an exclusive boot.
    m_taskMaster = std::make_unique<KRShellTaskController>(
        *this, [this](const TaskPtr &task) { autorestart(task, nullptr); });
    m_taskMessages = NotificationCenter::defaultCenter().addObserver(
        tasks::kTaskMessage, [this](const Notification &n) {
            auto text = n.userInfo.find(tasks::kTaskMessageKey);
            auto level = n.userInfo.find(tasks::kTaskMessageLevelKey);
            if (text == n.userInfo.end() || level == n.userInfo.end())
                return;
            // The pointer form of any_cast gives null for a value of another type, so a message
            // with an unexpected payload is ignored instead of throwing.
            const auto *message = std::any_cast<std::string>(&text->second);
            const auto *number = std::any_cast<int>(&level->second);
            if (!message || !number)
                return;
            if (*number >= tasks::Level::Warning)
                writeError(*message);
            else
                write(*message);
        });
    // The remount and the console takeover come before the daemon is started. On false,
    // terminate() has already been called, so the rest of the launch is skipped.
    if (minimalSystem() && !prepareMinimalSystem())
        return;
    QMCLIApplication::applicationWillFinishLaunching();
    m_mediaErrors = NotificationCenter::defaultCenter().addObserver(
        media::kMediaOpFailure, [this](const Notification &n) { mediaError(n); });

    Defaults own(kShellDefaultsDomain);
    own.registerDefaults({{"log_level", Value(0)}});
    // emplace() leaves existing keys alone: if the external resources hold a "log_level", that one
    // wins over the shell's own.
    for (const auto &[key, value] : own.dictionaryRepresentation())
        settings.emplace(key, value);

    HelperLaunchConfig config;
    config.productBundle = [this] {
        auto bundle = korvaneBundle();
        return bundle ? bundle->bundlePath() : std::string();
    };
    config.sharedSupportFolder = sharedApplicationSupportPath();
    std::vector<std::string> args;
    if (minimalSystem())
        args.push_back("-s");
    const int launched
        = launchHelperWithArgs(paths::join(sharedApplicationSupportPath(), "korvaned"),
                               args,
                               std::make_shared<IgnoringDelegate>(),
                               minimalSystem(),
                               config);
    if (launched != 0) {
        writeError("Proxy launch failed (" + std::to_string(launched) + ").");
        terminate(1);
        return;
    }
    auto proxy = KRHelperProxy::sharedHelperProxy();
    if (proxy) {
        proxy->setLimitedSystem(minimalSystem());
        proxy->setAlertHandler([this](const std::string &title, const std::string &message) {
            criticalAlertWithTitle(title, message, "OK");
        });
        if (!settings.empty())
            proxy->setPreferences(Value(settings));
    }
    settleMedia();
    // SIGTSTP is observed separately because Ctrl-Z takes the abort path, which does not wait for
    // the task controller's callback.
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT})
        m_signalProxies.push_back(
            addObserverForSignal(sig, std::nullopt, [this](int s) { handleSignal(s); }));
    m_signalProxies.push_back(
        addObserverForSignal(SIGTSTP, std::nullopt, [this](int s) { handleStopSignal(s); }));
}

void KRShellController::applicationDidFinishLaunching()
{
    // The prompt follows the effective user ID, unlike the checks for root's privileges in this
    // class, which use the real one.
    setPrompt(::geteuid() == 0 ? "kr# " : "kr% ");
    setLaunchComplete(true);
    writeError(description());
    QMCLIApplication::applicationDidFinishLaunching();
    // Wraps a member function as a Command action bound to this object, so the records must not be
    // run after the controller is gone.
    auto add = [this](const std::string &name,
                      const std::string &uuid,
                      std::set<std::string> aliases,
                      void (KRShellController::*method)(const std::vector<std::string> &),
                      std::string help,
                      std::vector<std::string> options = {}) {
        registerCommand(name,
                        Command{name,
                                uuid,
                                [this, method](const std::vector<std::string> &words) {
                                    (this->*method)(words);
                                },
                                std::move(aliases),
                                std::move(options),
                                std::move(help)});
    };
    add("defrag",
        "F3123E33-FD3C-4232-8E22-D67A9E507E05",
        {},
        &KRShellController::commandDefrag,
        "Defragment the file system of the given volume; if no disk is given, the startup "
        "volume is assumed.");
    add("info",
        "",
        {},
        &KRShellController::commandInfo,
        "With no arguments, display system information, otherwise display information about the "
        "given disk.",
        {"-l: Display extended information for the given disk."});
    add("list",
        "",
        {},
        &KRShellController::commandList,
        "With no arguments, list all known disks and partitions, otherwise list the partitions "
        "of the given disk.");
    // The alias lets actionHandler() send a playlist's action ID through processCommand() like a
    // typed word. The uuid is the same ID that actionHandler() translates to "repair", so the two
    // must be changed together.
    add("repair",
        "E1DF596A-21AC-4692-B800-E3CDC9BDE195",
        {kExclusiveRepairID},
        &KRShellController::commandRepair,
        "Repair the file system of the given volume; if no disk is given, the startup volume is "
        "assumed.");
    add("scan",
        "09CF171A-391F-4DDD-BAA5-1E35737A3D1E",
        {kExclusiveScanID},
        &KRShellController::commandScan,
        "Check the physical integrity of the given disk; if no disk is given, the startup "
        "volume is assumed.");
    if (minimalSystem()) {
        add("restart", "", {"reboot"}, &KRShellController::commandRestart, "Restart the computer.");
        add("shell", "", {}, &KRShellController::commandShell, "Spawn a system shell.");
    } else {
        add("mount", "", {}, &KRShellController::commandMount, "Mount the given disk.");
        add("unmount", "", {}, &KRShellController::commandUnmount, "Unmount the given disk.");
    }
    // Comes after the registrations because the built-in playlist runs these commands, and because
    // it removes "quit" again.
    if (exclusiveBoot())
        exclusiveBootLaunch();
    // Deferred to the main queue, so the main application's playlist is taken up only after this
    // method has returned and the built-in one has been started.
    Queue::main().async([this] { loadPlaylist(); });
}

// Sources are tried in order and the first hit wins; they are not merged. The user's stored
// settings are consulted only outside the minimal environment, and an empty domain counts as not
// found.
std::optional<Value::Dictionary> KRShellController::externalResources()
{
    if (!minimalSystem()) {
        Defaults korvane("com.quenmoor.Korvane2");
        auto settings = korvane.persistentDomain();
        if (!settings.empty())
            return pruneResources(settings);
    }
    if (auto found = QMCLIApplication::externalResources())
        return found;
    // The snapshot the main application left: read under the playlist's
    // rules (root's own, written by nobody else, no link), else absent.
    if (auto snapshot = loadActionPlaylist(settingsSnapshotPath()))
        return pruneResources(*snapshot);
    return std::nullopt;
}

// Takes the first word after the command that is neither empty nor "-l" and ignores the rest:
// {"info", "-l", "sda1"} gives "sda1". The flag `required` only decides whether a missing name is
// reported; an unknown name is reported either way. Callers can thus return on null without a
// message of their own.
MediaPtr KRShellController::diskArgument(const std::vector<std::string> &words, bool required)
{
    std::string name;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-l" || words[i].empty())
            continue;
        name = words[i];
        break;
    }
    if (name.empty()) {
        if (required)
            writeError("Bad argument: a disk ID is required.");
        return nullptr;
    }
    auto controller = shellMediaController();
    MediaPtr medium = controller ? controller->mediaWithBSDName(name) : nullptr;
    if (!medium)
        writeError("\"" + name + "\" is not a recognized disk ID.");
    else
        settleMedia(medium);
    return medium;
}

// The words must include the command itself, since the searches start at the second element.
// "info" describes the system, "info -l" alone is an error, and "info sda1 -l" gives the long
// form, as the flag may stand anywhere.
void KRShellController::commandInfo(const std::vector<std::string> &words)
{
    const bool longForm = std::find(words.begin() + 1, words.end(), "-l") != words.end();
    const bool named = std::any_of(words.begin() + 1, words.end(), [](const std::string &w) {
        return !w.empty() && w != "-l";
    });
    if (!named) {
        if (longForm) {
            writeError("Bad argument: a disk ID is required for the long form.");
            return;
        }
        write(description() + "\n" + systemDescription() + "\n" + hardwareDescription());
        return;
    }
    MediaPtr medium = diskArgument(words, true);
    if (!medium)
        return;
    if (longForm)
        write(media::detailsForMedia(*medium).text);
    else
        write(media::overviewForMedia(*medium, [this](const media::ExtFSMedia &m) {
                  return isKnownDevice(m);
              }).text);
}

// A medium with a file system shows its name, format and size, with "Unknown" for a missing
// format. Others show content and size, and the content field stays empty if there is none.
std::string KRShellController::listLine(const media::ExtFSMedia &medium) const
{
    std::string description;
    if (medium.hasFileSystem())
        description = medium.displayName() + "; " + medium.volumeFormatName().value_or("Unknown");
    else
        description = medium.content().value_or("");
    return description + "; " + medium.prettySize();
}

void KRShellController::commandList(const std::vector<std::string> &words)
{
    // A named disk is settled by diskArgument() instead, which waits for that disk and its
    // children only.
    if (words.size() <= 1 || words[1].empty())
        settleMedia();
    auto controller = shellMediaController();
    if (!controller)
        return;
    std::vector<MediaPtr> top;
    if (words.size() > 1 && !words[1].empty()) {
        MediaPtr medium = diskArgument(words, true);
        if (!medium)
            return;
        // A partition gets a single line and ends the command; only whole disks go on to the
        // listing with children.
        if (!medium->isWholeDisk()) {
            write("\n" + medium->bsdName() + "; " + listLine(*medium) + "\n");
            return;
        }
        top.push_back(medium);
    } else {
        top = controller->rootMedia();
    }
    auto byName = [](const MediaPtr &a, const MediaPtr &b) {
        return media::compareBSDNames(a->bsdName(), b->bsdName()) < 0;
    };
    std::sort(top.begin(), top.end(), byName);
    // The listing is collected and written in one call, so that other output cannot land between
    // its lines.
    std::string text = "\n";
    for (const auto &medium : top) {
        text += medium->bsdName() + " (" + medium->ioRegistryName() + "); " + listLine(*medium)
                + "\n";
        // This is a copy, so sorting it leaves the medium's own list untouched.
        auto children = medium->children();
        std::sort(children.begin(), children.end(), byName);
        for (const auto &child : children)
            text += "\t" + child->bsdName() + "; " + listLine(*child) + "\n";
    }
    if (MediaPtr boot = bootVolume())
        text += boot->bsdName() + " is the current startup volume.\n";
    write(text);
}

void KRShellController::queueTask(const std::shared_ptr<tasks::KRTask> &task,
                                  const std::string &word,
                                  KRShellTaskMonitor::Kind kind)
{
    // The command word and the monitor are attached before the task is added, because it may start
    // as soon as runNextTask() is called.
    task->setValueForKey(kTaskCommandKey, Value(word));
    KRShellTaskMonitor::monitorForTask(task, *this, kind);
    m_taskMaster->addTask(task);
    m_taskMaster->runNextTask();
}

void KRShellController::commandRepair(const std::vector<std::string> &words)
{
    // Without an argument the startup volume is used. diskArgument() reports its own failures, so
    // the message below is for the case of no argument and no startup volume, and a bad name is
    // not reported twice.
    MediaPtr medium = words.size() > 1 ? diskArgument(words, true) : bootVolume();
    if (!medium) {
        if (words.size() <= 1)
            writeError("Bad argument: a disk ID is required.");
        return;
    }
    auto task = KRRepairTask::taskWithMedia(medium);
    if (!task) {
        writeError(medium->displayName() + " cannot be repaired.");
        return;
    }
    queueTask(task, words[0], KRShellTaskMonitor::Kind::Repair);
}

void KRShellController::commandScan(const std::vector<std::string> &words)
{
    MediaPtr medium = words.size() > 1 ? diskArgument(words, true) : bootVolume();
    if (!medium) {
        if (words.size() <= 1)
            writeError("Bad argument: a disk ID is required.");
        return;
    }
    auto task = KRScanTask::taskWithMedia(medium);
    if (!task) {
        writeError(medium->displayName() + " cannot be checked.");
        return;
    }
    // The action ID is kept as the first word to tell a playlist's scan from a typed one:
    // {kExclusiveScanID, "sda1"} sets the boot zone check, {"scan", "sda1"} does not.
    if (words[0] == kExclusiveScanID || words[0] == kExclusiveRepairID)
        task->bootZoneCheck = true;
    queueTask(task, words[0], KRShellTaskMonitor::Kind::Plain);
}

void KRShellController::commandDefrag(const std::vector<std::string> &words)
{
    // The medium is chosen as in commandRepair(): {"defrag"} takes the startup volume, {"defrag",
    // "sda1"} the named one.
    MediaPtr medium = words.size() > 1 ? diskArgument(words, true) : bootVolume();
    if (!medium) {
        if (words.size() <= 1)
            writeError("Bad argument: a disk ID is required.");
        return;
    }
    auto task = KRDefragTask::taskWithMedia(medium);
    if (!task) {
        writeError(medium->displayName() + " cannot be defragmented.");
        return;
    }
    queueTask(task, words[0], KRShellTaskMonitor::Kind::Defrag);
}

void KRShellController::commandMount(const std::vector<std::string> &words)
{
    MediaPtr medium = diskArgument(words, true);
    if (!medium)
        return;
    auto controller = shellMediaController();
    if (!controller || controller->mount(medium) != 0) {
        writeError(medium->displayName() + " failed to mount.");
        return;
    }
    // Lets the event loop handle what the mount has set off before the command returns.
    waitInEventLoopFor(0.2);
}

void KRShellController::commandUnmount(const std::vector<std::string> &words)
{
    MediaPtr medium = diskArgument(words, true);
    if (!medium)
        return;
    // Checked before any unmounting begins, so a refusal leaves the volume as it was.
    if (MediaPtr boot = bootVolume(); boot && boot->isEqual(*medium)) {
        writeError("The startup volume cannot be unmounted.");
        return;
    }
    tools::UnmountAllOptions options;
    options.force = minimalSystem();
    options.controller = shellMediaController();
    tools::KRUnmountAllController::unmountAllWithMedia(medium, {}, options);
    waitInEventLoopFor(0.2);
}

// Common end of the signal paths. Ctrl-C outside an exclusive boot, with `tasksEnded` true, keeps
// the shell running. Other cases quit, except that root in an exclusive boot gets autorestart(),
// which declines while tasks are queued and otherwise restarts after 10 s.
void KRShellController::afterSignal(int signal, bool tasksEnded)
{
    if (!(tasksEnded && signal == SIGINT && !exclusiveBoot())) {
        if (!exclusiveBoot() || ::getuid() != 0)
            terminate(0);
        else
            autorestart(nullptr, nullptr);
    }
    // Balances the disableInput() and disableSignals() of the handler that led here. Input is
    // counted, so a path that skipped this would leave the shell deaf to commands.
    enableInput();
    enableSignals();
}

// Input and signals stay off until the task controller calls back, so a second Ctrl-C cannot start
// another cancellation in between.
void KRShellController::handleSignal(int signal)
{
    disableInput();
    disableSignals();
    writeError("\nCanceling tasks...");
    m_taskMaster->terminateTasks(
        [this, signal](tasks::KRTaskController &, bool ended) { afterSignal(signal, ended); });
}

// Quitting would leave an exclusive boot without its restart, so for root the end of input is
// treated like Ctrl-C.
void KRShellController::endOfInput()
{
    if (!exclusiveBoot() || ::getuid() != 0) {
        QMCLIApplication::endOfInput();
        return;
    }
    // Input at its end keeps reporting end of file, so reading must stop before the tasks are
    // canceled, or this method could be entered again.
    stopReadingInput();
    handleSignal(SIGINT);
}

// Ctrl-Z does not suspend the shell. The tasks get one second of event loop to end, with no
// callback awaited, and passing false makes afterSignal() quit or try the restart in either case.
void KRShellController::handleStopSignal(int)
{
    disableInput();
    disableSignals();
    writeError("\nAborting tasks...");
    m_taskMaster->terminateTasks();
    waitInEventLoopFor(1.0);
    afterSignal(SIGTSTP, false);
}

} // namespace kr::shell
