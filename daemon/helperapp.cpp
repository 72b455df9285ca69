/*
 * Takes the daemon process from its first checks to a listening server. korvanedMain either hands
 * a worker invocation straight to callerWorkMain or passes the guards and lets QMApplicationMain
 * run a KRHelperApp. The launch hooks depend on order: main records m_argv0,
 * applicationWillFinishLaunching opens the log and derives m_daemonDirectory from it, and
 * applicationDidFinishLaunching passes that folder to HelperServer. The server reaches back into
 * the application only through the callbacks set there.
 */
#include "daemon/helperapp.h"

#include "daemon/callerwork.h"
#include "daemon/mountrefusal.h"
#include "daemon/server.h"
#include "framework/logfile.h"
#include "media/daemonclient/helpersettings.h"
#include "media/daemonclient/helpersocket.h"
#include "partition/ptlog.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/queue.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr rlim_t kStackSize = 16 * 1024 * 1024;
constexpr uint64_t kDaemonLogSizeLimit = 8 << 20;

// Only the soft limit changes and it is never lowered. With a soft limit of 8 MiB, an unlimited
// hard limit gives 16 MiB, while a hard limit of 12 MiB gives 12 MiB, since a soft limit above the
// hard one would be rejected. A failure leaves the old limit in place.
void raiseStackLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur >= kStackSize)
        return;
    limit.rlim_cur
        = limit.rlim_max == RLIM_INFINITY ? kStackSize : std::min(kStackSize, limit.rlim_max);
    ::setrlimit(RLIMIT_STACK, &limit);
}

// Best-effort class, highest level: the daemon's own I/O goes first.
void raiseIoPriority()
{
    // The class sits above the 13 level bits, so class 2 with level 0 is passed as 16384. The 0
    // after kWhoProcess stands for the caller itself.
    constexpr int kWhoProcess = 1;
    constexpr int kClassBestEffort = 2;
    constexpr int kClassShift = 13;
    ::syscall(SYS_ioprio_set, kWhoProcess, 0, (kClassBestEffort << kClassShift) | 0);
}

// Environment variables are inherited, so LISTEN_FDS alone could belong to an ancestor. Comparing
// LISTEN_PID with the own pid rules that out.
bool socketHandedOver()
{
    const char *pid = std::getenv("LISTEN_PID");
    return pid && std::strtol(pid, nullptr, 10) == ::getpid() && std::getenv("LISTEN_FDS");
}

bool parentIsClient()
{
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(::getppid()));
    char exe[PATH_MAX];
    // readlink does not terminate its result, so one byte is kept back for the terminator written
    // below.
    const ssize_t n = ::readlink(link, exe, sizeof(exe) - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    // An executable outside a bundle yields "", which matches none of the identifiers.
    const std::string id = bundleIdOfExecutable(exe);
    for (const std::string &client : daemonClientBundleIds())
        if (::strcasecmp(id.c_str(), client.c_str()) == 0)
            return true;
    return false;
}

KRHelperApp *helperApp()
{
    return dynamic_cast<KRHelperApp *>(QMApp());
}

} // namespace

const std::vector<std::string> &daemonClientBundleIds()
{
    static const std::vector<std::string> ids
        = {"com.quenmoor.Korvane2", "com.quenmoor.KRAgent", "com.quenmoor.Korvane.shell"};
    return ids;
}

// The executable must sit exactly two levels below the bundle: "/opt/X.app/Contents/bin/x" leads
// to "/opt/X.app/Contents/Info.plist". A different layout, or a plist that cannot be read or
// decoded, gives "".
std::string bundleIdOfExecutable(const std::string &executable)
{
    // .../X.app/Contents/<folder>/<name>
    const std::string contents = paths::dirName(paths::dirName(executable));
    if (paths::baseName(contents) != "Contents")
        return {};
    auto text = readFileText(paths::join(contents, "Info.plist"));
    if (!text)
        return {};
    auto info = decodePlist(*text);
    if (!info)
        return {};
    return (*info)["CFBundleIdentifier"].toString();
}

// The worker check has to stay first, because a worker must not meet the root and parent guards or
// get its own session.
int korvanedMain(int argc, char **argv)
{
    // The daemon's worker for a client's files (daemon/callerwork.h).
    if (isCallerWorkInvocation(argc, argv))
        return callerWorkMain(argc, argv);
    raiseStackLimit();
    ::setsid();
    raiseIoPriority();
    if (::geteuid() != 0)
        return kExitNotRoot;
    if (!socketHandedOver() && !parentIsClient())
        return kExitWrongParent;
    // Writing to a client that has gone then fails with EPIPE instead of killing the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    return QMApplicationMain([] { return new KRHelperApp; }, argc, argv);
}

std::string KRHelperApp::sharedApplicationSupportPath()
{
    // Empty until applicationWillFinishLaunching has run; callers before that get the base class's
    // folder.
    if (!m_daemonDirectory.empty())
        return m_daemonDirectory;
    return QMApplication::sharedApplicationSupportPath();
}

bool KRHelperApp::minimalSystem()
{
    auto opts = options();
    if (opts && opts->count("s"))
        return true;
    return QMApplication::minimalSystem();
}

