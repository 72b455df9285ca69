// KRShellController in the minimal environment: the console taken over, the
// startup volume remounted read-only, the built-in and the main
// application's playlists played, the system's single-user login offered,
// and the computer restarted when the work is done, after the startup
// volume's marker was written with krfs.

#include "framework/product/minimalsystem.h"

#include "media/daemonclient/helperproxy.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "shell/shellcontroller.h"
#include "tools/krfs/volumemarker.h"

#include <cerrno>
#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kr::shell {

using media::MediaPtr;
using tasks::TaskPtr;

namespace {

// Runs a program to its end: its exit status, 22 when a signal ended it,
// the negated error number when it could not be started.
int runAndWait(const std::vector<std::string> &argv, bool quiet)
{
    SpawnOptions options;
    options.argv = argv;
    if (quiet) {
        options.stdinMode = ChildIo::Null;
        options.stdoutMode = ChildIo::Null;
        options.stderrMode = ChildIo::Null;
    }
    auto child = spawnProcess(options);
    if (!child)
        return -(child.error().code ? child.error().code : EIO);
    auto status = waitForExit(child->pid);
    if (!status)
        return -EIO;
    return status->signaled ? 22 : status->code;
}

bool startupVolumeReadOnly()
{
    struct statvfs fs
    {};
    return ::statvfs("/", &fs) == 0 && (fs.f_flag & ST_RDONLY);
}

// Whether process 1 is systemd, which must be asked to restart (a signal
// makes it re-execute itself and stay up).
bool initIsSystemd()
{
    auto comm = readFileText("/proc/1/comm");
    return comm && (*comm == "systemd\n" || *comm == "systemd");
}

} // namespace

// The keyboards among the input devices of sysfs: those whose key bitmap
// has the keys Esc to S (bits 1 to 31 of its lowest word) set, as udev
// counts them.
int countKeyboards(const std::string &inputClassFolder)
{
    DIR *folder = ::opendir(inputClassFolder.c_str());
    if (!folder)
        return 0;
    int count = 0;
    while (dirent *entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind("input", 0) != 0)
            continue;
        auto bits = readFileText(paths::join(inputClassFolder, name + "/capabilities/key"));
        if (!bits)
            continue;
        std::string text = *bits;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        const size_t space = text.rfind(' ');
        const std::string lowest = space == std::string::npos ? text : text.substr(space + 1);
        errno = 0;
        char *end = nullptr;
        const unsigned long long word = std::strtoull(lowest.c_str(), &end, 16);
        if (errno != 0 || end == lowest.c_str() || *end != '\0')
            continue;
        if ((word & 0xFFFFFFFEull) == 0xFFFFFFFEull)
            ++count;
    }
    ::closedir(folder);
    return count;
}

void KRShellController::takeOverConsole()
{
    // A session of our own whose controlling terminal is the console; other
    // users of the console are hung up (we ignore the hang-up ourselves),
    // then the console is opened afresh for input, output and errors.
    ::setsid();
    int fd = ::open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0)
        return;
    ::ioctl(fd, TIOCSCTTY, 1);
    struct sigaction ignore
    {};
    struct sigaction old
    {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &old);
    ::vhangup();
    ::sigaction(SIGHUP, &old, nullptr);
    ::close(fd);
    fd = ::open("/dev/console", O_RDWR);
    if (fd < 0)
        return;
    ::ioctl(fd, TIOCSCTTY, 1);
    for (int std = 0; std <= 2; ++std)
        ::dup2(fd, std);
    if (fd > 2)
        ::close(fd);
}

bool KRShellController::prepareMinimalSystem()
{
    if (::isatty(0) != 1)
        takeOverConsole();
    write("\nQuenmoor Korvane\n");
    write("Press the 'control' and 'c' keys at the same time (ctrl-c) while a task is running to "
          "cancel it.");
    write("Press the 'control' and 'z' keys at the same time (ctrl-z) to abort and restart.");
    if (countKeyboards(paths::systemPath("/sys/class/input")) == 0)
        write("Warning: a keyboard could not be found, please attach a USB keyboard.");
    if (!exclusiveBoot() || ::getuid() != 0)
        return true;

    // The main application's playlist is read now and the environment taken
    // down before the volume turns read-only, so that the next start is an
    // ordinary one whatever happens here; the playlist still plays later.
    m_playlist = loadActionPlaylist(actionPlaylistPath());
    teardownMinimalSystem();

    if (!startupVolumeReadOnly()) {
        write("The system is being prepared for exclusive access. This may take a few minutes.");
        const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root >= 0) {
            ::syncfs(root);
            ::close(root);
        }
        waitForOutput();
        m_shellOut.store(true);
        const int status = runAndWait({"mount", "-o", "remount,ro", "/"}, true);
        m_shellOut.store(false);
        // A start failure shows its negated error number, a signal 22.
        if (status != 0) {
            writeError("Exclusive access could not be obtained; exiting (" + std::to_string(status)
                       + ").");
            terminate(1);
            return false;
        }
    }
    write("Exclusive access obtained.");
    return true;
}

