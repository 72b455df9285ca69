/*
 * Answers install and uninstall requests. A request is checked and its manifest read where it
 * arrives; the work then runs on the server's work queue, and the reply goes out from the main
 * queue. A successful install also posts a notification, whose observer writes the product alias;
 * a successful uninstall may move the application to a user's trash. Requests that fail the early
 * checks are answered at once and never reach the work queue.
 */
#include "vedur/requests.h"

#include "framework/ipc/connection.h"
#include "platform/fileio.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/queue.h"
#include "platform/uniquefd.h"
#include "vedur/installer.h"
#include "vedur/jobserver.h"
#include "vedur/vedurlog.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

// `location` tells which check failed: 20 or 58 for the URL and 23 or 61 for the folder, for
// install and uninstall in turn. For 20 the text is "nil @ 20!", given both as the message and as
// the failure reason.
Error takeInFailure(int location)
{
    const std::string reason = "nil @ " + std::to_string(location) + "!";
    Error e = Error::make(kURLErrorDomain, -1015, reason);
    e.info["NSLocalizedFailureReasonErrorKey"] = reason;
    return e;
}

// The bundle named by the request: a folder, by its canonical path.
std::optional<std::string>
requestedBundle(const QMIPCMessage &request, int noURL, int noBundle, std::optional<Error> &failure)
{
    const Value &url = request.objectForKey(kURLKey);
    std::optional<std::string> path;
    // A value that is not a string and a URL that is not a file URL end alike, with no path.
    if (url.isString())
        path = pathForFileURL(url.asString());
    if (!path) {
        failure = takeInFailure(noURL);
        return std::nullopt;
    }
    char resolved[PATH_MAX];
    struct stat st;
    // realpath removes links and ".." from the path and fails when nothing is there. Later steps,
    // the move to the trash included, therefore act on the real folder and not on a link to it.
    if (!::realpath(path->c_str(), resolved) || ::stat(resolved, &st) != 0
        || !S_ISDIR(st.st_mode)) {
        failure = takeInFailure(noBundle);
        return std::nullopt;
    }
    return std::string(resolved);
}

// Why the bundle has no usable manifest: none there (ENOENT), or one that
// is a link, unreadable or not a property list (EINVAL).
Error unusableManifest(const std::string &bundle)
{
    const std::string manifest = QMTrustedInstaller::manifestPathInBundle(bundle);
    struct stat st;
    // lstat, so a link whose target is gone still counts as present and gives EINVAL. errno is
    // looked at only after lstat has failed.
    const bool missing = ::lstat(manifest.c_str(), &st) != 0 && errno == ENOENT;
    Error e = missing ? Error::posix(ENOENT, "The application holds no install manifest.", manifest)
                      : Error::posix(
                          EINVAL, "The application's install manifest cannot be read.", manifest);
    e.info[kFailingURLKey] = fileURLForPath(manifest);
    return e;
}

void answer(const QMIPCConnection::Ptr &connection, const QMIPCMessage::Ptr &reply)
{
    if (connection)
        connection->sendMessage(*reply);
}

