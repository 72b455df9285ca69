/*
 * Keeps an agent's autostart entry in a home folder, and makes systemd's default target the rescue
 * target, whose service then runs a script copied from the support folder. New content is mostly
 * built under a random temporary name beside its place and renamed over the old, so a reader does
 * not meet it half-written. Helpers hand errors up as Result or Status; the public functions that
 * write log them and answer false. In the minimal environment, a failure that ends the call also
 * runs the teardown.
 */
#include "daemon/sysenv.h"

#include "daemon/server.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/uuid.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

void minsysLog(const std::string &text)
{
    server().log(1, text);
}

std::string errnoText(int code)
{
    return std::strerror(code);
}

// Reads a whole small file from a descriptor.
Result<std::string> readAll(int fd)
{
    std::string text;
    char buf[8192];
    for (;;) {
        auto n = readFull(fd, buf, sizeof buf);
        if (!n)
            return n.error();
        text.append(buf, *n);
        // A count short of the buffer is taken as the end of the file, so a file of exactly 8192
        // bytes needs a second round that reads 0.
        if (*n < sizeof buf)
            return text;
        // Keeps a huge or growing file from filling memory: 128 full chunks make exactly 1 MiB and
        // pass, a 129th full one fails.
        if (text.size() > (1u << 20))
            return Error::posix(EFBIG, "file is too large");
    }
}

// The folder `name` inside `dir`, made with `mode` and given to uid:gid when
// missing; never through a link.
Result<UniqueFd> openOrMakeFolder(int dir, const char *name, mode_t mode, uid_t uid, gid_t gid)
{
    bool made = false;
    // Making first and accepting EEXIST leaves no gap between a check and the making. EEXIST also
    // covers a file or link of that name, which the open below then refuses.
    if (::mkdirat(dir, name, mode) == 0)
        made = true;
    else if (errno != EEXIST)
        return Error::fromErrno("cannot make folder", name);
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Error::fromErrno("cannot open folder", name);
    UniqueFd folder(fd);
    // Only a folder made here changes owner; one that was already there keeps its owner and mode.
    if (made && ::fchown(folder.get(), uid, gid) != 0)
        return Error::fromErrno("cannot give the folder to its user", name);
    return folder;
}