void KRShellController::exclusiveBootLaunch()
{
    registerCommand("quit", std::nullopt);
    disableInput();
    waitInEventLoopFor(2.0);
    playbackActionPlaylist(Value::Dictionary{
        {"pid", Value(kExclusiveRepairID)},
        {"actions", Value::array({Value(kExclusiveScanID), Value(kExclusiveRepairID)})}});
    enableInput();
}

void KRShellController::loadPlaylist()
{
    if (!exclusiveBoot())
        return;
    disableInput();
    if (!m_playlist || !playbackActionPlaylist(*m_playlist)) {
        writeError("The specified playlist is invalid.");
        autorestart(nullptr, nullptr);
    }
    enableInput();
}

void KRShellController::actionHandler(const Value::Dictionary &action)
{
    auto it = action.find("action");
    if (it == action.end())
        return;
    const std::string id = it->second.toString();
    std::string word;
    if (id == "F3123E33-FD3C-4232-8E22-D67A9E507E05")
        word = "defrag";
    else if (id == "E1DF596A-21AC-4692-B800-E3CDC9BDE195")
        word = "repair";
    else if (id == kExclusiveScanID || id == kExclusiveRepairID)
        word = id;
    else
        return;
    MediaPtr boot = bootVolume();
    std::vector<std::string> words{word};
    if (boot)
        words.push_back(boot->bsdName());
    processCommand(words);
}

bool restartIsDue(const TaskPtr &task,
                  const MediaPtr &medium,
                  bool queueHoldsTasks,
                  const MediaPtr &startupVolume)
{
    bool failed = false;
    MediaPtr on = medium;
    if (task) {
        failed = (isExclusiveBootTask(*task) && task->hasError() && !task->acked())
                 || task->canceled();
        on = task->media();
    }
    if (queueHoldsTasks && !failed)
        return false;
    if (on && (!startupVolume || !startupVolume->isEqual(*on)))
        return false;
    return true;
}

void KRShellController::autorestart(const TaskPtr &task, const MediaPtr &medium)
{
    if (!exclusiveBoot() || m_restartPending)
        return;
    if (!restartIsDue(task, medium, !m_taskMaster->tasks().empty(), bootVolume()))
        return;
    m_restartPending = true;
    Queue::main().after(std::chrono::seconds(10), [this] {
        m_restartPending = false;
        commandRestart({});
    });
}

void KRShellController::commandRestart(const std::vector<std::string> &)
{
    if (!minimalSystem() || ::getuid() != 0)
        return;
    disableInput();
    write("Restarting...");
    waitInEventLoopFor(2.0);
    disableSignals();
    commandSetMarker({});
    waitForOutput();
    bool restarting = false;
    if (initIsSystemd()) {
        restarting = runAndWait({"systemctl", "reboot"}, true) == 0;
    } else {
        ::sync();
        restarting = ::reboot(RB_AUTOBOOT) == 0;
    }
    if (!restarting) {
        enableInput();
        enableSignals();
        return;
    }
    if (auto proxy = KRHelperProxy::sharedHelperProxy())
        proxy->quit();
}

void KRShellController::commandSetMarker(const std::vector<std::string> &)
{
    if (!exclusiveBoot() || ::getuid() != 0)
        return;
    int result = runAndWait({paths::join(sharedApplicationSupportPath(), "krfs"),
                             "-M",
                             krfs::kVolumeMarkerGuardText,
                             "/"},
                            false);
    if (result < 0)
        result = -result;
    if (result != 0) {
        writeError("failed to set boot flag! (" + std::to_string(result) + ")");
        waitInEventLoopFor(10.0);
    }
}

void KRShellController::commandShell(const std::vector<std::string> &)
{
    // The system's single-user login: it asks for root's password before it
    // gives a shell. It shares our terminal; the keys meant for it (Ctrl-C
    // included) reach us too, and are dropped when it has ended.
    SpawnOptions options;
    options.argv = {paths::systemPath("/sbin/sulogin")};
    auto child = spawnProcess(options);
    if (!child)
        return;
    disableInput();
    waitForOutput();
    m_shellOut.store(true);
    (void) waitForExit(child->pid);
    sigset_t keys;
    sigemptyset(&keys);
    for (int signal : {SIGINT, SIGQUIT, SIGTSTP})
        sigaddset(&keys, signal);
    const timespec now{0, 0};
    while (::sigtimedwait(&keys, nullptr, &now) > 0) {
    }
    m_shellOut.store(false);
    enableInput();
}

} // namespace kr::shell
