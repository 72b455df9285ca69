#pragma once

// Workspace: what the desktop does for the application with files and
// addresses: an address opened in the user's browser (or the program that
// handles its scheme), a file opened in its default application, and items
// moved to the user's trash (the freedesktop trash). The desktop form goes
// through Qt (the XDG portal or xdg-open); tests install a recording fake.
//
// Main thread.

#include <QString>
#include <QUrl>

#include <memory>

namespace kr::app {

class Workspace
{
public:
    virtual ~Workspace() = default;
    // Whether the desktop took the request.
    virtual bool openUrl(const QUrl &url) = 0;
    // Opens `path` with its default application, without raising it over
    // this one where the desktop allows.
    virtual bool openFile(const QString &path) = 0;
    // Moves `path` to the user's trash; false when it could not be moved.
    virtual bool recycle(const QString &path) = 0;
};

// The desktop's workspace.
class DesktopWorkspace : public Workspace
{
public:
    bool openUrl(const QUrl &url) override;
    bool openFile(const QString &path) override;
    bool recycle(const QString &path) override;
};

// The process's workspace (the desktop's until one is installed).
Workspace &workspace();
// Installs `replacement` (none: back to the desktop's); answers the previous one.
std::shared_ptr<Workspace> setWorkspace(std::shared_ptr<Workspace> replacement);

} // namespace kr::app
