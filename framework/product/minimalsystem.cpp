/*
 * Resolves the minimal environment's file locations under the system root and undoes that
 * environment. Teardown deletes the start-up files first, then lets the form of the default.target
 * record decide: a symbolic link is moved back, a text marker means no link existed, and a missing
 * record leaves the target alone.
 */
#include "framework/product/minimalsystem.h"

#include "framework/product/krapplication.h"
#include "platform/fileio.h"
#include "platform/paths.h"

#include <cerrno>
#include <climits>

#include <sys/stat.h>
#include <unistd.h>

namespace kr {

std::string minimalSystemScriptPath()
{
    return paths::systemPath("/etc/korvane/rc.cdrom");
}

std::string minimalSystemDropInPath()
{
    return paths::systemPath("/etc/systemd/system/rescue.service.d/korvane.conf");
}

std::string defaultTargetPath()
{
    return paths::systemPath("/etc/systemd/system/default.target");
}

std::string defaultTargetBackupPath()
{
    return paths::systemPath(std::string(kMinimalSystemFolder) + "/default.target");
}

std::string actionPlaylistPath()
{
    return paths::systemPath(kActionPlaylistPath);
}

std::string settingsSnapshotPath()
{
    return paths::systemPath(kSettingsSnapshotPath);
}

void teardownMinimalSystem(const std::function<void(const std::string &)> &log)
{
    auto report = [&](const std::string &text) {
        if (log)
            log(text);
    };
    const std::string script = minimalSystemScriptPath();
    // ENOENT counts as done, so a repeated teardown reports nothing here.
    if (::unlink(script.c_str()) != 0 && errno != ENOENT)
        report("minsys: unlink rc.cdrom: " + std::to_string(errno));
    // rmdir succeeds only on an empty folder, so other drop-ins for the rescue service keep
    // theirs.
    const std::string dropIn = minimalSystemDropInPath();
    ::unlink(dropIn.c_str());
    ::rmdir(paths::dirName(dropIn).c_str());
    // Both files share the record's folder, which the later rmdir can remove only once they are
    // gone.
    for (const std::string &file : {actionPlaylistPath(), settingsSnapshotPath()})
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            report("minsys: unlink " + paths::baseName(file) + ": " + std::to_string(errno));

    const std::string backup = defaultTargetBackupPath();
    const std::string target = defaultTargetPath();
    struct stat st
    {};
    // lstat examines the record itself; stat would follow a recorded link and fail if its
    // destination were missing.
    if (::lstat(backup.c_str(), &st) != 0) {
        ::rmdir(paths::dirName(backup).c_str());
        return; // nothing recorded: default.target is not ours
    }
    if (S_ISLNK(st.st_mode)) {
        // Renaming moves the link itself and replaces default.target in one step. On failure the
        // record stays, so a later call can retry.
        if (::rename(backup.c_str(), target.c_str()) != 0)
            report("minsys: rename boot prefs: " + std::to_string(errno));
    } else {
        auto text = readFileText(backup);
        if (text && *text == kDefaultTargetNoLink) {
            // There was no link: ours goes, anything else stays.
            char link[PATH_MAX];
            // readlink adds no terminator, hence the explicit length below; for a regular file it
            // returns -1, and the file stays.
            const ssize_t n = ::readlink(target.c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, size_t(n)) == kRescueTarget
                && ::unlink(target.c_str()) != 0)
                report("minsys: unlink boot prefs: " + std::to_string(errno));
        }
        ::unlink(backup.c_str());
    }
    ::rmdir(paths::dirName(backup).c_str());
}

} // namespace kr