// Opens <home>/.config/autostart without following links; with `make`,
// missing folders are made for uid:gid.
Result<UniqueFd> openAutostartFolder(const std::string &home, bool make, uid_t uid, gid_t gid)
{
    const int h = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (h < 0)
        return Error::fromErrno("cannot open home folder", home);
    UniqueFd homeFd(h);
    // Removal comes this way: a missing folder is an error, nothing is made, and uid and gid go
    // unused.
    if (!make) {
        const int c
            = ::openat(homeFd.get(), ".config", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (c < 0)
            return Error::fromErrno("cannot open folder", ".config");
        UniqueFd config(c);
        const int a
            = ::openat(config.get(), "autostart", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (a < 0)
            return Error::fromErrno("cannot open folder", "autostart");
        return UniqueFd(a);
    }
    auto config = openOrMakeFolder(homeFd.get(), ".config", 0700, uid, gid);
    if (!config)
        return config.error();
    return openOrMakeFolder(config->get(), "autostart", 0755, uid, gid);
}

// Six random bytes become twelve hex digits, so 0x0a 0xff starts the text "0aff". Each snprintf
// also writes a terminator that the next one overwrites; the 13th char holds the last.
std::string randomSuffix()
{
    uint8_t bytes[6];
    randomBytes(bytes, sizeof bytes);
    char text[13];
    for (size_t i = 0; i < sizeof bytes; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

} // namespace

std::string backgroundMonitorEntryText(const std::string &master, const std::string &supportFolder)
{
    constexpr std::string_view kInstalled = "/var/lib/korvane/";
    std::string folder = supportFolder;
    // Trims trailing slashes so that one can be added back, as in kInstalled: "/opt/kr//" becomes
    // "/opt/kr/".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    folder += '/';
    // Spaces, quotes and percent signs have a meaning in an Exec value and no quoting is done
    // here, so a path with one of them gets the master's text unchanged.
    const bool plain = !folder.empty() && folder[0] == '/'
                       && folder.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-")
                              == std::string::npos;
    if (folder == kInstalled || !plain)
        return master;
    std::string out;
    size_t at = 0;
    while (at < master.size()) {
        size_t end = master.find('\n', at);
        end = end == std::string::npos ? master.size() : end + 1;
        std::string line = master.substr(at, end - at);
        // Only the prefix right after the key changes: with the folder "/t/kr/",
        // "Exec=/var/lib/korvane/agent -x" becomes "Exec=/t/kr/agent -x". The slash ending
        // kInstalled keeps a sibling such as /var/lib/korvane2 from matching.
        for (const std::string_view key : {"Exec=", "TryExec="}) {
            if (line.starts_with(std::string(key) + std::string(kInstalled)))
                line.replace(key.size(), kInstalled.size(), folder);
        }
        out += line;
        at = end;
    }
    return out;
}

bool installBackgroundMonitorEntry(const std::string &home,
                                   uid_t uid,
                                   gid_t gid,
                                   const std::string &supportFolder)
{
    if (home.empty()) {
        server().log(1, "user home folder is missing!");
        return false;
    }
    // The master is read before anything is changed, so when that fails the computer-wide entry
    // and the user's own stay as they were.
    const std::string master = paths::join(supportFolder, kBackgroundMonitorEntry);
    auto masterFd = openFile(master, O_RDONLY | O_NOFOLLOW);
    auto read = masterFd ? readAll(masterFd->get()) : Result<std::string>(masterFd.error());
    if (!read) {
        server().log(1, "master agent file is missing!");
        return false;
    }
    const std::string contents = backgroundMonitorEntryText(*read, supportFolder);
    // The computer-wide entry would start a second agent; it is every
    // user's, so only root's own request takes it away.
    if (uid == 0)
        ::unlink(paths::systemPath(std::string("/etc/xdg/autostart/") + kBackgroundMonitorEntry)
                     .c_str());

    const std::string entryPath
        = paths::join(home, std::string(".config/autostart/") + kBackgroundMonitorEntry);
    auto folder = openAutostartFolder(home, true, uid, gid);
    if (!folder) {
        server().log(
            1, "failed to copy " + master + " to " + entryPath + ": " + folder.error().describe());
        return false;
    }
    // O_NONBLOCK matters when a FIFO stands at the entry's name: a plain open for reading would
    // hang until a writer came, while this one returns and the S_ISREG test turns it down.
    const int existing = ::openat(
        folder->get(), kBackgroundMonitorEntry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (existing >= 0) {
        UniqueFd entry(existing);
        struct stat st
        {};
        if (::fstat(entry.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            server().log(1,
                         "failed to copy " + master + " to " + entryPath + ": not a regular file");
            return false;
        }
        // An entry that cannot be read or is over the size limit counts as different and is
        // replaced.
        auto current = readAll(entry.get());
        if (current && *current == contents)
            return true;
    } else if (errno != ENOENT) {
        // ELOOP: a link where the entry belongs.
        server().log(1, "failed to copy " + master + " to " + entryPath + ": " + errnoText(errno));
        return false;
    }

    // The name ends in hex digits, not in .desktop, so a session starting at this moment does not
    // take the unfinished file for an autostart entry.
    const std::string temp = std::string(".") + kBackgroundMonitorEntry + "." + randomSuffix();
    const int t = ::openat(
        folder->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = t >= 0;
    if (ok) {
        UniqueFd out(t);
        // The chain stops at its first failure. The file is flushed before the rename, so that a
        // crash does not leave the entry's name on an empty file; fchmod gives 0644 whatever the
        // umask.
        ok = writeFull(out.get(), contents.data(), contents.size()).ok()
             && ::fchown(out.get(), 0, 0) == 0 && ::fchmod(out.get(), 0644) == 0
             && ::fsync(out.get()) == 0;
        ok = ok
             && ::renameat(folder->get(), temp.c_str(), folder->get(), kBackgroundMonitorEntry)
                    == 0;
        if (!ok)
            ::unlinkat(folder->get(), temp.c_str(), 0);
    }
    if (!ok) {
        server().log(1, "failed to copy " + master + " to " + entryPath);
        return false;
    }
    return true;
}

void uninstallBackgroundMonitorEntry(const std::string &home)
{
    if (home.empty())
        return;
    auto folder = openAutostartFolder(home, false, 0, 0);
    if (folder)
        ::unlinkat(folder->get(), kBackgroundMonitorEntry, 0);
}

// --- Minimal environment ---------------------------------------------------

namespace {

// The rescue service runs our script on the console in place of its shell.
const char *kDropIn = "# Korvane's minimal environment: the rescue target runs Korvane's start-up\n"
                      "# script on the console in place of the rescue shell.\n"
                      "[Service]\n"
                      "ExecStart=\n"
                      "ExecStart=-/etc/korvane/rc.cdrom\n"
                      "StandardInput=tty-force\n"
                      "StandardOutput=inherit\n"
                      "StandardError=inherit\n";

Result<std::string> readLink(const std::string &path)
{
    char target[PATH_MAX];
    // readlink adds no terminator, so its count sets the length. On Linux a link's target has at
    // most 4095 bytes, so none is cut off.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0)
        return Error::fromErrno("cannot read link", path);
    return std::string(target, size_t(n));
}

// Makes `path` a link to `target` in one rename.
Status replaceWithLink(const std::string &path, const std::string &target)
{
    const std::string temp = path + ".korvane-" + randomSuffix();
    if (::symlink(target.c_str(), temp.c_str()) != 0)
        return Error::fromErrno("cannot make link", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // The error is taken before unlink, which may overwrite errno.
        Error e = Error::fromErrno("cannot put link in place", path);
        ::unlink(temp.c_str());
        return e;
    }
    return {};
}

// Records the current default.target once: a copy of its link, or a file
// saying there was none. An existing record is kept.
Status backupDefaultTarget()
{
    const std::string backup = defaultTargetBackupPath();
    struct stat st
    {};
    // lstat looks at the record itself: the copied link may dangle from this folder, and stat
    // would then report it missing. On a second setup default.target already points at the rescue
    // target, so a new record would lose the original.
    if (::lstat(backup.c_str(), &st) == 0)
        return {};
    if (auto made = makeDirectories(paths::dirName(backup), 0700); !made)
        return made;
    const std::string current = defaultTargetPath();
    // Only ENOENT counts as having no default.target; after any other error, recording an absence
    // could be wrong, and the record is kept for good.
    if (::lstat(current.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return Error::fromErrno("cannot examine", current);
        return writeFileAtomic(backup, std::string(kDefaultTargetNoLink), 0600);
    }
    // The record can hold a link's target but not a file's contents, so a regular file here fails
    // the setup before it would be overwritten.
    if (!S_ISLNK(st.st_mode))
        return Error::posix(EINVAL, "not a link", current);
    auto target = readLink(current);
    if (!target)
        return target.error();
    return replaceWithLink(backup, *target);
}

} // namespace

bool setupMinimalSystem(const std::string &supportFolder)
{
    const std::string script = minimalSystemScriptPath();
    auto master = readFileText(paths::join(supportFolder, kMinimalSystemScript));
    Status copied = master ? makeDirectories(paths::dirName(script), 0755) : Status(master.error());
    if (copied)
        copied = writeFileAtomic(script, *master, 0500);
    if (copied
        && (::chown(script.c_str(), 0, gid_t(-1)) != 0 || ::chmod(script.c_str(), 0500) != 0))
        copied = Error::fromErrno("cannot give the script to root", script);
    if (!copied) {
        server().log(1, "minsys: failed to copy rc.cdrom: " + copied.error().describe());
        teardownMinimalSystem(minsysLog);
        return false;
    }
    // The drop-in's empty ExecStart= clears the service's own command; without it systemd would
    // keep that command beside ours. The dash before the script's path lets a failing exit pass as
    // success.
    const std::string dropIn = minimalSystemDropInPath();
    Status st = makeDirectories(paths::dirName(dropIn), 0755);
    if (st)
        st = writeFileAtomic(dropIn, std::string(kDropIn), 0644);
    if (!st) {
        server().log(1, "minsys: failed to install the rescue drop-in: " + st.error().describe());
        teardownMinimalSystem(minsysLog);
        return false;
    }
    // Has to come before the link is replaced, since afterwards default.target no longer says
    // where it pointed.
    if (auto saved = backupDefaultTarget(); !saved) {
        server().log(1, "minsys: failed to backup boot prefs: " + saved.error().describe());
        teardownMinimalSystem(minsysLog);
        return false;
    }
    // The switch comes last, so the computer is not set to start into the rescue target before the
    // script and drop-in are in place.
    const std::string target = defaultTargetPath();
    st = makeDirectories(paths::dirName(target), 0755);
    if (st)
        st = replaceWithLink(target, kRescueTarget);
    if (!st) {
        server().log(1, "minsys: failed to set boot prefs: " + st.error().describe());
        teardownMinimalSystem(minsysLog);
        return false;
    }
    return true;
}

namespace {

// The minimal environment's folder, made root's (0700) when missing; none
// when it is a link or anyone but root may change it.
Result<UniqueFd> openMinimalSystemFolder()
{
    const std::string folder = paths::systemPath(kMinimalSystemFolder);
    if (auto made = makeDirectories(folder, 0700); !made)
        return made.error();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Error::fromErrno("cannot open folder", folder);
    UniqueFd dir(fd);
    struct stat st
    {};
    // Checking through the descriptor tests the very folder that the caller will write into. Mode
    // 0755 passes, as reading is allowed; 0775 or another owner is refused.
    if (::fstat(dir.get(), &st) != 0)
        return Error::fromErrno("cannot examine folder", folder);
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return Error::posix(EPERM, "the folder is not root's alone", folder);
    return dir;
}

// Writes `value` as the file `name` of `dir`: a new root-owned 0600 file
// renamed over the old one.
Status writeRootFile(int dir, const std::string &name, const Value &value)
{
    // Encoding and the size test come before any file is made. The limit itself is too much:
    // 1048575 bytes pass, 1048576 do not.
    auto bytes = encodeXmlPlist(value);
    if (!bytes)
        return bytes.error();
    if (bytes->size() >= kMinimalSystemFileLimit)
        return Error::posix(EFBIG, "too large", name);
    const std::string temp = "." + name + ".korvane-" + randomSuffix();
    const int fd
        = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error::fromErrno("cannot make file", temp);
    UniqueFd file(fd);
    Status st;
    // Owner and mode are settled before the first byte is written, so the contents never sit in a
    // file with wider access.
    if (::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), 0600) != 0)
        st = Error::fromErrno("cannot give the file to root", temp);
    if (st)
        st = writeFull(file.get(), bytes->data(), bytes->size());
    // Each step runs only while st is good, so the first error is the one returned, and the
    // temporary file is then removed.
    if (st && ::fsync(file.get()) != 0)
        st = Error::fromErrno("cannot write file", temp);
    if (st && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0)
        st = Error::fromErrno("cannot put file in place", name);
    if (!st)
        ::unlinkat(dir, temp.c_str(), 0);
    return st;
}

bool isActionIdentifier(const Value &item)
{
    if (item.isString())
        return !item.asString().empty();
    if (!item.isDictionary())
        return false;
    const auto &entry = item.asDictionary();
    const auto action = entry.find("action");
    return action != entry.end() && action->second.isString() && !action->second.asString().empty();
}

} // namespace

std::optional<Value::Dictionary> minimalSystemPlaylist(const Value &playlist)
{
    if (!playlist.isDictionary())
        return std::nullopt;
    Value::Dictionary stored = playlist.asDictionary();
    stored.erase("description");
    const auto pid = stored.find("pid");
    const auto actions = stored.find("actions");
    if (pid == stored.end() || !pid->second.isString() || pid->second.asString().empty()
        || actions == stored.end() || !actions->second.isArray()
        || actions->second.asArray().empty())
        return std::nullopt;
    // One bad item rejects the whole playlist: actions of "a" and an empty text give none, not a
    // list of one.
    for (const Value &item : actions->second.asArray())
        if (!isActionIdentifier(item))
            return std::nullopt;
    return stored;
}

bool writeMinimalSystemFiles(const Value &playlist, const std::optional<Value> &settings)
{
    auto stored = minimalSystemPlaylist(playlist);
    if (!stored) {
        server().log(1, "minsys: the playlist is not one; nothing written");
        teardownMinimalSystem(minsysLog);
        return false;
    }
    auto dir = openMinimalSystemFolder();
    if (!dir) {
        server().log(1, "minsys: " + dir.error().describe());
        teardownMinimalSystem(minsysLog);
        return false;
    }
    if (settings) {
        Status st
            = settings->isDictionary()
                  ? writeRootFile(dir->get(), paths::baseName(settingsSnapshotPath()), *settings)
                  : Status(Error::posix(EINVAL, "not a dictionary", "settings"));
        if (!st)
            server().log(1, "minsys: the settings were not kept: " + st.error().describe());
    }
    // The name is resolved against the folder checked above, so only its last path component is
    // passed. The playlist goes last, after the settings have been written or given up.
    Status st = writeRootFile(dir->get(), paths::baseName(actionPlaylistPath()), Value(*stored));
    if (!st) {
        server().log(1, "minsys: failed to write the playlist: " + st.error().describe());
        teardownMinimalSystem(minsysLog);
        return false;
    }
    return true;
}

} // namespace kr
