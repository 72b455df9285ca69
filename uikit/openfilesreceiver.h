#pragma once

// Where the interface hands files that the user gave it (dropped on a view,
// for example): the application's open-files handler. The application
// installs its receiver at start-up; with none installed the files are
// ignored. Main thread.

#include <QStringList>

namespace kr::ui {

class OpenFilesReceiver
{
public:
    virtual ~OpenFilesReceiver() = default;
    // Absolute local paths, in the order given.
    virtual void applicationOpenFiles(const QStringList &paths) = 0;
};

// Not owned; null uninstalls.
void setApplicationOpenFilesReceiver(OpenFilesReceiver *receiver);
OpenFilesReceiver *applicationOpenFilesReceiver();

} // namespace kr::ui
