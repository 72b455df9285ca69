/*
 * Hands requests to open addresses and files or to trash items over to Qt, and keeps the process's
 * Workspace in one function-local slot that workspace() reads and setWorkspace() swaps.
 */
#include "app/services/workspace.h"

#include <QDesktopServices>
#include <QFile>

namespace kr::app {

bool DesktopWorkspace::openUrl(const QUrl &url)
{
    return url.isValid() && QDesktopServices::openUrl(url);
}

bool DesktopWorkspace::openFile(const QString &path)
{
    return !path.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool DesktopWorkspace::recycle(const QString &path)
{
    return QFile::moveToTrash(path);
}

namespace {

std::shared_ptr<Workspace> &installedWorkspace()
{
    static std::shared_ptr<Workspace> installed = std::make_shared<DesktopWorkspace>();
    return installed;
}

} // namespace

Workspace &workspace()
{
    return *installedWorkspace();
}

std::shared_ptr<Workspace> setWorkspace(std::shared_ptr<Workspace> replacement)
{
    // Copied before the slot is overwritten; the caller's copy keeps the old object alive for
    // references taken from workspace().
    std::shared_ptr<Workspace> previous = installedWorkspace();
    installedWorkspace()
        = replacement ? std::move(replacement) : std::make_shared<DesktopWorkspace>();
    return previous;
}

} // namespace kr::app
