/*
 * Reduces a selection to a sorted set of distinct paths, splits it into volume roots and files,
 * filters both, has them confirmed kind by kind and queues what is left. Mount lists, permission
 * checks, message boxes and the log are reached through m_hooks, which the constructor completes
 * before any request can arrive, so a caller may replace single facilities and keep the defaults
 * for the rest. Exceptions thrown along the way end at secureEraseService() as log lines.
 */
#include "agent/servicecontroller.h"

#include "agent/agentchecks.h"
#include "agent/shredtask.h"
#include "framework/bundleinfo.h"
#include "framework/gui/guiapplication.h"
#include "framework/gui/itemicons.h"
#include "framework/product/krapplication.h"
#include "framework/product/productlogger.h"
#include "media/extfsmediacontroller.h"
#include "media/mediareport.h"
#include "platform/hooks.h"
#include "platform/paths.h"

#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

#include <exception>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace kr::agent {

namespace {

// Returned by reference so that serviceController() can fill the slot while sharedIfAny() merely
// looks at it; asking whether a controller exists therefore never creates one.
KRAgentServiceController *&sharedServiceSlot()
{
    static KRAgentServiceController *shared = nullptr;
    return shared;
}

// "/a/b/" and "/a/b" name the same item.
std::string withoutTrailingSlashes(std::string path)
{
    // The size test keeps the root itself: "/a//" becomes "/a", but "///" stops at "/" instead of
    // becoming empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// "%@\n\n%@" of the list's description and a warning.
std::string eraseInformativeText(const std::string &description, const char *warning)
{
    return description + "\n\n" + localizedString(warning);
}

// Fills only the empty hooks. Afterwards each one is callable, so the rest of the class calls them
// without testing.
void fillDefaultHooks(KRAgentServiceController::Hooks &hooks)
{
    if (!hooks.mountedLocalVolumePaths)
        hooks.mountedLocalVolumePaths = [] {
            std::vector<std::string> out;
            if (auto controller = media::ExtFSMediaController::mediaController())
                for (const auto &medium : controller->media())
                    if (medium && medium->isMounted())
                        if (auto point = medium->mountPoint())
                            out.push_back(*point);
            return out;
        };
    if (!hooks.mediaMountedAtPath)
        hooks.mediaMountedAtPath = [](const std::string &path) -> media::MediaPtr {
            if (auto controller = media::ExtFSMediaController::mediaController())
                return controller->mediaMountedAtPath(path);
            return nullptr;
        };
    // Must come after mediaMountedAtPath is settled, because the lambda captures a copy of that
    // hook. A caller who replaces only the media lookup thus gets volume names from the same
    // lookup.
    if (!hooks.volumeName)
        hooks.volumeName = [mediaAt = hooks.mediaMountedAtPath](const std::string &path) {
            const auto medium = mediaAt(path);
            return medium ? medium->volumeName() : std::nullopt;
        };
    if (!hooks.possibleSystemFile)
        hooks.possibleSystemFile
            = [](const std::string &path) { return possibleSystemFile(path, paths::homeFolder()); };
    // access() tests with the process's real user ID and changes nothing on disk.
    if (!hooks.userMayChange)
        hooks.userMayChange
            = [](const std::string &path) { return ::access(path.c_str(), W_OK) == 0; };
    if (!hooks.confirm)
        hooks.confirm = runSecureEraseAlert;
    if (!hooks.notice)
        hooks.notice
            = [](const std::string &title, const std::string &message, const std::string &button) {
                  (void) gui::runModalAlert(
                      gui::AlertStyle::Informational, title, message, {button}, true);
              };
    if (!hooks.log)
        hooks.log = [](const std::string &line) { KRLogLine(line); };
}

} // namespace

bool runSecureEraseAlert(const SecureEraseAlert &alert)
{
    QMessageBox box;
    box.setObjectName(QStringLiteral("secureEraseAlert"));
    box.setWindowTitle(QStringLiteral(" "));
    // File names end up in these texts; without this Qt would guess the format and could render a
    // name that looks like markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    // A null image means no icon could be made for the paths, and the stock warning icon stands
    // in. Scaling keeps the proportions: 128 by 64 becomes 64 by 32.
    const QImage icon = iconForMultipleItems(alert.paths);
    if (!icon.isNull())
        box.setIconPixmap(
            QPixmap::fromImage(icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    else
        box.setIcon(QMessageBox::Warning);
    QPushButton *first
        = box.addButton(QString::fromStdString(alert.firstButton), QMessageBox::AcceptRole);
    box.addButton(QString::fromStdString(alert.secondButton), QMessageBox::RejectRole);
    box.setDefaultButton(first);
    box.setWindowModality(Qt::ApplicationModal);
    // The agent has no window of its own: the box comes to the front.
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
    // Compares the button instead of exec()'s result, so closing the box or pressing Escape counts
    // as a refusal.
    return box.clickedButton() == first;
}

SecureEraseSelection secureEraseSelectionFromArguments(const std::vector<std::string> &arguments)
{
    SecureEraseSelection selection;
    for (const std::string &argument : arguments) {
        // rfind() with position 0 can match only at the start, which makes this a prefix test. It
        // is case-sensitive, and an argument with "file:" further inside stays a plain string.
        if (argument.rfind("file:", 0) == 0)
            selection.urls.push_back(argument);
        else
            selection.strings.push_back(argument);
    }
    return selection;
}

KRAgentServiceController::KRAgentServiceController(Hooks hooks)
    : m_hooks(std::move(hooks))
    , m_queue(std::make_unique<tasks::KRTaskController>())
{
    // Has to run before any other method, since they call the hooks unconditionally. Registering
    // the task class next is harmless for a second controller, as registerClass() acts once per
    // process.
    fillDefaultHooks(m_hooks);
    KRShredTask::registerClass();
}

KRAgentServiceController::~KRAgentServiceController() = default;

KRAgentServiceController &KRAgentServiceController::serviceController()
{
    auto *&shared = sharedServiceSlot();
    if (!shared)
        shared = new KRAgentServiceController; // lives until the process ends
    return *shared;
}

KRAgentServiceController *KRAgentServiceController::sharedIfAny()
{
    return sharedServiceSlot();
}

bool KRAgentServiceController::serviceTasksRunning() const
{
    // Reads the queue's active tasks, so a request still waiting for its confirmation does not
    // count as running.
    return !m_queue->activeTasks().empty();
}

// The boundary for callers: whatever secureErase() or a hook throws is logged here and not passed
// on, so a failed request cannot take the agent down with it.
void KRAgentServiceController::secureEraseService(const SecureEraseSelection &selection)
{
    try {
        secureErase(selection);
    } catch (const std::exception &e) {
        m_hooks.log(std::string("Exception from secure erase service: ") + e.what());
    } catch (...) {
        m_hooks.log("Exception from secure erase service: unknown");
    }
}

void KRAgentServiceController::secureErase(const SecureEraseSelection &selection)
{
    // 1. The candidates: the paths of the file URLs and the lines of the
    // strings.
    std::set<std::string> candidates;
    // A URL that yields no path, or an empty one, is skipped without ending the request. The set
    // merges an item that was given both as a URL and as a string.
    for (const std::string &url : selection.urls)
        if (auto path = pathFromFileURL(url); path && !path->empty())
            candidates.insert(withoutTrailingSlashes(*path));
    for (const std::string &text : selection.strings) {
        size_t start = 0;
        // With "/a\n/b" (size 5) the first pass takes 0 to 2, the second 3 to 5, and start 6 ends
        // the loop. A missing newline gives npos, which min() turns into the text's end; empty
        // lines are skipped.
        while (start <= text.size()) {
            const size_t end = std::min(text.find('\n', start), text.size());
            const std::string line = text.substr(start, end - start);
            if (!line.empty())
                candidates.insert(withoutTrailingSlashes(line));
            start = end + 1;
        }
    }

    // 2. Volume roots: free space of a writable volume of a known medium
    // without a sparse backing store; any other volume root is dropped. A
    // volume root is never erased as a file.
    std::set<std::string> freeSpace;
    for (const std::string &mounted : m_hooks.mountedLocalVolumePaths()) {
        // Mount points get the same trimming as the candidates, otherwise "/mnt/x/" would not
        // match "/mnt/x" and the root would fall through to the files.
        const std::string point = withoutTrailingSlashes(mounted);
        if (!candidates.count(point))
            continue;
        // Removed before the medium is looked at: a root that fails the tests below must not
        // remain among the candidates, where step 3 would take it for a folder.
        candidates.erase(point);
        const media::MediaPtr medium = m_hooks.mediaMountedAtPath(point);
        if (!medium)
            continue;
        const CheckMediumFacts facts = mediumFacts(medium);
        if (facts.writable && !facts.drobo)
            freeSpace.insert(point);
    }

    // 3. Files and folders: existing, no system files, changeable by the
    // user.
    std::vector<std::string> files;
    for (const std::string &path : candidates) {
        struct stat st
        {};
        // lstat() does not follow links, so a symbolic link is looked up as an item in its own
        // right. Items that fail a test are dropped silently; the user gets a notice only when
        // nothing at all remains.
        if (::lstat(path.c_str(), &st) != 0 || m_hooks.possibleSystemFile(path)
            || !m_hooks.userMayChange(path))
            continue;
        files.push_back(path);
    }

    // 4. Nothing left.
    if (freeSpace.empty() && files.empty()) {
        m_hooks.notice(localizedString("No Vaild Items"),
                       localizedString("No valid items were found for secure erase. Items such "
                                       "as system and read-only files are automatically excluded."),
                       localizedString("OK"));
        return;
    }

    // 5. Free space.
    if (!freeSpace.empty()) {
        std::vector<std::string> names;
        // The text shows the volume's name, or its mount point when it has none, while alert.paths
        // below keeps the mount points for the icon.
        for (const std::string &point : freeSpace)
            names.push_back(m_hooks.volumeName(point).value_or(point));
        SecureEraseAlert alert;
        alert.message = localizedString(
            freeSpace.size() == 1
                ? "Do you want to securely erase the free space on the following volume?"
                : "Do you want to securely erase the free space on the following volumes?");
        alert.informativeText = media::descriptionForMultipleItems(names, 3);
        alert.firstButton = localizedString("Erase Free Space");
        alert.secondButton = localizedString("Cancel");
        alert.paths.assign(freeSpace.begin(), freeSpace.end());
        // A refusal clears this kind only; the files are still asked about in step 6.
        if (!m_hooks.confirm(alert))
            freeSpace.clear();
    }

    // 6. Files.
    if (!files.empty()) {
        SecureEraseAlert alert;
        struct stat st
        {};
        // Only a single item is examined, to choose the wording. stat() follows links, so a link
        // to a folder gets the folder text; if stat() fails, the file text is used.
        const bool oneFolder
            = files.size() == 1 && ::stat(files[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (oneFolder) {
            alert.message
                = localizedString("Are you sure you want to destroy the following folder?");
            alert.informativeText = eraseInformativeText(
                media::descriptionForMultipleItems(files, 5),
                "All items contained in the folder will also be destroyed. The items cannot be "
                "recovered once destroyed.");
            alert.firstButton = localizedString("Destroy All Items");
        } else if (files.size() == 1) {
            alert.message = localizedString("Are you sure you want to destroy the following file?");
            alert.informativeText = eraseInformativeText(
                paths::baseName(files[0]), "The file cannot be recovered once destroyed.");
            alert.firstButton = localizedString("Destroy File");
        } else {
            alert.message
                = localizedString("Are you sure you want to destroy the following items?");
            alert.informativeText = eraseInformativeText(
                media::descriptionForMultipleItems(files, 5),
                "All items contained in any folder will also be destroyed. The items cannot be "
                "recovered once destroyed.");
            alert.firstButton = localizedString("Destroy All Items");
        }
        alert.secondButton = localizedString("Cancel");
        alert.paths = files;
        if (!m_hooks.confirm(alert))
            files.clear();
    }

    // 7. Everything declined.
    if (freeSpace.empty() && files.empty())
        return;

    // 8. One erase of the files, one per volume.
    if (auto task = KRShredTask::taskWithPaths(files))
        m_queue->addTask(task);
    // The medium is looked up again because the modal boxes may have stayed open for long. If the
    // volume was unmounted meanwhile, no task is made and the other volumes go on.
    for (const std::string &point : freeSpace)
        if (auto task = KRShredTask::taskWithMedia(m_hooks.mediaMountedAtPath(point)))
            m_queue->addTask(task);
    // Called once, after everything is queued.
    m_queue->runNextTask();
}

} // namespace kr::agent