int KRHelperApp::main(int argc, char **argv)
{
    // Kept before the base class takes over, since both launch hooks work out the executable's
    // path from it.
    m_argv0 = argc > 0 && argv[0] ? argv[0] : "";
    for (int i = 1; i < argc; ++i)
        if (argv[i] && (std::strcmp(argv[i], "-ide") == 0 || std::strcmp(argv[i], "ide") == 0))
            m_ide = true;
    return QMApplication::main(argc, argv);
}

std::string KRHelperApp::homeDir() const
{
    passwd pw{};
    passwd *found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r returns 0 even when the user has no entry, so found is tested too. pw_dir points
    // into buf and is copied into the returned string before buf is freed.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
        return pw.pw_dir;
    if (const char *home = std::getenv("HOME"))
        return home;
    return "/tmp";
}

void KRHelperApp::setDebugLevel(int level)
{
    qmlog_handle *handle = logHandle();
    if (!handle)
        return;
    // Zero sets the file to level 3. Other values raise it to 15 but leave a level already at 15
    // or above alone.
    if (level == 0)
        QMLogFileSetLevel(handle, 3);
    else if (QMLogFileLevel(handle) <= 14)
        QMLogFileSetLevel(handle, 15);
}

void KRHelperApp::applicationWillFinishLaunching()
{
    // Root's log: readable by root and the daemon's group alone (its members'
    // crash reports carry the previous run's copy), and rotated by size so
    // that no client can fill the disk through it.
    createLogFile("Korvane.log", paths::daemonLogFolder(), QMLogOpenPrivate, kDaemonLogSizeLimit);
    if (const auto group = helpersocket::peerPolicy(HelperSettings::load().allowedGroup).group)
        QMLogFileSetReaderGroup(logHandle(), *group);
    // Without a slash the program was found by name and argv[0] holds no folder, so the real path
    // is asked for. "/opt/k/korvaned" gives the folder "/opt/k".
    std::string exe = m_argv0.find('/') == std::string::npos ? paths::executablePath() : m_argv0;
    if (exe.size() > 1023)
        exe.resize(1023);
    m_daemonDirectory = exe.empty() ? std::string() : paths::dirName(exe);
    const std::vector<std::string> args = arguments();
    // exe and args are captured by value, because the block may run after this method has
    // returned. It only writes diagnostics, so an exception is dropped rather than disturbing the
    // launch.
    Queue::global().async([this, exe, args] {
        try {
            char cwd[1024] = "";
            if (!::getcwd(cwd, sizeof(cwd)))
                cwd[0] = '\0';
            // Zeroed so that a failed stat logs zeros instead of stray memory.
            struct stat st
            {};
            ::stat(exe.c_str(), &st);
            logWithLevelf(3,
                          "cwd: %s\n\texec owner=%d, group=%d, mode=%o, UID=%d, GID=%d, EUID=%d, "
                          "EGID=%d\n",
                          cwd,
                          static_cast<int>(st.st_uid),
                          static_cast<int>(st.st_gid),
                          static_cast<unsigned>(st.st_mode & 07777),
                          static_cast<int>(::getuid()),
                          static_cast<int>(::getgid()),
                          static_cast<int>(::geteuid()),
                          static_cast<int>(::getegid()));
            if (args.size() > 1) {
                std::string joined;
                for (size_t i = 1; i < args.size(); ++i)
                    joined += (i > 1 ? "\n\t" : "") + args[i];
                logWithLevel(3, "args:\n\t" + joined);
            }
        } catch (...) {
        }
    });
    QMApplication::applicationWillFinishLaunching();
    (void) sharedApplicationSupportPath();
}

void KRHelperApp::applicationDidFinishLaunching()
{
    HelperServer::Options options;
    options.supportFolder = sharedApplicationSupportPath();
    options.execPath = m_argv0.find('/') == std::string::npos ? paths::executablePath() : m_argv0;
    options.minimalSystem = minimalSystem();
    // The callbacks look the application up on each call and do nothing when there is none.
    options.quit = [] {
        if (QMApp())
            QMApp()->terminate(0);
    };
    options.log = [](unsigned level, const std::string &text) {
        if (QMApp())
            QMApp()->logWithLevel(level, text);
    };
    // Level 3 becomes debug level 0, which puts the file at 3. Another level, say 5, becomes 1 and
    // so raises the file to at least 15.
    options.setLogFileLevel = [](unsigned level) {
        if (auto *app = helperApp())
            app->setDebugLevel(level == 3 ? 0 : 1);
    };
    // A failed start ends the process here, so the cleanup further down runs only in the daemon
    // that got the service. The log is flushed first so that the reason is on disk before the
    // exit.
    if (auto started = HelperServer::shared().start(options); !started) {
        logWithLevelf(1, "Can't register connection %s", kHelperServiceName);
        QMLogFileFlush(logHandle());
        ::sleep(1);
        std::exit(kExitAlreadyRunning);
    }
    logWithLevel(15, "Registered UI connection");
    // The partition library's lines (device opens and their retries) go to
    // the daemon's log.
    partition::setPtLogSink([](const std::string &line) { HelperServer::shared().log(3, line); });
    HelperServer::shared().startShredCleanup();
    // This is the one daemon now: refusals of an earlier one end here.
    clearStaleMountRefusals();
    logWithLevel(3, "Entering run loop");
    QMApplication::applicationDidFinishLaunching();
}

} // namespace kr