// Each way out of here must send the reply, or the client waits for its time-out. `install` picks
// the operation and also the location numbers used in errors.
void handle(QMSMJobServer &server, const QMIPCMessage::Ptr &request, bool install)
{
    QMIPCMessage::Ptr reply = QMIPCMessage::replyToMessage(*request, kResponseType);
    QMIPCConnection::Ptr connection = request->connection();
    std::optional<Error> failure;
    std::optional<std::string> bundle
        = requestedBundle(*request, install ? 20 : 58, install ? 23 : 61, failure);
    if (!bundle) {
        reply->setError(*failure);
        answer(connection, reply);
        if (install)
            vedurLogf(1,
                      "%s::%u Exception: %s Backtrace: ()",
                      "QMTrustedInstallHandleInstall",
                      96u,
                      failure->message.c_str());
        return;
    }
    // Shared ownership lets the queued block keep the installer after this function has returned.
    std::shared_ptr<QMTrustedInstaller> installer
        = QMTrustedInstaller::installerWithBundle(*bundle);
    if (!installer) {
        // Answered at once, so the application can say why instead of
        // waiting out its time-out.
        vedurLogf(1, "No usable manifest in %s", bundle->c_str());
        reply->setError(unusableManifest(*bundle));
        answer(connection, reply);
        return;
    }
    installer->setInstallRoot(paths::rootPrefix());
    installer->setUserDatabase(server.users());
    // The flag counts for uninstalls only. It and the peer are read now because the block does not
    // capture the request.
    const bool moveHost = !install && request->objectForKey(kUninstallHostKey).toBool();
    const std::optional<QMIPCPeerCredentials> peer = request->peerCredentials();
    server.workBegan();
    server.workQueue().async(
        [&server, installer, install, moveHost, peer, bundle = *bundle, reply, connection] {
            std::optional<Error> error = install ? installer->install() : installer->uninstall();
            if (error) {
                reply->setError(*error);
            } else if (moveHost && peer) {
                if (std::optional<QMUserRecord> user
                    = server.users()->userWithID(consoleUser(peer->uid)))
                    moveToTrash(bundle, *user);
            }
            // The installed notification goes out on the main queue before the reply.
            Queue::main().async([&server, install, ok = !error, bundle, reply, connection] {
                if (install && ok) {
                    // An exception from an observer must not skip the two calls below: the client
                    // would get no answer and the running count would never fall.
                    try {
                        NotificationCenter::defaultCenter().post(
                            kInstallDidInstallNotification, {}, {{kURLKey, std::any(bundle)}});
                    } catch (const std::exception &e) {
                        vedurLogf(1, "Exception @ %u: %s Backtrace: ()", 140u, e.what());
                    }
                }
                answer(connection, reply);
                // After the answer, so that the idle check cannot end the helper while a reply is
                // still owed.
                server.workEnded();
            });
        });
}

// Makes (when missing) and opens the folder `name` in `parent`, owned by
// `user` with mode 0700, without following links. An existing one must be a
// folder owned by the user (with `exactMode`, mode 0700 too).
UniqueFd userFolder(int parent, const std::string &name, const QMUserRecord &user, bool exactMode)
{
    // Success means the folder is new, so only a folder made here is given to the user; an
    // existing one keeps its owner and must pass the check below.
    if (::mkdirat(parent, name.c_str(), 0700) == 0)
        (void) ::fchownat(parent, name.c_str(), user.uid, user.gid, AT_SYMLINK_NOFOLLOW);
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // The checks look at the opened descriptor, which is also what the caller gets, so the folder
    // checked is the folder used even if the name is replaced meanwhile. With exactMode a set-id
    // or sticky bit fails too: 01700 is refused.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user.uid
        || (exactMode && (st.st_mode & 07777) != 0700))
        return UniqueFd();
    return fd;
}

std::string percentEncoded(const std::string &path)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // Works on bytes, not characters: a space becomes "%20" and a two-byte UTF-8 letter becomes
    // two escapes. The unsigned type keeps `c >> 4` within 0 to 15.
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("/-._~").find(char(c)) != std::string_view::npos) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool existsAt(int dir, const std::string &name)
{
    struct stat st;
    // Links are not followed, so a dangling link also counts as a name in use.
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// "Korvane 5.02.03 PM.app" for "Korvane.app".
std::string timeStampedName(const std::string &name)
{
    // Only the last dot splits the name, and a leading one does not: ".tool" is all stem and gets
    // the time at its end.
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    // Twelve-hour clock: 0 gives 12 AM, 12 gives 12 PM, 17 gives 5 PM.
    const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    std::snprintf(text,
                  sizeof text,
                  "%d.%02d.%02d %s",
                  hour,
                  local.tm_min,
                  local.tm_sec,
                  local.tm_hour < 12 ? "AM" : "PM");
    return stem + " " + text + ext;
}

} // namespace

void registerTrustedInstallHandlers(QMSMJobServer &server)
{
    // Kept for the life of the process.
    static NotificationCenter::Observer installed = NotificationCenter::defaultCenter().addObserver(
        kInstallDidInstallNotification, [](const Notification &n) {
            auto it = n.userInfo.find(kURLKey);
            if (it != n.userInfo.end())
                if (const auto *bundle = std::any_cast<std::string>(&it->second))
                    QMWriteInstalledAlias(*bundle, paths::sharedSupportFolder());
        });
    // The lambdas hold the server by reference; the server itself stores them.
    server.setHandler([&server](QMIPCMessage::Ptr m) { handle(server, m, true); }, kInstallType);
    server.setHandler([&server](QMIPCMessage::Ptr m) { handle(server, m, false); }, kUninstallType);
}

