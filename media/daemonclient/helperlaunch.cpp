/*
 * Brings a client to a working daemon connection and keeps what the process shares about it: the
 * connection, the daemon's process id and the latest configuration. A launch passes a guard,
 * optionally checks system files, drops the old connection, then probes the socket, starts the
 * daemon if it may, and introduces itself. The connection is published once the process id and the
 * installed files have been checked, and then the log sink and KRHelperProxy are attached to it. A
 * failure leaves through one cleanup step, which undoes the launch and opens the guard. The
 * installer-helper functions at the end turn a callback-driven job into a blocking call.
 */
#include "media/daemonclient/helperlaunch.h"

#include "framework/application.h"
#include "framework/ipc/smjobclient.h"
#include "framework/product/productlogger.h"
#include "framework/spawner.h"
#include "media/daemonclient/helperproxy.h"
#include "media/daemonclient/helpersettings.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/runloop.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr {

namespace {

// One per process. `mutex` guards `connection`; `pid` and `guard` are atomic because they are read
// and written without it. `guard` is 1 while a launch runs, and `config` is replaced at the start
// of each launch that gets past the guard.
struct LaunchState
{
    std::mutex mutex;
    std::shared_ptr<HelperConnection> connection;
    HelperLaunchConfig config;
    std::atomic<pid_t> pid{-1};
    std::atomic<int> guard{0};
};

// Allocated once and not destroyed, so threads that still run while the process exits find a valid
// mutex and connection slot.
LaunchState &state()
{
    static LaunchState *s = new LaunchState;
    return *s;
}

// On an application's main thread this runs the event loop, so other handlers can run inside the
// wait, even one that asks for another launch. Code around a pause() must therefore not hold a
// lock such handlers need; the launch guard turns a nested launch away.
void pause(double seconds)
{
    if (QMApp() && RunLoop::isMainThread())
        QMApp()->waitInEventLoopFor(seconds);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// One call of the launch. On an application's main thread the call waits
// on a thread of its own while the event loop runs, so that a daemon slow to
// answer holds neither the program's signals (the end of the session) nor
// its other work; elsewhere it waits where it is.
Result<Value> launchCall(const std::shared_ptr<HelperConnection> &conn,
                         const std::string &op,
                         Value::Array args,
                         std::chrono::milliseconds timeout)
{
    // Without an application object, or off the main thread, there is no event loop to keep alive,
    // so the plain blocking call is enough.
    if (!QMApp() || !RunLoop::isMainThread())
        return conn->call(op, std::move(args), timeout);
    // Shared by the waiting loop and the detached thread. The shared pointer keeps it alive for
    // whichever of the two finishes last; `result` stays empty until the call has ended, and
    // `mutex` guards it.
    struct Outcome
    {
        std::mutex mutex;
        std::optional<Result<Value>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    // Detached: should the program end during the wait, the call ends by
    // itself (answered, timed out or the connection gone) holding only
    // what it shares here.
    std::thread([conn, op, args = std::move(args), timeout, outcome]() mutable {
        Result<Value> result = conn->call(op, std::move(args), timeout);
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
    }).detach();
    // Looks every 20 ms. The loop has no limit of its own: it relies on the call ending with an
    // answer or an error within `timeout`. The lock is released before pause(), otherwise the
    // thread could not store its result.
    for (;;) {
        {
            std::lock_guard lock(outcome->mutex);
            if (outcome->result)
                return std::move(*outcome->result);
        }
        pause(0.02);
    }
}

// The configuration's own log function comes first, then the application's log; with neither, the
// line is dropped.
void logLine(const HelperLaunchConfig &config, const std::string &line)
{
    if (config.log)
        config.log(line);
    else if (QMApp())
        QMApp()->log(line);
}

// Names come in directory order, hidden entries and subfolders included. A folder that can't be
// opened gives an empty list, the same as an empty folder.
std::vector<std::string> folderEntries(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

bool isAuthenticationFailure(const Error &error)
{
    return helperExceptionName(error) == HelperException::FailedAuthentication;
}

// Whether a failed introduction means the daemon at the socket went away
// under it: the socket no longer took the connection, or the connection
// ended before an answer (no refusal).
bool isGoneDaemon(const Error &error)
{
    return helperExceptionName(error) == HelperException::ConnectionDied
           || error.isPosix(ECONNREFUSED) || error.isPosix(ENOENT);
}

// Connects and introduces the client; the result code of the introduction.
// `gone` tells whether the daemon went away during it.
int introduce(std::shared_ptr<HelperConnection> &conn,
              const std::string &socketPath,
              const std::string &bundlePath,
              const HelperLaunchConfig &config,
              bool *gone)
{
    *gone = false;
    // `conn` is set before the introduction is sent, so that after a failed call the connection is
    // still there to be closed, here or by the launcher. When connecting itself fails, `conn` is
    // left as it was.
    auto attempt = [&](std::unique_ptr<KRVeritasNexus> auth) -> Result<Value> {
        auto c = HelperConnection::connect(socketPath, std::move(auth));
        if (!c)
            return c.error();
        conn = *c;
        return launchCall(conn, "setUIProxy:bundlePath:", {Value(bundlePath)}, config.callTimeout);
    };
    auto introduced = attempt(KRVeritasNexus::copyAuthenticator());
    // A refusal of the authentication alone earns the second attempt; a time-out or a lost
    // connection would not be cured by another digest. The first connection is closed and cleared
    // beforehand, so a second attempt that can't even connect leaves `conn` empty.
    if (!introduced && isAuthenticationFailure(introduced.error())) {
        // A daemon of another release: once more with the older digest.
        if (conn)
            conn->close();
        conn.reset();
        introduced = attempt(KRVeritasNexus::copyObsoleteAuthenticator());
    }
    // Judged on the last attempt made. A failure gives -6 in either case, and `gone` is what lets
    // the launcher choose between giving up and looking again.
    if (!introduced) {
        *gone = isGoneDaemon(introduced.error());
        logLine(config, "launchHelperWithArgs::1 Exception: " + introduced.error().message);
        return -6;
    }
    return 0;
}

// The product logger's way into the daemon's log: one-way
// "logWithLevel:msg:" over the connection. A send that fails throws, so the
// logger writes the line locally instead.
class ConnectionLogSink : public DaemonLogSink
{
public:
    explicit ConnectionLogSink(std::weak_ptr<HelperConnection> connection)
        : m_connection(std::move(connection))
    {}

    void logWithLevel(int level, const std::string &message) override
    {
        auto connection = m_connection.lock();
        if (!connection)
            throw std::runtime_error("no daemon connection");
        if (auto sent = connection->sendOneWay("logWithLevel:msg:", {Value(level), Value(message)});
            !sent)
            throw std::runtime_error(sent.error().message);
    }

private:
    // Weak, because the process-wide logger holds the sink: a strong pointer would keep a dropped
    // connection alive for as long as the sink is set.
    std::weak_ptr<HelperConnection> m_connection;
};

} // namespace

// The counter keeps identifiers apart when a new object gets the address of a deleted one: the
// same address may give "0x5581c0_3" and later "0x5581c0_9". The increment comes first, so numbers
// start at 1. Sixty-four bytes hold a 64-bit address, the underscore and up to 20 digits.
std::string makeDelegateID(const void *object)
{
    static std::atomic<unsigned long long> counter{0};
    char text[64];
    std::snprintf(text, sizeof(text), "%p_%llu", object, ++counter);
    return text;
}

std::shared_ptr<HelperConnection> helperRootProxy()
{
    std::lock_guard lock(state().mutex);
    return state().connection;
}

void releaseHelperRootProxy()
{
    // The connection is moved out under the lock and closed after it, so that whatever close()
    // sets off can take the mutex again. A second call finds the slot empty and does nothing. The
    // log sink is removed before the close, so later log lines are not sent to a closing
    // connection.
    std::shared_ptr<HelperConnection> old;
    {
        std::lock_guard lock(state().mutex);
        old = std::move(state().connection);
    }
    if (old) {
        KRLogger::shared().setDaemonSink(nullptr);
        old->close();
    }
}

pid_t helperProcessId()
{
    return state().pid.load();
}

const HelperLaunchConfig &lastHelperLaunchConfig()
{
    return state().config;
}

std::vector<std::pair<std::string, mode_t>> defaultSystemFiles()
{
    return {{"/usr/bin/env", 0555}, {"/usr/bin/perl", 0555}, {"/usr/bin/systemctl", 0555}};
}

// Stops at the first file that fails, so one call adds at most one path to `badNames`.
int checkSystemFiles(std::vector<std::string> *badNames,
                     const std::vector<std::pair<std::string, mode_t>> &files)
{
    auto fail = [&](int code, const std::string &path) {
        if (badNames)
            badNames->push_back(path);
        return code;
    };
    for (const auto &[path, mode] : files) {
        struct stat st
        {};
        if (::stat(path.c_str(), &st) != 0) {
            std::fprintf(stderr, "%s does not exist\n", path.c_str());
            return fail(23, path);
        }
        // Each bit in `mode` must be present and extra bits are allowed. With 0555, a file of 0755
        // passes (0755 & 0555 = 0555), while 0711 fails (0711 & 0555 = 0511) and gives 1.
        if ((st.st_mode & mode) != mode) {
            std::fprintf(stderr,
                         "%s has invalid perms %o\n",
                         path.c_str(),
                         static_cast<unsigned>(st.st_mode & 07777));
            return fail(1, path);
        }
        char head[512] = {};
        // Stays 0 when the file can't be opened or read; both tests below then fail and the file
        // is reported as 85.
        size_t got = 0;
        if (auto fd = openFile(path, O_RDONLY)) {
            auto n = readFull(fd->get(), head, sizeof(head));
            got = n ? *n : 0;
        }
        // The literal is split because a hex escape takes as many hex digits as follow: in one
        // piece, the E of "ELF" would become part of the escape.
        const bool elf = got >= 4
                         && std::memcmp(head,
                                        "\x7f"
                                        "ELF",
                                        4)
                                == 0;
        // The slash belongs to the test, so "#!/bin/sh" passes while "#! /bin/sh", with a space,
        // does not.
        const bool script = got >= 3 && std::memcmp(head, "#!/", 3) == 0;
        if (!S_ISREG(st.st_mode) || (!elf && !script)) {
            std::fprintf(stderr, "%s is not a valid format\n", path.c_str());
            return fail(85, path);
        }
    }
    return 0;
}

int launchHelperWithArgs(const std::string &helperPath,
                         const std::vector<std::string> &args,
                         std::shared_ptr<HelperDelegate> uiObject,
                         bool limitedSystem,
                         const HelperLaunchConfig &config)
{
    LaunchState &s = state();
    // Waits below run the event loop, so a second launch can arrive in the middle of this one. It
    // returns 0 at once, which then means that a launch is under way and not that a connection
    // exists already.
    int expected = 0;
    if (!s.guard.compare_exchange_strong(expected, 1))
        return 0;
    // Stored before the first step that can fail, so a later reconnection has it even if this
    // launch fails. On a reconnection `config` refers to this same object, and the assignment
    // copies it onto itself.
    s.config = config;
    const std::string socketPath
        = config.socketPath.empty() ? helperSocketPath() : config.socketPath;
    std::shared_ptr<HelperConnection> conn;
    int result = 0;

    // Each return after the guard was taken has to call this with `result` already set: the guard
    // stays at 1 otherwise, and later launches would return 0 without doing anything. With a
    // result of 0 it just opens the guard.
    auto cleanup = [&] {
        if (result != 0) {
            if (conn) {
                (void) conn->sendOneWay("quit", {});
                conn->close();
            }
            releaseHelperRootProxy();
            // The daemon gets 0.2 s to act on "quit" before SIGTERM. waitpid() then collects a
            // child of this process, so that no zombie stays behind; for a process that is not a
            // child it fails with ECHILD, which ends the loop.
            const pid_t pid = s.pid.load();
            if (pid > 0) {
                pause(0.2);
                if (::kill(pid, SIGTERM) == 0) {
                    int status = 0;
                    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                    }
                }
            }
        }
        s.guard.store(0);
    };

    if (config.checkSystemFiles) {
        std::vector<std::string> bad;
        const int code = checkSystemFiles(&bad);
        if (code != 0) {
            // Missing (23) and damaged (85) files raise the alert; wrong permissions (1) end the
            // launch without it.
            if ((code == 23 || code == 85) && config.alert) {
                std::string joined;
                for (const std::string &b : bad)
                    joined += (joined.empty() ? "" : ", ") + b;
                config.alert("System Corruption",
                             bad.size() == 1
                                 ? "The " + joined
                                       + " system file is missing or damaged. Please restore the "
                                         "file from backup, or re-install the system."
                                 : "The following system files are missing or damaged. Please "
                                   "restore the files from backup, or re-install the system. "
                                       + joined);
            }
            // The factor keeps these results apart from small ones such as -57: code 23 gives
            // -1507328, and code 1 gives -65536.
            result = -(code * 65536);
            cleanup();
            return result;
        }
    }

    // From here until the new connection is published helperRootProxy() is empty, so the process
    // query answers from its local source and log lines stay in this process.
    releaseHelperRootProxy();
    int ticks = 0;
    std::string bundle;
    // A daemon killed a moment ago may still take connections while it
    // exits, and end them unanswered: the launcher looks again (0.1 s apart,
    // `polls` times at most) until a new daemon, started here or by the init
    // system, answers.
    for (int looks = 0;; ++looks) {
        bool started = false;
        // A probe that tells whether something accepts connections; the introduction below opens a
        // connection of its own.
        if (!ipcsocket::connectTo(socketPath)) {
            // Only root can start the daemon; others rely on the init system.
            if (::geteuid() != 0) {
                bool found = false;
                for (int i = 0; config.waitForSocketWhenNotRoot && i < config.polls && !found;
                     ++i) {
                    pause(0.1);
                    ++ticks;
                    found = static_cast<bool>(ipcsocket::connectTo(socketPath));
                }
                if (!found) {
                    result = -57;
                    cleanup();
                    return result;
                }
            } else {
                // `argvText` owns the characters that `argv` points into. It must not grow once
                // the pointers are taken, since a reallocation would leave them dangling. The
                // helper's path serves as argv[0], and the list ends with a null pointer.
                std::vector<std::string> argvText{helperPath};
                argvText.insert(argvText.end(), args.begin(), args.end());
                std::vector<char *> argv;
                for (std::string &a : argvText)
                    argv.push_back(a.data());
                argv.push_back(nullptr);
                // Forgets the earlier process first, so that after a failed start cleanup() finds
                // no id and signals nothing.
                s.pid.store(-1);
                pid_t pid = -1;
                const int err = QMSpawnProcess(helperPath.c_str(), argv.data(), 0, &pid, nullptr);
                if (err != 0) {
                    result = err;
                    cleanup();
                    return result;
                }
                s.pid.store(pid);
                started = true;
                bool found = false;
                for (int i = 0; i < config.polls && !found; ++i) {
                    pause(0.1);
                    ++ticks;
                    found = static_cast<bool>(ipcsocket::connectTo(socketPath));
                    // A daemon that ended (74: another one won the socket) ends the wait.
                    int status = 0;
                    // WNOHANG makes this a check without waiting. When it returns the id, the
                    // child has been collected and the number may be reused, so the stored id is
                    // cleared. `started` goes back to false because a daemon that answers now is
                    // not ours, and may be looked for again if it goes away.
                    if (!found && ::waitpid(pid, &status, WNOHANG) == pid) {
                        s.pid.store(-1);
                        started = false;
                        found = static_cast<bool>(ipcsocket::connectTo(socketPath));
                        break;
                    }
                }
                if (!found) {
                    result = -57;
                    cleanup();
                    return result;
                }
                pause(0.2);
            }
        }

        // Asked for on the first round and kept for later ones; an empty answer is tried once more
        // after 0.2 s. If it stays empty outside a limited system, the launch ends with -3, and
        // cleanup() also ends a daemon started above.
        if (bundle.empty() && config.productBundle) {
            bundle = config.productBundle();
            if (bundle.empty()) {
                pause(0.2);
                bundle = config.productBundle();
            }
        }
        if (bundle.empty() && !limitedSystem) {
            result = -3;
            cleanup();
            return result;
        }

        bool gone = false;
        result = introduce(conn, socketPath, bundle, config, &gone);
        if (result == 0)
            break;
        // Another round is worth it just for a daemon that was found, not started, and that went
        // away. A refusal would repeat itself, and a daemon started here that ends during its
        // introduction counts as a failure.
        if (!gone || started || looks >= config.polls) {
            cleanup();
            return result;
        }
        // The daemon found at the socket (not one started here) went away.
        if (conn)
            conn->close();
        conn.reset();
        s.pid.store(-1);
        if (looks == 0)
            logLine(config, "The daemon at the socket went away; looking for it again.");
        pause(0.1);
        ++ticks;
    }
    logLine(config, "Resolved vedur connection in " + std::to_string(ticks) + " ticks.");

    // For a daemon that was found at the socket, this is where its process id becomes known. If
    // the call fails, the id of a child started above is still stored, and cleanup() uses it.
    auto pid = launchCall(conn, "getPID", {}, config.callTimeout);
    if (!pid) {
        result = -6;
        cleanup();
        return result;
    }
    s.pid.store(static_cast<pid_t>(pid->toInt64(-1)));

    // The names sent are those in the bundle's folder, so a file that exists just in the installed
    // folder is not part of the request. A failed call counts as a difference and gives -70.
    if (!limitedSystem && !bundle.empty()) {
        const std::string bundleSupport = paths::join(bundle, "Contents/SharedSupport");
        Value::Array names;
        for (const std::string &n : folderEntries(bundleSupport))
            names.emplace_back(n);
        auto same
            = launchCall(conn,
                         "compareFiles:directory1:directory2:",
                         {Value(names), Value(config.sharedSupportFolder), Value(bundleSupport)},
                         config.callTimeout);
        if (!same || !same->toBool()) {
            result = -70;
            cleanup();
            return result;
        }
    }

    {
        // Published before the proxy is set up, because initWithPath() fetches the connection
        // through helperRootProxy(). That function takes the same non-recursive mutex, so the lock
        // has to end with this block.
        std::lock_guard lock(s.mutex);
        s.connection = conn;
    }
    // While connected, the process's log lines go to the daemon's log.
    KRLogger::shared().setDaemonSink(std::make_shared<ConnectionLogSink>(conn));
    KRHelperProxy::initWithPath(helperPath, uiObject);
    result = 0;
    cleanup();
    return result;
}

int runVedurJob(const std::string &service, bool moveToTrash, bool uninstall, std::string *reason)
{
    // Held by shared pointer in the callbacks as well as here, so it outlives whichever side
    // finishes first.
    struct Outcome
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int result = 0;
        std::string reason;
    };
    auto outcome = std::make_shared<Outcome>();
    // Each way through the callbacks has to end here: the wait below has no time limit, so a path
    // without finish() would block the caller for good.
    auto finish = [outcome](int result, std::string why) {
        std::lock_guard lock(outcome->mutex);
        outcome->result = result;
        outcome->reason = std::move(why);
        outcome->finished = true;
        outcome->done.notify_all();
    };
    QMSMJobClient::connectToPrivilegedServiceNamed(
        service, [finish, moveToTrash, uninstall](std::shared_ptr<QMSMJobClient> job, int failure) {
            if (!job) {
                // A dismissed administrator prompt is the user's cancel.
                if (failure == kAuthorizationCanceled)
                    finish(kAuthorizationCanceled,
                           "The administrator's approval to install the installer helper was "
                           "not given.");
                else
                    finish(57, "The installer helper could not be set up or reached.");
                return;
            }
            // The job connection is let go once the helper has answered.
            auto complete = [finish, job](std::optional<Error> error) mutable {
                if (!error)
                    finish(0, {});
                else if (error->isPosix(72) && error->message.empty())
                    finish(72, "The installer helper did not answer.");
                else if (!error->message.empty())
                    finish(error->code, error->message);
                else if (error->domain == ErrorDomain::Posix)
                    finish(error->code, std::strerror(error->code));
                else
                    finish(error->code, error->domain + " " + std::to_string(error->code) + ".");
                job.reset();
            };
            if (uninstall)
                QMTrustedInstallClient::uninstallUsingJob(job, moveToTrash, complete);
            else
                QMTrustedInstallClient::installUsingJob(job, complete);
        });
    std::unique_lock lock(outcome->mutex);
    // The predicate covers a job that finished before this thread began to wait, as well as
    // spurious wake-ups.
    outcome->done.wait(lock, [&] { return outcome->finished; });
    if (reason)
        *reason = outcome->reason;
    return outcome->result;
}

int installHelperViaVedur(std::string *reason)
{
    return runVedurJob("com.quenmoor.Korvane.vedur", false, false, reason);
}

int uninstallHelperViaVedur(bool moveToTrash, std::string *reason)
{
    return runVedurJob("com.quenmoor.Korvane.vedur", moveToTrash, true, reason);
}

} // namespace kr