void QMWriteInstalledAlias(const std::string &bundlePath, const std::string &folder)
{
    paths::writeProductAlias(bundlePath, folder);
}

uid_t consoleUser(uid_t fallback)
{
    Result<std::string> seat = readFileText(paths::systemPath("/run/systemd/seats/seat0"));
    if (!seat)
        return fallback;
    std::istringstream in(*seat);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("ACTIVE_UID=")) {
            // 11 is the length of "ACTIVE_UID=", so "ACTIVE_UID=1000" leaves "1000".
            const std::string digits = line.substr(11);
            // strtoul would turn an empty or wordy value into 0, which is root; such a line is
            // passed over instead.
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
                return uid_t(std::strtoul(digits.c_str(), nullptr, 10));
        }
    }
    return fallback;
}

// Gives the bundle's new path, or none with the bundle still where it was. It picks a trash folder
// on the bundle's own device, writes the info file, then renames the bundle into "files".
std::optional<std::string> moveToTrash(const std::string &bundlePath, const QMUserRecord &user)
{
    struct stat bundle, home;
    if (::lstat(bundlePath.c_str(), &bundle) != 0)
        return std::nullopt;
    UniqueFd trash;
    std::string trashPath;
    // rename cannot cross file systems, so the home trash serves only when home and bundle share a
    // device.
    if (!user.home.empty() && ::stat(user.home.c_str(), &home) == 0
        && home.st_dev == bundle.st_dev) {
        UniqueFd fd(::open(user.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const char *part : {".local", "share", "Trash"}) {
            if (!fd)
                return std::nullopt;
            // Each folder is opened relative to the one before, so no link is followed below the
            // home folder.
            fd = userFolder(fd.get(), part, user, false);
        }
        trash = std::move(fd);
        trashPath = user.home + "/.local/share/Trash";
    } else {
        // The volume's mount point: the highest folder on the bundle's device.
        std::string mount = bundlePath;
        // Climbs while the parent is on the same device. With a disk mounted at /media/disk,
        // /media/disk/Apps/X.app ends at /media/disk, because /media is on another device.
        for (;;) {
            const std::string up = paths::dirName(mount);
            struct stat st;
            if (up == mount || ::stat(up.c_str(), &st) != 0 || st.st_dev != bundle.st_dev)
                break;
            mount = up;
        }
        // The root file system gets no trash folder of its own; the bundle then stays in place.
        if (mount == "/")
            return std::nullopt;
        UniqueFd top(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // For user 1000 this is ".Trash-1000". Unlike the folders under home, it must have mode
        // 0700 exactly.
        const std::string name = ".Trash-" + std::to_string(user.uid);
        if (!top)
            return std::nullopt;
        trash = userFolder(top.get(), name, user, true);
        trashPath = paths::join(mount, name);
    }
    if (!trash)
        return std::nullopt;
    UniqueFd files = userFolder(trash.get(), "files", user, false);
    UniqueFd info = userFolder(trash.get(), "info", user, false);
    if (!files || !info)
        return std::nullopt;

    std::string name = paths::baseName(bundlePath);
    // The item and its info file must share one name, so either being taken calls for the time
    // stamp.
    if (existsAt(files.get(), name) || existsAt(info.get(), name + ".trashinfo"))
        name = timeStampedName(name);
    const std::string infoName = name + ".trashinfo";
    // Made before the move: O_EXCL claims the name, and if it is taken after all, the function
    // gives up with the bundle untouched.
    UniqueFd infoFile(::openat(
        info.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!infoFile)
        return std::nullopt;
    (void) ::fchown(infoFile.get(), user.uid, user.gid);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string text
        = "[Trash Info]\nPath=" + percentEncoded(bundlePath) + "\nDeletionDate=" + date + "\n";
    // The rename is tried only once the info file is fully written. If either step fails the info
    // file is removed, so no record remains for an item that is not there.
    if (!writeFull(infoFile.get(), text.data(), text.size())
        || ::renameat(AT_FDCWD, bundlePath.c_str(), files.get(), name.c_str()) != 0) {
        ::unlinkat(info.get(), infoName.c_str(), 0);
        return std::nullopt;
    }
    return trashPath + "/files/" + name;
}

} // namespace kr
